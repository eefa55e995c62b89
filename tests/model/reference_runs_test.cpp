// Whole runs of the controller against the independent Eigen implementation of the law: a moving
// arm, a pass through a near-singular Jacobian, torque and rate saturation, a heavy arm on the
// singular-value floor, and NaN in the mass matrix. Torques and pose errors agree to 1e-9 relative.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "halvorn/halvorn_wrapper.h"
#include "law_reference.h"
#include "test_arm.h"
#include "wrapper_input.h"

namespace {

using wrapper_input::copy_input;

using law_reference::LawInput;
using law_reference::LawOutput;
using law_reference::LawReference;
using test_arm::RunSettings;

constexpr double kTolerance = 1e-9;

struct RunCase {
  std::string name;
  RunSettings settings;
  int steps;
  int nan_mass_step;  // step whose mass matrix holds a NaN, or -1
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// What a run went through, to prove that it exercised what it claims to.
struct RunSummary {
  int ok_false_steps = 0;
  int ok_rises = 0;
  int floored_ok_steps = 0;
  int torque_limited_steps = 0;
  int rate_limited_steps = 0;
  int nan_torque_steps = 0;
};

// Element-wise agreement relative to the largest element of the expected vector; NaN only where
// NaN is expected.
template <typename Vector>
::testing::AssertionResult agree(const Vector& actual, const Vector& expected) {
  const double scale = expected.hasNaN() ? 0.0 : expected.cwiseAbs().maxCoeff();
  for (Eigen::Index i = 0; i < expected.size(); ++i) {
    const bool nan_expected = std::isnan(expected[i]);
    if (nan_expected != std::isnan(actual[i]) ||
        (!nan_expected && !(std::abs(actual[i] - expected[i]) <= kTolerance * scale))) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << actual[i] << " against " << expected[i] << " (scale " << scale << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Distance of a relay input from the nearer switching point (infinite for NaN, which switches nothing).
double switching_margin(double sigma) {
  if (std::isnan(sigma)) return INFINITY;
  return std::min(std::abs(sigma - LawReference::kRelayOn), std::abs(sigma - LawReference::kRelayOff));
}

// Runs the controller and the reference side by side; stops at the first disagreement.
void run_and_compare(const RunCase& c, RunSummary& summary) {
  halvorn::halvorn h;
  LawReference reference;
  copy_input(test_arm::run_input(c.settings, 0), h);
  h.initialize(false, 0, "");
  bool ok_prev = false;
  Eigen::Matrix<double, 7, 1> tau_prev = Eigen::Matrix<double, 7, 1>::Zero();
  for (int n = 0; n < c.steps; ++n) {
    LawInput in = test_arm::run_input(c.settings, n);
    if (n == c.nan_mass_step) in.mass_matrix(2, 4) = NAN;
    copy_input(in, h);
    h.step();
    const LawOutput expected = reference.step(in);

    // The run is shaped so that rounding cannot decide a switch or be amplified by the floor.
    EXPECT_GT(switching_margin(expected.sigma_t), 1e-9) << c.name << " step " << n;
    EXPECT_GT(switching_margin(expected.sigma_r), 1e-9) << c.name << " step " << n;
    if (expected.jacobian_ok && !std::isnan(expected.smallest_li)) {
      const double ratio = expected.smallest_li / LawReference::kFloor;
      EXPECT_TRUE(ratio < 0.5 || ratio > 2.0)
          << c.name << " step " << n << ": smallest eigenvalue " << ratio << " times the floor";
      if (ratio < 1.0) ++summary.floored_ok_steps;
    }

    ASSERT_EQ(h.model->halvorn_B.jacobian_ok, expected.jacobian_ok) << c.name << " step " << n;
    ASSERT_TRUE(agree(h.Y.tau, expected.tau)) << c.name << " step " << n << ": tau";
    ASSERT_TRUE(agree(h.Y.pose_error, expected.pose_error)) << c.name << " step " << n << ": pose error";

    if (!expected.jacobian_ok) ++summary.ok_false_steps;
    if (expected.jacobian_ok && !ok_prev) ++summary.ok_rises;
    ok_prev = expected.jacobian_ok;
    if (expected.tau.hasNaN()) ++summary.nan_torque_steps;
    for (int j = 0; j < 7; ++j) {
      if (std::abs(expected.tau[j]) == in.torque_limit[j]) {
        ++summary.torque_limited_steps;
        break;
      }
    }
    for (int j = 0; j < 7; ++j) {
      if (std::abs(std::abs(expected.tau[j] - tau_prev[j]) - in.torque_rate_limit[j] * 0.001) < 1e-12) {
        ++summary.rate_limited_steps;
        break;
      }
    }
    tau_prev = expected.tau;
  }
}

RunCase moving_arm() { return {"moving_arm", test_arm::moving_arm_settings(), 400, -1}; }

// Elbow and wrist pass through the stretched position: the translational relay switches off and on.
RunCase singular_pass() {
  RunCase c{"singular_pass", test_arm::moving_arm_settings(), 700, 380};
  test_arm::Trajectory& t = c.settings.trajectory;
  t.centre << 0.2, 0.3, -0.3, 0.0, 0.4, 0.0, 0.1;
  t.amplitude << 0.3, 0.2, 0.25, 0.6, 0.4, 0.5, 0.5;
  t.frequency << 0.5, 0.7, 0.4, 0.5, 0.9, 0.5, 1.1;
  t.phase << 0.0, 1.0, 2.0, -1.2, 1.5, -1.2, 0.3;
  return c;
}

RunCase saturation() {
  RunCase c{"saturation", test_arm::moving_arm_settings(), 400, -1};
  c.settings.stiffness << 6000, 5000, 6000, 300, 250, 300;
  c.settings.offset *= 2.0;
  c.settings.torque_limit << 40, 40, 40, 40, 4, 4, 4;
  c.settings.torque_rate_limit << 300, 300, 300, 300, 150, 150, 150;
  return c;
}

// A heavy arm: the two smallest eigenvalues of Li lie below the floor while the Jacobian is fine.
RunCase heavy_arm() {
  RunCase c{"heavy_arm_on_the_floor", test_arm::moving_arm_settings(), 300, -1};
  c.settings.mass_scale = 5000.0;
  c.settings.stiffness << 400, 400, 400, 20, 20, 20;
  c.settings.torque_limit.setConstant(1e5);
  c.settings.torque_rate_limit.setConstant(1e7);
  return c;
}

RunCase nan_mass() { return {"nan_in_mass_matrix", test_arm::moving_arm_settings(), 300, 150}; }

TEST(ReferenceRuns, MovingArm) {
  RunSummary s;
  run_and_compare(moving_arm(), s);
  EXPECT_EQ(s.ok_false_steps, 0);
  EXPECT_EQ(s.torque_limited_steps, 0);
  EXPECT_EQ(s.nan_torque_steps, 0);
}

TEST(ReferenceRuns, PassThroughANearSingularJacobian) {
  // The NaN in the mass matrix arrives while the relays are off: the held root keeps it out.
  RunSummary s;
  run_and_compare(singular_pass(), s);
  EXPECT_GT(s.ok_false_steps, 50);
  EXPECT_EQ(s.ok_rises, 2);
  EXPECT_EQ(s.nan_torque_steps, 0);
}

TEST(ReferenceRuns, TorqueAndRateSaturation) {
  RunSummary s;
  run_and_compare(saturation(), s);
  EXPECT_GT(s.torque_limited_steps, 20);
  EXPECT_GT(s.rate_limited_steps, 20);
}

TEST(ReferenceRuns, HeavyArmOnTheSingularValueFloor) {
  RunSummary s;
  run_and_compare(heavy_arm(), s);
  EXPECT_GT(s.floored_ok_steps, 250);
}

TEST(ReferenceRuns, NanInTheMassMatrixWhileTheJacobianIsFine) {
  // The NaN reaches the inertia root, the damping and the stored torque: every later torque is NaN.
  RunSummary s;
  run_and_compare(nan_mass(), s);
  EXPECT_EQ(s.nan_torque_steps, 150);
}

}  // namespace
