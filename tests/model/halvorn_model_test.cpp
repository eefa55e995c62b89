// The life cycle of the model record: construction, initialize and the clock.
#include "model/halvorn_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>

// Follows a model from construction through initialize to stepping, and reads its public records
// after each stage. Construction leaves the states, inputs and outputs zero; initialize then loads
// start values and links the solver to the timing data but keeps some earlier state; step advances
// the clock. Each test builds its own model, though the parameter record is static and shared
// between them.
TEST(ModelFrame, ConstructedModelHoldsZerosEverywhere) {
  auto model = std::make_unique<halvornModelClass>();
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
  model.halvorn_M.Timing.clockTick0 = 17;
  model.halvorn_M.Timing.t = 0.017;
  // Set to 9.0 so that the zero checks below show initialize clearing them, unlike the relay mode,
  // stored inputs and clock above.
  model.halvorn_DW.damping_prev[5] = 9.0;
  model.halvorn_DW.torque_prev[2] = 9.0;

  model.initialize();
  const RT_MODEL_halvorn_T& rtm = *model.getRTM();
  EXPECT_STREQ(rtm.solverInfo.solverName, "FixedStepDiscrete");
  EXPECT_EQ(rtm.Timing.simTimeStep, 1);
  EXPECT_EQ(rtm.Timing.stepSize0, 0.001);
  // The three solver pointers must lead to this model's own timing fields, not to copies of them.
  EXPECT_EQ(rtm.solverInfo.stepSizePtr, &rtm.Timing.stepSize0);
  EXPECT_EQ(rtm.solverInfo.simTimeStepPtr, &rtm.Timing.simTimeStep);
  EXPECT_EQ(rtm.solverInfo.tPtr, &rtm.Timing.t);
  EXPECT_EQ(rtm.errorStatus, nullptr);

  // These limits live in the static record, so initializing one model sets them for every other
  // model in the process.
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
  // Compared exactly, since the start value is copied from the parameters and not computed.
  for (int i = 0; i < 36; ++i)
    EXPECT_EQ(model.halvorn_B.inertia_sqrt[i], halvornModelClass::halvorn_P.inertia_sqrt_initial[i]);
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
  const auto& timing = model.getRTM()->Timing;
  EXPECT_EQ(timing.t, 0.0);
  model.step();
  EXPECT_EQ(timing.t, 0.001);
  EXPECT_EQ(timing.clockTick0, 1U);
  EXPECT_EQ(timing.clockTick1, 1U);
  model.step();
  // Written as a product because t is the tick count times the step size.
  EXPECT_EQ(timing.t, 2 * 0.001);

  // Both counters are set to their last 32-bit value, so the next step wraps the low words to 0
  // and carries 1 into the high words. t is left alone here and still has to come out as 2^32 *
  // 0.001.
  model.halvorn_M.Timing.clockTick0 = 0xFFFFFFFFU;
  model.halvorn_M.Timing.clockTick1 = 0xFFFFFFFFU;
  model.step();
  EXPECT_EQ(timing.clockTick0, 0U);
  EXPECT_EQ(timing.clockTickH0, 1U);
  EXPECT_EQ(timing.clockTick1, 0U);
  EXPECT_EQ(timing.clockTickH1, 1U);
  EXPECT_EQ(timing.t, 4294967296.0 * 0.001);
}
