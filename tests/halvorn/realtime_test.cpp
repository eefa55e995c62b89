// The real-time promise of step(): no heap allocation during the steps of a logging run.
// This program replaces the global allocation functions with counting ones.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <new>

#include "allocation_counter.h"
#include "halvorn/halvorn_wrapper.h"
#include "test_support.h"

using allocation_counter::allocations;
using allocation_counter::counting;

namespace {

// A moving, well-conditioned arm: the inputs change in every step.
void set_inputs(halvorn::halvorn& h, int step) {
  const double t = 0.001 * step;
  h.U.pose_desired.setIdentity();
  h.U.pose_desired.block<3, 1>(0, 3) << 0.5 + 0.05 * std::sin(t), 0.1 * std::cos(t), 0.4;
  const double angle = 0.2 * std::sin(2.0 * t);
  h.U.pose_measured.setIdentity();
  h.U.pose_measured.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  h.U.pose_measured.block<3, 1>(0, 3) << 0.51, 0.1, 0.39;
  Eigen::Matrix<double, 7, 7> a;
  for (int i = 0; i < 49; ++i) a.data()[i] = std::sin(0.3 * i + t);
  h.U.mass_matrix = a * a.transpose() * 0.1 + Eigen::Matrix<double, 7, 7>::Identity();
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 7; ++j) h.U.jacobian(i, j) = (i == j ? 1.0 : 0.0) + 0.1 * std::cos(0.7 * i + 0.3 * j + t);
  for (int j = 0; j < 7; ++j) h.U.joint_velocity[j] = 0.1 * std::sin(t + j);
  h.U.wrench_ff << 0.0, 0.0, 1.0, 0.0, 0.0, 0.0;
}

}  // namespace

TEST(RealTime, StepsOfALoggingRunAllocateNothing) {
  test_support::ScratchDir dir;
  halvorn::halvorn h;
  h.stiffness << 500, 500, 500, 30, 30, 30;
  h.damping_ratio.setConstant(0.7);
  h.torque_limit << 87, 87, 87, 87, 12, 12, 12;
  h.torque_rate_limit.setConstant(1000);
  h.velocity_ff_gain = 1.0;
  set_inputs(h, 0);
  h.initialize(true, 1200, dir.path());

  // The counter itself must see an allocation, or a zero below would prove nothing.
  counting = true;
  ::operator delete(::operator new(8));  // an explicit call, which the compiler may not elide
  counting = false;
  ASSERT_EQ(allocations, 1);
  allocations = 0;

  double watched = 0.0;
  for (int step = 0; step < 1000; ++step) {
    set_inputs(h, step);
    counting = true;
    h.step();
    // What a host watches in its cycle is read without allocating too.
    watched += h.relay_translational_on() + h.relay_rotational_on() + h.damping_blend_weight() +
               halvorn::halvorn::relay_thresholds().translational_on;
    counting = false;
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(std::isfinite(watched));
  EXPECT_EQ(h.log_index, 1000U);
  h.terminate();
}
