// The live host's target path: quintic polynomials from the current motion to rest at the target
// (position, and a rotation vector in the start pose's axes), lengthened until they keep the speed
// limits, and a circle with a minimum-jerk phase.
#include "sim/task/target_path.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

namespace halvorn_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinDuration = 0.3;   // s: even a small move takes this long
constexpr double kStopDuration = 0.6;  // s to come to rest from the current motion
constexpr double kRestSpeed = 1e-6;    // m/s and rad/s below which the pose is at rest

Eigen::Matrix3d rotation_of(const Eigen::Matrix4d& pose) { return pose.block<3, 3>(0, 0); }
Eigen::Vector3d position_of(const Eigen::Matrix4d& pose) { return pose.block<3, 1>(0, 3); }

// Axis times angle of a rotation (angles up to pi).
Eigen::Vector3d log_of(const Eigen::Matrix3d& r) {
  const Eigen::AngleAxisd angle_axis(r);
  return angle_axis.angle() * angle_axis.axis();
}

Eigen::Matrix3d exp_of(const Eigen::Vector3d& v) {
  const double angle = v.norm();
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
}

double min_jerk(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return x * x * x * (10.0 + x * (-15.0 + 6.0 * x));
}

}  // namespace

Quintic Quintic::rest_to_rest(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& a0,
                              const Eigen::Vector3d& p1, double duration) {
  Quintic q;
  const double t = duration;
  const Eigen::Vector3d h = p1 - p0;
  q.duration = t;
  q.c[0] = p0;
  q.c[1] = v0;
  q.c[2] = 0.5 * a0;
  q.c[3] = (20.0 * h - 12.0 * t * v0 - 3.0 * t * t * a0) / (2.0 * t * t * t);
  q.c[4] = (-30.0 * h + 16.0 * t * v0 + 3.0 * t * t * a0) / (2.0 * t * t * t * t);
  q.c[5] = (12.0 * h - 6.0 * t * v0 - t * t * a0) / (2.0 * t * t * t * t * t);
  return q;
}

Eigen::Vector3d Quintic::position(double t) const {
  t = std::min(std::max(t, 0.0), duration);
  return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
}

Eigen::Vector3d Quintic::velocity(double t) const {
  if (t >= duration) return Eigen::Vector3d::Zero();
  t = std::max(t, 0.0);
  return c[1] + t * (2.0 * c[2] + t * (3.0 * c[3] + t * (4.0 * c[4] + t * 5.0 * c[5])));
}

double Quintic::peak_speed() const {
  constexpr int kSamples = 64;
  double peak = 0.0;
  for (int i = 0; i <= kSamples; ++i) peak = std::max(peak, velocity(duration * i / kSamples).norm());
  return peak;
}

TargetPath::TargetPath(double cycle) : cycle_(cycle) { poses_.fill(Eigen::Matrix4d::Identity()); }

void TargetPath::hold(const Eigen::Matrix4d& pose) {
  kind_ = Kind::rest;
  target_ = pose;
  poses_.fill(pose);
  known_ = 3;
}

void TargetPath::follow(const Eigen::Matrix4d& pose) {
  kind_ = Kind::rest;
  target_ = pose;
  shift(pose);
}

void TargetPath::shift(const Eigen::Matrix4d& pose) {
  poses_[2] = poses_[1];
  poses_[1] = poses_[0];
  poses_[0] = pose;
  known_ = std::min(known_ + 1, 3);
}

void TargetPath::motion(Eigen::Vector3d& v, Eigen::Vector3d& a, Eigen::Vector3d& w, Eigen::Vector3d& alpha) const {
  v.setZero();
  a.setZero();
  w.setZero();
  alpha.setZero();
  if (known_ < 2) return;
  v = (position_of(poses_[0]) - position_of(poses_[1])) / cycle_;
  w = log_of(rotation_of(poses_[1]).transpose() * rotation_of(poses_[0])) / cycle_;
  if (known_ < 3) return;
  a = (position_of(poses_[0]) - 2.0 * position_of(poses_[1]) + position_of(poses_[2])) / (cycle_ * cycle_);
  const Eigen::Vector3d w_before = log_of(rotation_of(poses_[2]).transpose() * rotation_of(poses_[1])) / cycle_;
  alpha = (w - w_before) / cycle_;
}

double TargetPath::speed() const {
  Eigen::Vector3d v, a, w, alpha;
  motion(v, a, w, alpha);
  return v.norm();
}

double TargetPath::angular_speed() const {
  Eigen::Vector3d v, a, w, alpha;
  motion(v, a, w, alpha);
  return w.norm();
}

void TargetPath::move_to(const Eigen::Matrix4d& target, double now, double max_speed, double max_angular_speed) {
  Eigen::Vector3d v, a, w, alpha;
  motion(v, a, w, alpha);
  // The path starts at the last desired pose, one cycle before now.
  start_ = now - cycle_;
  start_pose_ = poses_[0];
  target_ = target;
  const Eigen::Vector3d p0 = position_of(start_pose_);
  const Eigen::Vector3d p1 = position_of(target);
  const Eigen::Vector3d turn = log_of(rotation_of(start_pose_).transpose() * rotation_of(target));
  // A minimum-jerk move peaks at 1.875 times its mean speed; a start in motion may ask for more,
  // so the duration grows until both speed limits hold (or the motion at the start exceeds them).
  double duration =
      std::max({kMinDuration, 1.875 * (p1 - p0).norm() / max_speed, 1.875 * turn.norm() / max_angular_speed});
  for (int attempt = 0; attempt < 40; ++attempt) {
    translation_ = Quintic::rest_to_rest(p0, v, a, p1, duration);
    rotation_ = Quintic::rest_to_rest(Eigen::Vector3d::Zero(), w, alpha, turn, duration);
    if (translation_.peak_speed() <= 1.001 * std::max(max_speed, v.norm()) &&
        rotation_.peak_speed() <= 1.001 * std::max(max_angular_speed, w.norm())) {
      break;
    }
    duration *= 1.15;
  }
  duration_ = duration;
  kind_ = Kind::quintic;
}

void TargetPath::stop(double now) {
  Eigen::Vector3d v, a, w, alpha;
  motion(v, a, w, alpha);
  if (v.norm() < kRestSpeed && w.norm() < kRestSpeed && a.norm() < kRestSpeed) {
    kind_ = Kind::rest;
    target_ = poses_[0];
    return;
  }
  // Half the stopping time at the present speed: the quintic then slows down without reversing.
  Eigen::Matrix4d target = poses_[0];
  target.block<3, 1>(0, 3) += 0.5 * kStopDuration * v;
  target.block<3, 3>(0, 0) = rotation_of(poses_[0]) * exp_of(0.5 * kStopDuration * w);
  start_ = now - cycle_;
  start_pose_ = poses_[0];
  target_ = target;
  translation_ = Quintic::rest_to_rest(position_of(start_pose_), v, a, position_of(target), kStopDuration);
  rotation_ = Quintic::rest_to_rest(Eigen::Vector3d::Zero(), w, alpha, 0.5 * kStopDuration * w, kStopDuration);
  duration_ = kStopDuration;
  kind_ = Kind::quintic;
}

Eigen::Vector3d TargetPath::circle_centre(const Eigen::Matrix4d& pose, double radius) {
  return position_of(pose) - radius * pose.block<3, 1>(0, 0);
}

double TargetPath::circle(double radius, double period, double now, double max_speed) {
  // The minimum-jerk phase peaks at 1.875 times the mean angular rate.
  const double shortest = 1.875 * 2.0 * kPi * radius / max_speed;
  start_ = now - cycle_;
  start_pose_ = poses_[0];
  target_ = poses_[0];
  radius_ = radius;
  duration_ = std::max(period, shortest);
  kind_ = Kind::circle;
  return duration_;
}

const Eigen::Matrix4d& TargetPath::advance(double now) {
  const double t = now - start_;
  Eigen::Matrix4d pose = target_;
  if (kind_ != Kind::rest && t >= duration_) kind_ = Kind::rest;
  if (kind_ == Kind::quintic) {
    pose.block<3, 1>(0, 3) = translation_.position(t);
    pose.block<3, 3>(0, 0) = rotation_of(start_pose_) * exp_of(rotation_.position(t));
  } else if (kind_ == Kind::circle) {
    const double phase = 2.0 * kPi * min_jerk(t / duration_);
    const Eigen::Vector3d e1 = start_pose_.block<3, 1>(0, 0);
    const Eigen::Vector3d e2 = start_pose_.block<3, 1>(0, 1);
    pose = start_pose_;
    pose.block<3, 1>(0, 3) =
        circle_centre(start_pose_, radius_) + radius_ * (std::cos(phase) * e1 + std::sin(phase) * e2);
  }
  shift(pose);
  return poses_[0];
}

}  // namespace halvorn_sim
