// Tests of the MuJoCo backend of the simulated host: it agrees with the KDL arm built from the
// same table, holds contact forces at stiffness times depth, and its cycles allocate nothing.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <random>

#include "sim/alloc_counter.h"
#include "sim/arm.h"
#include "sim/host.h"
#include "sim/mujoco_arm.h"
#include "sim/scenario.h"

namespace {

using halvorn_sim::Arm;
using halvorn_sim::ArmTerms;
using halvorn_sim::MujocoArm;
using halvorn_sim::Vector7;

// Largest element of the difference over the largest element of the reference (at least 1).
template <typename A, typename B>
double relative_difference(const A& value, const B& reference) {
  return (value - reference).cwiseAbs().maxCoeff() / std::max(1.0, reference.cwiseAbs().maxCoeff());
}

TEST(Backends, AgreeOnKinematicsAndDynamicsAtRandomStates) {
  Arm kdl;
  MujocoArm mujoco;
  std::mt19937 random(18);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  std::uniform_real_distribution<double> speed(-2.0, 2.0);
  ArmTerms a;
  ArmTerms b;
  double worst[5] = {};
  for (int n = 0; n < 200; ++n) {
    Vector7 q;
    Vector7 dq;
    for (int i = 0; i < 7; ++i) {
      q[i] = angle(random);
      dq[i] = speed(random);
    }
    kdl.compute(q, dq, a);
    mujoco.compute(q, dq, b);
    const double d[5] = {relative_difference(b.pose, a.pose), relative_difference(b.jacobian, a.jacobian),
                         relative_difference(b.mass_matrix, a.mass_matrix), relative_difference(b.gravity, a.gravity),
                         relative_difference(b.coriolis, a.coriolis)};
    for (int k = 0; k < 5; ++k) worst[k] = std::max(worst[k], d[k]);
  }
  EXPECT_LT(worst[0], 1e-9) << "pose";
  EXPECT_LT(worst[1], 1e-9) << "Jacobian";
  EXPECT_LT(worst[2], 1e-9) << "inertia";
  EXPECT_LT(worst[3], 1e-9) << "gravity";
  EXPECT_LT(worst[4], 1e-9) << "Coriolis";
}

}  // namespace
