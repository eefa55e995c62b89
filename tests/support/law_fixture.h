// Model inputs of the worked examples of the control law, and a guard that restores the shared
// parameter record after a test has changed it.
#ifndef HALVORN_TESTS_MODEL_LAW_FIXTURE_H
#define HALVORN_TESTS_MODEL_LAW_FIXTURE_H

#include <Eigen/Core>

#include "model/halvorn_model.h"

namespace law_fixture {

using Matrix4 = Eigen::Matrix4d;
using Matrix3 = Eigen::Matrix3d;
using Vector3 = Eigen::Vector3d;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

// Restores halvorn_P when the test ends, whatever the test stored into it.
class ParameterGuard {
 public:
  ParameterGuard() : saved_(halvornModelClass::halvorn_P) {}
  ~ParameterGuard() { halvornModelClass::halvorn_P = saved_; }
  ParameterGuard(const ParameterGuard&) = delete;
  ParameterGuard& operator=(const ParameterGuard&) = delete;

 private:
  P_halvorn_T saved_;
};

inline Matrix4 pose(const Matrix3& rotation, const Vector3& translation) {
  Matrix4 t = Matrix4::Identity();
  t.topLeftCorner<3, 3>() = rotation;
  t.topRightCorner<3, 1>() = translation;
  return t;
}

// Copies a matrix expression into a column-major array of the model.
template <typename Derived>
void store(const Eigen::MatrixBase<Derived>& m, double* destination) {
  const typename Derived::PlainObject plain = m;
  for (Eigen::Index i = 0; i < plain.size(); ++i) destination[i] = plain.data()[i];
}

template <int Rows, int Cols>
Eigen::Matrix<double, Rows, Cols> load(const double* source) {
  return Eigen::Map<const Eigen::Matrix<double, Rows, Cols>>(source);
}

inline Matrix6 as_matrix6(const double* x) { return load<6, 6>(x); }
inline Vector6 as_vector6(const double* x) { return load<6, 1>(x); }
inline Matrix3 as_matrix3(const double* x) { return load<3, 3>(x); }
inline Vector3 as_vector3(const double* x) { return load<3, 1>(x); }

// The whole-law example: identity poses, M = I, J = [I 0], stiffness (400, 400, 400, 25, 25, 25),
// damping ratios 0.7, no velocity, no feed-forward, torque limit 100 and rate limit 1000 per joint.
inline void set_example_inputs(ExtU_halvorn_T& u) {
  u = ExtU_halvorn_T();
  store(Matrix4::Identity(), u.pose_desired);
  store(Matrix4::Identity(), u.pose_measured);
  store(Eigen::Matrix<double, 7, 7>::Identity(), u.mass_matrix);
  Eigen::Matrix<double, 6, 7> jacobian = Eigen::Matrix<double, 6, 7>::Zero();
  jacobian.leftCols<6>() = Matrix6::Identity();
  store(jacobian, u.jacobian);
  const double stiffness[6] = {400, 400, 400, 25, 25, 25};
  for (int i = 0; i < 6; ++i) {
    u.stiffness[i] = stiffness[i];
    u.damping_ratio[i] = 0.7;
  }
  for (int i = 0; i < 7; ++i) {
    u.torque_limit[i] = 100.0;
    u.torque_rate_limit[i] = 1000.0;
  }
  u.velocity_ff_gain = 1.0;
}

// A model initialised with the example inputs.
struct ExampleModel {
  ExampleModel() {
    set_example_inputs(model.halvorn_U);
    model.initialize();
  }
  halvornModelClass model;
};

}  // namespace law_fixture

#endif
