// The six coloured console messages (one shared writer, one colour and prefix per kind), the
// bounded line queue of the serving threads with its writer thread, and the bounded write to a
// descriptor that the writer uses.
#include "tolvek_utils/console.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek_utils {

namespace {

// The colour sequence and the prefix are one piece, so the prefix is coloured as well.
void print_coloured(const char* colour_and_prefix, const std::string& message, bool newline_after,
                    bool newline_before) {
  if (newline_before) std::cout << std::endl;
  std::cout << colour_and_prefix;
  std::cout << message;
  std::cout << "\x1b[0m";
  if (newline_after) std::cout << std::endl;
}

}  // namespace

void print_critical_error(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;4;31mCRITICAL ERROR: ", message, newline_after, newline_before);
}

void print_error(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;31mERROR: ", message, newline_after, newline_before);
}

void print_warning(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;33mWARNING: ", message, newline_after, newline_before);
}

void print_success(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;32m", message, newline_after, newline_before);
}

void print_info(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;37m", message, newline_after, newline_before);
}

void print_debug(const std::string& message, bool newline_after, bool newline_before) {
  print_coloured("\x1b[1;34m", message, newline_after, newline_before);
}

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for room in the output lasts before the writer looks again whether it has
// to give up.
constexpr int kPollSliceMs = 20;
// Writes of at most this size to a pipe go in whole once poll has reported room, so a write to a
// blocking pipe never waits.
constexpr std::size_t kChunk = PIPE_BUF;

// std::cout's buffer as the program started: the one that writes to descriptor 1 through stdio.
// A host that swapped in a buffer of its own gets the queued lines there instead.
std::streambuf* const g_standard_buffer = std::cout.rdbuf();

// Writes as much of [data, data + size) to fd as it takes without ever blocking in the system:
// a socket is sent to with MSG_DONTWAIT, anything else is written in pieces no larger than a
// pipe takes whole after poll has reported room. Each poll waits at most one slice; after a
// slice without room, keep_trying() decides whether to go on. Returns the bytes written; stops
// early on an error of the descriptor (a closed pipe, a bad descriptor).
template <typename KeepTrying>
std::size_t write_without_blocking(int fd, const char* data, std::size_t size, KeepTrying keep_trying) {
  struct stat status {};
  const bool socket = ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
  std::size_t written = 0;
  while (written < size) {
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return written;
    if (ready <= 0) {
      if (!keep_trying()) return written;
      continue;
    }
    if ((room.revents & (POLLERR | POLLNVAL)) != 0) return written;
    const std::size_t piece = std::min(kChunk, size - written);
    const ssize_t n = socket ? ::send(fd, data + written, piece, MSG_DONTWAIT) : ::write(fd, data + written, piece);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return written;
    }
  }
  return written;
}

// The queue of serving-thread lines and its one writer thread. A function-local static: made on
// first use; at exit its destructor gives the writer a bounded time to put out what is queued.
class LineQueue {
 public:
  static LineQueue& instance() {
    static LineQueue queue;
    return queue;
  }

  void push(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lines_.size() >= kQueuedLinesMax || bytes_ + line.size() > kQueuedBytesMax) {
        ++dropped_;
        ++dropped_total_;
        return;
      }
      bytes_ += line.size();
      lines_.push_back(std::move(line));
      ++queued_;
    }
    wake_writer_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = queued_;
    return written_changed_.wait_for(lock, timeout, [&] { return written_ >= target && dropped_ == 0; });
  }

  std::uint64_t dropped_total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_total_;
  }

  // The writer never blocks in the system and looks at the exit deadline after every slice of
  // waiting for room, so this join is bounded by kExitDrainTime and one slice.
  ~LineQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exit_deadline_ = Clock::now() + kExitDrainTime;
      stopping_ = true;
    }
    giving_up_at_.store(exit_deadline_.time_since_epoch().count());
    wake_writer_.notify_one();
    writer_.join();
  }

  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

 private:
  LineQueue() : writer_([this] { write_lines(); }) {}

  // True until the exit deadline has passed.
  bool keep_trying() const {
    const Clock::rep at = giving_up_at_.load();
    return at == kNever || Clock::now().time_since_epoch().count() < at;
  }

  // Puts the text out; the number of leading bytes written. To std::cout when a host replaced
  // its buffer, else straight to descriptor 1, never holding the stdio lock while it waits.
  std::size_t put_out(const std::string& text) {
    if (std::cout.rdbuf() != g_standard_buffer) {
      std::cout << text << std::flush;
      return text.size();
    }
    return write_without_blocking(STDOUT_FILENO, text.data(), text.size(), [this] { return keep_trying(); });
  }

  void write_lines() {
    std::deque<std::string> batch;
    std::vector<std::size_t> line_ends;  // offset in the text just after each line's end
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_writer_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_ > 0; });
      if (lines_.empty() && dropped_ == 0) return;  // stopping with nothing left
      if (stopping_ && Clock::now() >= exit_deadline_) {
        // Past the exit deadline: what is left is not written but counted.
        dropped_total_ += lines_.size();
        lines_.clear();
        dropped_ = 0;
        bytes_ = 0;
        return;
      }
      batch.swap(lines_);
      const std::uint64_t taken = batch.size();
      const std::size_t dropped = dropped_;
      bytes_ = 0;
      dropped_ = 0;
      lock.unlock();
      std::string text;
      line_ends.clear();
      for (const std::string& line : batch) {
        text.append(line).push_back('\n');
        line_ends.push_back(text.size());
      }
      if (dropped > 0) text.append(std::to_string(dropped)).append(" lines dropped\n");
      const std::size_t written = put_out(text);
      batch.clear();
      // Lines not wholly written (the output failed, or the exit deadline passed) count as dropped.
      const std::size_t whole =
          static_cast<std::size_t>(std::upper_bound(line_ends.begin(), line_ends.end(), written) - line_ends.begin());
      lock.lock();
      dropped_total_ += taken - whole;
      written_ += taken;
      written_changed_.notify_all();
    }
  }

  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();

  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_changed_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;          // dropped since the last notice
  std::uint64_t dropped_total_ = 0;  // dropped since the start, for queued_lines_dropped
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;  // taken out of the queue and written, or given up on
  bool stopping_ = false;
  Clock::time_point exit_deadline_{};
  std::atomic<Clock::rep> giving_up_at_{kNever};  // exit_deadline_ for the writer's waits, read without the lock
  std::thread writer_;                            // last: starts once the rest is built
};

}  // namespace

void queue_line(std::string line) { LineQueue::instance().push(std::move(line)); }

bool flush_queued_lines(std::chrono::milliseconds timeout) { return LineQueue::instance().flush(timeout); }

std::uint64_t queued_lines_dropped() { return LineQueue::instance().dropped_total(); }

bool write_to_descriptor(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  return write_without_blocking(fd, text.data(), text.size(), [&] { return Clock::now() < deadline; }) == text.size();
}

}  // namespace tolvek_utils
