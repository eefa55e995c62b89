// Helpers of the live-mode tests: a child process (halvorn-sim --serve, a peer) with its output
// read through a pipe with deadlines and the ports of its start line, waiting on a condition with
// a deadline, and the positions in the live host's JSON.
#ifndef HALVORN_TESTS_SIM_LIVE_HELPERS_H
#define HALVORN_TESTS_SIM_LIVE_HELPERS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_sim {

// Polls the condition until it holds or the deadline passes.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The distance between two positions given as JSON arrays of three numbers.
inline double distance(const nlohmann::json& a, const nlohmann::json& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < 3; ++i) sum += std::pow(a[i].get<double>() - b[i].get<double>(), 2);
  return std::sqrt(sum);
}

// The position of a pose given as JSON rows of a 4x4 matrix.
inline nlohmann::json position_of(const nlohmann::json& pose) { return {pose[0][3], pose[1][3], pose[2][3]}; }

// halvorn-sim --serve on ports the system picks, every server on, and the further arguments.
inline std::vector<std::string> serve_arguments(std::vector<std::string> more) {
  std::vector<std::string> a = {"--serve", "--web-port", "0", "--udp-port", "0", "--rpc-port", "0", "--ws-port", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

class ServeProcess {
 public:
  // Starts `program` with the arguments, standard output and error into one pipe.
  ServeProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~ServeProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }

  // The first line of output that contains `text`, waiting for it until the deadline.
  std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t start = 0;
      for (std::size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output_.substr(start, end - start);
        if (line.find(text) != std::string::npos) return line;
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  // Waits for the process to end and returns its exit status; -1 when it was killed at the
  // deadline or ended by a signal. The rest of its output is read.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(deadline)) {
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      poll(nullptr, 0, 10);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
    return -1;
  }

  void send_signal(int signal) const { kill(pid_, signal); }
  const std::string& output() const { return output_; }

  // A port named in the start line, as "NAME PORT" or "NAME http://ADDRESS:PORT/"; 0 when absent.
  static unsigned port_of(const std::string& line, const std::string& name) {
    std::size_t at = line.find(name + " ");
    if (at == std::string::npos) return 0;
    at += name.size() + 1;
    if (line.compare(at, 7, "http://") == 0) {
      const std::size_t colon = line.find(':', at + 7);
      if (colon == std::string::npos) return 0;
      at = colon + 1;
    }
    unsigned port = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) port = 10 * port + (line[at] - '0');
    return port;
  }

 private:
  // Appends what arrives before the deadline; false at the end of the output or the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

}  // namespace test_sim

#endif
