// Rigid-body geometry on fixed-size Eigen matrices: homogeneous transforms, rotations from two
// directions or from roll-pitch-yaw angles, the proper-rotation test, and a uniform random number.
#ifndef TOLVEK_UTILS_GEOMETRY_H
#define TOLVEK_UTILS_GEOMETRY_H

#include <Eigen/Core>

#include "common/halvorn_export.h"

namespace tolvek_utils {

using Vector6d = Eigen::Matrix<double, 6, 1>;

// [R 0; 0 0 0 1] * T: rotates T's rotation and translation; keeps T's bottom row.
HALVORN_API Eigen::Matrix4d rotate_matrix(const Eigen::Matrix4d& T, const Eigen::Matrix3d& R);
// The transpose, the inverse of a rotation (R is not checked).
HALVORN_API Eigen::Matrix3d invert_matrix(const Eigen::Matrix3d& R);
// True for a proper rotation: unit columns and c1 = c2 x c0, each within 0.001 inclusive.
HALVORN_API bool is_orthonormal(Eigen::Matrix3d M);
// R applied to each three-element half of v.
HALVORN_API Vector6d rotate_vector(const Vector6d& v, const Eigen::Matrix3d& R);
// [R p; 0 0 0 1].
HALVORN_API Eigen::Matrix4d concatenate_matrix(Eigen::Matrix3d R, Eigen::Vector3d p);
// [R^T -R^T p; 0 0 0 1] from T's upper three rows; T's bottom row is ignored.
HALVORN_API Eigen::Matrix4d invert_transformation_matrix(const Eigen::Matrix4d& T);
// The rotation about the common normal that turns direction a into direction b (Rodrigues on
// the unit directions, so any lengths work). R a equals b to rounding over the whole range of
// angles, nearly opposite directions included. Equal directions give the identity, opposite ones
// a half turn about an axis perpendicular to them; a zero-length or non-finite input gives NaN.
HALVORN_API Eigen::Matrix3d build_rotation_matrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
// Rz(yaw)^T * Ry(pitch)^T * Rx(roll)^T, angles in degrees.
HALVORN_API Eigen::Matrix3d eulerRPY_to_mat(double roll, double pitch, double yaw);
// lower + (upper - lower) * rand() / 2147483647: both bounds can occur.
HALVORN_API double fRand(double lower, double upper);

}  // namespace tolvek_utils

#endif
