// halvorn-sim --serve ends soon after SIGTERM whatever holds it: a standard output that is a full
// pipe nobody reads, a thousand silent connections on a server's port, or batches whose answers
// nobody reads. Each row starts the live host on ports the system picks, sets up its trouble,
// sends SIGTERM and waits for the exit with a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "live_helpers.h"
#include "loopback_tcp.h"
#include "loopback_udp.h"
#include "test_support.h"
#include "unread_pipe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SIGTERM to exit. The sanitizers slow every thread's last steps down several times.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kExitDeadline = 6s;
#else
constexpr auto kExitDeadline = 2s;
#endif
constexpr int kSilentConnections = 1000;

enum class Trouble { output, silent_rpc, silent_websocket, silent_dashboard, unread_batches };

struct ExitCase {
  const char* name;
  Trouble trouble;
};

std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.name; }

// Reads the pipe until a line containing `text` has arrived; that line, or nothing at the deadline.
std::optional<std::string> read_line_with(int fd, const std::string& text, std::chrono::milliseconds timeout,
                                          std::string& seen) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t start = 0;
    for (std::size_t end; (end = seen.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = seen.substr(start, end - start);
      if (line.find(text) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd in{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

// A JSON-RPC POST of one batch of `calls` history reads, each answered with many samples.
std::string history_batch_request(int calls) {
  std::string body = "[";
  for (int i = 0; i < calls; ++i) {
    if (i > 0) body += ",";
    body += R"({"jsonrpc":"2.0","method":"get_history","params":{"since":0,"max_count":2000},"id":)" +
            std::to_string(i) + "}";
  }
  body += "]";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class LiveHostExit : public testing::TestWithParam<ExitCase> {};

TEST_P(LiveHostExit, EndsSoonAfterSigterm) {
  // A thousand connections on a port, and the pipe: more descriptors than the usual soft limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kSilentConnections + 100) GTEST_SKIP() << "too few descriptors allowed";

  test_support::ScratchDir scratch;
  const std::string error_file = scratch.path() + "/stderr.txt";
  test_support::UnreadPipe pipe;
  ASSERT_TRUE(pipe.valid());
  test_support::ChildWithUnreadOutput host(
      pipe,
      [] {
        std::vector<std::string> a = {HALVORN_SIM_PATH};
        for (const std::string& s : test_sim::serve_arguments({})) a.push_back(s);
        return a;
      }(),
      {}, error_file);
  ASSERT_TRUE(host.started());
  pipe.close_write_end();

  // The start line is the last thing read from the pipe.
  std::string seen;
  const std::optional<std::string> line = read_line_with(pipe.read_end(), "serving on", 60s, seen);
  ASSERT_TRUE(line.has_value()) << "timed out: no start line; output so far:\n" << seen;
  const auto port = [&](const char* name) {
    return static_cast<std::uint16_t>(test_sim::ServeProcess::port_of(*line, name));
  };
  ASSERT_NE(port("json-udp"), 0) << *line;
  ASSERT_TRUE(pipe.fill()) << "the pipe could not be filled";

  // Malformed datagrams, one after the other's answer: each queues a line for standard output,
  // more than the queue holds.
  int unanswered = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string answer = test_udp::call_connected("127.0.0.1", port("json-udp"), "not json " + std::to_string(i));
    if (answer.rfind("{\"error\":true", 0) != 0) ++unanswered;
  }
  EXPECT_EQ(unanswered, 0) << "malformed datagrams not answered while standard output is full";
  // A call still answered: the server goes on while its output is stuck.
  EXPECT_EQ(
      test_udp::call_connected("127.0.0.1", port("json-udp"), R"({"method":"get_state"})").rfind("{\"result\"", 0), 0u)
      << "the JSON over UDP server does not answer while standard output is full";

  std::optional<test_tcp::SilentConnections> connections;
  switch (GetParam().trouble) {
    case Trouble::output:
      break;
    case Trouble::silent_rpc:
      connections.emplace(port("json-rpc"), kSilentConnections);
      break;
    case Trouble::silent_websocket:
      connections.emplace(port("websocket"), kSilentConnections);
      break;
    case Trouble::silent_dashboard:
      connections.emplace(port("dashboard"), kSilentConnections);
      break;
    case Trouble::unread_batches:
      connections.emplace(port("json-rpc"), 20, history_batch_request(100));
      break;
  }
  if (connections) RecordProperty("established", connections->established());
  ASSERT_EQ(::waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host ended before SIGTERM";

  const auto sent = Clock::now();
  ::kill(host.pid(), SIGTERM);
  const int status = host.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kExitDeadline));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  RecordProperty("exit_ms", static_cast<int>(took.count()));
  std::ifstream error_stream(error_file);
  const std::string errors((std::istreambuf_iterator<char>(error_stream)), std::istreambuf_iterator<char>());
  ASSERT_NE(status, -2) << "timed out: still running " << kExitDeadline.count() << " s after SIGTERM (killed)"
                        << (connections ? ", with " + std::to_string(connections->established()) + " connections" : "")
                        << "; standard error:\n"
                        << errors;
  EXPECT_EQ(status, 0) << "exit status; standard error:\n" << errors;
  EXPECT_TRUE(pipe.full()) << "someone read the pipe";
  // The summary could not go out: one line on standard error says so, with the lines lost.
  const std::size_t note = errors.find("halvorn-sim: standard output took nothing");
  ASSERT_NE(note, std::string::npos) << "no word of the lost summary on standard error:\n" << errors;
  unsigned long long dropped = 0;
  const std::size_t count = errors.find("; ", note);
  ASSERT_NE(count, std::string::npos) << errors;
  std::istringstream(errors.substr(count + 2)) >> dropped;
  EXPECT_GT(dropped, 0u) << "the lines beyond the queue are not counted as dropped:\n" << errors;
}

INSTANTIATE_TEST_SUITE_P(Troubles, LiveHostExit,
                         testing::Values(ExitCase{"output_a_full_pipe", Trouble::output},
                                         ExitCase{"silent_json_rpc_connections", Trouble::silent_rpc},
                                         ExitCase{"silent_websocket_connections", Trouble::silent_websocket},
                                         ExitCase{"silent_dashboard_connections", Trouble::silent_dashboard},
                                         ExitCase{"json_rpc_batches_nobody_reads", Trouble::unread_batches}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
