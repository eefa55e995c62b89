// The spatial spring of the impedance law in co-stiffness form: the relative pose, the spring
// wrench from the stiffness input, and the pose error (the same spring with unit stiffness).
#include "model/halvorn_matrix.h"
#include "model/halvorn_model.h"

namespace {

using halvorn::detail::product;
using halvorn::detail::product_tn;
using halvorn::detail::rotation_of;

// The constants of one evaluation of the spring, taken from the parameter record.
struct SpringConstants {
  const double* identity_t;  // 3x3
  double costiffness_factor_t;
  double skew_diagonal;
  const double* skew_signs;  // 3
  double skew_half_a;
  double skew_half_b;
  const double* identity_o;  // 3x3
  double costiffness_factor_o;
  double rotation_factor;
  double skew_half_c;
};

// The skew-symmetric matrix of v, built from the record's diagonal and signs (column-major).
void skew(const double v[3], double diagonal, const double signs[3], double s[9]) {
  s[0] = diagonal;
  s[1] = v[2];
  s[2] = signs[0] * v[1];
  s[3] = signs[1] * v[2];
  s[4] = diagonal;
  s[5] = v[0];
  s[6] = v[1];
  s[7] = signs[2] * v[0];
  s[8] = diagonal;
}

// The axial vector (S[2][1], S[0][2], S[1][0]), taken without symmetrising S.
void axial(const double s[9], double v[3]) {
  v[0] = s[5];
  v[1] = s[6];
  v[2] = s[1];
}

// Co-stiffness G = trace(K) * I * factor - K, element by element.
void costiffness(const double k[9], const double identity[9], double factor, double g[9]) {
  const double trace = k[0] + k[4] + k[8];
  for (int i = 0; i < 9; ++i) g[i] = trace * identity[i] * factor - k[i];
}

// half * (A - A^T).
void skew_part(const double a[9], double half, double s[9]) {
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) s[i + 3 * j] = half * (a[i + 3 * j] - a[j + 3 * i]);
  }
}

// The similarity transform R^T X R.
void similarity(const double r[9], const double x[9], double y[9]) {
  double rt_x[9];
  product_tn<3, 3, 3>(r, x, rt_x);
  product<3, 3, 3>(rt_x, r, y);
}

// The wrench of the spring with stiffness blocks kt, ko at relative pose (r, p).
void spring_wrench(const double kt[9], const double ko[9], const SpringConstants& c, const double r[9],
                   const double p[3], double wrench[6]) {
  double gt[9];
  double go[9];
  costiffness(kt, c.identity_t, c.costiffness_factor_t, gt);
  costiffness(ko, c.identity_o, c.costiffness_factor_o, go);
  double pm[9];
  skew(p, c.skew_diagonal, c.skew_signs, pm);

  // Force: -(R^T S1 R) - S2, with S1 the skew part of Gt P and S2 that of Gt (R^T P R).
  double a[9];
  double s1[9];
  product<3, 3, 3>(gt, pm, a);
  skew_part(a, c.skew_half_a, s1);
  double rt_p_r[9];
  double b[9];
  double s2[9];
  similarity(r, pm, rt_p_r);
  product<3, 3, 3>(gt, rt_p_r, b);
  skew_part(b, c.skew_half_b, s2);
  double rt_s1_r[9];
  double force[9];
  similarity(r, s1, rt_s1_r);
  for (int i = 0; i < 9; ++i) force[i] = -rt_s1_r[i] - s2[i];

  // Torque: the skew part of -rotation_factor (Go R) - Gt (R^T (P (P R))).
  double go_r[9];
  double p_r[9];
  double p_p_r[9];
  double rt_p_p_r[9];
  double gt_rt_p_p_r[9];
  product<3, 3, 3>(go, r, go_r);
  product<3, 3, 3>(pm, r, p_r);
  product<3, 3, 3>(pm, p_r, p_p_r);
  product_tn<3, 3, 3>(r, p_p_r, rt_p_p_r);
  product<3, 3, 3>(gt, rt_p_p_r, gt_rt_p_p_r);
  double x[9];
  double torque[9];
  for (int i = 0; i < 9; ++i) x[i] = -c.rotation_factor * go_r[i] - gt_rt_p_p_r[i];
  skew_part(x, c.skew_half_c, torque);

  axial(force, wrench);
  axial(torque, wrench + 3);
}

}  // namespace

void halvornModelClass::compute_spring() {
  const P_halvorn_T& prm = halvorn_P;
  const double* td = halvorn_U.pose_desired;
  const double* tm = halvorn_U.pose_measured;
  B_halvorn_T& b = halvorn_B;

  // The inverse of the desired pose times the measured pose; the bottom rows are not read.
  double rd[9];
  double rm[9];
  rotation_of(td, rd);
  rotation_of(tm, rm);
  product_tn<3, 3, 3>(rd, rm, b.relative_rotation);
  double rdt_pm[3];
  double rdt_pd[3];
  product_tn<3, 3, 1>(rd, tm + 12, rdt_pm);
  product_tn<3, 3, 1>(rd, td + 12, rdt_pd);
  for (int i = 0; i < 3; ++i) b.relative_position[i] = rdt_pm[i] + prm.inverse_gain * rdt_pd[i];

  const double* k = halvorn_U.stiffness;
  const double kt[9] = {k[0], 0.0, 0.0, 0.0, k[1], 0.0, 0.0, 0.0, k[2]};
  const double ko[9] = {k[3], 0.0, 0.0, 0.0, k[4], 0.0, 0.0, 0.0, k[5]};
  const SpringConstants constants = {
      prm.spring_identity_t, prm.costiffness_factor_t, prm.skew_diagonal,        prm.skew_signs,      prm.skew_half_a,
      prm.skew_half_b,       prm.spring_identity_o,    prm.costiffness_factor_o, prm.rotation_factor, prm.skew_half_c};
  spring_wrench(kt, ko, constants, b.relative_rotation, b.relative_position, b.spring_wrench);
}

void halvornModelClass::compute_pose_error() {
  const P_halvorn_T& prm = halvorn_P;
  B_halvorn_T& b = halvorn_B;

  // The two diagonal 3x3 blocks of the 6x6 unit stiffness, each taken as a full matrix.
  double kt[9];
  double ko[9];
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      kt[i + 3 * j] = prm.unit_stiffness[i + 6 * j];
      ko[i + 3 * j] = prm.unit_stiffness[(i + 3) + 6 * (j + 3)];
    }
  }
  const SpringConstants constants = {prm.spring2_identity_t,      prm.spring2_costiffness_factor_t,
                                     prm.spring2_skew_diagonal,   prm.spring2_skew_signs,
                                     prm.spring2_skew_half_a,     prm.spring2_skew_half_b,
                                     prm.spring2_identity_o,      prm.spring2_costiffness_factor_o,
                                     prm.spring2_rotation_factor, prm.spring2_skew_half_c};
  spring_wrench(kt, ko, constants, b.relative_rotation, b.relative_position, b.pose_error);
}
