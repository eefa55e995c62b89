// The tests of rt_nonfinite.h as inline functions, for the model's own code: the same decisions
// without a call into the exported functions for every value.
#ifndef HALVORN_MODEL_RT_NONFINITE_INLINE_H
#define HALVORN_MODEL_RT_NONFINITE_INLINE_H

#include <cstdint>
#include <cstring>

#include "model/rt_nonfinite.h"

namespace halvorn {
namespace detail {

// rtIsInf: equal to rtInf or rtMinusInf (compared against the globals).
inline bool is_inf(double value) { return value == rtInf || value == rtMinusInf; }

// rtIsNaN: exponent all ones and fraction non-zero.
inline bool is_nan(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL && (bits & 0x000FFFFFFFFFFFFFULL) != 0;
}

}  // namespace detail
}  // namespace halvorn

#endif
