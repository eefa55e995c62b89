// The parameter record: its stored values, its layout and its export.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "model/halvorn_model.h"

// This one runs first in this program: it looks at the process-wide values before any model has
// been initialised.
TEST(ParameterRecord, UpperClampsAreZeroUntilAModelIsInitialised) {
  EXPECT_EQ(halvornModelClass::halvorn_P.blend_ramp_duration_upper, 0.0);
  EXPECT_EQ(halvornModelClass::halvorn_P.blend_ramp_step_upper, 0.0);
}

TEST(ParameterRecord, HoldsTheStoredValuesInRecordOrder) {
  const P_halvorn_T& p = halvornModelClass::halvorn_P;
  // Field order: a few offsets pin the layout a host relies on.
  EXPECT_LT(offsetof(P_halvorn_T, blend_ramp_initial), offsetof(P_halvorn_T, ok_flag_initial));
  EXPECT_LT(offsetof(P_halvorn_T, inertia_sqrt_initial), offsetof(P_halvorn_T, exp_profile_offset));
  EXPECT_LT(offsetof(P_halvorn_T, spring2_skew_half_c), offsetof(P_halvorn_T, reset_delay_1_initial));
  EXPECT_LT(offsetof(P_halvorn_T, first_step_initial), offsetof(P_halvorn_T, first_step_next));
  EXPECT_EQ(p.blend_profile, 5.0);
  EXPECT_EQ(p.exp_profile_scale, 0.5819767068693263);
  EXPECT_EQ(p.singular_value_floor, 1e-05);
  EXPECT_EQ(p.relay_t_on, 0.045);
  EXPECT_EQ(p.relay_r_off, 0.035);
  EXPECT_EQ(p.torque_rate_gain, -1.0);
  EXPECT_TRUE(p.first_step_initial);
  EXPECT_FALSE(p.first_step_next);

  // inertia_sqrt_initial row by row, stored column-major, with its non-symmetric entries.
  const double rows[6][6] = {
      {2.9, -0.024, 0.7, -0.018, -0.2737, 0.0015},     {-0.023, 2.382, -0.0032, 0.3106, 0.0024, -0.057},
      {0.7, -0.0032, 2.705, 0.0145, -0.007, 8e-05},    {-0.018, 0.3106, 0.015, 0.5122, 0.005, -0.0836},
      {-0.274, 0.0024, -0.007, 0.005, 0.3215, 0.0017}, {0.0015, -0.06, 8e-05, -0.084, 0.0017, 0.2482},
  };
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(p.inertia_sqrt_initial[i + 6 * j], rows[i][j]) << i << "," << j;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(p.unit_stiffness[i + 6 * j], i == j ? 1.0 : 0.0);
}

TEST(ParameterRecord, ExportedAndWritable) {
  void* library = dlopen(HALVORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "_ZN17halvornModelClass9halvorn_PE"), nullptr) << "exported under its C++ name";
  dlclose(library);

  // A host may change fields between steps; every model of the process sees the change.
  const double stored = halvornModelClass::halvorn_P.blend_profile;
  halvornModelClass::halvorn_P.blend_profile = 3.0;
  halvornModelClass model;
  EXPECT_EQ(model.halvorn_P.blend_profile, 3.0);
  halvornModelClass::halvorn_P.blend_profile = stored;
}
