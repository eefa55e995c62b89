// Geometry helpers against independent computations: Eigen's AngleAxis products, its quaternion
// from two vectors, its general inverse, and worked rows; fRand with a scripted rand().
#include "tolvek_utils/geometry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

// rand() as the library sees it: a scripted value when one is set, the C library's otherwise.
// Defined in the test program, it takes the place of the C library's for the whole process.
namespace {
// Negative means no script. rand() itself returns nothing below zero, so -1 cannot be mistaken for
// a scripted value, and a test that sets this has to put -1 back for the tests after it.
long scripted_rand = -1;
}
// C linkage gives this the same symbol name as the C library's function, which is what lets calls
// from the library under test arrive here. The cast holds for scripts up to 2147483647.
extern "C" int rand() noexcept {
  if (scripted_rand >= 0) return static_cast<int>(scripted_rand);
  using Rand = int (*)();
  // RTLD_NEXT looks past this program's own definition; calling rand() by name here would recurse
  // without end. Being static, the lookup is done once.
  static const Rand next = reinterpret_cast<Rand>(dlsym(RTLD_NEXT, "rand"));
  return next();
}

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;
using tolvek_utils::Vector6d;

constexpr double kPi = 3.14159265358979323846;

// The seed is fixed and each test makes its own generator, so a test sees the same numbers
// whichever tests ran before it, and a failure can be repeated.
std::mt19937 make_generator() { return std::mt19937(20240611u); }

// Three independent normal values have no preferred direction, so the scaled vector is spread
// evenly over the sphere. Uniform components would crowd towards the corners of a cube.
Vector3d random_unit(std::mt19937& generator) {
  std::normal_distribution<double> normal;
  Vector3d v(normal(generator), normal(generator), normal(generator));
  return v.normalized();
}

// AngleAxisd needs an axis of unit length, which random_unit supplies. Angles from -pi to pi about
// any axis reach every rotation.
Matrix3d random_rotation(std::mt19937& generator) {
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  return AngleAxisd(angle(generator), random_unit(generator)).toRotationMatrix();
}

// Starting from the identity leaves the bottom row at 0 0 0 1, which the rigid inverse and
// Isometry3d in the tests below depend on.
Matrix4d random_transform(std::mt19937& generator) {
  std::uniform_real_distribution<double> offset(-2.0, 2.0);
  Matrix4d T = Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = random_rotation(generator);
  T.topRightCorner<3, 1>() = Vector3d(offset(generator), offset(generator), offset(generator));
  return T;
}

// The first condition alone would accept a mirror image, whose columns are also orthonormal; the
// determinant of -1 rules that out. A NaN entry makes the determinant NaN, the comparison fails
// and the answer is false.
bool is_proper_rotation(const Matrix3d& R, double tolerance) {
  return (R.transpose() * R - Matrix3d::Identity()).cwiseAbs().maxCoeff() <= tolerance &&
         std::abs(R.determinant() - 1.0) <= tolerance;
}

// Takes the values in reading order, while Eigen stores columns first, so expected matrices can be
// typed as they look on paper. The list must hold nine values.
Matrix3d rows(std::initializer_list<double> values) {
  Matrix3d M;
  auto it = values.begin();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M(i, j) = *it++;
  return M;
}

// Angles are in degrees. For (10, 20, 30) the first element is cos 20 * cos 30 = 0.939693 *
// 0.866025 = 0.813798, and the lower left one is sin 20 = 0.342020.
TEST(EulerRpy, WorkedRows) {
  EXPECT_EQ(tolvek_utils::eulerRPY_to_mat(0, 0, 0), Matrix3d::Identity()) << "exactly the identity";
  EXPECT_TRUE(tolvek_utils::eulerRPY_to_mat(30, 0, 0).isApprox(
      rows({1, 0, 0, 0, 0.866025403784439, 0.5, 0, -0.5, 0.866025403784439}), 1e-12));
  const Matrix3d R = tolvek_utils::eulerRPY_to_mat(10, 20, 30);
  EXPECT_NEAR(R(0, 0), 0.813798, 1e-6);
  EXPECT_NEAR(R(0, 1), 0.543838, 1e-6);
  EXPECT_NEAR(R(0, 2), -0.204874, 1e-6);
  EXPECT_NEAR(R(2, 0), 0.342020, 1e-6);
  EXPECT_NEAR(R(2, 1), -0.163176, 1e-6);
  EXPECT_NEAR(R(2, 2), 0.925417, 1e-6);
}

// Against the closed-form rows and against the transpose of Rx(roll) Ry(pitch) Rz(yaw) built
// from Eigen's AngleAxis, over a spread of angles including zeros and large ones.
TEST(EulerRpy, MatchesClosedFormAndAngleAxisProducts) {
  std::mt19937 generator = make_generator();
  // Beyond a full turn in both directions, so angles that wrap are covered too.
  std::uniform_real_distribution<double> degrees(-400.0, 400.0);
  // A pitch of 90 or -90 lines up the roll and yaw axes. The angles are then no longer unique, but
  // the matrix still is, and it must match.
  std::vector<Vector3d> angles = {{0, 0, 0},      {90, 0, 0}, {0, 90, 0},  {0, 0, 90},
                                  {180, -90, 45}, {0, 45, 0}, {-30, 0, 60}};
  for (int i = 0; i < 200; ++i) angles.emplace_back(degrees(generator), degrees(generator), degrees(generator));
  for (const Vector3d& a : angles) {
    SCOPED_TRACE(::testing::Message() << a.transpose());
    const double r = a.x() * kPi / 180, p = a.y() * kPi / 180, y = a.z() * kPi / 180;
    const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p), cy = std::cos(y),
                 sy = std::sin(y);
    // Row by row. With roll 30 and the rest zero the middle row is 0, cr, sr = 0, 0.866, 0.5: the
    // positive sine above the diagonal marks this as the transpose of the usual Rx.
    const Matrix3d closed_form = rows({cp * cy, sr * sp * cy + cr * sy, -cr * sp * cy + sr * sy, -cp * sy,
                                       -sr * sp * sy + cr * cy, cr * sp * sy + sr * cy, sp, -sr * cp, cr * cp});
    const Matrix3d from_axes =
        (AngleAxisd(r, Vector3d::UnitX()) * AngleAxisd(p, Vector3d::UnitY()) * AngleAxisd(y, Vector3d::UnitZ()))
            .toRotationMatrix()
            .transpose();
    const Matrix3d R = tolvek_utils::eulerRPY_to_mat(a.x(), a.y(), a.z());
    EXPECT_LE((R - closed_form).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LE((R - from_axes).cwiseAbs().maxCoeff(), 1e-14);
  }
}

// Pairs on both sides of the limit pin the tolerance between 0.0009 and 0.0011, for column lengths
// and for the angle between columns alike. Frames of determinant -1 must be refused although their
// columns are perfect.
TEST(IsOrthonormal, NearTheToleranceAndImproperFrames) {
  std::mt19937 generator = make_generator();
  // Still three perpendicular unit columns, but left-handed.
  Matrix3d swapped = Matrix3d::Identity();
  swapped.col(0).swap(swapped.col(1));
  Matrix3d shear_in = Matrix3d::Identity();
  // Tilts column 1 without really stretching it: its length grows by only about 4e-7, so a check
  // of lengths alone would miss both this shear and the larger one.
  shear_in(0, 1) = 0.0009;
  Matrix3d shear_out = Matrix3d::Identity();
  shear_out(0, 1) = 0.0011;
  const std::vector<std::pair<Matrix3d, bool>> cases = {
      {Matrix3d::Identity(), true},
      {random_rotation(generator), true},
      {tolvek_utils::eulerRPY_to_mat(10, 20, 30), true},
      {Eigen::Vector3d(1.0009, 1, 1).asDiagonal(), true},
      {Eigen::Vector3d(1.0011, 1, 1).asDiagonal(), false},
      {Eigen::Vector3d(1, 0.9991, 1).asDiagonal(), true},
      {Eigen::Vector3d(1, 1, 0.9989).asDiagonal(), false},
      {Eigen::Vector3d(1, 1, -1).asDiagonal(), false},
      {-Matrix3d::Identity(), false},
      {swapped, false},
      {shear_in, true},    // c1 differs from c2 x c0 by 0.0009
      {shear_out, false},  // by 0.0011
      {Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN()), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i << "\n" << cases[i].first);
    EXPECT_EQ(tolvek_utils::is_orthonormal(cases[i].first), cases[i].second);
  }
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(tolvek_utils::is_orthonormal(random_rotation(generator)));
}

// X to Y is a quarter turn about Z, so column 0 of the expected matrix, the image of X, is (0, 1,
// 0).
TEST(BuildRotationMatrix, TurnsAIntoBAboutTheCommonNormal) {
  EXPECT_TRUE(tolvek_utils::build_rotation_matrix(Vector3d::UnitX(), Vector3d::UnitY())
                  .isApprox(rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), 1e-15));
  EXPECT_TRUE(tolvek_utils::build_rotation_matrix(Vector3d(2, 0, 0), Vector3d(0, 3, 0))
                  .isApprox(rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), 1e-15))
      << "lengths other than one";
  // The product 1e-340 is below the smallest double and becomes zero, which would make these
  // perpendicular vectors look parallel unless they are scaled first.
  EXPECT_TRUE(tolvek_utils::build_rotation_matrix(Vector3d(1e-170, 0, 0), Vector3d(0, 1e-170, 0))
                  .isApprox(rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), 1e-15))
      << "inputs whose cross product underflows";
  // Here the product would be 1e400, past the largest double of about 1.8e308, and infinities
  // would turn into NaN.
  EXPECT_TRUE(tolvek_utils::build_rotation_matrix(Vector3d(0, 0, 1e200), Vector3d(0, 1e200, 0))
                  .isApprox(rows({1, 0, 0, 0, 0, 1, 0, -1, 0}), 1e-15))
      << "inputs whose cross product overflows";

  std::mt19937 generator = make_generator();
  std::uniform_real_distribution<double> length(0.01, 100.0);
  for (int i = 0; i < 200; ++i) {
    const Vector3d a = random_unit(generator);
    const Vector3d b = random_unit(generator);
    // Eigen's quaternion also takes the shortest turn from a to b, so the whole matrices can be
    // compared and not just the image of a.
    const Matrix3d expected = Eigen::Quaterniond::FromTwoVectors(a, b).toRotationMatrix();
    const Matrix3d R = tolvek_utils::build_rotation_matrix(a, b);
    EXPECT_LE((R - expected).cwiseAbs().maxCoeff(), 1e-9) << a.transpose() << " / " << b.transpose();
    // Needs no reference from Eigen: a must land on b.
    EXPECT_LE((R * a - b).norm(), 1e-9);
    // Lengths other than one give the same rotation.
    const Matrix3d scaled = tolvek_utils::build_rotation_matrix(length(generator) * a, length(generator) * b);
    EXPECT_LE((scaled - expected).cwiseAbs().maxCoeff(), 1e-9) << a.transpose() << " / " << b.transpose();
  }
  const Matrix3d oblique = tolvek_utils::build_rotation_matrix(Vector3d(2, 0, 0), Vector3d(1, 1, 1));
  EXPECT_TRUE(is_proper_rotation(oblique, 1e-12)) << oblique;
  EXPECT_LE((oblique * Vector3d::UnitX() - Vector3d(1, 1, 1).normalized()).norm(), 1e-12);
}

// Close to a half turn the cross product of a and b shrinks towards zero and its direction is lost
// to rounding. The gaps run from an ordinary angle to ones too small to change a double near 1,
// and the result must remain an accurate rotation throughout.
TEST(BuildRotationMatrix, AccurateForNearlyOppositeDirections) {
  std::mt19937 generator = make_generator();
  std::uniform_real_distribution<double> length(0.01, 100.0);
  // b at the angle pi - gap from a, built from a unit vector p perpendicular to a.
  for (const double gap : {0.5, 1e-2, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 3e-17}) {
    for (int i = 0; i < 40; ++i) {
      const Vector3d a = random_unit(generator);
      // A cross product with a is perpendicular to a whatever the second direction is.
      const Vector3d p = a.cross(random_unit(generator)).normalized();
      // cos(pi - gap) is -cos(gap) and sin(pi - gap) is sin(gap). From 1e-8 down the cosine rounds
      // to exactly 1, so the gap survives only in the p term, and for the smallest gaps b can come
      // out as -a itself.
      const Vector3d b = (-std::cos(gap) * a + std::sin(gap) * p).normalized();
      SCOPED_TRACE(::testing::Message() << "gap " << gap << ", a " << a.transpose() << ", b " << b.transpose());
      const Matrix3d R = tolvek_utils::build_rotation_matrix(length(generator) * a, length(generator) * b);
      EXPECT_LE((R * a - b).norm(), 1e-12);
      EXPECT_TRUE(is_proper_rotation(R, 1e-12)) << R;
      // Where the common normal is well defined, the rotation is about it.
      if (gap >= 1e-6) {
        const Vector3d normal = a.cross(b).normalized();
        // The cross product has length sin(gap), about gap, so rounding in it tilts the normal by
        // an amount that grows as 1 / gap. The bound follows that: 2e-15 at 0.5 and 1e-9 at 1e-6.
        EXPECT_LE((R * normal - normal).norm(), 1e-15 / gap) << R;
      }
    }
  }
}

// Parallel inputs give the identity, and exactly so when both are the same vector. Opposite ones
// have no common normal, so any perpendicular axis will do and only the properties of a half turn
// are checked. Zero or NaN inputs define no direction at all.
TEST(BuildRotationMatrix, ParallelOppositeAndDegenerateInputs) {
  std::mt19937 generator = make_generator();
  // The coordinate axes matter: a fallback that crosses a with one fixed axis would break down
  // when a lies along that axis.
  std::vector<Vector3d> directions = {
      Vector3d::UnitX(), Vector3d::UnitY(), Vector3d::UnitZ(), -Vector3d::UnitZ(), Vector3d(1, 1, 1).normalized(),
      Vector3d(0, 3, -4)};
  for (int i = 0; i < 50; ++i) directions.push_back(random_unit(generator));
  for (const Vector3d& a : directions) {
    SCOPED_TRACE(::testing::Message() << a.transpose());
    EXPECT_EQ(tolvek_utils::build_rotation_matrix(a, a), Matrix3d::Identity());
    EXPECT_LE((tolvek_utils::build_rotation_matrix(a, 2.5 * a) - Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
    for (const double scale : {-1.0, -0.25}) {
      const Matrix3d R = tolvek_utils::build_rotation_matrix(a, scale * a);
      EXPECT_TRUE(is_proper_rotation(R, 1e-12)) << R;
      EXPECT_LE((R * a.normalized() + a.normalized()).norm(), 1e-12) << "a is turned into -a";
      // A half turn: symmetric, trace -1, and its axis is perpendicular to a.
      EXPECT_LE((R - R.transpose()).cwiseAbs().maxCoeff(), 1e-12);
      // The trace of a rotation is 1 + 2 cos(angle), which is -1 at 180 degrees.
      EXPECT_NEAR(R.trace(), -1.0, 1e-12);
      // A half turn has two equally good axes, n and -n; the dot product with a is zero for both.
      const Vector3d axis = AngleAxisd(R).axis();
      EXPECT_NEAR(axis.dot(a.normalized()), 0.0, 1e-9);
    }
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<Vector3d, Vector3d>> degenerate = {
      {Vector3d::Zero(), Vector3d::UnitX()},
      {Vector3d::UnitY(), Vector3d::Zero()},
      {Vector3d::Zero(), Vector3d::Zero()},
      {Vector3d(nan, 0, 0), Vector3d::UnitX()},
  };
  for (const auto& [a, b] : degenerate) {
    SCOPED_TRACE(::testing::Message() << a.transpose() << " / " << b.transpose());
    // NaN never compares equal, so the entries are tested one by one, and a matrix with only some
    // of them NaN does not pass.
    EXPECT_TRUE(tolvek_utils::build_rotation_matrix(a, b).array().isNaN().all());
  }
}

// Each helper is set against Eigen's own route to the same result, on random rigid transforms.
TEST(Transforms, ComposeInvertRotate) {
  std::mt19937 generator = make_generator();
  for (int i = 0; i < 50; ++i) {
    const Matrix4d T = random_transform(generator);
    const Matrix3d R = random_rotation(generator);
    const Eigen::Isometry3d as_isometry(T);

    EXPECT_LE((tolvek_utils::invert_transformation_matrix(T) * T - Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LE((tolvek_utils::invert_transformation_matrix(T) - T.inverse()).cwiseAbs().maxCoeff(), 1e-12);

    const Matrix4d rotated = tolvek_utils::rotate_matrix(T, R);
    // The rotation is applied from the left, so it turns the translation as well as the 3x3 block.
    const Matrix4d expected = (Eigen::Isometry3d(R) * as_isometry).matrix();
    EXPECT_LE((rotated - expected).cwiseAbs().maxCoeff(), 1e-12);

    // Exact equality: the inverse of a rotation is taken as its transpose, and a general inverse
    // would differ in the last bits.
    EXPECT_EQ(tolvek_utils::invert_matrix(R), R.transpose());
    const Matrix4d joined = tolvek_utils::concatenate_matrix(T.topLeftCorner<3, 3>(), T.topRightCorner<3, 1>());
    EXPECT_EQ(joined, T);

    Vector6d v;
    v << 1.0 * i, -2.0, 3.0, 0.5, -0.25, 4.0 - i;
    // The first three and last three components are turned separately by the same R, with no
    // mixing between them.
    const Vector6d w = tolvek_utils::rotate_vector(v, R);
    EXPECT_LE((w.head<3>() - AngleAxisd(R) * Vector3d(v.head<3>())).norm(), 1e-12);
    EXPECT_LE((w.tail<3>() - AngleAxisd(R) * Vector3d(v.tail<3>())).norm(), 1e-12);
  }
}

// The bottom row 0.5 -1 2 7 belongs to no rigid transform, which shows who keeps it: rotate_matrix
// passes it through, while the inverse writes 0 0 0 1 regardless of what came in.
TEST(Transforms, BottomRows) {
  Matrix4d odd = Matrix4d::Identity();
  odd.topRightCorner<3, 1>() << 1, 2, 3;
  odd.row(3) << 0.5, -1, 2, 7;
  EXPECT_EQ(tolvek_utils::rotate_matrix(odd, Matrix3d::Identity()), odd) << "unchanged, bottom row included";
  EXPECT_EQ(tolvek_utils::rotate_matrix(odd, tolvek_utils::eulerRPY_to_mat(10, 20, 30)).row(3), odd.row(3));
  const Matrix4d inverse = tolvek_utils::invert_transformation_matrix(odd);
  EXPECT_EQ(inverse.row(3), (Eigen::RowVector4d(0, 0, 0, 1)));
  // The rotation block is the identity, so the inverse translation is simply the negated one.
  EXPECT_EQ(Vector3d(inverse.topRightCorner<3, 1>()), Vector3d(-1, -2, -3));
  // Not a rotation, yet it must be copied in unchanged.
  const Matrix4d joined = tolvek_utils::concatenate_matrix(Matrix3d::Constant(2.0), Vector3d(4, 5, 6));
  EXPECT_EQ(joined.row(3), (Eigen::RowVector4d(0, 0, 0, 1)));
  EXPECT_EQ(Vector3d(joined.col(3).head<3>()), Vector3d(4, 5, 6));
  EXPECT_EQ(Matrix3d(joined.topLeftCorner<3, 3>()), Matrix3d::Constant(2.0));
}

// The result is min + r / 2147483647 * (max - min). For 1073741824 the fraction is
// 0.50000000023283, times 8 less 2 gives 2.00000000186265, just past the middle.
TEST(FRand, BoundsAndScaling) {
  const std::vector<std::pair<long, double>> cases = {{0, -2.0}, {2147483647, 6.0}, {1073741824, 2.0000000018626451}};
  for (const auto& [r, expected] : cases) {
    scripted_rand = r;
    EXPECT_DOUBLE_EQ(tolvek_utils::fRand(-2, 6), expected) << r;
  }
  scripted_rand = 0;
  // EXPECT_DOUBLE_EQ above allows a few units in the last place; the two ends must be hit exactly,
  // so that no result falls outside the range.
  EXPECT_EQ(tolvek_utils::fRand(-2, 6), -2.0);
  scripted_rand = 2147483647;
  EXPECT_EQ(tolvek_utils::fRand(-2, 6), 6.0);
  EXPECT_EQ(tolvek_utils::fRand(3, 3), 3.0);

  scripted_rand = -1;  // the C library's generator from here on
  // Each starts at the opposite end of the range, so the first draw replaces both.
  double smallest = 6, largest = -2;
  for (int i = 0; i < 5000; ++i) {
    const double x = tolvek_utils::fRand(-2, 6);
    ASSERT_GE(x, -2.0);
    ASSERT_LE(x, 6.0);
    smallest = std::min(smallest, x);
    largest = std::max(largest, x);
  }
  // The outer 0.1 is 1/80 of the range, so 5000 draws that all miss it are practically impossible
  // unless the scaling is wrong.
  EXPECT_LT(smallest, -1.9);
  EXPECT_GT(largest, 5.9);
}

}  // namespace
