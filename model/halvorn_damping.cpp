// The damping design of the impedance law: D = sqrt(K) Z L^1/2 + L^1/2 Z sqrt(K) from the task-space
// inertia, held near singularities of the Jacobian and blended in over a ramp when the arm leaves them.
#include <cmath>

#include "model/halvorn_matrix.h"
#include "model/halvorn_model.h"
#include "model/halvorn_svd.h"

namespace {

using halvorn::detail::clamp;
using halvorn::detail::product;
using halvorn::detail::product_nt;

// The smallest value, NaN values passed over; NaN only when all are NaN.
double smallest_ignoring_nan(const double* x, int n) {
  double smallest = rtNaN;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    if (std::isnan(smallest) || smallest > x[i]) smallest = x[i];
  }
  return smallest;
}

// The larger of x and bound; a NaN x gives bound.
double larger_ignoring_nan(double x, double bound) { return (std::isnan(x) || bound > x) ? bound : x; }

// A relay with hysteresis: on at or above on_point, off at or below off_point, otherwise (between
// the points, or for a NaN input) it keeps its mode.
bool relay_mode(bool mode, double input, double on_point, double off_point) {
  if (input >= on_point) return true;
  if (input <= off_point) return false;
  return mode;
}

// The 3x7 matrix of Jacobian rows first_row .. first_row + 2.
void jacobian_rows(const double jacobian[42], int first_row, double rows[21]) {
  for (int j = 0; j < 7; ++j) {
    for (int i = 0; i < 3; ++i) rows[i + 3 * j] = jacobian[(first_row + i) + 6 * j];
  }
}

// Inverse task-space inertia Li = (J M^-1) J^T.
void inverse_task_inertia(const ExtU_halvorn_T& in, double li[36]) {
  double m_inv[49];
  double j_m_inv[42];
  rt_invd7x7_snf(in.mass_matrix, m_inv);
  product<6, 7, 7>(in.jacobian, m_inv, j_m_inv);
  product_nt<6, 7, 6>(j_m_inv, in.jacobian, li);
}

// The left singular vectors and singular values of Li (NaN when Li holds a non-finite element), and
// the singular values of the translational and the rotational Jacobian rows (NaN when those rows hold
// one). Only these are computed: the design reads nothing else of the decompositions.
void decompose_inertia_and_jacobian(const double li[36], const double jacobian[42], double u[36], double s[6],
                                    double s_t[3], double s_r[3]) {
  double rows_t[21];
  double rows_r[21];
  jacobian_rows(jacobian, 0, rows_t);
  jacobian_rows(jacobian, 3, rows_r);
  halvorn::detail::decompose_for_damping(li, u, s, rows_t, s_t, rows_r, s_r);
}

// Raises the singular values to value_floor when the smallest lies below it, which keeps the
// inverse square roots d = sqrt(1 / s) bounded when Li is nearly singular.
void floor_singular_values(double value_floor, double s[6], double d[6]) {
  if (value_floor > smallest_ignoring_nan(s, 6)) {
    for (int i = 0; i < 6; ++i) s[i] = larger_ignoring_nan(s[i], value_floor);
  }
  for (int i = 0; i < 6; ++i) d[i] = std::sqrt(1.0 / s[i]);
}

// Singularity relays on the smallest (third) singular value of each half of the Jacobian; their modes
// change only in a major time step. Returns ok: both relays give their on output.
bool update_relays(const P_halvorn_T& prm, const double s_t[3], const double s_r[3], bool major_step, DW_halvorn_T& dw,
                   B_halvorn_T& b) {
  b.sigma_t = s_t[2];
  b.sigma_r = s_r[2];
  if (major_step) {
    dw.relay_mode_t = relay_mode(dw.relay_mode_t, b.sigma_t, prm.relay_t_on, prm.relay_t_off);
    dw.relay_mode_r = relay_mode(dw.relay_mode_r, b.sigma_r, prm.relay_r_on, prm.relay_r_off);
  }
  b.relay_t_output = dw.relay_mode_t ? prm.relay_t_on_output : prm.relay_t_off_output;
  b.relay_r_output = dw.relay_mode_r ? prm.relay_r_on_output : prm.relay_r_off_output;
  b.jacobian_ok = b.relay_t_output == 0.0 && b.relay_r_output == 0.0;
  return b.jacobian_ok;
}

// Inertia square root Lh = U diag(d) U^T: Lh[i][j] = sum over k of (U[i][k] d_k) U[j][k].
void inertia_root(const double u[36], const double d[6], double lh[36]) {
  double u_d[36];
  for (int k = 0; k < 6; ++k) {
    for (int i = 0; i < 6; ++i) u_d[i + 6 * k] = u[i + 6 * k] * d[k];
  }
  product_nt<6, 6, 6>(u_d, u, lh);
}

// Blend ramp: restarts from y0 on a rising edge of ok and in the two steps after it.
void advance_blend_ramp(const P_halvorn_T& prm, const DW_halvorn_T& dw, bool ok, B_halvorn_T& b) {
  const double y0 = clamp(prm.blend_ramp_initial, prm.blend_ramp_initial_lower, prm.blend_ramp_initial_upper);
  const double duration = clamp(prm.blend_ramp_duration, prm.blend_ramp_step, prm.blend_ramp_duration_upper);
  const double ramp_step = clamp(prm.blend_ramp_step, prm.blend_ramp_step_lower, prm.blend_ramp_step_upper);
  const double increment = (prm.blend_ramp_target - y0) / duration * ramp_step;
  b.ramp_rising = ok && !dw.ok_prev;
  b.ramp_reset = b.ramp_rising || dw.reset_delay_1 || dw.reset_delay_2;
  b.ramp_base = y0 - increment;
  const double ramp_pre = (b.ramp_reset || dw.first_step) ? b.ramp_base + increment : dw.ramp_state + increment;
  b.blend_ramp = clamp(ramp_pre, prm.blend_ramp_lower, prm.blend_ramp_upper);
}

// Blend weight of the ramp value: the profile selects its shape; a profile outside [0, 256), NaN,
// or without a shape keeps the previous weight.
double blend_weight(const P_halvorn_T& prm, double ramp, double previous) {
  const double profile = prm.blend_profile;
  if (!(0.0 <= profile && profile < 256.0)) return previous;
  switch (static_cast<int>(profile)) {
    case 1:
      return ramp;
    case 2:
      return (std::exp(ramp) - prm.exp_profile_offset) * prm.exp_profile_scale;
    case 3:
      return ramp * ramp;
    case 4:
      return ramp * ramp * ramp;
    case 5:
      return rt_powd_snf(ramp, 4.0);
    default:
      return previous;
  }
}

// Dn = sK (Z Lh) + Lh (Z sK), with sK the element-wise square root of diag(k) and Z = diag(zeta).
// (The off-diagonal elements of sK are sqrt(0) = +0.)
void damping_from_inertia_root(const double stiffness[6], const double damping_ratio[6], const double lh[36],
                               double dn[36]) {
  double sqrt_k[36] = {};
  double z[36] = {};
  for (int i = 0; i < 6; ++i) {
    sqrt_k[i + 6 * i] = std::sqrt(stiffness[i]);
    z[i + 6 * i] = damping_ratio[i];
  }
  double z_lh[36];
  double left[36];
  double z_sqrt_k[36];
  double right[36];
  product<6, 6, 6>(z, lh, z_lh);
  product<6, 6, 6>(sqrt_k, z_lh, left);
  product<6, 6, 6>(z, sqrt_k, z_sqrt_k);
  product<6, 6, 6>(lh, z_sqrt_k, right);
  for (int i = 0; i < 36; ++i) dn[i] = left[i] + right[i];
}

// D = w Dn + (1 - w) D_prev, with 1 - w formed from the record's gain and offset.
void blend_damping(const P_halvorn_T& prm, double w, const double dn[36], const double d_prev[36], double d[36]) {
  const double w_prev = prm.blend_gain * w + prm.blend_offset;
  for (int i = 0; i < 36; ++i) d[i] = dn[i] * w + d_prev[i] * w_prev;
}

}  // namespace

void halvornModelClass::design_damping() {
  const P_halvorn_T& prm = halvorn_P;
  const ExtU_halvorn_T& in = halvorn_U;
  DW_halvorn_T& dw = halvorn_DW;
  B_halvorn_T& b = halvorn_B;

  double u[36];
  double d[6];
  double s_t[3];
  double s_r[3];
  inverse_task_inertia(in, b.inertia_inverse);
  decompose_inertia_and_jacobian(b.inertia_inverse, in.jacobian, u, b.singular_values, s_t, s_r);
  floor_singular_values(prm.singular_value_floor, b.singular_values, d);
  const bool ok = update_relays(prm, s_t, s_r, halvorn_M.Timing.simTimeStep == 1, dw, b);
  // Away from singularities Lh is recomputed; near them it holds its last value.
  if (ok) inertia_root(u, d, b.inertia_sqrt);
  advance_blend_ramp(prm, dw, ok, b);
  b.blend_weight = blend_weight(prm, b.blend_ramp, b.blend_weight);
  damping_from_inertia_root(in.stiffness, in.damping_ratio, b.inertia_sqrt, b.damping_design);
  blend_damping(prm, b.blend_weight, b.damping_design, dw.damping_prev, b.damping);
}
