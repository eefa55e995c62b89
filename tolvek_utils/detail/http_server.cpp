// The network servers' core on Boost.Beast: accept loop with the connection cap (and what a
// connection past it gets, which its service decides), the session set, sessions that read,
// answer (through their service) and write one HTTP request after another with their time-outs,
// and the two ways of stopping (from outside: at once; from a handler: after the current
// answers), which end a service's own sessions too; and the JSON-RPC service.
#include "tolvek_utils/detail/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tolvek_utils/console.h"
#include "tolvek_utils/detail/answer_budget.h"
#include "tolvek_utils/detail/answers_in_hand.h"

namespace tolvek_utils {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using detail::BudgetHold;

namespace {

// Bytes asked for when waiting for the first bytes of a request.
constexpr std::size_t kFirstReadBytes = 4096;
// Most connections taken from the backlog in one turn of the accepting loop, besides the one
// whose accept completed.
constexpr std::size_t kAcceptsPerTurn = 64;
// Pause before accepting again after a failed accept (no descriptors left, say).
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};
// Most bytes of answers that wait in the kernel for the peer to make room for them. A write
// blocks beyond them, so that the write time-out bounds a peer that does not read its answers.
// Bytes in flight are not counted: a peer that reads is sent to as fast as before.
constexpr int kUnsentAnswerBytes = 64 * 1024;
using unsent_limit = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;

// The run whose event loop the current thread runs, if any.
thread_local const void* serving_run = nullptr;

}  // namespace

unsigned serving_threads() {
  // The cores this process may run on, not those of the machine: more threads than that only
  // take turns on the same cores.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  unsigned count = 0;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) count = static_cast<unsigned>(CPU_COUNT(&cores));
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::clamp(count, 2u, 16u);
}

namespace {

std::uint32_t header_limit(std::size_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
}

}  // namespace

class Session;
class CallContext;

// The steps of long runs waiting on one loop (a batch's next member, an asynchronous method's
// answer). The loop runs one of them per turn, after the handlers that are ready by then (a new
// connection, a read, a write), so that a short call behind busy connections waits for one step,
// not for one step of every busy connection on its loop. Each connection has at most one step
// here, so the connections take turns.
class StepQueue {
 public:
  explicit StepQueue(asio::io_context& loop) : loop_(loop) {}

  // From any thread.
  void push(std::function<void()> step) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(std::move(step));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) asio::post(loop_, [this] { run_one(); });
  }

 private:
  void run_one() {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // The next step is scheduled even when this one throws (the loop goes on serving).
    struct ScheduleNext {
      StepQueue& queue;
      ~ScheduleNext() { queue.schedule_next(); }
    } schedule_next{*this};
    step();
  }

  void schedule_next() {
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      more = !steps_.empty();
      scheduled_ = more;
    }
    if (more) asio::post(loop_, [this] { run_one(); });
  }

  asio::io_context& loop_;
  std::mutex mutex_;
  std::deque<std::function<void()>> steps_;
  bool scheduled_ = false;  // a run_one is posted
};

// A run of the core: its loops, its listening socket and its accept loop.
struct HttpServerCore::Shared final : ServingRun {
  Shared(const HttpService& service, HttpRules rules, std::shared_ptr<std::atomic<std::uint64_t>> unanswered)
      : ServingRun(std::move(rules)), service(service), unanswered(std::move(unanswered)) {}

  // One event loop per thread: a connection's handlers all run on the thread of its loop, with
  // no hand-over between threads. A loop's work guard keeps its thread while it has no connection.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::unique_ptr<StepQueue>> steps;  // one per loop
  std::size_t next_loop = 0;                      // on the acceptor's loop only
  const HttpService& service;
  std::shared_ptr<std::atomic<std::uint64_t>> unanswered;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::atomic<bool> accepting{false};
  std::weak_ptr<Shared> self_reference;

  void accept();
  void admit(tcp::socket socket, std::size_t index);
  void accept_later();
  // The open connections, and none any more from now on when `close` (the loops are going).
  std::vector<std::shared_ptr<ServedConnection>> open_sessions(bool close);
};

// One connection: owns its stream, buffer, parser, the answer being written and the call timer,
// and lives as long as one of its operations is pending or an asynchronous method holds its
// completion. Its handlers run on its loop's one thread; it reads the next request only after the answer to
// the last one was written, so pipelined requests are answered one at a time, in order.
class Session final : public ServedConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServerCore::Shared> shared, StepQueue& steps)
      : shared_(std::move(shared)),
        steps_(steps),
        stream_(std::move(socket)),
        call_timer_(stream_.get_executor()),
        watchdog_(stream_.get_executor()) {}
  ~Session() {
    // A request that was taken in but never answered: the peer left, a write failed, or the
    // server stopped. Counted, never silent.
    if (busy_) shared_->unanswered->fetch_add(1);
    release_slot();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  void start() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait_for_request(); });
  }

  // With no event-loop thread running: ends the connection and the call timer.
  void shut_down() override {
    error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
    call_timer_.cancel();
    watchdog_.cancel();
    open_ = false;
  }

  // On its loop: close now when waiting for a request, else after the current answer.
  void drain() override {
    if (!busy_) close();
  }

  // What the call context does for the request being answered.
  // The step is an answer in hand until it has run (and, if it wrote an answer that the socket did
  // not take at once, until that write has ended).
  void post_step(std::function<void()> next) {
    auto hold = std::make_shared<AnswersInHand::Hold>(shared_->in_hand.hold());
    steps_.push([self = shared_from_this(), next = std::move(next), hold = std::move(hold)] {
      if (!self->shared_->stopping.load() && self->open_) next();
    });
  }
  void arm_call_timeout(std::function<void()> expired) {
    call_timer_.expires_after(shared_->rules.limits.call_timeout);
    // The timer keeps the session, and through `expired` the request's run, alive while a
    // completion is awaited; closing the connection cancels it and lets both go.
    call_timer_.async_wait([self = shared_from_this(), expired = std::move(expired)](const error_code& error) {
      if (error || self->shared_->stopping.load() || !self->open_) return;
      expired();
    });
  }
  void disarm_call_timeout() { call_timer_.cancel(); }

 private:
  void wait_for_request() {
    if (shared_->draining.load()) return close();
    // Pipelined bytes already here: the next request has begun. It is read in a turn of its own,
    // after the loop's other ready handlers, so that a connection with many requests in its buffer
    // takes turns with the others (and the stack does not grow with each one answered at once).
    if (buffer_.size() > 0)
      return asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (!self->shared_->stopping.load() && self->open_) self->read_request();
      });
    arm(shared_->rules.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                              if (error || self->shared_->stopping.load()) return self->close();
                              self->buffer_.commit(bytes);
                              self->read_request();
                            });
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(header_limit(shared_->rules.limits.max_header_bytes));
    parser_->body_limit(shared_->rules.limits.max_message_bytes);
    // The whole request within the read time-out, however slowly its bytes come.
    arm(shared_->rules.limits.read_timeout);
    // What is buffered is parsed at once (the socket does not block): a request that has arrived
    // whole is answered in this turn of the loop, with no operation queued and no turn of the
    // loop per step. Only a header still on its way is waited for.
    error_code error;
    http::read_header(stream_, buffer_, *parser_, error);
    if (error != asio::error::would_block) {
      if (error) return on_request(error);
      return on_header();
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& error, std::size_t) {
                              if (error || self->shared_->stopping.load()) return self->on_request(error);
                              self->on_header();
                            });
  }

  // A client that asks before sending its body (curl does for larger ones) is told to go on once
  // the header has passed the checks; otherwise it gets the refusal, and the connection closes
  // since its body is never read.
  void on_header() {
    const auto expect = parser_->get()[http::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      if (std::optional<HttpResponse> refusal = shared_->service.refusal(parser_->get(), shared_->rules)) {
        refusal->keep_alive(false);
        return write(std::move(*refusal));
      }
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = shared_from_this()](const error_code& error, std::size_t) {
                                 if (error || self->shared_->stopping.load()) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    error_code error;
    if (!parser_->is_done()) http::read(stream_, buffer_, *parser_, error);
    if (error != asio::error::would_block) return on_request(error);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& error, std::size_t) { self->on_request(error); });
  }

  void on_request(const error_code& error) {
    if (shared_->stopping.load()) return;
    if (error) {
      if (const auto status = status_of_read_error(error)) return write(closing_answer(*status, 11));
      return close();  // closed by the peer, timed out, reset
    }
    disarm();
    request_ = parser_->release();
    parser_.reset();
    if (std::optional<HttpResponse> refusal = shared_->service.refusal(request_, shared_->rules))
      return write(std::move(*refusal));
    busy_ = true;
    dispatch();
  }

  // Defined below, after the call context it hands to the service.
  void dispatch();

  void write(HttpResponse response) {
    response_ = std::move(response);
    serializer_.emplace(response_);
    // Header and body leave in one write, at once when the socket takes them (the usual case);
    // only the rest of an answer that the peer is slow to take is waited for.
    error_code error;
    http::write(stream_, *serializer_, error);
    if (error != asio::error::would_block) return on_written(error);
    writing_ = shared_->in_hand.hold();
    arm(shared_->rules.limits.write_timeout);
    http::async_write(stream_, *serializer_,
                      [self = shared_from_this()](const error_code& error, std::size_t) { self->on_written(error); });
  }

  void on_written(const error_code& error) {
    answer_hold_.reset();
    writing_.reset();
    serializer_.reset();
    if (error || shared_->stopping.load()) return close();
    busy_ = false;
    if (!response_.keep_alive()) return close();
    response_ = {};
    // The write's deadline is over: a pipelined request waits a turn before its read arms its own,
    // and the watchdog must not end the connection meanwhile for a write that was done in time.
    disarm();
    wait_for_request();
  }

  void close() {
    error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close(ignored);
    call_timer_.cancel();
    watchdog_.cancel();
    open_ = false;
    answer_hold_.reset();
    writing_.reset();
    // The connection has ended: its slot is free at once, whatever still holds the session.
    release_slot();
  }

  void release_slot() {
    if (slot_released_) return;
    slot_released_ = true;
    shared_->release(this);
  }

  // While a call runs, nothing is read: a peer that leaves meanwhile is noticed here, so that its
  // connection ends at once instead of when the call is answered or times out.
  void watch_peer() {
    stream_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& error) {
      if (error || !self->busy_ || !self->open_) return;
      char byte = 0;
      error_code peek_error;
      const std::size_t bytes = self->stream_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
      if (peek_error == asio::error::would_block) return self->watch_peer();
      // Bytes of a pipelined request wait in the socket until the answer has gone out.
      if (!peek_error && bytes > 0) return;
      self->close();
    });
  }

  // The time-out of the read or write that begins now: the connection is closed when it passes.
  void arm(std::chrono::milliseconds timeout) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    watchdog_.wake_by(
        deadline_, *this,
        [this] { return shared_->stopping.load() ? std::chrono::steady_clock::time_point::max() : deadline_; },
        [this] { close(); });  // the pending read or write ends with an error
  }

  // While a call runs there is no read or write to time: only the call time-out applies.
  void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  std::shared_ptr<HttpServerCore::Shared> shared_;  // first: the loop outlives the socket and timer
  StepQueue& steps_;                                // its loop's
  tcp::socket stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  HttpResponse response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;  // of response_
  asio::steady_timer call_timer_;
  LazyDeadline watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool busy_ = false;      // a request taken in and not yet answered
  bool answered_ = false;  // the request being dispatched has its answer (it may be going out)
  bool open_ = true;
  bool slot_released_ = false;
  BudgetHold answer_hold_;       // the answer being written
  AnswersInHand::Hold writing_;  // while a write that the socket did not take at once is under way
};

// The context of one request's run: it reaches its session weakly, so that a completion that a
// method keeps keeps neither the connection nor its slot.
class CallContext final : public JsonRPCCallContext {
 public:
  CallContext(std::weak_ptr<Session> session, std::shared_ptr<HttpServerCore::Shared> shared)
      : session_(std::move(session)), shared_(std::move(shared)) {}

  void resume(std::function<void()> next) override {
    // Dropped when the loops are gone or going.
    shared_->while_open([&] {
      if (const std::shared_ptr<Session> session = session_.lock()) session->post_step(std::move(next));
    });
  }
  void arm_call_timeout(std::function<void()> expired) override {
    if (const std::shared_ptr<Session> session = session_.lock()) session->arm_call_timeout(std::move(expired));
  }
  void disarm_call_timeout() override {
    if (const std::shared_ptr<Session> session = session_.lock()) session->disarm_call_timeout();
  }
  bool stopping() const override { return shared_->stopping.load() || session_.expired(); }

 private:
  std::weak_ptr<Session> session_;
  std::shared_ptr<HttpServerCore::Shared> shared_;
};

void Session::dispatch() {
  answered_ = false;
  try {
    shared_->service.answer(
        std::move(request_),
        [weak = weak_from_this()](HttpResponse answer) {
          const std::shared_ptr<Session> self = weak.lock();
          if (!self || !self->open_) return;
          self->answered_ = true;
          // Counted in the server's budget until it has gone out.
          self->answer_hold_ = BudgetHold::sending(self->shared_->service.budget(), answer.body().size());
          self->write(std::move(answer));
        },
        std::make_shared<CallContext>(weak_from_this(), shared_));
    request_ = {};
    // A call that was not answered at once (an asynchronous method, a batch in steps) is watched
    // for its peer leaving; one answered at once needs no watch, and costs no system call for it.
    if (!answered_ && open_) watch_peer();
  } catch (const std::exception& failure) {
    // Only the standard library's own failures (allocation) get here.
    queue_line("HTTP server: could not answer a request: " + std::string(failure.what()));
    close();
  }
}

void HttpServerCore::Shared::accept() {
  const std::size_t index = next_loop++ % loops.size();
  acceptor->async_accept(*loops[index], [this, index](const error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || stopping.load() || !accepting.load()) return;
    if (error) {
      service.accept_failed(error);
      return accept_later();
    }
    admit(std::move(socket), index);
    // The connections waiting in the backlog are taken now too (a bounded number), so that a
    // burst of them is not accepted one per turn of a loop busy with batches.
    for (std::size_t taken = 0; taken < kAcceptsPerTurn; ++taken) {
      const std::size_t next = next_loop++ % loops.size();
      error_code again;
      tcp::socket waiting = acceptor->accept(*loops[next], again);
      if (again) break;  // none waiting (or a failure, which the next asynchronous accept sees)
      admit(std::move(waiting), next);
    }
    accept();
  });
}

void HttpServerCore::Shared::admit(tcp::socket socket, std::size_t index) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // an answer leaves at once, not after the peer's ack
  // Without it the kernel takes answers until its send buffer, which grows to megabytes, is full:
  // a peer that pipelines calls and never reads would have thousands of them run and taken, and
  // its connection would end at the read time-out once its own requests stop coming, with every
  // answer counted as given.
  socket.set_option(unsent_limit(kUnsentAnswerBytes), ignored);
  socket.non_blocking(true, ignored);  // a direct read or peek never waits
  std::shared_ptr<ServedConnection> session;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const bool under_cap = admitted < rules.limits.max_connections;
    if (under_cap || past_cap < service.sessions_past_cap(rules.limits)) {
      const std::shared_ptr<Shared> self = self_reference.lock();
      session = service.own_session(socket, self, !under_cap);
      if (session == nullptr) session = std::make_shared<Session>(std::move(socket), self, *steps[index]);
      sessions.emplace(session.get(), std::make_pair(std::weak_ptr<ServedConnection>(session), !under_cap));
      ++(under_cap ? admitted : past_cap);
    }
  }
  if (session)
    session->start();
  else
    service.turn_away(socket);
}

void HttpServerCore::Shared::accept_later() {
  accept_retry->expires_after(kAcceptRetryDelay);
  accept_retry->async_wait([this](const error_code& error) {
    if (!error && accepting.load()) accept();
  });
}

std::vector<std::shared_ptr<ServedConnection>> HttpServerCore::Shared::open_sessions(bool close) {
  std::vector<std::shared_ptr<ServedConnection>> open;
  std::lock_guard<std::mutex> lock(mutex);
  if (close) closed = true;
  for (auto& entry : sessions)
    if (std::shared_ptr<ServedConnection> session = entry.second.first.lock()) open.push_back(std::move(session));
  return open;
}

void ServingRun::release(const ServedConnection* session) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = sessions.find(session);
  if (found == sessions.end()) return;
  --(found->second.second ? past_cap : admitted);
  sessions.erase(found);
}

std::shared_ptr<ServedConnection> HttpService::own_session(tcp::socket&, const std::shared_ptr<ServingRun>&,
                                                           bool) const {
  return nullptr;
}

std::size_t HttpService::sessions_past_cap(const ServerLimits&) const { return 0; }

void HttpService::accept_failed(const error_code&) const {}

void HttpService::turn_away(tcp::socket& socket) const {
  // One short answer on a fresh socket fits its send buffer: written without waiting, then closed.
  static const std::string kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

HttpServerCore::HttpServerCore(const HttpService& service)
    : service_(service), unanswered_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

HttpServerCore::~HttpServerCore() { stop(); }

bool HttpServerCore::accepting() const { return shared_ != nullptr && shared_->accepting.load(); }

bool HttpServerCore::on_own_thread() const { return shared_ != nullptr && serving_run == shared_.get(); }

std::uint64_t HttpServerCore::unanswered() const { return unanswered_->load(); }

std::uint16_t HttpServerCore::start(const std::string& host, std::uint16_t port, std::string& failure,
                                    std::string* failed_step) {
  auto shared = std::make_shared<Shared>(service_, rules, unanswered_);
  shared->self_reference = shared;
  const unsigned count = serving_threads();
  for (unsigned i = 0; i < count; ++i) {
    shared->loops.push_back(std::make_unique<asio::io_context>(1));
    shared->keep_running.push_back(asio::make_work_guard(*shared->loops.back()));
    shared->steps.push_back(std::make_unique<StepQueue>(*shared->loops.back()));
    // A loop opens its descriptors (epoll, its wake-up and timer) with its first timer or socket:
    // all of them now, so that a run holds as many from its start as it ever holds.
    asio::steady_timer opens_descriptors(*shared->loops.back());
  }
  error_code error;
  tcp::resolver resolver(*shared->loops.front());
  const auto addresses = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, error);
  const char* step = "resolve";
  const auto fail = [&](const std::string& reason) {
    failure = reason;
    if (failed_step != nullptr) *failed_step = step;
    return std::uint16_t{0};
  };
  if (error) return fail(error.message());
  const auto failed = [&](const char* at) {
    step = at;
    return static_cast<bool>(error);
  };
  for (const auto& entry : addresses) {
    tcp::acceptor acceptor(*shared->loops.front());
    const tcp::endpoint endpoint = entry.endpoint();
    // Rebinding an address whose old connections linger in TIME_WAIT (a restart on the same port)
    // is allowed; sharing a port that another socket listens on is not.
    if (acceptor.open(endpoint.protocol(), error); failed("open")) continue;
    if (acceptor.set_option(asio::socket_base::reuse_address(true), error); failed("set_option")) continue;
    if (acceptor.bind(endpoint, error); failed("bind")) continue;
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); failed("listen")) continue;
    // The backlog is emptied with direct accepts, which must not wait.
    if (acceptor.non_blocking(true, error); failed("non_blocking")) continue;
    shared->acceptor.emplace(std::move(acceptor));
    break;
  }
  if (!shared->acceptor) return fail(error ? error.message() : "no address to bind");
  const std::uint16_t bound = shared->acceptor->local_endpoint(error).port();
  if (error) return 0;
  shared->accept_retry.emplace(shared->acceptor->get_executor());
  shared->accepting.store(true);
  shared->accept();

  shared_ = shared;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([shared, i] {
      serving_run = shared.get();
      for (;;) {
        try {
          shared->loops[i]->run();
          break;
        } catch (const std::exception& failure) {
          // A handler let an exception out (none of ours does); the loop goes on serving.
          queue_line("HTTP server: " + std::string(failure.what()));
        }
      }
      serving_run = nullptr;
    });
  }
  return bound;
}

void HttpServerCore::stop() {
  if (shared_ == nullptr) return;
  const std::shared_ptr<Shared> shared = shared_;
  if (serving_run == shared.get()) {
    // On one of the loop's own threads, which cannot wait for itself: stop accepting, close the
    // connections that wait for a request, let the others answer first. The loop's threads end
    // when it has no work left.
    if (shared->draining.exchange(true)) return;
    shared->accepting.store(false);
    for (auto& guard : shared->keep_running) guard.reset();
    asio::post(shared->acceptor->get_executor(), [shared] {
      error_code ignored;
      shared->acceptor->close(ignored);
      shared->accept_retry->cancel();
    });
    for (const std::shared_ptr<ServedConnection>& session : shared->open_sessions(false))
      asio::post(session->get_executor(), [session] { session->drain(); });
    return;
  }

  // From outside: the answers already given leave first, for a short while; what is still running
  // is dropped.
  if (!shared->draining.load())
    shared->in_hand.wait_until_none(std::min(shared->rules.limits.write_timeout, kAnswersLeaveWithin));
  shared->stopping.store(true);
  shared->accepting.store(false);
  for (auto& loop : shared->loops) loop->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();

  std::vector<std::shared_ptr<ServedConnection>> open = shared->open_sessions(true);
  error_code ignored;
  shared->acceptor->close(ignored);
  shared->accept_retry->cancel();
  for (const std::shared_ptr<ServedConnection>& session : open) session->shut_down();
  open.clear();
  // Every pending operation now ends with an error: run their handlers, which release the
  // sessions they hold, so that nothing keeps this run alive but late completions.
  for (auto& guard : shared->keep_running) guard.reset();
  for (auto& loop : shared->loops) {
    loop->restart();
    loop->run();
  }
  shared_.reset();
}

std::optional<HttpResponse> JsonRpcHttpService::refusal(const HttpRequest& request, const HttpRules& rules) const {
  return refusal_of(request, rules);
}

void JsonRpcHttpService::answer(HttpRequest request, std::function<void(HttpResponse)> respond,
                                std::shared_ptr<JsonRPCCallContext> context) const {
  const unsigned version = request.version();
  const bool keep_alive = request.keep_alive();
  const std::string body = std::move(request.body());
  dispatcher_.handle_request(
      body,
      [respond = std::move(respond), version, keep_alive](std::string answer) {
        respond(rpc_answer(version, keep_alive, std::move(answer)));
      },
      std::move(context));
}

}  // namespace detail
}  // namespace tolvek_utils
