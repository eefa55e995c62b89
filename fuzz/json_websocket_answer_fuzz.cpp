// Feeds arbitrary bytes as one received text message to the JSON over WebSocket server's answer,
// with a few methods bound: every input must produce a JSON response object with "result" (and
// "error" true on failure), never a crash, a throw or a leak.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tolvek_utils/json_websocket_server.h"

using nlohmann::json;

namespace {

// The server is never started: answer_message is the whole per-message work of an event-loop thread.
tolvek_utils::JsonWebsocketServer& make_server() {
  static tolvek_utils::JsonWebsocketServer server("127.0.0.1", 0, "fuzz");
  server.bind_method("echo", [](const json& request) { return request; }, {});
  server.bind_method("add", [](const json& r) { return r.at("a").get<double>() + r.at("b").get<double>(); },
                     {tolvek_utils::ArgPair{"a", std::nullopt}, tolvek_utils::ArgPair{"b", json(1)}});
  server.bind_method("throws", [](const json&) -> json { throw std::runtime_error("handler failed"); }, {});
  // An asynchronous method that completes before its handler returns: answer_message's wait.
  server.bind_async_method(
      "async_echo", [](const json& request, tolvek_utils::MethodCompletion done) { done(request, nullptr); }, {});
  server.bind_method("keys", [](const json& r) { return r.is_object() ? json(r.size()) : json(-1); },
                     {tolvek_utils::ArgPair{"x", json::object()}, tolvek_utils::ArgPair{"y", json::array()}});
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server reports unreadable input on standard output; the fuzzer's own output is on stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tolvek_utils::JsonWebsocketServer& server = make_server();
  const std::string answer = server.answer_message(std::string(reinterpret_cast<const char*>(data), size));
  // Unlike the UDP server's bare check texts, every WebSocket answer is a JSON object.
  const json response = json::parse(answer, nullptr, false);
  if (!response.is_object() || !response.contains("result")) __builtin_trap();
  if (response.contains("error") && response.at("error") != true) __builtin_trap();
  if (!response.contains("error") && response.size() != 1) __builtin_trap();
  return 0;
}
