// LU factorisation with partial pivoting of a 7x7 matrix, then its inverse column by column by
// forward and back substitution. Zero entries are skipped, so a zero is never divided.
#include "model/rt_invd7x7_snf.h"

#include <cmath>

namespace {

constexpr int kN = 7;

inline double& at(double* m, int row, int col) { return m[row + kN * col]; }

}  // namespace

void rt_invd7x7_snf(const double u[49], double y[49]) {
  double A[49];
  signed char ipiv[kN];
  for (int i = 0; i < 49; ++i) {
    y[i] = 0.0;
    A[i] = u[i];
  }
  for (int k = 0; k < kN; ++k) ipiv[k] = static_cast<signed char>(k + 1);

  for (int j = 0; j < kN - 1; ++j) {
    // Pivot: the first row of largest magnitude in column j, rows j..6.
    int pivot_row = j;
    double largest = std::fabs(at(A, j, j));
    for (int i = j + 1; i < kN; ++i) {
      const double magnitude = std::fabs(at(A, i, j));
      if (magnitude > largest) {
        largest = magnitude;
        pivot_row = i;
      }
    }
    if (at(A, pivot_row, j) != 0.0) {
      if (pivot_row != j) {
        ipiv[j] = static_cast<signed char>(pivot_row + 1);
        for (int col = 0; col < kN; ++col) {
          const double held = at(A, j, col);
          at(A, j, col) = at(A, pivot_row, col);
          at(A, pivot_row, col) = held;
        }
      }
      for (int i = j + 1; i < kN; ++i) at(A, i, j) /= at(A, j, j);
    }
    for (int col = j + 1; col < kN; ++col) {
      const double factor = at(A, j, col);
      if (factor != 0.0) {
        for (int i = j + 1; i < kN; ++i) at(A, i, col) += at(A, i, j) * -factor;
      }
    }
  }

  signed char perm[kN];
  for (int k = 0; k < kN; ++k) perm[k] = static_cast<signed char>(k + 1);
  for (int k = 0; k < kN - 1; ++k) {
    if (ipiv[k] > k + 1) {
      const int other = ipiv[k] - 1;
      const signed char held = perm[other];
      perm[other] = perm[k];
      perm[k] = held;
    }
  }

  // Forward substitution with the unit lower triangle.
  for (int k = 0; k < kN; ++k) {
    const int col = perm[k] - 1;
    at(y, k, col) = 1.0;
    for (int i = k; i < kN; ++i) {
      const double value = at(y, i, col);
      if (value != 0.0) {
        for (int row = i + 1; row < kN; ++row) at(y, row, col) -= value * at(A, row, i);
      }
    }
  }

  // Back substitution with the upper triangle. The columns are independent: row k of every column
  // in turn, so that the divisions of different columns overlap instead of waiting on each other.
  for (int k = kN - 1; k >= 0; --k) {
    for (int col = 0; col < kN; ++col) {
      if (at(y, k, col) != 0.0) {
        at(y, k, col) /= at(A, k, k);
        const double value = at(y, k, col);
        for (int i = 0; i < k; ++i) at(y, i, col) -= value * at(A, i, k);
      }
    }
  }
}
