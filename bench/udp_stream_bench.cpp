// Throughput of the UDP stream on loopback with 63-value frames: a 10 kHz paced run that must lose
// nothing, an unpaced run for the ceiling, the loss of an unpaced flood of 10^6 frames beside a
// raw recvmmsg receiver with the same buffer, and the cost of building/sending and of
// classifying one frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

// ---- an unpaced flood: the stream receiver's loss beside a raw receiver's ----

constexpr long kFloodFrames = 1000000;

// A bare receiver on the same socket settings as the stream receiver: a socket with the same
// SO_RCVBUF request, recvmmsg batches of the same size, and nothing done per datagram but a count.
class RawReceiver {
 public:
  explicit RawReceiver(std::size_t receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (receive_buffer > 0) {
      const int request = static_cast<int>(receive_buffer);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
    }
    int booked = 0;
    socklen_t booked_length = sizeof booked;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &booked, &booked_length);
    booked_ = booked;
    const timeval timeout{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawReceiver() {
    running_.store(false);
    thread_.join();
    ::close(fd_);
  }
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  int booked() const { return booked_; }
  std::atomic<long> received{0};

 private:
  void run() {
    constexpr std::size_t kSlots = UDPStreamReceiver::kBatchDatagrams;
    constexpr std::size_t kSize = 1024;
    std::vector<std::uint8_t> buffer(kSlots * kSize);
    std::vector<iovec> vectors(kSlots);
    std::vector<mmsghdr> batch(kSlots);
    while (running_.load()) {
      for (std::size_t i = 0; i < kSlots; ++i) {
        vectors[i] = iovec{buffer.data() + i * kSize, kSize};
        batch[i] = mmsghdr{};
        batch[i].msg_hdr.msg_iov = &vectors[i];
        batch[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, batch.data(), kSlots, MSG_WAITFORONE, nullptr);
      if (n > 0) received.fetch_add(n, std::memory_order_relaxed);
    }
  }

  int fd_ = -1;
  int booked_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Waits until the count stops growing for 100 ms (or reaches `all`, or 3 s pass).
long settle(const std::atomic<long>& counter, long all) {
  long last = -1;
  const auto end = Clock::now() + std::chrono::seconds(3);
  auto still_since = Clock::now();
  while (Clock::now() < end && counter.load() < all) {
    const long now = counter.load();
    if (now != last) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since > std::chrono::milliseconds(100)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return counter.load();
}

// 10^6 frames of 63 values as fast as one sender goes; the fraction that did not arrive.
double flood(std::uint16_t port, const std::atomic<long>& received) {
  UDPStreamSender sender("127.0.0.1", port);
  if (!sender.connect()) return 1.0;
  const long before = received.load();
  for (long i = 0; i < kFloodFrames; ++i) sender.send(kValues.data(), kValues.size());
  const long arrived = settle(received, before + kFloodFrames) - before;
  return 1.0 - static_cast<double>(arrived) / static_cast<double>(kFloodFrames);
}

// Each iteration floods the stream receiver and then the raw receiver, both with the receive
// buffer the argument asks for (0: the system's default): their losses side by side, measured
// under the same load.
void BM_FloodLossAgainstRawReceiver(benchmark::State& state) {
  const auto receive_buffer = static_cast<std::size_t>(state.range(0));
  std::atomic<long> received{0};
  UDPStreamReceiver receiver(0, 1024, 0, 100000, 1000000000u, [&](std::vector<double>& v) {
    if (v.size() == 63) received.fetch_add(1, std::memory_order_relaxed);
  });
  receiver.set_receive_buffer_size(receive_buffer);
  if (!receiver.connect()) {
    state.SkipWithError("receiver did not connect");
    return;
  }
  RawReceiver raw(receive_buffer);
  {
    // Establish the stream first so that every flood frame counts.
    UDPStreamSender first("127.0.0.1", receiver.local_port());
    first.connect();
    first.send(kValues);
    if (!wait_for(received, 1, std::chrono::milliseconds(2000))) {
      state.SkipWithError("no first frame");
      return;
    }
    received.store(0);
  }
  double stream_loss = 0.0;
  double raw_loss = 0.0;
  double stream_worst = 0.0;
  double raw_worst = 0.0;
  for (auto _ : state) {
    const double s = flood(static_cast<std::uint16_t>(receiver.local_port()), received);
    const double r = flood(raw.port(), raw.received);
    stream_loss += s;
    raw_loss += r;
    stream_worst = std::max(stream_worst, s);
    raw_worst = std::max(raw_worst, r);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stream_loss_pct"] = 100.0 * stream_loss / n;
  state.counters["raw_loss_pct"] = 100.0 * raw_loss / n;
  state.counters["stream_worst_pct"] = 100.0 * stream_worst;
  state.counters["raw_worst_pct"] = 100.0 * raw_worst;
  state.counters["rcvbuf_booked"] = static_cast<double>(receiver.receive_buffer_granted());
  state.counters["raw_rcvbuf_booked"] = static_cast<double>(raw.booked());
  state.counters["frames_per_flood"] = static_cast<double>(kFloodFrames);
}
BENCHMARK(BM_FloodLossAgainstRawReceiver)
    ->Arg(static_cast<std::int64_t>(UDPStreamReceiver::kDefaultReceiveBuffer))
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
