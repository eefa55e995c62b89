// The limits that the JSON method servers put on what comes from outside: sizes, nesting depth,
// batch length, connections and time. One record for every server; each has a safe default.
#ifndef TOLVEK_UTILS_SERVER_LIMITS_H
#define TOLVEK_UTILS_SERVER_LIMITS_H

#include <chrono>
#include <cstddef>

#include "common/halvorn_export.h"

namespace tolvek_utils {

struct HALVORN_API ServerLimits {
  // Largest request body (HTTP) or message (WebSocket) read; a longer one is refused unread.
  std::size_t max_message_bytes = std::size_t{1} << 20;
  // Deepest nesting of arrays and objects in a request; deeper text gets the parse-error answer.
  std::size_t max_depth = 64;
  // Most members of one JSON-RPC batch; a longer batch gets one invalid-request error.
  std::size_t max_batch = 100;
  // Largest answer sent; a longer one is replaced by an internal-error answer.
  std::size_t max_answer_bytes = std::size_t{8} << 20;
  // All answers being built or waiting to be sent, for the whole server at once: past it a call is
  // not run and gets the server's busy answer (JSON-RPC: error -32603 with its own id; WebSocket:
  // {"result": reason, "error": true}), so that many connections at their answer limit fit in
  // memory together. One answer may pass it by at most its own size.
  std::size_t max_buffered_answer_bytes = std::size_t{64} << 20;
  // Largest HTTP header block (request line and fields) read.
  std::size_t max_header_bytes = std::size_t{8} << 10;
  // Most connections open at once; the next one is refused and closed.
  std::size_t max_connections = 256;
  // A connection that sends nothing for this long (between requests) is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // A request that has begun must have arrived whole within this time.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // An answer must have been taken by the peer within this time, else the connection is closed.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // A handler that answers later must have answered within this time, else the call gets an
  // internal-error answer and its late result is dropped.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
  // WebSocket: a ping after this much silence; a peer that answers none within another such
  // interval is dropped.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(15)};
};

}  // namespace tolvek_utils

#endif
