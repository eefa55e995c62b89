// halvorn.sim: the simulated arm behind its physics interface, the host's scenarios by name and
// what the host writes into the controller each cycle, so that a Python loop runs a scenario as
// the simulated host's batch run does.
#include <pybind11/stl.h>

#include <Eigen/Core>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "array_fields.h"
#include "bindings.h"
#include "halvorn/halvorn_wrapper.h"
#include "sim/batch/host.h"
#include "sim/control/controller_inputs.h"
#include "sim/physics/backend.h"
#include "sim/physics/kdl_arm.h"
#include "sim/physics/mujoco_arm.h"
#include "sim/physics/physics.h"
#include "sim/realtime/cycle_clock.h"
#include "sim/report/statistics.h"
#include "sim/task/scenario.h"

namespace halvorn_python {

namespace {

using halvorn_sim::ArmTerms;
using halvorn_sim::Gains;
using halvorn_sim::Physics;
using halvorn_sim::Setpoint;
using halvorn_sim::Vector6;
using halvorn_sim::Vector7;

// The Python arm: one physics backend chosen by name, and the lock that every method of the arm
// holds while it uses the backend. `advance` runs without the GIL, so another Python thread may
// call into the same arm meanwhile; the backend's work storage is not for two at once.
struct PyArm {
  // Exclusive ownership makes PyArm move-only. make_arm() throws rather than return an arm without
  // a backend, so the methods dereference this pointer without a check.
  std::unique_ptr<Physics> physics;
  // A std::mutex can be neither copied nor moved. Held through a pointer, it lets make_arm()
  // return a PyArm by value, and the arm and its lock then move together.
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
};

// Runs `use` on the arm's backend under the arm's lock. The GIL is released first, so that a
// thread waiting for the lock never holds up the other Python threads (nor the one that holds the
// lock and wants the GIL back): `use` must not touch Python objects.
template <typename Use>
auto with_arm(PyArm& a, Use&& use) {
  // The order of these two locals also matters on the way out. Destructors run in reverse, so the
  // mutex is unlocked before the GIL is taken back, and a thread waiting here for the GIL no
  // longer holds the arm's lock. An exception from `use` unwinds in the same order.
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(*a.mutex);
  // The plain `auto` return type drops references, so whatever `use` yields is copied into the
  // result while the lock is still held. Returning a reference into the backend instead would let
  // the caller read it after the unlock.
  return use(*a.physics);
}

// A read-only copy of a joint vector, taken under the arm's lock.
py::array joint_copy(PyArm& a, const Vector7& (Physics::*member)() const) {
  // `member` selects Physics::q or Physics::dq. The lambda returns by value, so the vector is
  // copied under the lock, and the numpy array is built afterwards with the GIL held again.
  const Vector7 value = with_arm(a, [member](Physics& p) { return (p.*member)(); });
  py::array out = copy_of(value);
  // With the write flag cleared, `arm.q[0] = 1.0` raises an error in Python instead of changing a
  // copy that never reaches the backend. set_state() is the way to change the state.
  out.attr("setflags")(py::arg("write") = false);
  return out;
}

// A scenario with the index of its current segment, which evaluate() walks along as the host does.
struct PyScenario {
  // Empty when make_scenario() does not know the name. Both ways of building a Scenario from
  // Python throw in that case, so the properties below dereference it without a check.
  std::optional<halvorn_sim::Scenario> scenario;
  // setpoint() hands this to evaluate(), and desired_twist_rate() reads it without changing it. A
  // new scenario starts at segment 0.
  std::size_t hint = 0;
};

// Declared ahead of its definition because scenario_by_name() lists the available names in its
// error message.
std::string names_text();

// The friction coefficient of a call, checked.
double friction_of(const py::object& friction) {
  const double mu = friction.cast<double>();
  // The condition is written as a negated range so that NaN is refused too: each comparison with
  // NaN is false, so the negation is true and the call throws. Testing `mu < 0.0 || mu > 10.0`
  // would let NaN through. The limits 0 and 10 themselves are accepted.
  if (!(mu >= 0.0 && mu <= 10.0)) throw py::value_error("friction: expected a coefficient from 0 to 10");
  return mu;
}

// The conditions of a scenario: the defaults with what the call gives.
halvorn_sim::Conditions conditions_of(const py::object& friction, const py::object& contact_force) {
  halvorn_sim::Conditions conditions;
  // None leaves the default of Conditions in place, so the default values are not repeated in this
  // file's code.
  if (!friction.is_none()) conditions.friction = friction_of(friction);
  if (!contact_force.is_none()) {
    const double force = contact_force.cast<double>();
    // The same negated form as in friction_of(): NaN and infinity are refused, 1 and 60 are
    // accepted.
    if (!(force >= 1.0 && force <= 60.0)) throw py::value_error("contact_force: expected a force from 1 to 60 N");
    conditions.contact_force = force;
  }
  return conditions;
}

// A scenario by name on a KDL arm's kinematics, as halvorn-sim builds it on either backend.
PyScenario scenario_by_name(const std::string& name, const halvorn_sim::Conditions& conditions = {}) {
  PyScenario s;
  // This arm serves the construction alone and is destroyed on return, while the scenario lives
  // on. make_scenario() must therefore not keep a reference to the arm it is given.
  halvorn_sim::Arm kdl;
  s.scenario = halvorn_sim::make_scenario(name, kdl, conditions);
  if (!s.scenario) throw py::value_error("unknown scenario '" + name + "' (available: " + names_text() + ")");
  return s;
}

// The backend by name, in the world of the scenario's scene (MuJoCo only; none for free motion),
// given as a Scenario or by name, with the friction of its contacts: the scenario's when not given.
PyArm make_arm(const std::string& physics, int substeps, const py::object& scenario, const py::object& friction) {
  // Arm::advance() divides the cycle by this number and loops that many times: 2 gives two steps
  // of 0.5 ms. With 0 the loop would not run at all and the arm would never move. The check
  // applies to both backends.
  if (substeps < 1) throw py::value_error("substeps: expected at least 1, got " + std::to_string(substeps));
  // Owns the scenario when it is given by name. `played` points into it and `scene` is taken from
  // it, so it has to live until make_physics() has returned.
  std::optional<PyScenario> named;
  // A bare name is built with the default conditions. To play a scenario with other conditions,
  // the caller passes a Scenario object, or sets the friction through this function's own
  // argument.
  if (py::isinstance<py::str>(scenario)) named = scenario_by_name(scenario.cast<std::string>());
  // Stays null when no scenario is given, which means free motion: no boxes and default
  // conditions.
  const halvorn_sim::Scenario* played = nullptr;
  if (named) {
    played = &*named->scenario;
  } else if (!scenario.is_none()) {
    if (!py::isinstance<PyScenario>(scenario)) {
      throw py::type_error("scenario: expected a Scenario or a scenario's name, got " +
                           std::string(py::str(py::type::of(scenario).attr("__name__"))));
    }
    // Points into the Scenario held by the Python object, without a copy. The `scenario` argument
    // keeps that object alive for the duration of the call.
    played = &*scenario.cast<const PyScenario&>().scenario;
  }
  static const std::vector<halvorn_sim::SceneBox> no_scene;
  const std::vector<halvorn_sim::SceneBox>& scene = played ? played->scene() : no_scene;
  // A scene with boxes can come from `played` alone, as the fallback list is empty, so `played` is
  // not null when the message below uses it.
  if (physics == "kdl" && !scene.empty()) {
    throw py::value_error("physics: " + played->name() + " touches the world: it needs physics='mujoco'");
  }
  // A copy, so that the friction override below affects this arm and not the caller's Scenario. If
  // a Scenario was built with friction 0.5 and the arm is given 0.1, the arm's contacts use 0.1
  // while scenario.friction still reads 0.5.
  halvorn_sim::Conditions conditions = played ? played->conditions() : halvorn_sim::Conditions{};
  if (!friction.is_none()) {
    // A friction given for the KDL arm is refused rather than silently ignored. An unknown backend
    // name combined with a friction also ends here, before make_physics() can report the name.
    if (physics != "mujoco") throw py::value_error("friction: only the MuJoCo arm has contacts (physics='mujoco')");
    conditions.friction = friction_of(friction);
  }
  std::string error;
  // Failure comes back as a null pointer with the reason in `error`, which the next line turns
  // into a Python ValueError.
  std::unique_ptr<Physics> arm = halvorn_sim::make_physics(physics, substeps, scene, conditions.friction, error);
  if (!arm) throw py::value_error("physics: " + error);
  // The mutex is left out of the braces and so gets its default member initializer, a new mutex
  // for each arm.
  return PyArm{std::move(arm)};
}

std::string names_text() {
  std::string text;
  // The separator goes in front of a name once the text is no longer empty, so names "a" and "b"
  // give "a, b" with no trailing comma.
  for (const std::string& name : halvorn_sim::scenario_names()) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Converts a Python argument into a C++ matrix; `field` is the name assign_to() receives for the
// argument. This touches Python objects, so the methods below call it before with_arm() gives up
// the GIL. A bad argument then also raises before the backend has been touched.
template <typename Matrix>
Matrix value_of(const char* field, py::handle value) {
  Matrix m;
  assign_to(field, m, value);
  return m;
}

// Properties of a struct's Eigen members as writable views; assignment is checked.
template <typename Class, typename Matrix>
void def_member_view(py::class_<Class>& cls, const char* name, Matrix Class::*member, const char* doc) {
  // The getter takes the Python object rather than a Class&, because view_of() is given the owner
  // along with the member it exposes. Writing an element, as in `gains.stiffness[0] = 400`,
  // changes the struct directly and does not pass through the setter, which handles assignment of
  // a whole array.
  cls.def_property(
      name, [member](py::object self) { return view_of(self.cast<Class&>().*member, self, true); },
      [member, name](Class& object, py::handle value) { assign_to(name, object.*member, value); }, doc);
}

void bind_terms(py::module_& m) {
  py::class_<ArmTerms> cls(m, "Terms", "Kinematic and dynamic terms of the arm at one joint state (numpy views).");
  cls.def(py::init<>());
  def_member_view(cls, "pose", &ArmTerms::pose, "Tool centre point pose in the base frame, (4, 4), m.");
  def_member_view(cls, "jacobian", &ArmTerms::jacobian,
                  "Jacobian in the base frame at the tool centre point, (6, 7): translational rows (m/rad) first.");
  def_member_view(cls, "mass_matrix", &ArmTerms::mass_matrix,
                  "Joint-space inertia, rotor inertia included, (7, 7), kg m^2.");
  def_member_view(cls, "coriolis", &ArmTerms::coriolis, "Coriolis and centrifugal torques C(q, dq) dq, (7,), N m.");
  def_member_view(cls, "gravity", &ArmTerms::gravity, "Torque that holds the arm against gravity, (7,), N m.");
}

void bind_gains(py::module_& m) {
  py::class_<Gains> cls(m, "Gains", "The controller's gains and limits as the host sets them (numpy views).");
  // Gains() in Python starts from the host's defaults rather than from a default-constructed
  // struct, so a script can change one field and keep the rest as the host has it.
  cls.def(py::init([] { return halvorn_sim::default_gains(); }),
          "The host's defaults: 800 N/m and 40 N m/rad, damping ratio 0.7, 87 N m on the four large joints "
          "and 12 N m on the wrist, 1000 N m/s, full velocity feed-forward.");
  def_member_view(cls, "stiffness", &Gains::stiffness, "(6,): N/m, then N m/rad.");
  def_member_view(cls, "damping_ratio", &Gains::damping_ratio, "(6,).");
  def_member_view(cls, "torque_limit", &Gains::torque_limit, "(7,), N m.");
  def_member_view(cls, "torque_rate_limit", &Gains::torque_rate_limit, "(7,), N m/s.");
  cls.def_readwrite("velocity_ff_gain", &Gains::velocity_ff_gain, "0 to 1.");
}

void bind_setpoint(py::module_& m) {
  py::class_<Setpoint> cls(m, "Setpoint", "What a scenario asks for in one cycle (numpy views).");
  cls.def(py::init<>());
  def_member_view(cls, "pose_desired", &Setpoint::pose_desired, "Desired tool pose in the base frame, (4, 4), m.");
  def_member_view(cls, "push", &Setpoint::push,
                  "External wrench on the tool centre point, base frame, (6,): N, then N m.");
  def_member_view(cls, "stiffness", &Setpoint::stiffness, "Commanded stiffness, (6,): N/m, then N m/rad.");
  cls.def_readwrite("feed_forward", &Setpoint::feed_forward,
                    "Whether the host feeds the desired acceleration forward as a wrench.");
  def_member_view(cls, "wrench", &Setpoint::wrench,
                  "Feed-forward wrench the host commands on top of the spring, base frame, (6,): N, then N m.");
}

// The arm's state: set, and read as copies.
void bind_arm_state(py::class_<PyArm>& cls) {
  cls.def(
      "set_state",
      [](PyArm& a, py::handle q, py::object dq) {
        // Both vectors are converted before the state is set, so an error in `dq` leaves the old
        // positions in place as well.
        const Vector7 position = value_of<Vector7>("q", q);
        // None means at rest. It does not keep the arm's current velocity.
        const Vector7 velocity = dq.is_none() ? Vector7::Zero() : value_of<Vector7>("dq", dq);
        with_arm(a, [&](Physics& p) { p.set_state(position, velocity); });
      },
      py::arg("q"), py::arg("dq") = py::none(), "Sets the joint positions (rad) and velocities (rad/s, default 0).");
  // Each read takes the lock on its own. If another thread advances the arm between reading `q`
  // and reading `dq`, the two belong to different cycles.
  cls.def_property_readonly(
      "q", [](PyArm& a) { return joint_copy(a, &Physics::q); }, "Joint positions, (7,), rad (a read-only copy).");
  cls.def_property_readonly(
      "dq", [](PyArm& a) { return joint_copy(a, &Physics::dq); }, "Joint velocities, (7,), rad/s (a read-only copy).");
}

// One cycle of the arm: its terms at the start, its motion under the torques; and the terms at any
// other state.
void bind_arm_cycle(py::class_<PyArm>& cls) {
  cls.def(
      "sense",
      [](PyArm& a, py::object terms) {
        // A loop can pass the same Terms each cycle and have it refilled, which avoids creating a
        // new Python object per cycle. The object returned is the one passed in.
        if (terms.is_none()) terms = py::cast(ArmTerms());
        ArmTerms& out = terms.cast<ArmTerms&>();
        // The arm's lock covers the backend but not `out`, which is written without the GIL.
        // Threads that share an arm should each pass their own Terms.
        with_arm(a, [&out](Physics& p) { p.sense(out); });
        return terms;
      },
      py::arg("terms") = py::none(),
      "The terms at the current state, as the controller reads them at a cycle's start; fills and returns "
      "`terms` when given.");
  cls.def(
      "advance",
      [](PyArm& a, py::handle torque, py::object wrench) {
        const Vector7 motor = value_of<Vector7>("torque", torque);
        const Vector6 external = wrench.is_none() ? Vector6::Zero() : value_of<Vector6>("wrench", wrench);
        // On the KDL arm the torque stays constant over the cycle, while gravity, Coriolis and
        // friction terms are recomputed at each sub-step. Gravity is subtracted there, so at rest
        // with no wrench a motor torque equal to terms.gravity leaves zero net force and the arm
        // stays put; a zero torque lets it fall.
        with_arm(a, [&](Physics& p) { p.actuate(motor, external); });
      },
      py::arg("torque"), py::arg("wrench") = py::none(),
      "Advances the state by one 1 ms cycle under the motor torques (N m, held over the cycle; the drives "
      "apply them as given, so add the gravity torque) and an external wrench on the tool centre point "
      "(base frame, N then N m, default 0). Releases the GIL; the arm's other methods wait for it.");
  cls.def(
      "compute",
      [](PyArm& a, py::handle q, py::object dq) {
        const Vector7 position = value_of<Vector7>("q", q);
        const Vector7 velocity = dq.is_none() ? Vector7::Zero() : value_of<Vector7>("dq", dq);
        ArmTerms terms;
        // The lock is needed although the simulated state does not change: the KDL arm's compute()
        // writes its intermediate results into the same member buffers that advance() uses.
        with_arm(a, [&](Physics& p) { p.compute(position, velocity, terms); });
        return terms;
      },
      py::arg("q"), py::arg("dq") = py::none(),
      "Terms at an arbitrary joint state (the simulated state is left alone).");
}

// Where the arm is: the tool's pose and Jacobian at any state, the links' frames and the contact.
void bind_arm_geometry(py::class_<PyArm>& cls) {
  cls.def(
      "kinematics",
      [](PyArm& a, py::handle q) {
        const Vector7 position = value_of<Vector7>("q", q);
        Eigen::Matrix4d pose;
        halvorn_sim::Jacobian6x7 jacobian;
        // Takes the lock for the same reason as compute(): the KDL arm copies `position` into a
        // shared buffer. The arm's own state is neither used nor changed.
        with_arm(a, [&](Physics& p) { p.kinematics(position, pose, jacobian); });
        return py::make_tuple(copy_of(pose), copy_of(jacobian));
      },
      py::arg("q"), "(pose (4, 4), base-frame Jacobian (6, 7)) of the tool centre point at q.");
  cls.def(
      "link_frames",
      [](PyArm& a) {
        halvorn_sim::LinkFrames frames;
        with_arm(a, [&frames](Physics& p) { p.link_frames(frames); });
        py::list out;
        // The list keeps the order of the chain. On the KDL arm entry 0 is the identity (the
        // base), entries 1 to 7 follow the seven links and entry 8 is the tool, which matches the
        // pose from kinematics() at the current q.
        for (const Eigen::Matrix4d& frame : frames) out.append(copy_of(frame));
        return out;
      },
      "The base, the frame after each joint's link and the tool centre point: nine (4, 4) poses.");
  cls.def(
      "contact",
      [](PyArm& a) {
        // The reading is taken by value under the lock, so the wrench and both counts belong to
        // the same cycle even when another thread is advancing the arm.
        const halvorn_sim::ContactReading reading = with_arm(a, [](Physics& p) { return p.contact(); });
        return py::make_tuple(copy_of(reading.wrench), reading.count, reading.other_count);
      },
      "(wrench (6,) on the tool in the base frame, N then N m, about the tool centre point; the tool's "
      "contact points; contact points of anything else, a link touching the world) of the last cycle.");
}

void bind_arm(py::module_& m) {
  py::class_<PyArm> cls(m, "Arm", R"(The simulated 7-joint torque-controlled arm (1 m reach).

physics: "kdl" (KDL dynamics, semi-implicit Euler, no contact) or "mujoco" (MuJoCo, with contact).
substeps: integration sub-steps per 1 ms cycle of the KDL arm (the simulated host's default is 2).
scenario: the Scenario, or a scenario's name, whose scene (table, wall, obstacle) the MuJoCo arm
plays in; a scenario that touches the world needs physics="mujoco".
friction: Coulomb friction coefficient of every contact of the MuJoCo arm (default: the
scenario's, 0.2; 0 is frictionless).
One arm may be shared by Python threads: each method holds the arm's own lock while it uses it.)");
  cls.def(py::init(&make_arm), py::arg("physics") = "kdl", py::arg("substeps") = 2, py::arg("scenario") = py::none(),
          py::arg("friction") = py::none());
  cls.def_property_readonly(
      "friction",
      [](const PyArm& a) -> py::object {
        // Fixed when the arm is built: no lock needed.
        const auto* mujoco = dynamic_cast<const halvorn_sim::MujocoArm*>(a.physics.get());
        // The cast gives null for a backend that is not the MuJoCo arm. Both branches are wrapped
        // in py::object because the conditional operator needs one common type.
        return mujoco ? py::object(py::float_(mujoco->friction())) : py::object(py::none());
      },
      "Friction coefficient of the MuJoCo arm's contacts; None on the KDL arm.");
  // Read without the lock, as no method replaces the backend once the arm is built.
  cls.def_property_readonly(
      "physics", [](const PyArm& a) { return std::string(a.physics->name()); }, "The backend's name.");
  bind_arm_state(cls);
  bind_arm_cycle(cls);
  bind_arm_geometry(cls);
}

void bind_scenario(py::module_& m) {
  py::class_<PyScenario> cls(m, "Scenario", "A scenario of the simulated host by name, as it runs in halvorn-sim.");
  cls.def(py::init([](const std::string& name, py::object arm, py::object friction, py::object contact_force) {
            // The conditions are checked first, so an invalid friction is reported even when the
            // name is unknown too.
            const halvorn_sim::Conditions conditions = conditions_of(friction, contact_force);
            if (arm.is_none()) return scenario_by_name(name, conditions);
            PyArm& a = arm.cast<PyArm&>();
            // Applies to an arm passed in by the caller. With `arm` omitted, a contact scenario
            // can still be built on the temporary KDL arm, since no cycle is played during
            // construction.
            if (halvorn_sim::contact_scenario(name) && std::string(a.physics->name()) == "kdl") {
              throw py::value_error("arm: " + name + " touches the world: it needs physics='mujoco'");
            }
            PyScenario s;
            // Runs without the GIL, so the lambda captures C++ values alone. The conditions go
            // into the scenario; they do not change the friction of the arm passed in, which was
            // fixed when that arm was built.
            s.scenario = with_arm(
                a, [&name, &conditions](Physics& p) { return halvorn_sim::make_scenario(name, p, conditions); });
            if (!s.scenario) throw py::value_error("unknown scenario '" + name + "' (available: " + names_text() + ")");
            return s;
          }),
          py::arg("name"), py::arg("arm") = py::none(), py::arg("friction") = py::none(),
          py::arg("contact_force") = py::none(),
          "Builds the scenario; `arm` computes its start and target poses (a KDL arm when omitted, as "
          "halvorn-sim does on either backend); a contact scenario needs a MuJoCo arm there. `friction` "
          "(default 0.2) is the coefficient of its world's surfaces, `contact_force` (N, default 15) the "
          "force with which wipe-force presses.");
  cls.def_property_readonly(
      "friction", [](const PyScenario& s) { return s.scenario->conditions().friction; },
      "Friction coefficient of the scenario's world.");
  cls.def_property_readonly(
      "contact_force", [](const PyScenario& s) { return s.scenario->conditions().contact_force; },
      "N, the normal force of wipe-force.");
  cls.def_property_readonly(
      "touches_world", [](const PyScenario& s) { return halvorn_sim::contact_scenario(s.scenario->name()); },
      "Whether the scenario plays against a scene (it then needs physics='mujoco').");
  cls.def_property_readonly(
      "scene",
      [](const PyScenario& s) {
        py::list boxes;
        for (const halvorn_sim::SceneBox& box : s.scenario->scene()) {
          // The arrays are copies, so editing them in Python does not move the scenario's boxes.
          boxes.append(py::make_tuple(box.name, copy_of(box.pose), copy_of(box.half_size)));
        }
        return boxes;
      },
      "The boxes of its world: (name, pose (4, 4) in the base frame, half sizes (3,) in m).");
  cls.def_property_readonly("name", [](const PyScenario& s) { return s.scenario->name(); });
  cls.def_property_readonly(
      "duration", [](const PyScenario& s) { return s.scenario->duration(); }, "Seconds.");
  // Counted with default RunOptions.
  cls.def_property_readonly(
      "cycles", [](const PyScenario& s) { return halvorn_sim::run_cycles(*s.scenario, halvorn_sim::RunOptions{}); },
      "Cycles of a whole run, as halvorn-sim runs it.");
  cls.def_property_readonly(
      "q_start", [](const PyScenario& s) { return copy_of(s.scenario->q_start()); }, "Start configuration, rad.");
  // Because reading gives a copy, `scenario.gains.stiffness[0] = 400` has no effect on the
  // scenario. Take `g = scenario.gains`, change `g`, then assign `scenario.gains = g`.
  cls.def_property(
      "gains", [](const PyScenario& s) { return s.scenario->gains(); },
      [](PyScenario& s, const Gains& gains) { s.scenario->set_gains(gains); },
      "The gains the host starts with (a copy; assign a Gains to change them).");
  cls.def(
      "setpoint",
      [](PyScenario& s, double t, py::object setpoint) {
        if (setpoint.is_none()) setpoint = py::cast(Setpoint());
        // evaluate() moves `s.hint` along while the GIL stays held, which is why a Scenario has no
        // lock of its own. Two loops playing one Scenario share this hint, so one loop's call can
        // change the segment that the other's desired_twist_rate() uses; give each loop its own
        // Scenario.
        s.scenario->evaluate(t, s.hint, setpoint.cast<Setpoint&>());
        return setpoint;
      },
      py::arg("t"), py::arg("setpoint") = py::none(),
      "The setpoint at run time t (s); fills and returns `setpoint` when given. Walks the timeline from the "
      "segment of the last call.");
  // Call setpoint(t) first in each cycle. This method reads the hint without advancing it, so
  // called first it would still work in the previous cycle's segment when t has just crossed into
  // a new one.
  cls.def(
      "desired_twist_rate",
      [](const PyScenario& s, double t) { return copy_of(s.scenario->desired_twist_rate(t, s.hint)); }, py::arg("t"),
      "Rate of change of the desired twist at t in the desired pose's axes, (6,): m/s^2 then rad/s^2, within "
      "the segment of the last setpoint() call.");
}

}  // namespace

void bind_sim(py::module_& m) {
  m.attr("CYCLE") = halvorn_sim::kCycle;
  // The classes are registered before the functions that take them, because pybind11 writes a
  // function's signature text at definition time and shows the raw C++ name for a type it does not
  // know yet.
  bind_terms(m);
  bind_gains(m);
  bind_setpoint(m);
  bind_arm(m);
  bind_scenario(m);
  m.def("scenario_names", &halvorn_sim::scenario_names, "The scenarios by name.");
  m.def(
      "scenario_description",
      [](const std::string& name) {
        // Building a std::string from a null pointer is undefined, so a null description becomes
        // an empty string. Python gets "" here rather than an exception.
        const char* text = halvorn_sim::scenario_description(name);
        return text == nullptr ? std::string() : std::string(text);
      },
      py::arg("name"));
  m.def(
      "home_configuration", [] { return copy_of(halvorn_sim::home_configuration()); }, "The arm's home, rad.");
  // One cycle of a Python loop runs in this order: arm.sense(), scenario.setpoint(t),
  // scenario.desired_twist_rate(t) if the acceleration is to be fed forward, write_inputs(), the
  // controller's step, and arm.advance() with the controller's torque plus terms.gravity.
  m.def(
      "write_inputs",
      [](halvorn::halvorn& controller, const ArmTerms& terms, py::handle joint_velocity, const Setpoint& setpoint,
         py::object twist_rate, bool base_frame_jacobian) {
        const Vector7 dq = value_of<Vector7>("joint_velocity", joint_velocity);
        // None stands for a zero rate of change, so a setpoint that asks for feed-forward then
        // gets no contribution from the desired acceleration. Pass the result of
        // desired_twist_rate() to include it.
        const Vector6 rate = twist_rate.is_none() ? Vector6::Zero() : value_of<Vector6>("twist_rate", twist_rate);
        halvorn_sim::write_inputs(terms, dq, setpoint, rate, base_frame_jacobian, controller);
      },
      py::arg("controller"), py::arg("terms"), py::arg("joint_velocity"), py::arg("setpoint"),
      py::arg("twist_rate") = py::none(), py::arg("base_frame_jacobian") = false,
      "Writes the controller's inputs of one cycle as the simulated host does: the poses, the mass matrix, "
      "the Jacobian turned into the tool's axes, the joint velocities, the setpoint's stiffness and, when "
      "the setpoint asks for it, the feed-forward wrench of the desired acceleration twist_rate.");
  // Belongs before the loop, for example with scenario.gains. The stiffness is also written by
  // write_inputs() from the setpoint in each cycle, so a stiffness set here does not last beyond
  // that call.
  m.def(
      "set_parameters",
      [](halvorn::halvorn& controller, const Gains& gains) { halvorn_sim::set_parameters(gains, controller); },
      py::arg("controller"), py::arg("gains"), "Sets the controller's gains and limits from `gains`.");
}

}  // namespace halvorn_python
