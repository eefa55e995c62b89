// Sends arbitrary bytes, as one peer's side of a connection, to a running JSON-RPC server on
// loopback, then half-closes and reads what comes back: the real session with its request parser
// and limits, the Host, Origin, method, path and content-type rules, the dispatcher with a
// synchronous and an asynchronous method, and its writes. Every input must get well-formed HTTP
// answers (or none), and the server must go on serving: never a crash, a hang or a leak.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "loopback_peer.h"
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server's console lines go to standard output; the fuzzer's own output is on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tolvek_utils::JsonRPCServer& server = make_server();
  const auto port = static_cast<std::uint16_t>(server.local_port());
  const std::string answers = fuzz_peer::exchange(port, data, size);
  // Every answer begins with a status line; the first at the start.
  if (!answers.empty() && answers.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
  return 0;
}
