// The simulated real-time host's cycle: runs a scenario with one controller on the simulated arm,
// once per 1 ms cycle, checks every torque command, and collects the run's statistics.
//
// The batch room: one scenario from start to end. It uses the physics, task, realtime, report and
// control rooms and the controller's wrapper; not the live host.
#ifndef HALVORN_SIM_HOST_H
#define HALVORN_SIM_HOST_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "sim/physics/kdl_arm.h"
#include "sim/report/statistics.h"
#include "sim/task/scenario.h"

namespace halvorn_sim {

// Watches a batch run between its cycles (never inside one): a video renders its frames.
class CycleObserver {
 public:
  virtual ~CycleObserver() = default;
  // After the cycle at time t: the setpoint it ran with and the contact of its step.
  virtual void after_cycle(double t, const Setpoint& setpoint, const ContactReading& contact) = 0;
};

struct RunOptions {
  bool realtime = false;              // against the wall clock at 1 kHz, otherwise as fast as it goes
  bool log = true;                    // record every cycle and write the controller's log files
  std::string log_dir = "logs";       // created when missing
  std::optional<double> nan_at;       // feed a NaN into the mass matrix in the cycle at this time
  std::optional<double> duration;     // stop earlier than the scenario's end
  int substeps = 2;                   // integration sub-steps of the arm per cycle
  bool progress = false;              // a progress line on standard error
  bool announce_stop = true;          // the host's stop (non-finite command, runaway) in a line on standard error
  bool base_frame_jacobian = false;   // hand the controller the Jacobian in base coordinates
  CycleObserver* observer = nullptr;  // called after every cycle, outside its timing and counting
};

// The simulated time of a run: the scenario's duration or the shorter one asked for, s.
double run_duration(const Scenario& scenario, const RunOptions& options);
// The number of cycles of a run: the scenario's duration or the shorter one asked for.
long run_cycles(const Scenario& scenario, const RunOptions& options);

// Runs the scenario on the arm from the scenario's start configuration, and with logging on
// checks afterwards that the log files are there (RunSummary::missing_logs).
RunSummary run_scenario(const Scenario& scenario, Physics& arm, const RunOptions& options);

}  // namespace halvorn_sim

#endif
