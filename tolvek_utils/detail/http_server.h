// The HTTP servers' core on Boost.Beast: the listening socket, a fixed pool of event-loop
// threads, and one session per accepted connection, tracked so that a stop ends exactly the
// connections this server accepted; what a request is answered is its service's.
#ifndef TOLVEK_UTILS_DETAIL_HTTP_SERVER_H
#define TOLVEK_UTILS_DETAIL_HTTP_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvek_utils/detail/answer_budget.h"
#include "tolvek_utils/detail/http_request.h"
#include "tolvek_utils/json_rpc_protocol.h"

namespace tolvek_utils {
namespace detail {

// The serving threads of a pool: the cores this process may run on, from 2 to 16.
unsigned serving_threads();

// What one kind of HTTP server answers. Called on the session's thread.
class HttpService {
 public:
  // The refusal of a request that this service does not serve; also called with the header alone
  // before a "100 Continue" is sent. Empty when the request may go on.
  virtual std::optional<HttpResponse> refusal(const HttpRequest& request, const HttpRules& rules) const = 0;
  // Answers a request that passed: `respond` once, now or later through the context's steps.
  virtual void answer(HttpRequest request, std::function<void(HttpResponse)> respond,
                      std::shared_ptr<JsonRPCCallContext> context) const = 0;
  // The server-wide budget that the answers are counted in until they have gone out.
  virtual AnswerBudget& budget() const = 0;

 protected:
  HttpService() = default;
  HttpService(const HttpService&) = default;
  HttpService& operator=(const HttpService&) = default;
  ~HttpService() = default;
};

// JSON-RPC 2.0 on POST "/".
class JsonRpcHttpService final : public HttpService {
 public:
  explicit JsonRpcHttpService(const JsonRPCDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  std::optional<HttpResponse> refusal(const HttpRequest& request, const HttpRules& rules) const override;
  void answer(HttpRequest request, std::function<void(HttpResponse)> respond,
              std::shared_ptr<JsonRPCCallContext> context) const override;
  AnswerBudget& budget() const override { return dispatcher_.answer_budget(); }

 private:
  const JsonRPCDispatcher& dispatcher_;
};

class HttpServerCore {
 public:
  explicit HttpServerCore(const HttpService& service);
  ~HttpServerCore();
  HttpServerCore(const HttpServerCore&) = delete;
  HttpServerCore& operator=(const HttpServerCore&) = delete;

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
  const HttpService& service_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<std::uint64_t>> unanswered_;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
