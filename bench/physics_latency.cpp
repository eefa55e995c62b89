// The physics cost of one simulated cycle on each backend, side by side: the KDL arm (two
// integration sub-steps) and the MuJoCo arm, in free motion (circle) and in contact (press).
// The cost of a cycle is the backend's sense() at its start plus its actuate() at its end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/physics/kdl_arm.h"
#include "sim/batch/host.h"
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
  TimedPhysics(Physics& inner, std::size_t cycles) : inner_(inner) {
    free_us.reserve(cycles);
    contact_us.reserve(cycles);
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
    (inner_.contact().count > 0 ? contact_us : free_us).push_back(us);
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

 private:
  Physics& inner_;
  double sense_us_ = 0.0;
};

struct Figures {
  std::size_t cycles = 0;
  double median = 0.0;
  double p99 = 0.0;
};

Figures figures(std::vector<double> values) {
  Figures f;
  f.cycles = values.size();
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  f.median = values[values.size() / 2];
  f.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  return f;
}

void measure(const std::string& scenario_name, const std::string& physics, bool in_contact) {
  halvorn_sim::Arm kinematics;
  const std::optional<halvorn_sim::Scenario> scenario = halvorn_sim::make_scenario(scenario_name, kinematics);
  std::string error;
  const std::unique_ptr<Physics> arm = halvorn_sim::make_physics(physics, 2, scenario->scene(), scenario->conditions(), error);
  if (!arm) {
    std::printf("%-8s %-7s %s\n", scenario_name.c_str(), physics.c_str(), error.c_str());
    return;
  }
  halvorn_sim::RunOptions options;
  options.log = false;
  const long cycles = halvorn_sim::run_cycles(*scenario, options);
  TimedPhysics timed(*arm, static_cast<std::size_t>(cycles));
  halvorn_sim::run_scenario(*scenario, timed, options);
  const Figures f = figures(in_contact ? timed.contact_us : timed.free_us);
  std::printf("%-8s %-7s %-8s %8zu %10.2f %10.2f\n", scenario_name.c_str(), physics.c_str(),
              in_contact ? "contact" : "free", f.cycles, f.median, f.p99);
}

}  // namespace

int main() {
  std::printf("one simulated cycle's physics (sense + actuate), microseconds\n");
  std::printf("%-8s %-7s %-8s %8s %10s %10s\n", "scenario", "physics", "cycles", "count", "median", "p99");
  measure("circle", "kdl", false);
  measure("circle", "mujoco", false);
  measure("press", "kdl", false);  // the same press on KDL, which has no table: free motion
  measure("press", "mujoco", true);
  measure("press", "mujoco", false);
  return 0;
}
