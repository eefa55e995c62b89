// Tests of the live host: the lock-free channels under concurrent use, the target path, the
// method table served while the control loop runs (every method, refused arguments, pause, the
// real-time discipline under load), and halvorn-sim --serve as a program.
#include <gtest/gtest.h>
#include <signal.h>

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_helpers.h"
#include "loopback_tcp.h"
#include "loopback_udp.h"
#include "sim/live/channels.h"
#include "sim/live/host.h"
#include "sim/live/methods.h"
#include "sim/live/serve.h"
#include "sim/live/state.h"
#include "sim/physics/kdl_arm.h"
#include "sim/physics/mujoco_arm.h"
#include "sim/task/scenario.h"
#include "sim/task/target_path.h"
#include "test_support.h"
#include "tolvek_utils/json_rpc.h"
#include "tolvek_utils/json_udp.h"
#include "tolvek_utils/json_websocket_client.h"
#include "tolvek_utils/json_websocket_server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using halvorn_sim::LiveSample;
using test_sim::distance;
using test_sim::position_of;
using test_sim::serve_arguments;
using test_sim::wait_until;

// How long a wait for a condition may take: generous, since a ThreadSanitizer build on a loaded
// 2-core machine runs the control loop and the servers many times slower than a release build.
// A test that passes waits only as long as its condition needs.
constexpr std::chrono::seconds kPatience{30};

// One call over JSON over UDP: the host's whole answer ({"result": ...} or {"result": reason,
// "error": true}), or an empty object when none came within `timeout`. The answer is read with room
// for a whole datagram: a state of a moving arm is sometimes longer than the 4096 bytes that
// JsonUDPClient reads, and JsonUDPClient would then raise the parse error of the cut text.
json udp_call(std::uint16_t port, const std::string& method, const json& request, std::chrono::milliseconds timeout) {
  const std::string text = json{{"method", method}, {"request", request}}.dump();
  const std::string answer = test_udp::call_connected("127.0.0.1", port, text, timeout);
  json parsed = json::parse(answer, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// ---- the channels ----

TEST(SpscQueue, KeepsOrderAndRefusesWhenFullOrEmpty) {
  halvorn_sim::SpscQueue<int, 4> queue;
  int value = 0;
  EXPECT_FALSE(queue.pop(value));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.push(i));
  EXPECT_FALSE(queue.push(4));  // full: nothing is overwritten
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(queue.pop(value));
    EXPECT_EQ(value, i);
  }
  EXPECT_FALSE(queue.pop(value));
}

// A producer and a consumer on their own threads: every element arrives once, in order. Each side
// yields when the queue is full or empty (two spinning threads under ThreadSanitizer on a busy
// machine take turns slowly otherwise), and the producer gives up with the consumer, so that a
// slow run fails with a time-out instead of hanging in the join.
TEST(SpscQueue, HandsOverInOrderBetweenTwoThreads) {
  constexpr int kCount = 200000;
  halvorn_sim::SpscQueue<int, 64> queue;
  std::atomic<bool> consuming{true};
  std::thread producer([&] {
    for (int i = 0; i < kCount && consuming.load();) {
      if (queue.push(i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int expected = 0;
  int first_wrong = -1;
  const auto deadline = std::chrono::steady_clock::now() + 4 * kPatience;
  while (expected < kCount && std::chrono::steady_clock::now() < deadline) {
    int value = -1;
    if (!queue.pop(value)) {
      std::this_thread::yield();
      continue;
    }
    if (value != expected && first_wrong < 0) first_wrong = expected;
    ++expected;
  }
  consuming = false;
  producer.join();
  EXPECT_EQ(first_wrong, -1) << "wrong answer: element " << first_wrong << " arrived out of order";
  EXPECT_EQ(expected, kCount) << "timed out after " << 4 * kPatience.count() << " s with " << expected << " of "
                              << kCount << " elements handed over";
}

// A record whose every field holds the same number: a torn copy would mix two of them.
struct Uniform {
  std::uint64_t cycle = 0;
  std::array<double, 40> values{};
};

TEST(SeqLockSlot, ReadersNeverSeeAHalfWrittenValue) {
  halvorn_sim::SeqLockSlot<Uniform> slot;
  Uniform none;
  EXPECT_FALSE(slot.load(none));  // nothing stored yet
  // The writer goes on until every reader has read a good many values while it wrote (on a busy
  // machine a reader may not run at all during a fixed number of stores), within a bound.
  constexpr int kReaders = 3;
  constexpr long kReadsEach = 2000;
  constexpr std::uint64_t kStoresAtLeast = 100000;
  std::array<std::atomic<long>, kReaders> reads{};
  std::atomic<long> torn{0};
  std::atomic<bool> writing{true};
  std::uint64_t stores = 0;
  bool out_of_time = false;
  std::thread writer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto every_reader_read = [&] {
      return std::all_of(reads.begin(), reads.end(), [](const std::atomic<long>& n) { return n.load() >= kReadsEach; });
    };
    Uniform u;
    while (stores < kStoresAtLeast || !every_reader_read()) {
      if ((stores & 1023) == 0 && std::chrono::steady_clock::now() > deadline) {
        out_of_time = true;
        break;
      }
      ++stores;
      u.cycle = stores;
      u.values.fill(static_cast<double>(stores));
      slot.store(u);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Uniform u;
      while (writing) {
        if (!slot.load(u)) continue;
        ++reads[static_cast<std::size_t>(r)];
        for (double v : u.values) {
          if (v != static_cast<double>(u.cycle)) {
            ++torn;
            break;
          }
        }
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0) << "torn copies among the reads";
  EXPECT_FALSE(out_of_time) << "after 60 s and " << stores << " stores the readers had read " << reads[0].load() << ", "
                            << reads[1].load() << " and " << reads[2].load() << " values";
}

TEST(HistoryRing, ReadsContiguousCyclesAndStartsWithSlackBehindTheWriter) {
  using Ring = halvorn_sim::HistoryRing<LiveSample, 16>;
  static_assert(Ring::slack == 2, "the rows below assume two slots of slack");
  Ring ring;
  std::vector<std::uint64_t> got;
  auto collect = [&got](const LiveSample& s) {
    got.push_back(s.cycle);
    return true;
  };
  auto record_to = [&ring](std::uint64_t end) {
    LiveSample s;
    for (std::uint64_t c = ring.count(); c < end; ++c) {
      s.cycle = c;
      ring.record(s);
    }
  };
  const struct {
    std::uint64_t recorded;  // cycles recorded before the read
    std::uint64_t since;
    std::size_t max_count;
    std::uint64_t start;  // the start the read reports
    std::size_t count;
  } cases[] = {
      {0, 0, 10, 0, 0},     // nothing recorded
      {5, 1, 3, 1, 3},      // within what is held
      {5, 5, 3, 5, 0},      // not yet recorded
      {5, 9, 3, 9, 0},      // ahead of the writer: nothing, and the start as asked
      {20, 3, 100, 6, 14},  // stale: clamped two slots ahead of the oldest held (4)
      {20, 5, 100, 6, 14}, {20, 7, 3, 7, 3}, {40, 0, 100, 26, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("recorded " + std::to_string(c.recorded) + ", since " + std::to_string(c.since));
    record_to(c.recorded);
    got.clear();
    const halvorn_sim::HistoryRead r = ring.read(c.since, c.max_count, collect);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.count, c.count);
    ASSERT_EQ(got.size(), r.count);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], r.start + i);
    EXPECT_EQ(r.next(), r.start + got.size());  // one past the last sample copied
  }
  // A reader that stops early (a byte bound) gets `next` one past the last sample it kept.
  got.clear();
  const halvorn_sim::HistoryRead r = ring.read(30, 100, [&got](const LiveSample& s) {
    if (got.size() == 4) return false;
    got.push_back(s.cycle);
    return true;
  });
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.next(), 34u);
}

// ---- the hand-over of commands ----

using halvorn_sim::CommandOutcome;
using halvorn_sim::Handover;
using halvorn_sim::LiveChannels;
using halvorn_sim::LiveCommand;

LiveCommand numbered(std::uint64_t id) {
  LiveCommand c;
  c.sequence = id;
  return c;
}

// What the submitters heard and what the control side applied, by command number.
struct HandoverLog {
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<Handover>> answers;
  std::set<std::uint64_t> applied;  // the control side only

  CommandOutcome apply(const LiveCommand& c) {
    applied.insert(c.sequence);
    return CommandOutcome::applied;
  }
  void submit(LiveChannels& channels, std::uint64_t id, std::chrono::milliseconds timeout) {
    channels.submit(numbered(id), timeout, [this, id](Handover h, CommandOutcome) {
      std::lock_guard<std::mutex> lock(mutex);
      answers[id].push_back(h);
    });
  }
  std::optional<Handover> answer(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto at = answers.find(id);
    if (at == answers.end()) return std::nullopt;
    return at->second.front();
  }
  std::size_t answered() {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size();
  }
  // Every command answered exactly once, and "taken" exactly for those applied.
  void expect_truthful() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, heard] : answers) {
      EXPECT_EQ(heard.size(), 1u) << "command " << id;
      EXPECT_EQ(heard.front() == Handover::taken, applied.count(id) == 1) << "command " << id;
    }
    for (std::uint64_t id : applied) EXPECT_EQ(answers.count(id), 1u) << "applied " << id << " never answered";
  }
};

// A consumer that stalls, a full queue, a loop that is not running or ends: the submitter hears
// the cause, and a command it heard as failed is never applied, even when the consumer takes its
// queue afterwards.
TEST(LiveChannels, EachFailureHasItsAnswerAndIsNeverApplied) {
  enum class Then { wait, end_loop, consume };
  const struct {
    const char* name;
    bool running;
    std::uint64_t waiting;  // commands queued before, with a long deadline
    std::chrono::milliseconds timeout;
    Then then;
    Handover expected;
  } cases[] = {
      {"stalled consumer: the deadline passes", true, 0, 20ms, Then::wait, Handover::timed_out},
      {"stalled consumer, a deadline of 0", true, 3, 0ms, Then::wait, Handover::timed_out},
      {"queue full", true, halvorn_sim::kCommandCapacity, 10s, Then::wait, Handover::queue_full},
      {"loop not running", false, 0, 10s, Then::wait, Handover::not_running},
      {"loop ends while the command waits", true, 5, 10s, Then::end_loop, Handover::not_running},
      {"taken", true, 5, 10s, Then::consume, Handover::taken},
  };
  constexpr std::uint64_t kTested = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channels = std::make_unique<LiveChannels>();
    HandoverLog log;
    channels->set_loop_running(true);
    for (std::uint64_t i = 0; i < c.waiting; ++i) log.submit(*channels, i, 10s);
    channels->set_loop_running(c.running);
    log.submit(*channels, kTested, c.timeout);
    if (c.then == Then::end_loop) channels->set_loop_running(false);
    if (c.then == Then::consume) {
      channels->take_commands(LiveChannels::now_ns(), [&log](const LiveCommand& cmd) { return log.apply(cmd); });
    }
    ASSERT_TRUE(wait_until([&] { return log.answer(kTested).has_value(); }, kPatience));
    EXPECT_EQ(*log.answer(kTested), c.expected);
    // The consumer wakes up late and takes whatever is queued: nothing already answered as failed.
    channels->take_commands(LiveChannels::now_ns(), [&log](const LiveCommand& cmd) { return log.apply(cmd); });
    channels->set_loop_running(false);  // answers whatever still waits
    ASSERT_TRUE(wait_until([&] { return log.answered() == c.waiting + 1; }, kPatience));
    channels.reset();
    log.expect_truthful();
  }
}

// The host's real concurrency: 25 submitters (WebSocket, HTTP and UDP threads) against a control
// thread that takes commands every millisecond, with deadlines from 0 to 20 ms, so that deadlines
// pass while commands wait and while the control thread takes them. Every answer matches what the
// control thread did.
TEST(LiveChannels, TwentyFiveSubmittersHearExactlyWhatTheControlThreadDid) {
  auto channels = std::make_unique<LiveChannels>();
  channels->set_loop_running(true);
  HandoverLog log;
  std::atomic<bool> consuming{true};
  std::thread consumer([&] {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (consuming.load()) {
      next.tv_nsec += 1'000'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      channels->take_commands(LiveChannels::now_ns(), [&log](const LiveCommand& c) { return log.apply(c); });
    }
  });
  constexpr int kSubmitters = 25;
  constexpr int kEach = 200;
  const std::chrono::milliseconds timeouts[] = {0ms, 1ms, 2ms, 3ms, 5ms, 20ms};
  std::vector<std::thread> submitters;
  std::map<Handover, int> heard;
  std::mutex heard_mutex;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(s) * kEach + static_cast<std::uint64_t>(i);
        CommandOutcome outcome{};
        const Handover h = channels->submit_and_wait(numbered(id), timeouts[(s + i) % 6], outcome);
        std::lock_guard<std::mutex> lock(log.mutex);
        log.answers[id].push_back(h);
        ++heard[h];
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  consuming = false;
  consumer.join();
  channels.reset();
  EXPECT_EQ(log.answers.size(), static_cast<std::size_t>(kSubmitters * kEach));
  log.expect_truthful();
  // Both sides of the race were run: commands taken, and commands whose deadline passed.
  EXPECT_GT(heard[Handover::taken], 0);
  EXPECT_GT(heard[Handover::timed_out], 0);
}

// Whatever the order of shutdown, each submitted command has its one answer by the time the
// channels are closed or destroyed, with nothing left for a later wake-up: a command the control
// thread took but the acknowledger had not yet answered, one still waiting, and one whose deadline
// passed, against each way a host ends (destroying the channels with the loop still marked
// running, stopping the loop first, closing first, closing while the control thread still takes).
TEST(LiveChannels, EveryCommandIsAnsweredOnceWhateverTheOrderOfShutdown) {
  enum class Command { taken, pending, timed_out };
  enum class Shutdown { destroy_running, stop_then_destroy, close_then_destroy, close_while_taking };
  const char* const command_names[] = {"taken, not yet acknowledged", "pending", "timed out"};
  const char* const shutdown_names[] = {"destroyed while running", "loop stopped, then destroyed",
                                        "closed, then destroyed", "closed while the control thread takes"};
#if defined(__SANITIZE_THREAD__)
  // Each set of channels (megabytes of atomic words) costs some fifty times more to make under
  // ThreadSanitizer, which judges every interleaving it sees rather than needing many.
  constexpr int kRepetitions = 50;
#else
  constexpr int kRepetitions = 500;
#endif
  for (Command command : {Command::taken, Command::pending, Command::timed_out}) {
    for (Shutdown shutdown : {Shutdown::destroy_running, Shutdown::stop_then_destroy, Shutdown::close_then_destroy,
                              Shutdown::close_while_taking}) {
      const std::string row =
          std::string(command_names[static_cast<int>(command)]) + " x " + shutdown_names[static_cast<int>(shutdown)];
      SCOPED_TRACE(row);
      // Racing the control thread, a waiting command may be taken or not: only truthfulness holds.
      const bool racing = shutdown == Shutdown::close_while_taking && command != Command::timed_out;
      const bool closes = shutdown == Shutdown::close_then_destroy || shutdown == Shutdown::close_while_taking;
      const Handover expected = command == Command::taken       ? Handover::taken
                                : command == Command::timed_out ? Handover::timed_out
                                                                : Handover::not_running;
      for (int repetition = 0; repetition < kRepetitions; ++repetition) {
        auto channels = std::make_unique<LiveChannels>();
        HandoverLog log;
        channels->set_loop_running(true);
        log.submit(*channels, 1, command == Command::timed_out ? 0ms : 10s);
        if (command == Command::taken) {
          ASSERT_EQ(
              channels->take_commands(LiveChannels::now_ns(), [&log](const LiveCommand& c) { return log.apply(c); }),
              1u);
        }
        std::atomic<bool> taking{shutdown == Shutdown::close_while_taking};
        std::thread control;
        if (taking.load()) {
          control = std::thread([&] {
            while (taking.load()) {
              channels->take_commands(LiveChannels::now_ns(), [&log](const LiveCommand& c) { return log.apply(c); });
            }
          });
        }
        if (shutdown == Shutdown::stop_then_destroy) channels->set_loop_running(false);
        if (closes) {
          channels->close();
          // Closed: the answer is there now, and a late submitter is refused at once.
          ASSERT_EQ(log.answered(), 1u) << "repetition " << repetition << ": no answer when close() returned";
          log.submit(*channels, 2, 10s);
          ASSERT_EQ(log.answer(2), std::optional<Handover>(Handover::not_running))
              << "repetition " << repetition << ": a submit after close() was not refused at once";
        }
        if (control.joinable()) {
          taking = false;
          control.join();
        }
        channels.reset();
        ASSERT_EQ(log.answered(), closes ? 2u : 1u) << "repetition " << repetition << ": a command was never answered";
        if (!racing) {
          ASSERT_EQ(log.answer(1), std::optional<Handover>(expected))
              << "repetition " << repetition << ": wrong answer " << halvorn_sim::handover_text(*log.answer(1));
        }
        log.expect_truthful();
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// ---- the target path ----

// The quintic leaves its start with the given velocity and acceleration (checked by central
// differences of its positions) and comes to rest at the end.
TEST(Quintic, MeetsItsBoundaryConditions) {
  const struct {
    Eigen::Vector3d p0, v0, a0, p1;
    double duration;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0.1, -0.05, 0.02}, 0.8},
      {{0.5, 0.1, 0.3}, {0.2, 0, -0.1}, {1.0, -2.0, 0.5}, {0.45, 0.2, 0.3}, 1.3},
      {{0, 0, 0}, {-0.3, 0.1, 0}, {0, 0, 3.0}, {0, 0, 0}, 0.3},
  };
  for (const auto& c : cases) {
    const halvorn_sim::Quintic q = halvorn_sim::Quintic::rest_to_rest(c.p0, c.v0, c.a0, c.p1, c.duration);
    const double h = 1e-4;
    EXPECT_LT((q.position(0.0) - c.p0).norm(), 1e-12);
    EXPECT_LT((q.velocity(0.0) - c.v0).norm(), 1e-12);
    const Eigen::Vector3d acceleration = (q.position(2 * h) - 2 * q.position(h) + q.position(0)) / (h * h);
    EXPECT_LT((acceleration - c.a0).norm(), 1e-2 * (1.0 + c.a0.norm()));
    EXPECT_LT((q.position(c.duration) - c.p1).norm(), 1e-12);
    const Eigen::Vector3d end_velocity = (q.position(c.duration) - q.position(c.duration - h)) / h;
    EXPECT_LT(end_velocity.norm(), 1e-3);
    EXPECT_EQ(q.position(c.duration + 1.0), q.position(c.duration));  // at rest after the end
  }
}

Eigen::Matrix4d pose_at(double x, double y, double z) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return pose;
}

// Drives the path cycle by cycle and records the largest speed and the largest change of
// velocity from one cycle to the next.
struct PathTrace {
  double peak_speed = 0.0;
  double largest_velocity_step = 0.0;
  Eigen::Vector3d last_velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d last_position;
  bool started = false;

  void add(const Eigen::Matrix4d& pose) {
    const Eigen::Vector3d p = pose.block<3, 1>(0, 3);
    if (started) {
      const Eigen::Vector3d v = (p - last_position) / 0.001;
      peak_speed = std::max(peak_speed, v.norm());
      largest_velocity_step = std::max(largest_velocity_step, (v - last_velocity).norm());
      last_velocity = v;
    }
    last_position = p;
    started = true;
  }
};

TEST(TargetPath, ReachesTheTargetUnderTheSpeedLimitAndRetargetsSmoothly) {
  halvorn_sim::TargetPath path;
  path.hold(pose_at(0.5, 0.0, 0.3));
  PathTrace trace;
  trace.add(path.desired());
  long cycle = 1;
  auto run_to = [&](double until) {
    for (; cycle * 0.001 < until; ++cycle) trace.add(path.advance(cycle * 0.001));
  };
  const double v_max = 0.25;
  path.move_to(pose_at(0.7, 0.1, 0.3), cycle * 0.001, v_max, 1.0);
  run_to(0.4);
  ASSERT_TRUE(path.moving(cycle * 0.001));
  // A new target mid-way, behind the arm: the velocity turns without a jump.
  path.move_to(pose_at(0.5, -0.1, 0.35), cycle * 0.001, v_max, 1.0);
  run_to(5.0);
  EXPECT_FALSE(path.moving(cycle * 0.001));
  EXPECT_LT((path.desired().block<3, 1>(0, 3) - Eigen::Vector3d(0.5, -0.1, 0.35)).norm(), 1e-9);
  EXPECT_LE(trace.peak_speed, 1.002 * v_max);
  EXPECT_GT(trace.peak_speed, 0.5 * v_max);
  // 0.002 m/s per cycle is an acceleration of 2 m/s^2: a jump of the velocity would show as tens.
  EXPECT_LT(trace.largest_velocity_step, 0.002);
}

TEST(TargetPath, TurnsOneCircleAndIsSlowedToTheSpeedLimit) {
  halvorn_sim::TargetPath path;
  const Eigen::Matrix4d start = pose_at(0.5, 0.0, 0.3);
  path.hold(start);
  const double radius = 0.1;
  const double period = path.circle(radius, 0.5, 0.001, 0.25);  // 0.5 s would be far too fast
  EXPECT_NEAR(period, 1.875 * 2 * 3.14159265358979323846 * radius / 0.25, 1e-9);
  const Eigen::Vector3d centre = halvorn_sim::TargetPath::circle_centre(start, radius);
  PathTrace trace;
  double farthest = 0.0;
  for (long cycle = 1; cycle * 0.001 < period + 0.5; ++cycle) {
    const Eigen::Matrix4d& pose = path.advance(cycle * 0.001);
    trace.add(pose);
    EXPECT_NEAR((pose.block<3, 1>(0, 3) - centre).norm(), radius, 1e-12);
    farthest = std::max(farthest, (pose.block<3, 1>(0, 3) - start.block<3, 1>(0, 3)).norm());
  }
  EXPECT_NEAR(farthest, 2 * radius, 1e-4);
  EXPECT_LT((path.desired() - start).norm(), 1e-12);
  EXPECT_LE(trace.peak_speed, 1.002 * 0.25);
}

// ---- the live host, served over JSON over UDP ----

// The live host on a thread of its own with the method table bound to a JSON over UDP, a JSON-RPC
// and a WebSocket server.
class LiveRun {
 public:
  explicit LiveRun(const std::string& scenario_name = "hold", bool play = false,
                   const std::optional<halvorn_sim::Gains>& gains = std::nullopt)
      : scenario_(with_gains(halvorn_sim::make_scenario(scenario_name, arm_), gains)),
        channels_(std::make_unique<halvorn_sim::LiveChannels>()),
        host_(std::make_unique<halvorn_sim::LiveHost>(*scenario_, play, arm_, *channels_)),
        methods_(halvorn_sim::live_methods(*channels_)),
        server_(0),
        rpc_("127.0.0.1", 0),
        websocket_("127.0.0.1", 0, halvorn_sim::kWebsocketEndpoint) {
    channels_->set_loop_running(true);
    rpc_.set_fill_named_defaults(true);  // as halvorn-sim --serve does
    ok_ = halvorn_sim::bind_methods(methods_, server_, halvorn_sim::ArgumentForm::named) && server_.start_listening() &&
          halvorn_sim::bind_methods(methods_, rpc_, halvorn_sim::ArgumentForm::positional) && rpc_.start_listening() &&
          halvorn_sim::bind_methods(methods_, websocket_, halvorn_sim::ArgumentForm::named) &&
          websocket_.start_listening();
    loop_ = std::thread([this] {
      summary_ = host_->run(stop_);
      channels_->set_loop_running(false);
    });
  }
  ~LiveRun() { finish(); }
  LiveRun(const LiveRun&) = delete;

  static std::optional<halvorn_sim::Scenario> with_gains(std::optional<halvorn_sim::Scenario> scenario,
                                                         const std::optional<halvorn_sim::Gains>& gains) {
    if (scenario && gains) scenario->set_gains(*gains);
    return scenario;
  }
  LiveRun& operator=(const LiveRun&) = delete;

  bool ok() const { return ok_; }
  std::uint32_t port() const { return server_.local_port(); }
  std::uint32_t rpc_port() const { return rpc_.local_port(); }
  std::uint32_t websocket_port() const { return websocket_.local_port(); }
  const halvorn_sim::LiveChannels& channels() const { return *channels_; }

  // The whole answer to one call: {"result": ...} or {"result": reason, "error": true}; an empty
  // object when no answer came within 10 s.
  json call(const std::string& method, const json& request = nullptr) const {
    return udp_call(static_cast<std::uint16_t>(port()), method, request, 10s);
  }
  // The state; an empty object when the call failed, so that a wait on one of its fields goes on.
  json state() const {
    const json answer = call("get_state");
    return answer.contains("error") || !answer.contains("result") ? json::object() : answer["result"];
  }

  const halvorn_sim::LiveSummary& finish() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    server_.stop_listening();
    rpc_.stop_listening();
    websocket_.stop_listening();
    return summary_;
  }

 private:
  halvorn_sim::Arm arm_;
  std::optional<halvorn_sim::Scenario> scenario_;
  std::unique_ptr<halvorn_sim::LiveChannels> channels_;
  std::unique_ptr<halvorn_sim::LiveHost> host_;
  std::vector<halvorn_sim::MethodDefinition> methods_;
  tolvek_utils::JsonUDPServer server_;
  tolvek_utils::JsonRPCServer rpc_;
  tolvek_utils::JsonWebsocketServer websocket_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::thread loop_;
  halvorn_sim::LiveSummary summary_;
};

TEST(LiveMethods, EachDoesWhatItSays) {
  LiveRun live;
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 10; }, kPatience));
  const json start = live.state();
  for (const char* key : {"time", "cycle", "joint_position", "joint_velocity", "pose_desired", "pose_measured",
                          "pose_error", "torque", "relay", "gains", "deadline_misses"}) {
    EXPECT_TRUE(start.contains(key)) << key;
  }
  EXPECT_EQ(start["joint_position"].size(), 7u);
  EXPECT_EQ(start["gains"]["stiffness"], json({800.0, 800.0, 800.0, 40.0, 40.0, 40.0}));

  // History: contiguous cycles from the one asked for.
  const json history = live.call("get_history", {{"since", 3}, {"max_count", 5}});
  ASSERT_FALSE(history.contains("error")) << history;
  ASSERT_EQ(history["result"]["samples"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(history["result"]["samples"][i]["cycle"], 3 + i);
  EXPECT_EQ(history["result"]["next"], 8);

  // Stiffness: one number for the three axes, read back from the controller's parameters.
  EXPECT_EQ(live.call("set_stiffness", {{"translational", 1200}, {"rotational", json({30, 31, 32})}}),
            json({{"result", {{"ok", true}}}}));
  // A command is applied when it is answered; the snapshot that shows it follows within a cycle.
  EXPECT_TRUE(wait_until(
      [&] {
        return live.state()["gains"]["stiffness"] == json({1200.0, 1200.0, 1200.0, 30.0, 31.0, 32.0});
      },
      kPatience))
      << live.state()["gains"];

  // A relative target 4 cm up: reached, and the arm follows it.
  const json from = position_of(live.state()["pose_desired"]);
  EXPECT_FALSE(live.call("set_target", {{"position", {0.0, 0.0, 0.04}}, {"relative", true}}).contains("error"));
  const json goal = {from[0], from[1], from[2].get<double>() + 0.04};
  EXPECT_TRUE(wait_until([&] { return distance(live.state()["target"], goal) < 1e-12; }, kPatience))
      << live.state()["target"] << " instead of " << goal;
  ASSERT_TRUE(wait_until(
      [&] {
        const json s = live.state();
        return !s["target_moving"].get<bool>() && distance(position_of(s["pose_measured"]), goal) < 1e-3;
      },
      10s))
      << live.state().dump();

  // A push deflects the tool along the force.
  EXPECT_FALSE(live.call("push", {{"force", {0.0, 12.0, 0.0}}, {"duration", 2.0}}).contains("error"));
  ASSERT_TRUE(wait_until(
      [&] { return position_of(live.state()["pose_measured"])[1].get<double>() - goal[1].get<double>() > 5e-3; },
      kPatience));
  EXPECT_EQ(live.state()["push"][1], 12.0);

  // Pause: the simulated time stands while the loop goes on; resume: it moves again.
  EXPECT_FALSE(live.call("pause").contains("error"));
  json paused;
  EXPECT_TRUE(wait_until(
      [&] {
        paused = live.state();
        return paused["paused"].get<bool>();
      },
      kPatience));
  ASSERT_TRUE(wait_until(
      [&] { return live.state()["loop_cycles"].get<long>() > paused["loop_cycles"].get<long>() + 50; }, kPatience));
  EXPECT_EQ(live.state()["cycle"], paused["cycle"]);
  EXPECT_FALSE(live.call("resume").contains("error"));
  ASSERT_TRUE(
      wait_until([&] { return live.state().value("cycle", 0L) > paused["cycle"].get<long>() + 20; }, kPatience));

  // Reset: the controller starts again relaxed at the arm's pose; the push ends.
  EXPECT_FALSE(live.call("reset").contains("error"));
  json after_reset;
  EXPECT_TRUE(wait_until(
      [&] {
        after_reset = live.state();
        return after_reset["push"] == json({0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
      },
      kPatience))
      << after_reset["push"];
  EXPECT_LT(distance(after_reset["target"], position_of(after_reset["pose_measured"])), 5e-3);

  // A circle from rest.
  ASSERT_TRUE(wait_until([&] { return !live.state()["target_moving"].get<bool>(); }, kPatience));
  EXPECT_FALSE(live.call("circle", {{"radius", 0.02}, {"period", 2.0}}).contains("error"));
  EXPECT_TRUE(wait_until([&] { return live.state()["target_moving"].get<bool>(); }, kPatience))
      << "timed out: a circle started from rest, and the target does not move";
  // A second circle while the first runs is refused.
  const json busy = live.call("circle");
  EXPECT_TRUE(busy.contains("error")) << busy;

  // Stop ends the loop.
  EXPECT_FALSE(live.call("stop").contains("error"));
  ASSERT_TRUE(wait_until([&] { return !live.channels().loop_running(); }, kPatience));
  const halvorn_sim::LiveSummary& summary = live.finish();
  EXPECT_EQ(summary.faults, 0u);
  EXPECT_EQ(summary.commands, 9u);  // the refused circle among them
  // Every command, the controller's re-initialisation among them, was taken without allocating.
  EXPECT_EQ(summary.cycle_allocations, 0);
}

// Refused arguments get the server's ordinary error answer and change nothing.
TEST(LiveMethods, RefusedArgumentsChangeNothing) {
  LiveRun live;
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 10; }, kPatience));
  const json before = live.state();
  const struct {
    const char* method;
    json request;
    const char* reason;
  } cases[] = {
      {"set_stiffness", {{"translational", 10}}, "translational must lie in [300.0,3000.0]"},
      {"set_stiffness", {{"translational", 5000}}, "translational must lie in"},
      {"set_stiffness", {{"rotational", "stiff"}}, "rotational must be a number or an array of 3 numbers"},
      {"set_stiffness", {{"rotational", {10, 10}}}, "rotational must be a number or an array of 3 numbers"},
      {"set_stiffness", json::object(), "give translational or rotational"},
      {"set_target", {{"position", "up"}}, "position must be an array of 3 numbers"},
      {"set_target", {{"position", {0.0, 0.0, 0.5}}, {"relative", true}}, "position must not be longer than"},
      {"set_target",
       {{"position", {0.0, 0.0, 0.14}}, {"relative", true}, {"rotation", {0, 0, 0.9}}},
       "outside the workspace"},
      {"set_target", {{"position", {0.0, 0.0, 0.0}}}, "outside the workspace"},  // absolute: the base
      {"set_target", {{"position", {0.0, 0.0, 0.01}}, {"relative", "yes"}}, "relative must be true or false"},
      {"set_target", json::object(), "Could not find parameter position in request."},
      {"push", {{"force", {0, 0, 30}}, {"duration", 1}}, "force must not be longer than 20"},
      {"push", {{"force", {0, 0, 5}}, {"duration", -1}}, "duration must lie in"},
      {"push", {{"force", {0, 0, 5}}}, "Could not find parameter duration in request."},
      {"circle", {{"radius", 0.5}}, "radius must lie in"},
      {"get_history", {{"since", -4}}, "since must be a whole number, 0 or more"},
      {"get_history", {{"since", 0}, {"max_count", 100000}}, "max_count must lie in"},
      {"get_state", json::array({1}), "Request must be a json object (can be null)."},
      {"warp", nullptr, "json websocket server: method warp not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.request.dump());
    const json answer = live.call(c.method, c.request);
    EXPECT_EQ(answer.value("error", false), true) << answer;
    EXPECT_NE(answer.value("result", json()).dump().find(c.reason), std::string::npos) << answer;
    EXPECT_EQ(answer.dump().find("json.exception"), std::string::npos) << answer;
  }
  const json after = live.state();
  EXPECT_EQ(after["gains"], before["gains"]);
  EXPECT_EQ(after["target"], before["target"]);
  EXPECT_EQ(after["push"], before["push"]);
  EXPECT_FALSE(after["target_moving"].get<bool>());
  // Only the two workspace checks, which need the current target, are made by the control thread;
  // every other refusal happened before the loop saw a command.
  EXPECT_EQ(after["commands"], before["commands"].get<int>() + 2);
}

// JSON-RPC's named form, from curl: a missing or null parameter takes the table's default, as over
// WebSocket; refusals, those made by the host's state among them, are invalid-params answers with
// the reason alone.
TEST(LiveMethods, NamedJsonRpcTakesDefaultsAndAnswersRefusalsAsInvalidParams) {
  LiveRun live;
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 10; }, kPatience));
  auto rpc = [&](const std::string& method, const json& params) {
    const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    const test_tcp::ProgramResult r = test_tcp::run_program(
        {"/usr/bin/curl", "-s", "--max-time", "10", "-H", "Content-Type: application/json", "--data-binary",
         body.dump(), "http://127.0.0.1:" + std::to_string(live.rpc_port()) + "/"});
    return json::parse(r.output, nullptr, false);
  };
  const struct {
    const char* method;
    json params;
    std::optional<const char*> refusal;  // the message of an invalid-params answer; none: a result
  } cases[] = {
      {"push", {{"force", {0, 0, 1}}, {"duration", 0.1}, {"torque", nullptr}}, std::nullopt},
      {"push", {{"force", {0, 0, 1}}, {"duration", 0.1}}, std::nullopt},
      {"get_history", {{"since", 0}, {"max_count", nullptr}}, std::nullopt},
      {"set_target", {{"position", {0.0, 0.0, 0.01}}, {"relative", true}, {"rotation", nullptr}}, std::nullopt},
      {"set_stiffness",
       {{"translational", 10}, {"rotational", nullptr}},
       "invalid parameter: translational must lie in [300.0,3000.0]"},
      {"push",
       {{"force", nullptr}, {"duration", 1}, {"torque", nullptr}},
       "invalid parameter: force must be an array of 3 numbers"},
      // Still moving towards the target above.
      {"circle",
       {{"radius", nullptr}, {"period", nullptr}},
       "invalid parameter: a circle starts from rest: the target still moves"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    const json answer = rpc(c.method, c.params);
    if (!c.refusal) {
      EXPECT_TRUE(answer.contains("result")) << answer;
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["error"]["code"], -32602) << answer;
    EXPECT_EQ(answer["error"]["message"], *c.refusal) << answer;
  }
}

// Torque limits too low to hold a push let the arm run away: the host stops commanding (zero
// torque), refuses motions until a reset, and commands again after it. The arm keeps the speed the
// push gave it, which 1 Nm cannot brake, so it may run away again some cycles after the reset: the
// simulation is paused from the fault to the resume, and the cycles after it are read from the
// history, which misses none, so that how quickly the machine answers decides nothing.
TEST(LiveMethods, RunawayStopsTheCommandingUntilAReset) {
  halvorn_sim::Gains weak = halvorn_sim::default_gains();
  weak.torque_limit.setConstant(1.0);
  LiveRun live("hold", false, weak);
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 10; }, kPatience));
  EXPECT_FALSE(live.call("push", {{"force", {0.0, 0.0, -20.0}}, {"duration", 5.0}}).contains("error"));
  ASSERT_TRUE(wait_until([&] { return live.state()["fault"] == "runaway"; }, kPatience)) << live.state().dump();
  EXPECT_FALSE(live.call("pause").contains("error"));
  const json faulted = live.state();
  EXPECT_EQ(faulted["torque"], json({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  // Every motion is refused while the fault stands, wherever the arm has drifted to.
  for (const auto& [method, request] :
       std::vector<std::pair<std::string, json>>{{"set_target", {{"position", {0.0, 0.0, 0.01}}, {"relative", true}}},
                                                 {"set_stiffness", {{"translational", 900}}},
                                                 {"push", {{"force", {0.0, 0.0, 1.0}}, {"duration", 0.1}}}}) {
    const json refused = live.call(method, request);
    EXPECT_NE(refused.value("result", json()).dump().find("reset first"), std::string::npos) << method << refused;
  }
  EXPECT_EQ(live.state()["gains"]["stiffness"], faulted["gains"]["stiffness"]);
  EXPECT_FALSE(live.call("reset").contains("error"));
  // The reset is applied when it is answered; the snapshot that shows it follows within a cycle.
  json after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = live.state();
        return after["fault"].is_null();
      },
      5s))
      << after;
  // Commanding again: a motion is taken (a stiffness, which does not depend on where the arm
  // drifted), and once the simulation goes on the controller's torques are no longer held at zero.
  EXPECT_EQ(live.call("set_stiffness", {{"translational", 900}}), json({{"result", {{"ok", true}}}}));
  const long resumed_at = after["cycle"].get<long>();
  EXPECT_FALSE(live.call("resume").contains("error"));
  const json zero_torque = json({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  json history;
  EXPECT_TRUE(wait_until(
      [&] {
        history = live.call("get_history", {{"since", resumed_at}});
        for (const json& sample : history.value("result", json()).value("samples", json::array())) {
          if (!sample["fault"].get<bool>() && sample["torque"] != zero_torque) return true;
        }
        return false;
      },
      kPatience))
      << "timed out: no commanded cycle after the reset in " << history.dump().substr(0, 2000);
  // The push ended with the reset, and the stiffness is the one asked for after it.
  EXPECT_TRUE(wait_until(
      [&] {
        const json s = live.state();
        return s["push"] == json({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) && s["gains"]["stiffness"][0] == 900.0;
      },
      kPatience))
      << live.state().dump();
  const halvorn_sim::LiveSummary& summary = live.finish();
  EXPECT_GE(summary.faults, 1u);
  EXPECT_EQ(summary.fault, 2);
  if (summary.faults == 1) {
    EXPECT_FALSE(summary.fault_in_force);
  }
  EXPECT_EQ(summary.cycle_allocations, 0);
}

// A scenario left alone plays to its end and then holds its last pose, no longer playing (nor
// taken over), its target at rest.
TEST(LiveMethods, ScenarioStopsPlayingAtItsEnd) {
  LiveRun live("step", true);
  ASSERT_TRUE(live.ok());
  const double end = 3.0;  // the step scenario's length
  json s;
  ASSERT_TRUE(wait_until([&] { return (s = live.state()).value("time", 0.0) > end - 0.5; }, 10s)) << s;
  // A loaded machine may first be heard from after the end.
  if (s["time"].get<double>() < end) {
    EXPECT_TRUE(s["scenario_playing"].get<bool>()) << s["time"];
  }
  ASSERT_TRUE(wait_until([&] { return (s = live.state()).value("time", 0.0) >= end + 0.1; }, 10s)) << s;
  EXPECT_FALSE(s["scenario_playing"].get<bool>()) << s["time"];
  EXPECT_FALSE(s["scenario_taken_over"].get<bool>());
  EXPECT_FALSE(s["target_moving"].get<bool>()) << s["time"];
  const json held = s["target"];
  ASSERT_TRUE(wait_until([&] { return live.state().value("time", 0.0) > end + 0.3; }, 5s));
  EXPECT_EQ(live.state()["target"], held);
}

// The scenario plays until the first command takes over; from then on the host holds what the
// commands ask for, starting from where the scenario was.
TEST(LiveMethods, ScenarioPlaysUntilACommandTakesOver) {
  LiveRun live("step", true);
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 300; }, kPatience));
  json s = live.state();
  EXPECT_TRUE(s["scenario_playing"].get<bool>());
  EXPECT_FALSE(s["scenario_taken_over"].get<bool>());
  EXPECT_FALSE(live.call("set_stiffness", {{"translational", 900}}).contains("error"));
  // The snapshot that shows the command follows its answer within a cycle.
  EXPECT_TRUE(wait_until([&] { return (s = live.state())["scenario_taken_over"].get<bool>(); }, kPatience)) << s;
  EXPECT_FALSE(s["scenario_playing"].get<bool>());
  EXPECT_TRUE(s["scenario_taken_over"].get<bool>());
  EXPECT_EQ(s["gains"]["stiffness"][0], 900.0);
  // The step scenario's target jumped 5 cm at the start: the host holds it there.
  const json held = s["target"];
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0L) > 1700; }, kPatience));  // past the second jump
  EXPECT_EQ(live.state()["target"], held);
}

// Eight clients poll as fast as they can while the loop runs and a target is reached: the control
// cycles allocate nothing, every call is answered, and a 20 Hz poller of the history misses no
// cycle and sees none twice. Everything waits for what it needs (the answers, the cycles, the
// target), with a deadline that a sanitizer build on a loaded 2-core machine meets.
TEST(LiveLoad, ControlCyclesStayFreeOfAllocationsUnderEightPollingClients) {
  LiveRun live;
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 10; }, kPatience)) << "timed out: no cycle 10";
  constexpr int kClients = 8;
  constexpr long kAnswersEach = 20;
  std::atomic<bool> hammering{true};
  std::array<std::atomic<long>, kClients> answers{};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const char* const kCalls[] = {"JSON-RPC get_state", "JSON-RPC get_history", "WebSocket get_state",
                                "WebSocket get_history"};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Half over JSON-RPC on a kept-alive connection, half over WebSocket; a time-out that a
      // sanitizer build under load keeps.
      tolvek_utils::JsonRPCClient rpc("127.0.0.1", static_cast<int>(live.rpc_port()), 10.0);
      tolvek_utils::JsonWebsocketClient websocket("127.0.0.1", live.websocket_port(), halvorn_sim::kWebsocketEndpoint);
      while (hammering) {
        bool ok = false;
        json answer;
        switch (i % 4) {
          case 0:
            ok = rpc.send("get_state", nullptr);
            break;
          case 1:
            ok = rpc.send("get_history", {{"since", 0}, {"max_count", 500}});
            break;
          case 2:
            ok = websocket.send("get_state", nullptr, 10.0);
            if (!ok) websocket.get_response(answer);
            break;
          default:
            ok = websocket.send("get_history", {{"since", 0}, {"max_count", 500}}, 10.0);
            if (!ok) websocket.get_response(answer);
        }
        if (ok) {
          ++answers[i];
        } else {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(
              std::string(kCalls[i % 4]) + " of client " + std::to_string(i) + " failed after " +
              std::to_string(answers[i].load()) + " answers" +
              (answer.is_null() ? std::string(" (time-out or refusal, see its line above)") : ": " + answer.dump()));
        }
      }
    });
  }
  const auto all_answered = [&] {
    return std::all_of(answers.begin(), answers.end(), [&](const std::atomic<long>& a) { return a >= kAnswersEach; });
  };
  // The poller of the dashboard, over JSON-RPC: every 50 ms (the dashboard's pace) all samples
  // since the last it saw.
  tolvek_utils::JsonRPCClient poller("127.0.0.1", static_cast<int>(live.rpc_port()), 10.0);
  const json start = live.state();
  ASSERT_TRUE(start.contains("cycle")) << "no answer to get_state";
  std::uint64_t next = start["cycle"].get<std::uint64_t>();
  const json from = position_of(start["pose_desired"]);
  const json goal = {from[0].get<double>() - 0.05, from[1], from[2]};
  const json moved = live.call("set_target", {{"position", {-0.05, 0.0, 0.0}}, {"relative", true}});
  ASSERT_EQ(moved, json({{"result", {{"ok", true}}}})) << "set_target refused or not answered";
  bool reached = false;
  // The poller follows the cycles without a gap or a repeat. A poller served so slowly that the
  // writer overtook it (a sanitizer build on a loaded machine serves fewer samples a second than
  // the loop makes) is told so by an answer's `start` beyond its `since`, which is right only when
  // `since` had left the readable part of the ring; it goes on from there. Anything else out of
  // sequence is a wrong answer. Keeping up is a matter of speed, which this test does not judge.
  using Ring = halvorn_sim::HistoryRing<LiveSample, halvorn_sim::kHistoryCapacity>;
  std::uint64_t followed = 0;  // samples received, each in sequence after the one before
  int overtaken = 0;
  std::string wrong;
  // Until the poller has followed 2000 cycles, the target was reached and every client was
  // answered often enough (or a deadline: a sanitizer build took 25 to 41 s of it at a load of 40
  // on 15 cores).
  const auto end = std::chrono::steady_clock::now() + 4 * kPatience;
  auto tick = std::chrono::steady_clock::now();
  bool done = false;
  while (!done && wrong.empty() && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(poller.send("get_history", {{"since", next}, {"max_count", 5000}}))
        << "the poller's get_history failed after " << followed << " cycles";
    json h;
    poller.get_response(h);
    const std::uint64_t first = h["start"].get<std::uint64_t>();
    if (first < next) wrong = "an answer starts at " + std::to_string(first) + ", before since " + std::to_string(next);
    if (first > next) {
      ++overtaken;
      if (next >= h["first"].get<std::uint64_t>() + Ring::slack && wrong.empty()) {
        wrong = "an answer skips from since " + std::to_string(next) + " to " + std::to_string(first) +
                " while the ring still held it (oldest " + h["first"].dump() + ")";
      }
    }
    std::uint64_t expected = first;
    const json& samples = h["samples"];
    for (const json& sample : samples) {
      const std::uint64_t cycle = sample["cycle"].get<std::uint64_t>();
      if (cycle != expected && wrong.empty()) {
        wrong = "sample " + std::to_string(cycle) + " where " + std::to_string(expected) + " was due";
      }
      expected = cycle + 1;
      ++followed;
    }
    next = h["next"].get<std::uint64_t>();
    if (next != expected && wrong.empty()) {
      wrong = "next is " + std::to_string(next) + " after the last sample " + std::to_string(expected - 1);
    }
    if (!samples.empty() && distance(samples.back()["measured"], goal) < 1e-3) reached = true;
    done = reached && followed > 2000u && all_answered();
    tick += 50ms;
    std::this_thread::sleep_until(tick);
  }
  hammering = false;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(wrong.empty()) << "wrong answer from get_history: " << wrong;
  std::string counts;
  for (const auto& a : answers) counts += std::to_string(a.load()) + " ";
  EXPECT_TRUE(done) << "timed out after " << 4 * kPatience.count() << " s: the poller followed " << followed
                    << " cycles in sequence (wanted 2001; the writer overtook it " << overtaken
                    << " times), target reached: " << reached << ", answers per client: " << counts << "(wanted "
                    << kAnswersEach << " each)";
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first: " << failures.front();

  // A catch-up read of the whole run: bounded by bytes as well as by count, its start the first
  // sample returned and `next` one past the last; without max_count, 200 samples.
  ASSERT_TRUE(poller.send("get_history", {{"since", 0}, {"max_count", 5000}}));
  json all;
  poller.get_response(all);
  ASSERT_GT(all["samples"].size(), 100u);
  EXPECT_LT(all["samples"].size(), 5000u);
  EXPECT_LE(all["samples"].dump().size(), halvorn_sim::live_limits::kMaxHistoryBytes);
  EXPECT_EQ(all["start"], all["samples"].front()["cycle"]);
  EXPECT_EQ(all["next"].get<std::uint64_t>(), all["samples"].back()["cycle"].get<std::uint64_t>() + 1);
  ASSERT_TRUE(poller.send("get_history", {{"since", 0}}));
  json some;
  poller.get_response(some);
  EXPECT_EQ(some["samples"].size(), 200u);
  const halvorn_sim::LiveSummary& summary = live.finish();

  EXPECT_EQ(summary.cycle_allocations, 0);
  EXPECT_EQ(summary.step_allocations, 0);
  EXPECT_GT(summary.cycles, 2000u);
}

// A server that only keeps what is bound to it, to call the handlers as a transport would; an
// asynchronous method is called and its completion waited for (5 s at most, then a throw).
class CapturingServer : public tolvek_utils::IJsonMethodServer {
 public:
  bool start_listening() override { return true; }
  void stop_listening() override {}
  bool bind_method(const std::string& name, tolvek_utils::MethodHandler handler,
                   const std::vector<tolvek_utils::ArgPair>&) override {
    return handlers.emplace(name, std::move(handler)).second;
  }
  bool bind_async_method(const std::string& name, tolvek_utils::AsyncMethodHandler handler,
                         const std::vector<tolvek_utils::ArgPair>& arguments) override {
    return bind_method(
        name,
        [handler = std::move(handler)](const json& request) {
          auto answer = std::make_shared<std::promise<json>>();
          handler(request, [answer](json result, std::exception_ptr error) {
            if (error) {
              answer->set_exception(error);
            } else {
              answer->set_value(std::move(result));
            }
          });
          std::future<json> result = answer->get_future();
          if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            throw std::runtime_error("the method did not complete within 5 s");
          return result.get();
        },
        arguments);
  }
  std::map<std::string, tolvek_utils::MethodHandler> handlers;
};

// JSON-RPC hands over positional arrays: trailing defaults are filled in, and the project's own
// client's one-object form ([{...}] or [null]) is read as named arguments.
TEST(LiveMethods, PositionalFormFillsDefaultsAndTakesTheOneObjectForm) {
  auto channels = std::make_unique<halvorn_sim::LiveChannels>();
  LiveSample sample;
  for (std::uint64_t c = 0; c < 50; ++c) {
    sample.cycle = c;
    channels->record(sample);
  }
  channels->publish(halvorn_sim::LiveState{});
  CapturingServer server;
  ASSERT_TRUE(
      halvorn_sim::bind_methods(halvorn_sim::live_methods(*channels), server, halvorn_sim::ArgumentForm::positional));
  ASSERT_FALSE(halvorn_sim::bind_methods(halvorn_sim::live_methods(*channels), server,
                                         halvorn_sim::ArgumentForm::positional));  // names are taken
  const auto& history = server.handlers.at("get_history");
  const struct {
    json params;
    std::size_t samples;
    std::uint64_t first_cycle;
  } cases[] = {
      {json::array({10, 3}), 3, 10},
      {json::array({45}), 5, 45},                                     // max_count's default
      {json::array({json{{"since", 20}, {"max_count", 2}}}), 2, 20},  // the project's client
      {json::array({json{{"since", 48}}}), 2, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json result = history(c.params);
    ASSERT_EQ(result["samples"].size(), c.samples);
    EXPECT_EQ(result["samples"][0]["cycle"], c.first_cycle);
  }
  EXPECT_EQ(server.handlers.at("get_state")(json::array({nullptr}))["cycle"], 0);
  EXPECT_EQ(server.handlers.at("get_state")(json::array())["cycle"], 0);
  for (const json& bad : {json::array(), json::array({json::object()}), json::array({1, 2, 3})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(history(bad), nlohmann::json::type_error);
  }
}

// Commands that wait for a stalled control loop hold no serving thread: with twenty of them
// pending (more than the WebSocket server's ten threads), a reader on another connection is
// answered while they still wait, and each command is answered "not applied" at its deadline.
TEST(LiveMethods, PendingCommandsHoldNoServingThread) {
  auto channels = std::make_unique<halvorn_sim::LiveChannels>();
  channels->publish(halvorn_sim::LiveState{});
  channels->set_loop_running(true);  // but no control thread takes anything
  // The commands' deadline: long enough for twenty WebSocket handshakes on a loaded machine
  // under ThreadSanitizer, since all twenty must be waiting before the first is cancelled, and
  // within the WebSocket server's own limit on an asynchronous call (call_timeout, 10 s).
  constexpr auto kDeadline = 8s;
  const std::vector<halvorn_sim::MethodDefinition> methods = halvorn_sim::live_methods(*channels, kDeadline);
  tolvek_utils::JsonWebsocketServer websocket("127.0.0.1", 0, halvorn_sim::kWebsocketEndpoint);
  ASSERT_TRUE(halvorn_sim::bind_methods(methods, websocket, halvorn_sim::ArgumentForm::named));
  ASSERT_TRUE(websocket.start_listening());
  constexpr int kCommands = 20;
  std::atomic<int> answered{0};
  std::vector<json> answers(kCommands);
  std::vector<std::thread> commanders;
  for (int i = 0; i < kCommands; ++i) {
    commanders.emplace_back([&, i] {
      tolvek_utils::JsonWebsocketClient::call_method("127.0.0.1", websocket.local_port(),
                                                     halvorn_sim::kWebsocketEndpoint, "pause", nullptr, answers[i],
                                                     2.0 * kDeadline.count());
      ++answered;
    });
  }
  // All twenty handed over and waiting at once: no serving thread holds one.
  ASSERT_TRUE(wait_until([&] { return channels->pending_commands() == kCommands; }, kDeadline))
      << "timed out: " << channels->pending_commands() << " commands pending, " << answered.load() << " answered";
  json state;
  const bool read = tolvek_utils::JsonWebsocketClient::call_method("127.0.0.1", websocket.local_port(),
                                                                   halvorn_sim::kWebsocketEndpoint, "get_state",
                                                                   nullptr, state, kDeadline.count());
  const int answered_before_the_reader = answered.load();
  for (std::thread& t : commanders) t.join();
  EXPECT_TRUE(read) << state;
  EXPECT_EQ(state["result"]["cycle"], 0);
  EXPECT_LT(answered_before_the_reader, kCommands);  // the reader did not wait for the commands
  for (const json& a : answers) {
    EXPECT_EQ(a, json({{"error", true},
                       {"result",
                        "Method pause failed with an exception: the control loop did not take the command in time: it "
                        "was not applied"}}));
  }
  websocket.stop_listening();
}

// The table of methods in docs/live.md names exactly the methods the host binds.
TEST(LiveMethods, DocumentedTableNamesEveryMethod) {
  const std::string readme = test_support::read_file(std::string(HALVORN_SOURCE_DIR) + "/docs/live.md");
  const std::size_t section = readme.find("\n## The methods");
  ASSERT_NE(section, std::string::npos) << "docs/live.md has no section \"The methods\"";
  const std::size_t end = readme.find("\n## ", section + 1);
  // Rows of the table: "| `name` |" or "| `pause`, `resume` |"; the names are the backticked words
  // of the first cell.
  std::set<std::string> documented;
  const std::string text = readme.substr(section, end - section);
  for (std::size_t row = text.find("\n| `"); row != std::string::npos; row = text.find("\n| `", row + 1)) {
    const std::string cell = text.substr(row + 3, text.find(" |", row + 3) - (row + 3));
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
      const std::size_t close = cell.find('`', open + 1);
      documented.insert(cell.substr(open + 1, close - open - 1));
      open = close;
    }
  }
  auto channels = std::make_unique<halvorn_sim::LiveChannels>();  // megabytes: not on the stack
  std::set<std::string> bound;
  for (const halvorn_sim::MethodDefinition& m : halvorn_sim::live_methods(*channels)) bound.insert(m.name);
  EXPECT_EQ(documented, bound);
}

// ---- halvorn-sim --serve as a program ----

// The program ends with 0 on a stop call over each server and on a signal; the caller of stop has
// its answer, which leaves before the servers close.
TEST(ServeProgram, EndsWithZeroOnStopAndOnSigterm) {
  for (const std::string how :
       {"stop over json-udp", "stop over json-rpc", "stop over websocket", "SIGTERM", "SIGINT"}) {
    SCOPED_TRACE(how);
    test_sim::ServeProcess sim(HALVORN_SIM_PATH, serve_arguments({}));
    ASSERT_TRUE(sim.started());
    const std::optional<std::string> line = sim.wait_for_line("halvorn-sim: serving on 127.0.0.1", kPatience);
    ASSERT_TRUE(line) << sim.output();
    const unsigned udp = test_sim::ServeProcess::port_of(*line, "json-udp");
    ASSERT_GT(udp, 0u) << *line;
    EXPECT_GT(test_sim::ServeProcess::port_of(*line, "dashboard"), 0u) << *line;
    json answer;
    if (how == "stop over json-udp") {
      ASSERT_TRUE(tolvek_utils::JsonUDPClient::call_method("127.0.0.1", udp, "stop", nullptr, answer, 2)) << answer;
      EXPECT_EQ(answer, json({{"result", {{"ok", true}}}}));
    } else if (how == "stop over json-rpc") {
      const unsigned rpc = test_sim::ServeProcess::port_of(*line, "json-rpc");
      ASSERT_TRUE(tolvek_utils::JsonRPCClient::call_method("127.0.0.1", rpc, "stop", nullptr, answer, 5)) << answer;
      EXPECT_EQ(answer, json({{"ok", true}}));
    } else if (how == "stop over websocket") {
      const unsigned websocket = test_sim::ServeProcess::port_of(*line, "websocket");
      ASSERT_TRUE(tolvek_utils::JsonWebsocketClient::call_method(
          "127.0.0.1", websocket, halvorn_sim::kWebsocketEndpoint, "stop", nullptr, answer, 5.0))
          << answer;
      EXPECT_EQ(answer, json({{"result", {{"ok", true}}}}));
    } else {
      sim.send_signal(how == "SIGTERM" ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(sim.wait_exit(kPatience), 0) << sim.output();
    EXPECT_NE(sim.output().find("== live: hold"), std::string::npos) << sim.output();
    EXPECT_NE(
        sim.output().find("heap allocations during the steps: 0 (whole control cycles, command intake included: 0)"),
        std::string::npos)
        << sim.output();
  }
}

// A field of /proc/PID/status in kB; -1 when absent.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The memory is locked before any server starts, so the servers' threads and what they allocate
// stay out of it; a user without the right (here: an unprivileged user with a small lock limit)
// gets one line and the host serves all the same.
TEST(ServeProgram, LocksTheLoopsMemoryBeforeTheServersOrSaysWhyNot) {
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::vector<std::string> prefix;  // runs halvorn-sim through these
    bool run;
  } cases[] = {
      {"as this user", {}, true},
      {"without the right",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--memlock=65536"},
       // Only where that user can reach the program: a checkout in a private directory hides it.
       root && test_support::file_exists("/usr/bin/setpriv") && test_support::file_exists("/usr/bin/prlimit") &&
           std::system(("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x " HALVORN_SIM_PATH)) == 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.run) continue;
    std::vector<std::string> arguments(c.prefix.begin(), c.prefix.end());
    arguments.push_back(HALVORN_SIM_PATH);
    for (const std::string& a : serve_arguments({})) arguments.push_back(a);
    const std::string program = arguments.front();
    arguments.erase(arguments.begin());
    test_sim::ServeProcess sim(program, arguments);
    const std::optional<std::string> line = sim.wait_for_line("halvorn-sim: serving on", kPatience);
    ASSERT_TRUE(line) << sim.output();
    const std::string locked_line = "halvorn-sim: memory locked before the servers started: ";
    const std::size_t locked = sim.output().find(locked_line);
    const std::size_t refused = sim.output().find("halvorn-sim: memory not locked (");
    ASSERT_TRUE((locked == std::string::npos) != (refused == std::string::npos)) << sim.output();
    if (locked != std::string::npos) {
      const long printed = std::strtol(sim.output().c_str() + locked + locked_line.size(), nullptr, 10);
      // The servers' forty-odd threads and their calls add nothing to what was locked.
      const unsigned udp = test_sim::ServeProcess::port_of(*line, "json-udp");
      // Ten samples at most, so that an answer fits the datagram however far the run has got.
      for (int i = 0; i < 5; ++i) {
        const json answer =
            udp_call(static_cast<std::uint16_t>(udp), "get_history", {{"since", 0}, {"max_count", 10}}, 10s);
        EXPECT_TRUE(answer.contains("result") && !answer.contains("error")) << answer;
      }
      EXPECT_GT(printed, 0);
      EXPECT_EQ(status_kb(sim.pid(), "VmLck"), printed);
      EXPECT_GT(status_kb(sim.pid(), "VmRSS"), printed);
    } else {
      // As root it locks, unless a sanitizer's mlockall did nothing.
      EXPECT_TRUE(c.prefix.size() > 0 || !root || sim.output().find("locked nothing") != std::string::npos)
          << sim.output();
    }
    sim.send_signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(kPatience), 0) << sim.output();
    EXPECT_NE(sim.output().find(locked != std::string::npos ? "memory locked;" : "memory not locked ("),
              std::string::npos)
        << sim.output();
  }
}

// --stream sends every cycle's sample as one frame of 20 values.
TEST(ServeProgram, StreamsEveryCycle) {
  test_udp::LoopbackSocket receiver;
  test_sim::ServeProcess sim(HALVORN_SIM_PATH,
                             serve_arguments({"--stream", "127.0.0.1:" + std::to_string(receiver.port())}));
  ASSERT_TRUE(sim.wait_for_line("halvorn-sim: serving on", kPatience)) << sim.output();
  std::optional<int> last_counter;
  int frames = 0;
  bool consecutive = true;
  while (frames < 300) {
    const std::optional<test_udp::Bytes> frame = receiver.receive();
    ASSERT_TRUE(frame) << "no frame within the receive time-out";
    ASSERT_EQ(frame->size(), 10u + 4 * 20);
    ASSERT_EQ((*frame)[5], 80);  // payload length: 20 floats
    if (last_counter) consecutive = consecutive && (*frame)[4] == (*last_counter + 1) % 255;
    last_counter = (*frame)[4];
    ++frames;
  }
  EXPECT_TRUE(consecutive);  // a frame per cycle, none skipped on loopback
  sim.send_signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(kPatience), 0) << sim.output();
}

TEST(ServeProgram, RefusesOptionsThatDoNotFit) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--serve", "--nan-at", "1"}, "--nan-at is an option of a batch run, not of --serve"},
      {{"--serve", "--log-dir", "x"}, "--log-dir is an option of a batch run"},
      {{"--serve", "--bind", "localhost"}, "--bind needs a numeric IPv4 or IPv6 address"},
      {{"--serve", "--rpc-port", "70000"}, "--rpc-port needs a port from 0 to 65535"},
      {{"--serve", "--stream", "127.0.0.1"}, "--stream needs HOST:PORT"},
      {{"--serve", "--stream", "somehost:9000"}, "--stream needs HOST:PORT"},
      {{"--serve", "nowhere"}, "unknown scenario nowhere"},
      {{"--bind", "127.0.0.1", "hold"}, "--bind is an option of --serve"},
      {{"--duration", "1000", "hold"}, "--duration 1000 is beyond the end of scenario hold ("},
  };
  for (const auto& c : cases) {
    test_sim::ServeProcess sim(HALVORN_SIM_PATH, c.args);
    EXPECT_EQ(sim.wait_exit(kPatience), 2) << sim.output();
    EXPECT_NE(sim.output().find(std::string("halvorn-sim: ") + c.says), std::string::npos) << sim.output();
  }
}

// ---- the link frames, the contact and the scene ----

// A 4x4 of the host's JSON (rows) as a matrix.
Eigen::Matrix4d matrix_of(const json& rows) {
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c)
      m(r, c) = rows.at(static_cast<std::size_t>(r)).at(static_cast<std::size_t>(c)).get<double>();
  }
  return m;
}

// While the arm moves, every snapshot's frames chain from the base to the measured tool pose:
// the base at the origin, consecutive frames one link length apart, proper rotations, and the
// tool's frame the measured pose of the same snapshot. No contact on the KDL arm.
TEST(LiveView, StateCarriesLinkFramesAndContact) {
  LiveRun live;
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0) > 10; }, kPatience));
  ASSERT_FALSE(live.call("circle", {{"radius", 0.04}, {"period", 2.0}}).contains("error"));
  // The base column, the five arm links, the flange and the tool.
  const double lengths[] = {0.34, 0.20, 0.20, 0.20, 0.20, 0.08, 0.04, 0.08};
  std::set<double> tool_x;  // the tool moves between the snapshots looked at
  for (int n = 0; n < 20; ++n) {
    const json s = live.state();
    ASSERT_TRUE(s.contains("links")) << s;
    ASSERT_EQ(s["links"].size(), 9u);
    std::vector<Eigen::Matrix4d> frames;
    for (const json& rows : s["links"]) {
      ASSERT_EQ(rows.size(), 4u);
      frames.push_back(matrix_of(rows));
      const Eigen::Matrix4d& f = frames.back();
      const Eigen::Matrix3d rotation = f.topLeftCorner<3, 3>();
      EXPECT_LT((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm(), 1e-12);
      EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
      EXPECT_EQ(f.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
    EXPECT_TRUE(frames[0].isIdentity(0.0));
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_NEAR((frames[i + 1].block<3, 1>(0, 3) - frames[i].block<3, 1>(0, 3)).norm(), lengths[i], 1e-12)
          << "link " << i;
    }
    EXPECT_LT((frames[8] - matrix_of(s["pose_measured"])).cwiseAbs().maxCoeff(), 1e-12) << s["cycle"];
    EXPECT_EQ(s["contact"], json({{"force", {0.0, 0.0, 0.0}}, {"torque", {0.0, 0.0, 0.0}}, {"count", 0}}));
    tool_x.insert(frames[8](0, 3));
    const long cycle = s["cycle"].get<long>();
    ASSERT_TRUE(wait_until([&] { return live.state().value("cycle", 0L) > cycle + 20; }, kPatience));
  }
  EXPECT_GT(tool_x.size(), 10u);
  const halvorn_sim::LiveSummary& summary = live.finish();
  EXPECT_EQ(summary.cycle_allocations, 0);
}

// The KDL arm has no scene: get_scene answers an empty list, over JSON over UDP and JSON-RPC.
TEST(LiveView, SceneIsEmptyOnTheKdlArm) {
  LiveRun live;
  ASSERT_TRUE(live.ok()) << "refused: a server did not bind or start";
  EXPECT_EQ(live.call("get_scene"), json({{"result", {{"boxes", json::array()}}}}));
  json answer;
  ASSERT_TRUE(tolvek_utils::JsonRPCClient::call_method("127.0.0.1", live.rpc_port(), "get_scene", nullptr, answer, 2))
      << answer;
  EXPECT_EQ(answer, json({{"boxes", json::array()}}));
}

// An arm with a world: two boxes and a contact, to check how they reach the JSON (names, poses as
// rows, half sizes; force and torque apart, the count).
class ArmInAWorld : public halvorn_sim::Arm {
 public:
  ArmInAWorld() {
    halvorn_sim::SceneBox table;
    table.name = "table";
    table.pose(0, 3) = 0.5;
    table.pose(2, 3) = 0.2;
    table.half_size = Eigen::Vector3d(0.3, 0.4, 0.02);
    halvorn_sim::SceneBox wall;
    wall.name = "wall";
    // Turned 0.3 rad about z.
    wall.pose.block<3, 3>(0, 0) << std::cos(0.3), -std::sin(0.3), 0.0, std::sin(0.3), std::cos(0.3), 0.0, 0.0, 0.0, 1.0;
    wall.pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, -0.6, 0.5);
    wall.half_size = Eigen::Vector3d(0.5, 0.01, 0.5);
    boxes_ = {table, wall};
    contact_.wrench << 1.5, -2.0, 30.0, 0.25, -0.5, 0.125;
    contact_.count = 3;
  }
  const std::vector<halvorn_sim::SceneBox>& scene() const override { return boxes_; }
  halvorn_sim::ContactReading contact() const override { return contact_; }

  std::vector<halvorn_sim::SceneBox> boxes_;
  halvorn_sim::ContactReading contact_;
};

TEST(LiveView, SceneAndContactReachTheJson) {
  ArmInAWorld arm;
  const std::optional<halvorn_sim::Scenario> scenario = halvorn_sim::make_scenario("hold", arm);
  ASSERT_TRUE(scenario);
  auto channels = std::make_unique<halvorn_sim::LiveChannels>();
  // The host publishes its first snapshot and hands over the scene as it is built.
  halvorn_sim::LiveHost host(*scenario, false, arm, *channels);
  CapturingServer server;
  ASSERT_TRUE(
      halvorn_sim::bind_methods(halvorn_sim::live_methods(*channels), server, halvorn_sim::ArgumentForm::named));

  const json scene = server.handlers.at("get_scene")(json::object());
  ASSERT_EQ(scene["boxes"].size(), 2u) << scene;
  for (std::size_t i = 0; i < 2; ++i) {
    const halvorn_sim::SceneBox& box = arm.boxes_[i];
    SCOPED_TRACE(box.name);
    EXPECT_EQ(scene["boxes"][i]["name"], box.name);
    EXPECT_EQ(matrix_of(scene["boxes"][i]["pose"]), box.pose);
    EXPECT_EQ(scene["boxes"][i]["half_size"], json({box.half_size(0), box.half_size(1), box.half_size(2)}));
  }
  // The wall's rotation is not symmetric: rows and columns swapped would show.
  EXPECT_NEAR(scene["boxes"][1]["pose"][0][1].get<double>(), -std::sin(0.3), 1e-15);

  const json state = server.handlers.at("get_state")(json::object());
  EXPECT_EQ(state["contact"], json({{"force", {1.5, -2.0, 30.0}}, {"torque", {0.25, -0.5, 0.125}}, {"count", 3}}));
  // The first snapshot's frames are those of the start pose.
  halvorn_sim::LinkFrames frames;
  arm.link_frames(frames);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(matrix_of(state["links"][i]), frames[i]) << i;
  EXPECT_EQ(matrix_of(state["links"][8]), matrix_of(state["pose_measured"]));
}

// ---- the batch run's log check ----

// A batch run whose log files could not be written never passes on an earlier run's files: the
// check compares what is there with what this run recorded (written after its start, one line per
// cycle). A read-only directory does not stop root, so as root the directory is made read-only by
// a read-only bind mount in a mount namespace of the run's own (unshare -m).
TEST(BatchProgram, AnEarlierRunsLogsNeverPassForThisRun) {
  const bool root = geteuid() == 0;
  const std::string dir = testing::TempDir() + "halvorn_stale_logs_" + std::to_string(getpid());
  const std::string file = dir + "_file";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(file) << "not a directory\n"; }
  auto batch = [](const std::string& log_dir, const char* duration) {
    return std::vector<std::string>{HALVORN_SIM_PATH, "--log-dir", log_dir, "--duration", duration, "hold"};
  };
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool read_only;  // the directory made read-only for the run (not as root)
    bool run;
    int status;
  } cases[] = {
      {"writable, an earlier longer run's logs in it", batch(dir, "0.2"), false, true, 0},
      {"read-only directory holding the earlier logs", batch(dir, "0.1"), true, !root, 5},
      {"read-only bind mount holding the earlier logs (root)",
       {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
        "mount --bind -o ro \"$1\" \"$1\" && exec \"$2\" --log-dir \"$1\" --duration 0.1 hold", "sh", dir,
        HALVORN_SIM_PATH},
       false,
       root && test_support::file_exists("/usr/bin/unshare"),
       5},
      {"a log directory through a regular file", batch(file + "/logs", "0.1"), false, true, 5},
  };
  // The earlier run: 0.3 s, logs written.
  {
    test_sim::ServeProcess earlier(HALVORN_SIM_PATH, {"--log-dir", dir, "--duration", "0.3", "hold"});
    ASSERT_EQ(earlier.wait_exit(30s), 0) << earlier.output();
    ASSERT_EQ(test_support::read_lines(dir + "/log_halvorn_u.txt").size(), 300u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.run) continue;
    if (c.read_only)
      std::filesystem::permissions(dir, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    std::vector<std::string> arguments(c.command.begin() + 1, c.command.end());
    test_sim::ServeProcess run(c.command.front(), arguments);
    const int status = run.wait_exit(30s);
    if (c.read_only)
      std::filesystem::permissions(dir, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_EQ(status, c.status) << run.output();
    const bool says_missing = run.output().find("halvorn-sim: log files missing after the run:") != std::string::npos;
    EXPECT_EQ(says_missing, c.status != 0) << run.output();
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(file);
}

}  // namespace

namespace {

// The live host on the MuJoCo arm, through the program: get_scene lists the press scenario's world
// once, and while the scenario presses the tool into the table, get_state's contact shows it
// pushing up (the table's reaction on the tool) with the tool's link frame still the measured pose.
TEST(LiveView, MujocoServesItsSceneAndTheContactOfAPress) {
  test_sim::ServeProcess sim(HALVORN_SIM_PATH, serve_arguments({"--physics", "mujoco", "press"}));
  const std::optional<std::string> line = sim.wait_for_line("halvorn-sim: serving on 127.0.0.1", kPatience);
  ASSERT_TRUE(line) << sim.output();
  const unsigned udp = test_sim::ServeProcess::port_of(*line, "json-udp");
  ASSERT_GT(udp, 0u) << *line;
  const auto call = [udp](const std::string& method) {
    const json answer = udp_call(static_cast<std::uint16_t>(udp), method, nullptr, 2s);
    return answer.contains("error") ? json() : answer.value("result", json());
  };

  const json scene = call("get_scene");
  std::set<std::string> names;
  for (const json& box : scene["boxes"]) names.insert(box["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"floor", "mount", "table", "wall", "obstacle"})) << scene;

  json pressing;
  ASSERT_TRUE(wait_until(
      [&] {
        pressing = call("get_state");
        return pressing.is_object() && pressing["contact"]["count"].get<int>() > 0 &&
               pressing["contact"]["force"][2].get<double>() > 1.0;
      },
      20s))
      << pressing;
  EXPECT_EQ(matrix_of(pressing["links"][8]), matrix_of(pressing["pose_measured"]));
  // The table pushes up, and sideways at most with its friction's 0.2 x the normal force.
  const json& f = pressing["contact"]["force"];
  EXPECT_LE(std::hypot(f[0].get<double>(), f[1].get<double>()), 0.2 * f[2].get<double>() * (1.0 + 1e-6)) << f;
  call("stop");
  EXPECT_EQ(sim.wait_exit(kPatience), 0) << sim.output();
}

}  // namespace

namespace {

// JSON over UDP listens where --bind says, seen from outside (the kernel's table of UDP sockets):
// on loopback by default, so that a datagram to another address of the machine is refused, and
// on every IPv4 address when asked.
TEST(LiveView, JsonOverUdpListensOnTheBindAddress) {
  struct BindCase {
    std::vector<std::string> arguments;
    const char* bound;
  };
  const std::vector<BindCase> cases = {{{}, "127.0.0.1"}, {{"--bind", "0.0.0.0"}, "0.0.0.0"}};
  const std::vector<std::string> others = test_udp::other_local_addresses();
  for (const BindCase& c : cases) {
    SCOPED_TRACE(std::string("bound to ") + c.bound);
    test_sim::ServeProcess sim(HALVORN_SIM_PATH, serve_arguments(c.arguments));
    const std::optional<std::string> line = sim.wait_for_line("halvorn-sim: serving on", 20s);
    ASSERT_TRUE(line) << sim.output();
    const auto udp = static_cast<std::uint16_t>(test_sim::ServeProcess::port_of(*line, "json-udp"));
    ASSERT_GT(udp, 0u) << *line;
    EXPECT_NE(line->find(std::string("json-udp ") + std::to_string(udp) + " (on " + c.bound + ")"), std::string::npos)
        << *line;
    EXPECT_EQ(test_udp::udp_bound_addresses(udp), std::vector<std::string>{c.bound});
    const std::string call = R"({"method":"get_scene"})";
    EXPECT_EQ(test_udp::call_connected("127.0.0.1", udp, call).rfind("{\"result\"", 0), 0u) << "no answer on loopback";
    if (!others.empty()) {
      const std::string answer = test_udp::call_connected(others.front(), udp, call);
      if (std::string(c.bound) == "127.0.0.1")
        EXPECT_EQ(answer, "<refused>") << "sent to " << others.front();
      else
        EXPECT_EQ(answer.rfind("{\"result\"", 0), 0u) << "sent to " << others.front() << ": " << answer;
    }
    sim.send_signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(10s), 0) << sim.output();
  }
  if (others.empty()) GTEST_SKIP() << "no local IPv4 address besides loopback: the other-address checks did not run";
}

// A snapshot is one instant, on either backend: while the arm moves along the circle, the forward
// kinematics of its joint positions is its measured pose (and so its tool's link frame), and the
// history's sample of its cycle has its time and the same measured position.
TEST(LiveView, SnapshotIsOneInstantOnBothBackends) {
  for (const char* physics : {"kdl", "mujoco"}) {
    SCOPED_TRACE(physics);
    test_sim::ServeProcess sim(HALVORN_SIM_PATH, serve_arguments({"--physics", physics, "circle"}));
    const std::optional<std::string> line = sim.wait_for_line("halvorn-sim: serving on 127.0.0.1", 20s);
    ASSERT_TRUE(line) << sim.output();
    // Over JSON-RPC: a whole snapshot with its link frames is larger than a datagram's answer.
    const unsigned rpc = test_sim::ServeProcess::port_of(*line, "json-rpc");
    ASSERT_GT(rpc, 0u) << *line;
    const auto call = [rpc](const std::string& method, const json& request) {
      json answer;
      if (!tolvek_utils::JsonRPCClient::call_method("127.0.0.1", static_cast<int>(rpc), method, request, answer, 2))
        return json();
      return answer;
    };
    std::unique_ptr<halvorn_sim::Physics> arm;
    if (std::string(physics) == "kdl") {
      arm = std::make_unique<halvorn_sim::Arm>();
    } else {
      arm = std::make_unique<halvorn_sim::MujocoArm>();
    }
    std::set<double> speeds;
    for (int n = 0; n < 10; ++n) {
      json s;
      // A snapshot in the middle of the turn, where the tool moves at several cm/s.
      ASSERT_TRUE(wait_until(
          [&] {
            s = call("get_state", nullptr);
            return s.is_object() && s["time"].get<double>() > 1.0 + 0.3 * n;
          },
          20s))
          << s;
      halvorn_sim::Vector7 q;
      for (int i = 0; i < 7; ++i) q[i] = s["joint_position"][static_cast<std::size_t>(i)].get<double>();
      Eigen::Matrix4d pose;
      halvorn_sim::Jacobian6x7 jacobian;
      arm->kinematics(q, pose, jacobian);
      const Eigen::Matrix4d measured = matrix_of(s["pose_measured"]);
      EXPECT_LT((pose - measured).cwiseAbs().maxCoeff(), 1e-9) << s["cycle"];
      EXPECT_EQ(matrix_of(s["links"][8]), measured);
      halvorn_sim::Vector7 dq;
      for (int i = 0; i < 7; ++i) dq[i] = s["joint_velocity"][static_cast<std::size_t>(i)].get<double>();
      speeds.insert((jacobian.topRows<3>() * dq).norm());
      EXPECT_NEAR(s["time"].get<double>(), 0.001 * s["cycle"].get<double>(), 1e-9);
      const json history = call("get_history", {{"since", s["cycle"]}, {"max_count", 1}});
      ASSERT_EQ(history["samples"].size(), 1u) << history;
      const json& sample = history["samples"][0];
      EXPECT_EQ(sample["cycle"], s["cycle"]);
      EXPECT_EQ(sample["time"], s["time"]);
      EXPECT_EQ(sample["measured"], position_of(s["pose_measured"]));
    }
    EXPECT_GT(*speeds.rbegin(), 0.02);  // the arm did move, in m/s at the tool
    call("stop", nullptr);
    EXPECT_EQ(sim.wait_exit(10s), 0) << sim.output();
  }
}

}  // namespace
