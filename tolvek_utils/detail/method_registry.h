// The method registry that the UDP and WebSocket servers share: the method and argument tables,
// binding, the two request checks and the dispatch of one request, with the transports' texts.
#ifndef TOLVEK_UTILS_DETAIL_METHOD_REGISTRY_H
#define TOLVEK_UTILS_DETAIL_METHOD_REGISTRY_H

#include <map>
#include <nlohmann/json.hpp>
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
// The servers' answer to bind_method while they listen: one line, then false, since the tables
// are read unlocked by the serving threads.
bool refuse_bind_while_listening(const std::string& name);

class MethodRegistry {
 public:
  // Adds the method, or prints "Cannot bind method with name <name> since it already exists."
  // through print_error and returns false, keeping the first binding.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments);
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

  // The tables, read-only: method name -> handler and method name -> argument list.
  const std::map<std::string, MethodHandler>& methods() const { return methods_; }
  const std::map<std::string, std::vector<ArgPair>>& arguments() const { return arguments_; }

 private:
  std::map<std::string, MethodHandler> methods_;
  std::map<std::string, std::vector<ArgPair>> arguments_;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
