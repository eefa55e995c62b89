// JSON over UDP across a link with faults: eight callers through the seeded relay (in a namespace
// joined by a veth pair where allowed). Under 20 % loss each call gives the right answer or false
// after its time-out, never a wrong answer, and exactly the calls whose request and answer both
// got through succeed; under duplication, reordering and delay every call succeeds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tolvek_utils/json_udp.h"
#include "udp_relay.h"

namespace {

using nlohmann::json;
using test_udp::RelayFaults;
using tolvek_utils::JsonUDPClient;

constexpr int kCallers = 8;

struct CallOutcomes {
  int succeeded = 0;
  int failed = 0;
  int wrong = 0;  // true with another answer, or false with an answer
};

class JsonUdpAcrossFaults : public testing::Test {
 protected:
  void SetUp() override {
    link = test_udp::namespace_or_loopback();
    ASSERT_TRUE(server.bind_method("echo", [](const json& request) { return request; }, {}));
    ASSERT_TRUE(server.start_listening());
  }

  std::unique_ptr<test_udp::UdpRelay> make_relay(const RelayFaults& faults) {
    return std::make_unique<test_udp::UdpRelay>(faults, link ? link->host_address() : "127.0.0.1",
                                                static_cast<std::uint16_t>(server.local_port()), link.get(),
                                                scratch.file("relay.log"));
  }

  // kCallers threads, each making `calls` echo calls through the relay, one after another.
  CallOutcomes call_through(const test_udp::UdpRelay& relay, int calls) {
    std::vector<CallOutcomes> per_caller(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        CallOutcomes& outcomes = per_caller[static_cast<std::size_t>(t)];
        for (int i = 0; i < calls; ++i) {
          const json request = {{"caller", t}, {"call", i}, {"token", std::to_string(t * 1000 + i)}};
          json out = "unset";
          const bool result = JsonUDPClient::call_method(relay.address(), relay.port(), "echo", request, out, 1);
          if (result && out == json{{"result", request}}) {
            ++outcomes.succeeded;
          } else if (!result && out.is_null()) {
            ++outcomes.failed;
          } else {
            ++outcomes.wrong;
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    CallOutcomes total;
    for (const CallOutcomes& outcomes : per_caller) {
      total.succeeded += outcomes.succeeded;
      total.failed += outcomes.failed;
      total.wrong += outcomes.wrong;
    }
    return total;
  }

  void expect_server_still_serves() {
    json out;
    EXPECT_TRUE(JsonUDPClient::call_method("127.0.0.1", server.local_port(), "echo", {{"after", true}}, out, 2));
    EXPECT_EQ(out, (json{{"result", {{"after", true}}}}));
  }

  std::unique_ptr<test_udp::VethNamespace> link;
  test_support::ScratchDir scratch;
  tolvek_utils::JsonUDPServer server{0};
};

TEST_F(JsonUdpAcrossFaults, UnderLossEveryCallIsRightOrFalse) {
  RelayFaults faults;
  faults.drop = 0.2;
  faults.seed = 21;
  const auto relay = make_relay(faults);
  ASSERT_TRUE(relay->ready());
  constexpr int kCalls = 6;  // a failed call costs its one-second time-out
  const CallOutcomes outcomes = call_through(*relay, kCalls);
  const std::optional<test_udp::RelayStats> stats = relay->stats();
  ASSERT_TRUE(stats.has_value());
  SCOPED_TRACE("relay: " + stats->counters.dump());

  EXPECT_EQ(outcomes.wrong, 0);
  EXPECT_EQ(outcomes.succeeded + outcomes.failed, kCallers * kCalls);
  // One request and at most one answer per call: a call fails exactly when one of them was dropped.
  EXPECT_EQ(stats->get("received", "forward"), kCallers * kCalls);
  EXPECT_EQ(outcomes.failed, stats->get("dropped", "forward") + stats->get("dropped", "back"));
  EXPECT_GT(outcomes.failed, 0) << "the loss did happen";
  expect_server_still_serves();
}

TEST_F(JsonUdpAcrossFaults, UnderDuplicationReorderingAndDelayEveryCallSucceeds) {
  RelayFaults faults;
  faults.duplicate = 0.1;
  faults.reorder = 0.1;
  faults.delay_ms = 2.0;
  faults.jitter_ms = 2.0;
  faults.seed = 22;
  const auto relay = make_relay(faults);
  ASSERT_TRUE(relay->ready());
  constexpr int kCalls = 25;
  const CallOutcomes outcomes = call_through(*relay, kCalls);
  const std::optional<test_udp::RelayStats> stats = relay->stats();
  ASSERT_TRUE(stats.has_value());
  SCOPED_TRACE("relay: " + stats->counters.dump());

  EXPECT_EQ(outcomes.wrong, 0);
  EXPECT_EQ(outcomes.succeeded, kCallers * kCalls);
  EXPECT_GT(stats->get("duplicated", "forward") + stats->get("duplicated", "back"), 0);
  expect_server_still_serves();
}

}  // namespace
