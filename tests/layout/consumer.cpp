// A host compiled with the Eigen settings under test: it fills the controller's records with a
// turned desired pose and a measured pose 1 cm off, steps once and checks the torques against the
// spring's closed form (stiffness times the offset in the desired pose's axes, through J = [I 0]).
#include <Eigen/Core>
#ifdef PACK_THE_RECORDS
#pragma pack(push, 8)  // a packing pragma left open around the controller's header
#endif
#include <halvorn/halvorn_wrapper.h>
#ifdef PACK_THE_RECORDS
#pragma pack(pop)
#endif

#include <cmath>
#include <cstdio>
#include <memory>

int main() {
  auto controller = std::make_unique<halvorn::halvorn>();
  Eigen::Matrix3d turn;  // a quarter turn about z: a transposed pose would turn the other way
  turn << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  const Eigen::Vector3d desired(0.3, 0.1, 0.5);
  const Eigen::Vector3d measured = desired + Eigen::Vector3d(0.01, 0.0, 0.0);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = turn;
  pose.topRightCorner<3, 1>() = desired;
  controller->U.pose_desired = pose;
  pose.topRightCorner<3, 1>() = measured;
  controller->U.pose_measured = pose;
  controller->U.mass_matrix.setIdentity();
  controller->U.jacobian.setZero();
  controller->U.jacobian.leftCols<6>().setIdentity();
  controller->stiffness << 400, 300, 200, 20, 20, 20;
  controller->damping_ratio.setConstant(0.7);
  controller->torque_limit.setConstant(100);
  controller->torque_rate_limit.setConstant(1e6);
  controller->initialize(false, 0, "");
  controller->step();

  const Eigen::Vector3d offset = turn.transpose() * (measured - desired);
  double expected[7] = {0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) expected[i] = -controller->stiffness[i] * offset[i];
  bool right = true;
  for (int i = 0; i < 7; ++i) {
    std::printf("tau[%d] = %.17g (expected %.17g)\n", i, controller->Y.tau[i], expected[i]);
    if (!(std::fabs(controller->Y.tau[i] - expected[i]) <= 1e-9)) right = false;
  }
  return right ? 0 : 1;
}
