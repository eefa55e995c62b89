// The simulated arm on MuJoCo: the same arm as the KDL backend, built from the arm's table, in a
// scene of boxes it can touch; the cycle is MuJoCo's step split at the controller.
#ifndef HALVORN_SIM_MUJOCO_ARM_H
#define HALVORN_SIM_MUJOCO_ARM_H

#include <mujoco/mujoco.h>

#include <Eigen/Core>
#include <string>
#include <vector>

#include "sim/physics/physics.h"

namespace halvorn_sim {

class MujocoArm : public Physics {
 public:
  // Builds the model of the arm with the scene's boxes and the Coulomb friction coefficient of
  // every contact (0: frictionless); throws std::runtime_error with MuJoCo's message when the model
  // does not load.
  explicit MujocoArm(const std::vector<SceneBox>& scene = {}, double friction = 0.0);
  ~MujocoArm() override;
  MujocoArm(const MujocoArm&) = delete;
  MujocoArm& operator=(const MujocoArm&) = delete;

  const char* name() const override { return "mujoco"; }
  void set_state(const Vector7& q, const Vector7& dq) override;
  const Vector7& q() const override { return q_; }
  const Vector7& dq() const override { return dq_; }

  // The first half of MuJoCo's step (positions, velocities, collisions), then the terms from it.
  void sense(ArmTerms& terms) override;
  // The motor torques into the actuators' controls, the wrench on the tool body, the second half
  // of the step (constraint forces, integration), then the contact of the step.
  void actuate(const Vector7& motor_torque, const Vector6& external_wrench) override;

  void compute(const Vector7& q, const Vector7& dq, ArmTerms& terms) override;
  void kinematics(const Vector7& q, Eigen::Matrix4d& pose, Jacobian6x7& jacobian) override;
  void link_frames(LinkFrames& frames) override;
  const std::vector<SceneBox>& scene() const override { return scene_; }
  double friction() const { return friction_; }
  ContactReading contact() const override { return contact_; }

  // The joint torques of every constraint force of the last step (MuJoCo's qfrc_constraint).
  Vector7 constraint_torque() const;
  // The force of the tool's pad damping in the last step, base frame (part of contact()).
  Eigen::Vector3d pad_force() const;

  // With friction the tool has a damped pad, like a polishing head: the contact's own damping
  // must stay small for the tool to slide, and without the pad the tool bounces on the table for
  // about 0.1 s at touch-down (43 cycles off it in 94 ms). The pad's damping along the contact
  // normal grows with the penetration, 4e7 N s/m per metre, so that a touch meets no step in force,
  // up to 1000 N s/m (0.025 mm deep; at 16 N the tool sinks 0.1 mm): the tool stays on the table
  // from the first touch. A cap of 1500 lets the impact on the collide obstacle overshoot
  // stiffness x shortfall by a third, and a damping growing twice as slowly still bounces for 30 ms.
  static constexpr double kPadDampingPerDepth = 4e7;  // N s/m per m of penetration
  static constexpr double kPadDampingCap = 1000.0;    // N s/m

  const mjModel* model() const { return model_; }
  const mjData* data() const { return data_; }
  // The tool centre point's site and the tool's collision sphere.
  int tool_site() const { return site_; }
  int tool_geom() const { return tool_geom_; }

 private:
  // The terms from the kinematics, inertia and bias forces already computed in `d`.
  void read_terms(mjData* d, ArmTerms& terms);
  void read_contact();
  // The damping of the tool's pad along the normals of the tool's contacts at the step's start:
  // its force and the sum of its pushes along the normals.
  void pad_damping();

  mjModel* model_ = nullptr;  // constant after construction: other threads may read it
  // A copy of the model with gravity off, made once: its Newton-Euler pass gives the Coriolis and
  // centrifugal torques alone, without touching the model the simulation runs on.
  mjModel* model_without_gravity_ = nullptr;
  mjData* data_ = nullptr;     // the simulated state
  mjData* scratch_ = nullptr;  // for terms at any other state
  int site_ = -1;
  int tool_body_ = -1;
  int tool_geom_ = -1;
  int first_link_body_ = -1;  // the body of link 1; links 2 to 7 and the tool follow it
  std::vector<SceneBox> scene_;
  double friction_ = 0.0;
  Vector7 q_ = Vector7::Zero();
  Vector7 dq_ = Vector7::Zero();
  ContactReading contact_;
  Eigen::Vector3d pad_force_ = Eigen::Vector3d::Zero();
  double pad_push_ = 0.0;
  // Work storage in MuJoCo's row-major layout.
  Eigen::Matrix<double, 3, 7, Eigen::RowMajor> jacp_;
  Eigen::Matrix<double, 3, 7, Eigen::RowMajor> jacr_;
  Eigen::Matrix<double, 7, 7, Eigen::RowMajor> mass_;
  Vector7 coriolis_;
};

}  // namespace halvorn_sim

#endif
