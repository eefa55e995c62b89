// Tests of the MuJoCo backend of the simulated host: it agrees with the KDL arm built from the
// same table, holds contact forces at stiffness times depth, and its cycles allocate nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "halvorn/halvorn_wrapper.h"
#include "sim/batch/host.h"
#include "sim/control/controller_inputs.h"
#include "sim/physics/backend.h"
#include "sim/physics/kdl_arm.h"
#include "sim/physics/mujoco_arm.h"
#include "sim/realtime/alloc_counter.h"
#include "sim/task/scenario.h"
#include "test_support.h"

namespace {

using halvorn_sim::Arm;
using halvorn_sim::ArmTerms;
using halvorn_sim::MujocoArm;
using halvorn_sim::Vector7;

// Largest element of the difference over the largest element of the reference (at least 1).
template <typename A, typename B>
double relative_difference(const A& value, const B& reference) {
  return (value - reference).cwiseAbs().maxCoeff() / std::max(1.0, reference.cwiseAbs().maxCoeff());
}

TEST(Backends, AgreeOnKinematicsAndDynamicsAtRandomStates) {
  Arm kdl;
  MujocoArm mujoco;
  std::mt19937 random(18);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  std::uniform_real_distribution<double> speed(-2.0, 2.0);
  ArmTerms a;
  ArmTerms b;
  double worst[5] = {};
  for (int n = 0; n < 200; ++n) {
    Vector7 q;
    Vector7 dq;
    for (int i = 0; i < 7; ++i) {
      q[i] = angle(random);
      dq[i] = speed(random);
    }
    kdl.compute(q, dq, a);
    mujoco.compute(q, dq, b);
    const double d[5] = {relative_difference(b.pose, a.pose), relative_difference(b.jacobian, a.jacobian),
                         relative_difference(b.mass_matrix, a.mass_matrix), relative_difference(b.gravity, a.gravity),
                         relative_difference(b.coriolis, a.coriolis)};
    for (int k = 0; k < 5; ++k) worst[k] = std::max(worst[k], d[k]);
  }
  EXPECT_LT(worst[0], 1e-9) << "pose";
  EXPECT_LT(worst[1], 1e-9) << "Jacobian";
  EXPECT_LT(worst[2], 1e-9) << "inertia";
  EXPECT_LT(worst[3], 1e-9) << "gravity";
  EXPECT_LT(worst[4], 1e-9) << "Coriolis";
}

// The arm's model stays as it was loaded while the arm computes its terms: a renderer or another
// reader of the model between or during the cycles never sees it changed (the gravity above all,
// which the Coriolis torques are computed without).
TEST(Backends, MujocoTermsLeaveTheModelUnchanged) {
  MujocoArm mujoco;
  const mjOption loaded = mujoco.model()->opt;
  ASSERT_NE(loaded.gravity[2], 0.0);
  std::atomic<bool> computing{true};
  std::atomic<long> changed_seen{0};
  std::thread reader([&] {
    while (computing.load()) {
      const mjtNum* g = mujoco.model()->opt.gravity;
      if (g[0] != loaded.gravity[0] || g[1] != loaded.gravity[1] || g[2] != loaded.gravity[2]) ++changed_seen;
    }
  });
  ArmTerms terms;
  Vector7 q = Vector7::Constant(0.3);
  for (int n = 0; n < 5000; ++n) {
    q[n % 7] += 0.001;
    mujoco.compute(q, Vector7::Constant(0.5), terms);
    mujoco.sense(terms);
    mujoco.actuate(Vector7::Zero(), halvorn_sim::Vector6::Zero());
  }
  computing = false;
  reader.join();
  EXPECT_EQ(changed_seen.load(), 0) << "a reader saw the model's gravity changed while the arm computed";
  EXPECT_EQ(std::memcmp(&loaded, &mujoco.model()->opt, sizeof loaded), 0) << "the model's options changed";
}

// The frames a 3-D view draws the arm from agree too, and the last is the tool centre point.
TEST(Backends, AgreeOnTheLinkFrames) {
  Arm kdl;
  MujocoArm mujoco;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  for (int n = 0; n < 50; ++n) {
    Vector7 q;
    for (int i = 0; i < 7; ++i) q[i] = angle(random);
    kdl.set_state(q, Vector7::Zero());
    mujoco.set_state(q, Vector7::Zero());
    halvorn_sim::LinkFrames a;
    halvorn_sim::LinkFrames b;
    kdl.link_frames(a);
    mujoco.link_frames(b);
    for (int k = 0; k < halvorn_sim::kLinkFrames; ++k) {
      EXPECT_LT(relative_difference(b[static_cast<std::size_t>(k)], a[static_cast<std::size_t>(k)]), 1e-9) << k;
    }
    Eigen::Matrix4d pose;
    halvorn_sim::Jacobian6x7 jacobian;
    mujoco.kinematics(q, pose, jacobian);
    EXPECT_LT(relative_difference(b.back(), pose), 1e-12);
  }
}

// Both backends hand the controller the same inputs in the first cycle of a run: the free-motion
// start and the contact start (with its scene, which the arm does not touch yet).
TEST(Backends, GiveTheControllerTheSameFirstCycle) {
  for (const char* name : {"circle", "press"}) {
    SCOPED_TRACE(name);
    Arm kdl;
    const std::optional<halvorn_sim::Scenario> scenario = halvorn_sim::make_scenario(name, kdl);
    ASSERT_TRUE(scenario);
    MujocoArm mujoco(scenario->scene());
    halvorn_sim::Physics* arms[2] = {&kdl, &mujoco};
    auto controllers = std::array<std::unique_ptr<halvorn::halvorn>, 2>{std::make_unique<halvorn::halvorn>(),
                                                                        std::make_unique<halvorn::halvorn>()};
    halvorn_sim::Setpoint setpoint;
    std::size_t hint = 0;
    scenario->evaluate(0.0, hint, setpoint);
    for (int k = 0; k < 2; ++k) {
      arms[k]->set_state(scenario->q_start(), Vector7::Zero());
      ArmTerms terms;
      arms[k]->sense(terms);
      halvorn_sim::write_inputs(terms, arms[k]->dq(), setpoint, halvorn_sim::Vector6::Zero(), false, *controllers[k]);
    }
    const halvorn::U_halvorn& a = controllers[0]->U;
    const halvorn::U_halvorn& b = controllers[1]->U;
    EXPECT_LT(relative_difference(b.pose_measured, a.pose_measured), 1e-9);
    EXPECT_LT(relative_difference(b.mass_matrix, a.mass_matrix), 1e-9);
    EXPECT_LT(relative_difference(b.jacobian, a.jacobian), 1e-9);
  }
}

// Records the tool centre point of every cycle and, on the MuJoCo arm, checks the contact
// reading against MuJoCo's own joint torques of the constraint forces.
class Recorder : public halvorn_sim::CycleObserver {
 public:
  explicit Recorder(halvorn_sim::Physics& arm) : arm_(arm), mujoco_(dynamic_cast<MujocoArm*>(&arm)) {
    positions.reserve(20000);
  }
  void after_cycle(double, const halvorn_sim::Setpoint&, const halvorn_sim::ContactReading& contact) override {
    Eigen::Matrix4d pose;
    halvorn_sim::Jacobian6x7 jacobian;
    arm_.kinematics(arm_.q(), pose, jacobian);
    positions.push_back(pose.block<3, 1>(0, 3));
    if (mujoco_ == nullptr || contact.count == 0) return;
    // The Jacobian at the state the step's contacts were found in (the start of the step).
    Eigen::Matrix<double, 3, 7, Eigen::RowMajor> jacp;
    Eigen::Matrix<double, 3, 7, Eigen::RowMajor> jacr;
    mj_jacSite(mujoco_->model(), mujoco_->data(), jacp.data(), jacr.data(), mujoco_->tool_site());
    halvorn_sim::Jacobian6x7 j;
    j << jacp, jacr;
    // The pad's damping reaches the joints as an applied force, the rest as MuJoCo's constraints.
    halvorn_sim::Vector6 constrained = contact.wrench;
    constrained.head<3>() -= mujoco_->pad_force();
    const Vector7 explained = j.transpose() * constrained;
    const Vector7 constraint = mujoco_->constraint_torque();
    worst_explained = std::max(worst_explained, relative_difference(explained, constraint));
    ++contact_cycles;
  }
  std::vector<Eigen::Vector3d> positions;
  double worst_explained = 0.0;
  long contact_cycles = 0;

 private:
  halvorn_sim::Physics& arm_;
  MujocoArm* mujoco_;
};

struct RunResult {
  halvorn_sim::RunSummary summary;
  std::vector<Eigen::Vector3d> positions;
  double worst_explained = 0.0;
  long contact_cycles = 0;
};

// Runs a scenario on a backend, optionally with the translational stiffness scaled, shorter, and
// in other conditions (friction, commanded force).
RunResult run_on(const std::string& physics, const std::string& name, double stiffness_scale = 1.0,
                 std::optional<double> duration = std::nullopt, const halvorn_sim::Conditions& conditions = {}) {
  Arm kinematics;
  std::optional<halvorn_sim::Scenario> scenario = halvorn_sim::make_scenario(name, kinematics, conditions);
  if (!scenario) {
    ADD_FAILURE() << "no scenario " << name;
    return {};
  }
  halvorn_sim::Gains gains = scenario->gains();
  gains.stiffness.head<3>() *= stiffness_scale;
  scenario->set_gains(gains);
  std::string error;
  const std::unique_ptr<halvorn_sim::Physics> arm =
      halvorn_sim::make_physics(physics, 2, scenario->scene(), scenario->conditions().friction, error);
  if (!arm) {
    ADD_FAILURE() << error;
    return {};
  }
  Recorder recorder(*arm);
  halvorn_sim::RunOptions options;
  options.log = false;
  options.duration = duration;
  options.observer = &recorder;
  RunResult run;
  run.summary = halvorn_sim::run_scenario(*scenario, *arm, options);
  run.positions = std::move(recorder.positions);
  run.worst_explained = recorder.worst_explained;
  run.contact_cycles = recorder.contact_cycles;
  return run;
}

// Free motion: MuJoCo's semi-implicit Euler with implicit joint damping in one step per cycle
// against KDL's semi-implicit Euler in two half steps; the paths stay within 0.1 mm.
TEST(Backends, FollowTheSameFreeCircle) {
  const RunResult kdl = run_on("kdl", "circle", 1.0, 2.0);
  const RunResult mujoco = run_on("mujoco", "circle", 1.0, 2.0);
  ASSERT_EQ(kdl.positions.size(), 2000u);
  ASSERT_EQ(mujoco.positions.size(), kdl.positions.size());
  double largest = 0.0;
  double travelled = 0.0;
  for (std::size_t i = 0; i < kdl.positions.size(); ++i) {
    largest = std::max(largest, (mujoco.positions[i] - kdl.positions[i]).norm());
    travelled = std::max(travelled, (kdl.positions[i] - kdl.positions[0]).norm());
  }
  EXPECT_GT(travelled, 0.05);  // the tool really moved along the circle
  EXPECT_LT(largest, 1e-4);
  EXPECT_EQ(mujoco.summary.physics, "mujoco");
  EXPECT_EQ(mujoco.summary.cycle_allocations, 0);
}

// Every free-motion scenario runs on the MuJoCo arm as on KDL: it settles within a millimetre,
// never touches the scene it does not have, and its cycles allocate nothing.
TEST(Backends, RunEveryFreeScenarioOnMujoco) {
  for (const std::string& name : halvorn_sim::scenario_names()) {
    if (halvorn_sim::contact_scenario(name)) continue;
    SCOPED_TRACE(name);
    const RunResult run = run_on("mujoco", name);
    const halvorn_sim::RunSummary& s = run.summary;
    EXPECT_FALSE(s.safety_stop) << s.safety_message;
    ASSERT_GT(s.position_error.samples, 0);
    EXPECT_LT(s.position_error.max, 1e-3);
    EXPECT_EQ(run.contact_cycles, 0);
    EXPECT_EQ(s.max_contact_force, 0.0);
    EXPECT_EQ(s.cycle_allocations, 0);
  }
}

// The tool stays on the table once it has touched it: at most 20 ms off the surface in all until
// the lift.
void expect_stays_on_the_table(const halvorn_sim::RunSummary& s) {
  ASSERT_EQ(s.touch_downs.size(), 1u);
  EXPECT_LE(s.touch_downs[0].off_time, 0.020) << "touch-down at " << s.touch_downs[0].time;
}

struct PressCase {
  double stiffness_scale;
  double friction;
};
std::ostream& operator<<(std::ostream& out, const PressCase& c) {
  return out << "stiffness x" << c.stiffness_scale << ", friction " << c.friction;
}

// The steady press holds stiffness x depth within 1 % (the table's own give aside), with friction or without, the
// contact's wrench explains MuJoCo's constraint torques (and the pad's damping) through the Jacobian transpose, and
// only the tool touches the table.
TEST(Press, HoldsStiffnessTimesDepth) {
  for (const PressCase& row : {PressCase{0.5, 0.2}, PressCase{2.0, 0.2}, PressCase{1.0, 0.5}, PressCase{1.0, 0.0}}) {
    SCOPED_TRACE(::testing::PrintToString(row));
    halvorn_sim::Conditions conditions;
    conditions.friction = row.friction;
    const RunResult run = run_on("mujoco", "press", row.stiffness_scale, std::nullopt, conditions);
    const halvorn_sim::RunSummary& s = run.summary;
    ASSERT_EQ(s.contact_checks.size(), 1u);
    const halvorn_sim::ContactCheck& c = s.contact_checks[0];
    EXPECT_EQ(c.kind, halvorn_sim::Window::Kind::pressed);
    EXPECT_NEAR(c.expected, 800.0 * row.stiffness_scale * 0.02, 1e-9);
    // The table gives by force / 1.6e5 N/m: 0.1 mm, 0.5 % at 800 N/m, 1 % at 1600 N/m.
    const double tolerance = (row.stiffness_scale > 1.0 ? 0.015 : 0.01) * c.expected;
    EXPECT_NEAR(c.mean_normal, c.expected, tolerance);
    EXPECT_NEAR(c.min_normal, c.expected, tolerance);
    EXPECT_NEAR(c.max_normal, c.expected, tolerance);
    EXPECT_EQ(c.lost_cycles, 0);
    expect_stays_on_the_table(s);
    EXPECT_GT(run.contact_cycles, 2000);
    EXPECT_LT(run.worst_explained, 1e-6);
    EXPECT_EQ(s.other_contact_cycles, 0);
    EXPECT_EQ(s.max_contacts, 1);
    EXPECT_EQ(s.step_allocations, 0);
    EXPECT_EQ(s.cycle_allocations, 0);
    EXPECT_FALSE(s.safety_stop);
  }
}

struct WipeCase {
  const char* scenario;
  double friction;
  double contact_force;  // N, of wipe-force
};
std::ostream& operator<<(std::ostream& out, const WipeCase& c) {
  return out << c.scenario << ", friction " << c.friction << ", force " << c.contact_force << " N";
}

// Sliding on the table the friction holds the tool with mu x normal within 3 %, the normal force
// spreads by at most 1 N and the tool never leaves the table; pressed with a depth the normal
// force is near stiffness x depth, pressed with a force it is that force within 3 %.
TEST(Wipe, SlidesWithMuTimesTheNormalForce) {
  const WipeCase rows[] = {{"wipe", 0.05, 15.0},      {"wipe", 0.2, 15.0},      {"wipe", 0.5, 15.0},
                           {"wipe-force", 0.2, 15.0}, {"wipe-force", 0.5, 8.0}, {"wipe-force", 0.2, 30.0}};
  for (const WipeCase& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row));
    halvorn_sim::Conditions conditions;
    conditions.friction = row.friction;
    conditions.contact_force = row.contact_force;
    const RunResult run = run_on("mujoco", row.scenario, 1.0, std::nullopt, conditions);
    const halvorn_sim::RunSummary& s = run.summary;
    const bool with_force = std::string(row.scenario) == "wipe-force";
    ASSERT_EQ(s.contact_checks.size(), 2u);
    for (const halvorn_sim::ContactCheck& c : s.contact_checks) {
      SCOPED_TRACE(c.begin);
      EXPECT_EQ(c.kind, halvorn_sim::Window::Kind::sliding);
      EXPECT_EQ(c.commanded_force, with_force);
      if (with_force) {
        EXPECT_EQ(c.expected, row.contact_force);
        EXPECT_NEAR(c.mean_normal, row.contact_force, 0.03 * row.contact_force);
      } else {
        EXPECT_NEAR(c.min_normal, c.expected, 0.1 * c.expected);
        EXPECT_NEAR(c.max_normal, c.expected, 0.1 * c.expected);
      }
      EXPECT_NEAR(c.mean_tangential / c.mean_normal, row.friction, 0.03 * row.friction);
      EXPECT_LE(c.sd_normal, 1.0);
      EXPECT_EQ(c.lost_cycles, 0);
      EXPECT_GT(c.mean_lag, 0.0);
    }
    expect_stays_on_the_table(s);
    EXPECT_LT(run.worst_explained, 1e-6);
    EXPECT_EQ(s.other_contact_cycles, 0);
    EXPECT_EQ(s.step_allocations, 0);
    EXPECT_EQ(s.cycle_allocations, 0);
    EXPECT_FALSE(s.safety_stop);
  }
}

// Against the obstacle the force stays under stiffness x the largest shortfall; once the target
// has left it the tool settles on the target again.
TEST(Collide, StopsWithABoundedForceAndGoesOn) {
  for (double friction : {0.0, 0.2, 0.5}) {
    SCOPED_TRACE(friction);
    halvorn_sim::Conditions conditions;
    conditions.friction = friction;
    const RunResult run = run_on("mujoco", "collide", 1.0, std::nullopt, conditions);
    const halvorn_sim::RunSummary& s = run.summary;
    ASSERT_EQ(s.contact_checks.size(), 1u);
    const halvorn_sim::ContactCheck& c = s.contact_checks[0];
    EXPECT_EQ(c.kind, halvorn_sim::Window::Kind::blocked);
    EXPECT_GT(c.max_force, 10.0);  // it did run into the box
    EXPECT_GT(c.max_shortfall, 0.02);
    EXPECT_LT(c.max_force, c.expected);
    ASSERT_GT(s.position_error.samples, 0);
    EXPECT_LT(s.position_error.max, 1e-3);
    EXPECT_LT(run.worst_explained, 1e-6);
    EXPECT_EQ(s.other_contact_cycles, 0);
    EXPECT_EQ(s.cycle_allocations, 0);
    EXPECT_FALSE(s.safety_stop);
  }
}

// Output and exit status of a command, standard error included.
struct CommandResult {
  std::string output;
  int status = -1;
};

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kSim = HALVORN_SIM_PATH;

TEST(Program, PicksThePhysicsByScenarioAndRefusesContactOnKdl) {
  struct Case {
    const char* args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"--physics kdl press", 2, "press touches the world: it needs --physics mujoco"},
      {"--physics bullet hold", 2, "--physics needs kdl or mujoco"},
      {"--video v.mp4 hold", 2, "--video needs --physics mujoco"},
      {"--serve --video v.mp4 press", 2, "--video is an option of a batch run, not of --serve"},
      {"--video-size 641x480 --video v.mp4 press", 2, "--video-size needs WIDTHxHEIGHT"},
      {"--duration 0.2 press", 0, "on mujoco"},
      {"--duration 0.2 --physics mujoco hold", 0, "on mujoco"},
      {"--duration 0.2 hold", 0, "on kdl"},
      {"--friction -0.1 press", 2, "--friction needs a coefficient from 0 to 10"},
      {"--friction 11 press", 2, "--friction needs a coefficient from 0 to 10"},
      {"--friction nan press", 2, "--friction needs a coefficient from 0 to 10"},
      {"--friction", 2, "--friction needs a coefficient from 0 to 10"},
      {"--serve --friction x", 2, "--friction needs a coefficient from 0 to 10"},
      {"--duration 0.2 --friction 0 press", 0, "on mujoco"},
      {"--table-offset 0.06 press", 2, "--table-offset needs a height from -0.05 to 0.05 m"},
      {"--table-offset 1cm press", 2, "--table-offset needs a height from -0.05 to 0.05 m"},
      {"--push-scale -1 hold", 2, "--push-scale needs a factor from 0 to 10"},
      {"--duration 0.2 --table-offset -0.01 --push-scale 0 press", 0, "on mujoco"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const bool serve = std::string(c.args).rfind("--serve", 0) == 0;
    const CommandResult r = run_command(kSim + (serve ? " " : " --no-log ") + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
  const CommandResult help = run_command(kSim + " --help");
  for (const char* name : {"press", "wipe", "collide", "contact-demo", "--physics", "--video", "--friction"}) {
    EXPECT_NE(help.output.find(name), std::string::npos) << name;
  }
}

// A table higher or lower than the press expects changes the depth of the target below its
// surface, and with it the steady force: stiffness x (depth + offset). The push on the hold
// scenario's tool scales its deflection.
TEST(Program, PlaysTheConditionsOfTheWorld) {
  const struct {
    const char* args;
    const char* before;
    double expected;
  } cases[] = {
      {"--table-offset 0.01 press", "normal force mean ", 800.0 * 0.03},
      {"--table-offset -0.005 press", "normal force mean ", 800.0 * 0.015},
      {"--push-scale 2 hold", "deflection under a 20.0 N push at 800 N/m (1.6-2.0 s): ", 1e3 * 20.0 / 800.0},
      {"--push-scale 0.5 hold", "deflection under a 5.0 N push at 800 N/m (1.6-2.0 s): ", 1e3 * 5.0 / 800.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = run_command(kSim + " --no-log " + c.args);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::size_t at = r.output.find(c.before);
    ASSERT_NE(at, std::string::npos) << r.output;
    const double value = std::stod(r.output.substr(at + std::string(c.before).size()));
    EXPECT_NEAR(value, c.expected, 0.02 * c.expected) << r.output;
  }
}

// One line per cycle: time, force and torque on the tool, the number of contacts, the normal and
// the tangential force; the steady press shows its force along z, and the summary names the file.
// The plot draws the contact panel from the file, and from an older run's file of eight columns.
TEST(Program, WritesTheContactFileOfTheRun) {
  test_support::ScratchDir dir;
  const CommandResult r = run_command(kSim + " --log-dir " + dir.path() + " wipe");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("sliding"), std::string::npos);
  EXPECT_NE(r.output.find(dir.path() + "/halvorn_sim_contact.txt"), std::string::npos);
  const std::vector<std::string> lines = lines_of(test_support::read_file(dir.file("halvorn_sim_contact.txt")));
  ASSERT_EQ(lines.size(), 11000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{3000}, std::size_t{4500}}) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(lines[i]);
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(v);
    ASSERT_EQ(values.size(), 10u);
    EXPECT_NEAR(values[0], 0.001 * static_cast<double>(i), 1e-12);
    if (i == 0) {
      EXPECT_EQ(values[7], 0.0);  // in the air at the start
      EXPECT_EQ(values[8], 0.0);
      EXPECT_EQ(values[9], 0.0);
    } else {
      EXPECT_EQ(values[7], 1.0);
      EXPECT_NEAR(values[3], 16.0, 0.8);                    // 800 N/m x 2 cm, upward on the tool
      EXPECT_NEAR(values[8], values[3], 1e-9 * values[3]);  // the table's normal is the base z axis
      EXPECT_NEAR(values[9], std::hypot(values[1], values[2]), 1e-9 * values[3]);
      // At rest on the table the friction holds less than it can; sliding, mu x normal.
      if (i == 3000) {
        EXPECT_LT(values[9], 0.2 * values[8]);
      }
      if (i == 4500) {
        EXPECT_NEAR(values[9], 0.2 * values[8], 0.005 * values[8]);
      }
    }
  }
  // The plot adds its contact panel for the file.
  const std::string png = dir.file("wipe.png");
  const std::string plot_command =
      "/usr/bin/python3 " + std::string(HALVORN_SOURCE_DIR) + "/tools/plot_log.py " + dir.path() + " -o " + png;
  const CommandResult plot = run_command(plot_command);
  EXPECT_EQ(plot.status, 0) << plot.output;
  EXPECT_NE(plot.output.find("contact force drawn"), std::string::npos) << plot.output;
  EXPECT_TRUE(std::filesystem::exists(png));
  // A file of an older run, eight columns a line, is drawn as well.
  std::string old_file;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word;
    for (int k = 0; k < 8 && in >> word; ++k) old_file += word + ' ';
    old_file += '\n';
  }
  {
    std::ofstream out(dir.file("halvorn_sim_contact.txt"), std::ios::trunc);
    out << old_file;
  }
  const CommandResult old_plot = run_command(plot_command);
  EXPECT_EQ(old_plot.status, 0) << old_plot.output;
  EXPECT_NE(old_plot.output.find("contact force drawn"), std::string::npos) << old_plot.output;
}

// Under AddressSanitizer the renderer's own faults are not the host's: Mesa's software renderer
// frees with free() what its LLVM compiler allocated with operator new, and leaves a few hundred
// bytes behind in its unloaded driver module. The runs that render are spared those two checks.
#if defined(__SANITIZE_ADDRESS__)
const std::string kRendering = "ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=0 ";
#else
const std::string kRendering;
#endif

// 2 s at 30 frames per second of simulated time are 60 frames of the asked size; without EGL
// the run says so in one line and goes on.
TEST(Video, RendersSixtyFramesOfTheAskedSizeOrSaysWhyNot) {
  test_support::ScratchDir dir;
  const std::string video = dir.file("press.mp4");
  const CommandResult r =
      run_command(kRendering + kSim + " --no-log --duration 2 --video-size 320x240 --video " + video + " press");
  ASSERT_EQ(r.status, 0) << r.output;
  if (r.output.find("no video") != std::string::npos) {
    GTEST_SKIP() << "no offscreen rendering here: " << r.output;
  }
  const CommandResult probe = run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=width,height,nb_read_frames -of csv=p=0 " +
      video);
  ASSERT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, "320,240,60\n");

  const std::string hidden = dir.file("hidden.mp4");
  const CommandResult without = run_command("__EGL_VENDOR_LIBRARY_DIRS=/nonexistent " + kSim +
                                            " --no-log --duration 0.5 --video " + hidden + " press");
  EXPECT_EQ(without.status, 0);
  int error_lines = 0;
  for (const std::string& line : lines_of(without.output)) {
    if (line.rfind("halvorn-sim: no video: EGL offscreen rendering is not available", 0) == 0) ++error_lines;
  }
  EXPECT_EQ(error_lines, 1) << without.output;
  EXPECT_NE(without.output.find("0.500 s simulated"), std::string::npos);  // the run itself went on
  EXPECT_FALSE(std::filesystem::exists(hidden));

  // Without ffmpeg on the path, likewise.
  const CommandResult no_encoder =
      run_command("PATH=/nonexistent " + kSim + " --no-log --duration 0.5 --video " + hidden + " press");
  EXPECT_EQ(no_encoder.status, 0);
  EXPECT_NE(no_encoder.output.find("halvorn-sim: no video: ffmpeg is not installed"), std::string::npos)
      << no_encoder.output;
  EXPECT_NE(no_encoder.output.find("0.500 s simulated"), std::string::npos);
}

// MuJoCo allocates through posix_memalign and aligned_alloc: the zero above means something only
// if those are counted.
TEST(AllocationCounter, CountsAlignedAllocations) {
  if (!halvorn_sim::counts_c_allocations()) GTEST_SKIP() << "C allocations belong to the sanitizer";
  // Through pointers the compiler cannot see through, so that no call is elided.
  int (*volatile posix)(void**, std::size_t, std::size_t) = &posix_memalign;
  void* (*volatile aligned)(std::size_t, std::size_t) = &aligned_alloc;
  const long before = halvorn_sim::counted_allocations();
  halvorn_sim::arm_allocation_counter();
  void* p = nullptr;
  const int status = posix(&p, 64, 100);
  const long after_posix = halvorn_sim::counted_allocations();
  void* q = aligned(64, 128);
  halvorn_sim::disarm_allocation_counter();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u);
  std::free(p);
  std::free(q);
  EXPECT_EQ(after_posix, before + 1) << "posix_memalign";
  EXPECT_EQ(halvorn_sim::counted_allocations(), before + 2) << "aligned_alloc";

  // And MuJoCo's own allocations reach the counter: making a data record allocates.
  MujocoArm arm;
  const long before_data = halvorn_sim::counted_allocations();
  halvorn_sim::arm_allocation_counter();
  mjData* data = mj_makeData(arm.model());
  halvorn_sim::disarm_allocation_counter();
  EXPECT_GT(halvorn_sim::counted_allocations(), before_data);
  mj_deleteData(data);
}

}  // namespace
