// The live host's control loop: each 1 ms cycle takes the queued commands, advances the scenario
// or the target path, steps the controller on the simulated arm, checks its command as the batch
// host does, and publishes the state and the cycle's sample.
#include "sim/live/host.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "sim/control/controller_inputs.h"
#include "sim/realtime/alloc_counter.h"
#include "sim/realtime/cycle_clock.h"

namespace halvorn_sim {

namespace {

using Clock = std::chrono::steady_clock;

template <std::size_t N, typename Source>
void copy_to(std::array<double, N>& out, const Source& in) {
  for (std::size_t i = 0; i < N; ++i) out[i] = in(static_cast<Eigen::Index>(i));
}

double angle_between(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// The link frames into the snapshot's column-major arrays.
void copy_frames(std::array<std::array<double, 16>, kLinkFrames>& out, const LinkFrames& frames) {
  for (std::size_t k = 0; k < frames.size(); ++k) {
    for (std::size_t i = 0; i < 16; ++i) out[k][i] = frames[k](static_cast<Eigen::Index>(i));
  }
}

Eigen::Matrix3d rotation_from_vector(const std::array<double, 3>& v) {
  const Eigen::Vector3d r(v[0], v[1], v[2]);
  const double angle = r.norm();
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, r / angle).toRotationMatrix();
}

}  // namespace

LiveHost::LiveHost(const Scenario& scenario, bool play, Physics& arm, LiveChannels& channels)
    : scenario_(scenario),
      arm_(arm),
      channels_(channels),
      controller_(std::make_unique<halvorn::halvorn>()),
      playing_(play) {
  set_parameters(scenario.gains(), *controller_);
  stiffness_ = scenario.gains().stiffness;
  arm_.set_state(scenario.q_start(), Vector7::Zero());
  arm_.compute(arm_.q(), arm_.dq(), terms_);
  sensed_q_ = arm_.q();
  sensed_dq_ = arm_.dq();
  start_pose_ = terms_.pose;
  LinkFrames frames;
  arm_.link_frames(frames);
  copy_frames(state_.links, frames);
  channels_.set_scene(arm_.scene());
  path_.hold(start_pose_);
  setpoint_.pose_desired = start_pose_;
  setpoint_.stiffness = stiffness_;
  write_inputs(terms_, arm_.dq(), setpoint_, Vector6::Zero(), false, *controller_);
  // No recording: a live run has no end known in advance. The directory is given, so that
  // initialize does not ask the file system for the working directory.
  controller_->initialize(false, 0, ".");
  publish();
}

LiveHost::~LiveHost() { controller_->terminate(); }

bool LiveHost::within_workspace(const Eigen::Matrix4d& pose) const {
  const double distance = (pose.block<3, 1>(0, 3) - start_pose_.block<3, 1>(0, 3)).norm();
  const double tilt = angle_between(start_pose_.block<3, 3>(0, 0), pose.block<3, 3>(0, 0));
  return distance <= live_limits::kWorkspaceRadius && tilt <= live_limits::kMaxTilt;
}

void LiveHost::take_over(bool stop_motion) {
  if (!playing_) return;
  playing_ = false;
  taken_over_ = true;
  stiffness_ = setpoint_.stiffness;
  if (stop_motion) path_.stop(static_cast<double>(cycle_) * kCycle);
}

CommandOutcome LiveHost::set_target(const LiveCommand& c) {
  const Eigen::Matrix4d base = playing_ ? path_.desired() : path_.target();
  Eigen::Matrix4d target = base;
  const TargetArguments& t = c.target;
  const Eigen::Vector3d position(t.position[0], t.position[1], t.position[2]);
  const Eigen::Matrix3d turn = rotation_from_vector(t.rotation);
  if (t.relative) {
    target.block<3, 1>(0, 3) += position;
    if (t.has_rotation) target.block<3, 3>(0, 0) = base.block<3, 3>(0, 0) * turn;
  } else {
    target.block<3, 1>(0, 3) = position;
    if (t.has_rotation) target.block<3, 3>(0, 0) = turn;
  }
  if (!within_workspace(target)) return CommandOutcome::outside_workspace;
  take_over(false);
  path_.move_to(target, static_cast<double>(cycle_) * kCycle, live_limits::kMaxSpeed, live_limits::kMaxAngularSpeed);
  return CommandOutcome::applied;
}

CommandOutcome LiveHost::circle(const LiveCommand& c) {
  const double now = static_cast<double>(cycle_) * kCycle;
  const bool at_rest = !path_.moving(now) && path_.speed() < 1e-6 && path_.angular_speed() < 1e-6;
  if (!at_rest) return CommandOutcome::moving;
  const double radius = c.circle.radius;
  const Eigen::Vector3d centre = TargetPath::circle_centre(path_.desired(), radius);
  if ((centre - start_pose_.block<3, 1>(0, 3)).norm() + radius > live_limits::kWorkspaceRadius) {
    return CommandOutcome::outside_workspace;
  }
  take_over(false);
  path_.circle(radius, c.circle.period, now, live_limits::kMaxSpeed);
  return CommandOutcome::applied;
}

CommandOutcome LiveHost::apply(const LiveCommand& c) {
  ++commands_;
  CommandOutcome outcome = CommandOutcome::applied;
  const bool motion = c.kind == CommandKind::set_target || c.kind == CommandKind::circle ||
                      c.kind == CommandKind::set_stiffness || c.kind == CommandKind::push;
  if (motion && fault_ != 0) return CommandOutcome::faulted;
  const double now = static_cast<double>(cycle_) * kCycle;
  switch (c.kind) {
    case CommandKind::set_target:
      outcome = set_target(c);
      break;
    case CommandKind::circle:
      outcome = circle(c);
      break;
    case CommandKind::set_stiffness:
      take_over(true);
      for (int i = 0; i < 6; ++i) {
        const double value = c.stiffness.stiffness[static_cast<std::size_t>(i)];
        if (std::isfinite(value)) stiffness_[i] = value;
      }
      break;
    case CommandKind::push:
      take_over(true);
      for (int i = 0; i < 6; ++i) push_[i] = c.push.wrench[static_cast<std::size_t>(i)];
      push_end_ = now + c.push.duration;
      break;
    case CommandKind::pause:
      paused_ = true;
      break;
    case CommandKind::resume:
      paused_ = false;
      break;
    case CommandKind::reset:
      // The controller starts afresh with the spring relaxed at the arm's pose, so that nothing
      // jumps; the push ends and the host commands again after a fault.
      taken_over_ = taken_over_ || playing_;
      playing_ = false;
      stiffness_ = setpoint_.stiffness;
      push_.setZero();
      fault_ = 0;
      path_.hold(terms_.pose);
      setpoint_.pose_desired = terms_.pose;
      write_inputs(terms_, arm_.dq(), setpoint_, Vector6::Zero(), false, *controller_);
      controller_->initialize(false, 0, ".");
      break;
    case CommandKind::stop:
      stop_ = true;
      break;
  }
  return outcome;
}

void LiveHost::simulate_cycle() {
  const double t = static_cast<double>(cycle_) * kCycle;
  Vector6 twist_rate = Vector6::Zero();
  if (playing_) {
    scenario_.evaluate(t, segment_, setpoint_);
    if (setpoint_.feed_forward) twist_rate = scenario_.desired_twist_rate(t, segment_);
    path_.follow(setpoint_.pose_desired);
  } else {
    setpoint_.pose_desired = path_.advance(t);
    setpoint_.stiffness = stiffness_;
    setpoint_.feed_forward = false;
    if (t < push_end_) {
      setpoint_.push = push_;
    } else {
      setpoint_.push.setZero();
    }
  }
  arm_.sense(terms_);
  sensed_cycle_ = cycle_;
  sensed_time_ = t;
  sensed_q_ = arm_.q();
  sensed_dq_ = arm_.dq();
  // The frames at the state just sensed, so that the tool's frame is the measured pose. Every
  // cycle: on KDL they cost a fraction of the sensing (eight forward-kinematics passes).
  LinkFrames frames;
  arm_.link_frames(frames);
  copy_frames(state_.links, frames);

  Vector7 tau = Vector7::Zero();
  if (fault_ == 0) {
    write_inputs(terms_, arm_.dq(), setpoint_, twist_rate, false, *controller_);
    const long before = counted_allocations();
    const Clock::time_point step_start = Clock::now();
    controller_->step();
    const Clock::time_point step_end = Clock::now();
    step_allocations_ += counted_allocations() - before;
    step_us_.add(std::chrono::duration<double, std::micro>(step_end - step_start).count());
    tau = controller_->Y.tau;
    // The batch host's rules: a non-finite command or a runaway is never applied.
    const double error = (terms_.pose.block<3, 1>(0, 3) - setpoint_.pose_desired.block<3, 1>(0, 3)).norm();
    if (!tau.allFinite() || error > kRunawayBound) {
      fault_ = tau.allFinite() ? 2 : 1;
      last_fault_ = fault_;
      fault_time_ = t;
      ++faults_;
      tau.setZero();
    }
  }
  // The drives add the gravity torque of the host's model of the arm to the command.
  arm_.actuate(tau + terms_.gravity, setpoint_.push);

  sample_.cycle = cycle_;
  sample_.time = t;
  copy_to(sample_.desired, setpoint_.pose_desired.block<3, 1>(0, 3));
  copy_to(sample_.measured, terms_.pose.block<3, 1>(0, 3));
  copy_to(sample_.pose_error, controller_->Y.pose_error);
  copy_to(sample_.tau, tau);
  sample_.relay_translational = controller_->relay_translational_on();
  sample_.relay_rotational = controller_->relay_rotational_on();
  sample_.faulted = fault_ != 0;
  channels_.record(sample_);
  ++cycle_;
}

// Every value of the snapshot belongs to the last cycle's sensed state: its time and cycle, the
// joint state the terms were sensed at, the measured pose and the links from it, and what the
// controller and the arm's step made of it (pose error, torque, contact); the history's sample of
// that cycle carries the same time.
void LiveHost::publish() {
  LiveState& s = state_;
  const double now = sensed_time_;
  s.cycle = sensed_cycle_;
  s.loop_cycles = loop_cycles_;
  s.time = now;
  s.paused = paused_;
  // After its end a scenario holds its last pose, and is no longer playing.
  s.scenario_playing = playing_ && now < scenario_.duration();
  s.scenario_taken_over = taken_over_;
  s.target_moving = s.scenario_playing || path_.moving(now);
  copy_to(s.q, sensed_q_);
  copy_to(s.dq, sensed_dq_);
  for (std::size_t i = 0; i < 16; ++i) {
    s.pose_desired[i] = setpoint_.pose_desired(static_cast<Eigen::Index>(i));
    s.pose_measured[i] = terms_.pose(static_cast<Eigen::Index>(i));
  }
  const Eigen::Matrix4d& target = playing_ ? setpoint_.pose_desired : path_.target();
  copy_to(s.target, target.block<3, 1>(0, 3));
  copy_to(s.start_position, start_pose_.block<3, 1>(0, 3));
  copy_to(s.pose_error, controller_->Y.pose_error);
  s.tau = sample_.tau;
  s.relay_translational = controller_->relay_translational_on();
  s.relay_rotational = controller_->relay_rotational_on();
  copy_to(s.stiffness, controller_->stiffness);
  copy_to(s.damping_ratio, controller_->damping_ratio);
  copy_to(s.torque_limit, controller_->torque_limit);
  copy_to(s.torque_rate_limit, controller_->torque_rate_limit);
  s.velocity_ff_gain = controller_->velocity_ff_gain;
  copy_to(s.push, setpoint_.push);
  s.deadline_misses = deadline_misses_;
  s.commands = commands_;
  s.fault = fault_;
  s.fault_time = fault_time_;
  // s.links is written where the arm is sensed.
  const ContactReading contact = arm_.contact();
  copy_to(s.contact_wrench, contact.wrench);
  s.contact_count = contact.count;
  channels_.publish(s);
}

void LiveHost::note_memory_lock(bool locked, const std::string& reason_if_not) {
  memory_locked_ = locked;
  memory_lock_error_ = locked ? std::string() : reason_if_not;
}

LiveSummary LiveHost::run(const std::atomic<bool>& stop_requested) {
  LiveSummary summary;
  summary.scenario = scenario_.name();
  summary.counts_c_allocations = counts_c_allocations();
  long cycle_allocations = 0;

  RealtimeScope realtime(true, false);
  summary.realtime_grant = realtime.grant();
  summary.realtime_grant.memory_locked = memory_locked_;
  summary.realtime_grant.memory_lock_error = memory_lock_error_;
  // Absolute deadlines every 1 ms on CLOCK_MONOTONIC, from after the memory lock.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const Clock::time_point wall_start = Clock::now();
  while (!stop_ && !stop_requested.load(std::memory_order_relaxed)) {
    add_ns(deadline, kCycleNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    timespec woke{};
    clock_gettime(CLOCK_MONOTONIC, &woke);
    wakeup_us_.add(diff_us(woke, deadline));

    const long cycle_start = counted_allocations();
    arm_allocation_counter();
    channels_.take_commands(static_cast<std::int64_t>(woke.tv_sec) * 1'000'000'000 + woke.tv_nsec,
                            [this](const LiveCommand& command) { return apply(command); });
    if (!paused_) simulate_cycle();
    ++loop_cycles_;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (diff_us(now, deadline) > 1e-3 * kCycleNs) ++deadline_misses_;
    publish();
    disarm_allocation_counter();
    cycle_allocations += counted_allocations() - cycle_start;
  }
  summary.wall_time = std::chrono::duration<double>(Clock::now() - wall_start).count();
  summary.cycles = cycle_;
  summary.loop_cycles = loop_cycles_;
  summary.commands = commands_;
  summary.step_time_us = step_us_.percentiles();
  summary.wakeup_latency_us = wakeup_us_.percentiles();
  summary.deadline_misses = deadline_misses_;
  summary.step_allocations = step_allocations_;
  summary.cycle_allocations = cycle_allocations;
  summary.faults = faults_;
  summary.fault = last_fault_;
  summary.fault_time = fault_time_;
  summary.fault_in_force = fault_ != 0;
  return summary;
}

}  // namespace halvorn_sim
