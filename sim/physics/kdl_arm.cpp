// The simulated 7-joint arm on KDL: its chain built from the arm's table, the kinematic and
// dynamic terms from KDL, and the semi-implicit Euler integration of the joint motion.
#include "sim/physics/kdl_arm.h"

#include <Eigen/Cholesky>
#include <kdl/frames.hpp>
#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>

#include "sim/physics/arm_model.h"

namespace halvorn_sim {

namespace {

// The inertia of a segment is expressed in its tip frame.
KDL::RigidBodyInertia cylinder(double mass, double length, double radius, double com_back) {
  const CylinderInertia inertia = cylinder_inertia(mass, length, radius);
  return KDL::RigidBodyInertia(mass, KDL::Vector(0.0, 0.0, -com_back),
                               KDL::RotationalInertia(inertia.across, inertia.across, inertia.along, 0.0, 0.0, 0.0));
}

KDL::Chain build_chain() {
  KDL::Chain chain;
  for (const LinkData& link : kArmLinks) {
    // The rotor inertia rides on the joint, so that KDL adds it to the diagonal of the mass matrix.
    KDL::Joint joint(link.axis == 'z' ? KDL::Joint::RotZ : KDL::Joint::RotY, 1.0, 0.0, link.rotor_inertia);
    chain.addSegment(KDL::Segment(joint, KDL::Frame(KDL::Vector(0.0, 0.0, link.length)),
                                  cylinder(link.mass, link.length, link.radius, link.com_back)));
  }
  chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), KDL::Frame(KDL::Vector(0.0, 0.0, kToolLength)),
                                cylinder(kToolMass, kToolLength, kToolRadius, 0.5 * kToolLength)));
  return chain;
}

}  // namespace

Arm::Arm(int substeps)
    : chain_(build_chain()),
      fk_(chain_),
      jac_(chain_),
      dyn_(chain_, KDL::Vector(0.0, 0.0, -kGravity)),
      q_kdl_(joints),
      dq_kdl_(joints),
      result_kdl_(joints),
      jacobian_kdl_(joints),
      mass_kdl_(joints),
      substeps_(substeps) {
  for (int i = 0; i < joints; ++i) {
    friction_[i] = kArmLinks[static_cast<std::size_t>(i)].friction;
    rotor_inertia_[i] = kArmLinks[static_cast<std::size_t>(i)].rotor_inertia;
  }
}

void Arm::set_state(const Vector7& q, const Vector7& dq) {
  q_ = q;
  dq_ = dq;
}

void Arm::kinematics(const Vector7& q, Eigen::Matrix4d& pose, Jacobian6x7& jacobian) {
  q_kdl_.data = q;
  KDL::Frame frame;
  fk_.JntToCart(q_kdl_, frame);
  pose.setIdentity();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) pose(i, j) = frame.M(i, j);
    pose(i, 3) = frame.p(i);
  }
  // KDL's Jacobian is expressed in the base frame with the tool centre point as reference point,
  // linear rows first.
  jac_.JntToJac(q_kdl_, jacobian_kdl_);
  jacobian = jacobian_kdl_.data;
}

void Arm::link_frames(LinkFrames& frames) {
  q_kdl_.data = q_;
  frames[0].setIdentity();
  KDL::Frame frame;
  // Segment i of the chain ends at the frame after link i; the last segment is the tool.
  for (int i = 0; i < kLinkFrames - 1; ++i) {
    fk_.JntToCart(q_kdl_, frame, i + 1);
    Eigen::Matrix4d& m = frames[static_cast<std::size_t>(i + 1)];
    m.setIdentity();
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m(r, c) = frame.M(r, c);
      m(r, 3) = frame.p(r);
    }
  }
}

void Arm::actuate(const Vector7& motor_torque, const Vector6& external_wrench) {
  constexpr double kControlPeriod = 0.001;
  advance(motor_torque, external_wrench, kControlPeriod, substeps_);
}

void Arm::compute(const Vector7& q, const Vector7& dq, ArmTerms& terms) {
  kinematics(q, terms.pose, terms.jacobian);
  q_kdl_.data = q;
  dq_kdl_.data = dq;
  dyn_.JntToMass(q_kdl_, mass_kdl_);
  terms.mass_matrix = mass_kdl_.data;
  dyn_.JntToCoriolis(q_kdl_, dq_kdl_, result_kdl_);
  terms.coriolis = result_kdl_.data;
  dyn_.JntToGravity(q_kdl_, result_kdl_);
  terms.gravity = result_kdl_.data;
}

void Arm::advance(const Vector7& motor_torque, const Vector6& external_wrench, double dt, int substeps) {
  const double h = dt / substeps;
  for (int k = 0; k < substeps; ++k) {
    compute(q_, dq_, substep_terms_);
    const ArmTerms& t = substep_terms_;
    const Vector7 generalized_force =
        motor_torque - t.gravity - t.coriolis - friction_.cwiseProduct(dq_) + t.jacobian.transpose() * external_wrench;
    const Vector7 ddq = t.mass_matrix.llt().solve(generalized_force);
    // Semi-implicit Euler: the new velocity moves the position.
    dq_ += h * ddq;
    q_ += h * dq_;
  }
}

}  // namespace halvorn_sim
