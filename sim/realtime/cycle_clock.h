// The wall-clock side of a real-time run: absolute deadlines every 1 ms on CLOCK_MONOTONIC, the
// wake-up latency of each cycle and the deadlines missed.
#ifndef HALVORN_SIM_CYCLE_CLOCK_H
#define HALVORN_SIM_CYCLE_CLOCK_H

#include <cerrno>
#include <ctime>
#include <vector>

#include "sim/realtime/latency.h"

namespace halvorn_sim {

// The controller's fixed step, which every host cycle runs at: in s, and in ns of the wall clock.
constexpr double kCycle = 0.001;
constexpr long kCycleNs = 1000000;

void add_ns(timespec& time, long ns);
double diff_us(const timespec& later, const timespec& earlier);

// The wall-clock side of a real-time run: absolute deadlines every 1 ms on CLOCK_MONOTONIC.
class CycleClock {
 public:
  explicit CycleClock(bool realtime, long cycles) : realtime_(realtime) {
    if (realtime_) wakeup_us_.assign(static_cast<std::size_t>(cycles), 0.0);
    clock_gettime(CLOCK_MONOTONIC, &deadline_);
  }
  // Sleeps until the next deadline and notes how late the thread woke.
  void wait(long cycle) {
    if (!realtime_) return;
    add_ns(deadline_, kCycleNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline_, nullptr) == EINTR) {
    }
    timespec woke{};
    clock_gettime(CLOCK_MONOTONIC, &woke);
    wakeup_us_[static_cast<std::size_t>(cycle)] = diff_us(woke, deadline_);
  }
  // Counts the cycle as missed when its work ran past the next deadline.
  void done() {
    if (!realtime_) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (diff_us(now, deadline_) > 1e-3 * kCycleNs) ++misses_;
  }
  // The wake-up latencies of the first `cycles` cycles and the deadlines missed (real-time runs).
  void finish(long cycles, Percentiles& wakeup_latency_us, long& deadline_misses) {
    if (!realtime_) return;
    wakeup_us_.resize(static_cast<std::size_t>(cycles));
    wakeup_latency_us = percentiles(wakeup_us_);
    deadline_misses = misses_;
  }

 private:
  bool realtime_;
  timespec deadline_{};
  std::vector<double> wakeup_us_;
  long misses_ = 0;
};

}  // namespace halvorn_sim

#endif
