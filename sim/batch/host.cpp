// The simulated real-time host's cycle: reads the arm, writes the controller's inputs, steps it,
// checks and applies its torques, and feeds the run's statistics.
#include "sim/batch/host.h"

#include <unistd.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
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
#include <sstream>

#include "halvorn/halvorn_wrapper.h"
#include "sim/control/controller_inputs.h"
#include "sim/physics/mujoco_arm.h"
#include "sim/realtime/alloc_counter.h"
#include "sim/realtime/cycle_clock.h"
#include "sim/realtime/realtime.h"
#include "tolvek_utils/data_file.h"

namespace halvorn_sim {

namespace {

using Clock = std::chrono::steady_clock;

// The stop lines are formatted inside the control cycle that stops the run, into the runner's
// fixed buffer: a std::string there would be the one allocation of an otherwise clean run.
using StopLine = std::array<char, 200>;

void non_finite_message(double t, int joint, double value, StopLine& line) {
  std::snprintf(
      line.data(), line.size(),
      "halvorn-sim: non-finite torque command at t = %.3f s (joint %d: %g): commanding zero torque and stopping", t,
      joint, value);
}

void runaway_message(double t, double position_error, StopLine& line) {
  std::snprintf(
      line.data(), line.size(),
      "halvorn-sim: runaway at t = %.3f s (position error %.1f mm, beyond the %.0f mm bound): commanding zero "
      "torque and stopping",
      t, 1e3 * position_error, 1e3 * kRunawayBound);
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

// The scenario's phases, the stiffness commanded in the run and the world's conditions, beside the
// controller's logs, for the plot: "phase BEGIN END NAME", "stiffness TIME K1 ... K6", "friction MU",
// "table_offset M", "push_scale S" and "contact_force N" lines, times in seconds. Returns the number
// of lines meant for the file.
long write_timeline(const Scenario& scenario, const RunSummary& summary, const std::string& dir) {
  std::ofstream out(dir + "/" + kTimelineFile);
  out << std::setprecision(15);
  const Conditions& conditions = scenario.conditions();
  out << "friction " << conditions.friction << '\n'
      << "table_offset " << conditions.table_offset << '\n'
      << "push_scale " << conditions.push_scale << '\n'
      << "contact_force " << conditions.contact_force << '\n';
  long lines = 4;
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

// The contact of one cycle as the contact file holds it.
struct ContactSample {
  double time;
  ContactReading reading;
};

// One line per cycle in the data-file format: time, force, torque, count, normal and tangential
// force (the last two appended to the older eight columns, which keep their meaning).
void write_contact(const std::vector<ContactSample>& samples, const std::string& dir) {
  std::ostringstream text = tolvek_utils::detail::make_number_stream();
  for (const ContactSample& sample : samples) {
    text << sample.time << ' ';
    for (int i = 0; i < 6; ++i) text << sample.reading.wrench[i] << ' ';
    text << sample.reading.count << ' ' << sample.reading.normal << ' ' << sample.reading.tangential << " \n";
  }
  const std::string path = dir + "/" + kContactFile;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // the file is the run's, not appended to an old one
  tolvek_utils::detail::append_to_file(path, text.str());
}

long count_lines(const std::string& path) {
  std::ifstream in(path);
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Notes the log files that this run did not write: missing, older than the run's start (a stale
// file of an earlier run in a directory this run could not write), or not holding the lines this
// run recorded (one per planned cycle in the inputs and outputs, which the controller writes for
// all n_samples = planned cycles, zeros after a stop; one line of parameters, the timeline's, and
// one per recorded cycle in the contact file when the arm can touch the world).
void check_logs(RunSummary& summary, std::filesystem::file_time_type run_start, long planned_cycles,
                long timeline_lines, long contact_lines) {
  const struct {
    const char* name;
    long lines;
  } files[] = {{"log_halvorn_u.txt", planned_cycles},
               {"log_halvorn_y.txt", planned_cycles},
               {"log_halvorn_p.txt", 1},
               {kTimelineFile, timeline_lines},
               {contact_lines < 0 ? "" : kContactFile, contact_lines}};
  for (const auto& file : files) {
    if (*file.name == '\0') continue;  // a run without contact writes no contact file
    const std::string path = summary.log_dir + "/" + file.name;
    std::error_code error;
    const std::filesystem::file_time_type written = std::filesystem::last_write_time(path, error);
    if (error || written < run_start || count_lines(path) != file.lines) summary.missing_logs.push_back(path);
  }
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
        contact_statistics_(scenario, run_duration(scenario, options), summary),
        relays_(summary),
        step_us_(static_cast<std::size_t>(cycles), 0.0),
        record_contact_(options.log && records_contact(arm)) {
    if (record_contact_) contact_samples_.reserve(static_cast<std::size_t>(cycles));
    // The controller's records hold vectorisable matrices: its class allocates on a 16-byte boundary.
    if (reinterpret_cast<std::uintptr_t>(controller_.get()) % 16 != 0) {
      std::printf("halvorn-sim: the controller is not on a 16-byte boundary\n");
    }
    set_parameters(scenario.gains(), *controller_);
    arm_.set_state(scenario.q_start(), Vector7::Zero());
    update_inputs(0.0);
    // Without logs the controller's buffers would be sized all the same (1217 bytes per cycle)
    // and never read: a run without logs asks for none.
    controller_->initialize(options.log, options.log ? static_cast<unsigned long long>(cycles) : 0, options.log_dir);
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
      relays_.update(t, controller_->U.jacobian, *controller_);
      // The drives add the gravity torque of the host's model of the arm to the command.
      arm_.actuate(tau + terms_.gravity, setpoint_.push);
      clock.done();
      contact_ = arm_.contact();
      contact_statistics_.add(t, setpoint_, terms_.pose, contact_);
      if (record_contact_) contact_samples_.push_back({t, contact_});
    }
    disarm_allocation_counter();
    cycle_allocations_ += counted_allocations() - cycle_start_count;
    if (go_on && options_.observer != nullptr) options_.observer->after_cycle(t, setpoint_, contact_);
    return go_on;
  }

  // A backend with a world to touch has a contact file.
  static bool records_contact(const Physics& arm) { return std::strcmp(arm.name(), "kdl") != 0; }
  bool records_contact() const { return record_contact_; }
  const std::vector<ContactSample>& contact_samples() const { return contact_samples_; }

  // The figures of the `cycles` cycles run, and the controller's log files.
  void finish(long cycles) {
    summary_.step_allocations = step_allocations_;
    summary_.cycle_allocations = cycle_allocations_;
    step_us_.resize(static_cast<std::size_t>(cycles));
    summary_.step_time_us = percentiles(step_us_);
    statistics_.finish();
    contact_statistics_.finish();
    if (summary_.safety_stop) summary_.safety_message = stop_line_.data();
    if (summary_.safety_stop && options_.announce_stop) {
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
      non_finite_message(t, joint + 1, tau[joint], stop_line_);
      summary_.all_finite = false;
    } else {
      summary_.stop = StopKind::runaway;
      runaway_message(t, position_error, stop_line_);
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
  ContactStatistics contact_statistics_;
  RelayWatch relays_;
  std::vector<double> step_us_;
  const bool record_contact_;
  std::vector<ContactSample> contact_samples_;  // reserved for the whole run
  ContactReading contact_;
  StopLine stop_line_{};  // the line of the stop, written in the cycle that stops the run
  long step_allocations_ = 0;
  long cycle_allocations_ = 0;
};

}  // namespace

RunSummary run_scenario(const Scenario& scenario, Physics& arm, const RunOptions& options) {
  RunSummary summary;
  summary.scenario = scenario.name();
  summary.realtime = options.realtime;
  summary.counts_c_allocations = counts_c_allocations();
  summary.physics = arm.name();
  summary.friction = scenario.conditions().friction;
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
  clock.finish(cycle, summary.wakeup_latency_us, summary.deadline_misses);
  run.finish(cycle);
  if (options.log) {
    const long timeline_lines = write_timeline(scenario, summary, options.log_dir);
    long contact_lines = -1;
    if (run.records_contact()) {
      write_contact(run.contact_samples(), options.log_dir);
      contact_lines = static_cast<long>(run.contact_samples().size());
    }
    check_logs(summary, run_start, cycles, timeline_lines, contact_lines);
  }
  return summary;
}

}  // namespace halvorn_sim
