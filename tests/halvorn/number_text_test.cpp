// The log files' number text against the C library's own %.15g, on the cases where rounding and
// layout turn (ties, carries into a new digit, the switches to exponent notation) and on millions
// of random doubles of every magnitude.
#include "halvorn/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string printf_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string our_text(double value) {
  std::string text;
  halvorn::detail::append_number_text(text, value);
  return text;
}

double from_bits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

TEST(NumberText, TurningPointsMatchPrintf) {
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.1,
                          0.1 + 0.2,
                          1.0 / 3.0,
                          2.0 / 3.0,
                          87.0,
                          -87.0,
                          1234567890123.125,  // an exact tie at the sixteenth digit: to even, down
                          1234567890123.375,  // an exact tie: to even, up
                          0.5,
                          2.5,
                          1e-4,
                          9.9999999999999991e-5,
                          1e-5,
                          1.0000000000000001e-5,
                          9.99999999999999e-6,
                          999999999999999.4,
                          999999999999999.5,
                          999999999999999.6,
                          1e15,
                          1e14,
                          99999999999999.99,
                          9.9999999999999995,
                          9.999999999999995,
                          0.99999999999999994,
                          0.099999999999999992,
                          4503599627370496.0,
                          4503599627370495.5,
                          123456.789,
                          -0.000123456789012345678,
                          1e-7,
                          1e-300,
                          1e300,
                          1.7976931348623157e308,
                          2.2250738585072014e-308,
                          4.9406564584124654e-324,
                          inf,
                          -inf,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN(),
                          from_bits(0xFFF8000000000000ULL)};
  for (double value : cases) EXPECT_EQ(our_text(value), printf_text(value)) << std::hexfloat << value;
}

TEST(NumberText, RandomDoublesMatchPrintf) {
  std::mt19937_64 random(20260530);
  int mismatches = 0;
  auto check = [&](double value) {
    const std::string ours = our_text(value);
    const std::string theirs = printf_text(value);
    if (ours != theirs && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << value << ": " << ours << " vs " << theirs;
  };
  // Every bit pattern alike: all exponents, most of them outside what a control run logs.
  for (int i = 0; i < 300000; ++i) check(from_bits(random()));
  // Log-uniform magnitudes across the range of the integer path and a little beyond it.
  std::uniform_real_distribution<double> decade(-7.0, 17.0);
  for (int i = 0; i < 1000000; ++i) check(std::pow(10.0, decade(random)) * (random() & 1 ? 1.0 : -1.0));
  // Short decimals, whose neighbours round into trailing zeros.
  for (int i = 0; i < 300000; ++i) check(static_cast<double>(random() % 2000001) / std::pow(10.0, random() % 12));
  // The neighbours of rounding ties at the fifteenth digit.
  for (int i = 0; i < 300000; ++i) {
    const double tie = (static_cast<double>(random() % 900000000000000ULL + 100000000000000ULL) + 0.5) *
                       std::pow(10.0, static_cast<int>(random() % 20) - 19);
    check(tie);
    check(std::nextafter(tie, 0.0));
    check(std::nextafter(tie, 1e300));
  }
  EXPECT_EQ(mismatches, 0);
}
