// Power with the special cases decided before the standard pow, in a fixed order.
#include "model/rt_powd_snf.h"

#include <cmath>

#include "model/rt_nonfinite.h"
#include "model/rt_nonfinite_inline.h"

double rt_powd_snf(double u0, double u1) {
  using halvorn::detail::is_inf;
  using halvorn::detail::is_nan;
  if (is_nan(u0) || is_nan(u1)) return rtNaN;
  if (is_inf(u1)) {
    const double base = std::fabs(u0);
    if (base == 1.0) return 1.0;
    if (base > 1.0) return u1 > 0.0 ? rtInf : 0.0;
    return u1 > 0.0 ? 0.0 : rtInf;
  }
  if (u1 == 0.0) return 1.0;
  if (std::fabs(u1) == 1.0) return u1 > 0.0 ? u0 : 1.0 / u0;
  if (u1 == 2.0) return u0 * u0;
  if (u1 == 0.5 && u0 >= 0.0) return std::sqrt(u0);
  // Every double of magnitude 2^52 or more is an integer.
  if (u0 < 0.0 && std::fabs(u1) < 4503599627370496.0 && u1 > std::floor(u1)) return rtNaN;
  return std::pow(u0, u1);
}
