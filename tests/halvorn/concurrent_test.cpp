// Two controllers in one process on two threads: one re-initialises in a loop while the other
// steps. The process-wide constants are written once, so the stepping controller computes exactly
// what it computes alone, and ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "test_arm.h"
#include "wrapper_input.h"

namespace {

constexpr int kSteps = 600;
using Outputs = std::array<double, 13>;

void load_step(halvorn::halvorn& h, int step) {
  wrapper_input::copy_input(test_arm::run_input(test_arm::moving_arm_settings(), step), h);
}

// The outputs of every step of a fresh controller driven along the moving-arm run.
std::vector<Outputs> run_controller() {
  auto h = std::make_unique<halvorn::halvorn>();
  std::vector<Outputs> outputs(kSteps);
  load_step(*h, 0);
  h->initialize(false, 0, "");
  for (int step = 0; step < kSteps; ++step) {
    load_step(*h, step);
    h->step();
    for (int i = 0; i < 7; ++i) outputs[step][i] = h->Y.tau[i];
    for (int i = 0; i < 6; ++i) outputs[step][7 + i] = h->Y.pose_error[i];
  }
  return outputs;
}

bool same_bits(double a, double b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

}  // namespace

TEST(Concurrent, ReinitialisingAnotherControllerLeavesTheSteppingOneUnchanged) {
  // The concurrent run comes first, so that the first initialize of the process happens while the
  // other thread is already initialising too.
  std::atomic<bool> stepping_done{false};
  std::atomic<int> rounds{0};
  std::thread reinitialiser([&] {
    auto other = std::make_unique<halvorn::halvorn>();
    for (int round = 0; round < 1000000 && (!stepping_done.load() || round < 20); ++round) {
      load_step(*other, round % kSteps);
      other->initialize(false, 0, "");
      other->step();
      rounds.store(round + 1);
    }
  });
  const std::vector<Outputs> concurrent = run_controller();
  stepping_done.store(true);
  reinitialiser.join();
  ASSERT_GE(rounds.load(), 20);

  const std::vector<Outputs> solo = run_controller();
  int differing = 0;
  for (int step = 0; step < kSteps; ++step)
    for (int i = 0; i < 13; ++i)
      if (!same_bits(concurrent[step][i], solo[step][i])) ++differing;
  EXPECT_EQ(differing, 0) << "outputs that differ from the controller's solo run";
}
