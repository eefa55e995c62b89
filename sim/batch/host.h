// The simulated real-time host's cycle: runs a scenario with one controller on the simulated arm,
// once per 1 ms cycle, checks every torque command, and collects the run's statistics.
#ifndef HALVORN_SIM_HOST_H
#define HALVORN_SIM_HOST_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "sim/physics/kdl_arm.h"
#include "sim/task/scenario.h"
#include "sim/report/statistics.h"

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

// The backend by name ("kdl" or "mujoco") with the scene it plays in and the scene's conditions
// (MuJoCo only); empty with `error` set when the name is unknown or the model does not load.
std::unique_ptr<Physics> make_physics(const std::string& name, int substeps, const std::vector<SceneBox>& scene,
                                      const Conditions& conditions, std::string& error);

// Writes the controller's inputs of one cycle: the arm's state, the setpoint, the Jacobian in the
// tool's own axes (or the base axes, for comparison) and the feed-forward of the desired
// acceleration `twist_rate` when the setpoint asks for it.
void write_inputs(const ArmTerms& terms, const Vector7& joint_velocity, const Setpoint& setpoint,
                  const Vector6& twist_rate, bool base_frame_jacobian, halvorn::halvorn& controller);
// Sets the controller's parameter members from the gains.
void set_parameters(const Gains& gains, halvorn::halvorn& controller);

// The file beside the controller's logs that names the scenario's phases and stiffness changes.
constexpr const char* kTimelineFile = "halvorn_sim_timeline.txt";
// The file beside them of a run on a backend with contact, one line per cycle: time, the total
// contact force and torque (about the tool centre point) on the tool in the base frame, the
// number of contact points, and the force's normal part (pushing the tool out) and the magnitude
// of its tangential part (the friction).
constexpr const char* kContactFile = "halvorn_sim_contact.txt";

// The simulated time of a run: the scenario's duration or the shorter one asked for, s.
double run_duration(const Scenario& scenario, const RunOptions& options);
// The number of cycles of a run: the scenario's duration or the shorter one asked for.
long run_cycles(const Scenario& scenario, const RunOptions& options);

// Runs the scenario on the arm from the scenario's start configuration, and with logging on
// checks afterwards that the log files are there (RunSummary::missing_logs).
RunSummary run_scenario(const Scenario& scenario, Physics& arm, const RunOptions& options);

}  // namespace halvorn_sim

#endif
