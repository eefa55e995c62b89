// The power function's special cases, in the order it checks them.
#include <gtest/gtest.h>

#include <cmath>

#include "model/halvorn_model.h"

TEST(Power, SpecialCasesInTheirOrder) {
  rt_InitInfAndNaN(8);
  const double inf = rtInf;
  const double nan = rtNaN;
  struct Case {
    double base, exponent, expected;
  };
  const Case cases[] = {
      {nan, 0.0, nan},
      {2.0, nan, nan},
      {2.0, 0.0, 1.0},
      {inf, 0.0, 1.0},
      {0.0, 0.0, 1.0},
      {1.0, inf, 1.0},
      {-1.0, -inf, 1.0},
      {0.5, -inf, inf},
      {0.5, inf, 0.0},
      {-2.0, inf, inf},
      {-2.0, -inf, 0.0},
      {3.0, 1.0, 3.0},
      {3.0, -1.0, 1.0 / 3.0},
      {0.0, -1.0, inf},
      {-3.0, 2.0, 9.0},
      {2.0, 0.5, std::sqrt(2.0)},
      {-2.0, 0.5, nan},
      {-8.0, 1.0 / 3.0, nan},
      {-2.0, 3.0, -8.0},
      {-3.0, 4.0, 81.0},
      {0.5, 4.0, 0.0625},
      {-2.0, 4503599627370496.0, std::pow(-2.0, 4503599627370496.0)},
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
