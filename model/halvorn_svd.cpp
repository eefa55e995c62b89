// Singular value decompositions of the damping design: Householder bidiagonalisation, explicit
// accumulation of both factors, then shifted QR sweeps with Givens rotations (6x6 and 3x7).
#include <cmath>

#include "model/halvorn_model.h"
#include "model/halvorn_svd.h"
#include "model/svd_kernels.h"

namespace {

using namespace halvorn::detail;

constexpr double kEps = 2.220446049250313e-16;     // 2^-52
constexpr double kTiny = 1.0020841800044864e-292;  // smallest normal double / eps
constexpr int kMaxSweeps = 75;                     // QR sweeps allowed without a convergence
constexpr int kLateTestSweeps = 20;                // after this many, also split against snorm

constexpr int min_of(int a, int b) { return a < b ? a : b; }
constexpr int max_of(int a, int b) { return a > b ? a : b; }

// Running maximum in which a NaN candidate never replaces the current value.
inline double max_skipping_nan(double current, double candidate) {
  return candidate > current ? candidate : current;
}

// Decomposition A = U diag(s) V^T of an N x P column-major matrix: U is N x N, V is P x P, s
// receives the min(N, P) leading values. Every element of U, s and V is written. A factor that is
// not wanted (WantU or WantV false, its pointer unused) is neither accumulated nor rotated; the
// factors never feed back into s, so s and the other factor come out bit for bit the same.
template <int N, int P, bool WantU = true, bool WantV = true>
void decompose(const double A_in[N * P], double U[N * N], double s_out[min_of(N, P)], double V[P * P]) {
  constexpr int M = min_of(P, N + 1);               // size of the bidiagonal
  constexpr int NCT = min_of(N - 1, P);             // column reflections
  constexpr int NRT = max_of(0, min_of(P - 2, N));  // row reflections

  double A[N * P];
  double s[M];
  double e[P];
  double work[N];
  for (int k = 0; k < N * P; ++k) A[k] = A_in[k];
  if constexpr (WantU) {
    for (int k = 0; k < N * N; ++k) U[k] = 0.0;
  }
  if constexpr (WantV) {
    for (int k = 0; k < P * P; ++k) V[k] = 0.0;
  }
  for (int k = 0; k < M; ++k) s[k] = 0.0;
  for (int k = 0; k < P; ++k) e[k] = 0.0;
  for (int k = 0; k < N; ++k) work[k] = 0.0;

  // Reduce A to upper bidiagonal form: s on the diagonal, e on the superdiagonal.
  for (int q = 0; q < max_of(NCT, NRT); ++q) {
    const int qq = q + N * q;  // index of A(q, q)
    if (q < NCT) {
      const double nrm = xnrm2(N - q, A, qq);
      if (nrm > 0.0) {
        s[q] = nrm;
        if (A[qq] < 0.0) s[q] = -s[q];
        if (std::fabs(s[q]) >= kTiny) {
          xscal(N - q, 1.0 / s[q], A, qq);
        } else {
          // 1/s[q] would overflow: divide element by element.
          for (int k = qq; k < qq + N - q; ++k) A[k] = A[k] / s[q];
        }
        A[qq] = A[qq] + 1.0;
        s[q] = -s[q];
      } else {
        s[q] = 0.0;
      }
    }
    for (int j = q + 1; j < P; ++j) {
      const int qj = q + N * j;
      if (q < NCT && s[q] != 0.0) {
        const double t = -(xdotc(N - q, A, qq, A, qj) / A[qq]);
        xaxpy(N - q, t, qq, A, qj);
      }
      e[j] = A[qj];
    }
    if constexpr (WantU) {
      if (q < NCT) {
        for (int k = q; k < N; ++k) U[k + N * q] = A[k + N * q];
      }
    }
    if (q < NRT) {
      const double nrm = xnrm2(P - q - 1, e, q + 1);
      if (nrm == 0.0) {
        e[q] = 0.0;
      } else {
        e[q] = nrm;
        if (e[q + 1] < 0.0) e[q] = -e[q];
        if (std::fabs(e[q]) >= kTiny) {
          xscal(P - q - 1, 1.0 / e[q], e, q + 1);
        } else {
          for (int k = q + 1; k < P; ++k) e[k] = e[k] / e[q];
        }
        e[q + 1] = e[q + 1] + 1.0;
        e[q] = -e[q];
        if (q + 1 < N) {
          for (int k = q + 1; k < N; ++k) work[k] = 0.0;
          for (int j = q + 1; j < P; ++j) {
            xaxpy(N - q - 1, e[j], A, (q + 1) + N * j, work, q + 1);
          }
          for (int j = q + 1; j < P; ++j) {
            xaxpy(N - q - 1, -e[j] / e[q + 1], work, q + 1, A, (q + 1) + N * j);
          }
        }
      }
      if constexpr (WantV) {
        for (int k = q + 1; k < P; ++k) V[k + P * q] = e[k];
      }
    }
  }

  // Complete the bidiagonal.
  if (NCT < P) s[NCT] = A[NCT + N * NCT];
  if (N < M) s[M - 1] = 0.0;
  if (NRT + 1 < M) e[NRT] = A[NRT + N * (M - 1)];
  e[M - 1] = 0.0;

  // Accumulate U from the stored column reflections, last one first.
  if constexpr (WantU) {
    for (int k = NCT; k < N; ++k) {
      for (int i = 0; i < N; ++i) U[i + N * k] = 0.0;
      U[k + N * k] = 1.0;
    }
    for (int q = NCT - 1; q >= 0; --q) {
      const int qq = q + N * q;
      if (s[q] != 0.0) {
        for (int j = q + 1; j < N; ++j) {
          const int qj = q + N * j;
          const double t = -(xdotc(N - q, U, qq, U, qj) / U[qq]);
          xaxpy(N - q, t, qq, U, qj);
        }
        for (int i = q; i < N; ++i) U[i + N * q] = -U[i + N * q];
        U[qq] = U[qq] + 1.0;
        for (int i = 0; i < q; ++i) U[i + N * q] = 0.0;
      } else {
        for (int i = 0; i < N; ++i) U[i + N * q] = 0.0;
        U[qq] = 1.0;
      }
    }
  }

  // Accumulate V from the stored row reflections. Column q holds reflection q until the columns
  // to its right have been transformed; then it becomes the unit column.
  if constexpr (WantV) {
    for (int q = P - 1; q >= 0; --q) {
      if (q < NRT && e[q] != 0.0) {
        const int qp1q = (q + 1) + P * q;  // index of V(q+1, q)
        for (int j = q + 1; j < P; ++j) {
          const int qp1j = (q + 1) + P * j;
          const double t = -(xdotc(P - q - 1, V, qp1q, V, qp1j) / V[qp1q]);
          xaxpy(P - q - 1, t, qp1q, V, qp1j);
        }
      }
      for (int i = 0; i < P; ++i) V[i + P * q] = 0.0;
      V[q + P * q] = 1.0;
    }
  }

  // Make the bidiagonal non-negative, carrying the signs into U and V.
  for (int q = 0; q < M; ++q) {
    if (s[q] != 0.0) {
      const double r = s[q] / std::fabs(s[q]);
      s[q] = std::fabs(s[q]);
      if (q + 1 < M) e[q] = e[q] / r;
      if constexpr (WantU) {
        if (q < N) xscal<N>(r, U, N * q);
      }
    }
    if (q + 1 < M && e[q] != 0.0) {
      const double r = std::fabs(e[q]) / e[q];
      e[q] = std::fabs(e[q]);
      s[q + 1] = s[q + 1] * r;
      if constexpr (WantV) xscal<P>(r, V, P * (q + 1));
    }
  }

  double snorm = 0.0;
  for (int q = 0; q < M; ++q) {
    snorm = max_skipping_nan(snorm, std::fabs(s[q]));
    snorm = max_skipping_nan(snorm, std::fabs(e[q]));
  }

  // QR iteration on the bidiagonal; mm values are not yet converged.
  int mm = M;
  int iter = 0;
  while (mm > 0 && iter < kMaxSweeps) {
    // Split at the lowest negligible superdiagonal value.
    int i = mm - 2;
    for (; i >= 0; --i) {
      const double ztest = std::fabs(e[i]);
      if (ztest <= kEps * (std::fabs(s[i]) + std::fabs(s[i + 1])) || ztest <= kTiny ||
          (iter > kLateTestSweeps && ztest <= kEps * snorm)) {
        e[i] = 0.0;
        break;
      }
    }
    int q = i + 1;

    enum class Step { deflate_last, split, sweep, converged };
    Step step;
    if (i == mm - 2) {
      step = Step::converged;
    } else {
      int k = mm - 1;
      for (; k >= q; --k) {
        const double test = (k < mm - 1 ? std::fabs(e[k]) : 0.0) + (k > q ? std::fabs(e[k - 1]) : 0.0);
        const double ztest = std::fabs(s[k]);
        if (ztest <= kEps * test || ztest <= kTiny) {
          s[k] = 0.0;
          break;
        }
      }
      if (k < q) {
        step = Step::sweep;
      } else if (k == mm - 1) {
        step = Step::deflate_last;
      } else {
        step = Step::split;
        q = k + 1;
      }
    }

    switch (step) {
      case Step::deflate_last: {
        // s[mm-1] is negligible: chase e[mm-2] up the block with rotations from the right.
        double f = e[mm - 2];
        e[mm - 2] = 0.0;
        for (int k = mm - 2; k >= q; --k) {
          double cs;
          double sn;
          xrotg(&s[k], &f, &cs, &sn);
          if (k > q) {
            f = -sn * e[k - 1];
            e[k - 1] = cs * e[k - 1];
          }
          if constexpr (WantV) xrot<P>(V, P * k, P * (mm - 1), cs, sn);
        }
        break;
      }
      case Step::split: {
        // s[q-1] is negligible: chase e[q-1] down the block with rotations from the left.
        double f = e[q - 1];
        e[q - 1] = 0.0;
        for (int k = q; k < mm; ++k) {
          double cs;
          double sn;
          xrotg(&s[k], &f, &cs, &sn);
          f = -sn * e[k];
          e[k] = cs * e[k];
          // U has only N columns; for finite input the 3x7 extra value is gone before a split
          // can occur, but a non-finite bidiagonal must not write past the end of U.
          if constexpr (WantU) {
            if (k < N) xrot<N>(U, N * k, N * (q - 1), cs, sn);
          }
        }
        break;
      }
      case Step::sweep: {
        // One implicitly shifted QR sweep over the block q .. mm-1.
        double scale = 0.0;
        scale = max_skipping_nan(scale, std::fabs(s[mm - 1]));
        scale = max_skipping_nan(scale, std::fabs(s[mm - 2]));
        scale = max_skipping_nan(scale, std::fabs(e[mm - 2]));
        scale = max_skipping_nan(scale, std::fabs(s[q]));
        scale = max_skipping_nan(scale, std::fabs(e[q]));
        const double sm = s[mm - 1] / scale;
        const double smm1 = s[mm - 2] / scale;
        const double emm1 = e[mm - 2] / scale;
        const double sq = s[q] / scale;
        const double eq = e[q] / scale;
        const double b = ((smm1 + sm) * (smm1 - sm) + emm1 * emm1) * 0.5;
        const double smemm1 = sm * emm1;
        const double h = smemm1 * smemm1;
        double shift = 0.0;
        if (b != 0.0 || h != 0.0) {
          shift = std::sqrt(b * b + h);
          if (b < 0.0) shift = -shift;
          shift = h / (b + shift);
        }
        double f = (sq + sm) * (sq - sm) + shift;
        double g = sq * eq;
        for (int k = q; k < mm - 1; ++k) {
          double cs;
          double sn;
          xrotg(&f, &g, &cs, &sn);
          if (k > q) e[k - 1] = f;
          f = cs * s[k] + sn * e[k];
          e[k] = cs * e[k] - sn * s[k];
          g = sn * s[k + 1];
          s[k + 1] = cs * s[k + 1];
          if constexpr (WantV) xrot<P>(V, P * k, P * (k + 1), cs, sn);
          xrotg(&f, &g, &cs, &sn);
          s[k] = f;
          f = cs * e[k] + sn * s[k + 1];
          s[k + 1] = -sn * e[k] + cs * s[k + 1];
          g = sn * e[k + 1];
          e[k + 1] = cs * e[k + 1];
          if constexpr (WantU) {
            if (k + 1 < N) xrot<N>(U, N * k, N * (k + 1), cs, sn);
          }
        }
        e[mm - 2] = f;
        ++iter;
        break;
      }
      case Step::converged: {
        // s[q] has converged: make it non-negative and move it below every larger value.
        if (s[q] < 0.0) {
          s[q] = -s[q];
          if constexpr (WantV) xscal<P>(-1.0, V, P * q);
        }
        while (q + 1 < M && s[q] < s[q + 1]) {
          const double temp = s[q];
          s[q] = s[q + 1];
          s[q + 1] = temp;
          if constexpr (WantV) {
            if (q + 1 < P) xswap<P>(V, P * q, P * (q + 1));
          }
          if constexpr (WantU) {
            if (q + 1 < N) xswap<N>(U, N * q, N * (q + 1));
          }
          ++q;
        }
        iter = 0;
        --mm;
        break;
      }
    }
  }

  for (int k = 0; k < min_of(N, P); ++k) s_out[k] = s[k];
}

}  // namespace

void halvornModelClass::halvorn_svd(const double A[36], double U[36], double s[6], double V[36]) {
  decompose<6, 6>(A, U, s, V);
}

void halvornModelClass::halvorn_svd_cl(const double A[21], double U[9], double s[3], double V[49]) {
  decompose<3, 7>(A, U, s, V);
}

namespace {

bool all_finite_3x7(const double A[21]) {
  for (int k = 0; k < 21; ++k) {
    if (rtIsInf(A[k]) || rtIsNaN(A[k])) return false;
  }
  return true;
}

}  // namespace

void halvorn::detail::svd_left_6x6(const double A[36], double U[36], double s[6]) {
  decompose<6, 6, true, false>(A, U, s, nullptr);
}

void halvorn::detail::singular_values_guarded_3x7(const double A[21], double s[3]) {
  if (all_finite_3x7(A)) {
    decompose<3, 7, false, false>(A, nullptr, s, nullptr);
  } else {
    for (int k = 0; k < 3; ++k) s[k] = rtNaN;
  }
}

void halvornModelClass::halvorn_svd_c(const double A[21], double U[9], double S[21], double V[49]) {
  double s[3];
  if (all_finite_3x7(A)) {
    halvorn_svd_cl(A, U, s, V);
  } else {
    for (int k = 0; k < 9; ++k) U[k] = rtNaN;
    for (int k = 0; k < 3; ++k) s[k] = rtNaN;
    for (int k = 0; k < 49; ++k) V[k] = rtNaN;
  }
  for (int k = 0; k < 21; ++k) S[k] = 0.0;
  S[0] = s[0];
  S[4] = s[1];
  S[8] = s[2];
}
