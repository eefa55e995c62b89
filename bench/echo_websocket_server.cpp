// The WebSocket servers of the servers' benchmark that are built on Boost.Beast: ours
// (JsonWebsocketServer with the method "echo") and the floor, a minimal Beast server doing the same
// JSON work (parse the message, dump {"result": request}) with one strand per connection on as
// many threads as ours. "timed-floor" is the floor with Beast's own time-outs and pings set as our
// server sets them (Beast re-arms its timer on every read): a diagnostic of where time goes.
//   echo_websocket_server ours|floor|timed-floor   (prints "port N threads T", serves until standard input closes)
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_servers.h"
#include "tolvek_utils/json_websocket_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

class FloorSession : public std::enable_shared_from_this<FloorSession> {
 public:
  FloorSession(tcp::socket socket, bool timed) : ws_(std::move(socket)), timed_(timed) {}
  void start() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.auto_fragment(false);
      if (self->timed_) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = std::chrono::seconds(30);
        timeouts.keep_alive_pings = true;
        self->ws_.set_option(timeouts);
      }
      self->ws_.async_accept([self](const error_code& error) {
        if (!error) self->read();
      });
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](const error_code& error, std::size_t) {
      if (error) return;
      self->answer_ = echo_servers::websocket_answer(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(self->answer_), [self](const error_code& write_error, std::size_t) {
        if (!write_error) self->read();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string answer_;
  bool timed_;
};

void accept(tcp::acceptor& acceptor, asio::io_context& io, bool timed) {
  acceptor.async_accept(asio::make_strand(io), [&acceptor, &io, timed](const error_code& error, tcp::socket socket) {
    if (error) return;
    socket.set_option(tcp::no_delay(true));
    std::make_shared<FloorSession>(std::move(socket), timed)->start();
    accept(acceptor, io, timed);
  });
}

int run_floor(bool timed) {
  const unsigned threads = echo_servers::serving_threads();
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  accept(acceptor, io, timed);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  echo_servers::serve_until_stdin_closes(acceptor.local_endpoint().port(), threads);
  io.stop();
  for (std::thread& thread : pool) thread.join();
  return 0;
}

int run_ours() {
  tolvek_utils::JsonWebsocketServer server("127.0.0.1", 0, "");
  server.bind_method("echo", [](const nlohmann::json& request) { return request; }, {});
  if (!server.start_listening()) return 1;
  echo_servers::serve_until_stdin_closes(server.local_port(), echo_servers::serving_threads());
  server.stop_listening();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "ours") return run_ours();
  if (kind == "floor" || kind == "timed-floor") return run_floor(kind == "timed-floor");
  std::cerr << "usage: echo_websocket_server ours|floor|timed-floor" << std::endl;
  return 2;
}
