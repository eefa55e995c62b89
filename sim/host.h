// The simulated real-time host: runs a scenario with one controller on the simulated arm, once
// per 1 ms cycle, checks every torque command, and sums the run up.
#ifndef HALVORN_SIM_HOST_H
#define HALVORN_SIM_HOST_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/arm.h"
#include "sim/scenario.h"

namespace halvorn_sim {

struct RunOptions {
  bool realtime = false;           // against the wall clock at 1 kHz, otherwise as fast as it goes
  bool log = true;                 // record every cycle and write the controller's log files
  std::string log_dir = "logs";    // created when missing
  std::optional<double> nan_at;    // feed a NaN into the mass matrix in the cycle at this time
  std::optional<double> duration;  // stop earlier than the scenario's end
  int substeps = 2;                // integration sub-steps of the arm per cycle
  bool progress = false;           // a progress line on standard error
  bool base_frame_jacobian = false;  // hand the controller the Jacobian in base coordinates
};

// RMS and maximum of a series.
struct ErrorStats {
  long samples = 0;
  double sum_squares = 0.0;
  double max = 0.0;
  void add(double value);
  double rms() const;
};

// A switch of a singularity relay: as the host sees it (its own singular values against the
// controller's switch points) or as the controller's state shows it.
struct RelayEvent {
  double time = 0.0;
  bool translational = true;
  bool on = false;
  double sigma = 0.0;
};

// The displacement along a constant push, averaged over a window, against push / stiffness.
struct DeflectionCheck {
  double begin = 0.0;
  double end = 0.0;
  double force = 0.0;      // N
  double stiffness = 0.0;  // N/m
  double measured = 0.0;   // m, mean over the window
  double spread = 0.0;     // m, largest distance of a sample from the mean
};

// The figures of one segment of a scenario's timeline.
struct PartSummary {
  std::string name;
  double begin = 0.0;
  double end = 0.0;
  ErrorStats position_error;  // settled windows
  ErrorStats orientation_error;
  ErrorStats tracking_position_error;
  ErrorStats tracking_orientation_error;
  double max_abs_tau = 0.0;
  long torque_limited_cycles = 0;
  long rate_limited_cycles = 0;
};

struct Percentiles {
  double median = 0.0;
  double p99 = 0.0;
  double max = 0.0;
};

struct RunSummary {
  std::string scenario;
  double simulated_time = 0.0;
  long cycles = 0;
  double wall_time = 0.0;  // s, the loop alone

  ErrorStats position_error;     // m, in the settled windows
  ErrorStats orientation_error;  // rad, in the settled windows
  double settled_time = 0.0;     // s covered by the settled windows
  ErrorStats tracking_position_error;     // m, while tracking a moving target
  ErrorStats tracking_orientation_error;  // rad
  double tracking_time = 0.0;
  long feed_forward_cycles = 0;  // cycles with the desired acceleration fed forward as a wrench
  std::vector<DeflectionCheck> deflections;
  std::vector<PartSummary> parts;  // one per segment of the timeline

  double max_abs_tau = 0.0;
  int max_abs_tau_joint = 1;
  bool within_torque_limits = true;
  long torque_limited_cycles = 0;  // cycles with a joint at its torque limit
  long rate_limited_cycles = 0;    // cycles with a joint at its rate limit
  bool all_finite = true;          // every torque command and pose error finite

  Percentiles step_time_us;
  long step_allocations = 0;   // during the controller's steps
  long cycle_allocations = 0;  // during the host's whole cycles, steps included
  bool counts_c_allocations = false;

  double min_sigma_t = 0.0;
  double min_sigma_r = 0.0;
  std::vector<RelayEvent> host_relay_events;
  std::vector<RelayEvent> model_relay_events;
  // Time at which the damping was fully blended back in (blend weight 1) after the last relay
  // switch-on, negative if it was not.
  double blend_restored_at = -1.0;

  bool safety_stop = false;
  std::string safety_message;

  bool realtime = false;
  bool memory_locked = false;
  std::string memory_lock_error;
  long deadline_misses = 0;
  Percentiles wakeup_latency_us;

  std::string log_dir;  // empty when not logging
};

// Runs the scenario on the arm from the scenario's start configuration.
RunSummary run_scenario(const Scenario& scenario, Arm& arm, const RunOptions& options);

void print_summary(const RunSummary& summary, std::ostream& out);

}  // namespace halvorn_sim

#endif
