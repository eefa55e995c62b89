// The statistics of a simulated run: the records of its summary (errors, torques, relay switches,
// timing) and the collectors that fill them cycle by cycle without allocating.
//
// The report room: a run's statistics and its printed summary. It uses the physics, task and
// realtime rooms and reads the controller through its wrapper; no host.
#ifndef HALVORN_SIM_STATISTICS_H
#define HALVORN_SIM_STATISTICS_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "sim/physics/kdl_arm.h"
#include "sim/realtime/latency.h"
#include "sim/realtime/realtime.h"
#include "sim/task/scenario.h"

namespace halvorn_sim {

// A position error beyond this bound is a runaway, not a transient: twice the largest target jump
// of the scenarios. The host stops commanding when it is crossed.
constexpr double kRunawayBound = 0.1;  // m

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

// A change of the commanded stiffness during a run.
struct StiffnessChange {
  double time = 0.0;
  std::array<double, 6> stiffness{};
};

// The contact in one contact window of a scenario: pressed or sliding on the table (the normal
// force, along the base z axis, against stiffness x depth or the commanded force; the tangential
// force in the table's plane against the friction's mu x normal), or blocked by an obstacle (the
// largest force against the bound: stiffness x the largest distance by which the tool fell short).
struct ContactCheck {
  Window::Kind kind = Window::Kind::pressed;
  double begin = 0.0;
  double end = 0.0;
  double expected = 0.0;         // N: stiffness x depth, the commanded force, or the bound of a blocked window
  bool commanded_force = false;  // pressed with the feed-forward wrench instead of a depth
  double mean_normal = 0.0;
  double min_normal = 0.0;
  double max_normal = 0.0;
  double sd_normal = 0.0;        // N, standard deviation over the window
  double mean_tangential = 0.0;  // N, magnitude in the table's plane
  double mean_lag = 0.0;         // m, the target's lead on the tool in the table's plane (the lag along the path)
  long lost_cycles = 0;          // cycles of the window without contact
  double max_force = 0.0;        // N, magnitude
  double max_shortfall = 0.0;    // m, distance of the tool from its target
  long samples = 0;
};

// Mean, spread (the largest distance of a sample from the mean) and largest value of a series.
struct SpreadStats {
  long samples = 0;
  double sum = 0.0;
  double low = 0.0;
  double high = 0.0;
  void add(double value);
  double mean() const;
  double spread() const;
};

// A touch-down on the table: when the tool first touched it in a touching window, and how long it
// was off the surface in all from then until the lift.
struct TouchDown {
  double time = 0.0;
  double off_time = 0.0;    // s, the cycles without contact after the first touch
  double first_peak = 0.0;  // N, the largest normal force in the first 0.3 s
};

// Why the host stopped a run before its end.
enum class StopKind { none, non_finite, runaway };

// The file beside the controller's logs that names the scenario's phases and stiffness changes.
constexpr const char* kTimelineFile = "halvorn_sim_timeline.txt";
// The file beside them of a run on a backend with contact, one line per cycle: time, the total
// contact force and torque (about the tool centre point) on the tool in the base frame, the
// number of contact points, and the force's normal part (pushing the tool out) and the magnitude
// of its tangential part (the friction).
constexpr const char* kContactFile = "halvorn_sim_contact.txt";

struct RunSummary {
  std::string scenario;
  double simulated_time = 0.0;
  long cycles = 0;
  double wall_time = 0.0;  // s, the loop alone

  ErrorStats position_error;              // m, in the settled windows
  ErrorStats orientation_error;           // rad, in the settled windows
  double settled_time = 0.0;              // s covered by the settled windows
  ErrorStats tracking_position_error;     // m, while tracking a moving target
  ErrorStats tracking_orientation_error;  // rad
  double tracking_time = 0.0;
  long feed_forward_cycles = 0;  // cycles with the desired acceleration fed forward as a wrench
  std::vector<DeflectionCheck> deflections;
  std::vector<PartSummary> parts;  // one per segment of the timeline

  double max_position_error = 0.0;                 // m, over every cycle
  std::vector<StiffnessChange> stiffness_changes;  // the stiffness at the start and each change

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

  bool safety_stop = false;  // the host stopped the run: a non-finite command or a runaway
  StopKind stop = StopKind::none;
  std::string safety_message;

  bool realtime = false;
  RealtimeGrant realtime_grant;  // the scheduling policy and memory lock obtained
  long deadline_misses = 0;
  Percentiles wakeup_latency_us;

  std::string physics = "kdl";               // the backend that moved the arm
  std::vector<ContactCheck> contact_checks;  // one per contact window of the scenario
  std::vector<TouchDown> touch_downs;        // one per touching window in which the tool touched
  double friction = 0.0;                     // the world's friction coefficient (MuJoCo)
  double max_contact_force = 0.0;            // N, over the run
  int max_contacts = 0;                      // most contact points on the tool in one cycle
  // Over the pressed and sliding windows: the force on the tool along the table's normal (the base
  // z axis) and across it, and the cycles in which the tool did not touch the table.
  SpreadStats normal_force;      // N
  SpreadStats tangential_force;  // N, magnitude in the table's plane
  long contact_window_cycles = 0;
  long no_contact_cycles = 0;
  long other_contact_cycles = 0;  // cycles in which anything but the tool touched the world

  std::string log_dir;                    // empty when not logging
  std::string log_dir_error;              // why the log directory could not be made
  std::vector<std::string> missing_logs;  // log files that are not there after the run
};

// The figures of a live run for its summary.
struct LiveSummary {
  std::string scenario;
  std::uint64_t cycles = 0;       // simulated
  std::uint64_t loop_cycles = 0;  // against the wall clock, paused ones included
  double wall_time = 0.0;
  std::uint64_t commands = 0;
  Percentiles step_time_us;
  Percentiles wakeup_latency_us;
  std::uint64_t deadline_misses = 0;
  long step_allocations = 0;
  long cycle_allocations = 0;  // in the whole control cycles, the command intake included
  bool counts_c_allocations = false;
  RealtimeGrant realtime_grant;
  std::uint64_t faults = 0;
  std::uint8_t fault = 0;  // the last fault of the run, as LiveState::fault
  double fault_time = 0.0;
  bool fault_in_force = false;  // not cleared by a reset before the end
};

// The singularity relays as the host sees them, from its own singular values of the two
// Jacobian halves and the controller's switch points, beside the controller's own relay states.
class RelayWatch {
 public:
  explicit RelayWatch(RunSummary& summary);
  void update(double t, const Jacobian6x7& jacobian, const halvorn::halvorn& controller);

 private:
  RunSummary& s_;
  bool host_t_ = false;  // off after construction, like the controller's
  bool host_r_ = false;
  bool model_t_ = false;
  bool model_r_ = false;
  bool awaiting_blend_ = false;
};

// The contact on the tool in the scenario's contact windows, and over the run.
class ContactStatistics {
 public:
  ContactStatistics(const Scenario& scenario, double duration, RunSummary& summary);
  void add(double t, const Setpoint& setpoint, const Eigen::Matrix4d& measured, const ContactReading& contact);
  // The checks of the windows the run reached, into the summary.
  void finish();

 private:
  struct Entry {
    Window window;
    ContactCheck check;
    double sum = 0.0;
    double sum_squares = 0.0;
    double sum_tangential = 0.0;
    double sum_lag = 0.0;
  };
  struct Touching {
    Window window;
    TouchDown touch;
    bool touched = false;
    long off_cycles = 0;
  };
  RunSummary& s_;
  std::vector<Entry> entries_;
  std::vector<Touching> touching_;
};

// Torques, limits and pose errors of every cycle, by scenario window and by segment.
class CycleStatistics {
 public:
  CycleStatistics(const Scenario& scenario, const Gains& gains, double duration, RunSummary& summary);
  void add(double t, std::size_t segment, const Setpoint& setpoint, const Eigen::Matrix4d& measured,
           const Vector7& tau);
  void finish();

 private:
  struct DeflectionWindow {
    Window window;
    double sum = 0.0;
    double low = 0.0;
    double high = 0.0;
    long samples = 0;
    DeflectionCheck check;
  };

  void add_torques(const Vector7& tau, PartSummary& part);
  void add_stiffness(double t, const Vector6& stiffness);
  static void add_deflection(const Setpoint& setpoint, const Eigen::Vector3d& offset, DeflectionWindow& d);

  const Gains& gains_;
  RunSummary& s_;
  std::vector<Window> windows_;
  std::vector<DeflectionWindow> deflections_;
  Vector7 tau_prev_ = Vector7::Zero();  // the controller's rate limit starts from zero
};

}  // namespace halvorn_sim

#endif
