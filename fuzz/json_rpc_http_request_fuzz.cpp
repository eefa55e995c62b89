// Sends arbitrary bytes, as one peer's side of a connection, to a running JSON-RPC server on
// loopback, then half-closes and reads what comes back: the real session with its request parser
// and limits, the Host, Origin, method, path and content-type rules, the dispatcher with a
// synchronous and an asynchronous method, and its writes. Every input must get well-formed HTTP
// answers (or none), and the server must go on serving: never a crash, a hang or a leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tolvek_utils/json_rpc.h"

using nlohmann::json;

namespace {

tolvek_utils::JsonRPCServer& make_server() {
  static tolvek_utils::JsonRPCServer server("127.0.0.1", 0);
  server.bind_method("echo", [](const json& params) { return params; },
                     {tolvek_utils::ArgPair{"a", std::nullopt}, tolvek_utils::ArgPair{"b", json(2)}});
  server.bind_method("throws", [](const json&) -> json { throw std::runtime_error("handler failed"); }, {});
  server.bind_method("big", [](const json&) { return std::string(300, 'x'); }, {});
  server.bind_async_method("later",
                           [](const json& params, tolvek_utils::MethodCompletion done) { done(params, nullptr); }, {});
  tolvek_utils::ServerLimits limits;
  limits.max_message_bytes = 2048;
  limits.max_header_bytes = 512;
  limits.max_batch = 4;
  limits.max_depth = 8;
  limits.max_answer_bytes = 256;
  limits.idle_timeout = std::chrono::milliseconds(500);
  limits.read_timeout = std::chrono::milliseconds(500);
  limits.write_timeout = std::chrono::milliseconds(500);
  server.set_limits(limits);
  server.set_fill_named_defaults(true);
  server.set_allowed_hosts({"localhost", "127.0.0.1"});
  server.set_allowed_origins({"http://*:8080"});
  if (!server.start_listening()) __builtin_trap();
  return server;
}

// libFuzzer's time-out alarm interrupts the harness's system calls: an interrupted connect goes on
// in the kernel, and is waited for.
bool connect_to(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  for (;;) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

// The bytes the server sends on a connection that carried `bytes` and was then half-closed.
std::string exchange(std::uint16_t port, const std::uint8_t* data, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || !connect_to(fd, address)) __builtin_trap();
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early (a refusal): what it sent is still to be read
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) __builtin_trap();  // the server hung
    pollfd entry{fd, POLLIN, 0};
    // An interrupted wait is taken up again, not taken for a hang.
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) __builtin_trap();  // the server hung
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's console lines go to standard output; the fuzzer's own output is on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tolvek_utils::JsonRPCServer& server = make_server();
  const auto port = static_cast<std::uint16_t>(server.local_port());
  const std::string answers = exchange(port, data, size);
  // Every answer begins with a status line; the first at the start.
  if (!answers.empty() && answers.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
  return 0;
}
