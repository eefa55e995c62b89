// The load client of the servers' benchmark for WebSocket: C connections, each on its own thread,
// each sending the echo call and waiting for its whole answer before the next (closed loop). The
// same client for every server, so that the servers' figures differ by the servers alone.
//   websocket_load PORT CONNECTIONS (--seconds S | --messages M)
// prints "RESULT messages=N duration_us=D p50_us=P p99_us=Q errors=E"
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "echo_servers.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const nlohmann::json kRequest = {{"token", "call-0001"}, {"values", {1.5, 2.5, 3.5}}};
const std::string kMessage = nlohmann::json{{"method", "echo"}, {"request", kRequest}}.dump();
const std::string kAnswer = nlohmann::json{{"result", kRequest}}.dump();

struct Connection {
  std::vector<std::uint32_t> latencies_us;
  long errors = 0;
};

// One connection's loop until the deadline or the message count; a wrong or missing answer is an
// error that ends the connection.
void drive(std::uint16_t port, Clock::time_point until, long messages, Connection& result) {
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);
    beast::flat_buffer buffer;
    for (long sent = 0; messages > 0 ? sent < messages : Clock::now() < until; ++sent) {
      const Clock::time_point begin = Clock::now();
      ws.write(asio::buffer(kMessage));
      buffer.consume(buffer.size());
      ws.read(buffer);
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
      if (beast::buffers_to_string(buffer.data()) != kAnswer) {
        ++result.errors;
        return;
      }
      result.latencies_us.push_back(static_cast<std::uint32_t>(elapsed.count()));
    }
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  } catch (const std::exception& failure) {
    std::cerr << "connection failed: " << failure.what() << std::endl;
    ++result.errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: websocket_load PORT CONNECTIONS (--seconds S | --messages M)" << std::endl;
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int connections = std::max(1, std::atoi(argv[2]));
  const std::string mode = argv[3];
  const double amount = std::atof(argv[4]);
  const long messages = mode == "--messages" ? static_cast<long>(amount) : 0;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point until =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(amount));
  std::vector<Connection> results(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] { drive(port, until, messages, results[static_cast<std::size_t>(i)]); });
  for (std::thread& thread : threads) thread.join();
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);

  std::vector<std::uint32_t> all;
  long errors = 0;
  for (const Connection& connection : results) {
    all.insert(all.end(), connection.latencies_us.begin(), connection.latencies_us.end());
    errors += connection.errors;
  }
  std::sort(all.begin(), all.end());
  const auto percentile = [&all](double p) {
    return all.empty() ? 0u
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  std::printf("RESULT messages=%zu duration_us=%lld p50_us=%u p99_us=%u errors=%ld\n", all.size(),
              static_cast<long long>(duration.count()), percentile(0.50), percentile(0.99), errors);
  return errors == 0 ? 0 : 1;
}
