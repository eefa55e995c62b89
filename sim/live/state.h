// What crosses between the live host's control thread and its servers: the commands, the state
// snapshot, the per-cycle history sample (all plain fixed-size records), the ranges the commands
// are checked against, the channels that carry them, and the scene the servers hand out.
#ifndef HALVORN_SIM_LIVE_STATE_H
#define HALVORN_SIM_LIVE_STATE_H

#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/live/channels.h"
#include "sim/physics/physics.h"

namespace halvorn_sim {

// Ranges of the commands; a command outside them is refused and changes nothing.
namespace live_limits {
constexpr double kMinTranslationalStiffness = 300.0;  // N/m: the largest push then deflects 67 mm
constexpr double kMaxTranslationalStiffness = 3000.0;
constexpr double kMinRotationalStiffness = 5.0;  // Nm/rad
constexpr double kMaxRotationalStiffness = 150.0;
constexpr double kMaxPushForce = 20.0;                // N
constexpr double kMaxPushTorque = 2.0;                // Nm
constexpr double kMaxPushDuration = 10.0;             // s
constexpr double kWorkspaceRadius = 0.15;             // m around the start position: targets and circles
constexpr double kMaxTilt = 0.6;                      // rad between a target's orientation and the start orientation
constexpr double kMaxSpeed = 0.25;                    // m/s along a target path
constexpr double kMaxAngularSpeed = 1.0;              // rad/s
constexpr double kMinCircleRadius = 0.01;             // m
constexpr double kMaxCirclePeriod = 60.0;             // s
constexpr std::size_t kMaxHistoryCount = 5000;        // samples per get_history answer
constexpr std::size_t kMaxHistoryBytes = 256 * 1024;  // and the bytes of their JSON
}  // namespace live_limits

enum class CommandKind : std::uint8_t { set_target, circle, set_stiffness, push, pause, resume, reset, stop };

// The arguments of a set_target command.
struct TargetArguments {
  std::array<double, 3> position{};  // m, base frame; an offset from the current target when relative
  // Rotation vector, rad: absolute, the orientation in the base frame; relative, a turn in the
  // target's own axes. Used only when has_rotation (otherwise the orientation is kept).
  std::array<double, 3> rotation{};
  bool relative = false;
  bool has_rotation = false;
};

// The arguments of a circle command.
struct CircleArguments {
  double radius = 0.0;  // m
  double period = 0.0;  // s
};

// The arguments of a set_stiffness command: three translational (N/m), three rotational (Nm/rad);
// a NaN keeps that value.
struct StiffnessArguments {
  std::array<double, 6> stiffness{};
};

// The arguments of a push command: force (N) and torque (Nm) on the tool in the base frame.
struct PushArguments {
  std::array<double, 6> wrench{};
  double duration = 0.0;  // s
};

// One command for the control thread: its kind and, in the member of that kind, its arguments
// (pause, resume, reset and stop have none). A plain fixed-size record, so that the control thread
// takes it without allocating.
struct LiveCommand {
  CommandKind kind = CommandKind::pause;
  std::uint64_t sequence = 0;
  TargetArguments target;
  CircleArguments circle;
  StiffnessArguments stiffness;
  PushArguments push;
};
static_assert(std::is_trivially_copyable_v<LiveCommand>, "commands cross the threads as plain bytes");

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
  std::uint64_t cycle = 0;        // the cycle whose sensed state every value shows (time = cycle x 1 ms)
  std::uint64_t loop_cycles = 0;  // control cycles against the wall clock, paused ones included
  double time = 0.0;
  bool paused = false;
  bool scenario_playing = false;     // the scenario is playing: until the first command or its end
  bool scenario_taken_over = false;  // a scenario played and a command took over from it
  bool target_moving = false;
  std::array<double, 7> q{};
  std::array<double, 7> dq{};
  std::array<double, 16> pose_desired{};  // column-major 4x4
  std::array<double, 16> pose_measured{};
  std::array<double, 3> target{};          // where the path ends
  std::array<double, 3> start_position{};  // the tool's position at the start, base frame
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
constexpr std::size_t kCommandCapacity = 64;     // commands waiting for the control thread
constexpr std::size_t kCommandTickets = 128;     // commands handed over and not yet answered

// What became of a handed-over command, as its submitter learns it.
enum class Handover : std::uint8_t {
  taken,        // the control thread took it; the CommandOutcome says how
  queue_full,   // refused at once: too many commands wait or are unanswered
  not_running,  // refused: the control loop is not running (or ended before taking it)
  timed_out,    // the deadline passed before the control thread took it: never applied
};
const char* handover_text(Handover handover);

// Called exactly once per submitted command, on the submitting thread (refused at once), on the
// channels' acknowledger thread, or on the thread that closes the channels (answers still due then).
using CommandCallback = std::function<void(Handover handover, CommandOutcome outcome)>;

// The channels of one live run. Server threads submit commands and read the snapshot and the
// history; the control thread takes the commands at the start of a cycle and publishes, all
// without waiting, allocating or taking a lock that a server thread holds.
//
// Each command lives in a ticket of its own until its submitter has been told what became of it.
// A ticket's state word (generation << 8 | state) decides the race between the control thread
// and the deadline exactly once: pending -> taken by the control thread (before the deadline
// only), or pending -> cancelled by the acknowledger (deadline passed, or the loop ended). A
// command reported as failed is therefore never applied, and one reported taken always was. The
// control thread marks outcomes and posts a semaphore once per cycle; the acknowledger thread
// (owned by the channels) waits on it and on the earliest deadline and calls the callbacks.
// close() (and the destructor) answers whatever is still due before it returns, so that every
// submitter hears once, whatever the order of shutdown.
class LiveChannels {
 public:
  LiveChannels();
  // Closes the channels (see close()).
  ~LiveChannels();
  LiveChannels(const LiveChannels&) = delete;
  LiveChannels& operator=(const LiveChannels&) = delete;

  // Server side. Hands the command over; `done` is called once with what became of it, at the
  // latest shortly after `timeout`.
  void submit(const LiveCommand& command, std::chrono::milliseconds timeout, CommandCallback done);
  // The same, waiting on the calling thread for the answer (tests, and servers without
  // asynchronous methods).
  Handover submit_and_wait(const LiveCommand& command, std::chrono::milliseconds timeout, CommandOutcome& outcome);
  bool read_state(LiveState& state) const { return state_.load(state); }
  bool state_published() const { return state_.stored(); }
  const HistoryRing<LiveSample, kHistoryCapacity>& history() const { return history_; }
  bool loop_running() const { return loop_running_.load(); }
  // Commands handed over and neither taken nor cancelled yet.
  std::size_t pending_commands() const;

  // Control side: takes up to kCommandCapacity waiting commands whose deadline has not passed at
  // `now_ns` (CLOCK_MONOTONIC), hands each to apply (CommandOutcome apply(const LiveCommand&))
  // and marks its outcome for the acknowledger. No allocation, no lock, no system call but one
  // sem_post when something was taken.
  template <typename Apply>
  std::size_t take_commands(std::int64_t now_ns, Apply&& apply);
  void publish(const LiveState& state) { state_.store(state); }
  void record(const LiveSample& sample) { history_.record(sample); }
  // False: the commands still waiting are answered "not running". The first true starts the
  // acknowledger thread; call it from one thread (the loop's owner).
  void set_loop_running(bool running);
  // Ends the hand-over: stops the acknowledger and, before returning, answers every command still
  // due: taken ones as taken, waiting ones as timed out (deadline passed) or not running. From
  // then on submit refuses at once (not running) and the loop does not start again. May run while
  // the control thread still takes commands; call it before the servers whose answers the
  // callbacks send are stopped. Calling it again does nothing more.
  void close();

  // Monotonic nanoseconds, the clock of the deadlines.
  static std::int64_t now_ns();

  // The scene's boxes: fixed for a run, so given once by the host before the servers start and
  // only read after that.
  void set_scene(std::vector<SceneBox> boxes) { scene_ = std::move(boxes); }
  const std::vector<SceneBox>& scene() const { return scene_; }

 private:
  enum State : std::uint64_t { kFree = 0, kReserved = 1, kPending = 2, kTaken = 3, kCancelled = 4 };
  static constexpr std::uint64_t word(std::uint64_t generation, State state) { return generation << 8 | state; }
  struct Queued {
    std::uint32_t ticket = 0;
    std::uint64_t generation = 0;
  };
  struct Ticket {
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::int64_t> deadline_ns{0};
    LiveCommand command;       // written before pending, read by the control thread once taken
    CommandOutcome outcome{};  // written by the control thread before it queues the acknowledgement
    CommandCallback done;      // touched by the submitter before pending and the acknowledger after
  };

  void acknowledge_loop();
  // Answers the acknowledgements queued and every pending ticket; waits out takes in flight.
  void answer_remaining();
  // The answer to a command whose wait ended without the control thread taking it: timed out once
  // its deadline passed, otherwise not running (the loop ended or the channels closed).
  static Handover unanswered(std::int64_t deadline_ns, std::int64_t now_ns);
  void finish(std::uint32_t ticket, std::uint64_t generation, Handover handover, CommandOutcome outcome);
  void wake_acknowledger();

  std::array<Ticket, kCommandTickets> tickets_;
  std::mutex submit_mutex_;  // orders the producers of the queue; never taken by the control thread
  SpscQueue<Queued, kCommandCapacity> commands_;
  SpscQueue<Queued, kCommandTickets> acknowledgements_;  // control thread -> acknowledger
  SeqLockSlot<LiveState> state_;
  HistoryRing<LiveSample, kHistoryCapacity> history_;
  std::atomic<bool> loop_running_{false};
  std::vector<SceneBox> scene_;
  std::atomic<bool> acknowledging_{true};
  std::atomic<bool> closed_{false};  // written under submit_mutex_, read by the submitters under it
  sem_t wake_;
  std::thread acknowledger_;
};

template <typename Apply>
std::size_t LiveChannels::take_commands(std::int64_t now_ns, Apply&& apply) {
  std::size_t taken = 0;
  Queued q;
  for (std::size_t n = 0; n < kCommandCapacity && commands_.pop(q); ++n) {
    Ticket& t = tickets_[q.ticket];
    // Past its deadline the command is left to the acknowledger, which answers "timed out".
    if (now_ns >= t.deadline_ns.load(std::memory_order_relaxed)) continue;
    std::uint64_t expected = word(q.generation, kPending);
    if (!t.state.compare_exchange_strong(expected, word(q.generation, kTaken), std::memory_order_acq_rel)) continue;
    t.outcome = apply(static_cast<const LiveCommand&>(t.command));
    // Room for every ticket: this push cannot fail.
    acknowledgements_.push(q);
    ++taken;
  }
  if (taken != 0) wake_acknowledger();
  return taken;
}

}  // namespace halvorn_sim

#endif
