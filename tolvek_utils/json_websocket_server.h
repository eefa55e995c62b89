// JSON over WebSocket server: publishes bound methods on one endpoint path of a TCP port, one text
// message per request and one text message per answer on the same connection.
#ifndef TOLVEK_UTILS_JSON_WEBSOCKET_SERVER_H
#define TOLVEK_UTILS_JSON_WEBSOCKET_SERVER_H

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/halvorn_export.h"
#include "tolvek_utils/detail/method_registry.h"
#include "tolvek_utils/method_server.h"
#include "tolvek_utils/server_limits.h"

namespace tolvek_utils {

// One event-loop thread per core that the process may run on (its CPU affinity, from 2 to 16)
// serves the connections, each connection on one of them. The
// messages of one connection are answered one at a time and in order; handlers for different
// connections run at the same time, so they must be safe for concurrent calls.
//
// Limits (ServerLimits, set before start_listening; the defaults are safe):
// - max_message_bytes (1 MiB): a longer message ends the connection with close status 1009.
// - max_depth (64): a request nested deeper gets the parse-error answer; the connection stays.
// - max_answer_bytes (8 MiB): a longer answer is replaced by {"result": reason, "error": true}.
// - max_connections (256): a connection beyond it gets HTTP 503 to its handshake and is closed;
//   while as many such refusals are under way, a further connection is closed at once.
// - read_timeout (10 s): the opening handshake must be complete within it.
// - idle_timeout (30 s): a connection that sends no message for this long is closed (status
//   1001); it bounds a message that drips in as well.
// - write_timeout (10 s): a peer that does not take its answer within it is disconnected. A
//   connection holds at most one answer, since its next message is read only after that answer
//   has gone out, so a peer that never reads costs at most one answer's memory.
// - call_timeout (10 s): an asynchronous method that has not completed by then gets the failure
//   answer; what it delivers later is dropped.
// - ping_interval (15 s): after that much silence the server pings; a peer silent for twice the
//   interval is dropped.
// - max_buffered_answer_bytes (64 MiB): while the answers of all connections waiting to be sent
//   reach it, a message is not run and gets {"result": "Server busy: ...", "error": true}.
// A peer that closes, resets or vanishes is no error: nothing is printed for it.
// Lines of the event-loop threads go through console.h's queue_line, never straight to standard
// output.
//
// Browser safety: set_allowed_hosts and set_allowed_origins (empty by default: everything
// passes). With hosts listed, a handshake whose Host is not among them gets HTTP 403, which
// stops DNS rebinding; with origins listed, a handshake carrying an Origin not among them gets
// HTTP 403, while one without Origin (a program, not a browser) passes. Comparison ignores ASCII
// case. An allowed host written without a port ("localhost", "[::1]") admits that name on every
// port; with a port ("localhost:8080") only that port. An allowed origin is compared with scheme,
// name and port ("http://example.org" and "http://example.org:80" are one origin). An origin
// whose host is "*" admits a page of the very name the handshake's Host gives: "http://*:8080" a
// page on port 8080 of that name (a server bound to every address does not know its names),
// "http://*" one of the Host's own name and port. Two Host fields get HTTP 400.
class HALVORN_API JsonWebsocketServer : public IJsonMethodServer {
 public:
  // address: numeric IPv4 or IPv6 text, empty for every local IPv4 address. port: only its low
  // 16 bits count; 0 lets the system pick (see local_port). endpoint: a regular expression; the
  // server answers the paths matching "^/" + endpoint + "/?$" and sends HTTP 404 to any other.
  JsonWebsocketServer(const std::string& address, std::uint32_t port, const std::string& endpoint);
  ~JsonWebsocketServer();
  JsonWebsocketServer(const JsonWebsocketServer&) = delete;
  JsonWebsocketServer& operator=(const JsonWebsocketServer&) = delete;

  // Tests the port, then binds, listens and starts the event-loop threads. False with a line on
  // standard output when the port is taken, when binding or listening fails, when the endpoint is
  // not a valid regular expression, or when the server already listens (which keeps running).
  bool start_listening() override;
  // Closes the listening socket and every connection, forgets the connections and joins all
  // threads; does nothing when idle. The server may be started again afterwards. Called from a
  // method handler: stops accepting, closes the connections waiting for a message and lets the
  // answers under way go out; the next start_listening, stop_listening or the destructor joins.
  void stop_listening() override;
  // Refused (false) while the server listens: the event-loop threads read the tables unlocked.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) override;
  // The same for a method that completes later, from any thread; refused in the same cases. No
  // event-loop thread waits for it: the answer goes out when the completion comes.
  bool bind_async_method(const std::string& name, AsyncMethodHandler handler,
                         const std::vector<ArgPair>& arguments) override;
  bool check_if_method_exists(const std::string& name) const;
  // Each ignored, with a line, while the server listens.
  void set_limits(const ServerLimits& limits);
  const ServerLimits& limits() const;
  void set_allowed_origins(std::vector<std::string> origins);
  void set_allowed_hosts(std::vector<std::string> hosts);
  static CheckResult message_preprocessing(nlohmann::json& message);
  static bool check_arguments(nlohmann::json& request, const std::vector<ArgPair>& arguments, nlohmann::json& response);

  // The answer to one received text message: the compact JSON response (an asynchronous method
  // waited for up to call_timeout). Never throws for anything in the text.
  std::string answer_message(const std::string& text) const;

  // The bound TCP port while listening, else 0.
  std::uint32_t local_port() const;
  // Why the last start_listening failed to listen ("Address already in use"); empty otherwise.
  const std::string& listen_error() const;

 private:
  // The WebSocket service on the servers' core: its configuration, the core with its threads,
  // listening socket and connection set, and the sessions.
  class Transport;

  bool refuse_change_while_listening() const;

  std::unique_ptr<Transport> transport;
  detail::MethodRegistry registry;
};

}  // namespace tolvek_utils

#endif
