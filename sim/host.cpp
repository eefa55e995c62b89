// The simulated real-time host: the 1 ms cycle that reads the arm, writes the controller's inputs,
// steps it, checks and applies its torques, and the statistics and summary of a run.
#include "sim/host.h"

#include <sys/mman.h>
#include <unistd.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

#include "halvorn/halvorn_wrapper.h"
#include "sim/alloc_counter.h"

namespace halvorn_sim {

namespace {

constexpr double kCycle = 0.001;  // s, the controller's fixed step
constexpr long kCycleNs = 1000000;

using Clock = std::chrono::steady_clock;

// Median, 99th percentile and maximum; reorders the values.
Percentiles percentiles(std::vector<double>& values) {
  Percentiles p;
  if (values.empty()) return p;
  auto at = [&values](double fraction) {
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
  };
  p.median = at(0.5);
  p.p99 = at(0.99);
  p.max = *std::max_element(values.begin(), values.end());
  return p;
}

// Angle of the rotation from the desired to the measured orientation.
double rotation_angle(const Eigen::Matrix3d& desired, const Eigen::Matrix3d& measured) {
  const Eigen::Matrix3d r = desired.transpose() * measured;
  const Eigen::Vector3d axial(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  return std::atan2(0.5 * axial.norm(), 0.5 * (r.trace() - 1.0));
}

double smallest_singular_value(const Eigen::Matrix<double, 3, 7>& half) {
  const Eigen::JacobiSVD<Eigen::Matrix<double, 3, 7>> svd(half);
  return svd.singularValues()(2);
}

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

std::string non_finite_message(double t, int joint, double value) {
  char line[200];
  std::snprintf(line, sizeof line,
                "halvorn-sim: non-finite torque command at t = %.3f s (joint %d: %g): commanding zero torque and stopping",
                t, joint, value);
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

// The singularity relays as the host sees them, from its own singular values of the two
// Jacobian halves and the controller's switch points, beside the controller's own relay states.
class RelayWatch {
 public:
  explicit RelayWatch(RunSummary& summary) : s_(summary) {
    s_.min_sigma_t = std::numeric_limits<double>::infinity();
    s_.min_sigma_r = std::numeric_limits<double>::infinity();
    // Reserved here, so that recording in the loop never allocates; a run that switches more
    // often keeps its first switches.
    s_.host_relay_events.reserve(64);
    s_.model_relay_events.reserve(64);
  }

  void update(double t, const Jacobian6x7& jacobian, const halvornModelClass& model) {
    const P_halvorn_T& p = halvornModelClass::halvorn_P;
    const double sigma_t = smallest_singular_value(jacobian.topRows<3>());
    const double sigma_r = smallest_singular_value(jacobian.bottomRows<3>());
    s_.min_sigma_t = std::min(s_.min_sigma_t, sigma_t);
    s_.min_sigma_r = std::min(s_.min_sigma_r, sigma_r);
    if (switch_relay(host_t_, sigma_t, p.relay_t_on, p.relay_t_off)) record(s_.host_relay_events, t, true, host_t_, sigma_t);
    if (switch_relay(host_r_, sigma_r, p.relay_r_on, p.relay_r_off)) record(s_.host_relay_events, t, false, host_r_, sigma_r);

    // The controller's states, read after its step, for the comparison and the blend ramp.
    const DW_halvorn_T& states = model.halvorn_DW;
    if (states.relay_mode_t != model_t_) {
      model_t_ = states.relay_mode_t;
      record(s_.model_relay_events, t, true, model_t_, sigma_t);
      awaiting_blend_ = awaiting_blend_ || model_t_;
    }
    if (states.relay_mode_r != model_r_) {
      model_r_ = states.relay_mode_r;
      record(s_.model_relay_events, t, false, model_r_, sigma_r);
      awaiting_blend_ = awaiting_blend_ || model_r_;
    }
    if (!(model_t_ && model_r_)) {
      s_.blend_restored_at = -1.0;
    } else if (awaiting_blend_ && model.halvorn_B.blend_weight >= 1.0) {
      s_.blend_restored_at = t;
      awaiting_blend_ = false;
    }
  }

 private:
  // The relay's hysteresis; true when the mode changed.
  static bool switch_relay(bool& on, double sigma, double on_point, double off_point) {
    const bool was = on;
    if (sigma >= on_point) {
      on = true;
    } else if (sigma <= off_point) {
      on = false;
    }
    return on != was;
  }
  static void record(std::vector<RelayEvent>& events, double t, bool translational, bool on, double sigma) {
    if (events.size() < events.capacity()) events.push_back({t, translational, on, sigma});
  }

  RunSummary& s_;
  bool host_t_ = false;  // off after construction, like the controller's
  bool host_r_ = false;
  bool model_t_ = false;
  bool model_r_ = false;
  bool awaiting_blend_ = false;
};

// Torques, limits and pose errors of every cycle, by scenario window and by segment.
class CycleStatistics {
 public:
  CycleStatistics(const Scenario& scenario, const Gains& gains, double duration, RunSummary& summary)
      : gains_(gains), s_(summary), windows_(scenario.windows()) {
    for (const Window& w : windows_) {
      if (w.kind != Window::Kind::deflected || w.begin >= duration) continue;
      DeflectionWindow d;
      d.window = w;
      deflections_.push_back(d);
    }
    for (const TimedSegment& timed : scenario.timeline()) {
      PartSummary part;
      part.name = timed.segment->name();
      part.begin = timed.start;
      part.end = timed.start + timed.segment->duration();
      s_.parts.push_back(part);
    }
  }

  void add(double t, std::size_t segment, const Setpoint& setpoint, const Eigen::Matrix4d& measured, const Vector7& tau) {
    PartSummary& part = s_.parts[std::min(segment, s_.parts.size() - 1)];
    add_torques(tau, part);
    if (setpoint.feed_forward) ++s_.feed_forward_cycles;
    const Eigen::Vector3d offset = measured.block<3, 1>(0, 3) - setpoint.pose_desired.block<3, 1>(0, 3);
    const double angle = rotation_angle(setpoint.pose_desired.block<3, 3>(0, 0), measured.block<3, 3>(0, 0));
    for (const Window& w : windows_) {
      if (t < w.begin || t >= w.end) continue;
      if (w.kind == Window::Kind::settled) {
        s_.position_error.add(offset.norm());
        s_.orientation_error.add(angle);
        part.position_error.add(offset.norm());
        part.orientation_error.add(angle);
      } else if (w.kind == Window::Kind::tracking) {
        s_.tracking_position_error.add(offset.norm());
        s_.tracking_orientation_error.add(angle);
        part.tracking_position_error.add(offset.norm());
        part.tracking_orientation_error.add(angle);
      }
    }
    for (DeflectionWindow& d : deflections_) {
      if (t >= d.window.begin && t < d.window.end) add_deflection(setpoint, offset, d);
    }
  }

  void finish() {
    s_.settled_time = static_cast<double>(s_.position_error.samples) * kCycle;
    s_.tracking_time = static_cast<double>(s_.tracking_position_error.samples) * kCycle;
    for (DeflectionWindow& d : deflections_) {
      if (d.samples == 0) continue;
      d.check.begin = d.window.begin;
      d.check.end = std::min(d.window.end, s_.simulated_time);
      d.check.measured = d.sum / static_cast<double>(d.samples);
      d.check.spread = std::max(d.high - d.check.measured, d.check.measured - d.low);
      s_.deflections.push_back(d.check);
    }
  }

 private:
  struct DeflectionWindow {
    Window window;
    double sum = 0.0;
    double low = 0.0;
    double high = 0.0;
    long samples = 0;
    DeflectionCheck check;
  };

  void add_torques(const Vector7& tau, PartSummary& part) {
    bool at_torque_limit = false;
    bool at_rate_limit = false;
    for (int j = 0; j < 7; ++j) {
      const double magnitude = std::abs(tau[j]);
      if (magnitude > s_.max_abs_tau) {
        s_.max_abs_tau = magnitude;
        s_.max_abs_tau_joint = j + 1;
      }
      if (magnitude > gains_.torque_limit[j] * (1.0 + 1e-12)) s_.within_torque_limits = false;
      // A command the controller clamped lies on the limit up to rounding.
      if (magnitude >= gains_.torque_limit[j] * (1.0 - 1e-9)) at_torque_limit = true;
      if (std::abs(tau[j] - tau_prev_[j]) >= gains_.torque_rate_limit[j] * kCycle * (1.0 - 1e-6)) at_rate_limit = true;
    }
    tau_prev_ = tau;
    s_.torque_limited_cycles += at_torque_limit ? 1 : 0;
    s_.rate_limited_cycles += at_rate_limit ? 1 : 0;
    part.torque_limited_cycles += at_torque_limit ? 1 : 0;
    part.rate_limited_cycles += at_rate_limit ? 1 : 0;
    part.max_abs_tau = std::max(part.max_abs_tau, tau.cwiseAbs().maxCoeff());
  }

  static void add_deflection(const Setpoint& setpoint, const Eigen::Vector3d& offset, DeflectionWindow& d) {
    const Eigen::Vector3d force = setpoint.push.head<3>();
    if (force.norm() == 0.0) return;
    const Eigen::Vector3d direction = force.normalized();
    const double along = offset.dot(direction);
    if (d.samples == 0) {
      // The static deflection of the spring: the push through the compliance in tool axes.
      const Eigen::Vector3d in_tool = setpoint.pose_desired.block<3, 3>(0, 0).transpose() * direction;
      const double compliance = in_tool.cwiseProduct(in_tool).cwiseQuotient(setpoint.stiffness.head<3>()).sum();
      d.check.force = force.norm();
      d.check.stiffness = 1.0 / compliance;
      d.low = d.high = along;
    }
    d.sum += along;
    d.low = std::min(d.low, along);
    d.high = std::max(d.high, along);
    ++d.samples;
  }

  const Gains& gains_;
  RunSummary& s_;
  std::vector<Window> windows_;
  std::vector<DeflectionWindow> deflections_;
  Vector7 tau_prev_ = Vector7::Zero();  // the controller's rate limit starts from zero
};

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
  void finish(long cycles, RunSummary& s) {
    if (!realtime_) return;
    wakeup_us_.resize(static_cast<std::size_t>(cycles));
    s.wakeup_latency_us = percentiles(wakeup_us_);
    s.deadline_misses = misses_;
  }

 private:
  bool realtime_;
  timespec deadline_{};
  std::vector<double> wakeup_us_;
  long misses_ = 0;
};

void set_parameters(const Gains& gains, halvorn::halvorn& controller) {
  controller.stiffness = gains.stiffness;
  controller.damping_ratio = gains.damping_ratio;
  controller.torque_limit = gains.torque_limit;
  controller.torque_rate_limit = gains.torque_rate_limit;
  controller.velocity_ff_gain = gains.velocity_ff_gain;
}

void prepare_log_dir(const RunOptions& options, RunSummary& summary) {
  if (!options.log) return;
  std::error_code error;
  std::filesystem::create_directories(options.log_dir, error);
  if (error) {
    std::printf("halvorn-sim: cannot create the log directory %s: %s; the log files will be missing\n",
                options.log_dir.c_str(), error.message().c_str());
  }
  summary.log_dir = options.log_dir;
}

}  // namespace

void ErrorStats::add(double value) {
  ++samples;
  sum_squares += value * value;
  max = std::max(max, value);
}

double ErrorStats::rms() const { return samples == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(samples)); }

RunSummary run_scenario(const Scenario& scenario, Arm& arm, const RunOptions& options) {
  RunSummary summary;
  summary.scenario = scenario.name();
  summary.realtime = options.realtime;
  summary.counts_c_allocations = counts_c_allocations();

  const double duration = options.duration ? std::min(*options.duration, scenario.duration()) : scenario.duration();
  const long cycles = std::max(1L, std::lround(duration / kCycle));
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

  if (options.realtime) {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
      summary.memory_locked = true;
    } else {
      summary.memory_lock_error = std::strerror(errno);
    }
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

    // The host's own safety: a non-finite command is never applied; the run ends with zero torque.
    const Vector7 tau = controller->Y.tau;
    if (!tau.allFinite()) {
      disarm_allocation_counter();
      cycle_allocations += counted_allocations() - cycle_start_count;
      int joint = 0;
      while (std::isfinite(tau[joint])) ++joint;
      summary.safety_stop = true;
      summary.safety_message = non_finite_message(t, joint + 1, tau[joint]);
      summary.all_finite = false;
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
  if (summary.memory_locked) munlockall();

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
  return summary;
}

namespace {

std::string relay_events_text(const std::vector<RelayEvent>& events, bool translational) {
  std::ostringstream text;
  text << std::fixed;
  bool first = true;
  for (const RelayEvent& e : events) {
    if (e.translational != translational) continue;
    text << (first ? "" : ", ") << (e.on ? "on" : "off") << " at " << std::setprecision(3) << e.time << " s ("
         << std::setprecision(4) << e.sigma << ")";
    first = false;
  }
  return first ? std::string("never switched") : text.str();
}

bool same_switches(const std::vector<RelayEvent>& a, const std::vector<RelayEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].translational != b[i].translational || a[i].on != b[i].on || std::abs(a[i].time - b[i].time) > 1e-9) return false;
  }
  return true;
}

std::string max_errors_text(const ErrorStats& position, const ErrorStats& orientation) {
  if (position.samples == 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f mm %.5f rad", 1e3 * position.max, orientation.max);
  return text;
}

void print_errors(const char* what, double seconds, const char* note, const ErrorStats& position,
                  const ErrorStats& orientation, std::ostream& out) {
  if (position.samples == 0) return;
  out << "  error " << what << " (" << std::setprecision(1) << seconds << " s" << note << "): position RMS " << std::setprecision(3)
      << 1e3 * position.rms() << " mm, max " << 1e3 * position.max << " mm; orientation RMS " << std::setprecision(5)
      << orientation.rms() << " rad, max " << orientation.max << " rad\n";
}

void print_parts(const RunSummary& s, std::ostream& out) {
  if (s.parts.size() < 2) return;
  char line[256];
  std::snprintf(line, sizeof line, "  %-24s %-22s %-22s %10s %s\n", "by part", "max error settled", "max error tracking",
                "max |tau|", "cycles at torque/rate limit");
  out << line;
  for (const PartSummary& part : s.parts) {
    if (part.begin >= s.simulated_time) break;
    char span[64];
    std::snprintf(span, sizeof span, "%s %.1f-%.1f s", part.name.c_str(), part.begin, part.end);
    std::snprintf(line, sizeof line, "    %-22s %-22s %-22s %7.2f Nm %ld/%ld\n", span,
                  max_errors_text(part.position_error, part.orientation_error).c_str(),
                  max_errors_text(part.tracking_position_error, part.tracking_orientation_error).c_str(), part.max_abs_tau,
                  part.torque_limited_cycles, part.rate_limited_cycles);
    out << line;
  }
}

void print_relays(const RunSummary& s, std::ostream& out) {
  const P_halvorn_T& p = halvornModelClass::halvorn_P;
  out << "  relays (smallest singular value of each Jacobian half; on at >= " << std::setprecision(3) << p.relay_t_on
      << ", off at <= " << p.relay_t_off << "):\n"
      << "    translational: " << relay_events_text(s.host_relay_events, true) << "; lowest " << std::setprecision(4)
      << s.min_sigma_t << "\n"
      << "    rotational: " << relay_events_text(s.host_relay_events, false) << "; lowest " << s.min_sigma_r << "\n";
  if (same_switches(s.host_relay_events, s.model_relay_events)) {
    out << "    the controller's relay states switched in the same cycles\n";
  } else {
    out << "    the controller's relay states DIFFER: translational " << relay_events_text(s.model_relay_events, true)
        << "; rotational " << relay_events_text(s.model_relay_events, false) << "\n";
  }
  if (s.blend_restored_at >= 0.0) {
    out << "    damping fully blended in (weight 1) at " << std::setprecision(3) << s.blend_restored_at << " s\n";
  }
}

double percent(long part, long whole) { return 100.0 * static_cast<double>(part) / static_cast<double>(std::max(1L, whole)); }

}  // namespace

void print_summary(const RunSummary& s, std::ostream& out) {
  const std::ios_base::fmtflags flags = out.flags();
  out << std::fixed;
  out << "== " << s.scenario << ": " << scenario_description(s.scenario) << "\n";
  out << "  " << std::setprecision(3) << s.simulated_time << " s simulated in " << s.cycles << " cycles"
      << (s.realtime ? " against the wall clock" : "") << " (" << std::setprecision(2) << s.wall_time << " s wall)\n";
  if (s.safety_stop) {
    out << "  STOPPED by the host's torque check in the cycle at " << std::setprecision(3) << s.simulated_time - kCycle
        << " s: nothing more was commanded\n";
  }
  print_errors("after settling", s.settled_time, "", s.position_error, s.orientation_error, out);
  print_errors("while tracking", s.tracking_time, s.feed_forward_cycles > 0 ? ", desired acceleration fed forward" : "",
               s.tracking_position_error, s.tracking_orientation_error, out);
  print_parts(s, out);
  for (const DeflectionCheck& d : s.deflections) {
    out << "  deflection under a " << std::setprecision(1) << d.force << " N push at " << std::setprecision(0) << d.stiffness
        << " N/m (" << std::setprecision(1) << d.begin << "-" << d.end << " s): " << std::setprecision(2) << 1e3 * d.measured
        << " mm, push/stiffness " << 1e3 * d.force / d.stiffness << " mm\n";
  }
  out << "  torque: max |tau| " << std::setprecision(2) << s.max_abs_tau << " Nm (joint " << s.max_abs_tau_joint << "), "
      << (s.within_torque_limits ? "within" : "OUTSIDE") << " the limits; torque limit active in " << s.torque_limited_cycles
      << " cycles (" << std::setprecision(1) << percent(s.torque_limited_cycles, s.cycles) << " %), rate limit in "
      << s.rate_limited_cycles << " cycles (" << percent(s.rate_limited_cycles, s.cycles) << " %)\n";
  if (!s.all_finite && !s.safety_stop) out << "  NON-FINITE pose errors seen\n";
  print_relays(s, out);
  out << "  controller step: median " << std::setprecision(2) << s.step_time_us.median << " us, p99 " << s.step_time_us.p99
      << " us, max " << s.step_time_us.max << " us; heap allocations during the steps: " << s.step_allocations
      << " (whole host cycles: " << s.cycle_allocations << ")" << (s.counts_c_allocations ? "" : ", operator new only")
      << "\n";
  if (s.realtime) {
    out << "  real time: " << s.deadline_misses << " deadline misses; wake-up latency median " << std::setprecision(1)
        << s.wakeup_latency_us.median << " us, p99 " << s.wakeup_latency_us.p99 << " us, max " << s.wakeup_latency_us.max
        << " us; memory " << (s.memory_locked ? "locked" : "not locked (" + s.memory_lock_error + ")") << "\n";
  }
  if (!s.log_dir.empty()) out << "  log files: " << s.log_dir << "/log_halvorn_{u,y,p}.txt\n";
  out.flags(flags);
}

}  // namespace halvorn_sim
