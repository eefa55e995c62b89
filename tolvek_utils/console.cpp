// The six coloured console messages (one shared writer, one colour and prefix per kind), and the
// bounded line queue of the serving threads with its writer thread.
#include "tolvek_utils/console.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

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

// The queue of serving-thread lines and its one writer thread. A function-local static: made on
// first use, and at exit its destructor lets the writer drain the queue and joins it.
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

  ~LineQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_writer_.notify_one();
    writer_.join();
  }

  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

 private:
  LineQueue() : writer_([this] { write_lines(); }) {}

  void write_lines() {
    std::deque<std::string> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_writer_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_ > 0; });
      if (lines_.empty() && dropped_ == 0) return;  // stopping with nothing left
      batch.swap(lines_);
      const std::uint64_t taken = batch.size();
      const std::size_t dropped = dropped_;
      bytes_ = 0;
      dropped_ = 0;
      lock.unlock();
      std::string text;
      for (const std::string& line : batch) text.append(line).push_back('\n');
      if (dropped > 0) text.append(std::to_string(dropped)).append(" lines dropped\n");
      std::cout << text << std::flush;
      batch.clear();
      lock.lock();
      written_ += taken;
      written_changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_changed_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread writer_;  // last: starts once the rest is built
};

}  // namespace

void queue_line(std::string line) { LineQueue::instance().push(std::move(line)); }

bool flush_queued_lines(std::chrono::milliseconds timeout) { return LineQueue::instance().flush(timeout); }

}  // namespace tolvek_utils
