// Small fixed-size matrix products, the rotation block of a pose and the saturation of the control law,
// on column-major arrays. Each sum runs over its index in increasing order, so results do not depend on the compiler.
#ifndef HALVORN_MODEL_HALVORN_MATRIX_H
#define HALVORN_MODEL_HALVORN_MATRIX_H

namespace halvorn {
namespace detail {

// c (R x C) = a (R x N) * b (N x C).
template <int R, int N, int C>
inline void product(const double* a, const double* b, double* c) {
  for (int j = 0; j < C; ++j) {
    for (int i = 0; i < R; ++i) c[i + R * j] = a[i] * b[N * j];
    for (int k = 1; k < N; ++k) {
      const double bkj = b[k + N * j];
      for (int i = 0; i < R; ++i) c[i + R * j] += a[i + R * k] * bkj;
    }
  }
}

// c (R x C) = a^T * b, with a (N x R) and b (N x C).
template <int R, int N, int C>
inline void product_tn(const double* a, const double* b, double* c) {
  for (int j = 0; j < C; ++j) {
    for (int i = 0; i < R; ++i) {
      double sum = a[N * i] * b[N * j];
      for (int k = 1; k < N; ++k) sum += a[k + N * i] * b[k + N * j];
      c[i + R * j] = sum;
    }
  }
}

// c (R x C) = a * b^T, with a (R x N) and b (C x N).
template <int R, int N, int C>
inline void product_nt(const double* a, const double* b, double* c) {
  for (int j = 0; j < C; ++j) {
    for (int i = 0; i < R; ++i) c[i + R * j] = a[i] * b[j];
    for (int k = 1; k < N; ++k) {
      const double bjk = b[j + C * k];
      for (int i = 0; i < R; ++i) c[i + R * j] += a[i + R * k] * bjk;
    }
  }
}

// The rotation block of a 4x4 pose as a 3x3 matrix; the translation is the pose's last column, pose + 12.
inline void rotation_of(const double pose[16], double r[9]) {
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) r[i + 3 * j] = pose[i + 4 * j];
  }
}

// The model's saturation: hi above hi, lo below lo, x otherwise; a NaN x passes through.
inline double clamp(double x, double lo, double hi) {
  if (x > hi) return hi;
  if (lo > x) return lo;
  return x;
}

// True when no element is infinite or NaN (neither rtIsInf nor rtIsNaN holds for any of them).
// x * 0 is 0 for every finite x and NaN for infinities and NaN, so one comparison of the sum decides.
template <int N>
inline bool all_finite(const double* x) {
  double zeros = 0.0;
  for (int i = 0; i < N; ++i) zeros += x[i] * 0.0;
  return zeros == 0.0;
}

}  // namespace detail
}  // namespace halvorn

#endif
