// The UDP stream across a link with faults: 1 kHz through the seeded relay (in a namespace joined
// by a veth pair where allowed) under loss, duplication, reordering, delay with jitter and all of
// them at once. The lost count equals the frames the relay dropped; duplicates and late frames
// add nothing; every frame the relay let through reaches the callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "loopback_udp.h"
#include "test_support.h"
#include "tolvek_utils/udp_stream.h"
#include "udp_relay.h"

namespace {

using test_udp::RelayFaults;

struct LinkCase {
  const char* name;
  RelayFaults faults;
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

constexpr long kWarmUp = 20;    // frames that pass untouched first (and settle the neighbour lookup)
constexpr long kFaulty = 2000;  // two seconds at 1 kHz under the faults
constexpr long kTail = 10;      // untouched frames after them, so that a loss at the end shows as a gap

class StreamAcrossFaults : public testing::TestWithParam<LinkCase> {};

TEST_P(StreamAcrossFaults, LostCountIsExactlyTheFramesTheRelayDropped) {
  RelayFaults faults = GetParam().faults;
  faults.skip = kWarmUp;
  faults.count = kFaulty;
  const auto link = test_udp::namespace_or_loopback();
  const test_support::ScratchDir scratch;

  test_udp::Mailbox<double> received;
  tolvek_utils::UDPStreamReceiver receiver(
      0, 1024, 0, 100000, 1000, [&](std::vector<double>& values) { received.push(values.empty() ? -1.0 : values[0]); });
  testing::internal::CaptureStdout();
  ASSERT_TRUE(receiver.connect());
  test_udp::UdpRelay relay(faults, link ? link->host_address() : "127.0.0.1",
                           static_cast<std::uint16_t>(receiver.local_port()), link.get(), scratch.file("relay.log"));
  ASSERT_TRUE(relay.ready());
  tolvek_utils::UDPStreamSender sender(relay.address(), relay.port());
  ASSERT_TRUE(sender.connect());

  const auto send_frame = [&](long i) {
    const double value = static_cast<double>(i);  // exact as a float
    return sender.send(&value, 1);
  };
  for (long i = 0; i < kWarmUp; ++i) ASSERT_TRUE(send_frame(i));
  ASSERT_TRUE(received.wait_for_count(kWarmUp));

  const long total = kWarmUp + kFaulty + kTail;
  const auto start = std::chrono::steady_clock::now();
  for (long i = kWarmUp; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i - kWarmUp));  // 1 kHz pacing
    ASSERT_TRUE(send_frame(i));
  }
  // The counters once the last frame has reached the relay (or its wait has ended).
  const std::optional<test_udp::RelayStats> stats = relay.stats(total);
  ASSERT_TRUE(stats.has_value());
  const long delivered = stats->get("sent", "forward");
  const bool all_arrived = received.wait_for_count(static_cast<std::size_t>(delivered));
  const bool still_running = receiver.is_running();
  EXPECT_TRUE(receiver.disconnect());
  testing::internal::GetCapturedStdout();
  SCOPED_TRACE("relay: " + stats->counters.dump());

  ASSERT_TRUE(all_arrived) << received.size() << " of " << delivered;
  EXPECT_TRUE(still_running);
  // Every frame sent reached the relay: its socket's buffer holds what arrives while the loaded
  // machine keeps it from running, so the frames the receiver misses are the relay's drops alone.
  EXPECT_EQ(stats->get("received", "forward"), total);
  // The faults did happen (two thousand draws at these rates).
  if (faults.drop > 0) {
    EXPECT_GT(stats->get("dropped", "forward"), 0);
  }
  if (faults.duplicate > 0) {
    EXPECT_GT(stats->get("duplicated", "forward"), 0);
  }
  if (faults.reorder > 0) {
    EXPECT_GT(stats->get("held", "forward"), 0);
  }
  EXPECT_EQ(receiver.lost_packets(), static_cast<unsigned long long>(stats->get("dropped", "forward")));

  // Every frame arrived as often as the relay sent it on: never when dropped, twice when duplicated.
  std::vector<int> copies(static_cast<std::size_t>(total), 1);
  for (const long index : stats->dropped_indices()) copies[static_cast<std::size_t>(index)] = 0;
  for (const long index : stats->duplicated_indices()) copies[static_cast<std::size_t>(index)] = 2;
  std::vector<double> expected;
  for (long i = 0; i < total; ++i)
    for (int k = 0; k < copies[static_cast<std::size_t>(i)]; ++k) expected.push_back(static_cast<double>(i));
  std::vector<double> values = received.snapshot();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, expected);
}

RelayFaults faults(double drop, double duplicate, double reorder, double delay_ms, double jitter_ms, unsigned seed) {
  RelayFaults f;
  f.drop = drop;
  f.duplicate = duplicate;
  f.reorder = reorder;
  f.delay_ms = delay_ms;
  f.jitter_ms = jitter_ms;
  f.seed = seed;
  return f;
}

// With a jitter of a few milliseconds, frames 1 ms apart overtake each other.
const LinkCase kLinks[] = {
    // faults(drop, duplicate, reorder, delay_ms, jitter_ms, seed)
    {"loss", faults(0.05, 0.0, 0.0, 0.0, 0.0, 11)},
    {"duplication", faults(0.0, 0.05, 0.0, 0.0, 0.0, 12)},
    {"reordering", faults(0.0, 0.0, 0.05, 0.0, 0.0, 13)},
    {"delay_with_jitter", faults(0.0, 0.0, 0.0, 5.0, 4.0, 14)},
    {"all_together", faults(0.05, 0.05, 0.05, 3.0, 2.0, 15)},
};

INSTANTIATE_TEST_SUITE_P(Link, StreamAcrossFaults, testing::ValuesIn(kLinks),
                         [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
