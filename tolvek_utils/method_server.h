// The method-server interface of the JSON method servers, the argument description of a method,
// the method handler and the result of the message check.
#ifndef TOLVEK_UTILS_METHOD_SERVER_H
#define TOLVEK_UTILS_METHOD_SERVER_H

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/halvorn_export.h"

namespace tolvek_utils {

// A bound method: takes the request's named arguments, returns the result value.
using MethodHandler = std::function<nlohmann::json(const nlohmann::json&)>;

// Completes a call of an asynchronous method, exactly once and from any thread: with the result
// (error null), or with the exception that a synchronous handler would have thrown (a refused
// argument as nlohmann::json::type_error), which the server answers as it answers a throw.
using MethodCompletion = std::function<void(nlohmann::json result, std::exception_ptr error)>;
// A bound method that answers later without holding the serving thread: it receives the
// request's named arguments (valid during the call only: copy what it keeps) and hands `done`
// to whoever finishes the work. Throwing from the handler itself counts as done with the error.
using AsyncMethodHandler = std::function<void(const nlohmann::json& request, MethodCompletion done)>;

// One named argument: the request must hold the key `name`, or gets `default_value` when it is set.
struct HALVORN_API ArgPair {
  std::string name;
  std::optional<nlohmann::json> default_value;
};

// Outcome of the message check: (success, reason); the reason is empty on success.
using CheckResult = std::pair<bool, std::string>;

// The common interface of the JSON method servers. Slot order: start_listening, stop_listening,
// bind_method, bind_async_method. A server is destroyed through its own class: the destructor is protected and
// non-virtual, so `delete` through a pointer to the interface does not compile.
class HALVORN_API IJsonMethodServer {
 public:
  // True when the server listens.
  virtual bool start_listening() = 0;
  virtual void stop_listening() = 0;
  // True when the method was added; false (with an error message) when the name is taken.
  virtual bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) = 0;
  // The same for a method that completes later, from any thread, through its MethodCompletion;
  // no serving thread waits for it.
  virtual bool bind_async_method(const std::string& name, AsyncMethodHandler handler,
                                 const std::vector<ArgPair>& arguments) = 0;

 protected:
  IJsonMethodServer() = default;
  IJsonMethodServer(const IJsonMethodServer&) = default;
  IJsonMethodServer& operator=(const IJsonMethodServer&) = default;
  ~IJsonMethodServer() = default;
};

}  // namespace tolvek_utils

#endif
