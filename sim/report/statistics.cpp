// The statistics of a simulated run: the host's reading of the singularity relays
// beside the controller's, and the errors, torques and limits by window and by segment.
#include "sim/report/statistics.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/realtime/cycle_clock.h"

namespace halvorn_sim {

namespace {

// Angle of the rotation from the desired to the measured orientation.
double rotation_angle(const Eigen::Matrix3d& desired, const Eigen::Matrix3d& measured) {
  // For a rotation by an angle a, the axial vector has length 2 sin a and the trace is 1 + 2 cos
  // a, so atan2 gets sine and cosine and stays accurate near 0 and pi, where acos of the trace
  // alone loses digits. A quarter turn about z gives axial (0, 0, 2) and trace 1, hence atan2(1,
  // 0) = pi/2.
  const Eigen::Matrix3d r = desired.transpose() * measured;
  const Eigen::Vector3d axial(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  return std::atan2(0.5 * axial.norm(), 0.5 * (r.trace() - 1.0));
}

// Eigen sorts singular values in decreasing order, so index 2 is the smallest of the three. The
// fixed-size matrix keeps the decomposition off the heap.
double smallest_singular_value(const Eigen::Matrix<double, 3, 7>& half) {
  const Eigen::JacobiSVD<Eigen::Matrix<double, 3, 7>> svd(half);
  return svd.singularValues()(2);
}

// The relay's hysteresis; true when the mode changed.
bool switch_relay(bool& on, double sigma, double on_point, double off_point) {
  const bool was = on;
  // Both thresholds are inclusive. Between them neither branch runs and the relay keeps its state,
  // so a sigma hovering near one threshold does not make it chatter.
  if (sigma >= on_point) {
    on = true;
  } else if (sigma <= off_point) {
    on = false;
  }
  return on != was;
}

void record(std::vector<RelayEvent>& events, double t, bool translational, bool on, double sigma) {
  // Appending only within the reserved capacity keeps push_back from reallocating in the loop;
  // events beyond it are dropped.
  if (events.size() < events.capacity()) events.push_back({t, translational, on, sigma});
}

}  // namespace

// Running sums replace stored samples, so a run of any length needs no storage here. The values
// are magnitudes: a negative one would count in the rms but not raise the maximum.
void ErrorStats::add(double value) {
  ++samples;
  sum_squares += value * value;
  max = std::max(max, value);
}

double ErrorStats::rms() const { return samples == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(samples)); }

// Median, 99th percentile and maximum; reorders the values.
RelayWatch::RelayWatch(RunSummary& summary) : s_(summary) {
  // Starting at infinity lets the first cycle's value replace it.
  s_.min_sigma_t = std::numeric_limits<double>::infinity();
  s_.min_sigma_r = std::numeric_limits<double>::infinity();
  // Reserved here, so that recording in the loop never allocates; a run that switches more
  // often keeps its first switches.
  s_.host_relay_events.reserve(64);
  s_.model_relay_events.reserve(64);
}

// Runs the host's own hysteresis on the singular values of the Jacobian's translational and
// rotational halves, then notes where the controller's relays changed. Call it after the
// controller's step, with the Jacobian of the same cycle, so that both event lists share one time
// and one sigma.
void RelayWatch::update(double t, const Jacobian6x7& jacobian, const halvorn::halvorn& controller) {
  const halvorn::RelayThresholds p = halvorn::halvorn::relay_thresholds();
  const double sigma_t = smallest_singular_value(jacobian.topRows<3>());
  const double sigma_r = smallest_singular_value(jacobian.bottomRows<3>());
  s_.min_sigma_t = std::min(s_.min_sigma_t, sigma_t);
  s_.min_sigma_r = std::min(s_.min_sigma_r, sigma_r);
  if (switch_relay(host_t_, sigma_t, p.translational_on, p.translational_off))
    record(s_.host_relay_events, t, true, host_t_, sigma_t);
  if (switch_relay(host_r_, sigma_r, p.rotational_on, p.rotational_off))
    record(s_.host_relay_events, t, false, host_r_, sigma_r);

  // The controller's states, read after its step, for the comparison and the blend ramp.
  if (controller.relay_translational_on() != model_t_) {
    model_t_ = controller.relay_translational_on();
    record(s_.model_relay_events, t, true, model_t_, sigma_t);
    // Only a relay switching on starts the wait for the blend; switching off leaves the flag as it
    // was.
    awaiting_blend_ = awaiting_blend_ || model_t_;
  }
  if (controller.relay_rotational_on() != model_r_) {
    model_r_ = controller.relay_rotational_on();
    record(s_.model_relay_events, t, false, model_r_, sigma_r);
    awaiting_blend_ = awaiting_blend_ || model_r_;
  }
  // The restored time holds only while both relays are on: if either drops, it returns to -1. Once
  // set it is not moved by later cycles, because the flag is cleared until a relay switches on
  // again.
  if (!(model_t_ && model_r_)) {
    s_.blend_restored_at = -1.0;
  } else if (awaiting_blend_ && controller.damping_blend_weight() >= 1.0) {
    s_.blend_restored_at = t;
    awaiting_blend_ = false;
  }
}

// Everything add() fills is laid out here: one part per timeline segment, in timeline order, and
// one record per deflection window that begins before the run ends.
CycleStatistics::CycleStatistics(const Scenario& scenario, const Gains& gains, double duration, RunSummary& summary)
    : gains_(gains), s_(summary), windows_(scenario.windows()) {
  // Room for a change in every cycle (a scenario that fades a stiffness changes it in each), so
  // that the timeline names every stiffness the controller had and the loop never allocates.
  s_.stiffness_changes.reserve(static_cast<std::size_t>(std::lround(duration / kCycle)) + 1);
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

void CycleStatistics::add(double t, std::size_t segment, const Setpoint& setpoint, const Eigen::Matrix4d& measured,
                          const Vector7& tau) {
  // An index past the last segment is charged to the last part, so cycles after the timeline still
  // count. The timeline must have at least one segment.
  PartSummary& part = s_.parts[std::min(segment, s_.parts.size() - 1)];
  add_torques(tau, part);
  add_stiffness(t, setpoint.stiffness);
  if (setpoint.feed_forward) ++s_.feed_forward_cycles;
  const Eigen::Vector3d offset = measured.block<3, 1>(0, 3) - setpoint.pose_desired.block<3, 1>(0, 3);
  s_.max_position_error = std::max(s_.max_position_error, offset.norm());
  const double angle = rotation_angle(setpoint.pose_desired.block<3, 3>(0, 0), measured.block<3, 3>(0, 0));
  for (const Window& w : windows_) {
    // Windows are half open: with windows from 1 to 2 s and 2 to 3 s, the cycle at t = 2 belongs
    // to the second alone. Overlapping windows each take the sample.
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

// Turns sample counts into times (1500 settled samples are 1.5 s) and closes the deflection
// checks. The summary's simulated_time must be set before this call, as it clips the windows'
// ends.
void CycleStatistics::finish() {
  s_.settled_time = static_cast<double>(s_.position_error.samples) * kCycle;
  s_.tracking_time = static_cast<double>(s_.tracking_position_error.samples) * kCycle;
  for (DeflectionWindow& d : deflections_) {
    // A window without a single pushed cycle has no mean and is left out of the report.
    if (d.samples == 0) continue;
    d.check.begin = d.window.begin;
    d.check.end = std::min(d.window.end, s_.simulated_time);
    d.check.measured = d.sum / static_cast<double>(d.samples);
    // The spread is the larger distance from the mean to either extreme: low 1.0, high 1.6 and
    // mean 1.2 give 0.4.
    d.check.spread = std::max(d.high - d.check.measured, d.check.measured - d.low);
    s_.deflections.push_back(d.check);
  }
}

// The two flags make a cycle count once however many joints are at a limit. The rate check
// compares with the torque of the previous call, so this must run exactly once per cycle.
void CycleStatistics::add_torques(const Vector7& tau, PartSummary& part) {
  bool at_torque_limit = false;
  bool at_rate_limit = false;
  for (int j = 0; j < 7; ++j) {
    const double magnitude = std::abs(tau[j]);
    if (magnitude > s_.max_abs_tau) {
      s_.max_abs_tau = magnitude;
      s_.max_abs_tau_joint = j + 1;
    }
    // The margin absorbs rounding: for a limit of 100 Nm the violation starts above
    // 100.0000000001, while 99.9999999 already counts as being at the limit below.
    if (magnitude > gains_.torque_limit[j] * (1.0 + 1e-12)) s_.within_torque_limits = false;
    // A command the controller clamped lies on the limit up to rounding.
    if (magnitude >= gains_.torque_limit[j] * (1.0 - 1e-9)) at_torque_limit = true;
    // The rate limit is per second, so a limit of 1000 Nm/s allows a change of 1 Nm per cycle, and
    // a change of 0.999999 Nm or more counts as limited.
    if (std::abs(tau[j] - tau_prev_[j]) >= gains_.torque_rate_limit[j] * kCycle * (1.0 - 1e-6)) at_rate_limit = true;
  }
  tau_prev_ = tau;
  s_.torque_limited_cycles += at_torque_limit ? 1 : 0;
  s_.rate_limited_cycles += at_rate_limit ? 1 : 0;
  part.torque_limited_cycles += at_torque_limit ? 1 : 0;
  part.rate_limited_cycles += at_rate_limit ? 1 : 0;
  part.max_abs_tau = std::max(part.max_abs_tau, tau.cwiseAbs().maxCoeff());
}

void CycleStatistics::add_stiffness(double t, const Vector6& stiffness) {
  std::vector<StiffnessChange>& changes = s_.stiffness_changes;
  // The first setpoint is recorded because the list is empty; after that an entry is added only
  // when one of the six values differs exactly from the last entry.
  bool same = !changes.empty();
  for (int i = 0; same && i < 6; ++i) same = changes.back().stiffness[static_cast<std::size_t>(i)] == stiffness[i];
  // Reserved by the constructor for every cycle; never grown in the loop.
  if (same || changes.size() == changes.capacity()) return;
  StiffnessChange change;
  change.time = t;
  for (int i = 0; i < 6; ++i) change.stiffness[static_cast<std::size_t>(i)] = stiffness[i];
  changes.push_back(change);
}

void CycleStatistics::add_deflection(const Setpoint& setpoint, const Eigen::Vector3d& offset, DeflectionWindow& d) {
  const Eigen::Vector3d force = setpoint.push.head<3>();
  // Cycles without a push have no direction to measure along and are not counted as samples.
  if (force.norm() == 0.0) return;
  const Eigen::Vector3d direction = force.normalized();
  const double along = offset.dot(direction);
  if (d.samples == 0) {
    // The static deflection of the spring: the push through the compliance in tool axes.
    const Eigen::Vector3d in_tool = setpoint.pose_desired.block<3, 3>(0, 0).transpose() * direction;
    // Each tool axis contributes its squared direction component divided by its stiffness. A push
    // midway between axes of 1000 and 3000 N/m gives 0.5/1000 + 0.5/3000 = 1/1500, so 1500 N/m. It
    // is taken from the window's first pushed cycle, and the three stiffnesses must be nonzero.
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

// Sorts the scenario's windows into touch-downs, which follow the first contact, and contact
// checks for pressed, sliding and blocked windows. Ends are clipped to the run's duration and
// other kinds are passed over.
ContactStatistics::ContactStatistics(const Scenario& scenario, double duration, RunSummary& summary) : s_(summary) {
  for (const Window& w : scenario.windows()) {
    if (w.kind == Window::Kind::touching && w.begin < duration) {
      Touching touching;
      touching.window = w;
      touching.window.end = std::min(w.end, duration);
      touching_.push_back(touching);
      continue;
    }
    const bool contact =
        w.kind == Window::Kind::pressed || w.kind == Window::Kind::sliding || w.kind == Window::Kind::blocked;
    if (!contact || w.begin >= duration) continue;
    Entry e;
    e.window = w;
    e.check.kind = w.kind;
    e.check.begin = w.begin;
    e.check.end = std::min(w.end, duration);
    entries_.push_back(e);
  }
}

void ContactStatistics::add(double t, const Setpoint& setpoint, const Eigen::Matrix4d& measured,
                            const ContactReading& contact) {
  const double force = contact.wrench.head<3>().norm();
  s_.max_contact_force = std::max(s_.max_contact_force, force);
  s_.max_contacts = std::max(s_.max_contacts, contact.count);
  if (contact.other_count > 0) ++s_.other_contact_cycles;
  for (Touching& w : touching_) {
    if (t < w.window.begin || t >= w.window.end) continue;
    // The first cycle with a contact fixes the touch time; cycles before it are skipped below, so
    // the approach does not count as time off the surface.
    if (!w.touched && contact.count > 0) {
      w.touched = true;
      w.touch.time = t;
    }
    if (!w.touched) continue;
    if (contact.count == 0) ++w.off_cycles;
    // The first peak is the largest base z force within 0.3 s of the touch: a touch at 2.0 s is
    // watched until 2.3 s.
    if (t < w.touch.time + 0.3) w.touch.first_peak = std::max(w.touch.first_peak, contact.wrench[2]);
  }
  for (Entry& e : entries_) {
    if (t < e.window.begin || t >= e.window.end) continue;
    ContactCheck& c = e.check;
    // The table's normal is the base z axis; the tool points down it, so the target's depth
    // stretches the spring along the tool's z axis.
    const double normal = contact.wrench[2];
    const double shortfall = (setpoint.pose_desired.block<3, 1>(0, 3) - measured.block<3, 1>(0, 3)).norm();
    // The first sample seeds both extremes, so the range comes from measured forces alone.
    if (c.samples == 0) c.min_normal = c.max_normal = normal;
    c.min_normal = std::min(c.min_normal, normal);
    c.max_normal = std::max(c.max_normal, normal);
    c.max_force = std::max(c.max_force, force);
    c.max_shortfall = std::max(c.max_shortfall, shortfall);
    if (e.window.kind == Window::Kind::blocked) {
      // A blocked tool is expected to push with at most the stiffest translational spring times
      // the largest shortfall so far: 2000 N/m and 0.01 m give 20 N.
      c.expected = std::max(c.expected, setpoint.stiffness.head<3>().maxCoeff() * c.max_shortfall);
    } else if (e.window.force > 0.0) {
      c.expected = e.window.force;
      c.commanded_force = true;
    } else {
      // Without a commanded force the spring sets it: 800 N/m at a depth of 0.02 m gives 16 N. It
      // is rewritten each cycle, so the window's last stiffness decides.
      c.expected = setpoint.stiffness[2] * e.window.depth;
    }
    if (contact.count == 0) ++c.lost_cycles;
    e.sum += normal;
    e.sum_squares += normal * normal;
    e.sum_tangential += std::hypot(contact.wrench[0], contact.wrench[1]);
    e.sum_lag += (setpoint.pose_desired.block<2, 1>(0, 3) - measured.block<2, 1>(0, 3)).norm();
    ++c.samples;
    // Blocked windows keep their own check but stay out of the run-wide contact statistics.
    if (e.window.kind != Window::Kind::blocked) {
      s_.normal_force.add(normal);
      s_.tangential_force.add(contact.wrench.head<2>().norm());
      ++s_.contact_window_cycles;
      if (contact.count == 0) ++s_.no_contact_cycles;
    }
  }
}

void SpreadStats::add(double value) {
  if (samples == 0) low = high = value;
  low = std::min(low, value);
  high = std::max(high, value);
  sum += value;
  ++samples;
}

double SpreadStats::mean() const { return samples == 0 ? 0.0 : sum / static_cast<double>(samples); }

double SpreadStats::spread() const { return samples == 0 ? 0.0 : std::max(high - mean(), mean() - low); }

// Reduces the sums to means and appends the checks to the summary; call it once, after the last
// add(). Windows that saw no sample, and touch windows without a contact, are left out.
void ContactStatistics::finish() {
  for (Entry& e : entries_) {
    if (e.check.samples == 0) continue;
    const double n = static_cast<double>(e.check.samples);
    e.check.mean_normal = e.sum / n;
    // Variance as the mean square minus the squared mean: 14 and 16 N give 226 - 225, so a
    // deviation of 1 N. Rounding can push a constant force slightly below zero, which the max
    // keeps out of the square root.
    e.check.sd_normal = std::sqrt(std::max(0.0, e.sum_squares / n - e.check.mean_normal * e.check.mean_normal));
    e.check.mean_tangential = e.sum_tangential / n;
    e.check.mean_lag = e.sum_lag / n;
    s_.contact_checks.push_back(e.check);
  }
  for (Touching& w : touching_) {
    if (!w.touched) continue;
    w.touch.off_time = static_cast<double>(w.off_cycles) * kCycle;
    s_.touch_downs.push_back(w.touch);
  }
}

}  // namespace halvorn_sim
