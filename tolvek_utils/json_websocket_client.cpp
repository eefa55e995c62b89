// JSON over WebSocket client on Boost.Beast: one exchange (resolve, connect, opening handshake,
// request, answer, closing handshake) on the calling thread, bounded as a whole by a deadline
// timer on the same event loop.
#include "tolvek_utils/json_websocket_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "tolvek_utils/detail/json_bounds.h"

// Asio stays inside the library: by default it gives its classes default visibility, and its
// template statics (service ids, call stacks) would leave the library as unique global symbols.
#define BOOST_ASIO_DISABLE_VISIBILITY
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tolvek_utils {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// The time-out in seconds as a duration; nothing for a negative (or NaN) one, which waits
// without limit. Longer limits than about thirty years are no limit in practice.
std::optional<std::chrono::milliseconds> limit_of(double timeout) {
  if (!(timeout >= 0)) return std::nullopt;
  constexpr double kLongest = 1e12;  // milliseconds
  return std::chrono::milliseconds(static_cast<long long>(std::floor(std::min(timeout * 1000.0, kLongest))));
}

// How long a call that has its answer waits for the server's reply to its close.
constexpr std::chrono::seconds kCloseTime{1};

}  // namespace

class JsonWebsocketClient::Connection {
 public:
  Connection(const std::string& host, std::uint32_t port, const std::string& endpoint)
      : host_(host),
        service_(std::to_string(port)),
        // The Host header: host:port, a numeric IPv6 host in brackets.
        host_header_((host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + service_),
        path_("/" + endpoint) {}

  // Makes the event loop and stream of one exchange.
  void prepare() {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange_ = std::make_unique<Exchange>();
  }

  // Runs the exchange on the calling thread until the loop has run dry or the deadline has cut
  // it short.
  void run(const std::string& text, std::optional<std::chrono::milliseconds> limit, std::size_t max_answer_bytes,
           JsonWebsocketClient& client) {
    client_ = &client;
    text_ = &text;
    max_answer_bytes_ = max_answer_bytes;
    Exchange& x = *exchange_;
    try {
      if (limit) arm_deadline(*limit);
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

  // Thread-safe: ends the running exchange as the deadline does.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exchange_ != nullptr) asio::post(exchange_->io, [this] { on_deadline(); });
  }

  // After the loop has returned: releases the exchange; destroying its loop drops the handlers
  // of whatever the deadline cut short.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange_.reset();
  }

 private:
  struct Exchange {
    asio::io_context io{1};
    asio::steady_timer deadline{io};
    tcp::resolver resolver{io};
    websocket::stream<beast::tcp_stream> stream{io};
    beast::flat_buffer buffer;
    bool deadline_armed = false;
    bool answered = false;  // the answer is in: whatever happens at closing is no failure
    bool ending = false;    // cut short: the operations still pending report nothing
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

  void arm_deadline(std::chrono::steady_clock::duration after) {
    Exchange& x = *exchange_;
    x.deadline_armed = true;
    x.deadline.expires_after(after);
    x.deadline.async_wait([this](const error_code& error) {
      if (!error) on_deadline();
    });
  }

  // The whole call's time is up (or stop was called): a call without its answer has timed out;
  // everything pending is abandoned and the loop returns at once.
  void on_deadline() {
    Exchange& x = *exchange_;
    if (x.ending) return;
    x.ending = true;
    if (!x.answered) client_->timed_out.store(true);
    error_code ignored;
    beast::get_lowest_layer(x.stream).socket().close(ignored);
    x.resolver.cancel();
    x.io.stop();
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
    // The deadline bounds the exchange; Beast's own timers stay off.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    x.stream.set_option(timeouts);
    // A longer answer is refused from its frame header, before its payload is read.
    x.stream.read_message_max(max_answer_bytes_);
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
    x.answered = true;
    take_answer(beast::buffers_to_string(x.buffer.data()));
    x.buffer.consume(x.buffer.size());
    // The closing handshake; its outcome no longer matters, and a peer that does not answer the
    // close is given at most kCloseTime.
    if (!x.deadline_armed || x.deadline.expiry() > std::chrono::steady_clock::now() + kCloseTime)
      arm_deadline(kCloseTime);
    x.stream.async_close(websocket::close_code::normal, [this](const error_code&) {
      Exchange& y = *exchange_;
      y.ending = true;
      y.deadline.cancel();
    });
  }

  void take_answer(const std::string& text) {
    JsonWebsocketClient& client = *client_;
    json answer;
    try {
      answer = detail::parse_within_depth(text, kMaxAnswerDepth);
    } catch (const json::exception& failure) {
      // A parse error (too deep included), or a number beyond the range of a double.
      std::cout << "json websocket client: Answer is not JSON: " << failure.what() << std::endl;
      client.failed.store(true);
      return;
    }
    client.response = std::move(answer);
    const json& response = client.response;
    if (!response.is_object() || !response.contains("error")) return;
    client.failed.store(true);
    if (response.contains("result"))
      std::cout << response.at("result").dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    else
      std::cout << "Unknown error at json websocket server" << std::flush;
  }

  void connection_error(const error_code& error) {
    Exchange& x = *exchange_;
    if (x.ending || x.answered) return;
    std::cout << "json websocket client: Error: " << error.category().name() << ":" << error.value()
              << ", error message: " << error.message() << std::endl;
    client_->failed.store(true);
    // Nothing else is worth waiting for.
    x.ending = true;
    x.deadline.cancel();
  }

  const std::string host_;
  const std::string service_;
  const std::string host_header_;
  const std::string path_;
  JsonWebsocketClient* client_ = nullptr;
  const std::string* text_ = nullptr;
  std::size_t max_answer_bytes_ = 0;
  std::mutex mutex_;  // guards exchange_ against stop from another thread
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
  timed_out.store(false);
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    done.store(false);
  }
  connection->prepare();
  connection->run(text, limit_of(timeout), max_answer_bytes, *this);
  connection->finish();
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    done.store(true);
  }
  done_changed.notify_all();
  return !failed.load() && !timed_out.load();
}

void JsonWebsocketClient::get_response(json& out) const { out = response; }

void JsonWebsocketClient::set_max_answer_bytes(std::size_t bytes) { max_answer_bytes = bytes; }

void JsonWebsocketClient::wait_for_timeout(double timeout) {
  const std::optional<std::chrono::milliseconds> limit = limit_of(timeout);
  if (!limit) return;
  std::unique_lock<std::mutex> lock(done_mutex);
  if (done_changed.wait_for(lock, *limit, [&] { return done.load(); })) return;
  lock.unlock();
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
