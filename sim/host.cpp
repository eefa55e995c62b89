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
#include <limits>
#include <memory>
#include <optional>

#include "halvorn/halvorn_wrapper.h"
#include "sim/alloc_counter.h"
#include "sim/cycle_clock.h"
#include "sim/realtime.h"

namespace halvorn_sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string non_finite_message(double t, int joint, double value) {
  char line[200];
  std::snprintf(
      line, sizeof line,
      "halvorn-sim: non-finite torque command at t = %.3f s (joint %d: %g): commanding zero torque and stopping", t,
      joint, value);
  return line;
}

std::string runaway_message(double t, double position_error) {
  char line[200];
  std::snprintf(
      line, sizeof line,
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
// the plot: "phase BEGIN END NAME" and "stiffness TIME K1 ... K6" lines, times in seconds. Returns
// the number of lines meant for the file.
long write_timeline(const Scenario& scenario, const RunSummary& summary, const std::string& dir) {
  std::ofstream out(dir + "/" + kTimelineFile);
  out << std::setprecision(15);
  long lines = 0;
  for (const TimedSegment& timed : scenario.timeline()) {
    if (timed.start >= summary.simulated_time) break;
    out << "phase " << timed.start << ' ' << std::min(timed.start + timed.segment->duration(), summary.simulated_time)
        << ' ' << timed.segment->name() << '\n';
    ++lines;
  }
  for (const StiffnessChange& change : summary.stiffness_changes) {
    out << "stiffness " << change.time;
    for (double k : change.stiffness) out << ' ' << k;
    out << '\n';
    ++lines;
  }
  return lines;  // a failed write shows in the check of the files
}

long count_lines(const std::string& path) {
  std::ifstream in(path);
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Notes the log files that this run did not write: missing, older than the run's start (a stale
// file of an earlier run in a directory this run could not write), or not holding the lines this
// run recorded (one per cycle in the inputs and outputs, one line of parameters, the timeline's).
void check_logs(RunSummary& summary, std::filesystem::file_time_type run_start, long timeline_lines) {
  const struct {
    const char* name;
    long lines;
  } files[] = {{"log_halvorn_u.txt", summary.cycles},
               {"log_halvorn_y.txt", summary.cycles},
               {"log_halvorn_p.txt", 1},
               {kTimelineFile, timeline_lines}};
  for (const auto& file : files) {
    const std::string path = summary.log_dir + "/" + file.name;
    std::error_code error;
    const std::filesystem::file_time_type written = std::filesystem::last_write_time(path, error);
    if (error || written < run_start || count_lines(path) != file.lines) summary.missing_logs.push_back(path);
  }
}

}  // namespace

// Writes the controller's inputs of one cycle: the arm's state, the scenario's setpoint, the
// Jacobian in the frame of the controller's spring and the feed-forward wrench.
void write_inputs(const ArmTerms& terms, const Vector7& joint_velocity, const Setpoint& setpoint,
                  const Vector6& twist_rate, bool base_frame_jacobian, halvorn::halvorn& controller) {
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

namespace {

double run_duration(const Scenario& scenario, const RunOptions& options) {
  return options.duration ? std::min(*options.duration, scenario.duration()) : scenario.duration();
}

// The host's side of one batch run: the controller, the arm's terms, the setpoint and the
// statistics, one cycle at a time. Nothing in a cycle allocates.
class BatchRun {
 public:
  BatchRun(const Scenario& scenario, Physics& arm, const RunOptions& options, long cycles, RunSummary& summary)
      : scenario_(scenario),
        arm_(arm),
        options_(options),
        summary_(summary),
        nan_cycle_(options.nan_at ? std::lround(*options.nan_at / kCycle) : -1),
        controller_(std::make_unique<halvorn::halvorn>()),
        statistics_(scenario, scenario.gains(), run_duration(scenario, options), summary),
        relays_(summary),
        step_us_(static_cast<std::size_t>(cycles), 0.0) {
    // The controller's records hold vectorisable matrices: its class allocates on a 16-byte boundary.
    if (reinterpret_cast<std::uintptr_t>(controller_.get()) % 16 != 0) {
      std::printf("halvorn-sim: the controller is not on a 16-byte boundary\n");
    }
    set_parameters(scenario.gains(), *controller_);
    arm_.set_state(scenario.q_start(), Vector7::Zero());
    update_inputs(0.0);
    controller_->initialize(options.log, static_cast<unsigned long long>(cycles), options.log_dir);
  }

  // One cycle at time t; false when the host stopped the run in it. Counts the allocations of the
  // whole cycle for the host and of the step alone for the controller.
  bool cycle(long cycle, CycleClock& clock) {
    const double t = static_cast<double>(cycle) * kCycle;
    const long cycle_start_count = counted_allocations();
    arm_allocation_counter();
    update_inputs(t);
    if (cycle == nan_cycle_) controller_->U.mass_matrix(0, 0) = std::numeric_limits<double>::quiet_NaN();

    const long step_start_count = counted_allocations();
    const Clock::time_point step_start = Clock::now();
    controller_->step();
    const Clock::time_point step_end = Clock::now();
    step_allocations_ += counted_allocations() - step_start_count;
    step_us_[static_cast<std::size_t>(cycle)] =
        std::chrono::duration<double, std::micro>(step_end - step_start).count();

    const Vector7 tau = controller_->Y.tau;
    const bool go_on = check(t, tau);
    if (go_on) {
      if (!controller_->Y.pose_error.allFinite()) summary_.all_finite = false;
      statistics_.add(t, segment_, setpoint_, terms_.pose, tau);
      relays_.update(t, controller_->U.jacobian, *controller_->model);
      // The drives add the gravity torque of the host's model of the arm to the command.
      arm_.actuate(tau + terms_.gravity, setpoint_.push);
      clock.done();
    }
    disarm_allocation_counter();
    cycle_allocations_ += counted_allocations() - cycle_start_count;
    return go_on;
  }

  // The figures of the `cycles` cycles run, and the controller's log files.
  void finish(long cycles) {
    summary_.step_allocations = step_allocations_;
    summary_.cycle_allocations = cycle_allocations_;
    step_us_.resize(static_cast<std::size_t>(cycles));
    summary_.step_time_us = percentiles(step_us_);
    statistics_.finish();
    if (summary_.safety_stop) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", summary_.safety_message.c_str());
    }
    controller_->terminate();
  }

 private:
  // The inputs of the cycle at time t, from the arm's state and the scenario.
  void update_inputs(double t) {
    arm_.sense(terms_);
    scenario_.evaluate(t, segment_, setpoint_);
    const Vector6 twist_rate = setpoint_.feed_forward ? scenario_.desired_twist_rate(t, segment_) : Vector6::Zero();
    write_inputs(terms_, arm_.dq(), setpoint_, twist_rate, options_.base_frame_jacobian, *controller_);
  }

  // The host's own safety: a non-finite command or a runaway is never applied; the run ends with
  // zero torque. False when it ends.
  bool check(double t, const Vector7& tau) {
    const double position_error = (terms_.pose.block<3, 1>(0, 3) - setpoint_.pose_desired.block<3, 1>(0, 3)).norm();
    const bool finite = tau.allFinite();
    if (finite && position_error <= kRunawayBound) return true;
    summary_.safety_stop = true;
    if (!finite) {
      int joint = 0;
      while (std::isfinite(tau[joint])) ++joint;
      summary_.stop = StopKind::non_finite;
      summary_.safety_message = non_finite_message(t, joint + 1, tau[joint]);
      summary_.all_finite = false;
    } else {
      summary_.stop = StopKind::runaway;
      summary_.safety_message = runaway_message(t, position_error);
    }
    summary_.max_position_error = std::max(summary_.max_position_error, position_error);
    return false;
  }

  const Scenario& scenario_;
  Physics& arm_;
  const RunOptions& options_;
  RunSummary& summary_;
  const long nan_cycle_;
  std::unique_ptr<halvorn::halvorn> controller_;
  ArmTerms terms_;
  Setpoint setpoint_;
  std::size_t segment_ = 0;
  CycleStatistics statistics_;
  RelayWatch relays_;
  std::vector<double> step_us_;
  long step_allocations_ = 0;
  long cycle_allocations_ = 0;
};

}  // namespace

long run_cycles(const Scenario& scenario, const RunOptions& options) {
  return std::max(1L, std::lround(run_duration(scenario, options) / kCycle));
}

RunSummary run_scenario(const Scenario& scenario, Physics& arm, const RunOptions& options) {
  RunSummary summary;
  summary.scenario = scenario.name();
  summary.realtime = options.realtime;
  summary.counts_c_allocations = counts_c_allocations();
  const long cycles = run_cycles(scenario, options);
  // The file system stamps files from a coarse clock, up to a tick behind this one.
  const std::filesystem::file_time_type run_start =
      std::filesystem::file_time_type::clock::now() - std::chrono::milliseconds(20);
  prepare_log_dir(options, summary);
  BatchRun run(scenario, arm, options, cycles, summary);

  std::optional<RealtimeScope> realtime;
  if (options.realtime) {
    realtime.emplace(true);
    summary.realtime_grant = realtime->grant();
    std::printf("halvorn-sim: real time: %s\n", summary.realtime_grant.text().c_str());
    std::fflush(stdout);
  }
  ProgressLine progress(options.progress, scenario.name(), run_duration(scenario, options));
  // The cycle clock starts after the memory lock, which may take a while: its first deadline is
  // one period after the run starts.
  CycleClock clock(options.realtime, cycles);
  const Clock::time_point wall_start = Clock::now();
  long cycle = 0;
  for (; cycle < cycles; ++cycle) {
    clock.wait(cycle);
    if (!run.cycle(cycle, clock)) {
      ++cycle;  // the cycle in which the host stopped counts
      break;
    }
    progress.update(cycle, static_cast<double>(cycle) * kCycle);
  }
  progress.clear();
  realtime.reset();

  summary.wall_time = std::chrono::duration<double>(Clock::now() - wall_start).count();
  summary.cycles = cycle;
  summary.simulated_time = static_cast<double>(cycle) * kCycle;
  clock.finish(cycle, summary);
  run.finish(cycle);
  if (options.log) {
    const long timeline_lines = write_timeline(scenario, summary, options.log_dir);
    check_logs(summary, run_start, timeline_lines);
  }
  return summary;
}

}  // namespace halvorn_sim
