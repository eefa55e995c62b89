// Byte-for-byte output of the coloured console messages, including where they flush, and the
// queued lines of the serving threads: order, the bound, and the count of lines dropped.
#include "tolvek_utils/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "stdout_capture.h"
#include "unread_pipe.h"

namespace {

// Started again as the child of ExitDoesNotWaitForAnUnreadPipe: queue lines to a standard output
// that takes nothing, and exit. Runs before main, so gtest writes nothing first.
constexpr const char* kExitChild = "CONSOLE_TEST_EXIT_CHILD";
const bool g_exit_child = [] {
  if (std::getenv(kExitChild) == nullptr) return false;
  for (int i = 0; i < 200; ++i) tolvek_utils::queue_line("line " + std::to_string(i) + " nobody reads");
  std::exit(0);  // the line queue's destructor runs here
}();

using Printer = void (*)(const std::string&, bool, bool);

struct Kind {
  const char* name;
  Printer print;
  std::string head;  // colour sequence followed by the prefix
};

const std::string kReset = "\x1b[0m";

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"critical_error", tolvek_utils::print_critical_error, "\x1b[1;4;31mCRITICAL ERROR: "},
      {"error", tolvek_utils::print_error, "\x1b[1;31mERROR: "},
      {"warning", tolvek_utils::print_warning, "\x1b[1;33mWARNING: "},
      {"success", tolvek_utils::print_success, "\x1b[1;32m"},
      {"info", tolvek_utils::print_info, "\x1b[1;37m"},
      {"debug", tolvek_utils::print_debug, "\x1b[1;34m"},
  };
  return all;
}

// Every kind, every flag combination, and messages that must pass through untouched.
TEST(Console, EveryKindAndFlagCombinationIsExact) {
  const std::vector<std::string> messages = {"abc", "", "two\nlines", "\x1b[5mraw escape", " padded "};
  for (const Kind& kind : kinds()) {
    for (const std::string& message : messages) {
      for (int flags = 0; flags < 4; ++flags) {
        const bool after = (flags & 1) != 0;
        const bool before = (flags & 2) != 0;
        SCOPED_TRACE(std::string(kind.name) + " after=" + std::to_string(after) + " before=" + std::to_string(before) +
                     " message=" + message);
        test_support::StreamCapture out;
        test_support::StreamCapture err(std::cerr);
        kind.print(message, after, before);

        std::string expected;
        std::vector<std::size_t> expected_flushes;
        if (before) {
          expected += "\n";
          expected_flushes.push_back(expected.size());
        }
        expected += kind.head + message + kReset;
        if (after) {
          expected += "\n";
          expected_flushes.push_back(expected.size());
        }
        EXPECT_EQ(out.text(), expected);
        EXPECT_EQ(out.flushes(), expected_flushes);
        EXPECT_EQ(err.text(), "");
      }
    }
  }
}

TEST(Console, ErrorWithNewlineAfterIsTheDocumentedBytes) {
  test_support::StreamCapture out;
  tolvek_utils::print_error("abc", true, false);
  EXPECT_EQ(out.text(), std::string("\x1b[1;31m") + "ERROR: abc" + "\x1b[0m" + "\n");
  EXPECT_EQ(out.flushes(), std::vector<std::size_t>{out.text().size()});
}

TEST(Console, TwoCallsWithoutLineEndsShareOneLineAndNeverFlush) {
  test_support::StreamCapture out;
  tolvek_utils::print_warning("first", false, false);
  tolvek_utils::print_success("second", false, false);
  EXPECT_EQ(out.text(), "\x1b[1;33mWARNING: first\x1b[0m\x1b[1;32msecond\x1b[0m");
  EXPECT_TRUE(out.flushes().empty());
}

// A stream buffer whose first write blocks until released, as a pipe that nobody reads does.
class StalledBuffer : public std::streambuf {
 public:
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_until_stalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stalled_; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    stalled_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    bytes_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool released_ = false;
  std::string bytes_;
};

// Lines from several threads come out whole, once each, each thread's in its order.
TEST(QueuedLines, EveryLineOnceInEachThreadsOrder) {
  test_support::StreamCapture out;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) tolvek_utils::queue_line("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(tolvek_utils::flush_queued_lines());
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t end = out.text().find('\n'); end != std::string::npos; end = out.text().find('\n', start)) {
    const std::string line = out.text().substr(start, end - start);
    start = end + 1;
    ASSERT_EQ(line[0], 't') << line;
    const int t = line[1] - '0';
    ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[static_cast<std::size_t>(t)]))
        << "out of order";
    ++next[static_cast<std::size_t>(t)];
  }
  EXPECT_EQ(start, out.text().size()) << "a line without its end";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines) << "thread " << t;
}

// With the writer stalled, queue_line still returns at once; beyond the bound lines are counted,
// and once the writer moves one line tells how many were lost, after the lines kept.
TEST(QueuedLines, BeyondTheBoundLinesAreCountedNotWaitedFor) {
  StalledBuffer stalled;
  std::streambuf* old = std::cout.rdbuf(&stalled);
  tolvek_utils::queue_line("first");
  ASSERT_TRUE(stalled.wait_until_stalled());
  // Lines of varied lengths: the count bound applies before the byte bound here.
  constexpr std::size_t kExtra = 37;
  std::string expected = "first\n";
  for (std::size_t i = 0; i < tolvek_utils::kQueuedLinesMax + kExtra; ++i) {
    const std::string line = "line " + std::to_string(i);
    tolvek_utils::queue_line(line);  // would hang here if it waited for the writer
    if (i < tolvek_utils::kQueuedLinesMax) expected += line + "\n";
  }
  expected += std::to_string(kExtra) + " lines dropped\n";
  EXPECT_FALSE(tolvek_utils::flush_queued_lines(std::chrono::milliseconds(0)));
  stalled.release();
  ASSERT_TRUE(tolvek_utils::flush_queued_lines());
  std::cout.rdbuf(old);
  EXPECT_EQ(stalled.text(), expected);
}

// The byte bound: a line larger than what the queue may hold is dropped and counted too.
TEST(QueuedLines, ALineBeyondTheByteBoundIsDropped) {
  test_support::StreamCapture out;
  tolvek_utils::queue_line(std::string(tolvek_utils::kQueuedBytesMax + 1, 'x'));
  tolvek_utils::queue_line("after");
  ASSERT_TRUE(tolvek_utils::flush_queued_lines());
  // The notice may come before or after "after", depending on when the writer woke.
  const std::string text = out.text();
  EXPECT_TRUE(text == "1 lines dropped\nafter\n" || text == "after\n1 lines dropped\n") << text;
}

// Descriptor 1 made an unread pipe for the life of the object, and put back after.
class StandardOutputOnPipe {
 public:
  explicit StandardOutputOnPipe(const test_support::UnreadPipe& pipe) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(pipe.write_end(), STDOUT_FILENO);
  }
  ~StandardOutputOnPipe() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  StandardOutputOnPipe(const StandardOutputOnPipe&) = delete;
  StandardOutputOnPipe& operator=(const StandardOutputOnPipe&) = delete;

 private:
  int saved_;
};

// Standard output a full pipe: the writer waits without holding stdio's lock (the one every
// std::cout and printf of the program needs), and once the pipe is read every line arrives in order.
TEST(QueuedLines, AFullPipeStallsOnlyTheWriter) {
  test_support::UnreadPipe pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(tolvek_utils::flush_queued_lines()) << "lines of earlier tests still queued";
  bool written_while_full = true;
  bool lock_free = false;
  bool flushed_after_reading = false;
  std::string text;
  {
    StandardOutputOnPipe on_pipe(pipe);
    const bool filled = pipe.fill();
    for (int i = 0; i < 50; ++i) tolvek_utils::queue_line("stalled " + std::to_string(i));
    // Nothing can go out; give the writer time to reach its write.
    written_while_full = tolvek_utils::flush_queued_lines(std::chrono::milliseconds(200));
    lock_free = ftrylockfile(stdout) == 0;
    if (lock_free) funlockfile(stdout);
    // Read while the writer goes on, until it has written everything.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flushed_after_reading && std::chrono::steady_clock::now() < deadline) {
      text += pipe.drain();
      flushed_after_reading = tolvek_utils::flush_queued_lines(std::chrono::milliseconds(5));
    }
    text += pipe.drain();
    on_pipe.restore();
    ASSERT_TRUE(filled) << "the pipe could not be filled";
  }
  EXPECT_FALSE(written_while_full) << "lines reported written into a full pipe";
  EXPECT_TRUE(lock_free) << "a thread holds standard output's stdio lock while the pipe is full";
  ASSERT_TRUE(flushed_after_reading) << "timed out: the lines did not follow once the pipe was read";
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "stalled " + std::to_string(i) + "\n";
  const std::size_t filler = text.find_first_not_of('#');
  ASSERT_NE(filler, std::string::npos) << "no line arrived";
  EXPECT_EQ(text.substr(filler), expected);
}

// A program whose standard output is a full pipe that nobody reads still exits: the writer gives
// up after kExitDrainTime, and its lines are dropped.
TEST(QueuedLines, ExitDoesNotWaitForAnUnreadPipe) {
  test_support::UnreadPipe pipe;
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pipe.fill());
  test_support::ChildWithUnreadOutput child(pipe, {"/proc/self/exe"}, {std::string(kExitChild) + "=1"});
  ASSERT_TRUE(child.started());
  const auto started = std::chrono::steady_clock::now();
  const int status = child.wait_exit(std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_NE(status, -2) << "timed out: the program still ran 10 s after its lines were queued";
  EXPECT_EQ(status, 0) << "the program did not exit normally";
  EXPECT_TRUE(pipe.full()) << "the pipe was read by someone";
  // Informative: the drain bound is 500 ms, the rest is starting the program.
  RecordProperty("exit_ms", static_cast<int>(took.count()));
}

}  // namespace
