// Throughput of the UDP stream on loopback with 63-value frames: a 10 kHz paced run that must lose
// nothing, an unpaced run for the ceiling, and the cost of building/sending and of classifying one frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "tolvek_utils/detail/udp_stream_frame.h"
#include "tolvek_utils/udp_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvek_utils::UDPStreamReceiver;
using tolvek_utils::UDPStreamSender;

const std::vector<double> kValues = [] {
  std::vector<double> v(63);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.001 * static_cast<double>(i);
  return v;
}();

bool wait_for(const std::atomic<long>& counter, long count, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (counter.load() < count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Sends `frames` frames at `rate_hz` (0: as fast as possible) and reports what arrived.
void run_stream(benchmark::State& state, double rate_hz, long frames) {
  std::atomic<long> received{0};
  UDPStreamReceiver receiver(0, 1024, 0, 100000, 1000000, [&](std::vector<double>& v) {
    if (v.size() == 63) received.fetch_add(1, std::memory_order_relaxed);
  });
  if (!receiver.connect()) {
    state.SkipWithError("receiver did not connect");
    return;
  }
  UDPStreamSender sender("127.0.0.1", receiver.local_port());
  if (!sender.connect()) {
    state.SkipWithError("sender did not connect");
    return;
  }
  // Establish the stream first so that every measured frame counts.
  sender.send(kValues);
  if (!wait_for(received, 1, std::chrono::milliseconds(2000))) {
    state.SkipWithError("no first frame");
    return;
  }

  long total_sent = 0;
  long total_received = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    received.store(0);
    const auto period = rate_hz > 0 ? std::chrono::duration<double>(1.0 / rate_hz) : std::chrono::duration<double>(0);
    const auto start = Clock::now();
    for (long i = 0; i < frames; ++i) {
      if (rate_hz > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
        while (Clock::now() < due) {
        }
      }
      sender.send(kValues);
    }
    const auto sent_at = Clock::now();
    wait_for(received, frames, std::chrono::milliseconds(500));
    seconds += std::chrono::duration<double>(sent_at - start).count();
    total_sent += frames;
    total_received += received.load();
  }
  receiver.disconnect();
  state.counters["sent_per_s"] = static_cast<double>(total_sent) / seconds;
  state.counters["received_fraction"] = static_cast<double>(total_received) / static_cast<double>(total_sent);
  state.counters["lost_frames"] = static_cast<double>(total_sent - total_received);
  state.counters["lost_by_counter"] = static_cast<double>(receiver.lost_packets());
}

void BM_Stream63Paced10kHz(benchmark::State& state) { run_stream(state, 10000.0, 20000); }
BENCHMARK(BM_Stream63Paced10kHz)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream63Unpaced(benchmark::State& state) { run_stream(state, 0.0, 50000); }
BENCHMARK(BM_Stream63Unpaced)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame built and handed to the kernel per iteration (nobody reads it; the datagrams are
// dropped unseen), sent by send(sender).
template <typename Send>
void send_to_sink(benchmark::State& state, Send send) {
  const int sink = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(sink, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
  UDPStreamSender sender("127.0.0.1", ntohs(address.sin_port));
  sender.connect();
  for (auto _ : state) benchmark::DoNotOptimize(send(sender));
  state.SetItemsProcessed(state.iterations());
  ::close(sink);
}

// From a vector, which the by-value form copies.
void BM_Send63(benchmark::State& state) {
  send_to_sink(state, [](UDPStreamSender& sender) { return sender.send(kValues); });
}
BENCHMARK(BM_Send63);

// From the caller's own storage, as a real-time loop sends each cycle: no copy, no allocation.
void BM_Send63FromArray(benchmark::State& state) {
  send_to_sink(state, [](UDPStreamSender& sender) { return sender.send(kValues.data(), kValues.size()); });
}
BENCHMARK(BM_Send63FromArray);

// Search, check and decoding of one received 63-value frame.
void BM_Classify63(benchmark::State& state) {
  std::vector<std::uint8_t> frame = {0x7F, 0x7F, 0x7F, 0x7F, 0, 252};
  frame.resize(6 + 252, 0x3F);
  for (int i = 0; i < 4; ++i) frame.push_back(0x7E);
  tolvek_utils::detail::StreamReceiveState receive_state;
  std::vector<double> values;
  std::ostringstream out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tolvek_utils::detail::classify_datagram(frame.data(), frame.size(), true, receive_state, values, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Classify63);

}  // namespace
