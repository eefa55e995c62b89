// Round trip of JsonUDPClient::call_method against JsonUDPServer on loopback, beside a raw UDP echo
// of the same datagram as the floor. Each reports median and p99 in microseconds and calls per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_udp.h"
#include "tolvek_utils/json_udp.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const json kRequest = {{"token", "call-0001"}, {"values", {1.5, 2.5, 3.5}}};
const std::string kDatagram = json{{"method", "echo"}, {"request", kRequest}}.dump();

using test_udp::LoopbackSocket;
using test_udp::set_receive_timeout;
constexpr std::chrono::microseconds kClientTimeout = std::chrono::seconds(1);

sockaddr_in loopback(std::uint16_t port) { return LoopbackSocket::make_address(port); }

// A thread that sends every datagram back unchanged, with the same 10 ms receive time-out as the server.
class RawEcho {
 public:
  RawEcho() : socket(std::chrono::milliseconds(10)) {
    thread = std::thread([this] {
      const int fd = socket.native_handle();
      std::vector<char> buffer(4096);
      while (running.load()) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (n < 0) continue;
        ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer),
                 peer_length);
      }
    });
  }
  ~RawEcho() {
    running.store(false);
    thread.join();
  }
  std::uint16_t port() const { return socket.port(); }

 private:
  LoopbackSocket socket;
  std::atomic<bool> running{true};
  std::thread thread;
};

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

template <typename Call>
void measure(benchmark::State& state, Call call) {
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

// The floor: one socket for the whole run, sendto and recvfrom of the same datagram.
void BM_RawEcho(benchmark::State& state) {
  RawEcho echo;
  const LoopbackSocket client(kClientTimeout);
  const int fd = client.native_handle();
  const sockaddr_in to = loopback(echo.port());
  std::vector<char> buffer(4096);
  measure(state, [&] {
    if (::sendto(fd, kDatagram.data(), kDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return false;
    return ::recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr) == static_cast<ssize_t>(kDatagram.size());
  });
}
BENCHMARK(BM_RawEcho)->UseRealTime()->MinTime(2.0);

// The raw echo with a socket opened, given its time-out and closed on every call, as the client does.
void BM_RawEchoSocketPerCall(benchmark::State& state) {
  RawEcho echo;
  const sockaddr_in to = loopback(echo.port());
  std::vector<char> buffer(4096);
  measure(state, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    set_receive_timeout(fd, kClientTimeout);
    bool ok =
        ::sendto(fd, kDatagram.data(), kDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
    ok = ok &&
         ::recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr) == static_cast<ssize_t>(kDatagram.size());
    ::close(fd);
    return ok;
  });
}
BENCHMARK(BM_RawEchoSocketPerCall)->UseRealTime()->MinTime(2.0);

// The method call: JsonUDPClient::call_method against a JsonUDPServer whose method echoes the request.
void BM_JsonUDPCallMethod(benchmark::State& state) {
  tolvek_utils::JsonUDPServer server(0);
  server.bind_method("echo", [](const json& request) { return request; }, {});
  if (!server.start_listening()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::uint32_t port = server.local_port();
  json out;
  measure(state, [&] { return tolvek_utils::JsonUDPClient::call_method("127.0.0.1", port, "echo", kRequest, out, 1); });
}
BENCHMARK(BM_JsonUDPCallMethod)->UseRealTime()->MinTime(2.0);

// The server alone: the same datagram from one persistent raw socket to a JsonUDPServer, so that the
// difference to BM_RawEcho is the server's parse, dispatch and serialisation.
void BM_JsonUDPServerRawClient(benchmark::State& state) {
  tolvek_utils::JsonUDPServer server(0);
  server.bind_method("echo", [](const json& request) { return request; }, {});
  if (!server.start_listening()) {
    state.SkipWithError("server did not start");
    return;
  }
  const LoopbackSocket client(kClientTimeout);
  const int fd = client.native_handle();
  const sockaddr_in to = loopback(static_cast<std::uint16_t>(server.local_port()));
  const std::string expected = json{{"result", kRequest}}.dump();
  std::vector<char> buffer(4096);
  measure(state, [&] {
    if (::sendto(fd, kDatagram.data(), kDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return false;
    return ::recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr) == static_cast<ssize_t>(expected.size());
  });
}
BENCHMARK(BM_JsonUDPServerRawClient)->UseRealTime()->MinTime(2.0);

// Raw echo and method call alternated in one loop, so that both see the same machine load; reports
// both medians and their ratio.
void BM_InterleavedCallVersusRawEcho(benchmark::State& state) {
  RawEcho echo;
  tolvek_utils::JsonUDPServer server(0);
  server.bind_method("echo", [](const json& request) { return request; }, {});
  if (!server.start_listening()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::uint32_t port = server.local_port();
  const LoopbackSocket client(kClientTimeout);
  const int fd = client.native_handle();
  const sockaddr_in to = loopback(echo.port());
  std::vector<char> buffer(4096);
  std::vector<double> raw;
  std::vector<double> call;
  json out;
  for (auto _ : state) {
    auto start = Clock::now();
    ::sendto(fd, kDatagram.data(), kDatagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const bool raw_ok = ::recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr) > 0;
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    const bool call_ok = tolvek_utils::JsonUDPClient::call_method("127.0.0.1", port, "echo", kRequest, out, 1);
    call.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!raw_ok || !call_ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  if (raw.empty()) return;
  std::sort(raw.begin(), raw.end());
  std::sort(call.begin(), call.end());
  const double raw_median = raw[raw.size() / 2];
  const double call_median = call[call.size() / 2];
  state.counters["raw_median_us"] = raw_median;
  state.counters["call_median_us"] = call_median;
  state.counters["raw_p99_us"] = raw[raw.size() * 99 / 100];
  state.counters["call_p99_us"] = call[call.size() * 99 / 100];
  state.counters["ratio"] = call_median / raw_median;
}
BENCHMARK(BM_InterleavedCallVersusRawEcho)->UseRealTime()->MinTime(3.0);

// The server's own work per datagram, without sockets.
void BM_ReadMessage(benchmark::State& state) {
  tolvek_utils::JsonUDPServer server(0);
  server.bind_method("echo", [](const json& request) { return request; }, {});
  for (auto _ : state) benchmark::DoNotOptimize(server.read_message(kDatagram));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMessage);

}  // namespace
