// JSON-RPC 2.0 requests and responses: the server's checks, parameter mapping and error answers,
// and the client's request text and reading of the answer.
#include "tolvek_utils/json_rpc_protocol.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace tolvek_utils {

using nlohmann::json;
using namespace json_rpc_code;

namespace {

// Texts from outside (a parser message quoting the received bytes, an exception's text) may hold
// bytes that are not UTF-8; replacing them keeps the answer valid JSON instead of throwing.
std::string dump_replacing_invalid_utf8(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string exception_text(int code, const std::string& message, const json* data) {
  std::string text = std::to_string(code) + ": " + message;
  if (data != nullptr) text += ", data: " + dump_replacing_invalid_utf8(*data);
  return text;
}

// The answers are written as text directly: the same bytes as a compact dump of the response
// object (keys in ascending order), without building that object for every call.
std::string error_response(const json& id, int code, const std::string& message) {
  std::string text = R"({"error":{"code":)";
  text += std::to_string(code);
  text += R"(,"message":)";
  text += dump_replacing_invalid_utf8(message);
  text += R"(},"id":)";
  text += id.dump();
  text += R"(,"jsonrpc":"2.0"})";
  return text;
}

// Raises the JSON type error of a result that cannot be serialised (text that is not UTF-8).
std::string result_response(const json& id, const json& result) {
  std::string text = R"({"id":)";
  text += id.dump();
  text += R"(,"jsonrpc":"2.0","result":)";
  text += result.dump();
  text += '}';
  return text;
}

// A request's "id" is usable in the answer when it is a number, a string or null.
bool valid_id(const json& id) { return id.is_number() || id.is_string() || id.is_null(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

JsonRPCException::JsonRPCException(int code, std::string message)
    : code_(code), message_(std::move(message)), has_data_(false), text_(exception_text(code_, message_, nullptr)) {}

JsonRPCException::JsonRPCException(int code, std::string message, json data)
    : code_(code),
      message_(std::move(message)),
      data_(std::move(data)),
      has_data_(true),
      text_(exception_text(code_, message_, &data_)) {}

// ---------------------------------------------------------------------------------------------
// Server side

bool JsonRPCDispatcher::add_procedure(const std::string& name, JsonRPCProcedure procedure,
                                      std::vector<std::string> parameter_names) {
  if (name.compare(0, 4, "rpc.") == 0 || has_procedure(name)) return false;
  procedures_.emplace(name, Procedure{std::move(procedure), std::move(parameter_names)});
  return true;
}

bool JsonRPCDispatcher::has_procedure(const std::string& name) const { return procedures_.count(name) > 0; }

std::string JsonRPCDispatcher::handle_request(const std::string& text) const {
  json request;
  try {
    request = json::parse(text);
  } catch (const json::exception& e) {
    // A syntax error, or a number beyond the range of a double (reported as out of range): the
    // body is unreadable either way.
    return error_response(nullptr, kParseError, std::string("parse error: ") + e.what());
  }

  if (request.is_array()) {
    std::string responses = "[";
    for (json& member : request) {
      const std::string response = handle_one(member);
      if (response.empty()) continue;
      if (responses.size() > 1) responses += ',';
      responses += response;
    }
    responses += ']';
    return responses;
  }
  if (!request.is_object())
    return error_response(nullptr, kInvalidRequest, "invalid request: expected array or object");
  return handle_one(request);
}

std::string JsonRPCDispatcher::handle_one(json& request) const {
  // A member of a batch that is no object has none of the fields; it fails the first check.
  const bool is_object = request.is_object();
  const auto field = [&](const char* key) -> const json* {
    if (!is_object) return nullptr;
    const auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
  };
  const json* id = field("id");
  const json answer_id = id != nullptr && valid_id(*id) ? *id : json(nullptr);

  const json* version = field("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return error_response(answer_id, kInvalidRequest, "invalid request: missing jsonrpc field set to \"2.0\"");
  const json* method = field("method");
  if (method == nullptr || !method->is_string())
    return error_response(answer_id, kInvalidRequest, "invalid request: method field must be a string");
  if (id != nullptr && !valid_id(*id))
    return error_response(nullptr, kInvalidRequest, "invalid request: id field must be a number, string or null");
  json* params = is_object && request.contains("params") ? &request["params"] : nullptr;
  if (params != nullptr && !params->is_array() && !params->is_object() && !params->is_null())
    return error_response(answer_id, kInvalidRequest, "invalid request: params field must be an array, object or null");

  // Only notifications registered as such would run; this server registers none.
  if (id == nullptr) return std::string();

  const std::string& name = method->get_ref<const std::string&>();
  const auto procedure = procedures_.find(name);
  if (procedure == procedures_.end()) return error_response(answer_id, kMethodNotFound, "method not found: " + name);
  json no_params = json::array();
  return call_procedure(procedure->second, params == nullptr ? no_params : *params, answer_id);
}

std::string JsonRPCDispatcher::call_procedure(const Procedure& procedure, json& params, const json& id) const {
  // The parameters are moved, never copied: a deeply nested value costs no recursion here.
  json positional = json::array();
  if (params.is_array()) {
    positional = std::move(params);
  } else if (params.is_object()) {
    if (procedure.parameter_names.empty())
      return error_response(id, kInvalidParams, "invalid parameter: procedure doesn't support named parameter");
    for (const std::string& name : procedure.parameter_names) {
      const auto value = params.find(name);
      if (value == params.end())
        return error_response(id, kInvalidParams, "invalid parameter: missing named parameter \"" + name + "\"");
      positional.push_back(std::move(*value));
    }
  }

  json result;
  try {
    result = procedure.call(positional);
  } catch (const json::type_error& e) {
    return error_response(id, kInvalidParams, std::string("invalid parameter: ") + e.what());
  } catch (const std::exception& e) {
    return error_response(id, kInternalError, std::string("internal server error: ") + e.what());
  } catch (...) {
    return error_response(id, kInternalError, "internal server error");
  }
  try {
    return result_response(id, result);
  } catch (const json::type_error& e) {
    return error_response(id, kInternalError, std::string("internal server error: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Client side

std::string JsonRPCCaller::request_text(const json& id, const std::string& method, const json& params) {
  json request;
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  return request.dump();
}

json JsonRPCCaller::read_response(const std::string& text) {
  json response;
  try {
    response = json::parse(text);
  } catch (const json::exception& e) {
    throw JsonRPCException(kParseError, std::string("invalid JSON response from server: ") + e.what());
  }

  const bool is_object = response.is_object();
  if (is_object && response.contains("error")) {
    const json& error = *response.find("error");
    const auto code = error.is_object() ? error.find("code") : error.end();
    const auto message = error.is_object() ? error.find("message") : error.end();
    const bool code_valid = code != error.end() && code->is_number_integer() && code->get<std::int64_t>() < 0 &&
                            code->get<std::int64_t>() >= std::numeric_limits<int>::min();
    if (!code_valid || message == error.end() || !message->is_string())
      throw JsonRPCException(
          kInternalError, "invalid error response: \"code\" (negative number) and \"message\" (string) are required");
    const int error_code = static_cast<int>(code->get<std::int64_t>());
    const auto data = error.find("data");
    if (data != error.end()) throw JsonRPCException(error_code, message->get<std::string>(), *data);
    throw JsonRPCException(error_code, message->get<std::string>());
  }
  if (!is_object || !response.contains("result") || !response.contains("id"))
    throw JsonRPCException(kInternalError,
                           "invalid server response: neither \"result\" nor \"error\" fields found with an \"id\"");
  return std::move(response["result"]);
}

json JsonRPCCaller::call_method(const json& id, const std::string& method, const json& params) {
  return read_response(connector_.Send(request_text(id, method, params)));
}

}  // namespace tolvek_utils
