// What the simulated hosts set up and write each cycle, without the host's allocation counting: the
// backend by name, the controller's inputs and parameters, and the length of a run.
#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sim/batch/host.h"
#include "sim/physics/mujoco_arm.h"

namespace halvorn_sim {

// Writes the controller's inputs of one cycle: the arm's state, the scenario's setpoint, the
// Jacobian in the frame of the controller's spring and the feed-forward wrench.
void write_inputs(const ArmTerms& terms, const Vector7& joint_velocity, const Setpoint& setpoint,
                  const Vector6& twist_rate, bool base_frame_jacobian, halvorn::halvorn& controller) {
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
  if (!setpoint.wrench.isZero(0.0)) {
    // The commanded wrench into the axes of the controller's wrench: the measured tool's, which
    // the Jacobian's transpose maps back to the base (or the base's, for comparison).
    Eigen::Matrix3d to_tool = Eigen::Matrix3d::Identity();
    if (!base_frame_jacobian) to_tool = terms.pose.block<3, 3>(0, 0).transpose();
    u.wrench_ff.head<3>() += to_tool * setpoint.wrench.head<3>();
    u.wrench_ff.tail<3>() += to_tool * setpoint.wrench.tail<3>();
  }
  controller.stiffness = setpoint.stiffness;
}

void set_parameters(const Gains& gains, halvorn::halvorn& controller) {
  controller.stiffness = gains.stiffness;
  controller.damping_ratio = gains.damping_ratio;
  controller.torque_limit = gains.torque_limit;
  controller.torque_rate_limit = gains.torque_rate_limit;
  controller.velocity_ff_gain = gains.velocity_ff_gain;
}

std::unique_ptr<Physics> make_physics(const std::string& name, int substeps, const std::vector<SceneBox>& scene,
                                      const Conditions& conditions, std::string& error) {
  if (name == "kdl") return std::make_unique<Arm>(substeps);
  if (name != "mujoco") {
    error = "unknown physics " + name + " (kdl or mujoco)";
    return nullptr;
  }
  try {
    return std::make_unique<MujocoArm>(scene, conditions.friction);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

double run_duration(const Scenario& scenario, const RunOptions& options) {
  return options.duration ? std::min(*options.duration, scenario.duration()) : scenario.duration();
}

long run_cycles(const Scenario& scenario, const RunOptions& options) {
  return std::max(1L, std::lround(run_duration(scenario, options) / kCycle));
}

}  // namespace halvorn_sim
