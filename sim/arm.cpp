// The simulated 7-joint arm: its KDL chain (link lengths, masses, inertias), the kinematic and
// dynamic terms from KDL, and the semi-implicit Euler integration of the joint motion.
#include "sim/arm.h"

#include <Eigen/Cholesky>
#include <kdl/frames.hpp>
#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>

namespace halvorn_sim {

namespace {

// One link: the joint at its root, the offset to the next joint along the link's z axis, and the
// link modelled as a solid cylinder whose centre of mass lies `com_back` behind the link's tip.
struct LinkData {
  KDL::Joint::JointType axis;
  double length;
  double mass;
  double com_back;
  double radius;
  double rotor_inertia;  // reflected inertia of the joint's motor and gear
  double friction;       // viscous joint friction
};

// A 7-joint arm of 1.0 m reach from the shoulder (joint 2) to the tool centre point, 18 kg in
// all: base column, shoulder, upper arm, elbow, forearm, wrist, flange and a 0.6 kg tool. With
// every joint at zero the arm points straight up (a stretched, singular configuration).
constexpr LinkData kLinks[] = {
    {KDL::Joint::RotZ, 0.34, 4.0, 0.14, 0.070, 0.30, 0.5}, {KDL::Joint::RotY, 0.20, 4.0, 0.10, 0.070, 0.30, 0.5},
    {KDL::Joint::RotZ, 0.20, 3.0, 0.08, 0.060, 0.20, 0.4}, {KDL::Joint::RotY, 0.20, 2.7, 0.10, 0.060, 0.20, 0.4},
    {KDL::Joint::RotZ, 0.20, 1.7, 0.08, 0.050, 0.08, 0.2}, {KDL::Joint::RotY, 0.08, 1.6, 0.04, 0.050, 0.08, 0.2},
    {KDL::Joint::RotZ, 0.04, 0.4, 0.02, 0.040, 0.05, 0.1},
};
constexpr double kToolLength = 0.08;
constexpr double kToolMass = 0.6;
constexpr double kToolRadius = 0.04;

KDL::RigidBodyInertia cylinder(double mass, double length, double radius, double com_back) {
  const double across = mass * (3.0 * radius * radius + length * length) / 12.0;
  const double along = 0.5 * mass * radius * radius;
  return KDL::RigidBodyInertia(mass, KDL::Vector(0.0, 0.0, -com_back),
                               KDL::RotationalInertia(across, across, along, 0.0, 0.0, 0.0));
}

KDL::Chain build_chain() {
  KDL::Chain chain;
  for (const LinkData& link : kLinks) {
    // The rotor inertia rides on the joint, so that KDL adds it to the diagonal of the mass matrix.
    KDL::Joint joint(link.axis, 1.0, 0.0, link.rotor_inertia);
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
      dyn_(chain_, KDL::Vector(0.0, 0.0, -9.81)),
      q_kdl_(joints),
      dq_kdl_(joints),
      result_kdl_(joints),
      jacobian_kdl_(joints),
      mass_kdl_(joints),
      substeps_(substeps) {
  for (int i = 0; i < joints; ++i) {
    friction_[i] = kLinks[i].friction;
    rotor_inertia_[i] = kLinks[i].rotor_inertia;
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
