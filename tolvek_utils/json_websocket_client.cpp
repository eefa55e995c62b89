// JSON over WebSocket client on Boost.Beast: one exchange (resolve, connect, opening handshake,
// request, answer, closing handshake) on the calling thread, cut short by the timer thread.
#include "tolvek_utils/json_websocket_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

// Asio stays inside the library: by default it gives its classes default visibility, and its
// template statics (service ids, call stacks) would leave the library as unique global symbols.
#define BOOST_ASIO_DISABLE_VISIBILITY
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tolvek_utils {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

class JsonWebsocketClient::Connection {
 public:
  Connection(const std::string& host, std::uint32_t port, const std::string& endpoint)
      : host_(host),
        service_(std::to_string(port)),
        // The Host header: host:port, a numeric IPv6 host in brackets.
        host_header_((host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + service_),
        path_("/" + endpoint) {}

  // Makes the event loop and stream of one exchange; before the timer thread starts, so that
  // the timer can always stop it.
  void prepare() {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange_ = std::make_unique<Exchange>();
  }

  // Runs the exchange on the calling thread until the loop has run dry or has been stopped.
  void run(const std::string& text, JsonWebsocketClient& client) {
    client_ = &client;
    text_ = &text;
    Exchange& x = *exchange_;
    try {
      x.resolver.async_resolve(
          host_, service_,
          [this](const error_code& error, const tcp::resolver::results_type& results) { on_resolve(error, results); });
    } catch (const std::exception& failure) {  // allocation: nothing was started
      std::cout << "json websocket client: " << failure.what() << std::endl;
      client.failed.store(true);
      return;
    }
    run_loop(x.io);
  }

  // Thread-safe: makes the loop of the running exchange return.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exchange_ != nullptr) exchange_->io.stop();
  }

  // With the timer thread joined: shuts the connection down in both directions, cancels what is
  // pending, lets the cancelled operations complete, and releases the exchange.
  void finish() {
    Exchange& x = *exchange_;
    x.finishing = true;
    error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(x.stream).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    x.resolver.cancel();
    x.io.restart();
    run_loop(x.io);
    std::lock_guard<std::mutex> lock(mutex_);
    exchange_.reset();
  }

 private:
  struct Exchange {
    asio::io_context io{1};
    tcp::resolver resolver{io};
    websocket::stream<beast::tcp_stream> stream{io};
    beast::flat_buffer buffer;
    bool finishing = false;  // the operations still pending are being cancelled: no more lines
  };

  void run_loop(asio::io_context& io) {
    try {
      io.run();
    } catch (const std::exception& failure) {
      // Only the standard library's own failures (allocation) get here; the exchange ends.
      std::cout << "json websocket client: " << failure.what() << std::endl;
      if (client_ != nullptr) client_->failed.store(true);
    }
  }

  void on_resolve(const error_code& error, const tcp::resolver::results_type& results) {
    if (error) return connection_error(error);
    beast::get_lowest_layer(exchange_->stream)
        .async_connect(results,
                       [this](const error_code& connect_error, const tcp::endpoint&) { on_connect(connect_error); });
  }

  void on_connect(const error_code& error) {
    if (error) return connection_error(error);
    Exchange& x = *exchange_;
    error_code ignored;
    beast::get_lowest_layer(x.stream).socket().set_option(tcp::no_delay(true), ignored);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    x.stream.set_option(timeouts);
    x.stream.read_message_max(0);   // no limit
    x.stream.auto_fragment(false);  // the request leaves as one frame
    x.stream.async_handshake(host_header_, path_, [this](const error_code& handshake_error) {
      if (handshake_error) return connection_error(handshake_error);
      exchange_->stream.text(true);
      exchange_->stream.async_write(asio::buffer(*text_), [this](const error_code& write_error, std::size_t) {
        if (write_error) return connection_error(write_error);
        exchange_->stream.async_read(exchange_->buffer,
                                     [this](const error_code& read_error, std::size_t) { on_answer(read_error); });
      });
    });
  }

  void on_answer(const error_code& error) {
    if (error) return connection_error(error);
    Exchange& x = *exchange_;
    take_answer(beast::buffers_to_string(x.buffer.data()));
    x.stream.async_close(websocket::close_code::normal, [this](const error_code& close_error) {
      if (close_error) connection_error(close_error);
    });
  }

  void take_answer(const std::string& text) {
    JsonWebsocketClient& client = *client_;
    try {
      client.response = json::parse(text);
    } catch (const json::exception& failure) {
      // A parse error, or a number beyond the range of a double.
      std::cout << "json websocket client: Answer is not JSON: " << failure.what() << std::endl;
      client.failed.store(true);
      return;
    }
    const json& answer = client.response;
    if (!answer.is_object() || !answer.contains("error")) return;
    client.failed.store(true);
    if (answer.contains("result"))
      std::cout << answer.at("result").dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    else
      std::cout << "Unknown error at json websocket server" << std::flush;
  }

  void connection_error(const error_code& error) {
    if (exchange_->finishing) return;
    std::cout << "json websocket client: Error: " << error.category().name() << ":" << error.value()
              << ", error message: " << error.message() << std::endl;
    client_->failed.store(true);
  }

  const std::string host_;
  const std::string service_;
  const std::string host_header_;
  const std::string path_;
  JsonWebsocketClient* client_ = nullptr;
  const std::string* text_ = nullptr;
  std::mutex mutex_;  // guards exchange_ against the timer thread's stop
  std::unique_ptr<Exchange> exchange_;
};

JsonWebsocketClient::JsonWebsocketClient(const std::string& host, std::uint32_t port, const std::string& endpoint)
    : connection(std::make_unique<Connection>(host, port, endpoint)) {}

JsonWebsocketClient::~JsonWebsocketClient() = default;

bool JsonWebsocketClient::send(const std::string& method, const json& request, double timeout) {
  std::string text;
  try {
    // The compact text of {"method": method, "request": request}, keys in ascending order.
    text = "{\"method\":" + json(method).dump() + ",\"request\":" + request.dump() + "}";
  } catch (const json::type_error& error) {  // text that is not UTF-8 cannot go out as JSON
    std::cout << "json websocket client: " << error.what() << std::endl;
    return false;
  }
  failed.store(false);
  done.store(false);
  timed_out.store(false);
  connection->prepare();
  timer = std::thread(&JsonWebsocketClient::wait_for_timeout, this, timeout);
  connection->run(text, *this);
  done.store(true);
  timer.join();
  connection->finish();
  return !failed.load() && !timed_out.load();
}

void JsonWebsocketClient::get_response(json& out) const { out = response; }

void JsonWebsocketClient::wait_for_timeout(double timeout) {
  if (!(timeout >= 0)) return;  // negative (or NaN): no time-out
  using Clock = std::chrono::steady_clock;
  constexpr double kLongest = 1e15;  // milliseconds; longer limits are no limit in practice
  const double millis = std::floor(std::min(timeout * 1000.0, kLongest));
  const auto limit = std::chrono::milliseconds(static_cast<long long>(millis));
  const Clock::time_point start = Clock::now();
  while (!done.load() && Clock::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Timed out when the clock, not the end of the exchange, ended the wait; the limit reached
  // exactly counts, so a time-out of 0 always times out.
  if (!done.load()) timed_out.store(true);
  connection->stop();
}

bool JsonWebsocketClient::call_method(const std::string& host, std::uint32_t port, const std::string& endpoint,
                                      const std::string& method, const json& request, json& out, double timeout) {
  JsonWebsocketClient client(host, port, endpoint);
  const bool result = client.send(method, request, timeout);
  client.get_response(out);
  return result;
}

}  // namespace tolvek_utils
