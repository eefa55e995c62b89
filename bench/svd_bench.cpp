// Timing of the model's decompositions and its 7x7 inverse on the matrices of one control step of a
// seven-joint arm, each beside the Eigen routine that would do the same job.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>

#include "model/halvorn_model.h"
#include "model/halvorn_svd.h"
#include "model/rt_invd7x7_snf.h"
#include "model/rt_nonfinite.h"

namespace {

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Mat7 = Eigen::Matrix<double, 7, 7>;
using Mat6x7 = Eigen::Matrix<double, 6, 7>;
using Mat3x7 = Eigen::Matrix<double, 3, 7>;

// Mass matrix and end-effector Jacobian of a seven-joint arm with spherical shoulder and wrist
// (standard Denavit-Hartenberg parameters), in a pose away from singularities.
struct ArmState {
  // Joint-space and symmetric: a sum of positive semidefinite link terms plus a positive diagonal,
  // so it can be inverted.
  Mat7 M;
  // Rows 0 to 2 are the linear velocity of the end point, rows 3 to 5 the angular velocity, all in
  // the base frame.
  Mat6x7 J;
};

// Walks the joint chain once to get every frame in the base, then builds both matrices from those
// frames. The pose is fixed, so each benchmark gets the same numbers.
ArmState plausible_arm() {
  const double pi = 3.14159265358979323846;
  const double d[7] = {0.34, 0.0, 0.40, 0.0, 0.40, 0.0, 0.126};
  const double alpha[7] = {-pi / 2, pi / 2, pi / 2, -pi / 2, -pi / 2, pi / 2, 0.0};
  const double q[7] = {0.1, 0.6, -0.2, -1.3, 0.3, 0.9, 0.2};
  const double mass[7] = {4.0, 4.0, 3.0, 2.7, 1.7, 1.8, 0.3};
  const double link_inertia[7] = {0.03, 0.03, 0.02, 0.02, 0.01, 0.005, 0.001};
  const double armature[7] = {0.3, 0.3, 0.2, 0.2, 0.1, 0.1, 0.05};

  // Eight entries for seven joints: entry i is the frame whose z axis joint i turns about, and
  // entry 7 is the end effector.
  Eigen::Vector3d origin[8];
  Eigen::Vector3d axis[8];
  Eigen::Matrix3d rotation[8];
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  origin[0] = T.block<3, 1>(0, 3);
  axis[0] = T.block<3, 1>(0, 2);
  rotation[0] = T.block<3, 3>(0, 0);
  for (int i = 0; i < 7; ++i) {
    const double ct = std::cos(q[i]), st = std::sin(q[i]);
    const double ca = std::cos(alpha[i]), sa = std::sin(alpha[i]);
    Eigen::Matrix4d A;
    // Filled row by row, with every link length a zero. For joint 0, alpha = -pi/2 and d = 0.34
    // put origin[1] at (0, 0, 0.34) and turn axis[1] horizontal, to about (-0.10, 0.995, 0).
    A << ct, -st * ca, st * sa, 0.0, st, ct * ca, -ct * sa, 0.0, 0.0, sa, ca, d[i], 0.0, 0.0, 0.0, 1.0;
    // A is expressed in the previous joint's frame, so it must multiply from the right.
    T = T * A;
    origin[i + 1] = T.block<3, 1>(0, 3);
    axis[i + 1] = T.block<3, 1>(0, 2);
    rotation[i + 1] = T.block<3, 3>(0, 0);
  }

  // Jacobian of a point p carried by link `link`: joints up to that link move it.
  auto point_jacobian = [&](const Eigen::Vector3d& p, int link) {
    // Columns past `link` stay zero, because later joints do not move the point.
    Mat6x7 Jp = Mat6x7::Zero();
    for (int j = 0; j <= link; ++j) {
      Jp.block<3, 1>(0, j) = axis[j].cross(p - origin[j]);
      Jp.block<3, 1>(3, j) = axis[j];
    }
    return Jp;
  };

  ArmState arm;
  // The end point lies on the last joint's axis, so the linear part of column 6 is zero up to
  // rounding.
  arm.J = point_jacobian(origin[7], 6);
  arm.M = Mat7::Zero();
  for (int i = 0; i < 7; ++i) {
    // Each link's centre of mass halfway along it.
    const Eigen::Vector3d com = 0.5 * (origin[i] + origin[i + 1]);
    const Mat6x7 Jc = point_jacobian(com, i);
    // The link inertia is the same about every axis, so this rotation changes it only by rounding;
    // it would matter for unequal moments.
    const Eigen::Matrix3d inertia =
        rotation[i + 1] * (link_inertia[i] * Eigen::Matrix3d::Identity()) * rotation[i + 1].transpose();
    // Link i fills only the top-left (i+1)x(i+1) block. Link 0 has its centre on its own axis, so
    // it adds just its 0.03 of inertia, and M(0, 0) stands at 0.33 once the armature of 0.3 is
    // added.
    arm.M += mass[i] * Jc.topRows<3>().transpose() * Jc.topRows<3>() +
             Jc.bottomRows<3>().transpose() * inertia * Jc.bottomRows<3>();
    arm.M(i, i) += armature[i];
  }
  return arm;
}

// The inverse task-space inertia J M^-1 J^T: symmetric positive definite.
Mat6 task_space_inertia_inverse(const ArmState& arm) { return arm.J * arm.M.inverse() * arm.J.transpose(); }

void BM_HalvornSvd6x6(benchmark::State& state) {
  // Sets the runtime's infinity and NaN values, once and outside the timed loop.
  rt_InitInfAndNaN(8);
  halvornModelClass model;
  const Mat6 A = task_space_inertia_inverse(plausible_arm());
  double U[36], s[6], V[36];
  for (auto _ : state) {
    benchmark::DoNotOptimize(A.data());
    model.halvorn_svd(A.data(), U, s, V);
    // Marking the outputs as used keeps the call from being dropped as dead code.
    benchmark::DoNotOptimize(U);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(V);
    benchmark::ClobberMemory();
  }
  // Looks at the result of the last pass only, after timing has ended.
  if (!std::isfinite(s[5])) state.SkipWithError("decomposition not finite");
}
BENCHMARK(BM_HalvornSvd6x6);

void BM_EigenJacobiSvd6x6(benchmark::State& state) {
  const Mat6 A = task_space_inertia_inverse(plausible_arm());
  for (auto _ : state) {
    benchmark::DoNotOptimize(A.data());
    // Built anew in each pass, so construction is part of the time; the fixed sizes keep its
    // storage off the heap.
    Eigen::JacobiSVD<Mat6> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    benchmark::DoNotOptimize(svd);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EigenJacobiSvd6x6);

void BM_HalvornSvdGuarded3x7(benchmark::State& state) {
  rt_InitInfAndNaN(8);
  halvornModelClass model;
  // The copy matters: it packs the columns three apart, whereas a view into J would keep J's
  // spacing of six and data() would read wrong entries.
  const Mat3x7 A = plausible_arm().J.topRows<3>();
  double U[9], S[21], V[49];
  for (auto _ : state) {
    benchmark::DoNotOptimize(A.data());
    model.halvorn_svd_c(A.data(), U, S, V);
    benchmark::DoNotOptimize(U);
    benchmark::DoNotOptimize(S);
    benchmark::DoNotOptimize(V);
    benchmark::ClobberMemory();
  }
  // In column-major order, index 8 of a 3x7 is row 2, column 2: the third diagonal entry.
  if (!std::isfinite(S[8])) state.SkipWithError("decomposition not finite");
}
BENCHMARK(BM_HalvornSvdGuarded3x7);

void BM_EigenJacobiSvd3x7(benchmark::State& state) {
  const Mat3x7 A = plausible_arm().J.topRows<3>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(A.data());
    Eigen::JacobiSVD<Mat3x7> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    benchmark::DoNotOptimize(svd);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EigenJacobiSvd3x7);

// The forms the damping design calls: the 6x6 without V, the 3x7 values only.
void BM_HalvornSvdLeft6x6(benchmark::State& state) {
  rt_InitInfAndNaN(8);
  const Mat6 A = task_space_inertia_inverse(plausible_arm());
  double U[36], s[6];
  for (auto _ : state) {
    benchmark::DoNotOptimize(A.data());
    halvorn::detail::svd_left_6x6(A.data(), U, s);
    benchmark::DoNotOptimize(U);
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HalvornSvdLeft6x6);

void BM_HalvornSingularValues3x7(benchmark::State& state) {
  rt_InitInfAndNaN(8);
  const Mat3x7 A = plausible_arm().J.topRows<3>();
  double s[3];
  for (auto _ : state) {
    benchmark::DoNotOptimize(A.data());
    halvorn::detail::singular_values_guarded_3x7(A.data(), s);
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HalvornSingularValues3x7);

void BM_RtInvd7x7(benchmark::State& state) {
  const Mat7 M = plausible_arm().M;
  double Minv[49];
  for (auto _ : state) {
    benchmark::DoNotOptimize(M.data());
    rt_invd7x7_snf(M.data(), Minv);
    benchmark::DoNotOptimize(Minv);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RtInvd7x7);

void BM_EigenInverse7x7(benchmark::State& state) {
  const Mat7 M = plausible_arm().M;
  Mat7 Minv;
  for (auto _ : state) {
    benchmark::DoNotOptimize(M.data());
    // Above 4x4 Eigen inverts through an LU factorisation with partial pivoting, which makes no
    // use of the symmetry of M.
    Minv = M.inverse();
    benchmark::DoNotOptimize(Minv.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EigenInverse7x7);

}  // namespace
