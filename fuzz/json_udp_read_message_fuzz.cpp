// Feeds arbitrary bytes to the JSON over UDP server's answer to one received datagram, with a few
// methods bound: every input must produce an answer, never a crash, a throw or a leak.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tolvek_utils/json_udp.h"

using nlohmann::json;

namespace {

// The server is never started: read_message is the whole per-datagram work of its listening thread.
tolvek_utils::JsonUDPServer& make_server() {
  static tolvek_utils::JsonUDPServer server(0);
  server.bind_method("echo", [](const json& request) { return request; }, {});
  server.bind_method("add", [](const json& r) { return r.at("a").get<double>() + r.at("b").get<double>(); },
                     {tolvek_utils::ArgPair{"a", std::nullopt}, tolvek_utils::ArgPair{"b", json(1)}});
  server.bind_method("throws", [](const json&) -> json { throw std::runtime_error("handler failed"); }, {});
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
  static tolvek_utils::JsonUDPServer& server = make_server();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string answer = server.read_message(text);
  if (answer.empty()) __builtin_trap();  // every datagram gets an answer
  return 0;
}
