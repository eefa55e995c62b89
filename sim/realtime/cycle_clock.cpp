// Arithmetic of the cycle clock's time stamps.
#include "sim/realtime/cycle_clock.h"

namespace halvorn_sim {

void add_ns(timespec& time, long ns) {
  time.tv_nsec += ns;
  while (time.tv_nsec >= 1000000000L) {
    time.tv_nsec -= 1000000000L;
    ++time.tv_sec;
  }
}

double diff_us(const timespec& later, const timespec& earlier) {
  return static_cast<double>(later.tv_sec - earlier.tv_sec) * 1e6 +
         static_cast<double>(later.tv_nsec - earlier.tv_nsec) * 1e-3;
}

}  // namespace halvorn_sim
