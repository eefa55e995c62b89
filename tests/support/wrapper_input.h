// Loads one input record of the Eigen reference into the controller wrapper's input and parameters.
#ifndef HALVORN_TESTS_MODEL_WRAPPER_INPUT_H
#define HALVORN_TESTS_MODEL_WRAPPER_INPUT_H

#include "halvorn/halvorn_wrapper.h"
#include "law_reference.h"

namespace wrapper_input {

inline void copy_input(const law_reference::LawInput& in, halvorn::halvorn& h) {
  h.U.pose_desired = in.pose_desired;
  h.U.pose_measured = in.pose_measured;
  h.U.wrench_ff = in.wrench_ff;
  h.U.mass_matrix = in.mass_matrix;
  h.U.jacobian = in.jacobian;
  h.U.joint_velocity = in.joint_velocity;
  h.stiffness = in.stiffness;
  h.damping_ratio = in.damping_ratio;
  h.torque_limit = in.torque_limit;
  h.torque_rate_limit = in.torque_rate_limit;
  h.velocity_ff_gain = in.velocity_ff_gain;
}

}  // namespace wrapper_input

#endif
