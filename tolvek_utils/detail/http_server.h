// The JSON-RPC server's HTTP transport on Boost.Beast: the listening socket, a fixed pool of
// event-loop threads, and one session per accepted connection, tracked so that a stop ends
// exactly the connections this server accepted.
#ifndef TOLVEK_UTILS_DETAIL_HTTP_SERVER_H
#define TOLVEK_UTILS_DETAIL_HTTP_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tolvek_utils/detail/http_request.h"
#include "tolvek_utils/json_rpc_protocol.h"

namespace tolvek_utils {
namespace detail {

// The serving threads of a pool: the cores this process may run on, from 2 to 16.
unsigned serving_threads();

class HttpRpcTransport {
 public:
  explicit HttpRpcTransport(const JsonRPCDispatcher& dispatcher);
  ~HttpRpcTransport();
  HttpRpcTransport(const HttpRpcTransport&) = delete;
  HttpRpcTransport& operator=(const HttpRpcTransport&) = delete;

  // Read by the sessions while serving: change only while not running.
  HttpRules rules;

  // Binds host and port (the first address of the host that binds), listens and starts the
  // threads. The bound port, or 0 on failure (no line printed) with the system's reason in
  // `failure`.
  std::uint16_t start(const std::string& host, std::uint16_t port, std::string& failure);
  // From outside the event loop: stops every thread, ends every connection and drops what is in
  // flight. From one of its handlers: stops accepting and lets the current answers go out; a
  // later stop from outside joins.
  void stop();
  // True while threads of a run exist (also after a stop from a handler, until joined).
  bool has_threads() const { return !threads_.empty(); }
  // True while accepting connections.
  bool accepting() const;
  std::uint64_t unanswered() const;

  struct Shared;

 private:
  const JsonRPCDispatcher& dispatcher_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<std::uint64_t>> unanswered_;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
