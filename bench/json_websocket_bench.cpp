// Request/answer round trips against JsonWebsocketServer on loopback, on one connection and on 16
// at once, interleaved with the same load on a plain Beast echo server with the same ten threads
// (the floor): messages per second, p50 and p99 of both, and their ratios. A third server, the
// floor that answers through the server's answer_message, tells the transport's share of the gap
// from the JSON work's. The client's cost: JsonWebsocketClient's one-connection call against the
// same exchange written directly on Beast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvek_utils/json_websocket_client.h"
#include "tolvek_utils/json_websocket_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const json kRequest = {{"token", "call-0001"}, {"values", {1.5, 2.5, 3.5}}};
const std::string kMessage = json{{"method", "echo"}, {"request", kRequest}}.dump();
const std::string kAnswer = json{{"result", kRequest}}.dump();

// The floor: a Beast echo server built like ours (one strand per connection, read, write the
// message back as one text frame, read again; ten threads) without the JSON work. Given a server,
// it answers with that server's answer_message instead of the message itself.
class EchoFloor {
 public:
  explicit EchoFloor(const tolvek_utils::JsonWebsocketServer* answerer = nullptr)
      : answerer_(answerer), acceptor_(asio::make_strand(io_)) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < 10; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoFloor() {
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket socket, const tolvek_utils::JsonWebsocketServer* answerer)
        : ws_(std::move(socket)), answerer_(answerer) {}
    void start() {
      asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
        self->ws_.auto_fragment(false);
        self->ws_.async_accept([self](const error_code& error) {
          if (!error) self->read();
        });
      });
    }

   private:
    void read() {
      ws_.async_read(buffer_, [self = shared_from_this()](const error_code& error, std::size_t) {
        if (error) return;
        self->ws_.text(true);
        if (self->answerer_ != nullptr) {
          self->reply_ = self->answerer_->answer_message(beast::buffers_to_string(self->buffer_.data()));
          self->buffer_.consume(self->buffer_.size());
          beast::ostream(self->buffer_) << self->reply_;
        }
        self->ws_.async_write(self->buffer_.data(), [self](const error_code& write_error, std::size_t) {
          if (write_error) return;
          self->buffer_.consume(self->buffer_.size());
          self->read();
        });
      });
    }
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    const tolvek_utils::JsonWebsocketServer* answerer_;
    std::string reply_;
  };

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](const error_code& error, tcp::socket socket) {
      if (error) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket), answerer_)->start();
      accept();
    });
  }

  const tolvek_utils::JsonWebsocketServer* answerer_;
  asio::io_context io_{10};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// A blocking client connection that sends the request and waits for the whole answer.
class Connection {
 public:
  Connection(asio::io_context& io, std::uint16_t port, const std::string& path) : ws_(io) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.auto_fragment(false);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    ws_.text(true);
  }
  ~Connection() {
    error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }
  // One round trip; false when the answer is not as long as expected.
  bool round_trip(std::size_t answer_size) {
    ws_.write(asio::buffer(kMessage));
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return buffer_.size() == answer_size;
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

enum Target { kFloor = 0, kOurs = 1, kFloorWithAnswer = 2 };
constexpr int kTargets = 3;

// A group of client threads, each with one connection to each server, that run batches of round
// trips together.
class Load {
 public:
  // ports: the floor, ours, the floor that answers.
  Load(int connections, const std::uint16_t (&ports)[kTargets]) {
    for (int i = 0; i < connections; ++i) threads_.emplace_back([this, &ports] { client(ports); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_ == static_cast<int>(threads_.size()); });
  }
  ~Load() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      ++generation_;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // `calls` round trips on every connection to the target; the batch's wall time in seconds,
  // each round trip's time in microseconds appended to `micros`.
  double run(Target target, int calls, std::vector<double>& micros) {
    const Clock::time_point start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target_ = target;
      calls_ = calls;
      running_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    changed_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    micros.insert(micros.end(), batch_micros_.begin(), batch_micros_.end());
    batch_micros_.clear();
    return seconds;
  }
  bool failed() const { return failed_.load(); }

 private:
  void client(const std::uint16_t (&ports)[kTargets]) {
    asio::io_context io;
    Connection floor(io, ports[kFloor], "/");
    Connection ours(io, ports[kOurs], "/bench");
    Connection floor_with_answer(io, ports[kFloorWithAnswer], "/");
    std::vector<double> micros;
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    changed_.notify_all();
    for (std::uint64_t seen = generation_;;) {
      changed_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (quit_) return;
      const Target target = target_;
      const int calls = calls_;
      lock.unlock();
      Connection& connection = target == kFloor ? floor : target == kOurs ? ours : floor_with_answer;
      const std::size_t answer_size = target == kFloor ? kMessage.size() : kAnswer.size();
      micros.clear();
      for (int i = 0; i < calls; ++i) {
        const Clock::time_point start = Clock::now();
        if (!connection.round_trip(answer_size)) failed_.store(true);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      lock.lock();
      batch_micros_.insert(batch_micros_.end(), micros.begin(), micros.end());
      if (--running_ == 0) changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::vector<double> batch_micros_;
  std::uint64_t generation_ = 0;
  int ready_ = 0;
  int running_ = 0;
  Target target_ = kFloor;
  int calls_ = 0;
  bool quit_ = false;
  std::atomic<bool> failed_{false};
};

double percentile(std::vector<double>& values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * fraction))];
}

// The three servers take turns batch by batch (the order rotated every iteration), so that all
// see the same load on a shared machine.
void BM_RoundTrips(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int calls = static_cast<int>(state.range(1));
  tolvek_utils::JsonWebsocketServer server("127.0.0.1", 0, "bench");
  server.bind_method("echo", [](const json& request) { return request; }, {});
  if (!server.start_listening()) {
    state.SkipWithError("server did not start");
    return;
  }
  EchoFloor floor;
  EchoFloor floor_with_answer(&server);
  const std::uint16_t ports[kTargets] = {floor.port(), static_cast<std::uint16_t>(server.local_port()),
                                         floor_with_answer.port()};
  Load load(connections, ports);
  std::vector<double> micros[kTargets];
  double seconds[kTargets] = {0, 0, 0};
  std::vector<double> warm_up;
  for (int target = 0; target < kTargets; ++target) load.run(static_cast<Target>(target), calls / 10 + 1, warm_up);
  int first = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTargets; ++i) {
      const int target = (first + i) % kTargets;
      seconds[target] += load.run(static_cast<Target>(target), calls, micros[target]);
    }
    first = (first + 1) % kTargets;
  }
  if (load.failed()) {
    state.SkipWithError("an answer had the wrong length");
    return;
  }
  double rate[kTargets];
  double p50[kTargets];
  for (int target = 0; target < kTargets; ++target) {
    rate[target] = static_cast<double>(micros[target].size()) / seconds[target];
    p50[target] = percentile(micros[target], 0.5);
  }
  state.counters["floor_msg_s"] = rate[kFloor];
  state.counters["ours_msg_s"] = rate[kOurs];
  state.counters["rate_ratio"] = rate[kOurs] / rate[kFloor];
  state.counters["floor_p50_us"] = p50[kFloor];
  state.counters["ours_p50_us"] = p50[kOurs];
  state.counters["p50_ratio"] = p50[kOurs] / p50[kFloor];
  state.counters["floor_p99_us"] = percentile(micros[kFloor], 0.99);
  state.counters["ours_p99_us"] = percentile(micros[kOurs], 0.99);
  // Ours against the floor doing the same JSON work: the transport's own share.
  state.counters["json_floor_msg_s"] = rate[kFloorWithAnswer];
  state.counters["json_floor_p50_us"] = p50[kFloorWithAnswer];
  state.counters["transport_p50_ratio"] = p50[kOurs] / p50[kFloorWithAnswer];
}
BENCHMARK(BM_RoundTrips)
    ->ArgNames({"connections", "calls"})
    ->Args({1, 2000})
    ->Args({16, 250})
    ->Iterations(21)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The server's own work per message (parse, dispatch, serialise), without sockets.
void BM_AnswerMessage(benchmark::State& state) {
  tolvek_utils::JsonWebsocketServer server("127.0.0.1", 0, "bench");
  server.bind_method("echo", [](const json& request) { return request; }, {});
  for (auto _ : state) benchmark::DoNotOptimize(server.answer_message(kMessage));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerMessage);

}  // namespace

// One call as JsonWebsocketClient makes it (resolve, connect, handshake, request, answer, close)
// written directly on Beast: the floor of the client's cost.
bool beast_call(std::uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  websocket::stream<tcp::socket> ws(io);
  error_code error;
  const auto results = resolver.resolve("127.0.0.1", std::to_string(port), error);
  if (error) return false;
  asio::connect(ws.next_layer(), results, error);
  if (error) return false;
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/bench", error);
  if (error) return false;
  ws.text(true);
  ws.write(asio::buffer(kMessage), error);
  beast::flat_buffer buffer;
  ws.read(buffer, error);
  if (error) return false;
  const bool right = buffer.size() == kAnswer.size();
  ws.close(websocket::close_code::normal, error);
  return right;
}

// Calls per second and p50 of JsonWebsocketClient::call_method against the Beast floor, the two
// taking turns batch by batch.
void BM_ClientCall(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  tolvek_utils::JsonWebsocketServer server("127.0.0.1", 0, "bench");
  server.bind_method("echo", [](const json& request) { return request; }, {});
  if (!server.start_listening()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::uint16_t port = static_cast<std::uint16_t>(server.local_port());
  std::vector<double> micros[2];
  double seconds[2] = {0, 0};
  bool failed = false;
  for (auto _ : state) {
    for (int target = 0; target < 2; ++target) {
      const Clock::time_point batch = Clock::now();
      for (int i = 0; i < calls; ++i) {
        const Clock::time_point start = Clock::now();
        json out;
        const bool ok = target == 0 ? beast_call(port)
                                    : tolvek_utils::JsonWebsocketClient::call_method("127.0.0.1", port, "bench", "echo",
                                                                                     kRequest, out, 5.0);
        failed |= !ok;
        micros[target].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      seconds[target] += std::chrono::duration<double>(Clock::now() - batch).count();
    }
  }
  if (failed) {
    state.SkipWithError("a call failed");
    return;
  }
  const double floor_rate = static_cast<double>(micros[0].size()) / seconds[0];
  const double client_rate = static_cast<double>(micros[1].size()) / seconds[1];
  state.counters["floor_calls_s"] = floor_rate;
  state.counters["client_calls_s"] = client_rate;
  state.counters["floor_p50_us"] = percentile(micros[0], 0.5);
  state.counters["client_p50_us"] = percentile(micros[1], 0.5);
  state.counters["p50_ratio"] = percentile(micros[1], 0.5) / percentile(micros[0], 0.5);
}
BENCHMARK(BM_ClientCall)->ArgNames({"calls"})->Args({200})->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
