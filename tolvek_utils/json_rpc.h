// JSON-RPC 2.0 over HTTP: a server that publishes bound methods as procedures on POST "/", and the
// matching client that calls one method. The HTTP library stays inside the library's sources.
#ifndef TOLVEK_UTILS_JSON_RPC_H
#define TOLVEK_UTILS_JSON_RPC_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/halvorn_export.h"
#include "tolvek_utils/json_rpc_protocol.h"
#include "tolvek_utils/method_server.h"

namespace tolvek_utils {

namespace detail {
class HttpServerCore;
class JsonRpcHttpService;
class HttpRpcClientConnection;
}  // namespace detail

// Answers POST "/" with status 200, "Content-Type" "application/json" and the JSON-RPC 2.0
// response, errors included; a GET, another method or another path gets 404. A fixed pool of
// event-loop threads serves every connection asynchronously: an idle or slow connection holds no
// thread. Requests of one connection (kept alive, pipelined or not) are answered one at a time and
// in order; handlers for different connections run at the same time, so they must be safe for it.
//
// What comes from outside is bounded by limits() (see ServerLimits), and a peer gets:
// - a body over max_message_bytes: 413, the connection closed, nothing run;
// - a header block over max_header_bytes: 431, the connection closed;
// - malformed HTTP: 400, the connection closed;
// - text nested deeper than max_depth: the parse-error answer (-32700);
// - a batch over max_batch members: one invalid-request error (-32600), nothing run;
// - an answer over max_answer_bytes: an internal-error answer (-32603); a batch answers its members
//   up to the one whose answer would pass the limit, and refuses that member ("the call ran") and
//   every later one ("not run") with -32603, each with its own id;
// - answers being built or sent reaching max_buffered_answer_bytes, for the whole server: a call
//   is not run and gets -32603 "server busy" with its own id (a batch: its remaining members);
// - a peer that leaves while its call runs: the connection and its slot are freed at once, and
//   what the call completes later is dropped;
// - the connection beyond max_connections: accepted, answered 503 and closed;
// - idle_timeout without a request, read_timeout for one that has begun, write_timeout for an
//   answer the peer does not take: the connection is closed;
// - an asynchronous method not done within call_timeout: an internal-error answer, its late result
//   dropped.
//
// HTTP: a transfer coding other than chunked gets 501, two "Host" fields 400, and an absolute-form
// target ("http://host:port/") is served as its path; "100 Continue" goes out only once the
// header has passed the checks below.
//
// Browser safety: a POST whose "Content-Type" is not application/json (parameters such as charset
// allowed) gets 415, since a page may send other types cross-origin without a preflight; an
// OPTIONS request gets 404 and never any Access-Control-Allow-* header, so no preflight succeeds.
// With set_allowed_hosts, a request whose "Host" is not listed gets 403 (DNS rebinding); with
// set_allowed_origins, one whose "Origin" is not listed gets 403.
class HALVORN_API JsonRPCServer : public IJsonMethodServer {
 public:
  // host: a name or address to bind ("0.0.0.0" for every IPv4 address). Port 0 lets the system
  // pick a free port; local_port tells which.
  JsonRPCServer(const std::string& host, std::uint32_t port);
  ~JsonRPCServer();
  JsonRPCServer(const JsonRPCServer&) = delete;
  JsonRPCServer& operator=(const JsonRPCServer&) = delete;

  // Binds and starts the event-loop threads. False for a port above 65535 (with a line), when
  // already running, or when the bind fails.
  bool start_listening() override;
  // Stops serving within about a second whatever is in flight (a batch stops between its calls),
  // closes exactly the connections this server accepted and joins its threads; does nothing when
  // idle. A restart may follow. Called from a handler, it stops accepting at once, lets the current
  // answers go out and leaves the joining to the next start_listening or the destructor.
  void stop_listening() override;
  // Registers the method; a non-empty list maps named parameters to positions in its order (the
  // defaults are used only with set_fill_named_defaults). False without a line for a name
  // beginning "rpc." or one already bound; false with a line while the server listens.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) override;
  // The same for a method that completes later, from any thread, through its MethodCompletion. An
  // error delivered there is answered as a throw from bind_method's handler is.
  bool bind_async_method(const std::string& name, AsyncMethodHandler handler,
                         const std::vector<ArgPair>& arguments) override;

  // The limits; set them before start_listening (refused with a line while listening).
  void set_limits(const ServerLimits& limits);
  const ServerLimits& limits() const;
  // Off by default. On: a call with named "params" that lacks a parameter whose ArgPair has a
  // default gets that default in its position instead of the "missing named parameter" error.
  void set_fill_named_defaults(bool fill);
  // Host names (optionally with ":port") that a request's "Host" header must match; empty (the
  // default) accepts any. An entry without a port matches the name with any port or none; one
  // with a port matches that port only. Names compare without regard to case; IPv6 addresses are
  // written in brackets ("[::1]"). Set before start_listening.
  void set_allowed_hosts(std::vector<std::string> hosts);
  // Origins that a request carrying an "Origin" header must come from; empty (the default)
  // accepts any, and a request without Origin (a program, not a browser) always passes. An entry
  // is an origin ("http://localhost:8080") or one whose host is "*": "http://*:8080" admits a page
  // on port 8080 of the same name the request's Host gives (for a server bound to every address,
  // whose names are not known). Others get 403. Set before start_listening.
  void set_allowed_origins(std::vector<std::string> origins);
  // Why the last start_listening failed to bind (the system's text, "Address already in use"
  // say); empty after a start that bound.
  const std::string& listen_error() const { return listen_failure; }

  // The bound TCP port while listening, else 0.
  std::uint32_t local_port() const { return bound_port.load(); }
  // Requests that were run but whose answer could not be sent (the peer closed, a write failed or
  // timed out, the server stopped), since construction.
  std::uint64_t unanswered_requests() const;

 private:
  JsonRPCDispatcher rpc_server;
  std::unique_ptr<detail::JsonRpcHttpService> service;
  std::unique_ptr<detail::HttpServerCore> transport;
  std::string host;
  std::uint32_t port;
  std::atomic<std::uint32_t> bound_port{0};
  std::string listen_failure;
};

// Calls one method of a JSON-RPC 2.0 server: POST "/" with {"id":0,"jsonrpc":"2.0","method":...,
// "params":[request]}. Keeps its connection alive between calls. One thread at a time.
class HALVORN_API JsonRPCClient : public IClientConnector {
 public:
  // Largest answer (header and body) taken by default; a longer one fails the call unread.
  static constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{8} << 20;

  // timeout: seconds; its whole part (or the timeout itself below one second) is the deadline of
  // each whole call: connecting, sending and reading the whole answer. No connection is made yet.
  JsonRPCClient(const char* host, int port, double timeout);
  ~JsonRPCClient() override;
  JsonRPCClient(const JsonRPCClient&) = delete;
  JsonRPCClient& operator=(const JsonRPCClient&) = delete;

  // The HTTP exchange: the response body, or JsonRPCException -32003 "client connector error,
  // received status != 200" when no answer came within the deadline, the answer was longer than
  // max_answer_bytes, or its status is not 200.
  std::string Send(const std::string& request) override;
  // Calls the method with [request] as its parameters. True when a result came; otherwise one line
  // on standard output ("CODE: MESSAGE") and false, and the last result stays.
  bool send(const std::string& method, const nlohmann::json& request);
  // The "result" of the last successful call; null before any.
  void get_response(nlohmann::json& out) const;
  // One call on a client of its own; out receives the result, or null after a failure.
  static bool call_method(const std::string& host, std::uint32_t port, const std::string& method,
                          const nlohmann::json& request, nlohmann::json& out, std::uint32_t timeout);

  void set_max_answer_bytes(std::size_t bytes) { max_answer_bytes = bytes; }
  std::size_t get_max_answer_bytes() const { return max_answer_bytes; }
  // The most bytes of one answer this client has held in memory at once.
  std::size_t peak_buffered_bytes() const;

 private:
  JsonRPCCaller rpc_client;
  std::unique_ptr<detail::HttpRpcClientConnection> connection;
  double timeout;
  std::size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  nlohmann::json response;
};

}  // namespace tolvek_utils

#endif
