// Geometry helpers: short functions over fixed-size Eigen types.
#include "tolvek_utils/geometry.h"

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tolvek_utils {

namespace {

constexpr double kOrthonormalTolerance = 0.001;
constexpr double kDegreesToRadians = 0.017453292519943295;

bool within_tolerance(double deviation) { return std::abs(deviation) <= kOrthonormalTolerance; }

// I + K + K^2 (1 - c) / s^2 with K the cross-product matrix of a x b, then unit columns;
// a and b are unit vectors that are not parallel.
Eigen::Matrix3d rodrigues(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d v = a.cross(b);
  const double s2 = v.squaredNorm();
  const double c = a.dot(b);
  Eigen::Matrix3d K;
  K << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity() + K + K * K * ((1.0 - c) / s2);
  for (int j = 0; j < 3; ++j) {
    const double n2 = R.col(j).squaredNorm();
    if (n2 > 0.0) R.col(j) /= std::sqrt(n2);
  }
  return R;
}

// The reflection I - 2 u u^T through the plane whose normal is the unit vector u.
Eigen::Matrix3d reflection(const Eigen::Vector3d& u) { return Eigen::Matrix3d::Identity() - 2.0 * u * u.transpose(); }

// A unit vector perpendicular to the unit vector u.
Eigen::Vector3d perpendicular_to(const Eigen::Vector3d& u) {
  Eigen::Index least = 0;
  u.cwiseAbs().minCoeff(&least);
  return u.cross(Eigen::Vector3d::Unit(least)).normalized();
}

// The same rotation for unit vectors a and b that point nearly or exactly opposite, where the
// formula above loses the axis to cancellation in a x b (its error in R a grows like 1e-16 / the
// remaining angle). As the product of two reflections whose planes both hold the common normal:
// through the plane normal to a - b (which swaps a and b, and a - b is long here) and then through
// the plane that holds b and the normal (which keeps b). R a = b then holds to rounding, whatever
// the error in the normal; for exactly opposite directions it is a half turn about an axis
// perpendicular to them.
Eigen::Matrix3d rotation_between_nearly_opposite(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d in_plane = b.cross(a.cross(b));  // perpendicular to b, towards a
  const double in_plane_length = in_plane.stableNorm();
  const Eigen::Vector3d keeps_b =
      in_plane_length > 0.0 ? Eigen::Vector3d(in_plane / in_plane_length) : perpendicular_to(b);
  return reflection(keeps_b) * reflection((a - b).normalized());
}

// Below this value of 1 + a.b the directions count as nearly opposite. Up to there the Rodrigues
// form keeps R a within 1e-14 of b; both forms give the same rotation.
constexpr double kNearlyOpposite = 1e-2;

}  // namespace

Eigen::Matrix4d rotate_matrix(const Eigen::Matrix4d& T, const Eigen::Matrix3d& R) {
  Eigen::Matrix4d H = Eigen::Matrix4d::Identity();
  H.topLeftCorner<3, 3>() = R;
  return H * T;
}

Eigen::Matrix3d invert_matrix(const Eigen::Matrix3d& R) { return R.transpose(); }

bool is_orthonormal(Eigen::Matrix3d M) {
  for (int j = 0; j < 3; ++j) {
    if (!within_tolerance(M.col(j).norm() - 1.0)) return false;
  }
  const Eigen::Vector3d expected = M.col(2).cross(M.col(0));
  for (int i = 0; i < 3; ++i) {
    if (!within_tolerance(M(i, 1) - expected(i))) return false;
  }
  return true;
}

Vector6d rotate_vector(const Vector6d& v, const Eigen::Matrix3d& R) {
  Vector6d rotated;
  rotated.head<3>() = R * v.head<3>();
  rotated.tail<3>() = R * v.tail<3>();
  return rotated;
}

Eigen::Matrix4d concatenate_matrix(Eigen::Matrix3d R, Eigen::Vector3d p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = p;
  return T;
}

Eigen::Matrix4d invert_transformation_matrix(const Eigen::Matrix4d& T) {
  const Eigen::Matrix3d Rt = T.topLeftCorner<3, 3>().transpose();
  const Eigen::Vector3d p = T.topRightCorner<3, 1>();
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  inverse.topLeftCorner<3, 3>() = Rt;
  inverse.topRightCorner<3, 1>() = -Rt * p;
  return inverse;
}

Eigen::Matrix3d build_rotation_matrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // The formula is exact for unit vectors only: for other lengths (unless they are perpendicular
  // and along the axes) its columns are not orthogonal, so it runs on the unit directions.
  const double length_a = a.stableNorm();  // no underflow or overflow for extreme lengths
  const double length_b = b.stableNorm();
  if (!(length_a > 0.0) || !(length_b > 0.0) || !std::isfinite(length_a) || !std::isfinite(length_b))
    return Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
  const Eigen::Vector3d unit_a = a / length_a;
  const Eigen::Vector3d unit_b = b / length_b;
  if (1.0 + unit_a.dot(unit_b) < kNearlyOpposite) return rotation_between_nearly_opposite(unit_a, unit_b);
  // Equal directions: the formula would divide zero by zero.
  if (unit_a.cross(unit_b).squaredNorm() < std::numeric_limits<double>::min()) return Eigen::Matrix3d::Identity();
  return rodrigues(unit_a, unit_b);
}

Eigen::Matrix3d eulerRPY_to_mat(double roll, double pitch, double yaw) {
  const double r = roll * kDegreesToRadians;
  const double p = pitch * kDegreesToRadians;
  const double y = yaw * kDegreesToRadians;

  // The passive elementary rotations; an angle of exactly zero keeps its factor the identity.
  Eigen::Matrix3d Rx_t = Eigen::Matrix3d::Identity();
  if (r != 0.0) {
    const double c = std::cos(r), s = std::sin(r);
    Rx_t << 1.0, 0.0, 0.0, 0.0, c, s, 0.0, -s, c;
  }
  Eigen::Matrix3d Ry_t = Eigen::Matrix3d::Identity();
  if (p != 0.0) {
    const double c = std::cos(p), s = std::sin(p);
    Ry_t << c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c;
  }
  Eigen::Matrix3d Rz_t = Eigen::Matrix3d::Identity();
  if (y != 0.0) {
    const double c = std::cos(y), s = std::sin(y);
    Rz_t << c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0;
  }
  return Rz_t * Ry_t * Rx_t;
}

double fRand(double lower, double upper) {
  const double r = static_cast<double>(std::rand()) / 2147483647.0;
  return lower + (upper - lower) * r;
}

}  // namespace tolvek_utils
