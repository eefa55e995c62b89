// JSON over WebSocket client: calls one method of a JsonWebsocketServer on a connection of its
// own, with an optional time-out measured on a thread of its own.
#ifndef TOLVEK_UTILS_JSON_WEBSOCKET_CLIENT_H
#define TOLVEK_UTILS_JSON_WEBSOCKET_CLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/halvorn_export.h"

namespace tolvek_utils {

class HALVORN_API JsonWebsocketClient {
 public:
  // Calls go to ws://host:port/endpoint; host is a name or a numeric address. Connects nothing yet.
  JsonWebsocketClient(const std::string& host, std::uint32_t port, const std::string& endpoint);
  ~JsonWebsocketClient();
  JsonWebsocketClient(const JsonWebsocketClient&) = delete;
  JsonWebsocketClient& operator=(const JsonWebsocketClient&) = delete;

  // Connects, sends {"method": method, "request": request} as one text message, takes the first
  // message back as the answer and closes with status 1000. True when the answer arrived, is JSON
  // and holds no "error". A connection error, an answer that is not JSON or one holding "error"
  // give false with one line on standard output; so does a time-out (in seconds; negative waits
  // without limit), silently. Every send starts with the failed flag cleared, so an earlier
  // failure does not carry over. One send at a time per client.
  bool send(const std::string& method, const nlohmann::json& request, double timeout);
  // The last answer received (the whole object with "result", and "error" on failure); null
  // before any. A send that got no answer leaves it as it was.
  void get_response(nlohmann::json& out) const;
  // Body of the timer thread of a send: after `timeout` seconds without the exchange having
  // ended, marks it timed out and stops it. Returns at once for a negative time-out.
  void wait_for_timeout(double timeout);
  // One call on a client of its own; out receives the answer, or null when none arrived.
  static bool call_method(const std::string& host, std::uint32_t port, const std::string& endpoint,
                          const std::string& method, const nlohmann::json& request, nlohmann::json& out,
                          double timeout);

 private:
  // The WebSocket client: address, and the event loop and connection of the running send.
  class Connection;

  std::unique_ptr<Connection> connection;
  std::thread timer;
  nlohmann::json response;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::atomic<bool> timed_out{false};
};

}  // namespace tolvek_utils

#endif
