// The simulated host's scenarios: a start configuration, the gains and limits, and a timeline of
// segments that give the desired pose, the external push on the tool and the commanded stiffness.
//
// The task room: what the arm is asked to do (scenarios, target paths). It uses the physics room's
// types only; no host, no controller.
#ifndef HALVORN_SIM_SCENARIO_H
#define HALVORN_SIM_SCENARIO_H

#include <Eigen/Core>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/physics/kdl_arm.h"

namespace halvorn_sim {

// The controller's parameter members as the host sets them.
struct Gains {
  Vector6 stiffness;
  Vector6 damping_ratio;
  Vector7 torque_limit;
  Vector7 torque_rate_limit;
  double velocity_ff_gain = 1.0;
};

// 800 N/m and 40 Nm/rad, damping ratio 0.7, 87 Nm on the four large joints and 12 Nm on the
// wrist, 1000 Nm/s on every joint, full velocity feed-forward.
Gains default_gains();

// What the scenario asks for in one cycle.
struct Setpoint {
  Eigen::Matrix4d pose_desired = Eigen::Matrix4d::Identity();
  Vector6 push = Vector6::Zero();  // external wrench on the tool centre point, base frame, force first
  Vector6 stiffness = Vector6::Zero();
  bool feed_forward = false;  // the host feeds the desired acceleration forward as a wrench
  // Feed-forward wrench the host commands on top of the spring: base frame, force first.
  Vector6 wrench = Vector6::Zero();
};

// What the world of a run is like, beside the scenario's timeline: set by the command line (or a
// caller) and recorded in the run's files.
struct Conditions {
  // Coulomb friction coefficient of every contact surface (table, wall, obstacle against the
  // tool and the links); 0 gives frictionless contact.
  double friction = 0.2;
  // Height of the table (and the obstacle on it) above where the scenarios expect it, m: a
  // contact scenario's targets do not know of it.
  double table_offset = 0.0;
  // Factor on every push the scenarios put on the tool.
  double push_scale = 1.0;
  // N, the normal force with which wipe-force presses on the table through the feed-forward wrench.
  double contact_force = 15.0;
};

// A stretch of a segment's local time in which the host measures the error: the tool settled on a
// resting target (error near zero), deflected by a constant push (error near push / stiffness), or
// tracking a moving target; or the contact: pressed on a surface by a target `depth` below it
// (force near stiffness x depth) or with a `force` of the feed-forward wrench, sliding along it so
// pressed, blocked by an obstacle the target does not know of (force at most stiffness x the
// distance the tool falls short), or touching: from the approach to the lift, in which the tool
// must not leave the surface once it has touched it.
struct Window {
  enum class Kind { settled, deflected, tracking, pressed, sliding, blocked, touching };
  Kind kind;
  double begin;
  double end;
  double depth = 0.0;  // m, of a pressed or sliding window
  double force = 0.0;  // N, of a window pressed with a force instead of a depth
};

// One part of a scenario's timeline, evaluated against its anchor: the desired pose in force
// when the segment starts.
class Segment {
 public:
  virtual ~Segment() = default;
  virtual const char* name() const = 0;
  virtual double duration() const = 0;
  // Fills `out` for local time tau in [0, duration()].
  virtual void evaluate(double tau, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const = 0;
  virtual std::vector<Window> windows() const { return {}; }
};

// A scenario's segment with its place on the run's clock.
struct TimedSegment {
  std::unique_ptr<Segment> segment;
  double start = 0.0;
  Eigen::Matrix4d anchor = Eigen::Matrix4d::Identity();
};

class Scenario {
 public:
  Scenario(std::string name, const Vector7& q_start, const Gains& gains, const Eigen::Matrix4d& start_pose,
           std::vector<std::unique_ptr<Segment>> segments);

  const std::string& name() const { return name_; }
  const Vector7& q_start() const { return q_start_; }
  const Gains& gains() const { return gains_; }
  // The gains and limits the host starts the run with (segments scale the stiffness from them).
  void set_gains(const Gains& gains) { gains_ = gains; }
  double duration() const { return duration_; }
  // The world's conditions the run plays in (make_scenario builds the timeline from them).
  const Conditions& conditions() const { return conditions_; }
  // Sets the conditions; the table and the obstacle of the scene follow the table offset.
  void set_conditions(const Conditions& conditions);
  const std::vector<TimedSegment>& timeline() const { return timeline_; }

  // The setpoint at run time t; `hint` is the index of the segment last used, so that a run
  // walks the timeline without searching it (allocation-free).
  void evaluate(double t, std::size_t& hint, Setpoint& out) const;

  // Rate of change of the desired twist at time t, in the desired pose's own axes (the axes of the
  // controller's spring), from central differences within the current segment: linear then angular.
  Vector6 desired_twist_rate(double t, std::size_t hint) const;

  // The windows of every segment on the run's clock.
  std::vector<Window> windows() const;

  // The boxes of the world the scenario plays in; empty for free motion. A scenario with a scene
  // needs a backend with contact.
  const std::vector<SceneBox>& scene() const { return scene_; }
  // The scene as the scenario expects it; the conditions' table offset moves its table and obstacle.
  void set_scene(std::vector<SceneBox> scene);

 private:
  std::string name_;
  Vector7 q_start_;
  Gains gains_;
  std::vector<TimedSegment> timeline_;
  double duration_ = 0.0;
  std::vector<SceneBox> scene_;
  Conditions conditions_;

  // Raises the table and the obstacle on it by `height` (m).
  void move_table(double height);
};

// The scenarios by name: hold, circle, step, singular, gains and demo (a sequence of them) in free
// motion; press, wipe, wipe-force, collide and contact-demo (press, wipe and collide in sequence)
// touching the world.
const std::vector<std::string>& scenario_names();
// One line describing each scenario, in the order of scenario_names().
const char* scenario_description(const std::string& name);
// Whether the scenario touches the world (and so needs the MuJoCo backend).
bool contact_scenario(const std::string& name);
// Builds a scenario in the given conditions; empty for an unknown name. The arm computes the start
// and target poses.
std::optional<Scenario> make_scenario(const std::string& name, Physics& arm, const Conditions& conditions = {});

// The arm's home: tool pointing forward along the base x axis at shoulder height, elbow bent up.
Vector7 home_configuration();
// The nearly stretched configuration that the singular scenario drives to: the same tool
// orientation, the elbow bent by 0.12 rad only.
Vector7 stretched_configuration();
// The start of the contact scenarios: the tool pointing straight down, its centre point 3.5 cm
// above the table's surface, 0.55 m in front of the base.
Vector7 contact_configuration();

// The table of the contact scenarios: the height of its surface above the base, m.
constexpr double kTableTop = 0.20;

}  // namespace halvorn_sim

#endif
