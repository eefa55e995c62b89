// JSON over WebSocket server on Boost.Beast: the listening socket, the ten event-loop threads, one
// session object per connection (HTTP upgrade with the endpoint check, then read, answer, write)
// and the shutdown of every connection when listening stops.
#include "tolvek_utils/json_websocket_server.h"

#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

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

constexpr int kEventLoopThreads = 10;
constexpr std::chrono::seconds kHandshakeTimeout{5};
// Pause before accepting again after a failed accept (no descriptors left, say), so that the
// loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};

// "category:number, error message: text", the form every error line of the transport ends in.
std::string describe(const error_code& error) {
  std::ostringstream text;
  text << "Error: " << error.category().name() << ":" << error.value() << ", error message: " << error.message();
  return text.str();
}

// Lines from several event-loop threads: each goes out in one piece, so that none is cut into another.
void print_line(const std::string& line) { std::cout << (line + "\n") << std::flush; }

// The request target without its query: "/echo?x=1" is matched as "/echo".
std::string path_of(beast::string_view target) {
  const std::size_t query = target.find('?');
  return std::string(query == beast::string_view::npos ? target : target.substr(0, query));
}

}  // namespace

class JsonWebsocketServer::Transport {
 public:
  Transport(const std::string& address, std::uint16_t port, const std::string& endpoint,
            const detail::MethodRegistry& registry);

  std::uint16_t configured_port() const { return port_; }
  std::uint16_t bound_port() const { return bound_port_.load(); }
  bool endpoint_valid() const { return endpoint_pattern_.has_value(); }
  const std::string& endpoint_error() const { return endpoint_error_; }

  // Makes a fresh event loop and listening socket for one run; called before the listener starts.
  void prepare();
  // Body of the listener thread: bind, listen, report the outcome through `started`, then run the
  // event loop on this thread and nine more until it is stopped.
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
  std::string answer(const std::string& text) const {
    return registry_.answer(text, detail::TransportTexts::websocket());
  }

  class Session;
  void remember(Session* session, const std::shared_ptr<Session>& shared);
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

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_retry_;
  std::atomic<std::uint16_t> bound_port_{0};

  std::mutex sessions_mutex_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

namespace {
// The transport whose event loop the current thread runs, if any.
thread_local const void* serving_transport = nullptr;
}  // namespace

// One connection: owns its stream and buffer, and lives as long as one of its operations is pending.
// All its handlers run on the connection's strand, and it reads the next message only after the
// answer to the last one was written, so its messages are answered one at a time, in order, and
// no write overlaps another.
class JsonWebsocketServer::Transport::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Transport& server) : stream_(std::move(socket)), server_(server) {}
  ~Session() { server_.forget(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    server_.remember(this, shared_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_upgrade_request(); });
  }

  // Only while no event-loop thread runs.
  void shut_down() {
    error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  void read_upgrade_request() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    http::async_read(
        beast::get_lowest_layer(stream_), buffer_, request_,
        [self = shared_from_this()](const error_code& error, std::size_t) { self->on_upgrade_request(error); });
  }

  void on_upgrade_request(const error_code& error) {
    // A peer that closes before sending anything (a port probe, say) has not been a connection.
    if (error == http::error::end_of_stream) return;
    if (error) return connection_error(error);
    if (!server_.path_matches(path_of(request_.target()))) return refuse_path();

    beast::get_lowest_layer(stream_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_.set_option(timeouts);
    stream_.read_message_max(0);   // no limit
    stream_.auto_fragment(false);  // every answer leaves as one frame
    stream_.async_accept(request_, [self = shared_from_this()](const error_code& accept_error) {
      if (accept_error) return self->connection_error(accept_error);
      self->request_ = {};
      self->read_message();
    });
  }

  void refuse_path() {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, request_.version());
    response->set(http::field::content_type, "text/plain");
    response->keep_alive(false);
    response->body() = "Not Found\n";
    response->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    http::async_write(beast::get_lowest_layer(stream_), *response,
                      [self = shared_from_this(), response](const error_code& error, std::size_t) {
                        if (error) return;
                        error_code ignored;
                        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  void read_message() {
    stream_.async_read(buffer_,
                       [self = shared_from_this()](const error_code& error, std::size_t) { self->on_message(error); });
  }

  void on_message(const error_code& error) {
    if (error == websocket::error::closed) return;  // the closing handshake: a normal end
    if (error) return connection_error(error);
    try {
      reply_ = server_.answer(beast::buffers_to_string(buffer_.data()));
    } catch (const std::exception& failure) {
      // Only the standard library's own failures (allocation) get here; the peer would wait for
      // an answer that does not come, so the connection ends.
      std::cout << "Server: Could not answer a message in connection " << static_cast<const void*>(this) << ": "
                << failure.what() << std::endl;
      return;
    }
    buffer_.consume(buffer_.size());
    stream_.text(true);
    stream_.async_write(asio::buffer(reply_), [self = shared_from_this()](const error_code& write_error, std::size_t) {
      if (write_error) {
        print_line("Server: Error sending message. " + describe(write_error));
        return;
      }
      self->read_message();
    });
  }

  void connection_error(const error_code& error) const {
    std::ostringstream identity;
    identity << static_cast<const void*>(this);
    print_line("Server: Error in connection " + identity.str() + ". " + describe(error));
  }

  websocket::stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::string reply_;
  Transport& server_;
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
  io_ = std::make_unique<asio::io_context>(kEventLoopThreads);
  acceptor_ = std::make_unique<tcp::acceptor>(asio::make_strand(*io_));
  accept_retry_ = std::make_unique<asio::steady_timer>(acceptor_->get_executor());
}

void JsonWebsocketServer::Transport::run(std::promise<bool> started) {
  const auto fail = [&](const char* operation, const error_code& error) {
    std::cout << operation << ": " << error.message() << std::endl;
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
  workers.reserve(kEventLoopThreads - 1);
  for (int i = 0; i < kEventLoopThreads - 1; ++i) workers.emplace_back([this] { run_loop(); });
  started.set_value(true);  // all ten threads exist when start_listening returns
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
      std::cout << "Server: " << failure.what() << std::endl;
    }
  }
  serving_transport = nullptr;
}

void JsonWebsocketServer::Transport::accept() {
  acceptor_->async_accept(asio::make_strand(*io_), [this](const error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      print_line("Server: Error accepting a connection. " + describe(error));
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
  std::unordered_map<Session*, std::weak_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    open.swap(sessions_);
  }
  // Outside the lock: a session whose last reference goes here forgets itself under it.
  for (auto& entry : open)
    if (const std::shared_ptr<Session> session = entry.second.lock()) session->shut_down();
}

void JsonWebsocketServer::Transport::close_all() {
  shut_down_connections();
  // Destroying the loop destroys the handlers of the pending operations, and with them the last
  // references to the sessions; the timer and acceptor go first, since they use the loop.
  accept_retry_.reset();
  acceptor_.reset();
  io_.reset();
}

void JsonWebsocketServer::Transport::remember(Session* session, const std::shared_ptr<Session>& shared) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  sessions_.emplace(session, shared);
}

void JsonWebsocketServer::Transport::forget(Session* session) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  sessions_.erase(session);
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
  if (!is_port_available("localhost", port)) {
    std::cout << "Port " << port << " is unavailable." << std::endl;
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
  transport->stop_loop();
  // Called from a handler: the loop ends after this call; a later stop_listening, start_listening
  // or the destructor joins the threads and closes the connections.
  if (transport->on_loop_thread()) return;
  listener.join();
  transport->close_all();
}

bool JsonWebsocketServer::bind_method(const std::string& name, MethodHandler handler,
                                      const std::vector<ArgPair>& arguments) {
  if (listener.joinable()) return detail::refuse_bind_while_listening(name);
  return registry.bind_method(name, std::move(handler), arguments);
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

std::string JsonWebsocketServer::answer_message(const std::string& text) const { return transport->answer(text); }

std::uint32_t JsonWebsocketServer::local_port() const { return transport->bound_port(); }

}  // namespace tolvek_utils
