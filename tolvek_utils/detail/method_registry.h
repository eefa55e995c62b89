// The method registry that the UDP and WebSocket servers share: the method and argument tables
// (synchronous and asynchronous handlers), binding, the two request checks, the depth-bounded
// parse and the dispatch of one request, waited for or answered later, with the transports' texts.
#ifndef TOLVEK_UTILS_DETAIL_METHOD_REGISTRY_H
#define TOLVEK_UTILS_DETAIL_METHOD_REGISTRY_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tolvek_utils/method_server.h"

namespace tolvek_utils {
namespace detail {

// The texts in which the transports' answers differ.
struct TransportTexts {
  std::string unknown_method_prefix;  // "result" for an unbound method is prefix + name + suffix
  std::string unknown_method_suffix;
  bool bare_check_failure;  // answer() replies to a failed message check with the bare reason, not JSON

  static const TransportTexts& udp();        // "json websocket server: method <name> not known", bare check text
  static const TransportTexts& websocket();  // "Method <name> not known.", check failure as a JSON response
};

// Method table and argument table of one server, with binding, the two request checks and the
// dispatch of one request. Bind everything before the transport starts serving: the tables carry
// no lock, and while serving they are only read, so answer() and dispatch() may run concurrently.
//
// Use from a transport:
//   detail::MethodRegistry registry_;                            // one per server object
//   bind_method(...)            -> return registry_.bind_method(name, std::move(handler), arguments);
//   on each received text       -> reply = registry_.answer(text, detail::TransportTexts::udp());
//   an already parsed message   -> reply = registry_.dispatch(message, detail::TransportTexts::udp());
//   a thread that must not wait -> registry_.answer_later(text, texts, make_delivery): the reply
//                                  now, or later through the delivery (any thread, at most once)
// answer and dispatch wait for an asynchronous method's completion up to the call time-out.
// The servers' answer to bind_method while they listen: one line, then false, since the tables
// are read unlocked by the serving threads.
bool refuse_bind_while_listening(const std::string& name);

class MethodRegistry {
 public:
  // Receives an asynchronous method's reply text; called at most once, from any thread.
  using Delivery = std::function<void(std::string reply)>;
  // What answer_later did: the reply at once, or (reply empty) the name of the asynchronous
  // method whose reply comes through the delivery.
  struct Outcome {
    std::optional<std::string> reply;
    std::string method;
  };

  // Adds the method, or prints "Cannot bind method with name <name> since it already exists."
  // through print_error and returns false, keeping the first binding. A name names one method,
  // synchronous or asynchronous.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments);
  bool bind_async_method(const std::string& name, AsyncMethodHandler handler, const std::vector<ArgPair>& arguments);

  // Deepest nesting of a received text (deeper gets the parse-error reply), and how long answer
  // and dispatch wait for an asynchronous method. Set before serving.
  void set_max_depth(std::size_t depth) { max_depth_ = depth; }
  void set_call_timeout(std::chrono::milliseconds timeout) { call_timeout_ = timeout; }
  std::chrono::milliseconds call_timeout() const { return call_timeout_; }
  // True when the method table holds the name.
  bool check_if_method_exists(const std::string& name) const;

  // Checks that the message is an object with a string "method"; adds "request": null when missing.
  static CheckResult message_preprocessing(nlohmann::json& message);
  // Fills in defaults of missing arguments; on a refused request sets response["result"] to the
  // reason and returns false. `request` must be null or an object.
  static bool check_arguments(nlohmann::json& request, const std::vector<ArgPair>& arguments, nlohmann::json& response);

  // Dispatches one parsed request message and returns the compact JSON text of the response.
  // Never throws for anything the handler does: failures become {"error":true,"result":reason}.
  std::string dispatch(nlohmann::json& message, const TransportTexts& texts) const;
  // The whole answer to one received text: parse, check the message, dispatch.
  std::string answer(const std::string& text, const TransportTexts& texts) const;
  // The same without waiting: a synchronous method, a refused request or unreadable text get
  // their reply in the outcome; an asynchronous method's reply goes to deliver when its
  // completion comes (a throw from the handler counts as its completion). Timing the call out is
  // the caller's: it answers with call_timeout_reply and drops what deliver brings later.
  // make_delivery is called only for an asynchronous method, so that a synchronous one costs no
  // delivery.
  Outcome answer_later(const std::string& text, const TransportTexts& texts,
                       const std::function<Delivery()>& make_delivery) const;
  // The failure reply to a call of an asynchronous method that has not completed in time.
  std::string call_timeout_reply(const std::string& method) const;

  // The tables, read-only: method name -> handler and method name -> argument list.
  const std::map<std::string, MethodHandler>& methods() const { return methods_; }
  const std::map<std::string, std::vector<ArgPair>>& arguments() const { return arguments_; }

 private:
  // A checked request ready for its handler, or the reply that ends it early.
  struct Prepared {
    std::optional<std::string> reply;
    std::string method;
    const MethodHandler* handler = nullptr;
    const AsyncMethodHandler* async_handler = nullptr;
  };
  Prepared prepare(nlohmann::json& message, const TransportTexts& texts) const;
  // The reply of a prepared request: its early reply, or its handler's (waited for up to the
  // call time-out when asynchronous).
  std::string finish(const Prepared& prepared, const nlohmann::json& message) const;
  std::optional<nlohmann::json> parse(const std::string& text, std::string& failure_reply) const;
  std::string wait_for(const AsyncMethodHandler& handler, const nlohmann::json& request,
                       const std::string& method) const;

  std::size_t max_depth_ = 64;
  std::chrono::milliseconds call_timeout_{std::chrono::seconds(10)};
  std::map<std::string, MethodHandler> methods_;
  std::map<std::string, AsyncMethodHandler> async_methods_;
  std::map<std::string, std::vector<ArgPair>> arguments_;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
