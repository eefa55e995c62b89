// JSON-RPC 2.0 over HTTP: a server that publishes bound methods as procedures on POST "/", and the
// matching client that calls one method. The HTTP library stays inside the library's sources.
#ifndef TOLVEK_UTILS_JSON_RPC_H
#define TOLVEK_UTILS_JSON_RPC_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/halvorn_export.h"
#include "tolvek_utils/json_rpc_protocol.h"
#include "tolvek_utils/method_server.h"

namespace httplib {
class Server;
class Client;
}  // namespace httplib

namespace tolvek_utils {

// Settings of the HTTP layer, on both the server and the client. Replies go out without waiting
// for the peer's delayed acknowledgement (TCP_NODELAY); a kept-alive connection serves many calls.
namespace json_rpc_http {
constexpr std::size_t kKeepAliveMaxCount = 100000;   // requests per connection before the server closes it
constexpr std::time_t kKeepAliveTimeoutSeconds = 5;  // an idle kept-alive connection is closed after this
constexpr std::time_t kReadTimeoutSeconds = 5;       // server and client: a stalled read fails after this
constexpr std::time_t kWriteTimeoutSeconds = 5;      // server and client: a stalled write fails after this
}  // namespace json_rpc_http

// Answers POST "/" with status 200, "Content-Type" "application/json" and the JSON-RPC 2.0
// response, errors included; a GET or another path gets 404. Each connection is served on one of
// the HTTP library's worker threads, so handlers may run concurrently and must be safe for it.
// A kept-alive connection holds its worker until it closes or idles for kKeepAliveTimeoutSeconds.
class HALVORN_API JsonRPCServer : public IJsonMethodServer {
 public:
  // host: a name or address to bind ("0.0.0.0" for every IPv4 address). Port 0 lets the system
  // pick a free port; local_port tells which.
  JsonRPCServer(const std::string& host, std::uint32_t port);
  ~JsonRPCServer();
  JsonRPCServer(const JsonRPCServer&) = delete;
  JsonRPCServer& operator=(const JsonRPCServer&) = delete;

  // Binds and starts the listener thread; waits (up to about 6 s) until the HTTP server runs.
  // False for a port above 65535 (with a line), when already running, or when the bind fails.
  bool start_listening() override;
  // Stops the HTTP server and joins the listener; does nothing when idle. A restart may follow.
  void stop_listening() override;
  // Registers the method; a non-empty list maps named parameters to positions in its order (the
  // defaults are not used: a missing named parameter is an error). False without a line for a
  // name beginning "rpc." or one already bound; false with a line while the server listens.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) override;

  // The bound TCP port while listening, else 0.
  std::uint32_t local_port() const { return bound_port.load(); }

 private:
  void request_stop();
  void halt_listener();

  std::thread listener;
  JsonRPCDispatcher rpc_server;
  std::unique_ptr<httplib::Server> http_server;
  std::string host;
  std::uint32_t port;
  std::atomic<bool> listener_done{true};
  std::atomic<bool> stop_sent{false};
  std::atomic<std::uint32_t> bound_port{0};
};

// Calls one method of a JSON-RPC 2.0 server: POST "/" with {"id":0,"jsonrpc":"2.0","method":...,
// "params":[request]}. Keeps its connection alive between calls. One thread at a time.
class HALVORN_API JsonRPCClient : public IClientConnector {
 public:
  // timeout: seconds; its whole part is the connection time-out. No connection is made yet.
  JsonRPCClient(const char* host, int port, double timeout);
  ~JsonRPCClient() override;
  JsonRPCClient(const JsonRPCClient&) = delete;
  JsonRPCClient& operator=(const JsonRPCClient&) = delete;

  // The HTTP exchange: the response body, or JsonRPCException -32003 "client connector error,
  // received status != 200" when no answer came or its status is not 200.
  std::string Send(const std::string& request) override;
  // Calls the method with [request] as its parameters. True when a result came; otherwise one line
  // on standard output ("CODE: MESSAGE") and false, and the last result stays.
  bool send(const std::string& method, const nlohmann::json& request);
  // The "result" of the last successful call; null before any.
  void get_response(nlohmann::json& out) const;
  // One call on a client of its own; out receives the result, or null after a failure.
  static bool call_method(const std::string& host, std::uint32_t port, const std::string& method,
                          const nlohmann::json& request, nlohmann::json& out, std::uint32_t timeout);

 private:
  void apply_connection_timeout();

  JsonRPCCaller rpc_client;
  std::unique_ptr<httplib::Client> http_client;
  double timeout;
  nlohmann::json response;
  bool port_in_range;
};

}  // namespace tolvek_utils

#endif
