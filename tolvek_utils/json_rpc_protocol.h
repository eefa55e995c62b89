// JSON-RPC 2.0 without a transport: the server-side table of procedures that turns a request text
// into a response text, and the client side that builds a call, hands it to a connector and reads
// the answer. The HTTP transport (json_rpc.h) carries it; any other transport could.
#ifndef TOLVEK_UTILS_JSON_RPC_PROTOCOL_H
#define TOLVEK_UTILS_JSON_RPC_PROTOCOL_H

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/halvorn_export.h"
#include "tolvek_utils/detail/answer_budget.h"
#include "tolvek_utils/method_server.h"
#include "tolvek_utils/server_limits.h"

namespace tolvek_utils {

// The error codes of JSON-RPC 2.0, and the one a client connector raises for a failed exchange.
namespace json_rpc_code {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kClientConnectorError = -32003;
}  // namespace json_rpc_code

// A JSON-RPC error: a code, a message and optional data. what() is "CODE: MESSAGE", followed by
// ", data: JSON" when data came.
class HALVORN_API JsonRPCException : public std::exception {
 public:
  JsonRPCException(int code, std::string message);
  JsonRPCException(int code, std::string message, nlohmann::json data);

  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // The "data" of the error; null when none came.
  const nlohmann::json& data() const noexcept { return data_; }
  bool has_data() const noexcept { return has_data_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string message_;
  nlohmann::json data_;
  bool has_data_;
  std::string text_;
};

// A procedure: receives the call's parameters as one array (positional as sent, named ones mapped
// into their declared order) and returns the call's "result".
using JsonRPCProcedure = std::function<nlohmann::json(const nlohmann::json&)>;
// A procedure that answers later: receives the parameter array (valid during the call only) and
// completes `done` once, from any thread, with the result or the exception a JsonRPCProcedure
// would have thrown.
using JsonRPCAsyncProcedure = std::function<void(const nlohmann::json&, MethodCompletion done)>;

// What the asynchronous handle_request needs of its transport. Called on the transport's own
// thread (the one that called handle_request, or one that resume ran on).
class HALVORN_API JsonRPCCallContext {
 public:
  // Runs `next` later on the transport's thread, never inside this call.
  virtual void resume(std::function<void()> next) = 0;
  // Runs `expired` on the transport's thread after the call time-out unless disarmed first;
  // replaces what was armed before.
  virtual void arm_call_timeout(std::function<void()> expired) = 0;
  virtual void disarm_call_timeout() = 0;
  // True once the transport shuts down: a batch stops before its next member and is not answered.
  virtual bool stopping() const = 0;

 protected:
  JsonRPCCallContext() = default;
  JsonRPCCallContext(const JsonRPCCallContext&) = default;
  JsonRPCCallContext& operator=(const JsonRPCCallContext&) = default;
  ~JsonRPCCallContext() = default;
};

// Server side: the table of procedures and the answer to one request text. Add every procedure
// and set the limits before requests are handled: the table carries no lock; handle_request only
// reads it and may run on several threads at once.
class HALVORN_API JsonRPCDispatcher {
 public:
  // Registers a procedure. `parameter_names` maps named parameters (an object "params") to
  // positions; when it is empty the procedure accepts positional parameters only. `defaults`, when
  // given, holds one optional value per name, used only with fill_named_defaults. Refused (false,
  // nothing printed) when the name begins with "rpc." or is already registered.
  bool add_procedure(const std::string& name, JsonRPCProcedure procedure, std::vector<std::string> parameter_names,
                     std::vector<std::optional<nlohmann::json>> defaults = {});
  bool add_async_procedure(const std::string& name, JsonRPCAsyncProcedure procedure,
                           std::vector<std::string> parameter_names,
                           std::vector<std::optional<nlohmann::json>> defaults = {});
  bool has_procedure(const std::string& name) const;

  // The limits used: max_depth (deeper text gets the parse-error answer), max_batch (a longer
  // batch gets one invalid-request error), max_answer_bytes (a longer answer is replaced by an
  // internal-error answer; a batch whose answer would pass it answers the members that fit, and
  // refuses the member that passes it and every later one, each with its own id) and
  // max_buffered_answer_bytes (while the answers being built reach it, a call is not run and gets
  // -32603 "server busy"). Defaults: ServerLimits{}.
  void set_limits(const ServerLimits& limits) {
    limits_ = limits;
    budget_.set_capacity(limits.max_buffered_answer_bytes);
  }
  const ServerLimits& limits() const { return limits_; }
  // Off by default: a named call that lacks a parameter gets "missing named parameter". On: a
  // lacking parameter that has a default gets the default in its position.
  void set_fill_named_defaults(bool fill) { fill_named_defaults_ = fill; }
  bool fill_named_defaults() const { return fill_named_defaults_; }

  // The response text to one request text: one response object for a request, an array for a
  // batch (nothing for its notifications), the empty text when nothing is to be answered. Never
  // throws for anything in the text or anything a procedure raises. An asynchronous procedure
  // reached here is answered with an internal error: it needs the asynchronous form below.
  std::string handle_request(const std::string& text) const;
  // The same answer, handed to `answered` on the context's thread once the last member's procedure
  // has completed. Members of a batch run one after another, each in a step of its own (resumed
  // through the context), so that other work of the thread runs between them; a procedure that
  // has not completed
  // within the context's call time-out is answered with an internal error and its late result is
  // dropped. `answered` is not called when the context stops first.
  void handle_request(const std::string& text, std::function<void(std::string)> answered,
                      std::shared_ptr<JsonRPCCallContext> context) const;

  // The server-wide count of answer bytes: the answers being built here, and (counted by the
  // transport) those waiting to be sent.
  detail::AnswerBudget& answer_budget() const { return budget_; }

 private:
  struct Procedure {
    JsonRPCProcedure call;  // empty for an asynchronous procedure
    JsonRPCAsyncProcedure async_call;
    std::vector<std::string> parameter_names;
    std::vector<std::optional<nlohmann::json>> defaults;
  };
  // One checked member: its answer when it is already known (empty for a notification), or the
  // procedure to call with its positional parameters.
  struct Prepared {
    std::string answer;
    const Procedure* procedure = nullptr;
    nlohmann::json positional;
    nlohmann::json id;
  };
  class Run;
  class BatchAnswer;

  bool add(const std::string& name, Procedure procedure);
  // The synchronous answer; with a context, a batch stops (answering nothing) once it stops.
  std::string answer_sync(const std::string& text, const JsonRPCCallContext* context) const;
  std::string answer_body(nlohmann::json& body, const JsonRPCCallContext* context) const;
  // The parsed body, or the answer that refuses it (parse error, too deep, batch too long, neither
  // object nor array).
  bool parse_body(const std::string& text, nlohmann::json& body, std::string& refusal) const;
  Prepared prepare(nlohmann::json& request) const;
  std::string call_sync(const Prepared& call) const;
  std::string answer_too_long(const nlohmann::json& id) const;
  std::string answer_busy(const nlohmann::json& id) const;

  std::map<std::string, Procedure> procedures_;
  ServerLimits limits_;
  bool fill_named_defaults_ = false;
  bool has_async_ = false;
  mutable detail::AnswerBudget budget_;
};

// The transport under a JSON-RPC client: sends one request text and returns the response text, or
// raises JsonRPCException (code -32003 for a failed exchange).
class HALVORN_API IClientConnector {
 public:
  virtual ~IClientConnector() = default;
  virtual std::string Send(const std::string& request) = 0;
};

// Client side: builds a JSON-RPC 2.0 call, sends it through the connector and reads the answer.
class HALVORN_API JsonRPCCaller {
 public:
  explicit JsonRPCCaller(IClientConnector& connector) : connector_(connector) {}

  // The request text of a call: compact JSON, keys in ascending order, "jsonrpc" "2.0".
  static std::string request_text(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);
  // The "result" of a response text. Raises JsonRPCException for a text that is not JSON
  // (-32700, also for text nested deeper than max_depth), an "error" answer (its code, message
  // and data) and a malformed answer (-32603).
  static nlohmann::json read_response(const std::string& text, std::size_t max_depth = ServerLimits{}.max_depth);

  // One call: request_text, the connector's Send, read_response. Raises what those raise.
  nlohmann::json call_method(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);

 private:
  IClientConnector& connector_;
};

}  // namespace tolvek_utils

#endif
