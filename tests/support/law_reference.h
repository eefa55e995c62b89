// A second, independent implementation of the impedance law in plain Eigen, with the stored values of
// the parameter record written as named constants: the expected results of whole runs, and the
// straightforward peer that the benchmarks time the model against.
#ifndef HALVORN_TESTS_MODEL_LAW_REFERENCE_H
#define HALVORN_TESTS_MODEL_LAW_REFERENCE_H

#include <Eigen/Dense>
#include <cmath>
#include <limits>

namespace law_reference {

using Vector3 = Eigen::Vector3d;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Matrix3 = Eigen::Matrix3d;
using Matrix4 = Eigen::Matrix4d;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using Matrix7 = Eigen::Matrix<double, 7, 7>;
using Matrix67 = Eigen::Matrix<double, 6, 7>;

// The inputs of one control cycle.
struct LawInput {
  Matrix4 pose_desired = Matrix4::Identity();
  Matrix4 pose_measured = Matrix4::Identity();
  Vector6 wrench_ff = Vector6::Zero();
  Matrix7 mass_matrix = Matrix7::Identity();
  Matrix67 jacobian = Matrix67::Zero();
  Vector7 joint_velocity = Vector7::Zero();
  Vector6 stiffness = Vector6::Zero();
  Vector6 damping_ratio = Vector6::Zero();
  Vector7 torque_limit = Vector7::Zero();
  Vector7 torque_rate_limit = Vector7::Zero();
  double velocity_ff_gain = 0.0;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The outputs, and the values that decide the discrete behaviour of the step.
struct LawOutput {
  Vector7 tau;
  Vector6 pose_error;
  double sigma_t;      // smallest singular value of the translational Jacobian rows
  double sigma_r;      // and of the rotational rows
  double smallest_li;  // smallest eigenvalue of the inverse task-space inertia
  bool jacobian_ok;
  double blend_weight;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

inline Matrix3 skew(const Vector3& v) {
  Matrix3 s;
  s << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return s;
}

// (S(2,1), S(0,2), S(1,0)), with no symmetrisation of S.
inline Vector3 axial(const Matrix3& s) { return Vector3(s(2, 1), s(0, 2), s(1, 0)); }

inline Matrix3 skew_part(const Matrix3& a) { return 0.5 * (a - a.transpose()); }

// The co-stiffness spring between two frames at relative pose (R, p), stiffness blocks Kt and Ko.
inline Vector6 spring_wrench(const Matrix3& kt, const Matrix3& ko, const Matrix3& r, const Vector3& p) {
  const Matrix3 gt = 0.5 * kt.trace() * Matrix3::Identity() - kt;
  const Matrix3 go = 0.5 * ko.trace() * Matrix3::Identity() - ko;
  const Matrix3 pm = skew(p);
  const Matrix3 force = -r.transpose() * skew_part(gt * pm) * r - skew_part(gt * r.transpose() * pm * r);
  const Matrix3 torque = -2.0 * skew_part(go * r) - skew_part(gt * r.transpose() * pm * pm * r);
  Vector6 wrench;
  wrench << axial(force), axial(torque);
  return wrench;
}

inline double saturate(double x, double lo, double hi) { return x > hi ? hi : (lo > x ? lo : x); }

class LawReference {
 public:
  // Stored values of the model's parameter record.
  static constexpr double kFloor = 1e-5;
  static constexpr double kRelayOn = 0.045;
  static constexpr double kRelayOff = 0.035;
  static constexpr double kRampIncrement = 1.0 / 0.05 * 0.001;
  static constexpr double kSampleTime = 0.001;

  LawOutput step(const LawInput& in) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double t = step_index_ * kSampleTime;
    const Matrix3 rd = in.pose_desired.topLeftCorner<3, 3>();
    const Vector3 pd = in.pose_desired.topRightCorner<3, 1>();
    const Matrix3 rm = in.pose_measured.topLeftCorner<3, 3>();
    const Vector3 pm = in.pose_measured.topRightCorner<3, 1>();
    const Matrix67& j = in.jacobian;
    LawOutput out;

    // Spring between the desired and the measured frame, in desired-frame coordinates.
    const Matrix3 r = rd.transpose() * rm;
    const Vector3 p = rd.transpose() * (pm - pd);
    const Matrix3 kt = in.stiffness.head<3>().asDiagonal();
    const Matrix3 ko = in.stiffness.tail<3>().asDiagonal();
    const Vector6 spring = spring_wrench(kt, ko, r, p);
    out.pose_error = spring_wrench(Matrix3::Identity(), Matrix3::Identity(), r, p);

    // Inverse square root of Li = J M^-1 J^T with its eigenvalues floored.
    const Matrix6 li = j * in.mass_matrix.inverse() * j.transpose();
    Matrix6 root = Matrix6::Constant(nan);
    out.smallest_li = nan;
    if (li.allFinite()) {
      const Eigen::SelfAdjointEigenSolver<Matrix6> eigen(li);
      const Vector6 lambda = eigen.eigenvalues().cwiseMax(kFloor);
      root = eigen.eigenvectors() * lambda.cwiseInverse().cwiseSqrt().asDiagonal() * eigen.eigenvectors().transpose();
      out.smallest_li = eigen.eigenvalues()(0);
    }

    // Singularity relays with hysteresis; a NaN input keeps the mode.
    out.sigma_t = smallest_singular_value(j.topRows<3>());
    out.sigma_r = smallest_singular_value(j.bottomRows<3>());
    relay_t_ = relay(relay_t_, out.sigma_t);
    relay_r_ = relay(relay_r_, out.sigma_r);
    const bool ok = relay_t_ && relay_r_;
    out.jacobian_ok = ok;
    if (ok) inertia_root_ = root;

    // Blend ramp: held at 0 in the step where ok rises and the two after it, then rising to 1.
    const bool rising = ok && !ok_prev_;
    const bool reset = rising || rising_1_ || rising_2_;
    if (reset) last_reset_ = step_index_;
    const double s = reset ? 0.0 : saturate((step_index_ - last_reset_ - 1) * kRampIncrement, 0.0, 1.0);
    weight_ = std::pow(s, 4.0);
    out.blend_weight = weight_;

    const Matrix6 sqrt_k = in.stiffness.cwiseSqrt().asDiagonal();
    const Matrix6 z = in.damping_ratio.asDiagonal();
    const Matrix6 design = sqrt_k * z * inertia_root_ + inertia_root_ * z * sqrt_k;
    const Matrix6 damping = weight_ * design + (1.0 - weight_) * damping_prev_;

    // Desired twist from the backward differences of the desired pose.
    Vector3 pd_rate = Vector3::Zero();
    Matrix3 rd_rate = Matrix3::Zero();
    if (step_index_ > 0) {
      const double dt = t - previous_time_;
      pd_rate = (pd - previous_pd_) / dt;
      rd_rate = (rd - previous_rd_) / dt;
    }
    Vector6 twist;
    twist << rd.transpose() * pd_rate, rd.transpose() * axial(rd_rate * rd.transpose());

    const Vector7 dqf = std::nextafter(0.1, 1.0) * in.joint_velocity + 0.9 * velocity_filter_;
    const Vector6 error = in.velocity_ff_gain * twist - j * dqf;
    const Vector6 wrench = damping * error + spring + in.wrench_ff;
    const Vector7 request = j.transpose() * wrench;
    for (int i = 0; i < 7; ++i) {
      const double limited = saturate(request[i], -in.torque_limit[i], in.torque_limit[i]);
      const double step = in.torque_rate_limit[i] * kSampleTime;
      out.tau[i] = torque_prev_[i] + saturate(limited - torque_prev_[i], -step, step);
    }

    ok_prev_ = ok;
    rising_2_ = rising_1_;
    rising_1_ = rising;
    damping_prev_ = damping;
    velocity_filter_ = dqf;
    torque_prev_ = out.tau;
    previous_time_ = t;
    previous_pd_ = pd;
    previous_rd_ = rd;
    ++step_index_;
    return out;
  }

 private:
  static double smallest_singular_value(const Eigen::Matrix<double, 3, 7>& a) {
    if (!a.allFinite()) return std::numeric_limits<double>::quiet_NaN();
    return Eigen::JacobiSVD<Eigen::Matrix<double, 3, 7>>(a).singularValues()(2);
  }

  static bool relay(bool on, double sigma) {
    if (sigma >= kRelayOn) return true;
    if (sigma <= kRelayOff) return false;
    return on;
  }

  long step_index_ = 0;
  long last_reset_ = -1;
  bool relay_t_ = false;
  bool relay_r_ = false;
  bool ok_prev_ = false;
  bool rising_1_ = false;
  bool rising_2_ = false;
  double weight_ = 0.0;
  Matrix6 inertia_root_ = initial_inertia_root();
  Matrix6 damping_prev_ = Matrix6::Zero();
  Vector7 velocity_filter_ = Vector7::Zero();
  Vector7 torque_prev_ = Vector7::Zero();
  double previous_time_ = 0.0;
  Vector3 previous_pd_ = Vector3::Zero();
  Matrix3 previous_rd_ = Matrix3::Zero();

  static Matrix6 initial_inertia_root() {
    Matrix6 m;
    m << 2.9, -0.024, 0.7, -0.018, -0.2737, 0.0015,      //
        -0.023, 2.382, -0.0032, 0.3106, 0.0024, -0.057,  //
        0.7, -0.0032, 2.705, 0.0145, -0.007, 8e-05,      //
        -0.018, 0.3106, 0.015, 0.5122, 0.005, -0.0836,   //
        -0.274, 0.0024, -0.007, 0.005, 0.3215, 0.0017,   //
        0.0015, -0.06, 8e-05, -0.084, 0.0017, 0.2482;
    return m;
  }

 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace law_reference

#endif
