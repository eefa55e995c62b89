// The simulated real-time host's cycle: reads the arm, writes the controller's inputs, steps it,
// checks and applies its torques, and feeds the run's statistics.
#include "sim/host.h"

#include <unistd.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <limits>
#include <memory>

#include "halvorn/halvorn_wrapper.h"
#include "sim/alloc_counter.h"
#include "sim/cycle_clock.h"
#include "sim/realtime.h"

namespace halvorn_sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string non_finite_message(double t, int joint, double value) {
  char line[200];
  std::snprintf(line, sizeof line,
                "halvorn-sim: non-finite torque command at t = %.3f s (joint %d: %g): commanding zero torque and stopping",
                t, joint, value);
  return line;
}

std::string runaway_message(double t, double position_error) {
  char line[200];
  std::snprintf(line, sizeof line,
                "halvorn-sim: runaway at t = %.3f s (position error %.1f mm, beyond the %.0f mm bound): commanding zero "
                "torque and stopping",
                t, 1e3 * position_error, 1e3 * kRunawayBound);
  return line;
}

// Progress on standard error, at most ten times a second, only when it is a terminal.
class ProgressLine {
 public:
  ProgressLine(bool enabled, std::string label, double total)
      : enabled_(enabled && isatty(STDERR_FILENO) != 0), label_(std::move(label)), total_(total) {}
  void update(long cycle, double t) {
    if (!enabled_ || cycle % 50 != 0) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::fprintf(stderr, "\r%s: %.1f of %.1f s simulated", label_.c_str(), t, total_);
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }

 private:
  bool enabled_;
  std::string label_;
  double total_;
  Clock::time_point last_{};
  bool shown_ = false;
};

void prepare_log_dir(const RunOptions& options, RunSummary& summary) {
  if (!options.log) return;
  std::error_code error;
  std::filesystem::create_directories(options.log_dir, error);
  if (error) summary.log_dir_error = "cannot create " + options.log_dir + ": " + error.message();
  summary.log_dir = options.log_dir;
}

// The scenario's phases and the stiffness commanded in the run, beside the controller's logs, for
// the plot: "phase BEGIN END NAME" and "stiffness TIME K1 ... K6" lines, times in seconds.
void write_timeline(const Scenario& scenario, const RunSummary& summary, const std::string& dir) {
  std::ofstream out(dir + "/" + kTimelineFile);
  if (!out) return;  // the check of the files says so
  out << std::setprecision(15);
  for (const TimedSegment& timed : scenario.timeline()) {
    if (timed.start >= summary.simulated_time) break;
    out << "phase " << timed.start << ' ' << std::min(timed.start + timed.segment->duration(), summary.simulated_time)
        << ' ' << timed.segment->name() << '\n';
  }
  for (const StiffnessChange& change : summary.stiffness_changes) {
    out << "stiffness " << change.time;
    for (double k : change.stiffness) out << ' ' << k;
    out << '\n';
  }
}

// Notes the log files that are missing or empty after the run.
void check_logs(RunSummary& summary) {
  for (const char* name : {"log_halvorn_u.txt", "log_halvorn_y.txt", "log_halvorn_p.txt", kTimelineFile}) {
    const std::string path = summary.log_dir + "/" + name;
    std::error_code error;
    if (std::filesystem::file_size(path, error) == 0 || error) summary.missing_logs.push_back(path);
  }
}

}  // namespace

// Writes the controller's inputs of one cycle: the arm's state, the scenario's setpoint, the
// Jacobian in the frame of the controller's spring and the feed-forward wrench.
void write_inputs(const ArmTerms& terms, const Vector7& joint_velocity, const Setpoint& setpoint, const Vector6& twist_rate,
                  bool base_frame_jacobian, halvorn::halvorn& controller) {
  halvorn::U_halvorn& u = controller.U;
  u.pose_desired = setpoint.pose_desired;
  u.pose_measured = terms.pose;
  u.mass_matrix = terms.mass_matrix;
  if (base_frame_jacobian) {
    u.jacobian = terms.jacobian;
  } else {
    // The spring wrench and the desired twist of the controller are expressed in the tool's own
    // axes: so must be the velocities its Jacobian gives and the wrenches its transpose maps.
    const Eigen::Matrix3d to_tool = terms.pose.block<3, 3>(0, 0).transpose();
    u.jacobian.topRows<3>() = to_tool * terms.jacobian.topRows<3>();
    u.jacobian.bottomRows<3>() = to_tool * terms.jacobian.bottomRows<3>();
  }
  u.joint_velocity = joint_velocity;
  u.wrench_ff.setZero();
  if (setpoint.feed_forward && !base_frame_jacobian) {
    // The desired acceleration through the task-space inertia of the host's model of the arm.
    const Eigen::Matrix<double, 7, 6> minv_jt = terms.mass_matrix.llt().solve(u.jacobian.transpose());
    const Eigen::Matrix<double, 6, 6> inverse_inertia = u.jacobian * minv_jt;
    u.wrench_ff = inverse_inertia.ldlt().solve(twist_rate);
  }
  controller.stiffness = setpoint.stiffness;
}

void set_parameters(const Gains& gains, halvorn::halvorn& controller) {
  controller.stiffness = gains.stiffness;
  controller.damping_ratio = gains.damping_ratio;
  controller.torque_limit = gains.torque_limit;
  controller.torque_rate_limit = gains.torque_rate_limit;
  controller.velocity_ff_gain = gains.velocity_ff_gain;
}


long run_cycles(const Scenario& scenario, const RunOptions& options) {
  const double duration = options.duration ? std::min(*options.duration, scenario.duration()) : scenario.duration();
  return std::max(1L, std::lround(duration / kCycle));
}

RunSummary run_scenario(const Scenario& scenario, Arm& arm, const RunOptions& options) {
  RunSummary summary;
  summary.scenario = scenario.name();
  summary.realtime = options.realtime;
  summary.counts_c_allocations = counts_c_allocations();

  const long cycles = run_cycles(scenario, options);
  const double duration = static_cast<double>(cycles) * kCycle;
  const long nan_cycle = options.nan_at ? std::lround(*options.nan_at / kCycle) : -1;
  const int substeps = std::max(1, options.substeps);
  prepare_log_dir(options, summary);

  // The controller's records hold vectorisable matrices: its class allocates on a 16-byte boundary.
  auto controller = std::make_unique<halvorn::halvorn>();
  if (reinterpret_cast<std::uintptr_t>(controller.get()) % 16 != 0) {
    std::printf("halvorn-sim: the controller is not on a 16-byte boundary\n");
  }
  set_parameters(scenario.gains(), *controller);

  arm.set_state(scenario.q_start(), Vector7::Zero());
  ArmTerms terms;
  Setpoint setpoint;
  std::size_t segment = 0;
  // The inputs of the cycle at time t, from the arm's state and the scenario.
  auto update_inputs = [&](double t) {
    arm.compute(arm.q(), arm.dq(), terms);
    scenario.evaluate(t, segment, setpoint);
    const Vector6 twist_rate = setpoint.feed_forward ? scenario.desired_twist_rate(t, segment) : Vector6::Zero();
    write_inputs(terms, arm.dq(), setpoint, twist_rate, options.base_frame_jacobian, *controller);
  };
  update_inputs(0.0);
  controller->initialize(options.log, static_cast<unsigned long long>(cycles), options.log_dir);

  CycleStatistics statistics(scenario, scenario.gains(), duration, summary);
  RelayWatch relays(summary);
  std::vector<double> step_us(static_cast<std::size_t>(cycles), 0.0);
  long step_allocations = 0;
  long cycle_allocations = 0;

  std::optional<RealtimeScope> realtime;
  if (options.realtime) {
    realtime.emplace(true);
    summary.realtime_grant = realtime->grant();
    std::printf("halvorn-sim: real time: %s\n", summary.realtime_grant.text().c_str());
    std::fflush(stdout);
  }
  ProgressLine progress(options.progress, scenario.name(), duration);
  // The cycle clock starts after the memory lock, which may take a while: its first deadline is
  // one period after the run starts.
  CycleClock clock(options.realtime, cycles);
  const Clock::time_point wall_start = Clock::now();

  long cycle = 0;
  for (; cycle < cycles; ++cycle) {
    const double t = static_cast<double>(cycle) * kCycle;
    clock.wait(cycle);

    // The whole cycle is counted for the host, the step alone for the controller.
    const long cycle_start_count = counted_allocations();
    arm_allocation_counter();
    update_inputs(t);
    if (cycle == nan_cycle) controller->U.mass_matrix(0, 0) = std::numeric_limits<double>::quiet_NaN();

    const long step_start_count = counted_allocations();
    const Clock::time_point step_start = Clock::now();
    controller->step();
    const Clock::time_point step_end = Clock::now();
    step_allocations += counted_allocations() - step_start_count;
    step_us[static_cast<std::size_t>(cycle)] = std::chrono::duration<double, std::micro>(step_end - step_start).count();

    // The host's own safety: a non-finite command or a runaway is never applied; the run ends
    // with zero torque.
    const Vector7 tau = controller->Y.tau;
    const double position_error = (terms.pose.block<3, 1>(0, 3) - setpoint.pose_desired.block<3, 1>(0, 3)).norm();
    const bool finite = tau.allFinite();
    if (!finite || position_error > kRunawayBound) {
      disarm_allocation_counter();
      cycle_allocations += counted_allocations() - cycle_start_count;
      summary.safety_stop = true;
      if (!finite) {
        int joint = 0;
        while (std::isfinite(tau[joint])) ++joint;
        summary.stop = StopKind::non_finite;
        summary.safety_message = non_finite_message(t, joint + 1, tau[joint]);
        summary.all_finite = false;
      } else {
        summary.stop = StopKind::runaway;
        summary.safety_message = runaway_message(t, position_error);
      }
      summary.max_position_error = std::max(summary.max_position_error, position_error);
      ++cycle;
      break;
    }
    if (!controller->Y.pose_error.allFinite()) summary.all_finite = false;

    statistics.add(t, segment, setpoint, terms.pose, tau);
    relays.update(t, controller->U.jacobian, *controller->model);

    // The drives add the gravity torque of the host's model of the arm to the command.
    arm.advance(tau + terms.gravity, setpoint.push, kCycle, substeps);
    clock.done();
    disarm_allocation_counter();
    cycle_allocations += counted_allocations() - cycle_start_count;
    progress.update(cycle, t);
  }
  progress.clear();
  realtime.reset();

  summary.wall_time = std::chrono::duration<double>(Clock::now() - wall_start).count();
  summary.cycles = cycle;
  summary.simulated_time = static_cast<double>(cycle) * kCycle;
  summary.step_allocations = step_allocations;
  summary.cycle_allocations = cycle_allocations;
  step_us.resize(static_cast<std::size_t>(cycle));
  summary.step_time_us = percentiles(step_us);
  clock.finish(cycle, summary);
  statistics.finish();

  if (summary.safety_stop) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", summary.safety_message.c_str());
  }
  controller->terminate();
  if (options.log) {
    write_timeline(scenario, summary, options.log_dir);
    check_logs(summary);
  }
  return summary;
}

}  // namespace halvorn_sim
