// The scenarios of the simulated host and the segments they are made of: holding against a push,
// a circle with a change of orientation, target jumps, a reach to a stretched singular
// configuration and back, a change of stiffness during a run; and in a world to touch, pressing
// on a table, wiping along it and running into an obstacle.
#include "sim/task/scenario.h"

#include <Eigen/Geometry>
#include <cmath>
#include <utility>

namespace halvorn_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// m above the table where a press's approach hands over to its slow touch: from 3 mm the tool meets
// the table faster (at 400 N/m it bounces for 21 ms instead of 6), and at 1 mm a wipe's tool, which
// follows the target's velocity, taps the table at the end of the fast approach.
constexpr double kHover = 0.002;

// Minimum-jerk profile on [0, 1]: zero velocity and acceleration at both ends.
double min_jerk(double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return x * x * x * (10.0 + x * (-15.0 + 6.0 * x));
}

Eigen::Matrix4d translated(const Eigen::Matrix4d& pose, const Eigen::Vector3d& offset) {
  Eigen::Matrix4d result = pose;
  result.block<3, 1>(0, 3) += offset;
  return result;
}

// Position on the straight line and rotation on the shortest arc between two poses.
Eigen::Matrix4d interpolate(const Eigen::Matrix4d& from, const Eigen::Matrix4d& to, double s) {
  const Eigen::Quaterniond qa(Eigen::Matrix3d(from.block<3, 3>(0, 0)));
  const Eigen::Quaterniond qb(Eigen::Matrix3d(to.block<3, 3>(0, 0)));
  Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
  result.block<3, 3>(0, 0) = qa.slerp(s, qb).toRotationMatrix();
  result.block<3, 1>(0, 3) = (1.0 - s) * from.block<3, 1>(0, 3) + s * to.block<3, 1>(0, 3);
  return result;
}

void push_in(double tau, double begin, double end, const Eigen::Vector3d& force, Setpoint& out) {
  out.push.setZero();
  if (tau >= begin && tau < end) out.push.head<3>() = force;
}

// Holds the anchor; a constant force pushes the tool from `push_begin` to `push_end`.
class HoldSegment : public Segment {
 public:
  HoldSegment(double duration, const Eigen::Vector3d& push, double push_begin, double push_end)
      : duration_(duration), push_(push), push_begin_(push_begin), push_end_(push_end) {}
  const char* name() const override { return "hold"; }
  double duration() const override { return duration_; }
  void evaluate(double tau, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const override {
    out.pose_desired = anchor;
    out.stiffness = gains.stiffness;
    push_in(tau, push_begin_, push_end_, push_, out);
  }
  std::vector<Window> windows() const override {
    return {{Window::Kind::settled, 0.5, push_begin_},
            {Window::Kind::deflected, push_begin_ + 0.6, push_end_},
            {Window::Kind::settled, push_end_ + 1.0, duration_}};
  }

 private:
  double duration_;
  Eigen::Vector3d push_;
  double push_begin_;
  double push_end_;
};

// The target jumps by `offset` at the segment's start and stays there.
class JumpSegment : public Segment {
 public:
  JumpSegment(const Eigen::Vector3d& offset, double duration) : offset_(offset), duration_(duration) {}
  const char* name() const override { return "step"; }
  double duration() const override { return duration_; }
  void evaluate(double, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const override {
    out.pose_desired = translated(anchor, offset_);
    out.stiffness = gains.stiffness;
    out.push.setZero();
  }
  std::vector<Window> windows() const override { return {{Window::Kind::settled, 1.0, duration_}}; }

 private:
  Eigen::Vector3d offset_;
  double duration_;
};

// One turn of a circle in the plane of the tool's x and y axes, starting and ending at the
// anchor with a minimum-jerk phase; the tool turns about the base z axis by up to `tilt` and
// back over the turn. A hold of `settle` seconds follows.
// With `blocked`, an obstacle the target does not know of stands in the way: the turn is a
// window of contact instead of tracking.
class CircleSegment : public Segment {
 public:
  CircleSegment(double radius, double turn_time, double tilt, double settle, bool blocked = false)
      : radius_(radius), turn_time_(turn_time), tilt_(tilt), settle_(settle), blocked_(blocked) {}
  const char* name() const override { return blocked_ ? "collide" : "circle"; }
  double duration() const override { return turn_time_ + settle_; }
  void evaluate(double tau, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const override {
    const double phase = 2.0 * kPi * min_jerk(tau / turn_time_);
    const Eigen::Vector3d e1 = anchor.block<3, 1>(0, 0);
    const Eigen::Vector3d e2 = anchor.block<3, 1>(0, 1);
    const Eigen::Vector3d centre = anchor.block<3, 1>(0, 3) - radius_ * e1;
    out.pose_desired = anchor;
    out.pose_desired.block<3, 1>(0, 3) = centre + radius_ * (std::cos(phase) * e1 + std::sin(phase) * e2);
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(tilt_ * std::sin(phase), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    out.pose_desired.block<3, 3>(0, 0) = turn * anchor.block<3, 3>(0, 0);
    out.stiffness = gains.stiffness;
    out.push.setZero();
    // Against an obstacle the feed-forward of the target's acceleration would push on it too.
    out.feed_forward = !blocked_;
  }
  std::vector<Window> windows() const override {
    return {{blocked_ ? Window::Kind::blocked : Window::Kind::tracking, 0.0, turn_time_},
            {Window::Kind::settled, turn_time_ + 0.5, turn_time_ + settle_}};
  }

 private:
  double radius_;
  double turn_time_;
  double tilt_;
  double settle_;
  bool blocked_;
};

// Timing of a press on the table: down from the anchor to just above the surface in `approach`
// seconds, on into it slowly in `touch` seconds (a slow touch-down keeps the impact small), a
// dwell, and back up to the anchor in `lift` seconds, each leg with a minimum-jerk profile; with a
// `slide` the target moves along the surface by `slide_offset` and back in `slide` seconds each way
// during the dwell. A press with a force hands the spring's force along the normal over to the
// feed-forward wrench in `handover` seconds before the dwell, and back after the slide. A hold of
// `settle` seconds off the surface follows.
struct PressTiming {
  double approach;
  double touch;
  double dwell;
  double slide;
  double lift;
  double settle;
  double handover = 0.0;
};

// The tool pressed into the table: the target goes `depth` below the table's surface, holds there
// (or slides along the surface and back) and returns to the anchor. With a `force` the target goes
// force / stiffness below the surface, so that the spring presses with that force, and then the
// stiffness along the table's normal fades to zero while the feed-forward wrench takes over the same
// force: the dwell and the slide press with the force whatever the tool's height.
class PressSegment : public Segment {
 public:
  PressSegment(const char* name, double depth, const PressTiming& timing, const Eigen::Vector3d& slide_offset,
               double force = 0.0)
      : name_(name), depth_(depth), timing_(timing), slide_offset_(slide_offset), force_(force) {}
  const char* name() const override { return name_; }
  double duration() const override {
    const PressTiming& m = timing_;
    return m.approach + m.touch + 2.0 * m.handover + m.dwell + 2.0 * m.slide + m.lift + m.settle;
  }
  void evaluate(double tau, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const override {
    const PressTiming& m = timing_;
    const double handover_start = m.approach + m.touch;
    const double slide_start = handover_start + m.handover + m.dwell;
    const double release_start = slide_start + 2.0 * m.slide;
    const double lift_start = release_start + m.handover;
    // The tool points down the table's normal: its own z axis, the spring's third direction.
    const double depth = force_ > 0.0 ? force_ / gains.stiffness[2] : depth_;
    // The fraction of the way down at which the target is kHover above the surface.
    const double hover = (anchor(2, 3) - kTableTop - kHover) / (anchor(2, 3) - kTableTop + depth);
    double down = 0.0;
    double along = 0.0;
    double share = 0.0;  // of the normal force pressed by the feed-forward wrench
    if (tau < m.approach) {
      down = hover * min_jerk(tau / m.approach);
    } else if (tau < handover_start) {
      down = hover + (1.0 - hover) * min_jerk((tau - m.approach) / m.touch);
    } else if (tau < lift_start) {
      down = 1.0;
      const double t = tau - slide_start;
      if (t >= 0.0) along = t < m.slide ? min_jerk(t / m.slide) : 1.0 - min_jerk((t - m.slide) / m.slide);
      if (m.handover > 0.0) {
        share = tau < release_start ? min_jerk((tau - handover_start) / m.handover)
                                    : 1.0 - min_jerk((tau - release_start) / m.handover);
      }
    } else {
      down = 1.0 - min_jerk((tau - lift_start) / m.lift);
    }
    out.pose_desired = anchor;
    out.pose_desired(2, 3) += down * (kTableTop - depth - anchor(2, 3));
    out.pose_desired.block<3, 1>(0, 3) += along * slide_offset_;
    out.stiffness = gains.stiffness;
    out.push.setZero();
    if (force_ > 0.0) {
      // The spring's force k (1 - share) x depth and the wrench's share x force add up to the force
      // throughout the handover.
      out.stiffness[2] *= 1.0 - share;
      out.wrench.setZero();
      out.wrench[2] = -share * force_;  // down onto the table, base frame
    }
  }
  std::vector<Window> windows() const override {
    const PressTiming& m = timing_;
    const double slide_start = m.approach + m.touch + m.handover + m.dwell;
    const double lift_start = slide_start + 2.0 * m.slide + m.handover;
    const double end = duration();
    std::vector<Window> w;
    // Up to the lift: the tool stays on the table once it touched it.
    w.push_back({Window::Kind::touching, 0.0, lift_start});
    if (m.slide > 0.0) {
      // Sliding, away from the turn at the far end where the target stands still for a moment.
      // Back from the far end the tool first sticks until the spring has built up mu x normal
      // (0.4 s at mu 0.5).
      w.push_back({Window::Kind::sliding, slide_start + 0.3 * m.slide, slide_start + 0.8 * m.slide, depth_, force_});
      w.push_back({Window::Kind::sliding, slide_start + 1.35 * m.slide, slide_start + 1.8 * m.slide, depth_, force_});
    } else {
      w.push_back({Window::Kind::pressed, slide_start - 0.4 * m.dwell, slide_start, depth_, force_});
    }
    w.push_back({Window::Kind::settled, end - 0.5 * m.settle, end});
    return w;
  }

 private:
  const char* name_;
  double depth_;
  PressTiming timing_;
  Eigen::Vector3d slide_offset_;
  double force_;
};

// Moves the target along a path of poses and back to the anchor: to the point `slow_from` of the
// path in `approach` seconds, on to its end in `creep` seconds, a dwell, and back to the anchor in
// `back` seconds, each leg with a minimum-jerk profile; a hold of `settle` seconds follows.
// The path is a table of poses at equal steps of its parameter, made relative to its first pose
// so that it starts at the anchor.
class ReachSegment : public Segment {
 public:
  struct Timing {
    double slow_from;
    double approach;
    double creep;
    double dwell;
    double back;
    double settle;
  };
  ReachSegment(std::vector<Eigen::Matrix4d> path, const Timing& timing) : path_(std::move(path)), timing_(timing) {
    start_inverse_ = path_.front().inverse();
  }
  const char* name() const override { return "singular"; }
  double duration() const override {
    return timing_.approach + timing_.creep + timing_.dwell + timing_.back + timing_.settle;
  }
  void evaluate(double tau, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const override {
    const Timing& m = timing_;
    const double creep_start = m.approach;
    const double back_start = m.approach + m.creep + m.dwell;
    double s = 0.0;
    if (tau < creep_start) {
      s = m.slow_from * min_jerk(tau / m.approach);
    } else if (tau < back_start) {
      s = m.slow_from + (1.0 - m.slow_from) * min_jerk((tau - creep_start) / m.creep);
    } else {
      s = 1.0 - min_jerk((tau - back_start) / m.back);
    }
    const double position = s * static_cast<double>(path_.size() - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(position), path_.size() - 2);
    const Eigen::Matrix4d on_path = interpolate(path_[i], path_[i + 1], position - static_cast<double>(i));
    out.pose_desired = anchor * (start_inverse_ * on_path);
    out.stiffness = gains.stiffness;
    out.push.setZero();
  }
  std::vector<Window> windows() const override {
    const double end = duration();
    return {{Window::Kind::settled, end - 0.5 * timing_.settle, end}};
  }

 private:
  std::vector<Eigen::Matrix4d> path_;
  Eigen::Matrix4d start_inverse_;
  Timing timing_;
};

// Holds the anchor under a constant push while the host changes the stiffness: stiff, soft and
// stiff again for `phase` seconds each, the push acting from `push_begin` to the end of the
// third phase; a hold of `settle` seconds without the push follows.
class GainsSegment : public Segment {
 public:
  GainsSegment(double phase, const Eigen::Vector3d& push, double push_begin, double stiff_scale, double soft_scale,
               double settle)
      : phase_(phase),
        push_(push),
        push_begin_(push_begin),
        stiff_scale_(stiff_scale),
        soft_scale_(soft_scale),
        settle_(settle) {}
  const char* name() const override { return "gains"; }
  double duration() const override { return 3.0 * phase_ + settle_; }
  void evaluate(double tau, const Eigen::Matrix4d& anchor, const Gains& gains, Setpoint& out) const override {
    out.pose_desired = anchor;
    const bool soft = tau >= phase_ && tau < 2.0 * phase_;
    out.stiffness = gains.stiffness * (soft ? soft_scale_ : stiff_scale_);
    push_in(tau, push_begin_, 3.0 * phase_, push_, out);
  }
  std::vector<Window> windows() const override {
    return {{Window::Kind::deflected, push_begin_ + 0.6, phase_},
            {Window::Kind::deflected, phase_ + 0.7, 2.0 * phase_},
            {Window::Kind::deflected, 2.0 * phase_ + 0.6, 3.0 * phase_},
            {Window::Kind::settled, 3.0 * phase_ + 0.7, duration()}};
  }

 private:
  double phase_;
  Eigen::Vector3d push_;
  double push_begin_;
  double stiff_scale_;
  double soft_scale_;
  double settle_;
};

std::unique_ptr<Segment> hold_segment() {
  return std::make_unique<HoldSegment>(4.0, Eigen::Vector3d(0.0, -10.0, 0.0), 1.0, 2.0);
}
std::unique_ptr<Segment> circle_segment() { return std::make_unique<CircleSegment>(0.10, 5.0, 0.2, 1.5); }
std::vector<std::unique_ptr<Segment>> step_segments() {
  // 5 cm up and to the side, then back: the first jump meets the start-up of the damping, the
  // second a controller in its steady state.
  const Eigen::Vector3d offset = 0.05 * Eigen::Vector3d(0.0, 0.6, 0.8);
  std::vector<std::unique_ptr<Segment>> segments;
  segments.push_back(std::make_unique<JumpSegment>(offset, 1.5));
  segments.push_back(std::make_unique<JumpSegment>(-offset, 1.5));
  return segments;
}
std::unique_ptr<Segment> singular_segment(Physics& arm) {
  // The tool's poses along the straight joint-space line from home to the stretched
  // configuration: the arm straightens its elbow at a bounded rate instead of being pulled
  // radially, which near the singularity would ask for an elbow speed without bound.
  constexpr int kSteps = 5000;  // fine enough that the kinks of the linear interpolation stay small
  const Vector7 home = home_configuration();
  const Vector7 stretched = stretched_configuration();
  std::vector<Eigen::Matrix4d> path(kSteps + 1);
  Jacobian6x7 jacobian;
  for (int i = 0; i <= kSteps; ++i) {
    const double s = static_cast<double>(i) / kSteps;
    arm.kinematics(home + s * (stretched - home), path[static_cast<std::size_t>(i)], jacobian);
  }
  // Near the stretched arm the spring has almost no lever on the elbow, so the elbow must arrive
  // slowly: fast to an elbow angle of 0.4 rad, then a slow creep to the end.
  const double slow_from = (home[3] - 0.4) / (home[3] - stretched[3]);
  return std::make_unique<ReachSegment>(std::move(path), ReachSegment::Timing{slow_from, 1.5, 2.0, 0.5, 2.0, 1.0});
}
// The contact scenarios: 2 cm below the table's surface; wiping 20 cm along the base's y axis;
// a slow circle (12 s) into the obstacle on the table.
constexpr double kPressDepth = 0.02;
std::unique_ptr<Segment> press_segment() {
  return std::make_unique<PressSegment>("press", kPressDepth, PressTiming{1.0, 1.5, 2.5, 0.0, 1.0, 1.5},
                                        Eigen::Vector3d::Zero());
}
std::unique_ptr<Segment> wipe_segment() {
  return std::make_unique<PressSegment>("wipe", kPressDepth, PressTiming{1.0, 1.5, 1.0, 2.5, 1.0, 1.5},
                                        Eigen::Vector3d(0.0, 0.2, 0.0));
}
// The wipe pressed with a force instead of a depth: the spring's 15 N (or the conditions' force)
// handed over to the feed-forward wrench in 0.5 s.
std::unique_ptr<Segment> wipe_force_segment(double force) {
  PressTiming timing{1.0, 1.5, 0.5, 2.5, 1.0, 1.5};
  timing.handover = 0.5;
  return std::make_unique<PressSegment>("wipe-force", 0.0, timing, Eigen::Vector3d(0.0, 0.2, 0.0), force);
}
std::unique_ptr<Segment> collide_segment() { return std::make_unique<CircleSegment>(0.10, 12.0, 0.0, 2.0, true); }

SceneBox scene_box(const char* name, const Eigen::Vector3d& centre, const Eigen::Vector3d& half_size) {
  SceneBox box;
  box.name = name;
  box.pose.block<3, 1>(0, 3) = centre;
  box.half_size = half_size;
  return box;
}

// The world of the contact scenarios: the floor, the arm's mount, a table in front of the arm, a
// wall behind the table, and on the table a box in the way of the collide circle (which runs at
// the start height, 3.5 cm above the table, and enters the box by up to 4 cm).
std::vector<SceneBox> contact_scene() {
  return {scene_box("floor", {0.0, 0.0, -0.025}, {1.5, 1.5, 0.025}),
          scene_box("mount", {0.0, 0.0, 0.02}, {0.12, 0.12, 0.02}),
          scene_box("table", {0.55, 0.0, 0.5 * kTableTop}, {0.25, 0.4, 0.5 * kTableTop}),
          scene_box("wall", {1.0, 0.0, 0.5}, {0.02, 1.0, 0.5}),
          scene_box("obstacle", {0.72, 0.08, kTableTop + 0.03}, {0.04, 0.04, 0.03})};
}

std::unique_ptr<Segment> gains_segment() {
  return std::make_unique<GainsSegment>(1.5, Eigen::Vector3d(0.0, 0.0, -8.0), 0.2, 1.25, 0.5, 1.2);
}

}  // namespace

Gains default_gains() {
  Gains gains;
  gains.stiffness << 800.0, 800.0, 800.0, 40.0, 40.0, 40.0;
  gains.damping_ratio.setConstant(0.7);
  gains.torque_limit << 87.0, 87.0, 87.0, 87.0, 12.0, 12.0, 12.0;
  gains.torque_rate_limit.setConstant(1000.0);
  gains.velocity_ff_gain = 1.0;
  return gains;
}

Vector7 home_configuration() {
  // Upper arm 0.8 rad forward of vertical, forearm mirrored down to shoulder height, wrist bent so
  // that the tool points along x.
  const double shoulder = 0.8;
  Vector7 q;
  q << 0.0, shoulder, 0.0, kPi - 2.0 * shoulder, 0.0, shoulder - 0.5 * kPi, 0.0;
  return q;
}

Vector7 stretched_configuration() {
  const double elbow = 0.12;
  const double shoulder = 0.5 * kPi - 0.5 * elbow;
  Vector7 q;
  q << 0.0, shoulder, 0.0, elbow, 0.0, 0.5 * kPi - shoulder - elbow, 0.0;
  return q;
}

Vector7 contact_configuration() {
  // Upper arm 0.6 rad forward of vertical, elbow bent by 1.6 rad, wrist so that the three pitch
  // joints add up to a half turn: the tool points down at 0.55 m reach, 0.235 m above the base.
  const double shoulder = 0.6;
  const double elbow = 1.6;
  Vector7 q;
  q << 0.0, shoulder, 0.0, elbow, 0.0, kPi - shoulder - elbow, 0.0;
  return q;
}

Scenario::Scenario(std::string name, const Vector7& q_start, const Gains& gains, const Eigen::Matrix4d& start_pose,
                   std::vector<std::unique_ptr<Segment>> segments)
    : name_(std::move(name)), q_start_(q_start), gains_(gains) {
  Eigen::Matrix4d anchor = start_pose;
  double start = 0.0;
  Setpoint end_point;
  for (auto& segment : segments) {
    TimedSegment timed;
    timed.start = start;
    timed.anchor = anchor;
    segment->evaluate(segment->duration(), anchor, gains_, end_point);
    anchor = end_point.pose_desired;
    start += segment->duration();
    timed.segment = std::move(segment);
    timeline_.push_back(std::move(timed));
  }
  duration_ = start;
}

void Scenario::evaluate(double t, std::size_t& hint, Setpoint& out) const {
  if (hint >= timeline_.size()) hint = 0;
  while (hint + 1 < timeline_.size() && t >= timeline_[hint + 1].start) ++hint;
  while (hint > 0 && t < timeline_[hint].start) --hint;
  const TimedSegment& current = timeline_[hint];
  const double tau = std::min(t - current.start, current.segment->duration());
  // What a segment does not set keeps no value from the segment before.
  out.push.setZero();
  out.stiffness = gains_.stiffness;
  out.feed_forward = false;
  out.wrench.setZero();
  current.segment->evaluate(tau, current.anchor, gains_, out);
  out.push *= conditions_.push_scale;
}

void Scenario::set_conditions(const Conditions& conditions) {
  move_table(conditions.table_offset - conditions_.table_offset);
  conditions_ = conditions;
}

void Scenario::set_scene(std::vector<SceneBox> scene) {
  scene_ = std::move(scene);
  move_table(conditions_.table_offset);
}

void Scenario::move_table(double height) {
  for (SceneBox& box : scene_) {
    if (box.name == "table" || box.name == "obstacle") box.pose(2, 3) += height;
  }
}

namespace {

// Axis times angle of a rotation matrix (angles below pi).
Eigen::Vector3d rotation_vector(const Eigen::Matrix3d& r) {
  const Eigen::AngleAxisd angle_axis(r);
  return angle_axis.angle() * angle_axis.axis();
}

}  // namespace

Vector6 Scenario::desired_twist_rate(double t, std::size_t hint) const {
  if (timeline_.empty()) return Vector6::Zero();
  const TimedSegment& current = timeline_[std::min(hint, timeline_.size() - 1)];
  const Segment& segment = *current.segment;
  const double h = 1e-3;
  Setpoint a;
  Setpoint b;
  Setpoint centre;
  // The desired twist at local time tau, in the desired pose's axes.
  auto twist = [&](double tau) {
    auto clamped = [&](double x) { return std::min(std::max(x, 0.0), segment.duration()); };
    segment.evaluate(clamped(tau - h), current.anchor, gains_, a);
    segment.evaluate(clamped(tau + h), current.anchor, gains_, b);
    segment.evaluate(clamped(tau), current.anchor, gains_, centre);
    const Eigen::Matrix3d rd = centre.pose_desired.block<3, 3>(0, 0);
    const Eigen::Vector3d velocity = (b.pose_desired.block<3, 1>(0, 3) - a.pose_desired.block<3, 1>(0, 3)) / (2.0 * h);
    const Eigen::Vector3d omega =
        rotation_vector(b.pose_desired.block<3, 3>(0, 0) * a.pose_desired.block<3, 3>(0, 0).transpose()) / (2.0 * h);
    Vector6 v;
    v << rd.transpose() * velocity, rd.transpose() * omega;
    return v;
  };
  const double tau = t - current.start;
  return (twist(tau + h) - twist(tau - h)) / (2.0 * h);
}

std::vector<Window> Scenario::windows() const {
  std::vector<Window> all;
  for (const TimedSegment& timed : timeline_) {
    for (Window w : timed.segment->windows()) {
      w.begin += timed.start;
      w.end += timed.start;
      all.push_back(w);
    }
  }
  return all;
}

const std::vector<std::string>& scenario_names() {
  static const std::vector<std::string> names = {"hold",  "circle", "step",       "singular", "gains",       "demo",
                                                 "press", "wipe",   "wipe-force", "collide",  "contact-demo"};
  return names;
}

const char* scenario_description(const std::string& name) {
  if (name == "hold") return "hold the start pose; a 10 N push on the tool from 1 s to 2 s";
  if (name == "circle") return "one turn of a 10 cm circle in 5 s, the tool turning by up to 0.2 rad";
  if (name == "step") return "the target jumps by 5 cm at start-up, and back after 1.5 s";
  if (name == "singular") return "reach out to a nearly stretched arm (elbow bent by 0.12 rad) and back";
  if (name == "gains") return "an 8 N push held at 1000, then 400, then 1000 N/m stiffness, then released";
  if (name == "demo") return "step, hold, circle, gains and singular in one run";
  if (name == "press") return "from above a table, the target 2 cm below its surface: held, then lifted";
  if (name == "wipe") return "pressing as in press, the target slides 20 cm along the table and back";
  if (name == "wipe-force")
    return "as wipe, but pressing with a force (--contact-force, 15 N) and no stiffness along the table's normal";
  if (name == "collide") return "a 10 cm circle whose path runs into a box the target does not know of";
  if (name == "contact-demo") return "press, wipe and collide in one run";
  return "";
}

bool contact_scenario(const std::string& name) {
  return name == "press" || name == "wipe" || name == "wipe-force" || name == "collide" || name == "contact-demo";
}

std::optional<Scenario> make_scenario(const std::string& name, Physics& arm, const Conditions& conditions) {
  const Vector7 q_start = contact_scenario(name) ? contact_configuration() : home_configuration();
  Eigen::Matrix4d start_pose;
  Jacobian6x7 jacobian;
  arm.kinematics(q_start, start_pose, jacobian);

  std::vector<std::unique_ptr<Segment>> segments;
  if (name == "hold") {
    segments.push_back(hold_segment());
  } else if (name == "circle") {
    segments.push_back(circle_segment());
  } else if (name == "step") {
    segments = step_segments();
  } else if (name == "singular") {
    segments.push_back(singular_segment(arm));
  } else if (name == "gains") {
    segments.push_back(gains_segment());
  } else if (name == "demo") {
    segments = step_segments();
    segments.push_back(hold_segment());
    segments.push_back(circle_segment());
    segments.push_back(gains_segment());
    segments.push_back(singular_segment(arm));
  } else if (name == "press") {
    segments.push_back(press_segment());
  } else if (name == "wipe") {
    segments.push_back(wipe_segment());
  } else if (name == "wipe-force") {
    segments.push_back(wipe_force_segment(conditions.contact_force));
  } else if (name == "collide") {
    segments.push_back(collide_segment());
  } else if (name == "contact-demo") {
    segments.push_back(press_segment());
    segments.push_back(wipe_segment());
    segments.push_back(collide_segment());
  } else {
    return std::nullopt;
  }
  Gains gains = default_gains();
  // Pressing or blocked, the damping acts on the tool's own velocity: damping towards a target's
  // velocity would push on a surface or an obstacle that holds the tool still, beyond the
  // spring's force (the target moving into the table on touch-down, or on along the circle into
  // the obstacle). A wipe's path runs along the surface: there the feed-forward of the target's
  // velocity pulls the tool along it instead of dragging it behind (the lag along the path falls
  // from 18.5 to 4.6 mm, and the normal force's ripple with it), and it only adds to the normal
  // force while the target moves into the table, slowly, at touch-down.
  if (contact_scenario(name)) gains.velocity_ff_gain = name == "wipe" || name == "wipe-force" ? 1.0 : 0.0;
  Scenario scenario(name, q_start, gains, start_pose, std::move(segments));
  scenario.set_conditions(conditions);
  if (contact_scenario(name)) scenario.set_scene(contact_scene());
  return scenario;
}

}  // namespace halvorn_sim
