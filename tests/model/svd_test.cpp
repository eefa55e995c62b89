// Tests of the model's singular value decompositions (6x6 and 3x7) against closed-form answers
// and Eigen's JacobiSVD.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/halvorn_model.h"
#include "model/halvorn_svd.h"

namespace {

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Mat3x7 = Eigen::Matrix<double, 3, 7>;
using Mat3 = Eigen::Matrix<double, 3, 3>;
using Mat7 = Eigen::Matrix<double, 7, 7>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Results of one 6x6 decomposition; outputs start as NaN so that an unwritten element shows.
struct Svd6 {
  Mat6 U;
  Eigen::Matrix<double, 6, 1> s;
  Mat6 V;
};

struct Svd3x7 {
  Mat3 U;
  Eigen::Matrix<double, 3, 1> s;
  Mat7 V;
};

class SvdTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_InitInfAndNaN(8); }

  Svd6 svd6(const Mat6& A) {
    Svd6 r;
    r.U.setConstant(kNaN);
    r.s.setConstant(kNaN);
    r.V.setConstant(kNaN);
    model_.halvorn_svd(A.data(), r.U.data(), r.s.data(), r.V.data());
    return r;
  }

  Svd3x7 svd3x7(const Mat3x7& A) {
    Svd3x7 r;
    r.U.setConstant(kNaN);
    r.s.setConstant(kNaN);
    r.V.setConstant(kNaN);
    model_.halvorn_svd_cl(A.data(), r.U.data(), r.s.data(), r.V.data());
    return r;
  }

  halvornModelClass model_;
};

Mat6 reversal6() {
  Mat6 P = Mat6::Zero();
  for (int k = 0; k < 6; ++k) P(5 - k, k) = 1.0;
  return P;
}

template <typename Derived>
double orthogonality_error(const Eigen::MatrixBase<Derived>& Q) {
  using Square = Eigen::Matrix<double, Derived::ColsAtCompileTime, Derived::ColsAtCompileTime>;
  return (Q.transpose() * Q - Square::Identity()).cwiseAbs().maxCoeff();
}

template <typename Derived>
bool is_descending_non_negative(const Eigen::MatrixBase<Derived>& s) {
  for (int k = 0; k < s.size(); ++k) {
    if (!(s(k) >= 0.0)) return false;
    if (k > 0 && !(s(k - 1) >= s(k))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Closed-form 6x6 cases.

struct ClosedForm6 {
  std::string name;
  Mat6 A;
  Eigen::Matrix<double, 6, 1> s;
  Mat6 U;
  Mat6 V;
};

std::vector<ClosedForm6> closed_form_cases() {
  std::vector<ClosedForm6> cases;
  Eigen::Matrix<double, 6, 1> descending;
  descending << 6, 5, 4, 3, 2, 1;
  cases.push_back({"zero", Mat6::Zero(), Eigen::Matrix<double, 6, 1>::Zero(), Mat6::Identity(), Mat6::Identity()});
  cases.push_back(
      {"identity", Mat6::Identity(), Eigen::Matrix<double, 6, 1>::Ones(), Mat6::Identity(), Mat6::Identity()});

  Eigen::Matrix<double, 6, 1> ascending;
  ascending << 1, 2, 3, 4, 5, 6;
  cases.push_back({"ascending diagonal", ascending.asDiagonal(), descending, reversal6(), reversal6()});

  // Negative diagonal entries: the singular values stay non-negative, U takes the signs.
  Eigen::Matrix<double, 6, 1> signs;
  signs << -1, 1, -1, 1, -1, -1;
  const Mat6 negative = (signs.cwiseProduct(ascending)).asDiagonal();
  cases.push_back({"negative diagonal", negative, descending, signs.asDiagonal() * reversal6(), reversal6()});
  return cases;
}

TEST_F(SvdTest, ClosedForm6x6) {
  for (const ClosedForm6& c : closed_form_cases()) {
    SCOPED_TRACE(c.name);
    const Svd6 r = svd6(c.A);
    EXPECT_LE((r.s - c.s).cwiseAbs().maxCoeff(), 1e-15) << r.s.transpose();
    EXPECT_LE((r.U - c.U).cwiseAbs().maxCoeff(), 1e-15) << r.U;
    EXPECT_LE((r.V - c.V).cwiseAbs().maxCoeff(), 1e-15) << r.V;
  }
}

TEST_F(SvdTest, ZeroMatrix3x7) {
  const Svd3x7 r = svd3x7(Mat3x7::Zero());
  EXPECT_EQ(r.s, (Eigen::Matrix<double, 3, 1>::Zero()));
  EXPECT_EQ(r.U, Mat3::Identity());
  EXPECT_EQ(r.V, Mat7::Identity());
}

// ---------------------------------------------------------------------------------------------
// Random matrices of several kinds, checked against Eigen and against the defining identities.

enum class Kind { uniform, rank_deficient, badly_scaled, tiny_scale, huge_scale, spd };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::uniform:
      return "uniform";
    case Kind::rank_deficient:
      return "rank deficient";
    case Kind::badly_scaled:
      return "badly scaled";
    case Kind::tiny_scale:
      return "tiny scale";
    case Kind::huge_scale:
      return "huge scale";
    case Kind::spd:
      return "symmetric positive definite";
  }
  return "";
}

template <int R, int C>
Eigen::Matrix<double, R, C> random_matrix(Kind kind, std::mt19937_64& rng) {
  using Mat = Eigen::Matrix<double, R, C>;
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> exponent(-8.0, 8.0);
  auto fill = [&](auto& m) {
    for (int k = 0; k < m.size(); ++k) m.data()[k] = unit(rng);
  };
  Mat A;
  fill(A);
  switch (kind) {
    case Kind::uniform:
      break;
    case Kind::rank_deficient: {
      // Rank 1 to min(R, C) - 1, built as a product of thin factors.
      const int rank = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(R, C) - 1));
      Eigen::MatrixXd left(R, rank);
      Eigen::MatrixXd right(rank, C);
      for (int k = 0; k < left.size(); ++k) left.data()[k] = unit(rng);
      for (int k = 0; k < right.size(); ++k) right.data()[k] = unit(rng);
      A = left * right;
      break;
    }
    case Kind::badly_scaled: {
      Eigen::Matrix<double, R, 1> rows;
      Eigen::Matrix<double, C, 1> cols;
      for (int k = 0; k < R; ++k) rows(k) = std::pow(10.0, exponent(rng));
      for (int k = 0; k < C; ++k) cols(k) = std::pow(10.0, exponent(rng));
      A = rows.asDiagonal() * A * cols.asDiagonal();
      break;
    }
    case Kind::tiny_scale:
      A *= 1e-150;
      break;
    case Kind::huge_scale:
      A *= 1e150;
      break;
    case Kind::spd:
      if constexpr (R == C) A = A * A.transpose() + 1e-3 * Mat::Identity();
      break;
  }
  return A;
}

TEST_F(SvdTest, Random6x6AgreesWithEigen) {
  std::mt19937_64 rng(20240611);
  const Kind kinds[] = {Kind::uniform,    Kind::rank_deficient, Kind::badly_scaled,
                        Kind::tiny_scale, Kind::huge_scale,     Kind::spd};
  for (Kind kind : kinds) {
    for (int trial = 0; trial < 60; ++trial) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " #" + std::to_string(trial));
      const Mat6 A = random_matrix<6, 6>(kind, rng);
      const Svd6 r = svd6(A);
      const Eigen::JacobiSVD<Mat6> reference(A);
      const double smax = reference.singularValues()(0);

      ASSERT_TRUE(is_descending_non_negative(r.s)) << r.s.transpose();
      EXPECT_LE((r.s - reference.singularValues()).cwiseAbs().maxCoeff(), 1e-12 * smax)
          << r.s.transpose() << "\n"
          << reference.singularValues().transpose();
      EXPECT_LE(orthogonality_error(r.U), 1e-12);
      EXPECT_LE(orthogonality_error(r.V), 1e-12);
      const Mat6 rebuilt = r.U * r.s.asDiagonal() * r.V.transpose();
      EXPECT_LE((rebuilt - A).norm(), 1e-12 * A.norm());
    }
  }
}

TEST_F(SvdTest, Random3x7AgreesWithEigen) {
  std::mt19937_64 rng(977);
  const Kind kinds[] = {Kind::uniform, Kind::rank_deficient, Kind::badly_scaled, Kind::tiny_scale, Kind::huge_scale};
  for (Kind kind : kinds) {
    for (int trial = 0; trial < 60; ++trial) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " #" + std::to_string(trial));
      const Mat3x7 A = random_matrix<3, 7>(kind, rng);
      const Svd3x7 r = svd3x7(A);
      const Eigen::JacobiSVD<Mat3x7> reference(A);
      const double smax = reference.singularValues()(0);

      ASSERT_TRUE(is_descending_non_negative(r.s)) << r.s.transpose();
      EXPECT_LE((r.s - reference.singularValues()).cwiseAbs().maxCoeff(), 1e-12 * smax)
          << r.s.transpose() << "\n"
          << reference.singularValues().transpose();
      EXPECT_LE(orthogonality_error(r.U), 1e-12);
      EXPECT_LE(orthogonality_error(r.V), 1e-12);

      // The guarded entry gives the same factors and the singular values on the diagonal of S.
      Mat3 Uc;
      Mat3x7 S;
      Mat7 Vc;
      Uc.setConstant(kNaN);
      S.setConstant(kNaN);
      Vc.setConstant(kNaN);
      model_.halvorn_svd_c(A.data(), Uc.data(), S.data(), Vc.data());
      EXPECT_EQ(Uc, r.U);
      EXPECT_EQ(Vc, r.V);
      Mat3x7 expected_S = Mat3x7::Zero();
      for (int k = 0; k < 3; ++k) expected_S(k, k) = r.s(k);
      EXPECT_EQ(S, expected_S);

      const Mat3x7 rebuilt = Uc * S * Vc.transpose();
      EXPECT_LE((rebuilt - A).norm(), 1e-12 * A.norm());

      if (kind != Kind::rank_deficient) {
        // Full row rank: the first three columns of V span the row space, the last four the
        // null space.
        const auto row_basis = Vc.leftCols<3>();
        EXPECT_LE((A * Vc.rightCols<4>()).norm(), 1e-12 * A.norm());
        EXPECT_LE((A.transpose() - row_basis * (row_basis.transpose() * A.transpose())).norm(), 1e-12 * A.norm());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Non-finite input to the guarded 3x7 entry.

// Same bits, or NaN in both: the sign and payload of a NaN depend on the compiler's operand order.
bool same_values(const double* a, const double* b, int n) {
  for (int k = 0; k < n; ++k) {
    if (std::isnan(a[k]) && std::isnan(b[k])) continue;
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return false;
  }
  return true;
}

// The damping design calls the forms without the factors it does not read, side by side; they must
// give the same bits as the full routines, for every kind of input including non-finite ones.
TEST_F(SvdTest, PartialFormsMatchTheFullRoutinesBitForBit) {
  std::mt19937_64 rng(4242);
  const Kind kinds[] = {Kind::uniform,    Kind::rank_deficient, Kind::badly_scaled,
                        Kind::tiny_scale, Kind::huge_scale,     Kind::spd};
  halvornModelClass model;
  for (Kind kind : kinds) {
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " #" + std::to_string(trial));
      Mat6 A6 = random_matrix<6, 6>(kind, rng);
      Mat3x7 A37 = random_matrix<3, 7>(kind == Kind::spd ? Kind::uniform : kind, rng);
      if (trial == 0) A37(1, 4) = kNaN;
      if (trial == 1) A37(2, 6) = -kInf;
      if (trial == 2) A6(3, 3) = kNaN;  // the full routine has no guard; neither has the partial one

      double U_full[36], s_full[6], V_full[36], U_part[36], s_part[6];
      model.halvorn_svd(A6.data(), U_full, s_full, V_full);
      halvorn::detail::svd_left_6x6(A6.data(), U_part, s_part);
      EXPECT_TRUE(same_values(U_full, U_part, 36));
      EXPECT_TRUE(same_values(s_full, s_part, 6));

      double U3[9], S3[21], V7[49], s3[3];
      model.halvorn_svd_c(A37.data(), U3, S3, V7);
      halvorn::detail::singular_values_guarded_3x7(A37.data(), s3);
      const double diagonal[3] = {S3[0], S3[4], S3[8]};
      EXPECT_TRUE(same_values(diagonal, s3, 3));

      // The three decompositions side by side, as the damping design runs them; the second 3x7 is
      // the first one's rows in reverse order (its own NaN and infinity where the first has them).
      // Only the guarded 6x6 result is comparable for a non-finite A6: then U and s are NaN.
      const Mat3x7 B37 = A37.colwise().reverse();
      double U_side[36], s_side[6], s_a[3], s_b[3], s_b_alone[3];
      halvorn::detail::decompose_for_damping(A6.data(), U_side, s_side, A37.data(), s_a, B37.data(), s_b);
      halvorn::detail::singular_values_guarded_3x7(B37.data(), s_b_alone);
      if (A6.allFinite()) {
        EXPECT_TRUE(same_values(U_full, U_side, 36));
        EXPECT_TRUE(same_values(s_full, s_side, 6));
      } else {
        EXPECT_TRUE(std::all_of(U_side, U_side + 36, [](double x) { return std::isnan(x); }));
        EXPECT_TRUE(std::all_of(s_side, s_side + 6, [](double x) { return std::isnan(x); }));
      }
      EXPECT_TRUE(same_values(s3, s_a, 3));
      EXPECT_TRUE(same_values(s_b_alone, s_b, 3));
    }
  }
}

TEST_F(SvdTest, NonFiniteInputGivesNaNFactors) {
  struct Case {
    const char* name;
    int index;
    double value;
  };
  const Case cases[] = {
      {"NaN first", 0, kNaN}, {"NaN last", 20, kNaN},    {"+inf middle", 10, kInf},
      {"-inf", 5, -kInf},     {"rtNaN", 13, rtGetNaN()},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mat3x7 A = random_matrix<3, 7>(Kind::uniform, rng);
    A.data()[c.index] = c.value;
    Mat3 U;
    Mat3x7 S;
    Mat7 V;
    U.setConstant(7.0);
    S.setConstant(7.0);
    V.setConstant(7.0);
    model_.halvorn_svd_c(A.data(), U.data(), S.data(), V.data());
    EXPECT_TRUE(U.array().isNaN().all()) << U;
    EXPECT_TRUE(V.array().isNaN().all()) << V;
    for (int col = 0; col < 7; ++col) {
      for (int row = 0; row < 3; ++row) {
        if (row == col) {
          EXPECT_TRUE(std::isnan(S(row, col))) << row;
        } else {
          EXPECT_EQ(S(row, col), 0.0) << row << "," << col;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Entries of order 1e-300: every superdiagonal value of the bidiagonal form is below the
// underflow threshold, so each value converges at once without a QR sweep and the result is the
// absolute diagonal of the bidiagonal form, sorted. The bidiagonal form is computed here
// independently with Eigen's Householder reflections, on the unscaled matrix.

template <int R, int C>
Eigen::VectorXd bidiagonal_diagonal(const Eigen::Matrix<double, R, C>& A) {
  Eigen::MatrixXd B = A;
  Eigen::VectorXd workspace(std::max(R, C));
  Eigen::VectorXd d(std::min(R, C));
  for (int k = 0; k < std::min(R, C); ++k) {
    if (k < R - 1) {
      Eigen::VectorXd essential(R - k - 1);
      double tau;
      double beta;
      B.col(k).tail(R - k).makeHouseholder(essential, tau, beta);
      B.block(k, k, R - k, C - k).applyHouseholderOnTheLeft(essential, tau, workspace.data());
    }
    d(k) = B(k, k);
    if (k < C - 2) {
      Eigen::VectorXd essential(C - k - 2);
      double tau;
      double beta;
      B.row(k).segment(k + 1, C - k - 1).makeHouseholder(essential, tau, beta);
      B.block(k, k + 1, R - k, C - k - 1).applyHouseholderOnTheRight(essential, tau, workspace.data());
    }
  }
  return d;
}

Eigen::VectorXd sorted_absolute_descending(Eigen::VectorXd d) {
  d = d.cwiseAbs();
  std::sort(d.data(), d.data() + d.size(), [](double a, double b) { return a > b; });
  return d;
}

TEST_F(SvdTest, EntriesNearUnderflowConvergeWithoutSweep) {
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    {
      const Mat6 B = random_matrix<6, 6>(Kind::uniform, rng);
      const Mat6 A = 1e-300 * B;
      const Svd6 r = svd6(A);
      const Eigen::VectorXd expected = 1e-300 * sorted_absolute_descending(bidiagonal_diagonal(B));
      EXPECT_LE((r.s - expected).cwiseAbs().maxCoeff(), 1e-12 * expected(0)) << r.s.transpose() << "\n"
                                                                             << expected.transpose();
      // The bidiagonal diagonal is not the set of singular values: a sweep would have changed it.
      const Eigen::JacobiSVD<Mat6> reference(B);
      EXPECT_GT((1e300 * r.s - reference.singularValues()).cwiseAbs().maxCoeff(), 1e-6);
      EXPECT_LE(orthogonality_error(r.U), 1e-12);
      EXPECT_LE(orthogonality_error(r.V), 1e-12);
    }
    {
      const Mat3x7 B = random_matrix<3, 7>(Kind::uniform, rng);
      const Svd3x7 r = svd3x7(1e-300 * B);
      const Eigen::VectorXd expected = 1e-300 * sorted_absolute_descending(bidiagonal_diagonal(B));
      EXPECT_LE((r.s - expected).cwiseAbs().maxCoeff(), 1e-12 * expected(0)) << r.s.transpose() << "\n"
                                                                             << expected.transpose();
      EXPECT_LE(orthogonality_error(r.U), 1e-12);
      EXPECT_LE(orthogonality_error(r.V), 1e-12);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inputs whose bidiagonal form becomes non-finite: the extra internal value of the 3x7 case can
// then survive into a split, whose rotations must stay within the three columns of U. U sits in
// a larger buffer here so that a write past its end shows in the guard elements.

TEST_F(SvdTest, NonFiniteBidiagonalStaysWithinU) {
  constexpr double kGuard = 12345.0;
  const double unguarded_inputs[][21] = {
      // Non-finite entries given to the unguarded entry directly.
      {kInf, -kInf, 0, 0, 0, -kInf, -1, 0, kInf, 1e-300, -1, kInf, kInf, -1, -1, 0, 1e-300, 2.5, 1e300, -1, kInf},
      // Finite entries near overflow: the reflections overflow inside.
      {1e300, 1e308, 1,     3e307, 0,     -1e308, 1e300, 0,      -1e308, 2.5, -1e308,
       1e300, 3e307, 1e308, 0,     1e300, 1,      1e308, -1e308, 1e308,  0},
  };
  for (const auto& input : unguarded_inputs) {
    double U[9 + 12];
    double s[3];
    double V[49];
    std::fill(std::begin(U), std::end(U), kGuard);
    model_.halvorn_svd_cl(input, U, s, V);
    for (int k = 9; k < 21; ++k) EXPECT_EQ(U[k], kGuard) << "written past U at " << k;

    double S[21];
    std::fill(std::begin(U), std::end(U), kGuard);
    model_.halvorn_svd_c(input, U, S, V);
    for (int k = 9; k < 21; ++k) EXPECT_EQ(U[k], kGuard) << "written past U at " << k;
  }
}

// A NaN given to the unguarded 6x6 entry keeps every sweep from converging: the sweep limit ends
// the iteration and every output is still written.
TEST_F(SvdTest, NaNInput6x6EndsAtSweepLimit) {
  Mat6 A = Mat6::Identity();
  A(2, 3) = kNaN;
  Mat6 U;
  Eigen::Matrix<double, 6, 1> s;
  Mat6 V;
  constexpr double kUnwritten = 12345.0;
  U.setConstant(kUnwritten);
  s.setConstant(kUnwritten);
  V.setConstant(kUnwritten);
  model_.halvorn_svd(A.data(), U.data(), s.data(), V.data());
  EXPECT_FALSE((U.array() == kUnwritten).any());
  EXPECT_FALSE((s.array() == kUnwritten).any());
  EXPECT_FALSE((V.array() == kUnwritten).any());
  EXPECT_TRUE(s.array().isNaN().any()) << s.transpose();
}

}  // namespace
