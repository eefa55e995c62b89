// Test helper: a pipe for a program's standard output that nobody reads, filled up to its
// capacity without making the program's end non-blocking, and a child started with it.
#ifndef TESTS_SUPPORT_UNREAD_PIPE_H
#define TESTS_SUPPORT_UNREAD_PIPE_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class UnreadPipe {
 public:
  UnreadPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  ~UnreadPipe() {
    close_write_end();
    if (read_end_ >= 0) ::close(read_end_);
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  bool valid() const { return read_end_ >= 0 && write_end_ >= 0; }
  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  void close_write_end() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  // Bytes the pipe holds now, and the most it holds.
  int held() const {
    int n = 0;
    return ::ioctl(read_end_, FIONREAD, &n) == 0 ? n : -1;
  }
  int capacity() const { return ::fcntl(read_end_, F_GETPIPE_SZ); }
  bool full() const { return held() >= capacity(); }

  // Fills the pipe to the brim through a description of its own, opened non-blocking, so that
  // the write end a program holds stays blocking. True when the pipe is full.
  bool fill() const {
    const std::string path = "/proc/self/fd/" + std::to_string(read_end_);
    const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return false;
    const std::vector<char> block(4096, '#');
    for (;;) {
      const ssize_t n = ::write(filler, block.data(), block.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // The last pieces: a page the pipe cannot take whole may still take a few bytes.
    while (::write(filler, "#", 1) == 1) {
    }
    ::close(filler);
    return full();
  }

  // Reads and discards what the pipe holds; the bytes read.
  std::string drain() const {
    std::string text;
    const int flags = ::fcntl(read_end_, F_GETFL);
    ::fcntl(read_end_, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::fcntl(read_end_, F_SETFL, flags);
    return text;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// A child process whose standard output is the pipe's write end and whose standard error is
// stderr_path (or the test's own when empty), with extra environment entries.
class ChildWithUnreadOutput {
 public:
  ChildWithUnreadOutput(const UnreadPipe& pipe, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& extra_environment = {}, const std::string& stderr_path = "") {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text(extra_environment);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.write_end(), STDOUT_FILENO);
    if (!stderr_path.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildWithUnreadOutput() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildWithUnreadOutput(const ChildWithUnreadOutput&) = delete;
  ChildWithUnreadOutput& operator=(const ChildWithUnreadOutput&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits for the exit until the time-out; the exit status, -1 after a signal, or -2 when it
  // was still running at the deadline (it is killed then).
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace test_support

#endif
