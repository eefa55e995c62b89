// Step latency of the controller over 1,000,000 steps of a moving arm: median, p99, p99.9 and maximum
// step time in ns, and the number of heap allocations made during the steps. This program replaces the
// global allocation functions with counting ones.
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "allocation_counter.h"
#include "halvorn/halvorn_wrapper.h"
#include "test_arm.h"
#include "wrapper_input.h"

using allocation_counter::allocations;
using allocation_counter::counting;

namespace {

using wrapper_input::copy_input;

constexpr long kSteps = 1000000;
constexpr long kWarmUpSteps = 2000;

// What a real-time host does first: keep its pages resident and stay on one CPU. Failures (no
// privilege) are reported and the measurement goes on without.
void prepare_thread() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) std::printf("note: mlockall failed, pages may fault\n");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::printf("note: could not pin the thread to one CPU\n");
}

}  // namespace

int main() {
  prepare_thread();
  const test_arm::RunSettings settings = test_arm::moving_arm_settings();
  auto h = std::make_unique<halvorn::halvorn>();
  copy_input(test_arm::run_input(settings, 0), *h);
  h->initialize(false, 0, "");
  std::vector<std::int64_t> durations(kSteps);

  long nonfinite_torques = 0;
  allocations = 0;
  for (long n = 0; n < kWarmUpSteps + kSteps; ++n) {
    copy_input(test_arm::run_input(settings, static_cast<int>(n)), *h);
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    h->step();
    const auto stop = std::chrono::steady_clock::now();
    counting = false;
    if (n >= kWarmUpSteps) {
      durations[n - kWarmUpSteps] = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
    }
    if (!h->Y.tau.allFinite()) ++nonfinite_torques;
  }

  std::sort(durations.begin(), durations.end());
  auto percentile = [&](double p) { return durations[static_cast<std::size_t>(p * (kSteps - 1))]; };
  std::printf("steps: %ld (after %ld warm-up steps)\n", kSteps, kWarmUpSteps);
  std::printf("median: %lld ns\n", static_cast<long long>(percentile(0.5)));
  std::printf("p99: %lld ns\n", static_cast<long long>(percentile(0.99)));
  std::printf("p99.9: %lld ns\n", static_cast<long long>(percentile(0.999)));
  std::printf("max: %lld ns\n", static_cast<long long>(durations.back()));
  std::printf("steps above 50 us: %ld\n",
              static_cast<long>(durations.end() - std::upper_bound(durations.begin(), durations.end(), 50000)));
  std::printf("heap allocations during the steps: %ld\n", allocations);
  std::printf("steps with a non-finite torque: %ld\n", nonfinite_torques);
  return allocations == 0 && nonfinite_torques == 0 ? 0 : 1;
}
