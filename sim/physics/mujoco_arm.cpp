// The simulated arm on MuJoCo: the model loaded from generated MJCF through a virtual file, the
// controller's terms from MuJoCo's kinematics and dynamics, the step and the contact on the tool.
#include "sim/physics/mujoco_arm.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "sim/physics/mujoco_model.h"

namespace halvorn_sim {

namespace {

constexpr const char* kModelFile = "halvorn_arm.xml";

mjModel* load_model(const std::string& xml) {
  // mjVFS is a large fixed-size record: on the heap.
  auto vfs = std::make_unique<mjVFS>();
  mj_defaultVFS(vfs.get());
  if (mj_makeEmptyFileVFS(vfs.get(), kModelFile, static_cast<int>(xml.size())) != 0) {
    throw std::runtime_error("cannot make the model's virtual file");
  }
  const int index = mj_findFileVFS(vfs.get(), kModelFile);
  std::memcpy(vfs->filedata[index], xml.data(), xml.size());
  char error[1000] = "";
  mjModel* model = mj_loadXML(kModelFile, vfs.get(), error, sizeof error);
  mj_deleteVFS(vfs.get());
  if (model == nullptr) throw std::runtime_error(std::string("the MuJoCo model does not load: ") + error);
  return model;
}

Eigen::Matrix4d frame_of(const mjtNum* position, const mjtNum* rotation) {
  Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) frame(r, c) = rotation[3 * r + c];
    frame(r, 3) = position[r];
  }
  return frame;
}

}  // namespace

MujocoArm::MujocoArm(const std::vector<SceneBox>& scene, double friction) : scene_(scene), friction_(friction) {
  if (!(friction >= 0.0 && friction <= 10.0)) throw std::runtime_error("friction must be from 0 to 10");
  model_ = load_model(arm_mjcf(scene, friction));
  site_ = mj_name2id(model_, mjOBJ_SITE, kToolSite);
  tool_body_ = mj_name2id(model_, mjOBJ_BODY, kToolBody);
  tool_geom_ = mj_name2id(model_, mjOBJ_GEOM, kToolTipGeom);
  first_link_body_ = mj_name2id(model_, mjOBJ_BODY, "link1");
  if (model_->nv != joints || model_->nu != joints || site_ < 0 || tool_body_ < 0 || tool_geom_ < 0 ||
      first_link_body_ < 0 || first_link_body_ + kLinkFrames - 2 >= model_->nbody) {
    mj_deleteModel(model_);
    throw std::runtime_error("the MuJoCo model of the arm lacks its joints, motors, links or tool");
  }
  model_without_gravity_ = mj_copyModel(nullptr, model_);
  if (model_without_gravity_ == nullptr) {
    mj_deleteModel(model_);
    throw std::runtime_error("cannot copy the MuJoCo model of the arm");
  }
  for (int i = 0; i < 3; ++i) model_without_gravity_->opt.gravity[i] = 0.0;
  // Both records allocate their arena here, once.
  data_ = mj_makeData(model_);
  scratch_ = mj_makeData(model_);
  set_state(Vector7::Zero(), Vector7::Zero());
}

MujocoArm::~MujocoArm() {
  mj_deleteData(scratch_);
  mj_deleteData(data_);
  mj_deleteModel(model_without_gravity_);
  mj_deleteModel(model_);
}

void MujocoArm::set_state(const Vector7& q, const Vector7& dq) {
  mj_resetData(model_, data_);
  for (int i = 0; i < joints; ++i) {
    data_->qpos[i] = q[i];
    data_->qvel[i] = dq[i];
  }
  q_ = q;
  dq_ = dq;
  contact_ = {};
  pad_force_.setZero();
  pad_push_ = 0.0;
}

void MujocoArm::read_terms(mjData* d, ArmTerms& terms) {
  terms.pose = frame_of(d->site_xpos + 3 * site_, d->site_xmat + 9 * site_);
  // World and base frame coincide; the reference point is the site, linear rows first.
  mj_jacSite(model_, d, jacp_.data(), jacr_.data(), site_);
  terms.jacobian.topRows<3>() = jacp_;
  terms.jacobian.bottomRows<3>() = jacr_;
  // The inertia of the bodies plus the joints' armature: the rotor inertia.
  mj_fullM(model_, mass_.data(), d->qM);
  terms.mass_matrix = mass_;
  // qfrc_bias holds C(q, dq) dq + g(q). The recursive Newton-Euler pass again on the model with
  // gravity off (the same bodies, the same velocities of `d`) gives the Coriolis and centrifugal
  // part alone; the difference is the gravity torque.
  mj_rne(model_without_gravity_, d, 0, coriolis_.data());
  terms.coriolis = coriolis_;
  for (int i = 0; i < joints; ++i) terms.gravity[i] = d->qfrc_bias[i] - coriolis_[i];
}

void MujocoArm::sense(ArmTerms& terms) {
  mj_step1(model_, data_);
  read_terms(data_, terms);
}

void MujocoArm::actuate(const Vector7& motor_torque, const Vector6& external_wrench) {
  for (int i = 0; i < joints; ++i) data_->ctrl[i] = motor_torque[i];
  // MuJoCo applies xfrc_applied at the body's centre of mass, in world axes: the torque about the
  // tool centre point moves there with the force's moment.
  const Eigen::Map<const Eigen::Vector3d> com(data_->xipos + 3 * tool_body_);
  const Eigen::Map<const Eigen::Vector3d> tcp(data_->site_xpos + 3 * site_);
  pad_damping();
  const Eigen::Vector3d force = external_wrench.head<3>() + pad_force_;
  const Eigen::Vector3d torque = external_wrench.tail<3>() + (tcp - com).cross(force);
  mjtNum* applied = data_->xfrc_applied + 6 * tool_body_;
  for (int i = 0; i < 3; ++i) {
    applied[i] = force[i];
    applied[3 + i] = torque[i];
  }
  mj_step2(model_, data_);
  read_contact();
  for (int i = 0; i < joints; ++i) {
    q_[i] = data_->qpos[i];
    dq_[i] = data_->qvel[i];
  }
}

void MujocoArm::pad_damping() {
  pad_force_.setZero();
  pad_push_ = 0.0;
  if (friction_ <= 0.0) return;
  // The tool's velocity at the step's start; its contacts sit within a millimetre of the site.
  const Eigen::Vector3d v = jacp_ * Eigen::Map<const Vector7>(data_->qvel);
  const Eigen::Vector3d last_force = contact_.wrench.head<3>();
  for (int i = 0; i < data_->ncon; ++i) {
    const mjContact& c = data_->contact[i];
    if (c.efc_address < 0 || c.dist >= 0.0) continue;
    if (c.geom1 != tool_geom_ && c.geom2 != tool_geom_) continue;
    // The surface's normal towards the tool.
    Eigen::Vector3d n = Eigen::Map<const Eigen::Vector3d>(c.frame);
    if (c.geom1 == tool_geom_) n = -n;
    // The damping grows with the penetration (no force jump at the first touch) up to its cap; a
    // pad pushes and never pulls: its force may at most cancel the last step's pressure.
    const double damping = std::min(kPadDampingCap, kPadDampingPerDepth * -c.dist);
    const double pushing = std::max(-damping * v.dot(n), -std::max(0.0, last_force.dot(n)));
    pad_force_ += pushing * n;
    pad_push_ += pushing;
  }
}

void MujocoArm::read_contact() {
  // The step's contacts were found at the positions of its start, where the site still is.
  const Eigen::Map<const Eigen::Vector3d> tcp(data_->site_xpos + 3 * site_);
  contact_ = {};
  Eigen::Vector3d tangential = Eigen::Vector3d::Zero();
  for (int i = 0; i < data_->ncon; ++i) {
    const mjContact& c = data_->contact[i];
    if (c.efc_address < 0) continue;  // not an active constraint
    if (c.geom1 != tool_geom_ && c.geom2 != tool_geom_) {
      ++contact_.other_count;
      continue;
    }
    mjtNum local[6];
    mj_contactForce(model_, data_, i, local);
    // The frame's rows are the normal (from geom1 to geom2) and the two tangents; the force is the
    // one geom1 exerts on geom2.
    Eigen::Vector3d force = Eigen::Vector3d::Zero();
    for (int r = 0; r < 3; ++r) {
      force += local[r] * Eigen::Map<const Eigen::Vector3d>(c.frame + 3 * r);
    }
    Eigen::Vector3d outward = Eigen::Map<const Eigen::Vector3d>(c.frame);  // towards the tool
    if (c.geom1 == tool_geom_) {
      force = -force;
      outward = -outward;
    }
    const double normal = force.dot(outward);
    contact_.normal += normal;
    tangential += force - normal * outward;
    const Eigen::Map<const Eigen::Vector3d> at(c.pos);
    contact_.wrench.head<3>() += force;
    contact_.wrench.tail<3>() += (at - tcp).cross(force);
    ++contact_.count;
  }
  // The pad's damping is the contact's too: the surface pushes the tool through it, along the
  // normals, at the tool centre point (where actuate applies it).
  if (contact_.count > 0) {
    contact_.wrench.head<3>() += pad_force_;
    contact_.normal += pad_push_;
  }
  contact_.tangential = tangential.norm();
}

Vector7 MujocoArm::constraint_torque() const { return Eigen::Map<const Vector7>(data_->qfrc_constraint); }

Eigen::Vector3d MujocoArm::pad_force() const { return pad_force_; }

void MujocoArm::compute(const Vector7& q, const Vector7& dq, ArmTerms& terms) {
  for (int i = 0; i < joints; ++i) {
    scratch_->qpos[i] = q[i];
    scratch_->qvel[i] = dq[i];
  }
  // The parts of the pipeline the terms need, without collisions.
  mj_kinematics(model_, scratch_);
  mj_comPos(model_, scratch_);
  mj_crb(model_, scratch_);
  mj_comVel(model_, scratch_);
  mj_rne(model_, scratch_, 0, scratch_->qfrc_bias);
  read_terms(scratch_, terms);
}

void MujocoArm::kinematics(const Vector7& q, Eigen::Matrix4d& pose, Jacobian6x7& jacobian) {
  for (int i = 0; i < joints; ++i) scratch_->qpos[i] = q[i];
  mj_kinematics(model_, scratch_);
  mj_comPos(model_, scratch_);
  pose = frame_of(scratch_->site_xpos + 3 * site_, scratch_->site_xmat + 9 * site_);
  mj_jacSite(model_, scratch_, jacp_.data(), jacr_.data(), site_);
  jacobian.topRows<3>() = jacp_;
  jacobian.bottomRows<3>() = jacr_;
}

void MujocoArm::link_frames(LinkFrames& frames) {
  for (int i = 0; i < joints; ++i) scratch_->qpos[i] = q_[i];
  mj_kinematics(model_, scratch_);
  frames[0].setIdentity();
  // The frame after link i sits where body i + 1 (link i + 1, or the tool) is attached, turned as
  // link i is: body i + 1's own frame is turned further by its joint.
  const int first = first_link_body_;
  for (int i = 1; i < kLinkFrames - 1; ++i) {
    frames[static_cast<std::size_t>(i)] =
        frame_of(scratch_->xpos + 3 * (first + i), scratch_->xmat + 9 * (first + i - 1));
  }
  frames[kLinkFrames - 1] = frame_of(scratch_->site_xpos + 3 * site_, scratch_->site_xmat + 9 * site_);
}

}  // namespace halvorn_sim
