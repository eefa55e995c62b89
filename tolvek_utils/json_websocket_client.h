// JSON over WebSocket client: calls one method of a JsonWebsocketServer on a connection of its
// own, with an optional time-out for the whole call.
#ifndef TOLVEK_UTILS_JSON_WEBSOCKET_CLIENT_H
#define TOLVEK_UTILS_JSON_WEBSOCKET_CLIENT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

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
  // and holds no "error". A connection error, an answer that is not JSON (or nested deeper than
  // kMaxAnswerDepth), one longer than the answer limit, or one holding "error" give false with
  // one line on standard output; so does a time-out, silently. The time-out (in seconds;
  // negative waits without limit) is a deadline for the whole call: resolving, connecting, the
  // handshake, the request and the whole answer; send returns within a few milliseconds of it
  // whatever the server does (a name that resolves slowly excepted: the resolver cannot be cut
  // short). Once the answer is in, the call's outcome is decided: a failing close changes
  // nothing. Every send starts with the failed flag cleared. One send at a time per client.
  bool send(const std::string& method, const nlohmann::json& request, double timeout);
  // The last answer received (the whole object with "result", and "error" on failure); null
  // before any. A send that got no answer, or one that was not JSON, leaves it as it was.
  void get_response(nlohmann::json& out) const;
  // Largest answer taken (8 MiB by default); a longer one is refused from its frame header,
  // without being read, and the call fails.
  void set_max_answer_bytes(std::size_t bytes);
  // Deepest nesting of an answer taken.
  static constexpr std::size_t kMaxAnswerDepth = 512;
  // For another thread during a send: waits until that send ends or `timeout` seconds have
  // passed, then cuts it short as a time-out. Returns at once for a negative time-out. send
  // keeps its own deadline and does not need it.
  void wait_for_timeout(double timeout);
  // One call on a client of its own; out receives the answer, or null when none arrived.
  static bool call_method(const std::string& host, std::uint32_t port, const std::string& endpoint,
                          const std::string& method, const nlohmann::json& request, nlohmann::json& out,
                          double timeout);

 private:
  // The WebSocket client: address, and the event loop and connection of the running send.
  class Connection;

  std::unique_ptr<Connection> connection;
  std::size_t max_answer_bytes = std::size_t{8} << 20;
  std::mutex done_mutex;
  std::condition_variable done_changed;
  nlohmann::json response;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::atomic<bool> timed_out{false};
};

}  // namespace tolvek_utils

#endif
