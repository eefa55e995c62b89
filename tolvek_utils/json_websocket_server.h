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

namespace tolvek_utils {

// Ten event-loop threads serve the connections (the listener thread and nine it starts). The
// messages of one connection are answered one at a time and in order; handlers for different
// connections run at the same time, so they must be safe for concurrent calls.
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
  // threads; does nothing when idle. The server may be started again afterwards.
  void stop_listening() override;
  // Refused (false) while the server listens: the event-loop threads read the tables unlocked.
  bool bind_method(const std::string& name, MethodHandler handler, const std::vector<ArgPair>& arguments) override;
  bool check_if_method_exists(const std::string& name) const;
  static CheckResult message_preprocessing(nlohmann::json& message);
  static bool check_arguments(nlohmann::json& request, const std::vector<ArgPair>& arguments, nlohmann::json& response);

  // The answer to one received text message: the compact JSON response. Never throws for
  // anything in the text.
  std::string answer_message(const std::string& text) const;

  // The bound TCP port while listening, else 0.
  std::uint32_t local_port() const;

 private:
  // The WebSocket server: its configuration, event loop, listening socket and connection set.
  class Transport;

  std::unique_ptr<Transport> transport;
  detail::MethodRegistry registry;
  std::thread listener;
};

}  // namespace tolvek_utils

#endif
