// The simulated arm: a 7-joint torque-controlled serial arm of 1 m reach modelled with KDL, its
// kinematics and joint-space dynamics, and the integration of its motion at the control rate;
// the physics backend without contact.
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
#include <vector>

#include "sim/physics/physics.h"

namespace halvorn_sim {

class Arm : public Physics {
 public:
  // substeps: equal sub-steps of the semi-implicit Euler integration in each control period.
  explicit Arm(int substeps = 2);
  Arm(const Arm&) = delete;  // the KDL solvers keep a reference to the chain
  Arm& operator=(const Arm&) = delete;

  const char* name() const override { return "kdl"; }
  void set_state(const Vector7& q, const Vector7& dq) override;
  const Vector7& q() const override { return q_; }
  const Vector7& dq() const override { return dq_; }

  void sense(ArmTerms& terms) override { compute(q_, dq_, terms); }
  void actuate(const Vector7& motor_torque, const Vector6& external_wrench) override;

  // Kinematics and dynamics at an arbitrary joint position (velocity for the Coriolis terms).
  void compute(const Vector7& q, const Vector7& dq, ArmTerms& terms) override;
  // Tool centre point pose and base-frame Jacobian only.
  void kinematics(const Vector7& q, Eigen::Matrix4d& pose, Jacobian6x7& jacobian) override;

  void link_frames(LinkFrames& frames) override;
  // No world to touch: an empty scene and never a contact.
  const std::vector<SceneBox>& scene() const override { return scene_; }
  ContactReading contact() const override { return {}; }

  int substeps() const { return substeps_; }
  void set_substeps(int substeps) { substeps_ = substeps; }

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
  std::vector<SceneBox> scene_;
  int substeps_;

  Vector7 q_ = Vector7::Zero();
  Vector7 dq_ = Vector7::Zero();
};

}  // namespace halvorn_sim

#endif
