// One control step of the controller against the straightforward Eigen implementation of the same
// law, both on the same moving-arm inputs (a ping-pong along a precomputed joint trajectory): each
// on its own, and both interleaved on one pinned core, with the medians and their ratio.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "law_reference.h"
#include "test_arm.h"
#include "wrapper_input.h"

namespace {

using wrapper_input::copy_input;

using law_reference::LawInput;

constexpr int kInputs = 256;  // small enough to stay in cache with both peers' state

const std::vector<LawInput, Eigen::aligned_allocator<LawInput>>& inputs() {
  static const auto all = [] {
    std::vector<LawInput, Eigen::aligned_allocator<LawInput>> v;
    const test_arm::RunSettings settings = test_arm::moving_arm_settings();
    for (int n = 0; n < kInputs; ++n) v.push_back(test_arm::run_input(settings, n));
    return v;
  }();
  return all;
}

// Forward along the trajectory, then back, so that the inputs never jump.
int input_index(long step) {
  const int phase = static_cast<int>(step % (2 * kInputs));
  return phase < kInputs ? phase : 2 * kInputs - 1 - phase;
}

void BM_ControllerStep(benchmark::State& state) {
  const auto& all = inputs();
  auto h = std::make_unique<halvorn::halvorn>();
  copy_input(all[0], *h);
  h->initialize(false, 0, "");
  long step = 0;
  for (auto _ : state) {
    copy_input(all[input_index(step++)], *h);
    h->step();
    benchmark::DoNotOptimize(h->Y.tau.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerStep);

void BM_EigenPeerStep(benchmark::State& state) {
  const auto& all = inputs();
  auto reference = std::make_unique<law_reference::LawReference>();
  long step = 0;
  for (auto _ : state) {
    const law_reference::LawOutput out = reference->step(all[input_index(step++)]);
    benchmark::DoNotOptimize(out.tau.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EigenPeerStep);

// Keeps the thread on one core: the one it was given (taskset -c N) or else the one it runs on.
void pin_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) return;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  sched_setaffinity(0, sizeof set, &set);
}

double median(std::vector<double> x) {
  std::nth_element(x.begin(), x.begin() + x.size() / 2, x.end());
  return x[x.size() / 2];
}

// Both steps interleaved, batch by batch on one core, each on the same sequence of inputs: a busy
// machine slows both alike, and the ratio of the medians holds where the absolute times do not.
// Counters: the median time per step of the controller and of the peer (ns), and controller/peer.
void BM_StepAgainstPeerInterleaved(benchmark::State& state) {
  constexpr int kBatch = 64;  // steps per timed batch
  pin_to_one_core();
  const auto& all = inputs();
  auto h = std::make_unique<halvorn::halvorn>();
  copy_input(all[0], *h);
  h->initialize(false, 0, "");
  auto reference = std::make_unique<law_reference::LawReference>();
  long controller_step = 0;
  long peer_step = 0;
  using Clock = std::chrono::steady_clock;
  auto controller_batch = [&] {
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      copy_input(all[input_index(controller_step++)], *h);
      h->step();
      benchmark::DoNotOptimize(h->Y.tau.data());
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch;
  };
  auto peer_batch = [&] {
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      const law_reference::LawOutput out = reference->step(all[input_index(peer_step++)]);
      benchmark::DoNotOptimize(out.tau.data());
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch;
  };
  std::vector<double> controller_ns;
  std::vector<double> peer_ns;
  controller_ns.reserve(1 << 16);
  peer_ns.reserve(1 << 16);
  bool controller_first = true;
  for (auto _ : state) {
    // Which one runs first alternates, so that neither always follows the other's cache traffic.
    if (controller_first) {
      controller_ns.push_back(controller_batch());
      peer_ns.push_back(peer_batch());
    } else {
      peer_ns.push_back(peer_batch());
      controller_ns.push_back(controller_batch());
    }
    controller_first = !controller_first;
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
  const double controller = median(controller_ns);
  const double peer = median(peer_ns);
  state.counters["controller_ns"] = controller;
  state.counters["peer_ns"] = peer;
  state.counters["ratio"] = controller / peer;
}
BENCHMARK(BM_StepAgainstPeerInterleaved)->MinTime(3.0);

}  // namespace
