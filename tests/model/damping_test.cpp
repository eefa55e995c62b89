// The damping design against worked examples: the design from a known inertia root, the floor,
// the singularity relays with their hysteresis, the blend ramp and the blend profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "law_fixture.h"

namespace {

using namespace law_fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The example inputs with the third translational row of J scaled to sigma: then sigma is the
// smallest singular value of the translational rows and Li = diag(1, 1, sigma^2, 1, 1, 1).
void set_translational_sigma(halvornModelClass& model, double sigma) { model.halvorn_U.jacobian[2 + 6 * 2] = sigma; }

Matrix6 damping_design(const halvornModelClass& model) { return as_matrix6(model.halvorn_B.damping_design); }

TEST(Damping, DesignFromUnitInertiaRoot) {
  ExampleModel m;
  m.model.step();
  EXPECT_TRUE(as_matrix6(m.model.halvorn_B.inertia_sqrt) == Matrix6::Identity());
  Vector6 diagonal;
  diagonal << 28, 28, 28, 7, 7, 7;
  const Matrix6 dn = damping_design(m.model);
  EXPECT_LT((dn - Matrix6(diagonal.asDiagonal())).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(Damping, NegativeStiffnessPoisonsItsRowAndColumnOfTheDesign) {
  ExampleModel m;
  m.model.halvorn_U.stiffness[4] = -25.0;
  m.model.step();
  const Matrix6 dn = damping_design(m.model);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(std::isnan(dn(i, j)), i == 4 || j == 4) << i << ", " << j;
    }
  }
}

// The blend of D with the previous damping: D = w Dn + (1 - w) D_prev.
TEST(Damping, BlendsTheDesignWithThePreviousDamping) {
  ExampleModel m;
  Matrix6 previous = Matrix6::Zero();
  for (int n = 0; n < 8; ++n) {
    m.model.step();
    const double w = m.model.halvorn_B.blend_weight;
    const Matrix6 expected = w * damping_design(m.model) + (1 - w) * previous;
    const Matrix6 d = as_matrix6(m.model.halvorn_B.damping);
    EXPECT_LT((d - expected).cwiseAbs().maxCoeff(), 1e-14) << "step " << n;
    previous = d;
  }
  EXPECT_GT(previous(0, 0), 0.0);
}

struct FloorCase {
  std::string name;
  double mass;        // M(5,5); Li(5,5) = 1 / mass
  double floor;       // singular_value_floor
  double smallest;    // smallest singular value after the floor
  double root_entry;  // Lh(5,5)
};

// A failing row names its case (instead of a dump of the record's bytes).
void PrintTo(const FloorCase& c, std::ostream* out) { *out << c.name; }

class DampingFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(DampingFloor, SmallestSingularValue) {
  const FloorCase& c = GetParam();
  ParameterGuard guard;
  halvornModelClass::halvorn_P.singular_value_floor = c.floor;
  ExampleModel m;
  m.model.halvorn_U.mass_matrix[5 + 7 * 5] = c.mass;
  m.model.step();
  const double* s = m.model.halvorn_B.singular_values;
  EXPECT_EQ(s[5], c.smallest);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(s[i], 1.0, 1e-15);
  EXPECT_NEAR(m.model.halvorn_B.inertia_sqrt[5 + 6 * 5], c.root_entry, 1e-12 * c.root_entry);
}

INSTANTIATE_TEST_SUITE_P(Damping, DampingFloor,
                         ::testing::Values(FloorCase{"below_floor", 1e7, 1e-5, 1e-5, std::sqrt(1.0 / 1e-5)},
                                           FloorCase{"at_floor", 1e5, 1e-5, 1e-5, std::sqrt(1.0 / 1e-5)},
                                           FloorCase{"above_floor", 4.0, 1e-5, 0.25, 2.0},
                                           // Values above a raised floor keep their own value.
                                           FloorCase{"raised_floor", 4.0, 0.5, 0.5, std::sqrt(2.0)}),
                         [](const ::testing::TestParamInfo<FloorCase>& info) { return info.param.name; });

// Falling to 0.04 keeps ok, 0.03 clears it, 0.04 keeps it cleared, 0.05 sets it and restarts the ramp;
// while ok is false the inertia root is held.
TEST(Damping, RelayHysteresisAndHeldInertiaRoot) {
  struct Phase {
    double sigma;
    int steps;
    bool ok;
  };
  const std::vector<Phase> phases = {
      {0.05, 3, true}, {0.04, 2, true}, {0.03, 2, false}, {0.04, 2, false}, {0.05, 6, true}};
  ExampleModel m;
  const B_halvorn_T& b = m.model.halvorn_B;
  int n = 0;
  int restart = -1;
  double held_root = 0.0;
  bool previous_ok = false;
  for (const Phase& phase : phases) {
    for (int k = 0; k < phase.steps; ++k, ++n) {
      set_translational_sigma(m.model, phase.sigma);
      m.model.step();
      EXPECT_NEAR(b.sigma_t, phase.sigma, 1e-15) << "step " << n;
      ASSERT_EQ(b.jacobian_ok, phase.ok) << "step " << n;
      EXPECT_EQ(b.ramp_rising, phase.ok && !previous_ok) << "step " << n;
      if (b.ramp_rising) restart = n;
      const double root = b.inertia_sqrt[2 + 6 * 2];
      if (phase.ok) {
        EXPECT_NEAR(root, 1.0 / phase.sigma, 1e-12) << "step " << n;
      } else {
        EXPECT_EQ(root, held_root) << "step " << n;
      }
      held_root = root;
      previous_ok = phase.ok;
      // The ramp stays at 0 in the rising step and the three after it.
      if (n - restart <= 3) {
        EXPECT_EQ(b.blend_ramp, 0.0) << "step " << n;
      }
    }
  }
  EXPECT_EQ(restart, 9);
  EXPECT_NEAR(b.blend_ramp, 0.04, 1e-15);
}

// Relays are off after construction and between their points they keep that mode.
TEST(Damping, RelaysStartOffAndNeedTheOnPoint) {
  ExampleModel m;
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 5; ++n) {
    set_translational_sigma(m.model, 0.04);
    m.model.step();
    EXPECT_FALSE(b.jacobian_ok);
    EXPECT_EQ(b.relay_t_output, 1.0);
    EXPECT_EQ(b.relay_r_output, 0.0);
    // Not ok from the first step: the ramp starts at 0 there and rises at once.
    EXPECT_NEAR(b.blend_ramp, 0.02 * n, 1e-15) << "step " << n;
  }
  const Matrix6 held = as_matrix6(b.inertia_sqrt);
  EXPECT_TRUE(held == as_matrix6(halvornModelClass::halvorn_P.inertia_sqrt_initial));
}

TEST(Damping, RampTimelineFromAWellConditionedStart) {
  ExampleModel m;
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 70; ++n) {
    m.model.step();
    const double s = b.blend_ramp;
    if (n <= 3) {
      EXPECT_EQ(s, 0.0) << "step " << n;
    } else if (n < 53) {
      EXPECT_NEAR(s, 0.02 * (n - 3), 1e-14) << "step " << n;
      EXPECT_LT(s, 1.0) << "step " << n;
    } else {
      EXPECT_EQ(s, 1.0) << "step " << n;
    }
    EXPECT_NEAR(b.blend_weight, s * s * s * s, 1e-15) << "step " << n;
  }
  // With w = 1 the damping is the design itself.
  EXPECT_TRUE(as_matrix6(b.damping) == damping_design(m.model));
}

struct ProfileCase {
  std::string name;
  double profile;
  double (*weight)(double s);  // nullptr: the weight keeps its initial value 0
};

// A failing row names its case (instead of a dump of the record's bytes).
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }

class BlendProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(BlendProfile, WeightOfTheRamp) {
  const ProfileCase& c = GetParam();
  ParameterGuard guard;
  halvornModelClass::halvorn_P.blend_profile = c.profile;
  ExampleModel m;
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 60; ++n) {
    m.model.step();
    const double expected = c.weight ? c.weight(b.blend_ramp) : 0.0;
    EXPECT_NEAR(b.blend_weight, expected, 1e-15) << "step " << n;
  }
  if (!c.weight) {
    EXPECT_TRUE(as_matrix6(b.damping) == Matrix6::Zero());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damping, BlendProfile,
    ::testing::Values(ProfileCase{"linear", 1.0, [](double s) { return s; }},
                      ProfileCase{"exponential", 2.0,
                                  [](double s) { return (std::exp(s) - 1.0) / (std::exp(1.0) - 1.0); }},
                      ProfileCase{"square", 3.0, [](double s) { return s * s; }},
                      ProfileCase{"cubic", 4.0, [](double s) { return s * s * s; }},
                      ProfileCase{"cubic_truncated", 4.9, [](double s) { return s * s * s; }},
                      ProfileCase{"fourth_power", 5.0, [](double s) { return s * s * s * s; }},
                      ProfileCase{"zero", 0.0, nullptr}, ProfileCase{"six", 6.0, nullptr},
                      ProfileCase{"negative", -1.0, nullptr}, ProfileCase{"beyond_range", 256.0, nullptr},
                      ProfileCase{"nan", kNaN, nullptr}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

// A profile without a shape keeps the weight it had, while the ramp runs on.
TEST(Damping, ProfileWithoutShapeKeepsThePreviousWeight) {
  ParameterGuard guard;
  P_halvorn_T& prm = halvornModelClass::halvorn_P;
  prm.blend_profile = 1.0;
  ExampleModel m;
  const B_halvorn_T& b = m.model.halvorn_B;
  for (int n = 0; n < 10; ++n) m.model.step();
  const double weight = b.blend_weight;
  EXPECT_NEAR(weight, 0.12, 1e-15);
  prm.blend_profile = 7.0;
  for (int n = 0; n < 5; ++n) {
    m.model.step();
    EXPECT_EQ(b.blend_weight, weight);
  }
  EXPECT_NEAR(b.blend_ramp, 0.22, 1e-15);
}

// The clamps of the ramp's initial value, duration and step.
TEST(Damping, RampClampsItsParameters) {
  ParameterGuard guard;
  P_halvorn_T& prm = halvornModelClass::halvorn_P;
  prm.blend_profile = 1.0;
  prm.blend_ramp_initial = 2.0;  // clamped to 1: the ramp starts, and stays, at its end
  {
    ExampleModel m;
    for (int n = 0; n < 3; ++n) {
      m.model.step();
      EXPECT_EQ(m.model.halvorn_B.blend_ramp, 1.0);
    }
  }
  prm.blend_ramp_initial = 0.5;
  prm.blend_ramp_duration = 0.0;  // raised to the step: inc = (1 - 0.5) / 0.001 * 0.001
  {
    ExampleModel m;
    m.model.step();
    EXPECT_EQ(m.model.halvorn_B.blend_ramp, 0.5);
    for (int n = 0; n < 4; ++n) m.model.step();
    EXPECT_EQ(m.model.halvorn_B.blend_ramp, 1.0);
  }
  prm.blend_ramp_initial = 0.0;
  prm.blend_ramp_duration = 0.05;
  prm.blend_ramp_step = -0.001;  // duration clamped to at least -0.001 (no change), step raised to 0
  {
    ExampleModel m;
    for (int n = 0; n < 10; ++n) {
      m.model.step();
      EXPECT_EQ(m.model.halvorn_B.blend_ramp, 0.0);
    }
  }
}

}  // namespace
