// A small analytic 7-joint arm for realistic controller inputs: a chain of revolute joints about
// local z, y, z, y, z, y, z with links along local z, its Jacobian from the chain, and an SPD mass
// matrix built from that Jacobian; plus the inputs of moving runs along joint trajectories.
#ifndef HALVORN_TESTS_MODEL_TEST_ARM_H
#define HALVORN_TESTS_MODEL_TEST_ARM_H

#include <Eigen/Geometry>
#include <cmath>

#include "law_reference.h"

namespace test_arm {

using law_reference::LawInput;
using law_reference::Matrix3;
using law_reference::Matrix4;
using law_reference::Matrix67;
using law_reference::Matrix7;
using law_reference::Vector3;
using law_reference::Vector6;
using law_reference::Vector7;

struct ArmState {
  Matrix4 pose;
  Matrix67 jacobian;  // translational rows first, in the base frame
  Matrix7 mass;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Link offsets before each joint, and the tool offset after the last one, along local z.
inline const double* link_offsets() {
  static const double offsets[8] = {0.34, 0.0, 0.4, 0.0, 0.4, 0.0, 0.0, 0.126};
  return offsets;
}

inline ArmState arm_at(const Vector7& q, double mass_scale = 1.0) {
  const double* d = link_offsets();
  Matrix3 rotation = Matrix3::Identity();
  Vector3 position = Vector3::Zero();
  Vector3 axes[7];
  Vector3 origins[7];
  for (int i = 0; i < 7; ++i) {
    position += rotation * Vector3(0, 0, d[i]);
    const Vector3 local_axis = i % 2 == 0 ? Vector3::UnitZ() : Vector3::UnitY();
    axes[i] = rotation * local_axis;
    origins[i] = position;
    rotation = rotation * Eigen::AngleAxisd(q[i], local_axis).matrix();
  }
  position += rotation * Vector3(0, 0, d[7]);

  ArmState arm;
  arm.pose = Matrix4::Identity();
  arm.pose.topLeftCorner<3, 3>() = rotation;
  arm.pose.topRightCorner<3, 1>() = position;
  for (int i = 0; i < 7; ++i) {
    arm.jacobian.col(i) << axes[i].cross(position - origins[i]), axes[i];
  }
  // Link inertias on the diagonal plus the coupling of the end-effector motion.
  Vector7 link;
  link << 3.5, 3.0, 2.5, 2.0, 1.2, 0.8, 0.4;
  arm.mass = mass_scale *
             (Matrix7(link.asDiagonal()) + 2.0 * arm.jacobian.topRows<3>().transpose() * arm.jacobian.topRows<3>() +
              0.05 * arm.jacobian.bottomRows<3>().transpose() * arm.jacobian.bottomRows<3>());
  return arm;
}

// Joint trajectory q(t) = centre + amplitude sin(2 pi f t + phase) per joint, and its rate.
struct Trajectory {
  Vector7 centre;
  Vector7 amplitude;
  Vector7 frequency;  // Hz
  Vector7 phase;
  Vector7 at(double t) const {
    Vector7 q;
    for (int i = 0; i < 7; ++i) q[i] = centre[i] + amplitude[i] * std::sin(2 * M_PI * frequency[i] * t + phase[i]);
    return q;
  }
  Vector7 rate(double t) const {
    Vector7 dq;
    for (int i = 0; i < 7; ++i) {
      dq[i] = amplitude[i] * 2 * M_PI * frequency[i] * std::cos(2 * M_PI * frequency[i] * t + phase[i]);
    }
    return dq;
  }
};

// The settings of one run: the measured arm follows the trajectory, the desired pose is the arm's
// pose at the trajectory shifted by offset.
struct RunSettings {
  Trajectory trajectory;
  Vector7 offset;
  double mass_scale = 1.0;
  Vector6 stiffness;
  Vector6 damping_ratio;
  Vector7 torque_limit;
  Vector7 torque_rate_limit;
  double velocity_ff_gain;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

inline RunSettings moving_arm_settings() {
  RunSettings s;
  s.trajectory.centre << 0.2, 0.6, -0.3, -1.4, 0.4, 0.9, 0.1;
  s.trajectory.amplitude << 0.3, 0.2, 0.25, 0.3, 0.4, 0.3, 0.5;
  s.trajectory.frequency << 0.5, 0.7, 0.4, 0.6, 0.9, 0.8, 1.1;
  s.trajectory.phase << 0.0, 1.0, 2.0, 0.5, 1.5, 2.5, 0.3;
  s.offset << 0.04, -0.03, 0.05, 0.03, -0.06, 0.05, 0.08;
  s.stiffness << 900, 800, 1000, 50, 40, 60;
  s.damping_ratio << 0.7, 0.8, 0.7, 0.9, 1.0, 0.7;
  s.torque_limit << 87, 87, 87, 87, 40, 40, 40;
  s.torque_rate_limit << 1000, 1000, 1000, 1000, 1000, 1000, 1000;
  s.velocity_ff_gain = 0.9;
  return s;
}

inline LawInput run_input(const RunSettings& s, int step) {
  const double t = step * 0.001;
  const ArmState measured = arm_at(s.trajectory.at(t), s.mass_scale);
  const ArmState desired = arm_at(s.trajectory.at(t) + s.offset, s.mass_scale);
  LawInput in;
  in.pose_desired = desired.pose;
  in.pose_measured = measured.pose;
  in.wrench_ff << 0.5 * std::sin(3.0 * t), -0.3, 2.0 * std::cos(2.0 * t), 0.05, -0.02 * t, 0.01;
  in.mass_matrix = measured.mass;
  in.jacobian = measured.jacobian;
  in.joint_velocity = s.trajectory.rate(t);
  in.stiffness = s.stiffness;
  in.damping_ratio = s.damping_ratio;
  in.torque_limit = s.torque_limit;
  in.torque_rate_limit = s.torque_rate_limit;
  in.velocity_ff_gain = s.velocity_ff_gain;
  return in;
}

}  // namespace test_arm

#endif
