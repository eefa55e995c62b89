// JSON over WebSocket server on Boost.Beast: the listening socket, the event-loop threads, one
// session object per connection (HTTP upgrade with the endpoint check, then read, answer, write)
// and the shutdown of every connection when listening stops.
#include "tolvek_utils/json_websocket_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "tolvek_utils/console.h"
#include "tolvek_utils/detail/allow_list.h"
#include "tolvek_utils/detail/answer_budget.h"
#include "tolvek_utils/detail/answers_in_hand.h"
#include "tolvek_utils/detail/http_server.h"
#include "tolvek_utils/detail/member_thread.h"
#include "tolvek_utils/network.h"

// GCC 12 with the sanitizers warns of an uninitialised std::function inside the regular
// expression compiler, a false alarm in the standard library's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Asio stays inside the library: by default it gives its classes default visibility, and its
// template statics (service ids, call stacks) would leave the library as unique global symbols.
#define BOOST_ASIO_DISABLE_VISIBILITY
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tolvek_utils {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// Pause before accepting again after a failed accept (no descriptors left, say), so that the
// loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};

// "category:number, error message: text", the form every error line of the transport ends in.
std::string describe(const error_code& error) {
  std::ostringstream text;
  text << "Error: " << error.category().name() << ":" << error.value() << ", error message: " << error.message();
  return text.str();
}

// The request target without its query: "/echo?x=1" is matched as "/echo".
std::string path_of(beast::string_view target) {
  const std::size_t query = target.find('?');
  return std::string(query == beast::string_view::npos ? target : target.substr(0, query));
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// A peer that closes, resets or vanishes ends its connection; that is no error to print.
bool peer_left(const error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::connection_aborted || error == asio::error::not_connected ||
         error == asio::error::broken_pipe || error == asio::error::operation_aborted ||
         error == websocket::error::closed || error == http::error::end_of_stream;
}

}  // namespace

// What completions from other threads need to reach a session: whether the event loop of this
// run still takes work. Closed, under its lock, before the loop is released, so that no
// completion posts into a loop being destroyed.
struct LoopGate {
  std::mutex mutex;
  bool open = true;
};

class JsonWebsocketServer::Transport {
 public:
  Transport(const std::string& address, std::uint16_t port, const std::string& endpoint,
            const detail::MethodRegistry& registry);

  std::uint16_t configured_port() const { return port_; }
  std::uint16_t bound_port() const { return bound_port_.load(); }
  bool endpoint_valid() const { return endpoint_pattern_.has_value(); }
  const std::string& endpoint_error() const { return endpoint_error_; }

  // Set before the listener starts; read unlocked by the event-loop threads.
  ServerLimits limits;
  // Every answer of this server's connections from its making until it has gone out.
  detail::AnswerBudget budget;
  // Completions on their way to their connections and answers being written.
  detail::AnswersInHand in_hand;
  std::string busy_reply() const {
    return json{{"result", "Server busy: answers of " + std::to_string(limits.max_buffered_answer_bytes) +
                               " bytes are waiting to be sent; the message was not run. Try again."},
                {"error", true}}
        .dump();
  }
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_hosts;
  // Why the last start did not listen (the system's text); written before start_listening returns.
  std::string listen_error;

  // Makes a fresh event loop and listening socket for one run; called before the listener starts.
  void prepare();
  // Body of the listener thread: bind, listen, report the outcome through `started`, then run the
  // event loop on this thread and the others of the pool (one per core this process may run on)
  // until it is stopped.
  void run(std::promise<bool> started);
  // True while the event loop has not been stopped and has work.
  bool loop_running() const { return io_ != nullptr && !io_->stopped(); }
  // Thread-safe: makes every event-loop thread return after its current handler.
  void stop_loop();
  // With no event-loop thread left: closes the listening socket, shuts every connection down in
  // both directions and forgets them.
  void shut_down_connections();
  // On the host's thread, with the listener joined: the above, then releases the event loop with
  // its pending operations.
  void close_all();
  // True on one of this transport's event-loop threads.
  bool on_loop_thread() const;

  // What a session needs of its server.
  bool path_matches(const std::string& path) const { return std::regex_match(path, *endpoint_pattern_); }
  const detail::MethodRegistry& registry() const { return registry_; }
  const std::shared_ptr<LoopGate>& gate() const { return gate_; }

  class Session;
  // What a new connection may do: be served; only be refused (HTTP 503) since the cap is
  // reached; or be closed at once, when as many refusals as the cap are already under way.
  enum class Admission { admitted, refused, dropped };
  // Registers a new connection unless it is dropped.
  Admission remember(Session* session, const std::shared_ptr<Session>& shared);
  void forget(Session* session);

 private:
  void run_loop();
  void accept();
  void accept_later();

  std::string address_;
  std::uint16_t port_;
  std::optional<std::regex> endpoint_pattern_;
  std::string endpoint_error_;
  const detail::MethodRegistry& registry_;

  unsigned threads_ = 0;  // of the event loop, this one included
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_retry_;
  std::shared_ptr<LoopGate> gate_;
  std::atomic<std::uint16_t> bound_port_{0};

  std::mutex sessions_mutex_;
  // Every connection of this server, with its admission.
  std::unordered_map<Session*, std::pair<std::weak_ptr<Session>, Admission>> sessions_;
  std::size_t admitted_ = 0;
  std::size_t refused_ = 0;
};

namespace {
// The transport whose event loop the current thread runs, if any.
thread_local const void* serving_transport = nullptr;
}  // namespace

// One connection: owns its stream and buffer, and lives as long as one of its operations is pending.
// All its handlers run on the connection's strand, and it reads the next message only after the
// answer to the last one was written, so its messages are answered one at a time, in order, no
// write overlaps another, and at most one answer per connection is held. One timer bounds what
// the connection is waiting for: the next message (idle time-out), an asynchronous method's
// completion (call time-out) or the peer taking the answer (write time-out).
class JsonWebsocketServer::Transport::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Transport& server)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), server_(server), limits_(server.limits) {}
  ~Session() { server_.forget(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    admission_ = server_.remember(this, shared_from_this());
    if (admission_ == Admission::dropped) return shut_down();
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_upgrade_request(); });
  }

  // Only while no event-loop thread runs.
  void shut_down() {
    error_code ignored;
    tcp::socket& socket = stream_.next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  // upgrade: the upgrade request, or the refusal's write.
  enum class Waiting { nothing, upgrade, message, completion, write };

  void read_upgrade_request() {
    wait_for(Waiting::upgrade, limits_.read_timeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(limits_.max_header_bytes);
    http::async_read(
        stream_.next_layer(), buffer_, *parser_,
        [self = shared_from_this()](const error_code& error, std::size_t) { self->on_upgrade_request(error); });
  }

  void on_upgrade_request(const error_code& error) {
    stop_waiting();
    // A peer that closes before sending anything (a port probe, say) has not been a connection.
    if (error == http::error::end_of_stream) return;
    if (error) return connection_error(error);
    const http::request<http::string_body>& request = parser_->get();
    if (!server_.path_matches(path_of(request.target()))) return refuse(http::status::not_found, "Not Found\n");
    // A browser page of another site (or a rebound DNS name) must not reach the methods.
    const std::string_view host = view(request[http::field::host]);
    if (request.count(http::field::host) > 1) return refuse(http::status::bad_request, "Bad Request\n");
    if (!detail::host_allowed(host, server_.allowed_hosts)) return refuse(http::status::forbidden, "Forbidden\n");
    if (request.count(http::field::origin) > 0 &&
        !detail::origin_allowed(view(request[http::field::origin]), host, server_.allowed_origins))
      return refuse(http::status::forbidden, "Forbidden\n");
    if (admission_ != Admission::admitted) return refuse(http::status::service_unavailable, "Too many connections\n");

    // Beast bounds the opening and closing handshakes. The pings are the session's own (see
    // keep_alive_deadline): Beast's would move its timer on every read.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits_.read_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_.set_option(timeouts);
    // Any control frame (a pong, the peer's own ping) shows that the peer is there. Called only
    // inside this session's reads.
    stream_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    stream_.read_message_max(limits_.max_message_bytes);
    stream_.auto_fragment(false);  // every answer leaves as one frame
    stream_.async_accept(request, [self = shared_from_this()](const error_code& accept_error) {
      if (accept_error) return self->connection_error(accept_error);
      self->parser_.reset();
      self->read_message();
    });
  }

  void refuse(http::status status, const char* body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    response->set(http::field::content_type, "text/plain");
    response->keep_alive(false);
    response->body() = body;
    response->prepare_payload();
    wait_for(Waiting::upgrade, limits_.write_timeout);
    http::async_write(stream_.next_layer(), *response,
                      [self = shared_from_this(), response](const error_code& error, std::size_t) {
                        self->stop_waiting();
                        if (error) return;
                        error_code ignored;
                        self->stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  // Sets the deadline of what the connection now waits for. The one timer is moved only to an
  // earlier time; when it fires before the current deadline it waits on to it. So the usual
  // sequence (message, answer, message, ...) costs no timer operation per message.
  void wait_for(Waiting what, std::chrono::milliseconds limit) {
    waiting_ = what;
    ++phase_;
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + limit;
    if (what == Waiting::message) heard(now);
    if (!timer_pending_ || timer_.expiry() > next_deadline()) arm_timer();
  }

  // The peer was heard from: the silence before a ping begins again.
  void heard(std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now()) {
    heard_ = when;
    pinged_ = false;
  }

  // While a message is awaited, the peer is pinged after ping_interval of silence and dropped
  // when the ping brings nothing within another ping_interval.
  std::chrono::steady_clock::time_point keep_alive_deadline() const {
    if (limits_.ping_interval > std::chrono::hours(24 * 365)) return std::chrono::steady_clock::time_point::max();
    return heard_ + limits_.ping_interval;
  }

  std::chrono::steady_clock::time_point next_deadline() const {
    return waiting_ == Waiting::message ? std::min(deadline_, keep_alive_deadline()) : deadline_;
  }

  void arm_timer() {
    timer_pending_ = true;
    timer_.expires_at(next_deadline());
    timer_.async_wait([self = shared_from_this()](const error_code& error) {
      if (error == asio::error::operation_aborted) return;  // moved, or the connection ended
      self->timer_pending_ = false;
      if (error || self->waiting_ == Waiting::nothing) return;
      if (std::chrono::steady_clock::now() < self->next_deadline()) return self->arm_timer();
      self->on_time_out();
    });
  }

  // The keep-alive deadline of a connection waiting for a message has passed.
  void keep_alive() {
    if (pinged_ || ping_in_flight_) {
      // Silent through a whole ping interval after the ping: the peer is gone.
      error_code ignored;
      stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.next_layer().close(ignored);
      return;
    }
    heard();
    pinged_ = true;
    ping_in_flight_ = true;
    stream_.async_ping({}, [self = shared_from_this()](const error_code&) { self->ping_in_flight_ = false; });
    arm_timer();
  }

  // The connection has ended: the timer must not keep the session alive.
  void stop_waiting() {
    waiting_ = Waiting::nothing;
    ++phase_;
    timer_pending_ = false;
    timer_.cancel();
  }

  void on_time_out() {
    switch (waiting_) {
      case Waiting::upgrade: {
        // The upgrade request did not come whole, or the refusal was not taken, in time.
        connection_error(beast::error::timeout);
        error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        return;
      }
      case Waiting::message:
        if (std::chrono::steady_clock::now() < deadline_) return keep_alive();
        // Nothing came for the idle time: a normal close, which ends the pending read.
        waiting_ = Waiting::nothing;
        if (ping_in_flight_) {
          // One write at a time: a peer that does not even take the ping is dropped instead.
          error_code ignored;
          stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          stream_.next_layer().close(ignored);
          return;
        }
        stream_.async_close(websocket::close_reason(websocket::close_code::going_away, "idle"),
                            [self = shared_from_this()](const error_code&) {});
        return;
      case Waiting::completion:
        // The late completion finds another phase and is dropped.
        return write_answer(server_.registry().call_timeout_reply(method_));
      case Waiting::write: {
        // The peer does not take its answer: end the connection instead of holding it.
        queue_line("Server: Connection " + identity() + " did not take its answer in time; closing it.");
        error_code ignored;
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        return;
      }
      case Waiting::nothing:
        return;
    }
  }

  void read_message() {
    wait_for(Waiting::message, limits_.idle_timeout);
    stream_.async_read(buffer_,
                       [self = shared_from_this()](const error_code& error, std::size_t) { self->on_message(error); });
  }

  void on_message(const error_code& error) {
    if (error) {
      stop_waiting();
      if (error == websocket::error::closed) return;  // the closing handshake: a normal end
      return connection_error(error);
    }
    waiting_ = Waiting::nothing;
    ++phase_;
    if (!server_.budget.has_room()) {
      // The server's answers fill its budget: this message is not run.
      buffer_.consume(buffer_.size());
      return write_answer(server_.busy_reply());
    }
    detail::MethodRegistry::Outcome outcome;
    try {
      const std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      outcome = server_.registry().answer_later(text, detail::TransportTexts::websocket(),
                                                [this] { return completion_delivery(); });
    } catch (const std::exception& failure) {
      // Only the standard library's own failures (allocation) get here; the peer would wait for
      // an answer that does not come, so the connection ends.
      queue_line("Server: Could not answer a message in connection " + identity() + ": " + failure.what());
      stop_waiting();
      return;
    }
    if (outcome.reply) return write_answer(std::move(*outcome.reply));
    method_ = std::move(outcome.method);
    wait_for(Waiting::completion, server_.registry().call_timeout());
  }

  // The delivery of an asynchronous method's reply: from any thread, onto this connection's
  // strand, for the call now waiting only. Holds the session weakly, so a completion that never
  // comes keeps nothing alive.
  detail::MethodRegistry::Delivery completion_delivery() {
    const std::uint64_t phase = phase_ + 1;  // the phase wait_for(completion) is about to enter
    return [weak = weak_from_this(), gate = server_.gate(), phase](std::string reply) {
      std::lock_guard<std::mutex> lock(gate->mutex);
      if (!gate->open) return;
      const std::shared_ptr<Session> self = weak.lock();
      if (!self) return;
      asio::post(self->stream_.get_executor(),
                 [self, phase, reply = std::move(reply), hold = self->server_.in_hand.hold()]() mutable {
                   if (self->phase_ == phase && self->waiting_ == Waiting::completion)
                     self->write_answer(std::move(reply), std::move(hold));
                 });
    };
  }

  // `hold`: the answer's count in the server's answers in hand, when it was taken on its way here.
  void write_answer(std::string reply, detail::AnswersInHand::Hold hold = {}) {
    if (reply.size() > limits_.max_answer_bytes) {
      const std::string reason = "Answer of " + std::to_string(reply.size()) + " bytes exceeds the limit of " +
                                 std::to_string(limits_.max_answer_bytes) + " bytes.";
      queue_line(reason);
      reply = json{{"result", reason}, {"error", true}}.dump();
    }
    reply_ = std::move(reply);
    // Counted in the server's answer budget until it has gone out.
    answer_hold_ = detail::BudgetHold::sending(server_.budget, reply_.size());
    writing_ = hold.holds() ? std::move(hold) : server_.in_hand.hold();
    wait_for(Waiting::write, limits_.write_timeout);
    stream_.text(true);
    stream_.async_write(asio::buffer(reply_), [self = shared_from_this()](const error_code& write_error, std::size_t) {
      self->reply_ = std::string();  // no answer held between messages
      self->answer_hold_.reset();
      self->writing_.reset();
      if (write_error) {
        self->stop_waiting();
        if (!peer_left(write_error)) queue_line("Server: Error sending message. " + describe(write_error));
        return;
      }
      self->read_message();
    });
  }

  std::string identity() const {
    std::ostringstream text;
    text << static_cast<const void*>(this);
    return text.str();
  }

  void connection_error(const error_code& error) const {
    if (peer_left(error)) return;
    queue_line("Server: Error in connection " + identity() + ". " + describe(error));
  }

  // On the socket itself: the session's one timer bounds the upgrade, Beast's the handshake and
  // the pings, so the stream needs no timer of its own on every read and write.
  websocket::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string reply_;
  std::string method_;  // the asynchronous method being waited for
  detail::BudgetHold answer_hold_;
  detail::AnswersInHand::Hold writing_;  // while reply_ is being written
  Waiting waiting_ = Waiting::nothing;
  std::uint64_t phase_ = 0;  // changes with every wait, so that a late completion finds another
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point heard_;  // the peer's last message or control frame
  bool pinged_ = false;                          // a ping went out since then
  bool ping_in_flight_ = false;                  // its write has not completed
  bool timer_pending_ = false;
  Admission admission_ = Admission::dropped;
  Transport& server_;
  const ServerLimits limits_;
};

JsonWebsocketServer::Transport::Transport(const std::string& address, std::uint16_t port, const std::string& endpoint,
                                          const detail::MethodRegistry& registry)
    : address_(address), port_(port), registry_(registry) {
  try {
    endpoint_pattern_.emplace("^/" + endpoint + "/?$");
  } catch (const std::regex_error& error) {
    endpoint_error_ = error.what();
  }
}

void JsonWebsocketServer::Transport::prepare() {
  threads_ = detail::serving_threads();
  io_ = std::make_unique<asio::io_context>(static_cast<int>(threads_));
  acceptor_ = std::make_unique<tcp::acceptor>(asio::make_strand(*io_));
  accept_retry_ = std::make_unique<asio::steady_timer>(acceptor_->get_executor());
  gate_ = std::make_shared<LoopGate>();
}

void JsonWebsocketServer::Transport::run(std::promise<bool> started) {
  const auto fail = [&](const char* operation, const error_code& error) {
    std::cout << operation << ": " << error.message() << std::endl;
    listen_error = error.message();
    started.set_value(false);
  };
  error_code error;
  const asio::ip::address address =
      address_.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(address_, error);
  if (error) return fail("make_address", error);
  const tcp::endpoint endpoint(address, port_);
  if (acceptor_->open(endpoint.protocol(), error); error) return fail("open", error);
  if (acceptor_->set_option(asio::socket_base::reuse_address(true), error); error) return fail("set_option", error);
  if (acceptor_->bind(endpoint, error); error) return fail("bind", error);
  if (acceptor_->listen(asio::socket_base::max_listen_connections, error); error) return fail("listen", error);
  bound_port_.store(acceptor_->local_endpoint(error).port());

  accept();

  std::vector<std::thread> workers;
  workers.reserve(threads_ - 1);
  for (unsigned i = 0; i + 1 < threads_; ++i) workers.emplace_back([this] { run_loop(); });
  started.set_value(true);  // all threads exist when start_listening returns
  run_loop();
  for (std::thread& worker : workers) worker.join();
  // The loop was stopped (by stop_listening, or by a handler): no connection outlives it.
  shut_down_connections();
}

void JsonWebsocketServer::Transport::run_loop() {
  serving_transport = this;
  for (;;) {
    try {
      io_->run();
      break;
    } catch (const std::exception& failure) {
      // A handler let an exception out (none of ours does); the loop goes on serving.
      queue_line(std::string("Server: ") + failure.what());
    }
  }
  serving_transport = nullptr;
}

void JsonWebsocketServer::Transport::accept() {
  acceptor_->async_accept(asio::make_strand(*io_), [this](const error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      queue_line("Server: Error accepting a connection. " + describe(error));
      return accept_later();
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // an answer leaves at once, not after the peer's ack
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

void JsonWebsocketServer::Transport::accept_later() {
  accept_retry_->expires_after(kAcceptRetryDelay);
  accept_retry_->async_wait([this](const error_code& error) {
    if (!error) accept();
  });
}

void JsonWebsocketServer::Transport::stop_loop() {
  if (io_ != nullptr) io_->stop();
}

bool JsonWebsocketServer::Transport::on_loop_thread() const { return serving_transport == this; }

void JsonWebsocketServer::Transport::shut_down_connections() {
  bound_port_.store(0);
  if (acceptor_ != nullptr) {
    error_code ignored;
    acceptor_->close(ignored);
  }
  std::unordered_map<Session*, std::pair<std::weak_ptr<Session>, Admission>> open;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    open.swap(sessions_);
    admitted_ = 0;
    refused_ = 0;
  }
  // Outside the lock: a session whose last reference goes here forgets itself under it.
  for (auto& entry : open)
    if (const std::shared_ptr<Session> session = entry.second.first.lock()) session->shut_down();
}

void JsonWebsocketServer::Transport::close_all() {
  if (gate_ != nullptr) {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = false;
  }
  shut_down_connections();
  // Destroying the loop destroys the handlers of the pending operations, and with them the last
  // references to the sessions; the timer and acceptor go first, since they use the loop.
  accept_retry_.reset();
  acceptor_.reset();
  io_.reset();
}

JsonWebsocketServer::Transport::Admission JsonWebsocketServer::Transport::remember(
    Session* session, const std::shared_ptr<Session>& shared) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  Admission admission = Admission::admitted;
  if (admitted_ < limits.max_connections) {
    ++admitted_;
  } else if (refused_ < limits.max_connections) {
    admission = Admission::refused;
    ++refused_;
  } else {
    return Admission::dropped;
  }
  sessions_.emplace(session, std::make_pair(std::weak_ptr<Session>(shared), admission));
  return admission;
}

void JsonWebsocketServer::Transport::forget(Session* session) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  if (found->second.second == Admission::admitted)
    --admitted_;
  else
    --refused_;
  sessions_.erase(found);
}

// ---------------------------------------------------------------------------------------------
// The server

JsonWebsocketServer::JsonWebsocketServer(const std::string& address, std::uint32_t port, const std::string& endpoint)
    : transport(std::make_unique<Transport>(address, static_cast<std::uint16_t>(port), endpoint, registry)) {}

JsonWebsocketServer::~JsonWebsocketServer() { stop_listening(); }

bool JsonWebsocketServer::start_listening() {
  if (listener.joinable()) {
    if (transport->loop_running() || transport->on_loop_thread()) {
      std::cout << "Server is already listening on port " << transport->bound_port() << "." << std::endl;
      return false;
    }
    stop_listening();  // a loop stopped by one of its own handlers: join its threads and release it
  }
  if (!transport->endpoint_valid()) {
    std::cout << "Endpoint is not a valid regular expression: " << transport->endpoint_error() << std::endl;
    return false;
  }
  const std::uint16_t port = transport->configured_port();
  transport->listen_error.clear();
  if (!is_port_available("localhost", port)) {
    std::cout << "Port " << port << " is unavailable." << std::endl;
    // Something listens on it: binding it would fail so.
    transport->listen_error = std::strerror(EADDRINUSE);
    return false;
  }
  transport->prepare();
  std::promise<bool> started;
  std::future<bool> listening = started.get_future();
  // The handle is stored before the thread runs a handler, which may read it (stopping its server).
  detail::start_member_thread(listener,
                              [this, started = std::move(started)]() mutable { transport->run(std::move(started)); });
  if (listening.get()) return true;
  // Binding or listening failed: the thread has written its line and ended.
  listener.join();
  transport->close_all();
  return false;
}

void JsonWebsocketServer::stop_listening() {
  if (!listener.joinable()) return;
  if (transport->on_loop_thread()) {
    // Called from a handler: the loop ends after this call; a later stop_listening,
    // start_listening or the destructor joins the threads and closes the connections.
    transport->stop_loop();
    return;
  }
  // From outside: the answers already given leave first, for a short while.
  if (transport->loop_running())
    transport->in_hand.wait_until_none(std::min(transport->limits.write_timeout, detail::kAnswersLeaveWithin));
  transport->stop_loop();
  listener.join();
  transport->close_all();
}

bool JsonWebsocketServer::bind_method(const std::string& name, MethodHandler handler,
                                      const std::vector<ArgPair>& arguments) {
  if (listener.joinable()) return detail::refuse_bind_while_listening(name);
  return registry.bind_method(name, std::move(handler), arguments);
}

bool JsonWebsocketServer::bind_async_method(const std::string& name, AsyncMethodHandler handler,
                                            const std::vector<ArgPair>& arguments) {
  if (listener.joinable()) return detail::refuse_bind_while_listening(name);
  return registry.bind_async_method(name, std::move(handler), arguments);
}

// The settings below are read unlocked by the event-loop threads: they change only while idle.
bool JsonWebsocketServer::refuse_change_while_listening() const {
  if (!listener.joinable()) return false;
  std::cout << "Cannot change the settings while the server is listening." << std::endl;
  return true;
}

void JsonWebsocketServer::set_limits(const ServerLimits& limits) {
  if (refuse_change_while_listening()) return;
  transport->limits = limits;
  transport->budget.set_capacity(limits.max_buffered_answer_bytes);
  registry.set_max_depth(limits.max_depth);
  registry.set_call_timeout(limits.call_timeout);
}

const ServerLimits& JsonWebsocketServer::limits() const { return transport->limits; }

void JsonWebsocketServer::set_allowed_origins(std::vector<std::string> origins) {
  if (refuse_change_while_listening()) return;
  transport->allowed_origins = std::move(origins);
}

void JsonWebsocketServer::set_allowed_hosts(std::vector<std::string> hosts) {
  if (refuse_change_while_listening()) return;
  transport->allowed_hosts = std::move(hosts);
}

bool JsonWebsocketServer::check_if_method_exists(const std::string& name) const {
  return registry.check_if_method_exists(name);
}

CheckResult JsonWebsocketServer::message_preprocessing(json& message) {
  return detail::MethodRegistry::message_preprocessing(message);
}

bool JsonWebsocketServer::check_arguments(json& request, const std::vector<ArgPair>& arguments, json& response) {
  return detail::MethodRegistry::check_arguments(request, arguments, response);
}

std::string JsonWebsocketServer::answer_message(const std::string& text) const {
  return registry.answer(text, detail::TransportTexts::websocket());
}

std::uint32_t JsonWebsocketServer::local_port() const { return transport->bound_port(); }

const std::string& JsonWebsocketServer::listen_error() const { return transport->listen_error; }

}  // namespace tolvek_utils
