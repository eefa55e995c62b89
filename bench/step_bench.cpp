// One control step of the controller against the straightforward Eigen implementation of the same
// law, both on the same moving-arm inputs (a ping-pong along a precomputed joint trajectory).
#include <benchmark/benchmark.h>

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

}  // namespace
