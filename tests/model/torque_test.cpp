// The torque command and the order of one step against worked examples: the velocity filter, the
// differentiators and the desired twist, the torque and rate limits, and the whole-law example.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "law_fixture.h"

namespace {

using namespace law_fixture;

std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

TEST(Torque, VelocityFilterApproachesAStepAsOneMinusPowersOfPointNine) {
  ExampleModel m;
  const double* dqf = m.model.halvorn_B.velocity_filtered;
  m.model.step();
  EXPECT_EQ(dqf[3], 0.0);
  m.model.halvorn_U.joint_velocity[3] = 1.0;
  m.model.step();
  EXPECT_EQ(bits_of(dqf[3]), 0x3FB999999999999BULL);
  m.model.step();
  EXPECT_EQ(dqf[3], 0.19000000000000006);
  for (int n = 3; n <= 60; ++n) {
    m.model.step();
    EXPECT_NEAR(dqf[3], 1.0 - std::pow(0.9, n), 1e-14) << "after " << n << " steps";
  }
  EXPECT_EQ(dqf[2], 0.0);
}

struct LimitCase {
  std::string name;
  double request;  // joint torque request on joint 0
  double torque_limit;
  double rate_limit;
  std::vector<double> torques;  // joint 0 in successive steps
};

// A failing row names its case (instead of a dump of the record's bytes).
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class TorqueLimits : public ::testing::TestWithParam<LimitCase> {};

// J = [I 0] and no spring or damping force: the request on joint 0 is the feed-forward force.
TEST_P(TorqueLimits, SequenceFromRest) {
  const LimitCase& c = GetParam();
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  u.wrench_ff[0] = c.request;
  u.torque_limit[0] = c.torque_limit;
  u.torque_rate_limit[0] = c.rate_limit;
  for (std::size_t n = 0; n < c.torques.size(); ++n) {
    m.model.step();
    EXPECT_EQ(m.model.halvorn_B.torque_request[0], c.request);
    EXPECT_EQ(m.model.halvorn_Y.tau[0], c.torques[n]) << "step " << n;
    for (int j = 1; j < 7; ++j) EXPECT_EQ(m.model.halvorn_Y.tau[j], 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Torque, TorqueLimits,
    ::testing::Values(LimitCase{"rate_limit", 5.0, 100.0, 1000.0, {1, 2, 3, 4, 5, 5, 5}},
                      LimitCase{"faster_rate", 5.0, 100.0, 2500.0, {2.5, 5, 5}},
                      LimitCase{
                          "torque_limit", -25.0, 10.0, 1000.0, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -10, -10}},
                      // A negative limit L yields L above L and -L otherwise.
                      LimitCase{"negative_limit_low_request", -25.0, -3.0, 1000.0, {1, 2, 3, 3}},
                      LimitCase{"negative_limit_high_request", 5.0, -3.0, 1000.0, {-1, -2, -3, -3}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(Torque, WholeLawExample) {
  ExampleModel m;
  store(pose(Matrix3::Identity(), Vector3(0.01, 0, 0)), m.model.halvorn_U.pose_measured);
  m.model.halvorn_U.velocity_ff_gain = 0.37;
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 60; ++n) {
    m.model.step();
    const double expected = n < 4 ? -(n + 1.0) : -4.0;
    EXPECT_NEAR(m.model.halvorn_Y.tau[0], expected, 1e-13) << "step " << n;
    for (int j = 1; j < 7; ++j) EXPECT_EQ(m.model.halvorn_Y.tau[j], 0.0) << "step " << n;
    EXPECT_NEAR(m.model.halvorn_Y.pose_error[0], -0.01, 1e-17) << "step " << n;
    for (int i = 1; i < 6; ++i) EXPECT_EQ(m.model.halvorn_Y.pose_error[i], 0.0) << "step " << n;
    EXPECT_TRUE(as_matrix6(b.inertia_sqrt) == Matrix6::Identity()) << "step " << n;
    if (n < 4) {
      EXPECT_EQ(b.blend_weight, 0.0) << "step " << n;
    }
    if (n == 4) {
      EXPECT_NEAR(b.blend_weight, 1.6e-07, 1e-20);
    }
  }
}

// The desired pose moves at constant velocity: from the second step on the desired twist is
// (Rd^T v, 0); in the first step the differentiators give zero.
TEST(Torque, DesiredPoseMovingAtConstantVelocity) {
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  u.velocity_ff_gain = 0.8;
  const Matrix3 rd = Eigen::AngleAxisd(0.6, Vector3(1, 2, -1).normalized()).matrix();
  const Vector3 p0(0.45, -0.2, 0.6);
  const Vector3 v(0.12, -0.05, 0.3);
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 20; ++n) {
    const Matrix4 td = pose(rd, p0 + v * (n * 0.001));
    store(td, u.pose_desired);
    store(td, u.pose_measured);
    m.model.step();
    Vector6 expected = Vector6::Zero();
    if (n > 0) expected.head<3>() = rd.transpose() * v;
    const Vector6 twist = as_vector6(b.desired_twist);
    EXPECT_LT((twist - expected).norm(), 1e-9 * v.norm()) << "step " << n;
    EXPECT_LT((as_vector6(b.velocity_error) - 0.8 * expected).norm(), 1e-9 * v.norm()) << "step " << n;
  }
}

// The desired pose turns at constant angular velocity w about a fixed axis. The backward difference
// over one step is (I - exp(-[w] h)) / dt, whose axial elements, taken without symmetrising, are
// (sin(|w| h) / |w| w - (1 - cos(|w| h)) / |w|^2 (wy wz, wx wz, wx wy)) / dt.
TEST(Torque, DesiredPoseTurningAtConstantAngularVelocity) {
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  const Vector3 w(0.8, -1.5, 2.1);
  const double h = 0.001;
  const Matrix3 r0 = Eigen::AngleAxisd(0.3, Vector3(0, 1, 1).normalized()).matrix();
  const Vector3 pd(0.5, 0.1, 0.4);
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 20; ++n) {
    const Matrix3 rd = Eigen::AngleAxisd(w.norm() * n * h, w.normalized()).matrix() * r0;
    store(pose(rd, pd), u.pose_desired);
    store(pose(rd, pd), u.pose_measured);
    m.model.step();
    Vector6 expected = Vector6::Zero();
    if (n > 0) {
      const double dt = n * 0.001 - (n - 1) * 0.001;
      const double a = w.norm() * h;
      const Vector3 q(w.y() * w.z(), w.x() * w.z(), w.x() * w.y());
      const Vector3 omega = (std::sin(a) / w.norm() * w - (1 - std::cos(a)) / w.squaredNorm() * q) / dt;
      expected.tail<3>() = rd.transpose() * omega;
    }
    const Vector6 twist = as_vector6(b.desired_twist);
    EXPECT_LT((twist - expected).norm(), 1e-9 * w.norm()) << "step " << n;
  }
}

// The off-diagonal blocks of the twist transformation come from the record.
TEST(Torque, TwistTransformBlocksAreRead) {
  ParameterGuard guard;
  ExampleModel m;
  ExtU_halvorn_T& u = m.model.halvorn_U;
  const Vector3 v(0.2, 0.1, -0.3);
  Matrix3 zb;
  zb << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  store(zb, halvornModelClass::halvorn_P.twist_transform_zero_block);
  for (int n = 0; n < 3; ++n) {
    store(pose(Matrix3::Identity(), v * (n * 0.001)), u.pose_desired);
    m.model.step();
  }
  const Vector6 twist = as_vector6(m.model.halvorn_B.desired_twist);
  EXPECT_LT((twist.head<3>() - v).norm(), 1e-9);
  EXPECT_LT((twist.tail<3>() - zb * v).norm(), 1e-9);
}

// Samples go into a free slot first, then over the older one; the newer is used for the difference.
TEST(Torque, DifferentiatorsStoreIntoTheFreeThenTheOlderSlot) {
  ExampleModel m;
  const DW_halvorn_T& dw = m.model.halvorn_DW;
  const double inf = rtInf;
  struct Stamps {
    double a;
    double b;
  };
  // The model time of step n is n * 0.001.
  const Stamps expected[] = {
      {0.0, inf}, {0.0, 1 * 0.001}, {2 * 0.001, 1 * 0.001}, {2 * 0.001, 3 * 0.001}, {4 * 0.001, 3 * 0.001}};
  for (const Stamps& stamps : expected) {
    const double t = m.model.halvorn_M.Timing.t;
    m.model.halvorn_U.pose_desired[12] = 1000.0 * t * t;  // x = 1000 t^2
    m.model.step();
    EXPECT_EQ(dw.position_differentiator.time_a, stamps.a);
    EXPECT_EQ(dw.position_differentiator.time_b, stamps.b);
    EXPECT_EQ(dw.rotation_differentiator.time_a, stamps.a);
    EXPECT_EQ(dw.rotation_differentiator.time_b, stamps.b);
    // The backward difference of x = 1000 t^2 over the last step is 1000 (2 t - 0.001).
    if (t > 0) {
      EXPECT_NEAR(m.model.halvorn_B.position_rate[0], 1000.0 * (2 * t - 0.001), 1e-9);
    }
  }
  // A new initialisation frees both slots; time runs on, the first difference is zero again.
  m.model.halvorn_U.pose_desired[12] = 5.0;
  m.model.initialize();
  m.model.step();
  EXPECT_EQ(m.model.halvorn_B.position_rate[0], 0.0);
  EXPECT_EQ(dw.position_differentiator.time_a, 5 * 0.001);
  EXPECT_EQ(dw.position_differentiator.time_b, inf);
}

}  // namespace
