// The shared method registry: binding, the message and argument checks, and the dispatch of one
// request into a compact JSON response that never lets a handler's failure escape.
#include "tolvek_utils/detail/method_registry.h"

#include <exception>
#include <iostream>

#include "tolvek_utils/console.h"

namespace tolvek_utils {
namespace detail {

using nlohmann::json;

namespace {

json failure_response(const std::string& reason) {
  json response;
  response["result"] = reason;
  response["error"] = true;
  return response;
}

// Texts from outside (a parser message quoting the received bytes, an exception's text) may hold
// bytes that are not UTF-8; replacing them keeps the reply valid JSON instead of throwing.
std::string dump_replacing_invalid_utf8(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Serialises the response. A handler's value that cannot be serialised (text that is not UTF-8)
// becomes a failure response that says so.
std::string serialise_response(const json& response, const std::string& method, bool result_from_handler) {
  try {
    return response.dump();
  } catch (const json::type_error& e) {
    if (!result_from_handler) return dump_replacing_invalid_utf8(response);
    const std::string reason = "Method " + method + " returned a value that cannot be serialised: " + e.what();
    std::cout << reason << std::endl;
    return dump_replacing_invalid_utf8(failure_response(reason));
  }
}

}  // namespace

const TransportTexts& TransportTexts::udp() {
  static const TransportTexts texts{"json websocket server: method ", " not known", true};
  return texts;
}

const TransportTexts& TransportTexts::websocket() {
  static const TransportTexts texts{"Method ", " not known.", false};
  return texts;
}

bool refuse_bind_while_listening(const std::string& name) {
  std::cout << "Cannot bind method " + name + " while the server is listening." << std::endl;
  return false;
}

bool MethodRegistry::bind_method(const std::string& name, MethodHandler handler,
                                 const std::vector<ArgPair>& arguments) {
  if (check_if_method_exists(name)) {
    print_error("Cannot bind method with name " + name + " since it already exists.", true, false);
    return false;
  }
  methods_.emplace(name, std::move(handler));
  arguments_.emplace(name, arguments);
  return true;
}

bool MethodRegistry::check_if_method_exists(const std::string& name) const { return methods_.count(name) > 0; }

CheckResult MethodRegistry::message_preprocessing(json& message) {
  try {
    if (!message.is_object() || !message.contains("method"))
      return {false, "Message header does not contain <method>."};
    if (!message.at("method").is_string()) return {false, "Method is not a readable string."};
    if (!message.contains("request")) message["request"] = nullptr;
    return {true, ""};
  } catch (const json::type_error& e) {
    std::cout << e.what() << std::endl;
    return {false, "Json type error."};
  }
}

bool MethodRegistry::check_arguments(json& request, const std::vector<ArgPair>& arguments, json& response) {
  if (!request.is_null() && !request.is_object()) {
    response["result"] = "Request must be a json object (can be null).";
    return false;
  }
  for (const ArgPair& argument : arguments) {
    if (request.is_object() && request.contains(argument.name)) continue;
    if (!argument.default_value) {
      response["result"] = "Could not find parameter " + argument.name + " in request.";
      return false;
    }
    if (request.is_null()) request = json::object();
    request[argument.name] = *argument.default_value;
  }
  return true;
}

std::string MethodRegistry::dispatch(json& message, const TransportTexts& texts) const {
  json response;
  std::string method;
  bool result_from_handler = false;
  try {
    const CheckResult check = message_preprocessing(message);
    if (!check.first) return serialise_response(failure_response(check.second), method, false);

    method = message.at("method").get<std::string>();
    const auto handler = methods_.find(method);
    if (handler == methods_.end()) {
      response["result"] = texts.unknown_method_prefix + method + texts.unknown_method_suffix;
      response["error"] = true;
      return serialise_response(response, method, false);
    }

    json& request = message.at("request");
    static const std::vector<ArgPair> no_arguments;
    const auto arguments = arguments_.find(method);
    if (!check_arguments(request, arguments == arguments_.end() ? no_arguments : arguments->second, response)) {
      response["error"] = true;
      return serialise_response(response, method, false);
    }

    // The handler reads the request through a constant reference; no deep copy is made, so a
    // deeply nested request costs no recursion here.
    response["result"] = handler->second(request);
    result_from_handler = true;
  } catch (const json::type_error& e) {
    std::cout << e.what() << std::endl;
    response = failure_response(e.what());
  } catch (const json::parse_error& e) {
    std::cout << e.what() << std::endl;
    response = failure_response(e.what());
  } catch (const std::exception& e) {
    const std::string reason = "Method " + method + " failed with an exception: " + e.what();
    std::cout << reason << std::endl;
    response = failure_response(reason);
  } catch (...) {
    const std::string reason = "Method " + method + " failed with an exception of unknown type.";
    std::cout << reason << std::endl;
    response = failure_response(reason);
  }
  return serialise_response(response, method, result_from_handler && !response.contains("error"));
}

std::string MethodRegistry::answer(const std::string& text, const TransportTexts& texts) const {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::exception& e) {
    // A parse error, or a number beyond the range of a double (reported as out_of_range): the
    // text is unreadable either way and gets the same failure reply.
    std::cout << e.what() << std::endl;
    return dump_replacing_invalid_utf8(failure_response(e.what()));
  }
  if (texts.bare_check_failure) {
    const CheckResult check = message_preprocessing(message);
    if (!check.first) return check.second;
  }
  return dispatch(message, texts);
}

}  // namespace detail
}  // namespace tolvek_utils
