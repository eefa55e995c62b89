// The summary of a simulated run as the host prints it: errors, deflections, torques and limits,
// the relay switches, the controller's step times and allocations, and the real-time figures.
#include "sim/report/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "halvorn/halvorn_wrapper.h"
#include "sim/realtime/cycle_clock.h"

namespace halvorn_sim {

namespace {

// Builds the text for one half of the Jacobian by skipping the events of the other. It writes to a
// stream of its own, so the precisions set here never reach the caller's output. A single event at
// 0.25 s with sigma 0.05 gives "on at 0.250 s (0.0500)".
std::string relay_events_text(const std::vector<RelayEvent>& events, bool translational) {
  std::ostringstream text;
  text << std::fixed;
  bool first = true;
  for (const RelayEvent& e : events) {
    // The list mixes both halves in one sequence; this picks out the requested one.
    if (e.translational != translational) continue;
    text << (first ? "" : ", ") << (e.on ? "on" : "off") << " at " << std::setprecision(3) << e.time << " s ("
         << std::setprecision(4) << e.sigma << ")";
    first = false;
  }
  // The flag is still true only if no event matched, so it also covers a list that holds switches
  // of the other half alone.
  return first ? std::string("never switched") : text.str();
}

// Compares the lists pair by pair, so order matters. Times may differ by rounding up to 1e-9 s.
// The sigma values are left out: two lists that differ only there count as the same.
bool same_switches(const std::vector<RelayEvent>& a, const std::vector<RelayEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].translational != b[i].translational || a[i].on != b[i].on || std::abs(a[i].time - b[i].time) > 1e-9)
      return false;
  }
  return true;
}

// One table cell for print_parts. The position's sample count decides for both errors, so "-"
// marks a part without samples rather than a perfect zero. A maximum of 0.00123 m is shown as
// 1.230 mm.
std::string max_errors_text(const ErrorStats& position, const ErrorStats& orientation) {
  if (position.samples == 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f mm %.5f rad", 1e3 * position.max, orientation.max);
  return text;
}

// Expects the stream to be in fixed notation already. The note lands inside the parentheses
// straight after the seconds, so a non-empty one has to bring its own leading comma.
void print_errors(const char* what, double seconds, const char* note, const ErrorStats& position,
                  const ErrorStats& orientation, std::ostream& out) {
  if (position.samples == 0) return;
  out << "  error " << what << " (" << std::setprecision(1) << seconds << " s" << note << "): position RMS "
      << std::setprecision(3) << 1e3 * position.rms() << " mm, max " << 1e3 * position.max << " mm; orientation RMS "
      << std::setprecision(5) << orientation.rms() << " rad, max " << orientation.max << " rad\n";
}

void print_parts(const RunSummary& s, std::ostream& out) {
  // With fewer than two parts there is nothing to break down, so the table is left out.
  if (s.parts.size() < 2) return;
  char line[256];
  // The columns line up with the rows below: 2 + 24 characters here match 4 + 22 there, and the 10
  // of the torque heading match 7 digits plus " Nm".
  std::snprintf(line, sizeof line, "  %-24s %-22s %-22s %10s %s\n", "by part", "max error settled",
                "max error tracking", "max |tau|", "cycles at torque/rate limit");
  out << line;
  for (const PartSummary& part : s.parts) {
    // Leaving the loop instead of skipping relies on the parts being in time order. If a run ends
    // at 3.2 s and its parts begin at 0, 2 and 4 s, the first two are printed.
    if (part.begin >= s.simulated_time) break;
    char span[64];
    // A name too long for the buffer is cut off, not overrun; one wider than 22 characters still
    // prints but pushes its row's columns to the right.
    std::snprintf(span, sizeof span, "%s %.1f-%.1f s", part.name.c_str(), part.begin, part.end);
    // The strings behind the c_str() calls are temporaries that live until the end of this
    // statement, which is long enough for snprintf to copy them.
    std::snprintf(line, sizeof line, "    %-22s %-22s %-22s %7.2f Nm %ld/%ld\n", span,
                  max_errors_text(part.position_error, part.orientation_error).c_str(),
                  max_errors_text(part.tracking_position_error, part.tracking_orientation_error).c_str(),
                  part.max_abs_tau, part.torque_limited_cycles, part.rate_limited_cycles);
    out << line;
  }
}

void print_relays(const RunSummary& s, std::ostream& out) {
  const halvorn::RelayThresholds p = halvorn::halvorn::relay_thresholds();
  // The lowest rotational value has no precision of its own and uses the 4 digits set for the
  // translational one. The calls to relay_events_text in between don't disturb that.
  out << "  relays (smallest singular value of each Jacobian half; on at >= " << std::setprecision(3)
      << p.translational_on << ", off at <= " << p.translational_off << "):\n"
      << "    translational: " << relay_events_text(s.host_relay_events, true) << "; lowest " << std::setprecision(4)
      << s.min_sigma_t << "\n"
      << "    rotational: " << relay_events_text(s.host_relay_events, false) << "; lowest " << s.min_sigma_r << "\n"
      << "    (on: that half of the Jacobian is well conditioned; off: near a singularity, where the controller holds "
         "its inertia root; when both are on again it blends the damping back in over a ramp)\n";
  // The host's switches are already printed above, so agreement needs one line and the
  // controller's own list appears only when the two differ.
  if (same_switches(s.host_relay_events, s.model_relay_events)) {
    out << "    the controller's relay states switched in the same cycles\n";
  } else {
    out << "    the controller's relay states DIFFER: translational " << relay_events_text(s.model_relay_events, true)
        << "; rotational " << relay_events_text(s.model_relay_events, false) << "\n";
  }
  // A negative time means the blend did not complete after the last switch-on; zero is a valid
  // time.
  if (s.blend_restored_at >= 0.0) {
    out << "    damping fully blended in (weight 1) at " << std::setprecision(3) << s.blend_restored_at << " s\n";
  }
}

// "1 cycle", "2 cycles".
std::string count_of(long n, const char* one, const char* many) {
  // Only exactly 1 takes the singular, so zero reads "0 cycles". The count is turned into text
  // here, so the stream's precision has no effect on it.
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The floor of 1 keeps a run without cycles from dividing by zero: 0 of 0 gives 0 %, while 30 of
// 2000 gives 1.5 %.
double percent(long part, long whole) {
  return 100.0 * static_cast<double>(part) / static_cast<double>(std::max(1L, whole));
}

void print_contact(const RunSummary& s, std::ostream& out) {
  // The kdl backend gets no contact lines at all. For other backends the closing line is printed
  // even if every figure in it is zero.
  if (s.physics == "kdl") return;
  for (const ContactCheck& c : s.contact_checks) {
    // A blocked window is judged by its largest force against a bound, not by a mean. With a
    // stiffness of 2000 N/m and a largest shortfall of 0.01 m, the bound is 20 N and the shortfall
    // prints as 10.0 mm.
    if (c.kind == Window::Kind::blocked) {
      out << "  blocked by the obstacle (" << std::setprecision(1) << c.begin << "-" << c.end
          << " s): largest contact force " << std::setprecision(2) << c.max_force << " N, bound " << c.expected
          << " N (stiffness x the largest shortfall, " << std::setprecision(1) << 1e3 * c.max_shortfall << " mm)\n";
    } else {
      // The same expected value has two sources, and commanded_force only selects the label that
      // says which one it was.
      out << "  " << (c.kind == Window::Kind::pressed ? "pressed, steady" : "sliding") << " (" << std::setprecision(1)
          << c.begin << "-" << c.end << " s): normal force mean " << std::setprecision(2) << c.mean_normal << " N, min "
          << c.min_normal << " N, max " << c.max_normal << " N, sd " << c.sd_normal << " N; "
          << (c.commanded_force ? "commanded " : "stiffness x depth ") << c.expected << " N\n";
      // The tangential force still uses the 2 digits set by the statement above. The ratio is
      // meant to be read against the friction coefficient: 3 N across 15 N gives 0.200. The tiny
      // floor avoids a division by zero when the mean normal force is zero.
      out << "    tangential " << c.mean_tangential << " N (" << std::setprecision(3)
          << c.mean_tangential / std::max(1e-12, c.mean_normal) << " x normal, friction " << s.friction
          << "); lag along the path " << std::setprecision(1) << 1e3 * c.mean_lag << " mm; "
          << count_of(c.lost_cycles, "cycle", "cycles") << " without contact\n";
    }
  }
  // These figures pool the pressed and sliding windows, so a scenario without such cycles has
  // nothing to show here.
  if (s.contact_window_cycles > 0) {
    out << "  on the table (" << count_of(s.contact_window_cycles, "cycle", "cycles")
        << " pressed or sliding): normal force mean " << std::setprecision(3) << s.normal_force.mean() << " N, spread "
        << s.normal_force.spread() << " N, largest " << s.normal_force.high << " N; tangential force mean "
        << s.tangential_force.mean() << " N, spread " << s.tangential_force.spread() << " N, largest "
        << s.tangential_force.high << " N; no contact in " << count_of(s.no_contact_cycles, "cycle", "cycles") << "\n";
  }
  for (const TouchDown& d : s.touch_downs) {
    out << "  touch-down at " << std::setprecision(3) << d.time << " s: first peak " << std::setprecision(2)
        << d.first_peak << " N; off the surface for " << std::setprecision(0) << 1e3 * d.off_time
        << " ms in all until the lift\n";
  }
  out << "  contact: largest force on the tool " << std::setprecision(2) << s.max_contact_force << " N, at most "
      << count_of(s.max_contacts, "point", "points") << "; anything but the tool touched the world in "
      << count_of(s.other_contact_cycles, "cycle", "cycles") << "\n";
}

}  // namespace

void print_summary(const RunSummary& s, std::ostream& out) {
  const std::ios_base::fmtflags flags = out.flags();
  // The helpers called below depend on this. In fixed notation the precision counts decimals; in
  // the default notation it would count significant digits, and 12.345 at precision 2 would print
  // as 12.
  out << std::fixed;
  out << "== " << s.scenario << ": " << scenario_description(s.scenario) << "\n";
  out << "  " << std::setprecision(3) << s.simulated_time << " s simulated in " << count_of(s.cycles, "cycle", "cycles")
      << (s.realtime ? " against the wall clock" : "") << " on " << s.physics << " (" << std::setprecision(2)
      << s.wall_time << " s wall)\n";
  // The simulated time already includes the cycle that stopped the run, so one cycle is subtracted
  // to name the moment that cycle began.
  if (s.stop == StopKind::non_finite) {
    out << "  STOPPED by the host's torque check in the cycle at " << std::setprecision(3) << s.simulated_time - kCycle
        << " s: nothing more was commanded\n";
  } else if (s.stop == StopKind::runaway) {
    // The maximum runs over every cycle, the one that crossed the bound included. The bound of 0.1
    // m prints as 100 mm.
    out << "  RUNAWAY: the position error reached " << std::setprecision(1) << 1e3 * s.max_position_error
        << " mm, beyond the " << std::setprecision(0) << 1e3 * kRunawayBound << " mm bound, in the cycle at "
        << std::setprecision(3) << s.simulated_time - kCycle << " s: the host stopped, nothing more was commanded\n";
  }
  print_errors("after settling", s.settled_time, "", s.position_error, s.orientation_error, out);
  print_errors("while tracking", s.tracking_time, s.feed_forward_cycles > 0 ? ", desired acceleration fed forward" : "",
               s.tracking_position_error, s.tracking_orientation_error, out);
  print_parts(s, out);
  print_contact(s, out);
  // The last figure is the ideal spring's displacement, to compare with the measured mean: 20 N at
  // 2000 N/m gives 10.00 mm. It needs a stiffness other than zero.
  for (const DeflectionCheck& d : s.deflections) {
    out << "  deflection under a " << std::setprecision(1) << d.force << " N push at " << std::setprecision(0)
        << d.stiffness << " N/m (" << std::setprecision(1) << d.begin << "-" << d.end << " s): " << std::setprecision(2)
        << 1e3 * d.measured << " mm, push/stiffness " << 1e3 * d.force / d.stiffness << " mm\n";
  }
  out << "  torque: max |tau| " << std::setprecision(2) << s.max_abs_tau << " Nm (joint " << s.max_abs_tau_joint
      << "), " << (s.within_torque_limits ? "within" : "OUTSIDE") << " the limits; torque limit active in "
      << count_of(s.torque_limited_cycles, "cycle", "cycles") << " (" << std::setprecision(1)
      << percent(s.torque_limited_cycles, s.cycles) << " %), rate limit in "
      << count_of(s.rate_limited_cycles, "cycle", "cycles") << " (" << percent(s.rate_limited_cycles, s.cycles)
      << " %)\n";
  // After a safety stop the reason has already been printed above, so this line is kept for runs
  // that went on to their end.
  if (!s.all_finite && !s.safety_stop) out << "  NON-FINITE pose errors seen\n";
  print_relays(s, out);
  // The steps' allocations are also part of the whole cycles' count. The suffix tells the reader
  // that C allocations such as malloc were not counted.
  out << "  controller step: median " << std::setprecision(2) << s.step_time_us.median << " us, p99 "
      << s.step_time_us.p99 << " us, max " << s.step_time_us.max
      << " us; heap allocations during the steps: " << s.step_allocations
      << " (whole host cycles: " << s.cycle_allocations << ")" << (s.counts_c_allocations ? "" : ", operator new only")
      << "\n";
  if (s.realtime) {
    out << "  real time: " << s.realtime_grant.text() << "; "
        << count_of(s.deadline_misses, "deadline miss", "deadline misses") << "; wake-up latency median "
        << std::setprecision(1) << s.wakeup_latency_us.median << " us, p99 " << s.wakeup_latency_us.p99 << " us, max "
        << s.wakeup_latency_us.max << " us\n";
  }
  // The paths are named only if logging was on and every expected file is there. The braces are
  // shorthand for three separate files.
  if (!s.log_dir.empty() && s.missing_logs.empty()) {
    out << "  log files: " << s.log_dir << "/log_halvorn_{u,y,p}.txt, phases in " << s.log_dir << "/" << kTimelineFile;
    if (s.physics != "kdl") out << ", contact in " << s.log_dir << "/" << kContactFile;
    out << "\n";
  }
  out.flags(flags);
}

void print_live_summary(const LiveSummary& s, std::ostream& out) {
  const std::ios_base::fmtflags flags = out.flags();
  out << std::fixed;
  out << "== live: " << s.scenario << "\n";
  // Simulated time is derived from the cycle count. Paused cycles are the loop's cycles minus the
  // simulated ones: 12000 and 10000 give 2000. The subtraction is unsigned, so the loop count must
  // not be the smaller.
  out << "  " << std::setprecision(3) << static_cast<double>(s.cycles) * kCycle << " s simulated in "
      << count_of(static_cast<long>(s.cycles), "cycle", "cycles") << " against the wall clock (" << std::setprecision(2)
      << s.wall_time << " s wall, "
      << count_of(static_cast<long>(s.loop_cycles - s.cycles), "paused cycle", "paused cycles") << "); "
      << count_of(static_cast<long>(s.commands), "command", "commands") << " taken\n";
  out << "  controller step: median " << std::setprecision(2) << s.step_time_us.median << " us, p99 "
      << s.step_time_us.p99 << " us, max " << s.step_time_us.max
      << " us; heap allocations during the steps: " << s.step_allocations
      << " (whole control cycles, command intake included: " << s.cycle_allocations << ")"
      << (s.counts_c_allocations ? "" : ", operator new only") << "\n";
  out << "  real time: " << s.realtime_grant.text() << "; "
      << count_of(static_cast<long>(s.deadline_misses), "deadline miss", "deadline misses")
      << "; wake-up latency median " << std::setprecision(1) << s.wakeup_latency_us.median << " us, p99 "
      << s.wakeup_latency_us.p99 << " us, max " << s.wakeup_latency_us.max << " us\n";
  // Only the last fault is described, however many there were. Code 2 is a runaway, and any other
  // value is reported as a non-finite torque command.
  if (s.faults > 0) {
    out << "  faults: " << s.faults << "; the last, at " << std::setprecision(3) << s.fault_time << " s, "
        << (s.fault == 2 ? "a runaway" : "a non-finite torque command")
        << (s.fault_in_force ? ", still in force at the end" : ", cleared by a reset")
        << " (the host commands zero torque while one is in force)\n";
  }
  out.flags(flags);
}

}  // namespace halvorn_sim
