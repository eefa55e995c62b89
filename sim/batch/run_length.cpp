// The length of a batch run: the scenario's duration, or the shorter one asked for.
#include <algorithm>
#include <cmath>

#include "sim/batch/host.h"
#include "sim/realtime/cycle_clock.h"

namespace halvorn_sim {

double run_duration(const Scenario& scenario, const RunOptions& options) {
  return options.duration ? std::min(*options.duration, scenario.duration()) : scenario.duration();
}

long run_cycles(const Scenario& scenario, const RunOptions& options) {
  return std::max(1L, std::lround(run_duration(scenario, options) / kCycle));
}

}  // namespace halvorn_sim
