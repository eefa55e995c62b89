// The torque command of the impedance law: filtered joint velocities, the desired twist from the
// differentiated desired pose, the task-space wrench, J^T F, and the limits on torque and its rate.
#include "model/halvorn_matrix.h"
#include "model/halvorn_model.h"

namespace {

using halvorn::detail::clamp;
using halvorn::detail::differentiate;
using halvorn::detail::product;
using halvorn::detail::product_nt;
using halvorn::detail::product_tn;
using halvorn::detail::rotation_of;

// First-order low-pass on the joint velocities: dqf = a dq + 0.9 dqf_prev. The input gain is the
// double with bit pattern 0x3FB999999999999B, one unit in the last place above 0.1.
constexpr double velocity_filter_input_gain = 0x1.999999999999bp-4;
constexpr double velocity_filter_state_gain = 0.9;

}  // namespace

void halvornModelClass::compute_torque_command() {
  const P_halvorn_T& prm = halvorn_P;
  const ExtU_halvorn_T& in = halvorn_U;
  const DW_halvorn_T& dw = halvorn_DW;
  B_halvorn_T& b = halvorn_B;

  for (int i = 0; i < 7; ++i) {
    b.velocity_filtered[i] =
        velocity_filter_input_gain * in.joint_velocity[i] + dw.velocity_filter_state[i] * velocity_filter_state_gain;
  }

  // Rates of the desired position and rotation.
  const double t = halvorn_M.Timing.t;
  const double* pd = in.pose_desired + 12;
  double rd[9];
  rotation_of(in.pose_desired, rd);
  differentiate(dw.position_differentiator, t, pd, b.position_rate);
  differentiate(dw.rotation_differentiator, t, rd, b.rotation_rate);

  // Desired twist in the desired frame: (Rd^T pd' + Zb w, Rd^T w + Zb pd'), w = axial(Rd' Rd^T).
  double omega_matrix[9];
  product_nt<3, 3, 3>(b.rotation_rate, rd, omega_matrix);
  const double omega[3] = {omega_matrix[5], omega_matrix[6], omega_matrix[1]};
  const double* zb = prm.twist_transform_zero_block;
  double rdt_rate[3];
  double zb_omega[3];
  double rdt_omega[3];
  double zb_rate[3];
  product_tn<3, 3, 1>(rd, b.position_rate, rdt_rate);
  product<3, 3, 1>(zb, omega, zb_omega);
  product_tn<3, 3, 1>(rd, omega, rdt_omega);
  product<3, 3, 1>(zb, b.position_rate, zb_rate);
  for (int i = 0; i < 3; ++i) {
    b.desired_twist[i] = rdt_rate[i] + zb_omega[i];
    b.desired_twist[i + 3] = rdt_omega[i] + zb_rate[i];
  }

  // Velocity error and wrench F = D e + spring + feed-forward.
  double j_dqf[6];
  product<6, 7, 1>(in.jacobian, b.velocity_filtered, j_dqf);
  for (int i = 0; i < 6; ++i) b.velocity_error[i] = in.velocity_ff_gain * b.desired_twist[i] - j_dqf[i];
  double d_e[6];
  product<6, 6, 1>(b.damping, b.velocity_error, d_e);
  for (int i = 0; i < 6; ++i) b.wrench[i] = d_e[i] + b.spring_wrench[i] + in.wrench_ff[i];

  // Joint torques J^T F, limited in value and then in change per step.
  product_tn<7, 6, 1>(in.jacobian, b.wrench, b.torque_request);
  for (int j = 0; j < 7; ++j) {
    const double limit = in.torque_limit[j];
    b.torque_limited[j] = clamp(b.torque_request[j], prm.torque_limit_gain * limit, limit);
    const double rate = in.torque_rate_limit[j];
    const double up = rate * prm.sample_time;
    const double lo = prm.torque_rate_gain * rate * prm.sample_time;
    const double prev = dw.torque_prev[j];
    b.torque[j] = prev + clamp(b.torque_limited[j] - prev, lo, up);
  }
}
