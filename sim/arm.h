// The simulated arm: a 7-joint torque-controlled serial arm of 1 m reach modelled with KDL, its
// kinematics and joint-space dynamics, and the integration of its motion at the control rate.
#ifndef HALVORN_SIM_ARM_H
#define HALVORN_SIM_ARM_H

#include <Eigen/Core>
#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntspaceinertiamatrix.hpp>

namespace halvorn_sim {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Matrix7 = Eigen::Matrix<double, 7, 7>;
using Jacobian6x7 = Eigen::Matrix<double, 6, 7>;

// Kinematic and dynamic quantities of the arm at one joint state.
struct ArmTerms {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // tool centre point in the base frame
  Jacobian6x7 jacobian = Jacobian6x7::Zero();          // base frame, reference point at the tool centre point
  Matrix7 mass_matrix = Matrix7::Zero();               // joint-space inertia, rotor inertia included
  Vector7 coriolis = Vector7::Zero();                  // C(q, dq) dq
  Vector7 gravity = Vector7::Zero();                   // torque that holds the arm against gravity
};

class Arm {
 public:
  static constexpr int joints = 7;

  Arm();
  Arm(const Arm&) = delete;  // the KDL solvers keep a reference to the chain
  Arm& operator=(const Arm&) = delete;

  void set_state(const Vector7& q, const Vector7& dq);
  const Vector7& q() const { return q_; }
  const Vector7& dq() const { return dq_; }

  // Kinematics and dynamics at an arbitrary joint position (velocity for the Coriolis terms).
  void compute(const Vector7& q, const Vector7& dq, ArmTerms& terms);
  // Tool centre point pose and base-frame Jacobian only.
  void kinematics(const Vector7& q, Eigen::Matrix4d& pose, Jacobian6x7& jacobian);

  // Advances the joint state by dt under the motor torques (held constant over dt) and an external
  // wrench acting on the tool centre point (base frame, force first), with semi-implicit Euler in
  // `substeps` equal sub-steps. Gravity, Coriolis terms and viscous joint friction act on the arm.
  void advance(const Vector7& motor_torque, const Vector6& external_wrench, double dt, int substeps);

  // Viscous friction coefficient of each joint, Nm s/rad.
  const Vector7& friction() const { return friction_; }
  // Reflected rotor inertia of each joint's drive, kg m^2.
  const Vector7& rotor_inertia() const { return rotor_inertia_; }

 private:
  KDL::Chain chain_;
  Vector7 friction_;
  Vector7 rotor_inertia_;
  KDL::ChainFkSolverPos_recursive fk_;
  KDL::ChainJntToJacSolver jac_;
  KDL::ChainDynParam dyn_;
  // Work storage of the KDL calls, sized once.
  KDL::JntArray q_kdl_;
  KDL::JntArray dq_kdl_;
  KDL::JntArray result_kdl_;
  KDL::Jacobian jacobian_kdl_;
  KDL::JntSpaceInertiaMatrix mass_kdl_;
  ArmTerms substep_terms_;

  Vector7 q_ = Vector7::Zero();
  Vector7 dq_ = Vector7::Zero();
};

}  // namespace halvorn_sim

#endif
