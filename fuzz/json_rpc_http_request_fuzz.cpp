// Feeds arbitrary bytes, as received on one connection, to the JSON-RPC server's HTTP handling:
// the request parser with the server's limits, the Host, method, path and content-type rules and
// the dispatcher behind them. Every input must get well-formed HTTP answers (or none while a
// request is unfinished), never a crash, a throw or a leak.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tolvek_utils/detail/http_request.h"

using nlohmann::json;

namespace {

const tolvek_utils::JsonRPCDispatcher& make_dispatcher() {
  static tolvek_utils::JsonRPCDispatcher dispatcher;
  dispatcher.add_procedure("echo", [](const json& params) { return params; }, {"a", "b"}, {std::nullopt, json(2)});
  dispatcher.add_procedure("throws", [](const json&) -> json { throw std::runtime_error("handler failed"); }, {});
  dispatcher.add_procedure("big", [](const json&) { return std::string(300, 'x'); }, {});
  tolvek_utils::ServerLimits limits;
  limits.max_message_bytes = 2048;
  limits.max_header_bytes = 512;
  limits.max_batch = 4;
  limits.max_depth = 8;
  limits.max_answer_bytes = 256;
  dispatcher.set_limits(limits);
  dispatcher.set_fill_named_defaults(true);
  return dispatcher;
}

tolvek_utils::detail::HttpRules make_rules() {
  tolvek_utils::detail::HttpRules rules;
  rules.limits = make_dispatcher().limits();
  rules.allowed_hosts = {"localhost", "127.0.0.1:8080"};
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tolvek_utils::JsonRPCDispatcher& dispatcher = make_dispatcher();
  static const tolvek_utils::detail::HttpRules rules = make_rules();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string answers = tolvek_utils::detail::answer_http_bytes(bytes, dispatcher, rules);
  // Every answer begins with a status line; the first at the start.
  if (!answers.empty() && answers.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
  return 0;
}
