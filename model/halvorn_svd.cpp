// Singular value decompositions of the damping design: Householder bidiagonalisation, explicit
// accumulation of both factors, then shifted QR sweeps with Givens rotations (6x6 and 3x7).
#include "model/halvorn_svd.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "model/halvorn_matrix.h"
#include "model/halvorn_model.h"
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
inline double max_skipping_nan(double current, double candidate) { return candidate > current ? candidate : current; }

// What one pass of the QR iteration does with the lowest unconverged block q .. mm-1.
enum class QrStep {
  deflate_last,  // s[mm-1] is negligible: rotate e[mm-2] away from the right
  split,         // s[q-1] is negligible: rotate e[q-1] away from the left
  sweep,         // nothing is negligible: one shifted QR sweep
  settle,        // e[mm-2] is negligible: s[mm-1] has converged
};

// The working storage and the steps of one decomposition A = U diag(s) V^T of an N x P
// column-major matrix: A is reduced to the upper bidiagonal (s on the diagonal, e on the
// superdiagonal), which the QR iteration then drives to diagonal form. U is N x N, V is P x P. A
// factor that is not wanted (WantU or WantV false) is neither accumulated nor rotated; the factors
// never feed back into s, so s and the other factor come out bit for bit the same. The factors are
// held here, beside s and e, and copied out at the end: a store into them then cannot alias s or e,
// and the rotations keep those in registers.
template <int N, int P, bool WantU, bool WantV>
struct Decomposition {
  static constexpr int M = min_of(P, N + 1);               // size of the bidiagonal
  static constexpr int NCT = min_of(N - 1, P);             // column reflections
  static constexpr int NRT = max_of(0, min_of(P - 2, N));  // row reflections

  double A[N * P];
  double s[M];
  double e[P];
  double work[N];
  double U[WantU ? N * N : 1];
  double V[WantV ? P * P : 1];

  // Copies A_in and zeroes the factors and the working storage.
  explicit Decomposition(const double* A_in) {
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
  }

  // Householder reduction to upper bidiagonal form; reflection q's vectors stay in column q of A
  // (for U) and in e (for V, stored into column q of V). The step number is a template argument, so
  // that every loop of a step has a length the compiler knows and can unroll.
  static constexpr int kReductionSteps = max_of(NCT, NRT);

  void bidiagonalise() {
    reduce(std::make_integer_sequence<int, kReductionSteps>{});
    complete_bidiagonal();
  }

  template <int... q>
  void reduce(std::integer_sequence<int, q...>) {
    (reduction_step<q>(), ...);
  }

  // Step q of the reduction: column reflection q, then row reflection q, each where there is one.
  template <int q>
  void reduction_step() {
    reduction_stage<q, 0>();
    reduction_stage<q, 1>();
    reduction_stage<q, 2>();
  }

  // Stage 0, 1 or 2 of step q: the column reflection; its application to the columns on the right;
  // the row reflection. Side-by-side reductions take turns stage by stage, and run to the longest:
  // a step past a decomposition's last one does nothing.
  template <int q, int stage>
  void reduction_stage() {
    if constexpr (q >= kReductionSteps) {
      return;
    } else if constexpr (stage == 0) {
      if constexpr (q < NCT) reflect_column<q>();
    } else if constexpr (stage == 1) {
      reflect_columns_right_of<q>();
      if constexpr (WantU && q < NCT) {
        for (int k = q; k < N; ++k) U[k + N * q] = A[k + N * q];
      }
    } else if constexpr (q < NRT) {
      reflect_row<q>();
      if constexpr (WantV) {
        for (int k = q + 1; k < P; ++k) V[k + P * q] = e[k];
      }
    }
  }

  // The reflection that zeroes A(q+1 .. N-1, q): s[q] becomes the diagonal value, column q the
  // reflection's vector with its pivot raised by 1.
  template <int q>
  void reflect_column() {
    const int qq = q + N * q;  // index of A(q, q)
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

  // Applies column reflection q (when there is one) to the columns right of q, and takes row q of
  // the result into e.
  template <int q>
  void reflect_columns_right_of() {
    const int qq = q + N * q;
    for (int j = q + 1; j < P; ++j) {
      const int qj = q + N * j;
      if (q < NCT && s[q] != 0.0) {
        const double t = -(xdotc(N - q, A, qq, A, qj) / A[qq]);
        xaxpy(N - q, t, qq, A, qj);
      }
      e[j] = A[qj];
    }
  }

  // The reflection from the right that zeroes e[q+2 .. P-1]: e[q] becomes the superdiagonal value,
  // and the rows below q are reflected with it.
  template <int q>
  void reflect_row() {
    const double nrm = xnrm2(P - q - 1, e, q + 1);
    if (nrm == 0.0) {
      e[q] = 0.0;
      return;
    }
    e[q] = nrm;
    if (e[q + 1] < 0.0) e[q] = -e[q];
    if (std::fabs(e[q]) >= kTiny) {
      xscal(P - q - 1, 1.0 / e[q], e, q + 1);
    } else {
      for (int k = q + 1; k < P; ++k) e[k] = e[k] / e[q];
    }
    e[q + 1] = e[q + 1] + 1.0;
    e[q] = -e[q];
    if constexpr (q + 1 < N) {
      for (int k = q + 1; k < N; ++k) work[k] = 0.0;
      for (int j = q + 1; j < P; ++j) {
        xaxpy(N - q - 1, e[j], A, (q + 1) + N * j, work, q + 1);
      }
      for (int j = q + 1; j < P; ++j) {
        xaxpy(N - q - 1, -e[j] / e[q + 1], work, q + 1, A, (q + 1) + N * j);
      }
    }
  }

  // The values that no reflection has set: the last diagonal and superdiagonal ones.
  void complete_bidiagonal() {
    if (NCT < P) s[NCT] = A[NCT + N * NCT];
    if (N < M) s[M - 1] = 0.0;
    if (NRT + 1 < M) e[NRT] = A[NRT + N * (M - 1)];
    e[M - 1] = 0.0;
  }

  // U from the stored column reflections, last one first.
  void accumulate_u() {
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

  // V from the stored row reflections. Column q holds reflection q until the columns to its right
  // have been transformed; then it becomes the unit column.
  void accumulate_v() {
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

  // Makes the bidiagonal non-negative, carrying the signs into U and V.
  void make_non_negative() {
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
  }

  // The largest magnitude on the bidiagonal, NaN values passed over.
  double bidiagonal_norm() const {
    double snorm = 0.0;
    for (int q = 0; q < M; ++q) {
      snorm = max_skipping_nan(snorm, std::fabs(s[q]));
      snorm = max_skipping_nan(snorm, std::fabs(e[q]));
    }
    return snorm;
  }

  // Everything before the QR iteration: the bidiagonal, the wanted factors, the signs.
  void prepare() {
    bidiagonalise();
    prepare_after_reduction();
  }

  void prepare_after_reduction() {
    if constexpr (WantU) accumulate_u();
    if constexpr (WantV) accumulate_v();
    make_non_negative();
    start_iteration();
  }

  // QR iteration on the bidiagonal; mm values are not yet converged. Each pass splits off the
  // lowest block and deflates, splits, sweeps or settles it.
  double snorm = 0.0;
  int mm = M;
  int iter = 0;

  void start_iteration() {
    snorm = bidiagonal_norm();
    mm = M;
    iter = 0;
  }

  // A shifted QR sweep in progress over the block sweep_q .. sweep_last: the index of its next
  // rotation, and the values f and g that one rotation hands to the next.
  bool sweeping = false;
  int sweep_q = 0;
  int sweep_last = 0;
  int sweep_k = 0;
  double sweep_f = 0.0;
  double sweep_g = 0.0;

  bool iterating() const { return sweeping || (mm > 0 && iter < kMaxSweeps); }

  // One step of the QR iteration: the next rotation of a sweep in progress, or else the next pass.
  // Side by side, decompositions take turns rotation by rotation; inlined into the loop that takes
  // the turns, which saves a call per rotation (about 1 % of a control step).
  [[gnu::always_inline]] void advance() {
    if (sweeping) {
      sweep_rotation();
    } else {
      start_pass();
    }
  }

  // Splits off the lowest block and deflates, splits or settles it, or starts a sweep over it.
  void start_pass() {
    const int i = split_superdiagonal(mm, iter, snorm);
    int q = i + 1;
    switch (choose_step(i, mm, q)) {
      case QrStep::deflate_last:
        deflate_last(q, mm);
        break;
      case QrStep::split:
        split(q, mm);
        break;
      case QrStep::sweep:
        start_sweep(q, mm);
        break;
      case QrStep::settle:
        settle(q);
        iter = 0;
        --mm;
        break;
    }
  }

  // The min(N, P) leading values, and the wanted factors.
  void finish(double* s_out, double* U_out = nullptr, double* V_out = nullptr) const {
    for (int k = 0; k < min_of(N, P); ++k) s_out[k] = s[k];
    if constexpr (WantU) {
      for (int k = 0; k < N * N; ++k) U_out[k] = U[k];
    }
    if constexpr (WantV) {
      for (int k = 0; k < P * P; ++k) V_out[k] = V[k];
    }
  }

  // Zeroes the lowest negligible superdiagonal value above mm-1 and returns its index; -1 when
  // there is none. After kLateTestSweeps sweeps a value is also negligible against snorm.
  int split_superdiagonal(int mm, int iter, double snorm) {
    int i = mm - 2;
    for (; i >= 0; --i) {
      const double ztest = std::fabs(e[i]);
      if (ztest <= kEps * (std::fabs(s[i]) + std::fabs(s[i + 1])) || ztest <= kTiny ||
          (iter > kLateTestSweeps && ztest <= kEps * snorm)) {
        e[i] = 0.0;
        break;
      }
    }
    return i;
  }

  // The step for the block q .. mm-1 below split point i. Zeroes the lowest negligible diagonal
  // value of the block, if any; for a split, q moves to just below it.
  QrStep choose_step(int i, int mm, int& q) {
    if (i == mm - 2) return QrStep::settle;
    int k = mm - 1;
    for (; k >= q; --k) {
      const double test = (k < mm - 1 ? std::fabs(e[k]) : 0.0) + (k > q ? std::fabs(e[k - 1]) : 0.0);
      const double ztest = std::fabs(s[k]);
      if (ztest <= kEps * test || ztest <= kTiny) {
        s[k] = 0.0;
        break;
      }
    }
    if (k < q) return QrStep::sweep;
    if (k == mm - 1) return QrStep::deflate_last;
    q = k + 1;
    return QrStep::split;
  }

  // s[mm-1] is negligible: chases e[mm-2] up the block with rotations from the right.
  void deflate_last(int q, int mm) {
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
  }

  // s[q-1] is negligible: chases e[q-1] down the block with rotations from the left.
  void split(int q, int mm) {
    double f = e[q - 1];
    e[q - 1] = 0.0;
    for (int k = q; k < mm; ++k) {
      double cs;
      double sn;
      xrotg(&s[k], &f, &cs, &sn);
      f = -sn * e[k];
      e[k] = cs * e[k];
      // U has only N columns; for finite input the 3x7 extra value is gone before a split can
      // occur, but a non-finite bidiagonal must not write past the end of U.
      if constexpr (WantU) {
        if (k < N) xrot<N>(U, N * k, N * (q - 1), cs, sn);
      }
    }
  }

  // Starts one implicitly shifted QR sweep over the block q .. mm-1 (q < mm-1), the shift taken from
  // its trailing 2x2 and every value scaled by the block's largest magnitude first.
  void start_sweep(int q, int mm) {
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
    sweep_f = (sq + sm) * (sq - sm) + shift;
    sweep_g = sq * eq;
    sweep_q = q;
    sweep_last = mm - 1;
    sweep_k = q;
    sweeping = true;
  }

  // Rotation k of the sweep: from the right on columns k, k+1, then from the left on rows k, k+1.
  // After the last one the sweep is done.
  void sweep_rotation() {
    const int k = sweep_k;
    double f = sweep_f;
    double g = sweep_g;
    double cs;
    double sn;
    xrotg(&f, &g, &cs, &sn);
    if (k > sweep_q) e[k - 1] = f;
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
    sweep_f = f;
    sweep_g = g;
    sweep_k = k + 1;
    if (sweep_k == sweep_last) {
      e[sweep_last - 1] = f;
      sweeping = false;
      ++iter;
    }
  }

  // s[q] has converged: makes it non-negative and moves it below every larger value.
  void settle(int q) {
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
  }
};

// Decomposition A = U diag(s) V^T of an N x P column-major matrix; s receives the min(N, P)
// leading values. Every element of U, s and V is written.
template <int N, int P, bool WantU = true, bool WantV = true>
void decompose(const double A[N * P], double U[N * N], double s[min_of(N, P)], double V[P * P]) {
  Decomposition<N, P, WantU, WantV> d(A);
  d.prepare();
  while (d.iterating()) d.advance();
  d.finish(s, U, V);
}

// Each stage of reduction step q of each decomposition in turn, for every q.
template <int... q, typename... Decompositions>
void reduce_side_by_side(std::integer_sequence<int, q...>, Decompositions&... d) {
  auto step = [&](auto step_number) {
    constexpr int n = decltype(step_number)::value;
    (d.template reduction_stage<n, 0>(), ...);
    (d.template reduction_stage<n, 1>(), ...);
    (d.template reduction_stage<n, 2>(), ...);
  };
  (step(std::integral_constant<int, q>{}), ...);
}

// Prepares independent decompositions for their QR iterations, each stage of reduction step q of
// each in turn.
template <typename... Decompositions>
void prepare_side_by_side(Decompositions&... d) {
  constexpr int steps = std::max({Decompositions::kReductionSteps...});
  reduce_side_by_side(std::make_integer_sequence<int, steps>{}, d...);
  (d.complete_bidiagonal(), ...);
  (d.prepare_after_reduction(), ...);
}

// The QR iterations of independent decompositions, one step of each in turn (a rotation of a sweep,
// or a whole pass of another kind): each keeps its own order of operations, and the processor
// overlaps their chains of divisions and square roots, which are close together in the code.
template <typename... Decompositions>
void iterate_side_by_side(Decompositions&... d) {
  bool any = true;
  while (any) {
    any = false;
    ((d.iterating() ? (d.advance(), any = true) : false), ...);
  }
}

}  // namespace

void halvornModelClass::halvorn_svd(const double A[36], double U[36], double s[6], double V[36]) {
  decompose<6, 6>(A, U, s, V);
}

void halvornModelClass::halvorn_svd_cl(const double A[21], double U[9], double s[3], double V[49]) {
  decompose<3, 7>(A, U, s, V);
}

void halvorn::detail::svd_left_6x6(const double A[36], double U[36], double s[6]) {
  decompose<6, 6, true, false>(A, U, s, nullptr);
}

void halvorn::detail::singular_values_guarded_3x7(const double A[21], double s[3]) {
  if (all_finite<21>(A)) {
    decompose<3, 7, false, false>(A, nullptr, s, nullptr);
  } else {
    for (int k = 0; k < 3; ++k) s[k] = rtNaN;
  }
}

void halvorn::detail::decompose_for_damping(const double li[36], double U[36], double s[6], const double a[21],
                                            double s_a[3], const double b[21], double s_b[3]) {
  const bool li_finite = all_finite<36>(li);
  if (li_finite && all_finite<21>(a) && all_finite<21>(b)) {
    Decomposition<6, 6, true, false> d_li(li);
    Decomposition<3, 7, false, false> d_a(a);
    Decomposition<3, 7, false, false> d_b(b);
    prepare_side_by_side(d_li, d_a, d_b);
    iterate_side_by_side(d_li, d_a, d_b);
    d_li.finish(s, U);
    d_a.finish(s_a);
    d_b.finish(s_b);
    return;
  }
  if (li_finite) {
    svd_left_6x6(li, U, s);
  } else {
    for (int k = 0; k < 36; ++k) U[k] = rtNaN;
    for (int k = 0; k < 6; ++k) s[k] = rtNaN;
  }
  singular_values_guarded_3x7(a, s_a);
  singular_values_guarded_3x7(b, s_b);
}

void halvornModelClass::halvorn_svd_c(const double A[21], double U[9], double S[21], double V[49]) {
  double s[3];
  if (all_finite<21>(A)) {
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
