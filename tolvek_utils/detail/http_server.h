// The network servers' core on Boost.Beast: the listening socket, a fixed pool of event-loop
// threads, the capped accept loop, and one session per accepted connection, tracked so that a stop
// ends exactly the connections this server accepted. What a request is answered is its service's;
// a service with sessions of its own kind (WebSocket) serves its connections itself.
#ifndef TOLVEK_UTILS_DETAIL_HTTP_SERVER_H
#define TOLVEK_UTILS_DETAIL_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvek_utils/detail/answer_budget.h"
#include "tolvek_utils/detail/answers_in_hand.h"
#include "tolvek_utils/detail/http_request.h"
#include "tolvek_utils/json_rpc_protocol.h"

// Asio stays inside the library (see http_request.h).
#ifndef BOOST_ASIO_DISABLE_VISIBILITY
#define BOOST_ASIO_DISABLE_VISIBILITY
#endif
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvek_utils {
namespace detail {

// The serving threads of a pool: the cores this process may run on, from 2 to 16.
unsigned serving_threads();

// The one deadline of what a connection waits for, on one timer that is moved lazily: a later
// deadline is only stored, and the timer wakes at the earlier time and waits on to the current
// one; only an earlier deadline resets it. So a busy connection does not reset a system timer for
// every request or message. On its connection's loop only.
class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LazyDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Makes the timer wake by `when` at the latest. Waking, it asks `current()` for the deadline
  // now (Clock::time_point::max() for none: it stops waiting) and calls `expired()` once that has
  // passed, else waits on to it. `owner` (the connection, which holds this) is kept alive while
  // the timer waits.
  template <class Owner, class Current, class Expired>
  void wake_by(Clock::time_point when, Owner& owner, Current current, Expired expired) {
    if (waiting_ && timer_.expiry() <= when) return;
    waiting_ = true;
    timer_.expires_at(when);  // cancels a later wait, whose handler then does nothing
    wait(++generation_, owner.shared_from_this(), std::move(current), std::move(expired));
  }

  // The connection has ended: the pending wait ends without calling and lets its owner go.
  void cancel() {
    waiting_ = false;
    ++generation_;
    timer_.cancel();
  }

 private:
  template <class Current, class Expired>
  void wait(std::uint64_t generation, std::shared_ptr<void> owner, Current current, Expired expired) {
    timer_.async_wait([this, generation, owner = std::move(owner), current = std::move(current),
                       expired = std::move(expired)](const boost::system::error_code& error) mutable {
      if (error || generation != generation_) return;
      const Clock::time_point deadline = current();
      if (deadline == Clock::time_point::max()) {
        waiting_ = false;
        return;
      }
      if (Clock::now() >= deadline) {
        waiting_ = false;
        return expired();
      }
      timer_.expires_at(deadline);
      wait(generation, std::move(owner), std::move(current), std::move(expired));
    });
  }

  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  std::uint64_t generation_ = 0;
};

// A connection that a run of the core tracks, so that a stop ends it.
class ServedConnection {
 public:
  virtual ~ServedConnection() = default;
  // Once tracked: begins serving, on its loop.
  virtual void start() = 0;
  // On its loop, at a stop from a handler: close now when waiting for a request, else after the
  // current answer.
  virtual void drain() = 0;
  // With no event-loop thread running: ends the connection and its timers.
  virtual void shut_down() = 0;
  virtual boost::asio::any_io_executor get_executor() = 0;
};

// What the sessions of one run share: its rules, its stop and the answers it holds. A session
// that a late completion keeps alive keeps this alive too, so that it never touches a freed loop.
class ServingRun {
 public:
  explicit ServingRun(HttpRules rules) : rules(std::move(rules)) {}
  ServingRun(const ServingRun&) = delete;
  ServingRun& operator=(const ServingRun&) = delete;

  const HttpRules rules;
  std::atomic<bool> stopping{false};  // stopped from outside: drop what is in flight
  std::atomic<bool> draining{false};  // stopped from a handler: answer, then close
  // Completions on their way to their connections' loops and answers being written.
  AnswersInHand in_hand;

  // From any thread: runs `deliver` (which posts to a session's loop) unless the loops are gone
  // or going; false when they are, and a late completion is dropped.
  template <class Deliver>
  bool while_open(Deliver&& deliver) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return false;
    deliver();
    return true;
  }
  // The connection has ended: its slot is free. Idempotent.
  void release(const ServedConnection* session);

 protected:
  ~ServingRun() = default;

  std::mutex mutex;     // guards the sessions and closed
  bool closed = false;  // nothing is posted to the loops any more
  // Every connection of the run, and whether it is past the cap (and only refused).
  std::unordered_map<const ServedConnection*, std::pair<std::weak_ptr<ServedConnection>, bool>> sessions;
  std::size_t admitted = 0;
  std::size_t past_cap = 0;
};

// What one kind of server answers: HTTP requests, through the core's sessions, or what comes
// over its connections, through sessions of its own (WebSocket). Called on the session's thread.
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

  // A session of this service's own kind for an accepted connection (`past_cap`: only to be
  // refused), which then reads and answers everything itself while the core keeps its slot and
  // ends it at a stop; null (the default) lets the core's HTTP session serve it.
  virtual std::shared_ptr<ServedConnection> own_session(boost::asio::ip::tcp::socket& socket,
                                                        const std::shared_ptr<ServingRun>& run, bool past_cap) const;
  // How many connections past the cap still get a session, which refuses them once it has read
  // their request. None by default.
  virtual std::size_t sessions_past_cap(const ServerLimits& limits) const;
  // What a connection past all of them gets before it is closed: by default a bare 503.
  virtual void turn_away(boost::asio::ip::tcp::socket& socket) const;
  // An accept failed (no descriptors left, say); the core tries again shortly. Silent by default.
  virtual void accept_failed(const boost::system::error_code& error) const;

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
  // `failure` and, when asked, the step that failed ("resolve", "open", "set_option", "bind",
  // "listen") in `failed_step`.
  std::uint16_t start(const std::string& host, std::uint16_t port, std::string& failure,
                      std::string* failed_step = nullptr);
  // From outside the event loop: stops every thread, ends every connection and drops what is in
  // flight. From one of its handlers: stops accepting and lets the current answers go out; a
  // later stop from outside joins.
  void stop();
  // True while threads of a run exist (also after a stop from a handler, until joined).
  bool has_threads() const { return !threads_.empty(); }
  // True while accepting connections.
  bool accepting() const;
  // True on one of the current run's event-loop threads.
  bool on_own_thread() const;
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
