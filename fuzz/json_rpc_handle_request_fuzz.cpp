// Feeds arbitrary bytes to the JSON-RPC dispatcher's answer to one request body, with procedures
// of every outcome registered: every input must get a well-formed answer (or none for a lone
// notification), never a crash, a throw or a leak.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tolvek_utils/json_rpc_protocol.h"

using nlohmann::json;

namespace {

const tolvek_utils::JsonRPCDispatcher& make_dispatcher() {
  static tolvek_utils::JsonRPCDispatcher dispatcher;
  dispatcher.add_procedure("echo", [](const json& params) { return params; }, {"a", "b"});
  dispatcher.add_procedure("positional", [](const json& params) { return params; }, {});
  dispatcher.add_procedure("add", [](const json& p) { return p.at(0).get<double>() + p.at(1).get<double>(); },
                           {"x", "y"});
  dispatcher.add_procedure("throws", [](const json&) -> json { throw std::runtime_error("handler failed"); }, {});
  dispatcher.add_procedure("throws_int", [](const json&) -> json { throw 7; }, {});
  dispatcher.add_procedure("bad_text", [](const json&) { return json(std::string("\xc3\x28")); }, {});
  return dispatcher;
}

// A response object: "jsonrpc" "2.0", an "id", and either a "result" or an "error" with a code and
// a message.
void check_response(const json& response) {
  if (!response.is_object() || response.value("jsonrpc", "") != "2.0" || !response.contains("id")) __builtin_trap();
  const bool has_result = response.contains("result");
  const bool has_error = response.contains("error");
  if (has_result == has_error) __builtin_trap();
  if (!has_error) return;
  const json& error = response.at("error");
  if (!error.is_object() || !error.contains("code") || !error.at("code").is_number_integer() ||
      !error.contains("message") || !error.at("message").is_string())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tolvek_utils::JsonRPCDispatcher& dispatcher = make_dispatcher();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string answer = dispatcher.handle_request(text);
  if (answer.empty()) {
    // Nothing to answer: only a single notification, a valid request without "id".
    const json request = json::parse(text, nullptr, false);
    if (!request.is_object() || request.contains("id")) __builtin_trap();
    return 0;
  }
  const json response = json::parse(answer);  // throws, and so fails, on an answer that is not JSON
  if (response.is_array()) {
    for (const json& member : response) check_response(member);
  } else {
    check_response(response);
  }
  return 0;
}
