// What both simulated hosts write into the controller: its inputs of one cycle and its parameters.
#include "sim/control/controller_inputs.h"

#include <Eigen/Cholesky>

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

}  // namespace halvorn_sim
