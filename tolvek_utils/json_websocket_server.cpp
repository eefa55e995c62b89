// JSON over WebSocket server on Boost.Beast, on the network servers' core (detail/http_server.h),
// which listens, runs the event-loop threads, accepts with the connection cap, tracks the
// connections and stops them. What is the WebSocket's own is here: the upgrade request with the
// endpoint, Host and Origin checks, the handshake, then one message read, answered and written
// after another, the pings, and the close.
#include "tolvek_utils/json_websocket_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include "tolvek_utils/console.h"
#include "tolvek_utils/detail/allow_list.h"
#include "tolvek_utils/detail/answer_budget.h"
#include "tolvek_utils/detail/answers_in_hand.h"
#include "tolvek_utils/detail/http_server.h"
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
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// A refusal of an upgrade request: its status and a short text, and the connection closes.
detail::HttpResponse refusal_text(http::status status, unsigned version, const char* body) {
  detail::HttpResponse response(status, version);
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(false);
  response.body() = body;
  response.prepare_payload();
  return response;
}

}  // namespace

// The WebSocket service of the core: its endpoint, its methods and its answer budget, and a
// session of its own for every connection the core accepts.
class JsonWebsocketServer::Transport final : public detail::HttpService {
 public:
  Transport(const std::string& address, std::uint16_t port, const std::string& endpoint,
            const detail::MethodRegistry& registry);

  std::uint16_t configured_port() const { return port_; }
  const std::string& address() const { return address_; }
  bool endpoint_valid() const { return endpoint_pattern_.has_value(); }
  const std::string& endpoint_error() const { return endpoint_error_; }

  // The upgrade request of a path that is not the endpoint gets 404; two Host fields 400; a Host
  // or an Origin not allowed 403.
  std::optional<detail::HttpResponse> refusal(const detail::HttpRequest& request,
                                              const detail::HttpRules& rules) const override;
  // Not called: every connection has a session of this service's own, which answers its messages.
  void answer(detail::HttpRequest, std::function<void(detail::HttpResponse)>,
              std::shared_ptr<JsonRPCCallContext>) const override {}
  detail::AnswerBudget& budget() const override { return budget_; }
  std::shared_ptr<detail::ServedConnection> own_session(tcp::socket& socket,
                                                        const std::shared_ptr<detail::ServingRun>& run,
                                                        bool past_cap) const override;
  // As many connections past the cap as the cap itself read their upgrade request and get 503;
  // the others are closed at once.
  std::size_t sessions_past_cap(const ServerLimits& limits) const override { return limits.max_connections; }
  void turn_away(tcp::socket& socket) const override;
  void accept_failed(const error_code& error) const override;

  std::string busy_reply(const ServerLimits& limits) const {
    return json{{"result", "Server busy: answers of " + std::to_string(limits.max_buffered_answer_bytes) +
                               " bytes are waiting to be sent; the message was not run. Try again."},
                {"error", true}}
        .dump();
  }
  const detail::MethodRegistry& registry() const { return registry_; }

  // The bound port while listening.
  std::atomic<std::uint16_t> bound_port{0};
  // Why the last start did not listen (the system's text).
  std::string listen_error;

  class Session;

 private:
  std::string address_;
  std::uint16_t port_;
  std::optional<std::regex> endpoint_pattern_;
  std::string endpoint_error_;
  const detail::MethodRegistry& registry_;
  // Every answer of this server's connections from its making until it has gone out.
  mutable detail::AnswerBudget budget_;

 public:
  // The listening socket, the threads and the connections; its rules are the server's settings,
  // read unlocked by the event-loop threads (changed only while idle). Last: its stop ends the
  // sessions, which use the rest.
  detail::HttpServerCore core{*this};
};

// One connection: owns its stream and buffer, and lives as long as one of its operations is pending
// (or a completion it is posted holds it). All its handlers run on its loop's one thread, and it
// keeps its slot in the core's session set until it ends. It reads the next message only after the
// answer to the last one was written, so its messages are answered one at a time, in order, no
// write overlaps another, and at most one answer per connection is held. One timer bounds what
// the connection is waiting for: the next message (idle time-out), an asynchronous method's
// completion (call time-out) or the peer taking the answer (write time-out).
class JsonWebsocketServer::Transport::Session final : public detail::ServedConnection,
                                                      public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<detail::ServingRun> run, const Transport& server, bool past_cap)
      : run_(std::move(run)),
        stream_(std::move(socket)),
        watchdog_(stream_.get_executor()),
        server_(server),
        limits_(run_->rules.limits),
        past_cap_(past_cap) {}
  ~Session() override { run_->release(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_upgrade_request(); });
  }

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  // A stop from a handler: a connection waiting for its next message (or still before its
  // handshake) ends now, one with a call or an answer under way after that answer has gone out.
  void drain() override {
    if (waiting_ != Waiting::completion && waiting_ != Waiting::write) end();
  }

  // Only while no event-loop thread runs.
  void shut_down() override { end(); }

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
    if (std::optional<detail::HttpResponse> refusal = server_.refusal(request, run_->rules))
      return refuse(std::move(*refusal));
    if (past_cap_)
      return refuse(refusal_text(http::status::service_unavailable, request.version(), "Too many connections\n"));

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

  void refuse(detail::HttpResponse refusal) {
    auto response = std::make_shared<detail::HttpResponse>(std::move(refusal));
    wait_for(Waiting::upgrade, limits_.write_timeout);
    http::async_write(stream_.next_layer(), *response,
                      [self = shared_from_this(), response](const error_code& error, std::size_t) {
                        self->stop_waiting();
                        if (error) return;
                        error_code ignored;
                        self->stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  // Sets the deadline of what the connection now waits for, on the lazily moved one timer: the
  // usual sequence (message, answer, message, ...) costs no timer operation per message.
  void wait_for(Waiting what, std::chrono::milliseconds limit) {
    waiting_ = what;
    ++phase_;
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + limit;
    if (what == Waiting::message) heard(now);
    watch();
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

  void watch() {
    watchdog_.wake_by(
        next_deadline(), *this,
        [this] {
          return waiting_ == Waiting::nothing ? std::chrono::steady_clock::time_point::max() : next_deadline();
        },
        [this] { on_time_out(); });
  }

  // The keep-alive deadline of a connection waiting for a message has passed.
  void keep_alive() {
    // Silent through a whole ping interval after the ping: the peer is gone.
    if (pinged_ || ping_in_flight_) return end();
    heard();
    pinged_ = true;
    ping_in_flight_ = true;
    stream_.async_ping({}, [self = shared_from_this()](const error_code&) { self->ping_in_flight_ = false; });
    watch();
  }

  // Ends the connection: its pending operations end with an error.
  void end() {
    error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
    stop_waiting();
  }

  // The connection has ended: the timer must not keep the session alive.
  void stop_waiting() {
    waiting_ = Waiting::nothing;
    ++phase_;
    watchdog_.cancel();
  }

  void on_time_out() {
    switch (waiting_) {
      case Waiting::upgrade: {
        // The upgrade request did not come whole, or the refusal was not taken, in time.
        connection_error(beast::error::timeout);
        return end();
      }
      case Waiting::message:
        if (std::chrono::steady_clock::now() < deadline_) return keep_alive();
        // Nothing came for the idle time: a normal close, which ends the pending read.
        waiting_ = Waiting::nothing;
        // One write at a time: a peer that does not even take the ping is dropped instead.
        if (ping_in_flight_) return end();
        stream_.async_close(websocket::close_reason(websocket::close_code::going_away, "idle"),
                            [self = shared_from_this()](const error_code&) {});
        return;
      case Waiting::completion:
        // The late completion finds another phase and is dropped.
        return write_answer(server_.registry().call_timeout_reply(method_));
      case Waiting::write: {
        // The peer does not take its answer: end the connection instead of holding it.
        queue_line("Server: Connection " + identity() + " did not take its answer in time; closing it.");
        return end();
      }
      case Waiting::nothing:
        return;
    }
  }

  void read_message() {
    if (run_->draining.load()) return end();  // stopped from a handler: the answer has gone out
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
    if (!server_.budget().has_room()) {
      // The server's answers fill its budget: this message is not run.
      buffer_.consume(buffer_.size());
      return write_answer(server_.busy_reply(limits_));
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
  // loop, for the call now waiting only. Holds the session weakly, so a completion that never
  // comes keeps nothing alive; dropped once the run's loops are gone or going.
  detail::MethodRegistry::Delivery completion_delivery() {
    const std::uint64_t phase = phase_ + 1;  // the phase wait_for(completion) is about to enter
    return [weak = weak_from_this(), phase](std::string reply) {
      const std::shared_ptr<Session> self = weak.lock();
      if (!self) return;
      self->run_->while_open([&] {
        asio::post(self->stream_.get_executor(),
                   [self, phase, reply = std::move(reply), hold = self->run_->in_hand.hold()]() mutable {
                     if (self->phase_ == phase && self->waiting_ == Waiting::completion)
                       self->write_answer(std::move(reply), std::move(hold));
                   });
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
    answer_hold_ = detail::BudgetHold::sending(server_.budget(), reply_.size());
    writing_ = hold.holds() ? std::move(hold) : run_->in_hand.hold();
    wait_for(Waiting::write, limits_.write_timeout);
    stream_.text(true);
    stream_.async_write(asio::buffer(reply_), [self = shared_from_this()](const error_code& write_error, std::size_t) {
      self->reply_ = std::string();  // no answer held between messages
      self->answer_hold_.reset();
      self->writing_.reset();
      if (write_error) {
        self->stop_waiting();
        if (!peer_left(write_error) && !self->run_->stopping.load())
          queue_line("Server: Error sending message. " + describe(write_error));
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
    // A stop from outside ends every connection: no error of theirs.
    if (peer_left(error) || run_->stopping.load()) return;
    queue_line("Server: Error in connection " + identity() + ". " + describe(error));
  }

  std::shared_ptr<detail::ServingRun> run_;  // first: the loop outlives the socket and timer
  // On the socket itself: the session's one timer bounds the upgrade, Beast's the handshake and
  // the pings, so the stream needs no timer of its own on every read and write.
  websocket::stream<tcp::socket> stream_;
  detail::LazyDeadline watchdog_;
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
  const Transport& server_;
  const ServerLimits& limits_;  // the run's
  const bool past_cap_;         // only to be refused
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

std::optional<detail::HttpResponse> JsonWebsocketServer::Transport::refusal(const detail::HttpRequest& request,
                                                                            const detail::HttpRules& rules) const {
  const unsigned version = request.version();
  if (!std::regex_match(path_of(request.target()), *endpoint_pattern_))
    return refusal_text(http::status::not_found, version, "Not Found\n");
  // A browser page of another site (or a rebound DNS name) must not reach the methods.
  const std::string_view host = view(request[http::field::host]);
  if (request.count(http::field::host) > 1) return refusal_text(http::status::bad_request, version, "Bad Request\n");
  if (!detail::host_allowed(host, rules.allowed_hosts))
    return refusal_text(http::status::forbidden, version, "Forbidden\n");
  if (request.count(http::field::origin) > 0 &&
      !detail::origin_allowed(view(request[http::field::origin]), host, rules.allowed_origins))
    return refusal_text(http::status::forbidden, version, "Forbidden\n");
  return std::nullopt;
}

std::shared_ptr<detail::ServedConnection> JsonWebsocketServer::Transport::own_session(
    tcp::socket& socket, const std::shared_ptr<detail::ServingRun>& run, bool past_cap) const {
  return std::make_shared<Session>(std::move(socket), run, *this, past_cap);
}

void JsonWebsocketServer::Transport::turn_away(tcp::socket& socket) const {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void JsonWebsocketServer::Transport::accept_failed(const error_code& error) const {
  queue_line("Server: Error accepting a connection. " + describe(error));
}

// ---------------------------------------------------------------------------------------------
// The server

JsonWebsocketServer::JsonWebsocketServer(const std::string& address, std::uint32_t port, const std::string& endpoint)
    : transport(std::make_unique<Transport>(address, static_cast<std::uint16_t>(port), endpoint, registry)) {}

JsonWebsocketServer::~JsonWebsocketServer() { stop_listening(); }

bool JsonWebsocketServer::start_listening() {
  detail::HttpServerCore& core = transport->core;
  if (core.has_threads()) {
    if (core.accepting() || core.on_own_thread()) {
      std::cout << "Server is already listening on port " << transport->bound_port.load() << "." << std::endl;
      return false;
    }
    stop_listening();  // a run stopped by one of its own handlers: join its threads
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
  // Numeric only: a name is not looked up. Empty: every local IPv4 address.
  error_code error;
  const asio::ip::address address = transport->address().empty() ? asio::ip::address(asio::ip::address_v4::any())
                                                                 : asio::ip::make_address(transport->address(), error);
  std::string step = "make_address";
  if (!error) {
    const std::uint16_t bound = core.start(address.to_string(), port, transport->listen_error, &step);
    transport->bound_port.store(bound);
    if (bound != 0) return true;
  } else {
    transport->listen_error = error.message();
  }
  std::cout << step << ": " << transport->listen_error << std::endl;
  return false;
}

// From a handler: stops accepting and lets the answers under way go out; a later stop_listening,
// start_listening or the destructor joins the threads. From outside: the answers already given
// leave first, for a short while, then every connection ends.
void JsonWebsocketServer::stop_listening() {
  transport->core.stop();
  transport->bound_port.store(0);
}

bool JsonWebsocketServer::bind_method(const std::string& name, MethodHandler handler,
                                      const std::vector<ArgPair>& arguments) {
  if (transport->core.has_threads()) return detail::refuse_bind_while_listening(name);
  return registry.bind_method(name, std::move(handler), arguments);
}

bool JsonWebsocketServer::bind_async_method(const std::string& name, AsyncMethodHandler handler,
                                            const std::vector<ArgPair>& arguments) {
  if (transport->core.has_threads()) return detail::refuse_bind_while_listening(name);
  return registry.bind_async_method(name, std::move(handler), arguments);
}

// The settings below are read unlocked by the event-loop threads: they change only while idle.
bool JsonWebsocketServer::refuse_change_while_listening() const {
  if (!transport->core.has_threads()) return false;
  std::cout << "Cannot change the settings while the server is listening." << std::endl;
  return true;
}

void JsonWebsocketServer::set_limits(const ServerLimits& limits) {
  if (refuse_change_while_listening()) return;
  transport->core.rules.limits = limits;
  transport->budget().set_capacity(limits.max_buffered_answer_bytes);
  registry.set_max_depth(limits.max_depth);
  registry.set_call_timeout(limits.call_timeout);
}

const ServerLimits& JsonWebsocketServer::limits() const { return transport->core.rules.limits; }

void JsonWebsocketServer::set_allowed_origins(std::vector<std::string> origins) {
  if (refuse_change_while_listening()) return;
  transport->core.rules.allowed_origins = std::move(origins);
}

void JsonWebsocketServer::set_allowed_hosts(std::vector<std::string> hosts) {
  if (refuse_change_while_listening()) return;
  transport->core.rules.allowed_hosts = std::move(hosts);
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

std::uint32_t JsonWebsocketServer::local_port() const { return transport->bound_port.load(); }

const std::string& JsonWebsocketServer::listen_error() const { return transport->listen_error; }

}  // namespace tolvek_utils
