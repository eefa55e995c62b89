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
#include <memory>
#include <sstream>

#include "halvorn/halvorn_wrapper.h"
#include "sim/alloc_counter.h"

namespace halvorn_sim {

namespace {

constexpr double kCycle = 0.001;  // s, the controller's fixed step
constexpr long kCycleNs = 1000000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// The relay as the host reproduces it from the controller's switch points.
struct HostRelay {
  bool on = false;  // off after construction, like the controller's
  // Returns true when the mode changed.
  bool update(double sigma, double on_point, double off_point) {
    const bool was = on;
    if (sigma >= on_point) {
      on = true;
    } else if (sigma <= off_point) {
      on = false;
    }
    return on != was;
  }
};

void record(std::vector<RelayEvent>& events, double t, bool translational, bool on, double sigma) {
  // Capacity is reserved before the loop; a run that switches more often keeps the first ones.
  if (events.size() < events.capacity()) events.push_back({t, translational, on, sigma});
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

std::string format_non_finite(double t, int joint, double value) {
  char line[200];
  std::snprintf(line, sizeof line,
                "halvorn-sim: non-finite torque command at t = %.3f s (tau[%d] = %g): commanding zero torque and stopping",
                t, joint, value);
  return line;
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

  if (options.log) {
    std::error_code error;
    std::filesystem::create_directories(options.log_dir, error);
    if (error) {
      std::printf("halvorn-sim: cannot create the log directory %s: %s; the log files will be missing\n",
                  options.log_dir.c_str(), error.message().c_str());
    }
    summary.log_dir = options.log_dir;
  }

  // The controller's records hold vectorisable matrices: its class allocates on a 16-byte boundary.
  auto controller = std::make_unique<halvorn::halvorn>();
  if (reinterpret_cast<std::uintptr_t>(controller.get()) % 16 != 0) {
    std::printf("halvorn-sim: the controller is not on a 16-byte boundary\n");
  }
  const Gains& gains = scenario.gains();
  controller->stiffness = gains.stiffness;
  controller->damping_ratio = gains.damping_ratio;
  controller->torque_limit = gains.torque_limit;
  controller->torque_rate_limit = gains.torque_rate_limit;
  controller->velocity_ff_gain = gains.velocity_ff_gain;

  arm.set_state(scenario.q_start(), Vector7::Zero());
  ArmTerms terms;
  Setpoint setpoint;
  std::size_t segment_hint = 0;
  halvorn::U_halvorn& u = controller->U;

  // Writes the inputs of the cycle at time t from the arm's state and the scenario.
  auto write_inputs = [&](double t) {
    arm.compute(arm.q(), arm.dq(), terms);
    scenario.evaluate(t, segment_hint, setpoint);
    u.pose_desired = setpoint.pose_desired;
    u.pose_measured = terms.pose;
    u.mass_matrix = terms.mass_matrix;
    if (options.base_frame_jacobian) {
      u.jacobian = terms.jacobian;
    } else {
      // The controller's spring wrench and desired twist are in tool coordinates: so is its Jacobian.
      const Eigen::Matrix3d to_tool = terms.pose.block<3, 3>(0, 0).transpose();
      u.jacobian.topRows<3>() = to_tool * terms.jacobian.topRows<3>();
      u.jacobian.bottomRows<3>() = to_tool * terms.jacobian.bottomRows<3>();
    }
    u.joint_velocity = arm.dq();
    controller->stiffness = setpoint.stiffness;
    u.wrench_ff.setZero();
    if (setpoint.feed_forward && !options.base_frame_jacobian) {
      // The desired acceleration through the task-space inertia of the host's model of the arm.
      const Eigen::Matrix<double, 7, 6> minv_jt = terms.mass_matrix.llt().solve(u.jacobian.transpose());
      const Eigen::Matrix<double, 6, 6> inverse_inertia = u.jacobian * minv_jt;
      u.wrench_ff = inverse_inertia.ldlt().solve(scenario.desired_twist_rate(t, segment_hint));
    }
  };

  write_inputs(0.0);
  controller->initialize(options.log, static_cast<unsigned long long>(cycles), options.log_dir);

  const std::vector<Window> windows = scenario.windows();
  struct DeflectionWindow {
    Window window;
    double sum = 0.0;
    double low = 0.0;
    double high = 0.0;
    long samples = 0;
    DeflectionCheck check;
  };
  std::vector<DeflectionWindow> deflections;
  for (const Window& w : windows) {
    if (w.kind == Window::Kind::deflected && w.begin < duration) {
      DeflectionWindow d;
      d.window = w;
      deflections.push_back(d);
    }
  }

  for (const TimedSegment& timed : scenario.timeline()) {
    PartSummary part;
    part.name = timed.segment->name();
    part.begin = timed.start;
    part.end = timed.start + timed.segment->duration();
    summary.parts.push_back(part);
  }

  std::vector<double> step_us(static_cast<std::size_t>(cycles), 0.0);
  std::vector<double> wakeup_us;
  if (options.realtime) wakeup_us.assign(static_cast<std::size_t>(cycles), 0.0);
  summary.host_relay_events.reserve(64);
  summary.model_relay_events.reserve(64);

  const P_halvorn_T& p = halvornModelClass::halvorn_P;
  HostRelay relay_t;
  HostRelay relay_r;
  bool model_relay_t = false;
  bool model_relay_r = false;
  bool awaiting_blend = false;
  summary.min_sigma_t = std::numeric_limits<double>::infinity();
  summary.min_sigma_r = std::numeric_limits<double>::infinity();
  Vector7 tau_prev = Vector7::Zero();
  long allocations = 0;
  long host_allocations = 0;

  if (options.realtime) {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
      summary.memory_locked = true;
    } else {
      summary.memory_lock_error = std::strerror(errno);
    }
  }

  ProgressLine progress(options.progress, scenario.name(), duration);
  const Clock::time_point wall_start = Clock::now();
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);

  long cycle = 0;
  for (; cycle < cycles; ++cycle) {
    const double t = static_cast<double>(cycle) * kCycle;
    if (options.realtime) {
      add_ns(deadline, kCycleNs);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
      }
      timespec woke{};
      clock_gettime(CLOCK_MONOTONIC, &woke);
      wakeup_us[static_cast<std::size_t>(cycle)] = diff_us(woke, deadline);
    }

    // The whole cycle is counted for the host; the step alone for the controller.
    const long cycle_start_count = counted_allocations();
    arm_allocation_counter();
    write_inputs(t);
    if (cycle == nan_cycle) u.mass_matrix(0, 0) = std::numeric_limits<double>::quiet_NaN();

    const long step_start_count = counted_allocations();
    const Clock::time_point step_start = Clock::now();
    controller->step();
    const Clock::time_point step_end = Clock::now();
    allocations += counted_allocations() - step_start_count;
    step_us[static_cast<std::size_t>(cycle)] = std::chrono::duration<double, std::micro>(step_end - step_start).count();

    const Vector7 tau = controller->Y.tau;

    // The host's own safety: a non-finite command is never applied.
    for (int j = 0; j < 7; ++j) {
      if (!std::isfinite(tau[j])) {
        disarm_allocation_counter();
        summary.safety_stop = true;
        summary.safety_message = format_non_finite(t, j + 1, tau[j]);
        break;
      }
    }
    if (!controller->Y.pose_error.allFinite()) summary.all_finite = false;
    if (summary.safety_stop) {
      // The command is dropped and nothing more is commanded: zero torque from here on, the run ends.
      host_allocations += counted_allocations() - cycle_start_count;
      summary.all_finite = false;
      ++cycle;
      break;
    }

    // Torques and their limits.
    for (int j = 0; j < 7; ++j) {
      const double magnitude = std::abs(tau[j]);
      if (magnitude > summary.max_abs_tau) {
        summary.max_abs_tau = magnitude;
        summary.max_abs_tau_joint = j + 1;
      }
      if (magnitude > gains.torque_limit[j] * (1.0 + 1e-12)) summary.within_torque_limits = false;
    }
    bool at_torque_limit = false;
    bool at_rate_limit = false;
    for (int j = 0; j < 7; ++j) {
      if (std::abs(tau[j]) >= gains.torque_limit[j] * (1.0 - 1e-9)) at_torque_limit = true;
      if (std::abs(tau[j] - tau_prev[j]) >= gains.torque_rate_limit[j] * kCycle * (1.0 - 1e-6)) at_rate_limit = true;
    }
    PartSummary& part = summary.parts[std::min(segment_hint, summary.parts.size() - 1)];
    summary.torque_limited_cycles += at_torque_limit ? 1 : 0;
    summary.rate_limited_cycles += at_rate_limit ? 1 : 0;
    part.torque_limited_cycles += at_torque_limit ? 1 : 0;
    part.rate_limited_cycles += at_rate_limit ? 1 : 0;
    part.max_abs_tau = std::max(part.max_abs_tau, tau.cwiseAbs().maxCoeff());
    tau_prev = tau;

    // Pose error against the settled and deflected windows.
    const Eigen::Vector3d offset = terms.pose.block<3, 1>(0, 3) - setpoint.pose_desired.block<3, 1>(0, 3);
    const double angle = rotation_angle(setpoint.pose_desired.block<3, 3>(0, 0), terms.pose.block<3, 3>(0, 0));
    for (const Window& w : windows) {
      if (t < w.begin || t >= w.end) continue;
      if (w.kind == Window::Kind::settled) {
        summary.position_error.add(offset.norm());
        summary.orientation_error.add(angle);
        part.position_error.add(offset.norm());
        part.orientation_error.add(angle);
      } else if (w.kind == Window::Kind::tracking) {
        summary.tracking_position_error.add(offset.norm());
        summary.tracking_orientation_error.add(angle);
        part.tracking_position_error.add(offset.norm());
        part.tracking_orientation_error.add(angle);
      }
    }
    for (DeflectionWindow& d : deflections) {
      const Eigen::Vector3d force = setpoint.push.head<3>();
      if (t < d.window.begin || t >= d.window.end || force.norm() == 0.0) continue;
      const Eigen::Vector3d direction = force.normalized();
      const double along = offset.dot(direction);
      if (d.samples == 0) {
        // The static deflection of the spring: the push through the compliance in tool axes.
        const Eigen::Matrix3d rd = setpoint.pose_desired.block<3, 3>(0, 0);
        const Eigen::Vector3d in_tool = rd.transpose() * direction;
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

    // The singularity relays: the host's own view and the controller's states.
    const double sigma_t = smallest_singular_value(u.jacobian.topRows<3>());
    const double sigma_r = smallest_singular_value(u.jacobian.bottomRows<3>());
    summary.min_sigma_t = std::min(summary.min_sigma_t, sigma_t);
    summary.min_sigma_r = std::min(summary.min_sigma_r, sigma_r);
    if (relay_t.update(sigma_t, p.relay_t_on, p.relay_t_off)) record(summary.host_relay_events, t, true, relay_t.on, sigma_t);
    if (relay_r.update(sigma_r, p.relay_r_on, p.relay_r_off)) record(summary.host_relay_events, t, false, relay_r.on, sigma_r);
    const DW_halvorn_T& states = controller->model->halvorn_DW;
    if (states.relay_mode_t != model_relay_t) {
      model_relay_t = states.relay_mode_t;
      record(summary.model_relay_events, t, true, model_relay_t, sigma_t);
      if (model_relay_t) awaiting_blend = true;
    }
    if (states.relay_mode_r != model_relay_r) {
      model_relay_r = states.relay_mode_r;
      record(summary.model_relay_events, t, false, model_relay_r, sigma_r);
      if (model_relay_r) awaiting_blend = true;
    }
    if (!(model_relay_t && model_relay_r)) {
      summary.blend_restored_at = -1.0;
    } else if (awaiting_blend && controller->model->halvorn_B.blend_weight >= 1.0) {
      summary.blend_restored_at = t;
      awaiting_blend = false;
    }

    // The arm's drives add the gravity torque of the host's model to the command.
    arm.advance(tau + terms.gravity, setpoint.push, kCycle, substeps);

    if (options.realtime) {
      timespec done{};
      clock_gettime(CLOCK_MONOTONIC, &done);
      if (diff_us(done, deadline) > 1e-3 * kCycleNs) ++summary.deadline_misses;
    }
    disarm_allocation_counter();
    host_allocations += counted_allocations() - cycle_start_count;
    progress.update(cycle, t);
  }
  progress.clear();
  if (summary.memory_locked) munlockall();

  summary.wall_time = seconds_since(wall_start);
  summary.cycles = cycle;
  summary.simulated_time = static_cast<double>(cycle) * kCycle;
  summary.step_allocations = allocations;
  summary.cycle_allocations = host_allocations;
  summary.settled_time = static_cast<double>(summary.position_error.samples) * kCycle;
  summary.tracking_time = static_cast<double>(summary.tracking_position_error.samples) * kCycle;
  step_us.resize(static_cast<std::size_t>(cycle));
  summary.step_time_us = percentiles(step_us);
  if (options.realtime) {
    wakeup_us.resize(static_cast<std::size_t>(cycle));
    summary.wakeup_latency_us = percentiles(wakeup_us);
  }
  for (DeflectionWindow& d : deflections) {
    if (d.samples == 0) continue;
    d.check.begin = d.window.begin;
    d.check.end = std::min(d.window.end, summary.simulated_time);
    d.check.measured = d.sum / static_cast<double>(d.samples);
    d.check.spread = std::max(d.high - d.check.measured, d.check.measured - d.low);
    summary.deflections.push_back(d.check);
  }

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

}  // namespace

void print_summary(const RunSummary& s, std::ostream& out) {
  const std::ios_base::fmtflags flags = out.flags();
  out << std::fixed;
  out << "== " << s.scenario << ": " << scenario_description(s.scenario) << "\n";
  out << "  " << std::setprecision(3) << s.simulated_time << " s simulated in " << s.cycles << " cycles"
      << (s.realtime ? " against the wall clock" : "") << " (" << std::setprecision(2) << s.wall_time << " s wall)\n";
  if (s.safety_stop) {
    out << "  STOPPED by the host's torque check after the cycle at " << std::setprecision(3)
        << s.simulated_time - 0.001 << " s: nothing more was commanded\n";
  }

  if (s.position_error.samples > 0) {
    out << "  error after settling (" << std::setprecision(1) << s.settled_time << " s): position RMS "
        << std::setprecision(3) << 1e3 * s.position_error.rms() << " mm, max " << 1e3 * s.position_error.max
        << " mm; orientation RMS " << std::setprecision(5) << s.orientation_error.rms() << " rad, max "
        << s.orientation_error.max << " rad\n";
  }
  if (s.tracking_position_error.samples > 0) {
    out << "  error while tracking (" << std::setprecision(1) << s.tracking_time << " s): position RMS "
        << std::setprecision(3) << 1e3 * s.tracking_position_error.rms() << " mm, max "
        << 1e3 * s.tracking_position_error.max << " mm; orientation RMS " << std::setprecision(5)
        << s.tracking_orientation_error.rms() << " rad, max " << s.tracking_orientation_error.max << " rad\n";
  }
  if (s.parts.size() > 1) {
    auto errors = [](const ErrorStats& position, const ErrorStats& orientation) {
      char text[64];
      if (position.samples == 0) return std::string("-");
      std::snprintf(text, sizeof text, "%.3f mm %.5f rad", 1e3 * position.max, orientation.max);
      return std::string(text);
    };
    char line[256];
    std::snprintf(line, sizeof line, "  %-24s %-22s %-22s %10s %s\n", "by part", "max error settled", "max error tracking",
                  "max |tau|", "cycles at torque/rate limit");
    out << line;
    for (const PartSummary& part : s.parts) {
      if (part.begin >= s.simulated_time) break;
      char span[64];
      std::snprintf(span, sizeof span, "%s %.1f-%.1f s", part.name.c_str(), part.begin, part.end);
      std::snprintf(line, sizeof line, "    %-22s %-22s %-22s %7.2f Nm %ld/%ld\n", span,
                    errors(part.position_error, part.orientation_error).c_str(),
                    errors(part.tracking_position_error, part.tracking_orientation_error).c_str(), part.max_abs_tau,
                    part.torque_limited_cycles, part.rate_limited_cycles);
      out << line;
    }
  }
  for (const DeflectionCheck& d : s.deflections) {
    out << "  deflection under a " << std::setprecision(1) << d.force << " N push at " << std::setprecision(0) << d.stiffness
        << " N/m (" << std::setprecision(1) << d.begin << "-" << d.end << " s): " << std::setprecision(2) << 1e3 * d.measured
        << " mm, push/stiffness " << 1e3 * d.force / d.stiffness << " mm\n";
  }
  out << "  torque: max |tau| " << std::setprecision(2) << s.max_abs_tau << " Nm (joint " << s.max_abs_tau_joint << "), "
      << (s.within_torque_limits ? "within" : "OUTSIDE") << " the limits; torque limit active in " << s.torque_limited_cycles
      << " cycles (" << std::setprecision(1) << 100.0 * static_cast<double>(s.torque_limited_cycles) / std::max(1L, s.cycles)
      << " %), rate limit in " << s.rate_limited_cycles << " cycles ("
      << 100.0 * static_cast<double>(s.rate_limited_cycles) / std::max(1L, s.cycles) << " %)\n";
  if (!s.all_finite && !s.safety_stop) out << "  NON-FINITE outputs seen\n";
  out << "  relays (smallest singular value of each Jacobian half, on at >= 0.045, off at <= 0.035):\n"
      << "    translational: " << relay_events_text(s.host_relay_events, true) << "; lowest " << std::setprecision(4)
      << s.min_sigma_t << "\n"
      << "    rotational: " << relay_events_text(s.host_relay_events, false) << "; lowest " << s.min_sigma_r << "\n";
  if (same_switches(s.host_relay_events, s.model_relay_events)) {
    out << "    the controller's relay states switched at the same cycles\n";
  } else {
    out << "    the controller's relay states DIFFER: translational " << relay_events_text(s.model_relay_events, true)
        << "; rotational " << relay_events_text(s.model_relay_events, false) << "\n";
  }
  if (s.blend_restored_at >= 0.0) {
    out << "    damping fully blended in (weight 1) at " << std::setprecision(3) << s.blend_restored_at << " s\n";
  }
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
