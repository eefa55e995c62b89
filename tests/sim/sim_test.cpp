// Tests of the simulated host: the scenarios converge, limit and survive the singularity, the
// host stops on a non-finite torque, and a run's log files have their layout and can be plotted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "sim/batch/host.h"
#include "sim/physics/kdl_arm.h"
#include "sim/realtime/alloc_counter.h"
#include "sim/report/summary.h"
#include "sim/task/scenario.h"
#include "test_support.h"

namespace {

using halvorn_sim::RunOptions;
using halvorn_sim::RunSummary;

RunSummary run(const std::string& name, RunOptions options = {},
               const std::optional<halvorn_sim::Gains>& gains = std::nullopt) {
  halvorn_sim::Arm arm;
  std::optional<halvorn_sim::Scenario> scenario = halvorn_sim::make_scenario(name, arm);
  if (!scenario) {
    ADD_FAILURE() << "no scenario " << name;
    return {};
  }
  if (gains) scenario->set_gains(*gains);
  if (options.log_dir == RunOptions{}.log_dir) options.log = false;
  return halvorn_sim::run_scenario(*scenario, arm, options);
}

// Output and exit status of a command, standard error included.
struct CommandResult {
  std::string output;
  int status = -1;
};

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The properties every complete run must have, whatever the scenario.
void expect_sound_run(const RunSummary& s) {
  EXPECT_FALSE(s.safety_stop) << s.safety_message;
  EXPECT_TRUE(s.all_finite);
  EXPECT_TRUE(s.within_torque_limits) << "max |tau| " << s.max_abs_tau << " on joint " << s.max_abs_tau_joint;
  EXPECT_EQ(s.step_allocations, 0);
  EXPECT_EQ(s.cycle_allocations, 0);  // the host's own cycle does not allocate either
}

struct ConvergenceCase {
  const char* scenario;
  double min_settled_time;  // s of settled samples, so that the bounds below are not vacuous
};

void PrintTo(const ConvergenceCase& c, std::ostream* out) { *out << c.scenario; }

class Converges : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(Converges, SettlesWithinAMillimetreAndAHundredthRadian) {
  const ConvergenceCase c = GetParam();
  const RunSummary s = run(c.scenario);
  expect_sound_run(s);
  EXPECT_GE(s.settled_time, c.min_settled_time);
  EXPECT_LT(s.position_error.max, 1e-3);
  EXPECT_LT(s.orientation_error.max, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Converges,
                         ::testing::Values(ConvergenceCase{"hold", 1.4}, ConvergenceCase{"circle", 0.9},
                                           ConvergenceCase{"step", 0.9}),
                         [](const ::testing::TestParamInfo<ConvergenceCase>& info) {
                           return std::string(info.param.scenario);
                         });

TEST(Circle, TracksTheMovingTargetWithinAFewMillimetres) {
  const RunSummary s = run("circle");
  EXPECT_GE(s.tracking_time, 4.9);
  EXPECT_LT(s.tracking_position_error.max, 2e-3);
  EXPECT_LT(s.tracking_orientation_error.max, 0.015);
}

// An impedance at rest under a constant push settles where the spring balances it: at push /
// stiffness, also after the host has changed the stiffness between two steps.
TEST(Deflection, FollowsPushOverStiffness) {
  for (const char* name : {"hold", "gains"}) {
    SCOPED_TRACE(name);
    const RunSummary s = run(name);
    expect_sound_run(s);
    ASSERT_FALSE(s.deflections.empty());
    for (const halvorn_sim::DeflectionCheck& d : s.deflections) {
      const double expected = d.force / d.stiffness;
      EXPECT_NEAR(d.measured, expected, 0.02 * expected) << "window " << d.begin << " to " << d.end;
      EXPECT_LT(d.spread, 0.05 * expected) << "not at rest in " << d.begin << " to " << d.end;
    }
  }
}

TEST(Step, StartsUnderTheRateLimitAndTheDampingRamp) {
  const RunSummary s = run("step");
  expect_sound_run(s);
  // Each 5 cm jump asks for tens of Nm at once: the first cycles after it run at the rate limit.
  EXPECT_GT(s.rate_limited_cycles, 10);
  // The damping is blended in over the ramp that starts with the first step: weight 1 at 53 ms.
  EXPECT_NEAR(s.blend_restored_at, 0.053, 1e-9);
}

// With torque limits below what the jumps ask for, the commands stop at the limits and the host
// counts the cycles there; the arm still reaches the target, only more slowly.
TEST(Step, TorqueLimitsHoldTheCommands) {
  halvorn_sim::Gains gains = halvorn_sim::default_gains();
  gains.torque_limit << 8.0, 8.0, 8.0, 8.0, 2.0, 2.0, 2.0;
  const RunSummary s = run("step", {}, gains);
  expect_sound_run(s);
  EXPECT_GT(s.torque_limited_cycles, 10);
  EXPECT_NEAR(s.max_abs_tau, 8.0, 1e-9);
  EXPECT_LT(s.position_error.max, 1e-3);
}

TEST(Singular, RelaysSwitchOffAndOnAndTheRunStaysBounded) {
  const RunSummary s = run("singular");
  expect_sound_run(s);
  EXPECT_LT(s.min_sigma_t, 0.035);

  // Translational relay: on at start-up, off near the stretched arm, on again on the way back.
  std::vector<const halvorn_sim::RelayEvent*> translational;
  for (const auto& e : s.host_relay_events) {
    if (e.translational) translational.push_back(&e);
  }
  ASSERT_EQ(translational.size(), 3u);
  EXPECT_TRUE(translational[0]->on);
  EXPECT_FALSE(translational[1]->on);
  EXPECT_LE(translational[1]->sigma, 0.035);
  EXPECT_TRUE(translational[2]->on);
  EXPECT_GE(translational[2]->sigma, 0.045);
  EXPECT_GT(translational[2]->time, translational[1]->time + 0.5);

  // The controller's own relay states switch in the same cycles as the host's reading of them.
  ASSERT_EQ(s.model_relay_events.size(), s.host_relay_events.size());
  for (std::size_t i = 0; i < s.host_relay_events.size(); ++i) {
    EXPECT_EQ(s.model_relay_events[i].translational, s.host_relay_events[i].translational);
    EXPECT_EQ(s.model_relay_events[i].on, s.host_relay_events[i].on);
    EXPECT_DOUBLE_EQ(s.model_relay_events[i].time, s.host_relay_events[i].time);
  }

  // After the switch-on the damping is blended back in over the ramp, and the arm settles home.
  EXPECT_NEAR(s.blend_restored_at, translational[2]->time + 0.053, 1e-6);
  EXPECT_LT(s.position_error.max, 1e-3);
  EXPECT_LT(s.orientation_error.max, 0.01);
}

// The torque commands of a run, from its output log.
std::vector<std::array<double, 7>> logged_torques(const std::string& dir) {
  std::vector<std::array<double, 7>> torques;
  for (const std::string& line : test_support::read_lines(dir + "/log_halvorn_y.txt")) {
    const std::vector<std::string> words = test_support::words_of(line);
    std::array<double, 7> tau{};
    for (int j = 0; j < 7; ++j) tau[static_cast<std::size_t>(j)] = std::stod(words.at(static_cast<std::size_t>(j)));
    torques.push_back(tau);
  }
  return torques;
}

// Near the singularity the torques stay smooth: no cycle-to-cycle chatter, the second
// difference of every torque stays small.
TEST(Singular, TorquesStaySmooth) {
  test_support::ScratchDir dir;
  RunOptions options;
  options.log_dir = dir.path();
  const RunSummary s = run("singular", options);
  EXPECT_EQ(s.rate_limited_cycles, 0);
  const auto torques = logged_torques(dir.path());
  ASSERT_EQ(static_cast<long>(torques.size()), s.cycles);
  double roughest = 0.0;
  for (std::size_t k = 2; k < torques.size(); ++k) {
    for (std::size_t j = 0; j < 7; ++j) {
      roughest = std::max(roughest, std::abs(torques[k][j] - 2.0 * torques[k - 1][j] + torques[k - 2][j]));
    }
  }
  EXPECT_LT(roughest, 0.1);
}

// Each segment sets its own setpoint: nothing (feed-forward, push) leaks into the next one.
TEST(Scenario, SegmentsSetTheirWholeSetpoint) {
  halvorn_sim::Arm arm;
  const std::optional<halvorn_sim::Scenario> demo = halvorn_sim::make_scenario("demo", arm);
  ASSERT_TRUE(demo);
  halvorn_sim::Setpoint setpoint;
  std::size_t hint = 0;
  for (const halvorn_sim::TimedSegment& timed : demo->timeline()) {
    const std::string name = timed.segment->name();
    SCOPED_TRACE(name);
    // Just after the start of the segment, with the previous segment's setpoint in `setpoint`.
    demo->evaluate(timed.start - 0.001, hint, setpoint);
    demo->evaluate(timed.start + 0.001, hint, setpoint);
    EXPECT_EQ(setpoint.feed_forward, name == "circle");
    EXPECT_EQ(setpoint.push.norm(), 0.0);
  }
}

TEST(Safety, NonFiniteTorqueStopsTheRun) {
  const test_support::ScratchDir dir;
  RunOptions options;
  options.nan_at = 0.5;
  options.log_dir = dir.file("logs");
  const RunSummary s = run("hold", options);
  EXPECT_TRUE(s.safety_stop);
  EXPECT_EQ(s.cycles, 501);
  EXPECT_NE(s.safety_message.find("non-finite torque command at t = 0.500 s"), std::string::npos) << s.safety_message;
  EXPECT_EQ(s.cycle_allocations, 0) << "the cycle that stops the run allocates";
  // The logs hold a line for every planned cycle, the unreached ones zeros: all of them written.
  EXPECT_TRUE(s.missing_logs.empty()) << s.missing_logs.front();
}

// With the Jacobian in base axes the spring pulls the arm the wrong way: the host sees the error
// grow past its bound and stops before the arm leaves its workspace.
TEST(Safety, RunawayStopsTheRunAtTheBound) {
  RunOptions options;
  options.base_frame_jacobian = true;
  const RunSummary s = run("hold", options);
  EXPECT_TRUE(s.safety_stop);
  EXPECT_EQ(s.stop, halvorn_sim::StopKind::runaway);
  EXPECT_LT(s.cycles, 4000);
  EXPECT_GT(s.max_position_error, halvorn_sim::kRunawayBound);
  EXPECT_LT(s.max_position_error, halvorn_sim::kRunawayBound + 0.005);  // stopped at once, not later
  EXPECT_NE(s.safety_message.find("runaway at t = "), std::string::npos) << s.safety_message;
  EXPECT_EQ(s.cycle_allocations, 0) << "the cycle that stops the run allocates";
  std::ostringstream text;
  halvorn_sim::print_summary(s, text);
  EXPECT_NE(text.str().find("  RUNAWAY: the position error reached "), std::string::npos) << text.str();
}

// No scenario comes near the runaway bound when the host hands over the Jacobian in tool axes.
TEST(Safety, ScenariosStayFarFromTheRunawayBound) {
  const RunSummary s = run("demo");
  EXPECT_EQ(s.stop, halvorn_sim::StopKind::none);
  EXPECT_LT(s.max_position_error, 0.6 * halvorn_sim::kRunawayBound);
}

TEST(Safety, ProgramSaysSoInOneLineAndExitsNonZero) {
  const CommandResult r = run_command(std::string(HALVORN_SIM_PATH) + " --no-log --nan-at 0.3 hold");
  EXPECT_EQ(r.status, 3) << r.output;
  const std::string line =
      "halvorn-sim: non-finite torque command at t = 0.300 s (joint 1: -nan): commanding zero torque and stopping\n";
  const std::size_t at = r.output.find(line);
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(line, at + 1), std::string::npos) << "said more than once:\n" << r.output;
  // Not a terminal: no progress line.
  EXPECT_EQ(r.output.find('\r'), std::string::npos);
}

TEST(Program, RejectsUnknownScenariosAndOptions) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"nowhere", "unknown scenario nowhere"},
      {"--frobnicate hold", "unknown option --frobnicate"},
      {"--nan-at -1 hold", "--nan-at needs a time"},
      {"--duration x hold", "--duration needs a time"},
      {"", "no scenario given"},
      // A NaN at or after the last cycle would never be fed: the run would pass for a checked one.
      {"--nan-at 4 hold", "--nan-at 4 is at or beyond the end of the run (4.000 s)"},
      {"--nan-at 9 hold", "--nan-at 9 is at or beyond the end of the run (4.000 s)"},
      {"--duration 0.5 --nan-at 0.5 hold", "--nan-at 0.5 is at or beyond the end of the run (0.500 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = run_command(std::string(HALVORN_SIM_PATH) + " --no-log " + c.args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(std::string("halvorn-sim: ") + c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("== "), std::string::npos) << "ran anyway:\n" << r.output;
  }
}

// Each way the host stops or fails a run has its exit status and its one line.
TEST(Program, ExitStatusSaysHowTheRunEnded) {
  test_support::ScratchDir dir;
  const std::string not_a_dir = dir.file("plain-file");
  std::ofstream(not_a_dir) << "x";
  const struct {
    std::string args;
    int status;
    std::string line;  // said exactly once
  } cases[] = {
      {"--no-log --duration 0.2 hold", 0, "  0.200 s simulated in 200 cycles"},
      {"--no-log --nan-at 0.3 hold", 3, "halvorn-sim: non-finite torque command at t = 0.300 s"},
      // A stopped run's logs hold a line for every planned cycle (zeros after the stop): complete.
      {"--log-dir " + dir.file("stopped") + " --nan-at 0.3 --duration 0.5 hold", 3,
       "halvorn-sim: non-finite torque command at t = 0.300 s"},
      {"--no-log --base-frame-jacobian hold", 4, "halvorn-sim: runaway at t = "},
      {"--log-dir " + not_a_dir + "/logs --duration 0.01 hold", 5,
       "halvorn-sim: log files missing after the run: " + not_a_dir + "/logs/log_halvorn_u.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = run_command(std::string(HALVORN_SIM_PATH) + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::size_t at = r.output.find(c.line);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(c.line, at + 1), std::string::npos) << "said more than once:\n" << r.output;
    // The summary never names log files that are not there.
    if (c.status == 5) {
      EXPECT_EQ(r.output.find("  log files: "), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output.find("log files missing"), std::string::npos) << "wrong answer:\n" << r.output;
    }
  }
}

// The progress line shows only on a terminal: run the program on a pseudo-terminal.
TEST(Program, ShowsProgressOnATerminal) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  if (pid == 0) {
    execl(HALVORN_SIM_PATH, HALVORN_SIM_PATH, "--no-log", "--duration", "0.3", "hold", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the child closed the terminal
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(output.find("\rhold: 0.0 of 0.3 s simulated"), std::string::npos) << output;
}

// The zero the summaries report means something only if the counter sees allocations at all.
TEST(AllocationCounter, CountsWhileArmedOnly) {
  // Direct calls of the allocation functions, which the compiler may not elide.
  const long before = halvorn_sim::counted_allocations();
  ::operator delete(::operator new(16));
  EXPECT_EQ(halvorn_sim::counted_allocations(), before);
  halvorn_sim::arm_allocation_counter();
  void* counted = ::operator new(16);
  void* aligned = ::operator new(64, std::align_val_t(64));
  halvorn_sim::disarm_allocation_counter();
  ::operator delete(counted);
  ::operator delete(aligned, std::align_val_t(64));
  EXPECT_EQ(halvorn_sim::counted_allocations(), before + 2);
  if (halvorn_sim::counts_c_allocations()) {
    halvorn_sim::arm_allocation_counter();
    void* volatile c = std::malloc(16);  // volatile: the pair may not be optimised away
    halvorn_sim::disarm_allocation_counter();
    std::free(c);
    EXPECT_EQ(halvorn_sim::counted_allocations(), before + 3);
  }
}

// Against the wall clock the run sleeps to an absolute deadline per cycle, so it cannot take
// less than its simulated time.
TEST(Realtime, RunsAgainstTheWallClock) {
  RunOptions options;
  options.realtime = true;
  options.duration = 0.2;
  int policy_before = -1;
  sched_param param_before{};
  pthread_getschedparam(pthread_self(), &policy_before, &param_before);
  const RunSummary s = run("hold", options);
  // The policy obtained is reported, and the thread gets its own back after the run.
  int policy_after = -1;
  sched_param param_after{};
  pthread_getschedparam(pthread_self(), &policy_after, &param_after);
  EXPECT_EQ(policy_after, policy_before);
  EXPECT_EQ(param_after.sched_priority, param_before.sched_priority);
  if (s.realtime_grant.fifo) {
    EXPECT_EQ(s.realtime_grant.policy.rfind("SCHED_FIFO priority ", 0), 0u) << s.realtime_grant.policy;
  } else {
    EXPECT_NE(s.realtime_grant.policy_note.find("SCHED_FIFO refused: "), std::string::npos) << s.realtime_grant.text();
  }
  EXPECT_TRUE(s.realtime);
  EXPECT_EQ(s.cycles, 200);
  EXPECT_GE(s.wall_time, 0.199);
  EXPECT_GE(s.wakeup_latency_us.max, s.wakeup_latency_us.median);
  EXPECT_GE(s.wakeup_latency_us.median, 0.0);
  EXPECT_EQ(s.step_allocations, 0);
}

// Counts read as English, and the relay states are explained once.
TEST(Summary, CountsAgreeWithTheirNouns) {
  const struct {
    long n;
    const char* cycles;
    const char* misses;
  } cases[] = {{0, "in 0 cycles ", "0 deadline misses;"},
               {1, "in 1 cycle ", "1 deadline miss;"},
               {2, "in 2 cycles ", "2 deadline misses;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    RunSummary s;
    s.scenario = "hold";
    s.cycles = c.n;
    s.torque_limited_cycles = c.n;
    s.realtime = true;
    s.deadline_misses = c.n;
    std::ostringstream text;
    halvorn_sim::print_summary(s, text);
    const std::string out = text.str();
    EXPECT_NE(out.find(std::string("simulated ") + c.cycles), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("torque limit active ") + c.cycles), std::string::npos) << out;
    EXPECT_NE(out.find(c.misses), std::string::npos) << out;
    EXPECT_EQ(out.find(" 1 cycles"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 1 deadline misses"), std::string::npos) << out;
    const std::string relay_line = "    (on: that half of the Jacobian is well conditioned; off: near a singularity";
    EXPECT_NE(out.find(relay_line), std::string::npos) << out;
  }
}

TEST(Program, HelpNamesChrtForTheRealTimePolicy) {
  const CommandResult r = run_command(std::string(HALVORN_SIM_PATH) + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("SCHED_FIFO"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("chrt -f"), std::string::npos) << r.output;
}

TEST(Logs, HaveTheirLineLayoutAndPlotIntoAPng) {
  test_support::ScratchDir dir;
  RunOptions options;
  options.log_dir = dir.path() + "/run";  // created by the host
  options.duration = 1.55;                // the first jump of the demo and the start of the second
  const RunSummary s = run("demo", options);
  ASSERT_EQ(s.cycles, 1550);
  EXPECT_TRUE(s.missing_logs.empty());

  const struct {
    const char* file;
    std::size_t lines;
    std::size_t numbers;
  } layouts[] = {{"log_halvorn_u.txt", 1550, 136}, {"log_halvorn_y.txt", 1550, 13}, {"log_halvorn_p.txt", 1, 27}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.file);
    const std::vector<std::string> lines = test_support::read_lines(options.log_dir + "/" + layout.file);
    ASSERT_EQ(lines.size(), layout.lines);
    for (const std::string& line : lines) {
      ASSERT_EQ(test_support::words_of(line).size(), layout.numbers) << line;
      // Each number is followed by exactly one space.
      ASSERT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')), layout.numbers) << line;
      ASSERT_EQ(line.back(), ' ');
      ASSERT_EQ(line.find("  "), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(test_support::file_exists(options.log_dir + "/log_halvorn_l.txt"));
  // The desired pose of the first line: the arm's home, tool along the base x axis.
  const std::vector<std::string> first =
      test_support::words_of(test_support::read_lines(options.log_dir + "/log_halvorn_u.txt")[0]);
  EXPECT_EQ(first[15], "1");
  EXPECT_NEAR(std::stod(first[8]), 1.0, 1e-9);  // column 2 of the rotation, x component
  // The world's conditions, the phases as far as the run went, and the stiffness it started with.
  EXPECT_EQ(test_support::read_lines(options.log_dir + "/" + halvorn_sim::kTimelineFile),
            (std::vector<std::string>{"friction 0.2", "table_offset 0", "push_scale 1", "contact_force 15",
                                      "phase 0 1.5 step", "phase 1.5 1.55 step", "stiffness 0 800 800 800 40 40 40"}));

  const std::string png = dir.path() + "/plot.png";
  const CommandResult r = run_command("/usr/bin/python3 " + std::string(HALVORN_SOURCE_DIR) + "/tools/plot_log.py " +
                                      options.log_dir + " -o " + png);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(png), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("marked 2 phase(s) and 0 stiffness change(s)"), std::string::npos) << r.output;
  ASSERT_TRUE(test_support::file_exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 10000u);
  const std::string header = test_support::read_file(png).substr(0, 8);
  EXPECT_EQ(header, std::string("\x89PNG\r\n\x1a\n", 8));
}

CommandResult plot(const std::string& log_dir, const std::string& output) {
  return run_command("/usr/bin/python3 " + std::string(HALVORN_SOURCE_DIR) + "/tools/plot_log.py " + log_dir + " -o " +
                     output);
}

// The plot goes exactly where it is asked to, as a PNG; it marks the scenario's phases and the
// stiffness changes, and the limits it says it draws are the finite ones within its scale.
TEST(Plot, WritesTheNamedPngAndSaysWhatItMarked) {
  test_support::ScratchDir dir;
  RunOptions options;
  options.log_dir = dir.file("run");
  options.duration = 1.6;  // into the soft phase
  halvorn_sim::Gains gains = halvorn_sim::default_gains();
  // Within four times the scale of the torques (holding the 8 N push takes several Nm on joints 2
  // to 4), so drawn; no limit at all for joint 1, and one far off the scale for joint 5.
  gains.torque_limit << std::numeric_limits<double>::infinity(), 10.0, 10.0, 10.0, 1000.0, 3.0, 3.0;
  const RunSummary s = run("gains", options, gains);
  ASSERT_EQ(s.cycles, 1600) << s.safety_message;
  ASSERT_EQ(s.stiffness_changes.size(), 2u);
  ASSERT_TRUE(s.missing_logs.empty());

  const std::string output = dir.file("new/folder/plotfile");  // no extension, folder missing
  const CommandResult r = plot(options.log_dir, output);
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(test_support::file_exists(output)) << r.output;
  EXPECT_FALSE(test_support::file_exists(output + ".png"));
  EXPECT_EQ(test_support::read_file(output).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(
      r.output.find("marked 1 phase(s) and 1 stiffness change(s); torque limits drawn for joints: 2, 3, 4, 6, 7\n"),
      std::string::npos)
      << r.output;

  for (const char* name : {"plot.svg", "plot.pdf", "plot.jpg"}) {
    SCOPED_TRACE(name);
    const CommandResult refused = plot(options.log_dir, dir.file(name));
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("writes PNG only"), std::string::npos) << refused.output;
    EXPECT_FALSE(test_support::file_exists(dir.file(name)));
  }
}

}  // namespace

// The link frames chain from the base to the tool: the last is the tool pose of the kinematics,
// consecutive frames lie one link length apart, and the base stays at the origin.
TEST(Arm, LinkFramesEndAtTheToolPose) {
  halvorn_sim::Arm arm;
  halvorn_sim::Vector7 q;
  q << 0.3, -0.5, 0.2, 1.1, -0.4, 0.7, 0.1;
  arm.set_state(q, halvorn_sim::Vector7::Zero());
  halvorn_sim::LinkFrames frames;
  arm.link_frames(frames);
  Eigen::Matrix4d pose;
  halvorn_sim::Jacobian6x7 jacobian;
  arm.kinematics(q, pose, jacobian);
  EXPECT_TRUE(frames[0].isIdentity(0.0));
  EXPECT_LT((frames[halvorn_sim::kLinkFrames - 1] - pose).cwiseAbs().maxCoeff(), 1e-12);
  // Link lengths of the chain: base column 0.34 m, then 0.20, 0.20, 0.20, 0.20, 0.08, 0.04, tool 0.08.
  const double lengths[] = {0.34, 0.20, 0.20, 0.20, 0.20, 0.08, 0.04, 0.08};
  for (int i = 0; i < halvorn_sim::kLinkFrames - 1; ++i) {
    const double d = (frames[i + 1].block<3, 1>(0, 3) - frames[i].block<3, 1>(0, 3)).norm();
    EXPECT_NEAR(d, lengths[i], 1e-12) << "link " << i;
  }
}
