// What crosses between the live host's control thread and its servers: the commands, the state
// snapshot, the per-cycle history sample (all plain fixed-size records), the ranges the commands
// are checked against, the channels that carry them, and the scene the servers hand out.
#ifndef HALVORN_SIM_LIVE_STATE_H
#define HALVORN_SIM_LIVE_STATE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/live_channels.h"
#include "sim/physics.h"

namespace halvorn_sim {

// Ranges of the commands; a command outside them is refused and changes nothing.
namespace live_limits {
constexpr double kMinTranslationalStiffness = 300.0;  // N/m: the largest push then deflects 67 mm
constexpr double kMaxTranslationalStiffness = 3000.0;
constexpr double kMinRotationalStiffness = 5.0;  // Nm/rad
constexpr double kMaxRotationalStiffness = 150.0;
constexpr double kMaxPushForce = 20.0;          // N
constexpr double kMaxPushTorque = 2.0;          // Nm
constexpr double kMaxPushDuration = 10.0;       // s
constexpr double kWorkspaceRadius = 0.15;       // m around the start position: targets and circles
constexpr double kMaxTilt = 0.6;                // rad between a target's orientation and the start orientation
constexpr double kMaxSpeed = 0.25;              // m/s along a target path
constexpr double kMaxAngularSpeed = 1.0;        // rad/s
constexpr double kMinCircleRadius = 0.01;       // m
constexpr double kMaxCirclePeriod = 60.0;       // s
constexpr std::size_t kMaxHistoryCount = 5000;  // samples per get_history answer
}  // namespace live_limits

enum class CommandKind : std::uint8_t { set_target, circle, set_stiffness, push, pause, resume, reset, stop };

// One command for the control thread. Field use by kind:
//   set_target:    a = position (m, base frame, or an offset when relative), b = rotation vector
//                  (rad; absolute: the orientation in the base frame, relative: a turn in the
//                  target's own axes), flag = relative, flag2 = b given (else keep the orientation)
//   circle:        x = radius (m), y = period (s)
//   set_stiffness: a = the six stiffness values (NaN keeps that value)
//   push:          a = force and torque on the tool (base frame), x = duration (s)
struct LiveCommand {
  CommandKind kind = CommandKind::pause;
  std::uint64_t sequence = 0;
  std::array<double, 6> a{};
  std::array<double, 6> b{};
  double x = 0.0;
  double y = 0.0;
  bool flag = false;
  bool flag2 = false;
};

// How the control thread took a command.
enum class CommandOutcome : std::uint8_t {
  applied,
  outside_workspace,  // a target or circle beyond the workspace or the tilt limit
  moving,             // a circle asked for while the target still moves
  faulted,            // a motion asked for after the host stopped commanding: reset first
};

// One cycle of the history.
struct LiveSample {
  std::uint64_t cycle = 0;          // simulated cycles since the start; contiguous
  double time = 0.0;                // s of simulated time
  std::array<double, 3> desired{};  // tool position, base frame
  std::array<double, 3> measured{};
  std::array<double, 6> pose_error{};  // the controller's output
  std::array<double, 7> tau{};
  bool relay_translational = false;
  bool relay_rotational = false;
  bool faulted = false;
};

// The whole state, published once per control cycle.
struct LiveState {
  std::uint64_t cycle = 0;
  std::uint64_t loop_cycles = 0;  // control cycles against the wall clock, paused ones included
  double time = 0.0;
  bool paused = false;
  bool scenario_playing = false;  // the scenario's timeline is in force (until the first command)
  bool target_moving = false;
  std::array<double, 7> q{};
  std::array<double, 7> dq{};
  std::array<double, 16> pose_desired{};  // column-major 4x4
  std::array<double, 16> pose_measured{};
  std::array<double, 3> target{};  // where the path ends
  std::array<double, 6> pose_error{};
  std::array<double, 7> tau{};
  bool relay_translational = false;
  bool relay_rotational = false;
  std::array<double, 6> stiffness{};
  std::array<double, 6> damping_ratio{};
  std::array<double, 7> torque_limit{};
  std::array<double, 7> torque_rate_limit{};
  double velocity_ff_gain = 0.0;
  std::array<double, 6> push{};  // the external wrench acting now
  std::uint64_t deadline_misses = 0;
  std::uint64_t commands = 0;
  // 0: commanding; 1: stopped on a non-finite command; 2: stopped on a runaway.
  std::uint8_t fault = 0;
  double fault_time = 0.0;
  // The frames of the base, the seven links and the tool (each column-major 4x4) at the state
  // pose_measured was computed at: the tool's frame is pose_measured.
  std::array<std::array<double, 16>, kLinkFrames> links{};
  std::array<double, 6> contact_wrench{};  // the world on the tool, base frame, force first
  std::int32_t contact_count = 0;
};

constexpr std::size_t kHistoryCapacity = 16384;  // 16 s of cycles
constexpr std::size_t kCommandCapacity = 64;

// The channels of one live run. Server threads submit commands (one at a time, under a lock the
// control thread never takes) and read the snapshot and the history; the control thread takes
// the commands at the start of a cycle and publishes, all without waiting.
class LiveChannels {
 public:
  // Server side. Queues the command and waits, up to `timeout`, for the control thread to take
  // it. False when the queue is full, the loop has ended, or the time ran out; outcome is set
  // when true.
  bool submit(LiveCommand command, std::chrono::milliseconds timeout, CommandOutcome& outcome);
  bool read_state(LiveState& state) const { return state_.load(state); }
  const HistoryRing<LiveSample, kHistoryCapacity>& history() const { return history_; }
  bool loop_running() const { return loop_running_.load(); }

  // Control side.
  bool take(LiveCommand& command) { return commands_.pop(command); }
  void acknowledge(const LiveCommand& command, CommandOutcome outcome);
  void publish(const LiveState& state) { state_.store(state); }
  void record(const LiveSample& sample) { history_.record(sample); }
  void set_loop_running(bool running) { loop_running_.store(running); }

  // The scene's boxes: fixed for a run, so given once by the host before the servers start and
  // only read after that.
  void set_scene(std::vector<SceneBox> boxes) { scene_ = std::move(boxes); }
  const std::vector<SceneBox>& scene() const { return scene_; }

 private:
  static constexpr std::size_t kOutcomeSlots = 2 * kCommandCapacity;

  std::mutex submit_mutex_;  // orders the producers; never taken by the control thread
  std::uint64_t next_sequence_ = 1;
  SpscQueue<LiveCommand, kCommandCapacity> commands_;
  // The outcome of each command, by sequence number: sequence << 8 | outcome.
  std::array<std::atomic<std::uint64_t>, kOutcomeSlots> outcomes_{};
  SeqLockSlot<LiveState> state_;
  HistoryRing<LiveSample, kHistoryCapacity> history_;
  std::atomic<bool> loop_running_{false};
  std::vector<SceneBox> scene_;
};

}  // namespace halvorn_sim

#endif
