// Non-finite constants and tests of the control model, built from fixed little-endian bit patterns.
#include "model/rt_nonfinite.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "model/rt_nonfinite_inline.h"

extern "C" {

double rtInf;
double rtMinusInf;
double rtNaN;
float rtInfF;
float rtMinusInfF;
float rtNaNF;

namespace {

double double_from_bits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float float_from_bits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// The globals are written once per process: every model initialize calls this, and a write on one
// thread while another thread's step reads them would be a data race even with equal values.
void rt_InitInfAndNaN(size_t realSize) {
  (void)realSize;
  static std::once_flag written;
  std::call_once(written, [] {
    rtNaN = rtGetNaN();
    rtNaNF = rtGetNaNF();
    rtInf = rtGetInf();
    rtInfF = rtGetInfF();
    rtMinusInf = rtGetMinusInf();
    rtMinusInfF = rtGetMinusInfF();
  });
}

double rtGetNaN(void) { return double_from_bits(0xFFF8000000000000ULL); }
float rtGetNaNF(void) { return float_from_bits(0xFFC00000U); }
double rtGetInf(void) { return double_from_bits(0x7FF0000000000000ULL); }
float rtGetInfF(void) { return float_from_bits(0x7F800000U); }
double rtGetMinusInf(void) { return double_from_bits(0xFFF0000000000000ULL); }
float rtGetMinusInfF(void) { return float_from_bits(0xFF800000U); }

bool rtIsInf(double value) { return halvorn::detail::is_inf(value); }
bool rtIsInfF(float value) { return value == rtInfF || value == rtMinusInfF; }

bool rtIsNaN(double value) { return halvorn::detail::is_nan(value); }

bool rtIsNaNF(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7F800000U) == 0x7F800000U && (bits & 0x007FFFFFU) != 0;
}
}
