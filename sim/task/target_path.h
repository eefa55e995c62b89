// The live host's desired pose: a smooth path to each new target under a speed limit, and a circle,
// continuous in position, velocity and acceleration also when a new target arrives mid-way,
// because the controller differentiates the desired pose.
#ifndef HALVORN_SIM_TARGET_PATH_H
#define HALVORN_SIM_TARGET_PATH_H

#include <Eigen/Core>
#include <array>

namespace halvorn_sim {

// Coefficients of a fifth-order polynomial per component that leaves p0 with velocity v0 and
// acceleration a0 and comes to rest at p1 after T.
struct Quintic {
  double duration = 0.0;
  std::array<Eigen::Vector3d, 6> c;  // c[k] multiplies t^k

  static Quintic rest_to_rest(const Eigen::Vector3d& p0, const Eigen::Vector3d& v0, const Eigen::Vector3d& a0,
                              const Eigen::Vector3d& p1, double duration);
  Eigen::Vector3d position(double t) const;
  Eigen::Vector3d velocity(double t) const;
  // The largest speed along the path, from samples of it.
  double peak_speed() const;
};

class TargetPath {
 public:
  explicit TargetPath(double cycle = 0.001);

  // At rest at the pose from now on.
  void hold(const Eigen::Matrix4d& pose);
  // Notes the desired pose of a cycle that something else gave (a scenario), so that a path that
  // takes over starts with its velocity and acceleration.
  void follow(const Eigen::Matrix4d& pose);

  // A path from the current desired pose to the target, through the speed limits.
  void move_to(const Eigen::Matrix4d& target, double now, double max_speed, double max_angular_speed);
  // Comes to rest smoothly from the current motion.
  void stop(double now);
  // One turn of a circle in the plane of the tool's x and y axes from the current pose, which must
  // be at rest; the period is lengthened where the speed limit asks for it. Returns the period.
  double circle(double radius, double period, double now, double max_speed);

  // The desired pose at time now (called once per cycle, with increasing times).
  const Eigen::Matrix4d& advance(double now);

  const Eigen::Matrix4d& desired() const { return poses_[0]; }
  // Where the path ends.
  const Eigen::Matrix4d& target() const { return target_; }
  bool moving(double now) const { return kind_ != Kind::rest && now < start_ + duration_; }
  // Linear and angular speed of the desired pose, from its last cycles.
  double speed() const;
  double angular_speed() const;
  // The centre and radius of the circle under way, or of the one asked for next: for checks.
  static Eigen::Vector3d circle_centre(const Eigen::Matrix4d& pose, double radius);

 private:
  enum class Kind { rest, quintic, circle };
  void shift(const Eigen::Matrix4d& pose);
  // Velocity (linear, angular in the pose's own axes) and acceleration of the desired pose.
  void motion(Eigen::Vector3d& v, Eigen::Vector3d& a, Eigen::Vector3d& w, Eigen::Vector3d& alpha) const;

  double cycle_;
  Kind kind_ = Kind::rest;
  double start_ = 0.0;
  double duration_ = 0.0;
  Eigen::Matrix4d start_pose_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d target_ = Eigen::Matrix4d::Identity();
  Quintic translation_;
  Quintic rotation_;  // rotation vector in the start pose's axes
  double radius_ = 0.0;
  // The desired pose of this cycle and the two before it.
  std::array<Eigen::Matrix4d, 3> poses_;
  int known_ = 0;  // how many of poses_ hold real cycles
};

}  // namespace halvorn_sim

#endif
