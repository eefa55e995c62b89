// halvorn-sim --serve ends soon after SIGTERM with everything at once: a thousand silent
// connections on each of its TCP ports and connections whose heavy history batches are being
// answered, and the thousands of connections that end with it print nothing. A port in use stops
// it at the start with the system's reason and the option that changes the port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_helpers.h"
#include "loopback_tcp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sanitizers slow every thread down several times: its last steps, and the batches, whose
// answers are heavy at a shorter history then.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kExitDeadline = 6s;
constexpr std::size_t kHeavyAnswerBytes = std::size_t{1} << 20;
#else
constexpr auto kExitDeadline = 2s;
constexpr std::size_t kHeavyAnswerBytes = std::size_t{4} << 20;
#endif
constexpr int kSilentConnections = 1000;
constexpr int kBatchConnections = 16;

// A JSON-RPC POST of one batch of 100 history reads, each answered with up to 5000 samples.
std::string history_batch_request() {
  std::string body = "[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) body += ",";
    body += R"({"jsonrpc":"2.0","method":"get_history","params":{"since":0,"max_count":5000},"id":)" +
            std::to_string(i) + "}";
  }
  body += "]";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Connections that send a batch, read its answer and send the next until stopped or closed: the
// server is always in the middle of some batch. Keeps the size of the largest answer.
class BatchSenders {
 public:
  BatchSenders(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port] { send_batches(port); });
  }
  ~BatchSenders() {
    running_.store(false);
    for (std::thread& thread : threads_) thread.join();
  }
  BatchSenders(const BatchSenders&) = delete;
  BatchSenders& operator=(const BatchSenders&) = delete;
  std::size_t largest_answer() const { return largest_.load(); }

 private:
  void send_batches(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      const std::string request = history_batch_request();
      char buffer[1 << 16];
      while (running_.load()) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
        // The answer's bytes: the first whenever they come, the rest until the connection has
        // been quiet for 200 ms (the answer's end); then the next batch.
        std::size_t bytes = 0;
        bool open = true;
        pollfd in{fd, POLLIN, 0};
        while (running_.load()) {
          if (::poll(&in, 1, 200) != 1) {
            if (bytes > 0) break;
            continue;
          }
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          bytes += static_cast<std::size_t>(n);
        }
        if (!open || bytes == 0) break;
        std::size_t largest = largest_.load();
        while (bytes > largest && !largest_.compare_exchange_weak(largest, bytes)) {
        }
      }
    }
    ::close(fd);
  }

  std::atomic<bool> running_{true};
  std::atomic<std::size_t> largest_{0};
  std::vector<std::thread> threads_;
};

TEST(LiveHostShutdown, EndsSoonAfterSigtermWithSilentConnectionsOnEveryPortAndBatchesRunning) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 3 * kSilentConnections + 200) GTEST_SKIP() << "too few descriptors allowed";

  test_sim::ServeProcess host(HALVORN_SIM_PATH, test_sim::serve_arguments({}));
  ASSERT_TRUE(host.started());
  const std::optional<std::string> line = host.wait_for_line("serving on", 60s);
  ASSERT_TRUE(line.has_value()) << "timed out: no start line; output so far:\n" << host.output();
  const auto port = [&](const char* name) {
    return static_cast<std::uint16_t>(test_sim::ServeProcess::port_of(*line, name));
  };
  const std::size_t start_line_end = host.output().find(*line) + line->size();

  BatchSenders batches(port("json-rpc"), kBatchConnections);
  std::vector<std::unique_ptr<test_tcp::SilentConnections>> silent;
  for (const char* name : {"json-rpc", "websocket", "dashboard"})
    silent.push_back(std::make_unique<test_tcp::SilentConnections>(port(name), kSilentConnections));
  // Batches are heavy once their answers reach megabytes (a history of thousands of samples).
  const auto heavy_by = Clock::now() + 60s;
  while (batches.largest_answer() < kHeavyAnswerBytes && Clock::now() < heavy_by) std::this_thread::sleep_for(10ms);
  ASSERT_GE(batches.largest_answer(), kHeavyAnswerBytes) << "timed out: no heavy batch answered before SIGTERM";
  for (std::size_t i = 0; i < silent.size(); ++i)
    RecordProperty("established_" + std::to_string(i), silent[i]->established());

  const auto sent = Clock::now();
  host.send_signal(SIGTERM);
  const int status = host.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitDeadline));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  RecordProperty("exit_ms", static_cast<int>(took.count()));
  ASSERT_NE(status, -1) << "timed out: still running " << kExitDeadline.count()
                        << " s after SIGTERM (killed); output:\n"
                        << host.output();
  EXPECT_EQ(status, 0) << host.output();
  EXPECT_NE(host.output().find("== live:"), std::string::npos) << "no summary:\n" << host.output();
  // Thousands of connections ended by the peers and by the shutdown: none is an error to print.
  // (A WebSocket connection silent for the whole handshake time-out has its line: the sanitizers
  // make this test that long.)
  const std::string after_start = host.output().substr(start_line_end);
  for (const char* noise : {"not connected", "Connection reset", "End of file", "Broken pipe", "end of stream",
                            "Operation canceled", "HTTP server:"})
    EXPECT_EQ(after_start.find(noise), std::string::npos) << "a line about a connection that ended:\n" << after_start;
}

// Each TCP server's port taken by another listener: the host does not start, and says why.
TEST(LiveHostStart, APortInUseSaysWhyAndWhichOptionChangesIt) {
  struct Case {
    const char* option;
    const char* server;
  };
  std::uint16_t taken_port = 0;
  const int taken = test_tcp::listen_on_loopback(4, taken_port);
  for (const Case c : {Case{"--rpc-port", "JSON-RPC server"}, Case{"--ws-port", "WebSocket server"},
                       Case{"--web-port", "dashboard"}}) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> arguments = {"--serve", "--rpc-port", "0", "--ws-port", "0", "--web-port", "0"};
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
      if (arguments[i] == c.option) arguments[i + 1] = std::to_string(taken_port);
    test_sim::ServeProcess host(HALVORN_SIM_PATH, arguments);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.wait_exit(60s), 1) << host.output();
    const std::string expected = std::string("halvorn-sim: the ") + c.server + " could not listen on 127.0.0.1 port " +
                                 std::to_string(taken_port) + ": " + std::strerror(EADDRINUSE) +
                                 " (choose another port with " + c.option + ", 0 lets the system pick)";
    EXPECT_NE(host.output().find(expected), std::string::npos) << "expected: " << expected << "\n" << host.output();
  }
  ::close(taken);
}

}  // namespace
