// The model's frame: non-finite support, its exported C symbols, the 7x7 inverse, the power
// function, the parameter record and the life cycle of the model record.
#include <dlfcn.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "model/halvorn_model.h"

namespace {

// Checks the support code beneath the controller and the state that initialize and step leave
// behind, mostly with exact comparisons. The helpers here move raw bits in and out of
// floating-point values, so that NaNs can be compared by pattern. The non-finite globals and the
// static parameter record are shared by the whole process, so order matters: the first checks need
// them untouched, and later tests that use rtInf or rtNaN call rt_InitInfAndNaN themselves. The
// model tests build their own halvornModelClass and read its records directly, while two tests
// open the shared library to look up symbols.
std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double from_bits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float from_bits32(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// These two run first in this program: they look at the process-wide values before any
// model has been initialised.
TEST(ParameterRecord, UpperClampsAreZeroUntilAModelIsInitialised) {
  // GoogleTest runs the tests of a suite together, so the ParameterRecord tests at the end of this
  // file run before the NonFinite ones. They may construct a model but must not initialize one, or
  // the untouched state checked here and in the next test would be gone.
  EXPECT_EQ(halvornModelClass::halvorn_P.blend_ramp_duration_upper, 0.0);
  EXPECT_EQ(halvornModelClass::halvorn_P.blend_ramp_step_upper, 0.0);
}

TEST(NonFinite, GlobalsAreZeroUntilInitialisedThenHoldTheirPatterns) {
  // rtIsInf compares its argument with the globals, so 0.0 counts as infinite while they are still
  // 0. Code that relies on it has to call rt_InitInfAndNaN first.
  EXPECT_TRUE(rtIsInf(0.0)) << "before initialisation the globals are 0";
  rt_InitInfAndNaN(8);
  EXPECT_FALSE(rtIsInf(0.0));
  EXPECT_EQ(bits_of(rtInf), 0x7FF0000000000000ULL);
  EXPECT_EQ(bits_of(rtMinusInf), 0xFFF0000000000000ULL);
  // A NaN is unequal even to itself, so the patterns are compared. This one is a quiet NaN with
  // the sign bit set, which is why it starts with 0xFFF8 and not 0x7FF8.
  EXPECT_EQ(bits_of(rtNaN), 0xFFF8000000000000ULL);
  EXPECT_EQ(bits_of(rtInfF), 0x7F800000U);
  EXPECT_EQ(bits_of(rtMinusInfF), 0xFF800000U);
  EXPECT_EQ(bits_of(rtNaNF), 0xFFC00000U);
  rt_InitInfAndNaN(4);  // repeated, any size: same values
  EXPECT_EQ(bits_of(rtNaN), 0xFFF8000000000000ULL);
}

TEST(NonFinite, Tests) {
  rt_InitInfAndNaN(8);
  EXPECT_TRUE(rtIsInf(rtInf));
  EXPECT_TRUE(rtIsInf(rtMinusInf));
  EXPECT_FALSE(rtIsInf(rtNaN));
  // The largest finite double sits one bit pattern below infinity, so it guards the upper edge.
  EXPECT_FALSE(rtIsInf(std::numeric_limits<double>::max()));
  EXPECT_TRUE(rtIsInfF(rtInfF));
  EXPECT_TRUE(rtIsInfF(rtMinusInfF));
  EXPECT_FALSE(rtIsInfF(1.0f));

  struct Case {
    std::uint64_t bits;
    bool nan;
  };
  // A NaN has all exponent bits set and a nonzero fraction; with a zero fraction the value is an
  // infinity. 0x7FF0000000000001 has its only fraction bit in the low 32 bits, so a check of the
  // high word alone would miss it. 0x7FEFFFFFFFFFFFFF is the largest finite value and
  // 0x000FFFFFFFFFFFFF the largest subnormal.
  const Case double_cases[] = {
      {0x7FF8000000000000ULL, true},  {0xFFF8000000000000ULL, true},  {0x7FF0000000000001ULL, true},
      {0x7FF0000000000000ULL, false}, {0xFFF0000000000000ULL, false}, {0x7FEFFFFFFFFFFFFFULL, false},
      {0x0000000000000000ULL, false}, {0x000FFFFFFFFFFFFFULL, false},
  };
  for (const Case& c : double_cases) EXPECT_EQ(rtIsNaN(from_bits(c.bits)), c.nan) << std::hex << c.bits;

  struct CaseF {
    std::uint32_t bits;
    bool nan;
  };
  // The same edges in single precision: 0x7F800001 is one bit above infinity and a NaN, 0x7F7FFFFF
  // one bit below and finite.
  const CaseF float_cases[] = {
      {0xFFC00000U, true}, {0x7FC00000U, true}, {0x7F800001U, true}, {0x7F800000U, false}, {0x7F7FFFFFU, false},
  };
  for (const CaseF& c : float_cases) EXPECT_EQ(rtIsNaNF(from_bits32(c.bits)), c.nan) << std::hex << c.bits;

  EXPECT_EQ(bits_of(rtGetNaN()), 0xFFF8000000000000ULL);
  EXPECT_EQ(bits_of(rtGetNaNF()), 0xFFC00000U);
  EXPECT_EQ(bits_of(rtGetInf()), 0x7FF0000000000000ULL);
  EXPECT_EQ(bits_of(rtGetInfF()), 0x7F800000U);
  EXPECT_EQ(bits_of(rtGetMinusInf()), 0xFFF0000000000000ULL);
  EXPECT_EQ(bits_of(rtGetMinusInfF()), 0xFF800000U);
}

TEST(NonFinite, ExportedUnderPlainNamesFromTheSharedObject) {
  void* library = dlopen(HALVORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  // The assertion must end the test on failure: with glibc a null handle means RTLD_DEFAULT, and
  // dlsym would then search the running program and could find the names there.
  ASSERT_NE(library, nullptr) << dlerror();
  const char* names[] = {"rtInf",     "rtMinusInf", "rtNaN",    "rtInfF",         "rtMinusInfF",
                         "rtNaNF",    "rt_InitInfAndNaN",       "rtGetNaN",       "rtGetNaNF",
                         "rtGetInf",  "rtGetInfF",  "rtGetMinusInf",  "rtGetMinusInfF", "rtIsInf",
                         "rtIsInfF",  "rtIsNaN",    "rtIsNaNF"};
  // dlsym takes the name as the linker sees it, so a function without C linkage would be missed
  // here because its C++ name is mangled.
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  dlclose(library);
}

namespace {

using Matrix7 = Eigen::Matrix<double, 7, 7>;

// Eigen stores the matrix column by column, and that is the order the 49 values are passed in. y
// starts uninitialized, so the result is meaningful only if rt_invd7x7_snf writes every entry.
Matrix7 inverse_of(const Matrix7& m) {
  Matrix7 y;
  rt_invd7x7_snf(m.data(), y.data());
  return y;
}

}  // namespace

TEST(Inverse7x7, IdentityAndPermutationsAreExact) {
  EXPECT_EQ(inverse_of(Matrix7::Identity()), Matrix7::Identity());
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    Eigen::Matrix<int, 7, 1> order;
    for (int i = 0; i < 7; ++i) order[i] = i;
    std::shuffle(order.data(), order.data() + 7, rng);
    Matrix7 p = Matrix7::Zero();
    // Each row and each column gets a single 1, so the inverse is the transpose. Elimination on
    // such a matrix involves only zeros and ones, hence the comparison without a tolerance.
    for (int i = 0; i < 7; ++i) p(i, order[i]) = 1.0;
    EXPECT_EQ(inverse_of(p), p.transpose()) << p;
  }
}

TEST(Inverse7x7, AgreesWithEigenOnWellConditionedMatrices) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    Matrix7 m;
    for (int i = 0; i < 49; ++i) m.data()[i] = uniform(rng);
    // Even trials give a symmetric matrix with eigenvalues of at least 0.5, odd ones a general
    // matrix with a diagonal between 3 and 5. Both keep the matrix away from singular, which the
    // condition check below confirms.
    if (trial % 2 == 0) m = m * m.transpose() + 0.5 * Matrix7::Identity();  // inertia-like
    else m += 4.0 * Matrix7::Identity();
    const double condition = m.norm() * m.inverse().norm();  // Frobenius: bounds the 2-norm one
    ASSERT_LT(condition, 1e3);
    const Matrix7 input = m;
    const Matrix7 y = inverse_of(m);
    EXPECT_EQ(m, input) << "the input is not modified";
    const Matrix7 expected = m.inverse();
    // Rounding error in an inverse grows with the condition number, so the bound scales with it.
    // At the limit of 1e3 the allowed relative error is 1e-9.
    EXPECT_LE((y - expected).norm(), 1e-12 * condition * expected.norm()) << "trial " << trial;
    // The residual tests the result without relying on Eigen's inverse.
    EXPECT_LE((m * y - Matrix7::Identity()).norm(), 1e-12 * condition);
  }
}

TEST(Inverse7x7, PivotsOnTheLargestMagnitude) {
  // Rows need swapping: without pivoting the zero leading entry would be divided.
  Matrix7 m = Matrix7::Identity();
  m.row(0).swap(m.row(3));
  m(0, 0) = 0.0;
  // Column 0 now reads 0, 2, 0, 1, 0, 0, 0, so row 1 holds the largest pivot and row 3 is reduced
  // with the factor 0.5. These values are exact in binary, which allows the tight bound below.
  m(1, 0) = 2.0;
  const Matrix7 y = inverse_of(m);
  EXPECT_TRUE(y.allFinite());
  EXPECT_LE((m * y - Matrix7::Identity()).norm(), 1e-15);
}

TEST(Inverse7x7, SingularInputGivesNonFiniteEntriesOnly) {
  rt_InitInfAndNaN(8);
  Matrix7 m = Matrix7::Identity() * 2.0;
  // With column 4 empty, elimination finds no nonzero pivot there and divides by zero. The checks
  // below ask for at least one infinite entry, so NaNs alone would not pass.
  m.col(4).setZero();
  const Matrix7 y = inverse_of(m);
  EXPECT_FALSE(y.allFinite());
  bool has_inf = false;
  for (int i = 0; i < 49; ++i) has_inf = has_inf || std::isinf(y.data()[i]);
  EXPECT_TRUE(has_inf);
}

TEST(Power, SpecialCasesInTheirOrder) {
  rt_InitInfAndNaN(8);
  const double inf = rtInf;
  const double nan = rtNaN;
  struct Case {
    double base, exponent, expected;
  };
  // The order shows in the first row: a NaN base wins over a zero exponent, whereas std::pow(NaN,
  // 0) is 1. Infinite exponents depend on the magnitude of the base, so -1 gives 1 and -2 gives
  // inf or 0. A negative base with a fractional exponent gives NaN, even for -8 and 1/3.
  // 4503599627370496 is 2^52, from where on doubles have no fractional part.
  const Case cases[] = {
      {nan, 0.0, nan},       {2.0, nan, nan},         {2.0, 0.0, 1.0},          {inf, 0.0, 1.0},
      {0.0, 0.0, 1.0},       {1.0, inf, 1.0},         {-1.0, -inf, 1.0},        {0.5, -inf, inf},
      {0.5, inf, 0.0},       {-2.0, inf, inf},        {-2.0, -inf, 0.0},        {3.0, 1.0, 3.0},
      {3.0, -1.0, 1.0 / 3.0}, {0.0, -1.0, inf},       {-3.0, 2.0, 9.0},         {2.0, 0.5, std::sqrt(2.0)},
      {-2.0, 0.5, nan},      {-8.0, 1.0 / 3.0, nan},  {-2.0, 3.0, -8.0},        {-3.0, 4.0, 81.0},
      {0.5, 4.0, 0.0625},    {-2.0, 4503599627370496.0, std::pow(-2.0, 4503599627370496.0)},
      {1.5, 2.5, std::pow(1.5, 2.5)},
  };
  for (const Case& c : cases) {
    const double result = rt_powd_snf(c.base, c.exponent);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result)) << c.base << "^" << c.exponent;
    } else {
      EXPECT_EQ(result, c.expected) << c.base << "^" << c.exponent;
    }
  }
}

TEST(ModelFrame, ConstructedModelHoldsZerosEverywhere) {
  auto model = std::make_unique<halvornModelClass>();
  // Looking at bytes also covers padding and pointers, and it would reject a -0.0 that compares
  // equal to zero.
  const auto all_zero = [](const void* record, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    for (std::size_t i = 0; i < size; ++i)
      if (bytes[i] != 0) return false;
    return true;
  };
  EXPECT_TRUE(all_zero(&model->halvorn_DW, sizeof model->halvorn_DW));
  EXPECT_TRUE(all_zero(&model->halvorn_U, sizeof model->halvorn_U));
  EXPECT_TRUE(all_zero(&model->halvorn_Y, sizeof model->halvorn_Y));
  EXPECT_EQ(model->halvorn_B.blend_weight, 0.0);
  EXPECT_EQ(model->getRTM(), &model->halvorn_M);
  EXPECT_EQ(model->getRTM()->Timing.t, 0.0);
  EXPECT_EQ(model->getRTM()->solverInfo.solverName, nullptr);
}

TEST(ModelFrame, InitializeSetsRecordsAndStates) {
  halvornModelClass model;
  // Values that initialize must leave alone.
  model.halvorn_DW.relay_mode_t = true;
  model.halvorn_DW.position_differentiator.input_a[1] = 3.5;
  model.halvorn_DW.rotation_differentiator.input_b[8] = -2.0;
  // The clock is among the values kept: 17 ticks of 0.001 are 0.017, and initializing again does
  // not rewind them.
  model.halvorn_M.Timing.clockTick0 = 17;
  model.halvorn_M.Timing.t = 0.017;
  // These two, in contrast, must be cleared. The 9.0 makes the zero checks below prove a reset by
  // initialize and not just the zeros left by construction.
  model.halvorn_DW.damping_prev[5] = 9.0;
  model.halvorn_DW.torque_prev[2] = 9.0;

  model.initialize();
  const RT_MODEL_halvorn_T& rtm = *model.getRTM();
  EXPECT_STREQ(rtm.solverInfo.solverName, "FixedStepDiscrete");
  EXPECT_EQ(rtm.Timing.simTimeStep, 1);
  EXPECT_EQ(rtm.Timing.stepSize0, 0.001);
  // The solver pointers aim into this same record, so a bytewise copy of a model would still point
  // at the timing of the original.
  EXPECT_EQ(rtm.solverInfo.stepSizePtr, &rtm.Timing.stepSize0);
  EXPECT_EQ(rtm.solverInfo.simTimeStepPtr, &rtm.Timing.simTimeStep);
  EXPECT_EQ(rtm.solverInfo.tPtr, &rtm.Timing.t);
  EXPECT_EQ(rtm.errorStatus, nullptr);

  EXPECT_TRUE(std::isinf(halvornModelClass::halvorn_P.blend_ramp_duration_upper));
  EXPECT_TRUE(std::isinf(halvornModelClass::halvorn_P.blend_ramp_step_upper));

  const DW_halvorn_T& dw = model.halvorn_DW;
  EXPECT_FALSE(dw.ok_prev);
  EXPECT_FALSE(dw.reset_delay_1);
  EXPECT_FALSE(dw.reset_delay_2);
  EXPECT_TRUE(dw.first_step);
  EXPECT_EQ(dw.ramp_state, 0.0);
  for (double v : dw.damping_prev) EXPECT_EQ(v, 0.0);
  for (double v : dw.velocity_filter_state) EXPECT_EQ(v, 0.0);
  for (double v : dw.torque_prev) EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::isinf(dw.position_differentiator.time_a));
  EXPECT_TRUE(std::isinf(dw.position_differentiator.time_b));
  EXPECT_TRUE(std::isinf(dw.rotation_differentiator.time_a));
  EXPECT_TRUE(std::isinf(dw.rotation_differentiator.time_b));
  // The inertia root starts from the parameter record because it is held while the Jacobian is not
  // ok, which can be the case from the first step on.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(model.halvorn_B.inertia_sqrt[i], halvornModelClass::halvorn_P.inertia_sqrt_initial[i]);
  EXPECT_EQ(model.halvorn_B.blend_weight, 0.0);

  // Left as they were.
  EXPECT_TRUE(dw.relay_mode_t);
  EXPECT_FALSE(dw.relay_mode_r);
  EXPECT_EQ(dw.position_differentiator.input_a[1], 3.5);
  EXPECT_EQ(dw.rotation_differentiator.input_b[8], -2.0);
  EXPECT_EQ(rtm.Timing.clockTick0, 17U);
  EXPECT_EQ(rtm.Timing.t, 0.017);
}

TEST(ModelFrame, ClockAdvancesAtTheEndOfEachStepAndCarriesIntoTheHighWord) {
  halvornModelClass model;
  model.initialize();
  // A reference to the live record, so the checks below see the change made by each step.
  const auto& timing = model.getRTM()->Timing;
  EXPECT_EQ(timing.t, 0.0);
  model.step();
  EXPECT_EQ(timing.t, 0.001);
  EXPECT_EQ(timing.clockTick0, 1U);
  EXPECT_EQ(timing.clockTick1, 1U);
  model.step();
  EXPECT_EQ(timing.t, 2 * 0.001);

  // Only the counters are preset, not t. After the step the low word wraps to 0 and the high word
  // becomes 1, and t is 2^32 * 0.001, so it has to be computed from both words and not summed up
  // step by step.
  model.halvorn_M.Timing.clockTick0 = 0xFFFFFFFFU;
  model.halvorn_M.Timing.clockTick1 = 0xFFFFFFFFU;
  model.step();
  EXPECT_EQ(timing.clockTick0, 0U);
  EXPECT_EQ(timing.clockTickH0, 1U);
  EXPECT_EQ(timing.clockTick1, 0U);
  EXPECT_EQ(timing.clockTickH1, 1U);
  EXPECT_EQ(timing.t, 4294967296.0 * 0.001);
}

TEST(ParameterRecord, HoldsTheStoredValuesInRecordOrder) {
  const P_halvorn_T& p = halvornModelClass::halvorn_P;
  // Field order: a few offsets pin the layout a host relies on.
  EXPECT_LT(offsetof(P_halvorn_T, blend_ramp_initial), offsetof(P_halvorn_T, ok_flag_initial));
  EXPECT_LT(offsetof(P_halvorn_T, inertia_sqrt_initial), offsetof(P_halvorn_T, exp_profile_offset));
  EXPECT_LT(offsetof(P_halvorn_T, spring2_skew_half_c), offsetof(P_halvorn_T, reset_delay_1_initial));
  EXPECT_LT(offsetof(P_halvorn_T, first_step_initial), offsetof(P_halvorn_T, first_step_next));
  EXPECT_EQ(p.blend_profile, 5.0);
  // About 1 / (e - 1), which scales e^s - 1 to reach 1 at the end of the ramp, s = 1.
  EXPECT_EQ(p.exp_profile_scale, 0.5819767068693263);
  EXPECT_EQ(p.singular_value_floor, 1e-05);
  EXPECT_EQ(p.relay_t_on, 0.045);
  EXPECT_EQ(p.relay_r_off, 0.035);
  EXPECT_EQ(p.torque_rate_gain, -1.0);
  EXPECT_TRUE(p.first_step_initial);
  EXPECT_FALSE(p.first_step_next);

  // inertia_sqrt_initial row by row, stored column-major, with its non-symmetric entries.
  const double rows[6][6] = {
      {2.9, -0.024, 0.7, -0.018, -0.2737, 0.0015},    {-0.023, 2.382, -0.0032, 0.3106, 0.0024, -0.057},
      {0.7, -0.0032, 2.705, 0.0145, -0.007, 8e-05},   {-0.018, 0.3106, 0.015, 0.5122, 0.005, -0.0836},
      {-0.274, 0.0024, -0.007, 0.005, 0.3215, 0.0017}, {0.0015, -0.06, 8e-05, -0.084, 0.0017, 0.2482},
  };
  // Row i, column j is at i + 6 * j: 0.0145 from row 2, column 3 is at index 20, and its mirror
  // 0.015 at index 15. A transposed table would fail on such pairs.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(p.inertia_sqrt_initial[i + 6 * j], rows[i][j]) << i << "," << j;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(p.unit_stiffness[i + 6 * j], i == j ? 1.0 : 0.0);
}

TEST(ParameterRecord, ExportedAndWritable) {
  void* library = dlopen(HALVORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The mangled name carries the lengths 17 and 9 of the class and member names, so renaming
  // either one means changing this string.
  EXPECT_NE(dlsym(library, "_ZN17halvornModelClass9halvorn_PE"), nullptr) << "exported under its C++ name";
  dlclose(library);

  // A host may change fields between steps; every model of the process sees the change.
  const double stored = halvornModelClass::halvorn_P.blend_profile;
  halvornModelClass::halvorn_P.blend_profile = 3.0;
  halvornModelClass model;
  EXPECT_EQ(model.halvorn_P.blend_profile, 3.0);
  // Put back because the record outlives this test. An ASSERT above this line could return early
  // and leave 3.0 for the tests that follow.
  halvornModelClass::halvorn_P.blend_profile = stored;
}
