// The 7x7 inverse with partial pivoting, against Eigen and exact cases.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <random>

#include "model/halvorn_model.h"

namespace {

using Matrix7 = Eigen::Matrix<double, 7, 7>;

Matrix7 inverse_of(const Matrix7& m) {
  Matrix7 y;
  rt_invd7x7_snf(m.data(), y.data());
  return y;
}

}  // namespace

TEST(Inverse7x7, IdentityAndPermutationsAreExact) {
  EXPECT_EQ(inverse_of(Matrix7::Identity()), Matrix7::Identity());
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    Eigen::Matrix<int, 7, 1> order;
    for (int i = 0; i < 7; ++i) order[i] = i;
    std::shuffle(order.data(), order.data() + 7, rng);
    Matrix7 p = Matrix7::Zero();
    for (int i = 0; i < 7; ++i) p(i, order[i]) = 1.0;
    EXPECT_EQ(inverse_of(p), p.transpose()) << p;
  }
}

TEST(Inverse7x7, AgreesWithEigenOnWellConditionedMatrices) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    Matrix7 m;
    for (int i = 0; i < 49; ++i) m.data()[i] = uniform(rng);
    if (trial % 2 == 0)
      m = m * m.transpose() + 0.5 * Matrix7::Identity();  // inertia-like
    else
      m += 4.0 * Matrix7::Identity();
    const double condition = m.norm() * m.inverse().norm();  // Frobenius: bounds the 2-norm one
    ASSERT_LT(condition, 1e3);
    const Matrix7 input = m;
    const Matrix7 y = inverse_of(m);
    EXPECT_EQ(m, input) << "the input is not modified";
    const Matrix7 expected = m.inverse();
    EXPECT_LE((y - expected).norm(), 1e-12 * condition * expected.norm()) << "trial " << trial;
    EXPECT_LE((m * y - Matrix7::Identity()).norm(), 1e-12 * condition);
  }
}

TEST(Inverse7x7, PivotsOnTheLargestMagnitude) {
  // Rows need swapping: without pivoting the zero leading entry would be divided.
  Matrix7 m = Matrix7::Identity();
  m.row(0).swap(m.row(3));
  m(0, 0) = 0.0;
  m(1, 0) = 2.0;
  const Matrix7 y = inverse_of(m);
  EXPECT_TRUE(y.allFinite());
  EXPECT_LE((m * y - Matrix7::Identity()).norm(), 1e-15);
}

TEST(Inverse7x7, SingularInputGivesNonFiniteEntriesOnly) {
  rt_InitInfAndNaN(8);
  Matrix7 m = Matrix7::Identity() * 2.0;
  m.col(4).setZero();
  const Matrix7 y = inverse_of(m);
  EXPECT_FALSE(y.allFinite());
  bool has_inf = false;
  for (int i = 0; i < 49; ++i) has_inf = has_inf || std::isinf(y.data()[i]);
  EXPECT_TRUE(has_inf);
}
