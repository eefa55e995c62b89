// Drives a running JSON over WebSocket server on loopback with arbitrary bytes from one peer: the
// real session with its upgrade parser, endpoint, Host and Origin checks, limits, Beast's frame
// reader, the dispatcher with a synchronous and an asynchronous method, and its writes. The first
// byte of an input chooses what the rest is: when it is even, the whole connection (the upgrade
// request included); when it is odd, what follows a valid handshake (frames). Every input must get
// a well-formed answer (an HTTP status line first, or frames after the handshake's 101) or none,
// and the server must go on serving: never a crash, a hang or a leak.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "loopback_peer.h"
#include "tolvek_utils/json_websocket_server.h"

using nlohmann::json;

namespace {

tolvek_utils::JsonWebsocketServer& make_server() {
  static tolvek_utils::JsonWebsocketServer server("127.0.0.1", 0, "fuzz");
  server.bind_method("echo", [](const json& request) { return request; },
                     {tolvek_utils::ArgPair{"a", std::nullopt}, tolvek_utils::ArgPair{"b", json(2)}});
  server.bind_method("throws", [](const json&) -> json { throw std::runtime_error("handler failed"); }, {});
  server.bind_method("big", [](const json&) { return std::string(300, 'x'); }, {});
  server.bind_async_method(
      "later", [](const json& request, tolvek_utils::MethodCompletion done) { done(request, nullptr); }, {});
  tolvek_utils::ServerLimits limits;
  limits.max_message_bytes = 2048;
  limits.max_header_bytes = 512;
  limits.max_depth = 8;
  limits.max_answer_bytes = 256;
  limits.idle_timeout = std::chrono::milliseconds(500);
  limits.read_timeout = std::chrono::milliseconds(500);
  limits.write_timeout = std::chrono::milliseconds(500);
  server.set_limits(limits);
  server.set_allowed_hosts({"localhost", "127.0.0.1"});
  server.set_allowed_origins({"http://*:8080"});
  if (!server.start_listening()) __builtin_trap();
  return server;
}

// The upgrade that the odd inputs' frames follow.
const std::string kHandshake =
    "GET /fuzz HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's console lines go to standard output; the fuzzer's own output is on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tolvek_utils::JsonWebsocketServer& server = make_server();
  const auto port = static_cast<std::uint16_t>(server.local_port());
  if (size == 0) return 0;
  const bool after_handshake = (data[0] & 1) != 0;
  ++data;
  --size;
  if (!after_handshake) {
    const std::string answer = fuzz_peer::exchange(port, data, size);
    if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
    return 0;
  }
  const int fd = fuzz_peer::connect_loopback(port);
  fuzz_peer::send_all(fd, reinterpret_cast<const std::uint8_t*>(kHandshake.data()), kHandshake.size());
  std::string answer;
  // A valid upgrade is always taken: its 101 comes whole before anything else.
  if (!fuzz_peer::read_until(fd, answer, "\r\n\r\n") || answer.compare(0, 12, "HTTP/1.1 101") != 0) __builtin_trap();
  fuzz_peer::send_all(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  fuzz_peer::read_until(fd, answer);
  ::close(fd);
  return 0;
}
