// The physics cost of one simulated cycle on each backend, side by side: the KDL arm (two
// integration sub-steps) and the MuJoCo arm, in free motion (circle) and in contact (press), and
// the wipe's sliding with friction against the frictionless press of the same run.
// The cost of a cycle is the backend's sense() at its start plus its actuate() at its end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/batch/host.h"
#include "sim/physics/backend.h"
#include "sim/physics/kdl_arm.h"
#include "sim/physics/mujoco_arm.h"
#include "sim/task/scenario.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvorn_sim::ArmTerms;
using halvorn_sim::Physics;
using halvorn_sim::Vector6;
using halvorn_sim::Vector7;

// Passes every call on to a backend and times the two halves of each cycle; a cycle counts as in
// contact when its step met the world.
class TimedPhysics : public Physics {
 public:
  TimedPhysics(Physics& inner, std::size_t cycles, double friction)
      : inner_(inner), mujoco_(dynamic_cast<const halvorn_sim::MujocoArm*>(&inner)), friction_(friction) {
    for (std::vector<double>* v :
         {&free_us, &contact_us, &sliding_us, &free_iterations, &contact_iterations, &sliding_iterations}) {
      v->reserve(cycles);
    }
  }
  const char* name() const override { return inner_.name(); }
  void set_state(const Vector7& q, const Vector7& dq) override { inner_.set_state(q, dq); }
  const Vector7& q() const override { return inner_.q(); }
  const Vector7& dq() const override { return inner_.dq(); }
  void sense(ArmTerms& terms) override {
    const Clock::time_point start = Clock::now();
    inner_.sense(terms);
    sense_us_ = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  void actuate(const Vector7& torque, const Vector6& wrench) override {
    const Clock::time_point start = Clock::now();
    inner_.actuate(torque, wrench);
    const double us = sense_us_ + std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const halvorn_sim::ContactReading c = inner_.contact();
    // MuJoCo's constraint solver's iterations in the step: where the cost of a contact goes.
    const double iterations = mujoco_ ? mujoco_->data()->solver_iter : 0.0;
    (c.count > 0 ? contact_us : free_us).push_back(us);
    (c.count > 0 ? contact_iterations : free_iterations).push_back(iterations);
    // Sliding: the friction at its full mu x normal.
    if (c.count > 0 && friction_ > 0.0 && c.normal > 1.0 && c.tangential >= 0.99 * friction_ * c.normal) {
      sliding_us.push_back(us);
      sliding_iterations.push_back(iterations);
    }
  }
  void compute(const Vector7& q, const Vector7& dq, ArmTerms& terms) override { inner_.compute(q, dq, terms); }
  void kinematics(const Vector7& q, Eigen::Matrix4d& pose, halvorn_sim::Jacobian6x7& jacobian) override {
    inner_.kinematics(q, pose, jacobian);
  }
  void link_frames(halvorn_sim::LinkFrames& frames) override { inner_.link_frames(frames); }
  const std::vector<halvorn_sim::SceneBox>& scene() const override { return inner_.scene(); }
  halvorn_sim::ContactReading contact() const override { return inner_.contact(); }

  std::vector<double> free_us;
  std::vector<double> contact_us;
  std::vector<double> sliding_us;
  std::vector<double> free_iterations;
  std::vector<double> contact_iterations;
  std::vector<double> sliding_iterations;

 private:
  Physics& inner_;
  const halvorn_sim::MujocoArm* mujoco_;
  double friction_;
  double sense_us_ = 0.0;
};

struct Figures {
  std::size_t cycles = 0;
  double median = 0.0;
  double p99 = 0.0;
  double iterations = 0.0;  // the solver's, on average
};

Figures figures(std::vector<double> values, const std::vector<double>& iterations) {
  Figures f;
  f.cycles = values.size();
  if (values.empty()) return f;
  for (double n : iterations) f.iterations += n / static_cast<double>(iterations.size());
  std::sort(values.begin(), values.end());
  f.median = values[values.size() / 2];
  f.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  return f;
}

enum class Cycles { free, contact, sliding };

Figures measure(const std::string& scenario_name, const std::string& physics, Cycles which, double friction = 0.2) {
  halvorn_sim::Arm kinematics;
  halvorn_sim::Conditions conditions;
  conditions.friction = friction;
  const std::optional<halvorn_sim::Scenario> scenario =
      halvorn_sim::make_scenario(scenario_name, kinematics, conditions);
  std::string error;
  const std::unique_ptr<Physics> arm =
      halvorn_sim::make_physics(physics, 2, scenario->scene(), scenario->conditions().friction, error);
  if (!arm) {
    std::printf("%-10s %-7s %s\n", scenario_name.c_str(), physics.c_str(), error.c_str());
    return {};
  }
  halvorn_sim::RunOptions options;
  options.log = false;
  const long cycles = halvorn_sim::run_cycles(*scenario, options);
  TimedPhysics timed(*arm, static_cast<std::size_t>(cycles), physics == "mujoco" ? friction : 0.0);
  halvorn_sim::run_scenario(*scenario, timed, options);
  const char* names[] = {"free", "contact", "sliding"};
  const std::vector<double>& values = which == Cycles::free      ? timed.free_us
                                      : which == Cycles::contact ? timed.contact_us
                                                                 : timed.sliding_us;
  const std::vector<double>& iterations = which == Cycles::free      ? timed.free_iterations
                                          : which == Cycles::contact ? timed.contact_iterations
                                                                     : timed.sliding_iterations;
  const Figures f = figures(values, iterations);
  std::printf("%-10s %-7s %5.2f %-8s %8zu %10.2f %10.2f %10.1f\n", scenario_name.c_str(), physics.c_str(), friction,
              names[static_cast<int>(which)], f.cycles, f.median, f.p99, f.iterations);
  return f;
}

}  // namespace

int main() {
  std::printf("one simulated cycle's physics (sense + actuate), microseconds\n");
  std::printf("%-10s %-7s %5s %-8s %8s %10s %10s %10s\n", "scenario", "physics", "mu", "cycles", "count", "median",
              "p99", "solver it");
  measure("circle", "kdl", Cycles::free);
  measure("circle", "mujoco", Cycles::free);
  measure("press", "kdl", Cycles::free);  // the same press on KDL, which has no table: free motion
  const Figures frictionless = measure("press", "mujoco", Cycles::contact, 0.0);
  measure("press", "mujoco", Cycles::free, 0.0);
  measure("press", "mujoco", Cycles::contact, 0.2);
  // The wipe frictionless, in contact: the same motion without the friction cone's sliding state,
  // where MuJoCo's Newton solver updates its factor of the cone's Hessian.
  measure("wipe", "mujoco", Cycles::contact, 0.0);
  const Figures sliding = measure("wipe", "mujoco", Cycles::sliding, 0.2);
  measure("wipe-force", "mujoco", Cycles::sliding, 0.2);
  // The two again, in turns, five times each: on a loaded machine one run's median can be off by a
  // third; the smallest medians of the turns are compared.
  double best_frictionless = frictionless.median;
  double best_sliding = sliding.median;
  std::vector<double> ratios = {sliding.median / frictionless.median};
  for (int turn = 0; turn < 4; ++turn) {
    const Figures f = measure("press", "mujoco", Cycles::contact, 0.0);
    const Figures g = measure("wipe", "mujoco", Cycles::sliding, 0.2);
    best_frictionless = std::min(best_frictionless, f.median);
    best_sliding = std::min(best_sliding, g.median);
    ratios.push_back(g.median / f.median);
  }
  std::sort(ratios.begin(), ratios.end());
  if (best_frictionless > 0.0) {
    std::printf(
        "sliding with friction / frictionless press in contact: %.2f (smallest medians of five turns), %.2f (median "
        "of the five turns' ratios); target at most 1.2\n",
        best_sliding / best_frictionless, ratios[ratios.size() / 2]);
  }
  return 0;
}
