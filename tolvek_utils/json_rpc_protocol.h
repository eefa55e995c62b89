// JSON-RPC 2.0 without a transport: the server-side table of procedures that turns a request text
// into a response text, and the client side that builds a call, hands it to a connector and reads
// the answer. The HTTP transport (json_rpc.h) carries it; any other transport could.
#ifndef TOLVEK_UTILS_JSON_RPC_PROTOCOL_H
#define TOLVEK_UTILS_JSON_RPC_PROTOCOL_H

#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/halvorn_export.h"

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

// Server side: the table of procedures and the answer to one request text. Add every procedure
// before requests are handled: the table carries no lock; handle_request only reads it and may
// run on several threads at once.
class HALVORN_API JsonRPCDispatcher {
 public:
  // Registers a procedure. `parameter_names` maps named parameters (an object "params") to
  // positions; when it is empty the procedure accepts positional parameters only. Refused (false,
  // nothing printed) when the name begins with "rpc." or is already registered.
  bool add_procedure(const std::string& name, JsonRPCProcedure procedure, std::vector<std::string> parameter_names);
  bool has_procedure(const std::string& name) const;

  // The response text to one request text: one response object for a request, an array for a
  // batch (nothing for its notifications), the empty text when nothing is to be answered. Never
  // throws for anything in the text or anything a procedure raises.
  std::string handle_request(const std::string& text) const;

 private:
  struct Procedure {
    JsonRPCProcedure call;
    std::vector<std::string> parameter_names;
  };

  // The response text to one member: empty for a notification.
  std::string handle_one(nlohmann::json& request) const;
  std::string call_procedure(const Procedure& procedure, nlohmann::json& params, const nlohmann::json& id) const;

  std::map<std::string, Procedure> procedures_;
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
  // (-32700), an "error" answer (its code, message and data) and a malformed answer (-32603).
  static nlohmann::json read_response(const std::string& text);

  // One call: request_text, the connector's Send, read_response. Raises what those raise.
  nlohmann::json call_method(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);

 private:
  IClientConnector& connector_;
};

}  // namespace tolvek_utils

#endif
