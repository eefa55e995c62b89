/*
 * Steps a freshly initialised controller once and checks the model clock.
 */
#include <gtest/gtest.h>
#include "halvorn/halvorn_wrapper.h"
TEST(Smoke, Builds) { halvorn::halvorn h; h.initialize(false, 0, ""); h.step(); EXPECT_EQ(h.model->getRTM()->Timing.t, 0.001); }
