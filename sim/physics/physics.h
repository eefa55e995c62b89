// The simulated arm as the hosts drive it, whatever integrates its motion: the state, the terms
// the controller reads at the start of a cycle, the torques and the push applied at its end, the
// frames of its links for a view, the boxes of its scene and the contact it meets.
//
// The physics room: the simulated arms (KDL, MuJoCo) behind this interface. It knows no host, no
// task, no controller: it uses Eigen, KDL and MuJoCo only.
#ifndef HALVORN_SIM_PHYSICS_H
#define HALVORN_SIM_PHYSICS_H

#include <Eigen/Core>
#include <array>
#include <string>
#include <vector>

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

// The base, the frame after each of the seven joints' links, and the tool centre point, in the
// base frame.
constexpr int kLinkFrames = 9;
using LinkFrames = std::array<Eigen::Matrix4d, kLinkFrames>;

// A box of the scene (floor, table, wall, obstacle): its pose in the base frame and half sizes, m.
struct SceneBox {
  std::string name;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  Eigen::Vector3d half_size = Eigen::Vector3d::Zero();
};

// The contact on the tool: total force and torque (about the tool centre point) that the world
// exerts on it, in the base frame, and the number of contact points.
struct ContactReading {
  Vector6 wrench = Vector6::Zero();  // force first, N and Nm
  double normal = 0.0;               // N, the force's part along the contact normals, pushing the tool out
  double tangential = 0.0;           // N, magnitude of the force's part in the contact planes (friction)
  int count = 0;
  int other_count = 0;  // contact points of anything but the tool's tip: a link touching the world
};

class Physics {
 public:
  static constexpr int joints = 7;
  virtual ~Physics() = default;

  // "kdl" or "mujoco".
  virtual const char* name() const = 0;

  virtual void set_state(const Vector7& q, const Vector7& dq) = 0;
  virtual const Vector7& q() const = 0;
  virtual const Vector7& dq() const = 0;

  // The start of a cycle: the terms at the current state, as the controller reads them.
  virtual void sense(ArmTerms& terms) = 0;
  // The end of the cycle: advances the state by one control period (1 ms) under the motor
  // torques (held over the period) and an external wrench on the tool centre point (base frame,
  // force first).
  virtual void actuate(const Vector7& motor_torque, const Vector6& external_wrench) = 0;

  // Kinematics and dynamics at an arbitrary joint state; the simulated state is left alone.
  virtual void compute(const Vector7& q, const Vector7& dq, ArmTerms& terms) = 0;
  // Tool centre point pose and base-frame Jacobian only.
  virtual void kinematics(const Vector7& q, Eigen::Matrix4d& pose, Jacobian6x7& jacobian) = 0;

  // The link frames at the current state.
  virtual void link_frames(LinkFrames& frames) = 0;
  // The scene's boxes; empty where the backend has no world to touch.
  virtual const std::vector<SceneBox>& scene() const = 0;
  // The contact of the last step; zero without contact.
  virtual ContactReading contact() const = 0;
};

}  // namespace halvorn_sim

#endif
