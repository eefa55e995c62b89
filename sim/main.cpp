// halvorn-sim: the simulated host. Runs one scenario of the controller on the simulated 7-joint
// arm, writes the controller's log files and prints a summary of the run.
#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "sim/batch/host.h"
#include "sim/live/serve.h"
#include "sim/physics/backend.h"
#include "sim/physics/kdl_arm.h"
#include "sim/physics/mujoco_arm.h"
#include "sim/realtime/cycle_clock.h"
#include "sim/report/summary.h"
#include "sim/task/scenario.h"
#include "sim/video/video.h"

namespace {

// Turns the command line into one CommandLine and hands it down one of two paths: serve() for a
// live run, or run_batch() for a single scenario. parse() settles the checks that span several
// options only after the last argument, so the options may come in any order; run_batch() adds the
// checks that need the length of the built scenario. A status is returned step by step up to main
// and never passed to exit(), so local objects are still destroyed on the way out. The constants
// here name the special statuses; 0 and 1 stay plain literals.
constexpr int kExitUsage = 2;
constexpr int kExitNonFinite = 3;
constexpr int kExitRunaway = 4;
constexpr int kExitLogsMissing = 5;

// The text goes through fprintf as a format string, so a literal percent sign added to it must be
// doubled. The ranges and defaults it quotes are typed in by hand and must be changed together
// with the checks in parse and its helpers.
void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: halvorn-sim [--realtime] [--log-dir DIR | --no-log] [--nan-at T] [--duration T]\n"
               "                   [--substeps N] [--base-frame-jacobian] [--physics kdl|mujoco]\n"
               "                   [--video FILE.mp4] [--video-size WxH] [--friction MU]\n"
               "                   [--table-offset M] [--push-scale S] [--contact-force N] SCENARIO\n"
               "       halvorn-sim --serve [serve options] [SCENARIO]\n"
               "\n"
               "Drives the controller on a simulated 7-joint arm, once per 1 ms cycle, writes the\n"
               "controller's log files and prints a summary of the run.\n"
               "With --serve it runs against the wall clock until a stop call, SIGINT or SIGTERM,\n"
               "steered and watched over JSON-RPC (HTTP POST to /) and JSON over WebSocket (path\n"
               "/live), with a dashboard in the browser; it plays SCENARIO until the first command\n"
               "takes over, or holds the start pose.\n"
               "\n"
               "scenarios:\n");
  // The list is read from the scenario table at run time, so it follows that table by itself. The
  // name column is 13 wide; a longer name still prints whole but pushes its description to the
  // right.
  for (const std::string& name : halvorn_sim::scenario_names()) {
    std::fprintf(out, "  %-13s %s\n", name.c_str(), halvorn_sim::scenario_description(name));
  }
  // These scenario names are fixed text, unlike the list above, and must be kept in step with what
  // contact_scenario() accepts.
  std::fprintf(out,
               "\npress, wipe, wipe-force, collide and contact-demo touch a world of boxes (floor,\n"
               "table, wall, obstacle) and need --physics mujoco, their default.\n");
  // The block holds a single conversion, the %.0f near its end, which is fed by the runaway bound
  // turned from metres into millimetres.
  std::fprintf(out,
               "\n"
               "options:\n"
               "  --realtime        run against the wall clock at 1 kHz (absolute deadlines on\n"
               "                    CLOCK_MONOTONIC) and report deadline misses and wake-up jitter;\n"
               "                    asks for SCHED_FIFO priority 80 and locked memory, and says\n"
               "                    which policy it got (SCHED_FIFO needs root or CAP_SYS_NICE; a\n"
               "                    run started under 'chrt -f PRIO' keeps that priority, e.g.\n"
               "                    sudo chrt -f 90 halvorn-sim --realtime hold);\n"
               "                    default: as fast as it goes\n"
               "  --log-dir DIR     write the log files into DIR (default: logs/SCENARIO)\n"
               "  --no-log          record nothing and write no log file\n"
               "  --nan-at T        feed a NaN into the mass matrix in the cycle at T s (before the\n"
               "                    end of the run), to show the host's check of the torque commands\n"
               "  --duration T      stop after T s of simulated time (at most the scenario's length)\n"
               "  --physics NAME    the arm's physics: kdl (KDL dynamics, no contact; the default of\n"
               "                    the free-motion scenarios) or mujoco (MuJoCo, with contact; the\n"
               "                    default of the contact scenarios); with --serve too\n"
               "  --friction MU     Coulomb friction coefficient of every contact surface of the\n"
               "                    MuJoCo arm's world (default 0.2; 0 is frictionless); with\n"
               "                    --serve too\n"
               "  --table-offset M  the table (and the obstacle on it) M metres higher than the\n"
               "                    contact scenarios expect it (negative: lower; at most 0.05 m\n"
               "                    either way); with --serve too\n"
               "  --push-scale S    factor on every push the scenarios put on the tool (default 1,\n"
               "                    0 to 10); with --serve too\n"
               "  --contact-force N the normal force of wipe-force, pressed through the feed-forward\n"
               "                    wrench (default 15 N, from 1 to 60); with --serve too\n"
               "  --substeps N      integration sub-steps of the KDL arm per cycle (default 2)\n"
               "  --video FILE.mp4  render the run offscreen (MuJoCo's renderer through EGL, 30 frames\n"
               "                    per second of simulated time) and encode it with ffmpeg; needs\n"
               "                    --physics mujoco; batch runs only\n"
               "  --video-size WxH  the video's frame size (default 640x480; even, up to 1920x1080)\n"
               "  --base-frame-jacobian\n"
               "                    hand the controller the Jacobian in base coordinates instead\n"
               "                    of the tool coordinates of its spring (for comparison)\n"
               "  --help            this text\n"
               "\n"
               "serve options (ports 0 to 65535, 0 lets the system pick; the bound ones are printed\n"
               "in one line at the start):\n"
               "  --bind ADDRESS    numeric address to serve on (default 127.0.0.1)\n"
               "  --rpc-port N      JSON-RPC over HTTP (default 8081)\n"
               "  --ws-port N       JSON over WebSocket (default 8082)\n"
               "  --web-port N      the dashboard's page (default 8080)\n"
               "  --udp-port N      also JSON over UDP (IPv4 only; with --bind :: on every IPv4\n"
               "                    address; default off); beware that its answers can be much\n"
               "                    larger than the requests: keep it off networks you do not trust\n"
               "  --stream HOST:PORT  every cycle's sample as a UDP stream frame to HOST (dotted\n"
               "                    IPv4): time, 7 torques, 6 pose-error values, desired and\n"
               "                    measured position\n"
               "  --web-dir DIR     the dashboard's files (default: the source tree's web/)\n"
               "\n"
               "The host stops a run, commanding zero torque, on a non-finite torque command and\n"
               "on a runaway: a position error beyond %.0f mm.\n"
               "\n"
               "exit status: 0 after a complete run (with --serve: after a stop call, SIGINT or\n"
               "SIGTERM), 1 when --serve cannot start a server or the stream, 2 on a usage error,\n"
               "3 when the host stopped the run on a non-finite torque command, 4 when it stopped a\n"
               "runaway, 5 when log files are missing after the run or were not written by it\n",
               1e3 * halvorn_sim::kRunawayBound);
}

// A finite number, 0 or more (a time in seconds, a coefficient).
std::optional<double> parse_seconds(const char* text) {
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Each test catches a different input: errno a number out of range such as 1e999, end == text a
  // string without any number, *end trailing characters as in "2s", and isfinite the words "inf"
  // and "nan", which strtod accepts.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

// A finite number and nothing else.
std::optional<double> parse_number(const char* text) {
  // The same steps as in parse_seconds but without the sign test, because --table-offset takes
  // negative heights such as -0.02. The range is left to the caller.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The options of the world's conditions: the member each sets, its range and what it needs.
struct ConditionOption {
  const char* name;
  // A pointer to member lets one branch of parse() store every one of these options: it writes
  // through line.conditions.*member, without a case for each name.
  double halvorn_sim::Conditions::*member;
  // Both bounds are inclusive: --friction 0 and --friction 10 are accepted, 10.1 is refused.
  double low;
  double high;
  // Completes the usage error after the option's name, as in "--friction needs a coefficient from
  // 0 to 10". It repeats the bounds in words, so change both together.
  const char* needs;
};
// A new condition needs only a row here to be parsed and range-checked; the help text is separate.
constexpr ConditionOption kConditionOptions[] = {
    {"--friction", &halvorn_sim::Conditions::friction, 0.0, 10.0, "a coefficient from 0 to 10"},
    {"--table-offset", &halvorn_sim::Conditions::table_offset, -0.05, 0.05, "a height from -0.05 to 0.05 m"},
    {"--push-scale", &halvorn_sim::Conditions::push_scale, 0.0, 10.0, "a factor from 0 to 10"},
    {"--contact-force", &halvorn_sim::Conditions::contact_force, 1.0, 60.0, "a force from 1 to 60 N"},
};

// The result points into the constant table, so it stays valid for the whole program. Null means
// that the argument is not one of these options, and parse() goes on to its next branch.
const ConditionOption* condition_option(const std::string& arg) {
  for (const ConditionOption& option : kConditionOptions) {
    if (arg == option.name) return &option;
  }
  return nullptr;
}

// Null is allowed and gives no port, so callers can pass the result of value() straight in when
// the option was the last argument.
std::optional<std::uint32_t> parse_port(const char* text) {
  // The empty string has to be refused here: strtol would return 0 with *end at the terminator,
  // and it would pass below as port 0.
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  // Text without digits fails on *end, since strtol then leaves end at the start of the text. A
  // number too large for long sets errno; 70000 fits but fails the range.
  if (errno != 0 || *end != '\0' || n < 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// inet_pton parses the address without any name lookup, so a host name such as localhost is
// refused. The buffer has the size of the larger IPv6 form and its contents are dropped; only the
// success of the parse counts.
bool numeric_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Prints the message and returns the usage status, so a caller can report and leave in one return
// statement. Both parse() and run_batch() use it.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "halvorn-sim: %s\n", message.c_str());
  std::fprintf(stderr, "run 'halvorn-sim --help' for the scenarios and options\n");
  return kExitUsage;
}

// What the command line asks for.
struct CommandLine {
  halvorn_sim::RunOptions options;
  halvorn_sim::ServeOptions serve_options;
  bool serve = false;
  // Required for a batch run and optional with --serve; parse() enforces this, so run_batch() may
  // dereference it unchecked.
  std::optional<std::string> scenario_name;
  // When unset, run_batch() uses logs/ followed by the scenario's name.
  std::optional<std::string> log_dir;
  // After parse() has returned without a status this always holds a value, either kdl or mujoco.
  std::optional<std::string> physics;  // --physics, else the scenario's default
  std::optional<std::string> video;
  halvorn_sim::Conditions conditions;  // --friction, --table-offset, --push-scale, --contact-force
  int video_width = 640;
  int video_height = 480;
  std::string batch_only;  // the first batch option given, refused with --serve
  std::string serve_only;  // the first serve option given, refused without it
};

// The argument that follows an option, or null at the end of the line.
using NextValue = std::function<const char*()>;

// Takes one option of --serve; false when `arg` is none. A bad value sets `error`.
bool serve_option(const std::string& arg, const NextValue& value, CommandLine& line, std::string& error) {
  halvorn_sim::ServeOptions& o = line.serve_options;
  if (arg == "--bind") {
    const char* v = value();
    // A missing value arrives as null and must be tested first, because numeric_address builds a
    // std::string from it. With the error set, the assignment below is skipped, so a null never
    // reaches o.bind.
    if (v == nullptr || !numeric_address(v)) error = "--bind needs a numeric IPv4 or IPv6 address";
    if (error.empty()) o.bind = v;
  } else if (arg == "--rpc-port" || arg == "--ws-port" || arg == "--web-port" || arg == "--udp-port") {
    // Evaluated once for all four port options, since each call of value() consumes an argument;
    // the lines below only choose where the port goes.
    const std::optional<std::uint32_t> port = parse_port(value());
    if (!port) error = arg + " needs a port from 0 to 65535";
    if (port && arg == "--rpc-port") o.rpc_port = *port;
    if (port && arg == "--ws-port") o.websocket_port = *port;
    if (port && arg == "--web-port") o.web_port = *port;
    if (port && arg == "--udp-port") o.udp_port = *port;
  } else if (arg == "--stream") {
    const char* v = value();
    const std::string text = v ? v : "";
    const std::size_t colon = text.rfind(':');
    const std::optional<std::uint32_t> port =
        colon == std::string::npos ? std::nullopt : parse_port(text.substr(colon + 1).c_str());
    in_addr address{};
    // Port 0 is refused here although parse_port allows it: a listening socket can let the system
    // pick a port, but a stream needs a real destination. The port is tested first, so the host is
    // only cut out when a colon was found.
    if (!port || *port == 0 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) {
      error = "--stream needs HOST:PORT with a dotted IPv4 host and a port from 1 to 65535";
    } else {
      o.stream_host = text.substr(0, colon);
      o.stream_port = *port;
    }
  } else if (arg == "--web-dir") {
    const char* v = value();
    if (v == nullptr || *v == '\0') error = "--web-dir needs a directory";
    if (error.empty()) o.web_dir = v;
  } else {
    return false;
  }
  // Reached only when the argument was one of the options above. The name is noted rather than
  // refused at once because --serve may still follow, as in "--rpc-port 9000 --serve"; parse()
  // decides after the last argument.
  if (line.serve_only.empty()) line.serve_only = arg;
  return true;
}

// Takes one option of a batch run; false when `arg` is none. A bad value sets `error`.
bool batch_option(const std::string& arg, const NextValue& value, CommandLine& line, std::string& error) {
  halvorn_sim::RunOptions& o = line.options;
  if (arg == "--no-log") {
    o.log = false;
  } else if (arg == "--base-frame-jacobian") {
    o.base_frame_jacobian = true;
  } else if (arg == "--log-dir") {
    const char* v = value();
    if (v == nullptr || *v == '\0') error = "--log-dir needs a directory";
    if (error.empty()) line.log_dir = v;
  } else if (arg == "--video") {
    const char* v = value();
    if (v == nullptr || *v == '\0') error = "--video needs a file name";
    if (error.empty()) line.video = v;
  } else if (arg == "--video-size") {
    const char* v = value();
    int width = 0;
    int height = 0;
    char end = '\0';
    // The extra %c detects trailing text: 640x480 fills two fields and passes, 640x480p fills
    // three and 640 only one, and both are refused. Odd sizes such as 641x480 fail the remainder
    // tests.
    if (v == nullptr || std::sscanf(v, "%dx%d%c", &width, &height, &end) != 2 || width < 16 || height < 16 ||
        width > 1920 || height > 1080 || width % 2 != 0 || height % 2 != 0) {
      error = "--video-size needs WIDTHxHEIGHT, even, from 16x16 to 1920x1080";
    } else {
      line.video_width = width;
      line.video_height = height;
    }
  } else if (arg == "--nan-at" || arg == "--duration") {
    const char* v = value();
    const std::optional<double> seconds = v ? parse_seconds(v) : std::nullopt;
    if (!seconds) error = arg + " needs a time in seconds, 0 or more";
    (arg == "--nan-at" ? o.nan_at : o.duration) = seconds;
  } else {
    return false;
  }
  // Counterpart of serve_only: it keeps the first batch option so that parse() can name it if
  // --serve turns up anywhere on the line.
  if (line.batch_only.empty()) line.batch_only = arg;
  return true;
}

// Reads the command line; an exit status when the program is done with it (help, usage error).
std::optional<int> parse(int argc, char** argv, CommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference, so fetching a value also moves the loop past it and it is not read
    // again as an option. A value may therefore start with a dash, as in "--table-offset -0.02".
    // At the end of the line it returns null and leaves i alone.
    const NextValue value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Fresh for every argument; the option helpers rely on finding it empty when they test
    // error.empty() before storing a value.
    std::string error;
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      // Help ends the parsing at once, so arguments after it are not looked at, while an error
      // before it has already been reported.
      return 0;
    } else if (arg == "--serve") {
      line.serve = true;
    } else if (arg == "--realtime") {
      line.options.realtime = true;
    } else if (arg == "--physics") {
      const char* v = value();
      if (v == nullptr || (std::strcmp(v, "kdl") != 0 && std::strcmp(v, "mujoco") != 0))
        return usage_error("--physics needs kdl or mujoco");
      line.physics = v;
    } else if (const ConditionOption* condition = condition_option(arg)) {
      const char* v = value();
      const std::optional<double> number = v ? parse_number(v) : std::nullopt;
      // The number is tested for presence before it is dereferenced; a missing value and a
      // malformed one end in the same message.
      if (!number || !(*number >= condition->low && *number <= condition->high))
        return usage_error(arg + " needs " + condition->needs);
      line.conditions.*condition->member = *number;
      // The live run reads its own copy of the conditions. It is refreshed with each such option,
      // so it is complete whether --serve comes before or after them.
      line.serve_options.conditions = line.conditions;
    } else if (arg == "--substeps") {
      const char* v = value();
      char* end = nullptr;
      const long n = v ? std::strtol(v, &end, 10) : 0;
      // The null test must come first, since end is still null when there was no value. Neither
      // errno nor an empty string needs a test of its own: an overflowing count is clamped to the
      // limits of long and an empty one yields 0, both outside 1 to 100.
      if (v == nullptr || *end != '\0' || n < 1 || n > 100)
        return usage_error("--substeps needs a count from 1 to 100");
      line.options.substeps = static_cast<int>(n);
      line.serve_options.substeps = line.options.substeps;
    } else if (serve_option(arg, value, line, error) || batch_option(arg, value, line, error)) {
      // A helper returns true when it recognised the option, even if its value was bad, so the
      // error has to be checked here. Neither helper fetches a value for an option it does not
      // know, which is why the batch helper can be tried after the serve helper.
      if (!error.empty()) return usage_error(error);
    } else if (!arg.empty() && arg[0] == '-') {
      // Comes after every known option has been tried; what is left without a leading dash is
      // taken as the scenario.
      return usage_error("unknown option " + arg);
    } else if (line.scenario_name) {
      return usage_error("one scenario at a time (got " + *line.scenario_name + " and " + arg + ")");
    } else {
      line.scenario_name = arg;
    }
  }
  // From here on the checks look at the whole line, so their results do not depend on the order of
  // the arguments.
  if (line.serve && !line.batch_only.empty()) {
    return usage_error(line.batch_only + " is an option of a batch run, not of --serve");
  }
  if (!line.serve && !line.serve_only.empty()) return usage_error(line.serve_only + " is an option of --serve");
  // An empty description is what marks a name as unknown.
  if (line.scenario_name && !halvorn_sim::scenario_description(*line.scenario_name)[0]) {
    return usage_error("unknown scenario " + *line.scenario_name);
  }
  if (!line.serve && !line.scenario_name) return usage_error("no scenario given");
  // The scenario sets the default backend: press alone gives mujoco, while a free-motion scenario
  // or a live run without a scenario gives kdl. An explicit --physics wins, except that kdl is
  // refused for a contact scenario.
  const bool contact = line.scenario_name && halvorn_sim::contact_scenario(*line.scenario_name);
  if (!line.physics) line.physics = contact ? "mujoco" : "kdl";
  if (contact && *line.physics == "kdl") {
    return usage_error(*line.scenario_name + " touches the world: it needs --physics mujoco");
  }
  // run_batch() casts the arm to MujocoArm when a video is asked for, and relies on this check. It
  // must stay after the default has been filled in, so that "--video out.mp4 press" passes without
  // --physics.
  if (line.video && *line.physics != "mujoco") return usage_error("--video needs --physics mujoco");
  line.serve_options.physics = *line.physics;
  return std::nullopt;
}

// One batch run with its summary; the exit status.
int run_batch(CommandLine& line) {
  halvorn_sim::RunOptions& options = line.options;
  // The scenario's poses come from the arm's kinematics, the same on either backend.
  halvorn_sim::Arm kinematics;
  // Built before the physics, which takes its boxes and its friction from the scenario. parse()
  // has already refused unknown names.
  std::optional<halvorn_sim::Scenario> scenario =
      halvorn_sim::make_scenario(*line.scenario_name, kinematics, line.conditions);
  std::string error;
  // The floor of 1 guarantees at least one sub-step whatever the options hold; values from the
  // command line are already within 1 to 100.
  const std::unique_ptr<halvorn_sim::Physics> arm = halvorn_sim::make_physics(
      *line.physics, std::max(1, options.substeps), scenario->scene(), scenario->conditions().friction, error);
  if (!arm) {
    std::fprintf(stderr, "halvorn-sim: %s\n", error.c_str());
    return 1;
  }
  options.log_dir = line.log_dir ? *line.log_dir : "logs/" + *line.scenario_name;
  // Checked here and not in parse() because the length is known only once the scenario is built. A
  // duration equal to the full length is allowed.
  if (options.duration && *options.duration > scenario->duration()) {
    char text[160];
    std::snprintf(text, sizeof text, "--duration %g is beyond the end of scenario %s (%.3f s)", *options.duration,
                  line.scenario_name->c_str(), scenario->duration());
    return usage_error(text);
  }
  const long cycles = halvorn_sim::run_cycles(*scenario, options);
  // Cycles count from 0, so the last valid one is cycles - 1. In a run of 2000 cycles of 1 ms,
  // --nan-at 1.999 is cycle 1999 and passes, while 2 is cycle 2000 and is refused. Rounding keeps
  // a quotient just below a whole number from landing one cycle early.
  if (options.nan_at && std::lround(*options.nan_at / halvorn_sim::kCycle) >= cycles) {
    char text[160];
    std::snprintf(text, sizeof text, "--nan-at %g is at or beyond the end of the run (%.3f s)", *options.nan_at,
                  static_cast<double>(cycles) * halvorn_sim::kCycle);
    return usage_error(text);
  }

  // Declared outside the if because options.observer keeps only a raw pointer to it: the recorder
  // has to live through run_scenario. Being declared after the arm, it is also destroyed before
  // it.
  std::unique_ptr<halvorn_sim::VideoRecorder> video;
  if (line.video) {
    // A video that cannot be made says so in one line; the run goes on without it.
    video = halvorn_sim::VideoRecorder::open(*line.video, static_cast<halvorn_sim::MujocoArm&>(*arm), error,
                                             line.video_width, line.video_height);
    if (!video) std::fprintf(stderr, "halvorn-sim: no video: %s\n", error.c_str());
    // Null when the recorder could not be opened, so the run then has no observer.
    options.observer = video.get();
  }
  const halvorn_sim::RunSummary summary = halvorn_sim::run_scenario(*scenario, *arm, options);
  // Finishes the video before anything is printed, so the summary can state its frame count. It is
  // false both without a recorder and when finishing failed; only the second case gets the message
  // below.
  const bool video_done = video && video->finish(error);
  halvorn_sim::print_summary(summary, std::cout);
  if (video_done) {
    std::cout << "  video: " << *line.video << ", " << video->frames() << " frames at "
              << halvorn_sim::VideoRecorder::kFramesPerSecond << " per second of simulated time\n";
  }
  // Pushes the summary out before the lines on stderr, which keeps them in order when both streams
  // go to the same place.
  std::cout.flush();
  if (video && !video_done) std::fprintf(stderr, "halvorn-sim: the video is incomplete: %s\n", error.c_str());
  // A stop says so in its own line; missing log files in one more.
  if (!summary.missing_logs.empty()) {
    std::string text = "halvorn-sim: log files missing after the run:";
    for (const std::string& path : summary.missing_logs) text += " " + path;
    if (!summary.log_dir_error.empty()) text += " (" + summary.log_dir_error + ")";
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  // A stop outranks missing log files: a runaway that also lost its logs prints the line about
  // them but exits with 4. A failed video changes no status.
  if (summary.stop == halvorn_sim::StopKind::non_finite) return kExitNonFinite;
  if (summary.stop == halvorn_sim::StopKind::runaway) return kExitRunaway;
  if (!summary.missing_logs.empty()) return kExitLogsMissing;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  line.options.progress = true;
  // The default is set before parse() so that --web-dir can replace it.
  line.serve_options.web_dir = HALVORN_SIM_WEB_DIR;
  // A status means the program is done, and it may be 0, after --help; hence the test for presence
  // and not for a nonzero value.
  if (const std::optional<int> status = parse(argc, argv, line)) return *status;
  if (line.serve) {
    line.serve_options.scenario = line.scenario_name.value_or("");
    return halvorn_sim::serve(line.serve_options);
  }
  return run_batch(line);
}
