// Non-finite values in every input field of the model: the step never crashes or allocates, and each
// NaN or infinity gives NaN outputs, limited (held) torques or no effect at all, as the law implies.
// This program replaces the global allocation functions with counting ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "law_fixture.h"
#include "test_arm.h"

using allocation_counter::allocations;
using allocation_counter::counting;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kSteps = 80;
constexpr int kBadStep = 60;  // well after the ramp has reached 1

// Element `index` of the model's 163 external inputs, in their order.
double* input_element(ExtU_halvorn_T& u, int index) {
  struct Field {
    double* data;
    int size;
  };
  const Field fields[] = {{u.pose_desired, 16}, {u.pose_measured, 16},    {u.wrench_ff, 6},        {u.mass_matrix, 49},
                          {u.jacobian, 42},     {u.joint_velocity, 7},    {u.stiffness, 6},        {u.damping_ratio, 6},
                          {u.torque_limit, 7},  {u.torque_rate_limit, 7}, {&u.velocity_ff_gain, 1}};
  for (const Field& field : fields) {
    if (index < field.size) return field.data + index;
    index -= field.size;
  }
  return nullptr;
}

void set_arm_inputs(ExtU_halvorn_T& u, int step) {
  const law_reference::LawInput in = test_arm::run_input(test_arm::moving_arm_settings(), step);
  using law_fixture::store;
  store(in.pose_desired, u.pose_desired);
  store(in.pose_measured, u.pose_measured);
  store(in.wrench_ff, u.wrench_ff);
  store(in.mass_matrix, u.mass_matrix);
  store(in.jacobian, u.jacobian);
  store(in.joint_velocity, u.joint_velocity);
  store(in.stiffness, u.stiffness);
  store(in.damping_ratio, u.damping_ratio);
  store(in.torque_limit, u.torque_limit);
  store(in.torque_rate_limit, u.torque_rate_limit);
  u.velocity_ff_gain = in.velocity_ff_gain;
}

struct Outputs {
  double tau[7];
  double pose_error[6];
  double tau_prev[7];
  bool ok;
};

// Steps a model along the moving arm; the input element `index` is `value` in the bad step.
std::vector<Outputs> run(int index, double value) {
  std::vector<Outputs> outputs(kSteps);
  halvornModelClass model;
  set_arm_inputs(model.halvorn_U, 0);
  model.initialize();
  for (int n = 0; n < kSteps; ++n) {
    set_arm_inputs(model.halvorn_U, n);
    if (n == kBadStep && index >= 0) *input_element(model.halvorn_U, index) = value;
    Outputs& out = outputs[n];
    for (int j = 0; j < 7; ++j) out.tau_prev[j] = model.halvorn_DW.torque_prev[j];
    counting = true;
    model.step();
    counting = false;
    for (int j = 0; j < 7; ++j) out.tau[j] = model.halvorn_Y.tau[j];
    for (int i = 0; i < 6; ++i) out.pose_error[i] = model.halvorn_Y.pose_error[i];
    out.ok = model.halvorn_B.jacobian_ok;
  }
  return outputs;
}

enum class Effect {
  kNone,       // every output identical to the clean run
  kTorqueNaN,  // every torque NaN from the bad step on, for ever
  kRateHeld,   // infinite torque requests: the held joints move by their rate limit, then recover
  kFinite,     // different torques, but finite in every step
};

struct NonFiniteCase {
  std::string name;
  int index;
  double value;
  Effect effect;
  bool pose_error_nan;          // the pose error is NaN in the bad step (and only there)
  std::vector<int> held;        // kRateHeld: joints whose request is infinite
  std::vector<int> nan_joints;  // kRateHeld: joints whose request is NaN (0 times infinity), NaN for ever
};

// A failing row names its case (instead of a dump of the record's bytes).
void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

bool contains(const std::vector<int>& joints, int j) {
  return std::find(joints.begin(), joints.end(), j) != joints.end();
}

std::string value_name(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "minus_inf";
}

std::vector<NonFiniteCase> cases() {
  std::vector<NonFiniteCase> list;
  const std::vector<int> all_joints = {0, 1, 2, 3, 4, 5, 6};
  for (double value : {kNaN, kInf}) {
    const std::string v = "_" + value_name(value);
    // Poses: rotation and translation enter the spring; the bottom rows are never read.
    list.push_back({"desired_rotation" + v, 5, value, Effect::kTorqueNaN, true, {}, {}});
    list.push_back({"desired_translation" + v, 13, value, Effect::kTorqueNaN, true, {}, {}});
    list.push_back({"desired_bottom_row" + v, 7, value, Effect::kNone, false, {}, {}});
    list.push_back({"measured_rotation" + v, 16 + 8, value, Effect::kTorqueNaN, true, {}, {}});
    list.push_back({"measured_translation" + v, 16 + 14, value, Effect::kTorqueNaN, true, {}, {}});
    list.push_back({"measured_bottom_row" + v, 16 + 15, value, Effect::kNone, false, {}, {}});
    // The Jacobian, velocities, stiffness, damping ratio and feed-forward gain reach the damping or the
    // stored torque: NaN for ever.
    list.push_back({"jacobian_translational" + v, 87 + 1 + 6 * 3, value, Effect::kTorqueNaN, false, {}, {}});
    list.push_back({"jacobian_rotational" + v, 87 + 4 + 6 * 5, value, Effect::kTorqueNaN, false, {}, {}});
    list.push_back({"joint_velocity" + v, 129 + 2, value, Effect::kTorqueNaN, false, {}, {}});
    list.push_back({"translational_stiffness" + v, 136 + 1, value, Effect::kTorqueNaN, false, {}, {}});
    list.push_back({"rotational_stiffness" + v, 136 + 5, value, Effect::kTorqueNaN, false, {}, {}});
    list.push_back({"damping_ratio" + v, 142 + 3, value, Effect::kTorqueNaN, false, {}, {}});
    list.push_back({"velocity_ff_gain" + v, 162, value, Effect::kTorqueNaN, false, {}, {}});
    // A NaN or infinite limit is no limit: the torques of this run are within their limits.
    list.push_back({"torque_limit" + v, 148 + 4, value, Effect::kNone, false, {}, {}});
    list.push_back({"torque_rate_limit" + v, 155 + 6, value, Effect::kNone, false, {}, {}});
  }
  list.push_back({"wrench_ff_nan", 32 + 2, kNaN, Effect::kTorqueNaN, false, {}, {}});
  // An infinite force asks for infinite torques: the limits hold them, and the next step recovers.
  // The first joint turns about the base z axis, so its Jacobian column has exact zeros in the
  // vertical force and the torque about y: 0 times infinity makes its request NaN.
  list.push_back({"wrench_ff_inf", 32 + 2, kInf, Effect::kRateHeld, false, {1, 2, 3, 4, 5, 6}, {0}});
  list.push_back({"wrench_ff_minus_inf", 32 + 4, -kInf, Effect::kRateHeld, false, {1, 2, 3, 4, 5, 6}, {0}});
  list.push_back({"wrench_ff_x_inf", 32 + 0, kInf, Effect::kRateHeld, false, all_joints, {}});
  // A limit of minus infinity clamps the request to minus infinity: the rate limit holds it.
  list.push_back({"torque_limit_minus_inf", 148 + 1, -kInf, Effect::kRateHeld, false, {1}, {}});
  // A NaN in the mass matrix spreads through the inverse into Li. An infinite element is a limit that
  // the pivoting inverse resolves to finite values (divisions by infinity give zeros), so Li, the
  // damping and the torques stay finite.
  list.push_back({"mass_matrix_diagonal_nan", 38 + 8 * 3, kNaN, Effect::kTorqueNaN, false, {}, {}});
  list.push_back({"mass_matrix_off_diagonal_nan", 38 + 10, kNaN, Effect::kTorqueNaN, false, {}, {}});
  list.push_back({"mass_matrix_diagonal_inf", 38 + 8 * 3, kInf, Effect::kFinite, false, {}, {}});
  list.push_back({"mass_matrix_off_diagonal_inf", 38 + 10, kInf, Effect::kFinite, false, {}, {}});
  return list;
}

class NonFiniteInput : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteInput, GivesNanOrHeldValues) {
  const NonFiniteCase& c = GetParam();
  const std::vector<Outputs> clean = run(-1, 0.0);
  allocations = 0;
  const std::vector<Outputs> bad = run(c.index, c.value);
  EXPECT_EQ(allocations, 0);

  for (int n = 0; n < kSteps; ++n) {
    const Outputs& b = bad[n];
    const Outputs& ok = clean[n];
    ASSERT_TRUE(ok.ok);
    // The relays keep their mode on a NaN input; nothing here switches them off.
    EXPECT_TRUE(b.ok) << "step " << n;
    for (int i = 0; i < 6; ++i) {
      if (n == kBadStep && c.pose_error_nan) {
        EXPECT_TRUE(std::isnan(b.pose_error[i])) << "step " << n;
      } else {
        EXPECT_EQ(b.pose_error[i], ok.pose_error[i]) << "step " << n;
      }
    }
    for (int j = 0; j < 7; ++j) {
      const bool bad_or_later = n >= kBadStep;
      switch (c.effect) {
        case Effect::kNone:
          EXPECT_EQ(b.tau[j], ok.tau[j]) << "step " << n << " joint " << j;
          break;
        case Effect::kTorqueNaN:
          if (bad_or_later) {
            EXPECT_TRUE(std::isnan(b.tau[j])) << "step " << n << " joint " << j;
          } else {
            EXPECT_EQ(b.tau[j], ok.tau[j]) << "step " << n << " joint " << j;
          }
          break;
        case Effect::kRateHeld:
          if (n < kBadStep || (n == kBadStep && !contains(c.held, j) && !contains(c.nan_joints, j))) {
            EXPECT_EQ(b.tau[j], ok.tau[j]) << "step " << n << " joint " << j;
          } else if (contains(c.nan_joints, j)) {
            EXPECT_TRUE(std::isnan(b.tau[j])) << "step " << n << " joint " << j;
          } else if (n == kBadStep) {
            EXPECT_EQ(std::abs(b.tau[j] - b.tau_prev[j]), 1000.0 * 0.001) << "joint " << j;
          } else {
            EXPECT_TRUE(std::isfinite(b.tau[j])) << "step " << n << " joint " << j;
          }
          break;
        case Effect::kFinite:
          EXPECT_TRUE(std::isfinite(b.tau[j])) << "step " << n << " joint " << j;
          break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Model, NonFiniteInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

// A NaN relay input keeps a relay off as well as on: a Jacobian that is NaN from the first step
// never switches the relays on, and the inertia root keeps its initial value.
TEST(NonFinite, NanJacobianFromTheStartKeepsTheRelaysOff) {
  law_fixture::ExampleModel m;
  m.model.halvorn_U.jacobian[0] = kNaN;
  m.model.halvorn_U.jacobian[5] = kNaN;
  allocations = 0;
  counting = true;
  for (int n = 0; n < 10; ++n) m.model.step();
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(std::isnan(m.model.halvorn_B.sigma_t));
  EXPECT_TRUE(std::isnan(m.model.halvorn_B.sigma_r));
  EXPECT_FALSE(m.model.halvorn_B.jacobian_ok);
  for (int i = 0; i < 36; ++i) {
    EXPECT_EQ(m.model.halvorn_B.inertia_sqrt[i], halvornModelClass::halvorn_P.inertia_sqrt_initial[i]);
  }
}

}  // namespace
