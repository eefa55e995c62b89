// The spatial spring and the pose error against closed-form answers: worked examples, and the
// constants of the parameter record being read in every step.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <string>

#include "law_fixture.h"

namespace {

using namespace law_fixture;

struct SpringCase {
  std::string name;
  Matrix3 rd;
  Vector3 pd;
  Matrix3 rm;
  Vector3 pm;
  Vector6 stiffness;
  Vector6 wrench;      // expected spring wrench
  Vector6 pose_error;  // expected pose error
};

// A failing row names its case (instead of a dump of the record's bytes).
void PrintTo(const SpringCase& c, std::ostream* out) { *out << c.name; }

Matrix3 rotation(double angle, const Vector3& axis) { return Eigen::AngleAxisd(angle, axis.normalized()).matrix(); }

Vector6 vec6(double a, double b, double c, double d, double e, double f) {
  Vector6 v;
  v << a, b, c, d, e, f;
  return v;
}

std::vector<SpringCase> spring_cases() {
  std::vector<SpringCase> cases;
  const Vector6 example_k = vec6(300, 500, 700, 10, 20, 30);
  const Vector3 z = Vector3::UnitZ();

  // Equal poses: no wrench, no error.
  const Matrix3 r1 = rotation(0.9, Vector3(1, -2, 0.5));
  cases.push_back({"equal_poses", r1, Vector3(0.3, -0.1, 0.6), r1, Vector3(0.3, -0.1, 0.6), example_k, Vector6::Zero(),
                   Vector6::Zero()});

  // Pure translation: a linear spring; unequal translational stiffness couples into a torque.
  const Vector3 p(0.1, -0.2, 0.05);
  cases.push_back({"translation_unequal_stiffness", Matrix3::Identity(), Vector3::Zero(), Matrix3::Identity(), p,
                   example_k, vec6(-30, 100, -35, -1, -1, -2), vec6(-0.1, 0.2, -0.05, 0, 0, 0)});

  // Pure translation seen from a rotated desired frame, equal translational stiffness: no torque.
  const Matrix3 r2 = rotation(1.3, Vector3(0.2, 1, -0.4));
  const Vector3 pd(0.4, 0.1, -0.3);
  const Vector3 pm(0.45, 0.02, -0.26);
  const Vector3 local = r2.transpose() * (pm - pd);
  Vector6 wrench2 = Vector6::Zero();
  wrench2.head<3>() = -250.0 * local;
  Vector6 error2 = Vector6::Zero();
  error2.head<3>() = -local;
  cases.push_back({"translation_rotated_frame", r2, pd, r2, pm, vec6(250, 250, 250, 10, 20, 30), wrench2, error2});

  // Rotation about the third axis: torque -k5 sin(theta) about it, no force.
  const double theta = 0.7;
  cases.push_back({"rotation_about_z", Matrix3::Identity(), Vector3::Zero(), rotation(theta, z), Vector3::Zero(),
                   example_k, vec6(0, 0, 0, 0, 0, -30 * std::sin(theta)), vec6(0, 0, 0, 0, 0, -std::sin(theta))});

  // The same relative rotation between two rotated frames: the wrench is expressed in the desired frame.
  cases.push_back({"rotation_about_z_rotated_frame", r1, Vector3(0.1, 0.2, 0.3), r1 * rotation(theta, z),
                   Vector3(0.1, 0.2, 0.3), example_k, vec6(0, 0, 0, 0, 0, -30 * std::sin(theta)),
                   vec6(0, 0, 0, 0, 0, -std::sin(theta))});

  // Half a turn: the unit-stiffness spring has no torque there.
  const Vector6 half_turn_k = vec6(300, 500, 700, 10, 20, 30);
  Vector6 half_turn_wrench = Vector6::Zero();
  half_turn_wrench[5] = -30 * std::sin(M_PI);
  cases.push_back({"half_turn", Matrix3::Identity(), Vector3::Zero(), rotation(M_PI, z), Vector3::Zero(), half_turn_k,
                   half_turn_wrench, Vector6::Zero()});
  return cases;
}

class SpringExamples : public ::testing::TestWithParam<SpringCase> {};

TEST_P(SpringExamples, WrenchAndPoseError) {
  const SpringCase& c = GetParam();
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  store(pose(c.rd, c.pd), u.pose_desired);
  store(pose(c.rm, c.pm), u.pose_measured);
  store(c.stiffness, u.stiffness);
  m.model.step();

  const Vector6 wrench = as_vector6(m.model.halvorn_B.spring_wrench);
  const Vector6 error = as_vector6(m.model.halvorn_Y.pose_error);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(wrench[i], c.wrench[i], 1e-12 * (1 + c.wrench.cwiseAbs().maxCoeff())) << "wrench " << i;
    EXPECT_NEAR(error[i], c.pose_error[i], 1e-14) << "pose error " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Spring, SpringExamples, ::testing::ValuesIn(spring_cases()),
                         [](const ::testing::TestParamInfo<SpringCase>& info) { return info.param.name; });

// The relative pose is Rd^T Rm and Rd^T (pm - pd); the poses' bottom rows are not read.
TEST(Spring, RelativePoseIgnoresTheBottomRows) {
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  const Matrix3 rd = rotation(0.4, Vector3(1, 1, 0));
  const Matrix3 rm = rotation(-0.8, Vector3(0, 1, 2));
  const Vector3 pd(0.2, -0.5, 0.7);
  const Vector3 pm(-0.1, 0.3, 0.9);
  Matrix4 td = pose(rd, pd);
  Matrix4 tm = pose(rm, pm);
  td.row(3) << 7, 8, 9, 10;
  tm.row(3) << -1, -2, -3, 4;
  store(td, u.pose_desired);
  store(tm, u.pose_measured);
  m.model.step();

  const Matrix3 r = as_matrix3(m.model.halvorn_B.relative_rotation);
  const Vector3 p = as_vector3(m.model.halvorn_B.relative_position);
  EXPECT_LT((r - rd.transpose() * rm).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((p - rd.transpose() * (pm - pd)).cwiseAbs().maxCoeff(), 1e-15);
}

// A host may change the record between steps; each step uses the values in force.
TEST(Spring, ConstantsAreReadInEveryStep) {
  ParameterGuard guard;
  P_halvorn_T& prm = halvornModelClass::halvorn_P;
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  const Vector3 p(0.1, -0.2, 0.05);
  store(pose(Matrix3::Identity(), p), u.pose_measured);
  store(vec6(300, 500, 700, 10, 20, 30), u.stiffness);
  m.model.step();
  EXPECT_NEAR(m.model.halvorn_B.spring_wrench[0], -30.0, 1e-12);

  // Co-stiffness factor 1: Gt = trace(K) I - K, so the force is -(trace(K) I + K) p.
  prm.costiffness_factor_t = 1.0;
  m.model.step();
  const Vector6 wrench = as_vector6(m.model.halvorn_B.spring_wrench);
  EXPECT_NEAR(wrench[0], -180.0, 1e-12);
  EXPECT_NEAR(wrench[1], 400.0, 1e-12);
  EXPECT_NEAR(wrench[2], -110.0, 1e-12);
  // The pose error has constants of its own and did not change.
  EXPECT_NEAR(m.model.halvorn_Y.pose_error[0], -0.1, 1e-15);

  // Unit stiffness 2 I doubles the pose error; the spring wrench is unaffected.
  for (int i = 0; i < 6; ++i) prm.unit_stiffness[i + 6 * i] = 2.0;
  m.model.step();
  EXPECT_NEAR(m.model.halvorn_Y.pose_error[0], -0.2, 1e-15);
  EXPECT_NEAR(m.model.halvorn_Y.pose_error[1], 0.4, 1e-15);
  EXPECT_EQ(m.model.halvorn_B.spring_wrench[0], wrench[0]);

  // The translation of the inverted desired pose enters with inverse_gain.
  store(pose(Matrix3::Identity(), Vector3(0.05, 0, 0)), u.pose_desired);
  prm.inverse_gain = 0.0;
  m.model.step();
  EXPECT_NEAR(m.model.halvorn_B.relative_position[0], 0.1, 1e-15);
  prm.inverse_gain = -1.0;
  m.model.step();
  EXPECT_NEAR(m.model.halvorn_B.relative_position[0], 0.05, 1e-15);

  // Signs of the skew matrix: all +1 makes skew(p) symmetric; with equal stiffness Gt is a
  // multiple of I, so Gt skew(p) is symmetric too and the force of a pure translation vanishes.
  prm.skew_signs[0] = prm.skew_signs[1] = prm.skew_signs[2] = 1.0;
  prm.spring2_skew_signs[0] = prm.spring2_skew_signs[1] = prm.spring2_skew_signs[2] = 1.0;
  prm.costiffness_factor_t = 0.5;
  for (int i = 0; i < 6; ++i) prm.unit_stiffness[i + 6 * i] = 1.0;
  store(Vector6::Constant(100.0), u.stiffness);
  m.model.step();
  EXPECT_EQ(m.model.halvorn_B.spring_wrench[0], 0.0);
  EXPECT_EQ(m.model.halvorn_Y.pose_error[0], 0.0);
}

}  // namespace
