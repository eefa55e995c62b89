// The shared method registry: binding, the message and argument checks, the depth-bounded parse,
// and the dispatch of one request (synchronous, or asynchronous and waited for or delivered
// later) into a compact JSON response that never lets a handler's failure escape.
#include "tolvek_utils/detail/method_registry.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "tolvek_utils/console.h"
#include "tolvek_utils/detail/json_bounds.h"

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

std::string failure_reply(const std::string& reason) { return dump_replacing_invalid_utf8(failure_response(reason)); }

// Serialises the response. A handler's value that cannot be serialised (text that is not UTF-8)
// becomes a failure response that says so.
std::string serialise_response(const json& response, const std::string& method, bool result_from_handler) {
  try {
    return response.dump();
  } catch (const json::type_error& e) {
    if (!result_from_handler) return dump_replacing_invalid_utf8(response);
    const std::string reason = "Method " + method + " returned a value that cannot be serialised: " + e.what();
    queue_line(reason);
    return failure_reply(reason);
  }
}

// The reply to a handler's outcome: its value, or the failure its exception stands for. One
// function for a throw from a synchronous handler and an error handed to a completion, so both
// are answered alike.
std::string handler_reply(json result, const std::exception_ptr& error, const std::string& method) {
  if (!error) {
    json response;
    response["result"] = std::move(result);
    return serialise_response(response, method, true);
  }
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const json::type_error& e) {
    reason = e.what();
    queue_line(reason);
    return failure_reply(reason);
  } catch (const json::parse_error& e) {
    reason = e.what();
    queue_line(reason);
    return failure_reply(reason);
  } catch (const std::exception& e) {
    reason = "Method " + method + " failed with an exception: " + e.what();
  } catch (...) {
    reason = "Method " + method + " failed with an exception of unknown type.";
  }
  queue_line(reason);
  return failure_reply(reason);
}

// Makes the completion handed to an asynchronous handler: the first call (or the handler's own
// throw, through fail) turns the outcome into the reply and delivers it; later calls do nothing.
class CompletionGuard {
 public:
  CompletionGuard(std::string method, MethodRegistry::Delivery deliver)
      : method_(std::move(method)), deliver_(std::move(deliver)) {}

  void complete(json result, const std::exception_ptr& error) {
    if (completed_.exchange(true)) return;
    deliver_(handler_reply(std::move(result), error, method_));
  }

 private:
  std::string method_;
  MethodRegistry::Delivery deliver_;
  std::atomic<bool> completed_{false};
};

// Runs an asynchronous handler with a completion that delivers through the guard; a throw from
// the handler itself completes the call with that exception.
void start_async(const AsyncMethodHandler& handler, const json& request, const std::string& method,
                 MethodRegistry::Delivery deliver) {
  auto guard = std::make_shared<CompletionGuard>(method, std::move(deliver));
  try {
    handler(request, [guard](json result, std::exception_ptr error) { guard->complete(std::move(result), error); });
  } catch (...) {
    guard->complete(json(), std::current_exception());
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

bool MethodRegistry::bind_async_method(const std::string& name, AsyncMethodHandler handler,
                                       const std::vector<ArgPair>& arguments) {
  if (check_if_method_exists(name)) {
    print_error("Cannot bind method with name " + name + " since it already exists.", true, false);
    return false;
  }
  async_methods_.emplace(name, std::move(handler));
  arguments_.emplace(name, arguments);
  return true;
}

bool MethodRegistry::check_if_method_exists(const std::string& name) const {
  return methods_.count(name) > 0 || async_methods_.count(name) > 0;
}

CheckResult MethodRegistry::message_preprocessing(json& message) {
  try {
    if (!message.is_object() || !message.contains("method"))
      return {false, "Message header does not contain <method>."};
    if (!message.at("method").is_string()) return {false, "Method is not a readable string."};
    if (!message.contains("request")) message["request"] = nullptr;
    return {true, ""};
  } catch (const json::type_error& e) {
    queue_line(e.what());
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

MethodRegistry::Prepared MethodRegistry::prepare(json& message, const TransportTexts& texts) const {
  Prepared prepared;
  try {
    const CheckResult check = message_preprocessing(message);
    if (!check.first) {
      prepared.reply = serialise_response(failure_response(check.second), prepared.method, false);
      return prepared;
    }
    prepared.method = message.at("method").get<std::string>();
    const std::string& method = prepared.method;
    const auto handler = methods_.find(method);
    const auto async_handler = async_methods_.find(method);
    if (handler == methods_.end() && async_handler == async_methods_.end()) {
      json response;
      response["result"] = texts.unknown_method_prefix + method + texts.unknown_method_suffix;
      response["error"] = true;
      prepared.reply = serialise_response(response, method, false);
      return prepared;
    }

    json response;
    static const std::vector<ArgPair> no_arguments;
    const auto arguments = arguments_.find(method);
    if (!check_arguments(message.at("request"), arguments == arguments_.end() ? no_arguments : arguments->second,
                         response)) {
      response["error"] = true;
      prepared.reply = serialise_response(response, method, false);
      return prepared;
    }
    if (handler != methods_.end())
      prepared.handler = &handler->second;
    else
      prepared.async_handler = &async_handler->second;
  } catch (const json::exception& e) {
    queue_line(e.what());
    prepared.reply = failure_reply(e.what());
  }
  return prepared;
}

std::string MethodRegistry::dispatch(json& message, const TransportTexts& texts) const {
  return finish(prepare(message, texts), message);
}

std::string MethodRegistry::finish(const Prepared& prepared, const json& message) const {
  if (prepared.reply) return *prepared.reply;
  // The handler reads the request through a constant reference; no deep copy is made.
  const json& request = message.at("request");
  if (prepared.async_handler != nullptr) return wait_for(*prepared.async_handler, request, prepared.method);
  json result;
  try {
    result = (*prepared.handler)(request);
  } catch (...) {
    return handler_reply(json(), std::current_exception(), prepared.method);
  }
  return handler_reply(std::move(result), nullptr, prepared.method);
}

// The waiting state lives in a shared block: a completion that comes after the time-out finds it
// still there and is dropped.
std::string MethodRegistry::wait_for(const AsyncMethodHandler& handler, const json& request,
                                     const std::string& method) const {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::string> reply;
  };
  auto waiting = std::make_shared<Waiting>();
  start_async(handler, request, method, [waiting](std::string reply) {
    std::lock_guard<std::mutex> lock(waiting->mutex);
    waiting->reply = std::move(reply);
    waiting->arrived.notify_all();
  });
  std::unique_lock<std::mutex> lock(waiting->mutex);
  if (waiting->arrived.wait_for(lock, call_timeout_, [&] { return waiting->reply.has_value(); }))
    return std::move(*waiting->reply);
  lock.unlock();
  return call_timeout_reply(method);
}

std::string MethodRegistry::call_timeout_reply(const std::string& method) const {
  const std::string reason =
      "Method " + method + " did not answer within " + std::to_string(call_timeout_.count()) + " ms.";
  queue_line(reason);
  return failure_reply(reason);
}

std::optional<json> MethodRegistry::parse(const std::string& text, std::string& failure) const {
  try {
    return parse_within_depth(text, max_depth_);
  } catch (const json::exception& e) {
    // A parse error (text nested too deep included), or a number beyond the range of a double
    // (reported as out_of_range): the text is unreadable either way and gets the same reply.
    queue_line(e.what());
    failure = failure_reply(e.what());
    return std::nullopt;
  }
}

std::string MethodRegistry::answer(const std::string& text, const TransportTexts& texts) const {
  std::string failure;
  std::optional<json> message = parse(text, failure);
  if (!message) return failure;
  if (texts.bare_check_failure) {
    const CheckResult check = message_preprocessing(*message);
    if (!check.first) return check.second;
  }
  return dispatch(*message, texts);
}

MethodRegistry::Outcome MethodRegistry::answer_later(const std::string& text, const TransportTexts& texts,
                                                     const std::function<Delivery()>& make_delivery) const {
  Outcome outcome;
  std::string failure;
  std::optional<json> message = parse(text, failure);
  if (!message) {
    outcome.reply = std::move(failure);
    return outcome;
  }
  if (texts.bare_check_failure) {
    const CheckResult check = message_preprocessing(*message);
    if (!check.first) {
      outcome.reply = check.second;
      return outcome;
    }
  }
  const Prepared prepared = prepare(*message, texts);
  if (prepared.async_handler == nullptr) {
    outcome.reply = finish(prepared, *message);
    return outcome;
  }
  outcome.method = prepared.method;
  start_async(*prepared.async_handler, message->at("request"), prepared.method, make_delivery());
  return outcome;
}

}  // namespace detail
}  // namespace tolvek_utils
