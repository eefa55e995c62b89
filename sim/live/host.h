// The live host's control loop: the simulated arm and the controller at 1 kHz against the wall
// clock, steered by commands from the servers and watched through the snapshot and the history,
// without a lock, an allocation or a socket in its cycle.
//
// The live room: the control thread, its channels to the servers, the methods and the serving. It
// uses the physics, task, realtime, report and control rooms, the wrapper and the utility library's
// servers; not the batch host.
#ifndef HALVORN_SIM_LIVE_HOST_H
#define HALVORN_SIM_LIVE_HOST_H

#include <atomic>
#include <memory>
#include <string>

#include "halvorn/halvorn_wrapper.h"
#include "sim/live/state.h"
#include "sim/physics/kdl_arm.h"
#include "sim/realtime/realtime.h"
#include "sim/report/statistics.h"
#include "sim/task/scenario.h"
#include "sim/task/target_path.h"

namespace halvorn_sim {

class LiveHost {
 public:
  // play: run the scenario's timeline until the first command takes over; otherwise hold the
  // scenario's start pose with its gains.
  LiveHost(const Scenario& scenario, bool play, Physics& arm, LiveChannels& channels);
  ~LiveHost();
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  // Runs the loop on the calling thread, asking for SCHED_FIFO for it, until a stop command or
  // until `stop_requested` turns true. The loop locks no memory itself: its owner locks what the
  // loop needs before the servers start (their threads' memory is none of the loop's) and tells
  // the host what it got, for the summary.
  LiveSummary run(const std::atomic<bool>& stop_requested);
  void note_memory_lock(bool locked, const std::string& reason_if_not);

 private:
  CommandOutcome apply(const LiveCommand& command);
  CommandOutcome set_target(const LiveCommand& command);
  CommandOutcome circle(const LiveCommand& command);
  void take_over(bool stop_motion);
  void simulate_cycle();
  bool within_workspace(const Eigen::Matrix4d& pose) const;
  void publish();

  const Scenario& scenario_;
  Physics& arm_;
  LiveChannels& channels_;
  std::unique_ptr<halvorn::halvorn> controller_;
  TargetPath path_;
  Eigen::Matrix4d start_pose_ = Eigen::Matrix4d::Identity();

  bool playing_ = false;
  bool taken_over_ = false;
  bool paused_ = false;
  bool stop_ = false;
  std::size_t segment_ = 0;
  Setpoint setpoint_;
  ArmTerms terms_;
  // The instant the terms were sensed at, which every published value belongs to: the cycle, its
  // time and the joint state of its start (the arm has moved on by the time it is published).
  std::uint64_t sensed_cycle_ = 0;
  double sensed_time_ = 0.0;
  Vector7 sensed_q_ = Vector7::Zero();
  Vector7 sensed_dq_ = Vector7::Zero();
  Vector6 stiffness_ = Vector6::Zero();
  Vector6 push_ = Vector6::Zero();
  double push_end_ = 0.0;
  std::uint64_t cycle_ = 0;
  std::uint64_t loop_cycles_ = 0;
  std::uint64_t commands_ = 0;
  std::uint8_t fault_ = 0;
  std::uint8_t last_fault_ = 0;
  double fault_time_ = 0.0;
  std::uint64_t faults_ = 0;
  std::uint64_t deadline_misses_ = 0;
  LiveSample sample_;
  LiveState state_;

  bool memory_locked_ = false;
  std::string memory_lock_error_ = "not asked for";
  LatencyHistogram step_us_;
  LatencyHistogram wakeup_us_;
  long step_allocations_ = 0;
};

}  // namespace halvorn_sim

#endif
