// Level-1 vector kernels of the singular value decompositions: one generic function per operation,
// shared by the 6x6 and the 3x7 decomposition. Start indices are 0-based, strides are 1.
#ifndef HALVORN_MODEL_SVD_KERNELS_H
#define HALVORN_MODEL_SVD_KERNELS_H

#include <cmath>

namespace halvorn {
namespace detail {

// Euclidean norm of x[i0 .. i0+n-1], accumulated as scale^2 * sum so that neither tiny nor huge
// elements underflow or overflow on the way.
inline double xnrm2(int n, const double* x, int i0) {
  if (n < 1) return 0.0;
  if (n == 1) return std::fabs(x[i0]);
  double scale = 3.312168642111238e-170;
  double sum = 0.0;
  for (int k = i0; k < i0 + n; ++k) {
    const double absxk = std::fabs(x[k]);
    if (absxk > scale) {
      const double t = scale / absxk;
      sum = 1.0 + sum * (t * t);
      scale = absxk;
    } else {
      const double t = x[k] / scale;
      sum = sum + t * t;
    }
  }
  return scale * std::sqrt(sum);
}

// x[i0 .. i0+n-1] *= a.
inline void xscal(int n, double a, double* x, int i0) {
  for (int k = i0; k < i0 + n; ++k) x[k] = x[k] * a;
}

// Fixed-length scale: a whole column of U or V.
template <int N>
inline void xscal(double a, double* x, int i0) {
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) x[i0 + k] = x[i0 + k] * a;
}

// y[iy0+k] += a * x[ix0+k] for k < n, x and y in two arrays.
inline void xaxpy(int n, double a, const double* x, int ix0, double* y, int iy0) {
  if (n < 1 || a == 0.0) return;
  for (int k = 0; k < n; ++k) y[iy0 + k] = y[iy0 + k] + a * x[ix0 + k];
}

// y[iy0+k] += a * y[ix0+k] for k < n, both ranges in one array (two columns of a matrix).
inline void xaxpy(int n, double a, int ix0, double* y, int iy0) {
  if (n < 1 || a == 0.0) return;
  for (int k = 0; k < n; ++k) y[iy0 + k] = y[iy0 + k] + a * y[ix0 + k];
}

// Dot product of x[ix0 ..] and y[iy0 ..], summed from 0.0 in increasing index order.
inline double xdotc(int n, const double* x, int ix0, const double* y, int iy0) {
  double d = 0.0;
  if (n < 1) return d;
  for (int k = 0; k < n; ++k) d = d + x[ix0 + k] * y[iy0 + k];
  return d;
}

// Givens rotation generator (the reference BLAS rule): on return *a = r, *b = z, and
// [cs sn; -sn cs] * [a; b] = [r; 0].
inline void xrotg(double* a, double* b, double* cs, double* sn) {
  const double absa = std::fabs(*a);
  const double absb = std::fabs(*b);
  const double roe = absa > absb ? *a : *b;
  const double scale = absa + absb;
  if (scale == 0.0) {
    *cs = 1.0;
    *sn = 0.0;
    *a = 0.0;
    *b = 0.0;
    return;
  }
  const double ads = *a / scale;
  const double bds = *b / scale;
  double r = scale * std::sqrt(ads * ads + bds * bds);
  if (roe < 0.0) r = -r;
  *cs = *a / r;
  *sn = *b / r;
  double z;
  if (absa > absb) {
    z = *sn;
  } else if (*cs != 0.0) {
    z = 1.0 / *cs;
  } else {
    z = 1.0;
  }
  *a = r;
  *b = z;
}

// Applies the rotation (cs, sn) to two length-N ranges of one array (two columns of U or V).
template <int N>
inline void xrot(double* x, int ix0, int iy0, double cs, double sn) {
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) {
    const double xk = x[ix0 + k];
    const double yk = x[iy0 + k];
    x[iy0 + k] = cs * yk - sn * xk;
    x[ix0 + k] = cs * xk + sn * yk;
  }
}

// Swaps two length-N ranges of one array (two columns of U or V).
template <int N>
inline void xswap(double* x, int ix0, int iy0) {
#pragma GCC unroll 8
  for (int k = 0; k < N; ++k) {
    const double temp = x[ix0 + k];
    x[ix0 + k] = x[iy0 + k];
    x[iy0 + k] = temp;
  }
}

}  // namespace detail
}  // namespace halvorn

#endif
