// websocketpp's server (on Asio, as many threads as our server runs) doing the same JSON work as
// the other WebSocket servers of the servers' benchmark.
//   echo_websocketpp_server   (prints "port N threads T", serves until standard input closes)
#include <thread>
#include <vector>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "echo_servers.h"

using Server = websocketpp::server<websocketpp::config::asio>;

int main() {
  const unsigned threads = echo_servers::serving_threads();
  Server server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  // As the Beast servers do: an answer leaves at once.
  server.set_open_handler([&server](websocketpp::connection_hdl connection) {
    boost::system::error_code ignored;
    server.get_con_from_hdl(connection)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_message_handler([&server](websocketpp::connection_hdl connection, Server::message_ptr message) {
    websocketpp::lib::error_code ignored;
    server.send(connection, echo_servers::websocket_answer(message->get_payload()), websocketpp::frame::opcode::text,
                ignored);
  });
  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  server.start_accept();
  websocketpp::lib::asio::error_code error;
  const unsigned port = server.get_local_endpoint(error).port();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&server] { server.run(); });
  echo_servers::serve_until_stdin_closes(port, threads);
  server.stop();
  for (std::thread& thread : pool) thread.join();
  return 0;
}
