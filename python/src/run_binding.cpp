// halvorn.sim.run: one whole run of the simulated host's batch cycle in C++, by scenario name, with
// the gains and the world's conditions, returning the figures of its summary as a dict.
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "bindings.h"
#include "sim/batch/host.h"
#include "sim/physics/backend.h"
#include "sim/physics/kdl_arm.h"
#include "sim/report/statistics.h"
#include "sim/task/scenario.h"

namespace halvorn_python {

namespace {

namespace py = pybind11;
using halvorn_sim::RunSummary;

// The returned strings are the values callers compare against. There is no default label, so a
// compiler that warns about unhandled enumerators can point out a new StopKind, which would
// otherwise be reported as "complete".
const char* status_of(const RunSummary& s) {
  switch (s.stop) {
    case halvorn_sim::StopKind::non_finite:
      return "non_finite";
    case halvorn_sim::StopKind::runaway:
      return "runaway";
    case halvorn_sim::StopKind::none:
      break;
  }
  return "complete";
}

// A figure of windows the run did not have is None.
py::object figure(bool present, double value) { return present ? py::object(py::float_(value)) : py::none(); }

// Creates Python objects, so it must run with the GIL held. Every key is set for every run, with
// None where a figure does not apply, so the results of different scenarios share the same keys.
py::dict metrics_of(const RunSummary& s) {
  py::dict m;
  m["status"] = status_of(s);
  m["cycles"] = s.cycles;
  m["simulated_time"] = s.simulated_time;
  // The position samples decide for the orientation figures too, which relies on both being
  // collected in the same cycles.
  const bool settled = s.position_error.samples > 0;
  // rms() is evaluated before figure looks at the flag, so it is called even with no samples and
  // its result dropped.
  m["settled_position_rms"] = figure(settled, s.position_error.rms());
  m["settled_position_max"] = figure(settled, s.position_error.max);
  m["settled_orientation_rms"] = figure(settled, s.orientation_error.rms());
  m["settled_orientation_max"] = figure(settled, s.orientation_error.max);
  const bool tracking = s.tracking_position_error.samples > 0;
  m["tracking_position_rms"] = figure(tracking, s.tracking_position_error.rms());
  m["tracking_position_max"] = figure(tracking, s.tracking_position_error.max);
  m["tracking_orientation_rms"] = figure(tracking, s.tracking_orientation_error.rms());
  m["tracking_orientation_max"] = figure(tracking, s.tracking_orientation_error.max);
  m["max_position_error"] = s.max_position_error;
  m["max_abs_tau"] = s.max_abs_tau;
  m["max_abs_tau_joint"] = s.max_abs_tau_joint;
  m["within_torque_limits"] = s.within_torque_limits;
  m["torque_limited_cycles"] = s.torque_limited_cycles;
  m["rate_limited_cycles"] = s.rate_limited_cycles;
  m["all_finite"] = s.all_finite;
  m["relay_switches"] = static_cast<long>(s.host_relay_events.size());
  m["min_sigma_t"] = s.min_sigma_t;
  m["min_sigma_r"] = s.min_sigma_r;
  // Concerns the force windows only. A mujoco run with contact_window_cycles 0 gives None for the
  // normal and tangential figures but still a number for max_contact_force.
  const bool touching = s.contact_window_cycles > 0;
  m["normal_force_mean"] = figure(touching, s.normal_force.mean());
  m["normal_force_spread"] = figure(touching, s.normal_force.spread());
  m["normal_force_max"] = figure(touching, s.normal_force.high);
  m["tangential_force_mean"] = figure(touching, s.tangential_force.mean());
  m["tangential_force_spread"] = figure(touching, s.tangential_force.spread());
  m["tangential_force_max"] = figure(touching, s.tangential_force.high);
  m["contact_window_cycles"] = s.contact_window_cycles;
  m["no_contact_cycles"] = s.no_contact_cycles;
  // None on kdl keeps "contact is not simulated" apart from a 0 that means nothing was touched.
  const bool contact_physics = s.physics != "kdl";
  m["max_contact_force"] = figure(contact_physics, s.max_contact_force);
  m["other_contact_cycles"] = contact_physics ? py::object(py::int_(s.other_contact_cycles)) : py::none();
  return m;
}

std::string names_text() {
  std::string text;
  for (const std::string& name : halvorn_sim::scenario_names()) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Both ends are accepted. The condition is written as a negated "inside" test so that NaN, which
// fails every comparison, is refused; testing for "outside" would let it through.
void check_range(const char* name, double value, double low, double high, const char* unit) {
  if (!(value >= low && value <= high)) {
    throw py::value_error(std::string(name) + ": expected " + std::to_string(low) + " to " + std::to_string(high) +
                          unit + ", got " + std::to_string(value));
  }
}

// Arguments are checked and the scenario built under the GIL, then the arm is made and run without
// it, and the dict is filled once it is held again. Refusals made here are ValueErrors.
py::dict run(const std::string& name, const std::optional<std::string>& physics_name,
             const std::optional<halvorn_sim::Gains>& gains, const std::optional<double>& friction, double table_offset,
             double push_scale, const std::optional<double>& contact_force, const std::optional<double>& duration,
             int substeps) {
  if (!halvorn_sim::scenario_description(name)) {
    throw py::value_error("unknown scenario '" + name + "' (available: " + names_text() + ")");
  }
  const bool contact = halvorn_sim::contact_scenario(name);
  // An unknown backend name is not caught here: it goes on to make_physics, and a null arm from
  // there ends in the ValueError after the run block.
  const std::string physics = physics_name.value_or(contact ? "mujoco" : "kdl");
  if (contact && physics == "kdl") throw py::value_error("physics: " + name + " touches the world: it needs 'mujoco'");
  if (substeps < 1 || substeps > 100) throw py::value_error("substeps: expected 1 to 100");
  // Starts from the defaults of Conditions; friction and contact_force replace theirs only when
  // given, while table_offset and push_scale are always written.
  halvorn_sim::Conditions conditions;
  if (friction) {
    check_range("friction", *friction, 0.0, 10.0, "");
    conditions.friction = *friction;
  }
  check_range("table_offset", table_offset, -0.05, 0.05, " m");
  check_range("push_scale", push_scale, 0.0, 10.0, "");
  conditions.table_offset = table_offset;
  conditions.push_scale = push_scale;
  if (contact_force) {
    check_range("contact_force", *contact_force, 1.0, 60.0, " N");
    conditions.contact_force = *contact_force;
  }
  // The scenario's poses come from the arm's kinematics, the same on either backend, as in halvorn-sim.
  halvorn_sim::Arm kinematics;
  std::optional<halvorn_sim::Scenario> scenario = halvorn_sim::make_scenario(name, kinematics, conditions);
  // Dereferencing an empty optional would be undefined behaviour, so the result is tested even
  // though the name was found above.
  if (!scenario) throw py::value_error("unknown scenario '" + name + "'");
  if (gains) scenario->set_gains(*gains);

  halvorn_sim::RunOptions options;
  options.log = false;
  options.announce_stop = false;  // the status says it, without a line per run on a sweep's terminal
  // The same number also goes to make_physics below; the two have to agree.
  options.substeps = substeps;
  if (duration) {
    // Checked this late because the upper limit is known only once the scenario exists. For one of
    // 8 s, 8.0 is accepted, while 8.1, 0 and NaN are refused.
    if (!(*duration > 0.0 && *duration <= scenario->duration())) {
      throw py::value_error("duration: expected more than 0 and at most the scenario's " +
                            std::to_string(scenario->duration()) + " s");
    }
    options.duration = *duration;
  }
  // The arm and the run without the GIL: other Python threads go on meanwhile.
  std::string error;
  // Declared outside the block so that the result outlives it and is read with the GIL held.
  std::optional<RunSummary> summary;
  {
    // No Python object may be touched in this block. The arm is declared after the release, so it
    // is also destroyed before the GIL is taken back. An exception leaving the block reacquires
    // the GIL on its way out.
    py::gil_scoped_release release;
    const std::unique_ptr<halvorn_sim::Physics> arm =
        halvorn_sim::make_physics(physics, substeps, scenario->scene(), scenario->conditions().friction, error);
    // Without an arm the summary stays empty, which is the failure signal tested next.
    if (arm) summary = halvorn_sim::run_scenario(*scenario, *arm, options);
  }
  if (!summary) throw py::value_error("physics: " + error);
  py::dict metrics = metrics_of(*summary);
  metrics["physics"] = summary->physics;
  return metrics;
}

}  // namespace

void bind_run(py::module_& m) {
  // Everything after scenario must be passed by keyword. None is accepted only for the
  // std::optional parameters, where it becomes an empty optional; table_offset, push_scale and
  // substeps are plain values and refuse it with a TypeError.
  m.def("run", &run, py::arg("scenario"), py::kw_only(), py::arg("physics") = py::none(), py::arg("gains") = py::none(),
        py::arg("friction") = py::none(), py::arg("table_offset") = 0.0, py::arg("push_scale") = 1.0,
        py::arg("contact_force") = py::none(), py::arg("duration") = py::none(), py::arg("substeps") = 2,
        R"(One whole run of a scenario as halvorn-sim runs it, in C++ without the GIL; returns its figures.

scenario: a name of scenario_names(). physics: "kdl" or "mujoco" (default: mujoco for the
scenarios that touch the world, kdl for the others). gains: a Gains (default: the scenario's).
friction: Coulomb coefficient of every contact, 0 to 10 (default 0.2). table_offset: the table
higher than the contact scenarios expect it, m, -0.05 to 0.05. push_scale: factor on every push
of the scenario, 0 to 10. contact_force: the normal force of wipe-force, 1 to 60 N (default 15).
duration: stop after this many seconds. substeps: of the KDL arm.

The dict holds SI units (m, rad, N, N m): status ("complete", "non_finite", "runaway"), cycles,
simulated_time, settled_* and tracking_* position and orientation error RMS and max (None without
such windows), max_position_error, max_abs_tau, max_abs_tau_joint, within_torque_limits,
torque_limited_cycles, rate_limited_cycles, all_finite, relay_switches, min_sigma_t, min_sigma_r,
normal_force_* and tangential_force_* mean, spread and max over the pressed and sliding windows
(None without them), contact_window_cycles, no_contact_cycles, max_contact_force and
other_contact_cycles (None on kdl), and physics. No log file is written.)");
}

}  // namespace halvorn_python
