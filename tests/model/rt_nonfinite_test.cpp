// The non-finite support: its values, its tests and its exported C symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "model/halvorn_model.h"

namespace {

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

// This one runs first in this program: it looks at the process-wide values before any model has
// been initialised.
TEST(NonFinite, GlobalsAreZeroUntilInitialisedThenHoldTheirPatterns) {
  EXPECT_TRUE(rtIsInf(0.0)) << "before initialisation the globals are 0";
  rt_InitInfAndNaN(8);
  EXPECT_FALSE(rtIsInf(0.0));
  EXPECT_EQ(bits_of(rtInf), 0x7FF0000000000000ULL);
  EXPECT_EQ(bits_of(rtMinusInf), 0xFFF0000000000000ULL);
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
  EXPECT_FALSE(rtIsInf(std::numeric_limits<double>::max()));
  EXPECT_TRUE(rtIsInfF(rtInfF));
  EXPECT_TRUE(rtIsInfF(rtMinusInfF));
  EXPECT_FALSE(rtIsInfF(1.0f));

  struct Case {
    std::uint64_t bits;
    bool nan;
  };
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
  ASSERT_NE(library, nullptr) << dlerror();
  const char* names[] = {"rtInf",     "rtMinusInf",       "rtNaN",          "rtInfF",    "rtMinusInfF",
                         "rtNaNF",    "rt_InitInfAndNaN", "rtGetNaN",       "rtGetNaNF", "rtGetInf",
                         "rtGetInfF", "rtGetMinusInf",    "rtGetMinusInfF", "rtIsInf",   "rtIsInfF",
                         "rtIsNaN",   "rtIsNaNF"};
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  dlclose(library);
}
