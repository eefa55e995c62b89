// halvorn-replay: runs the inputs recorded in a controller's log files through a fresh controller
// with the recorded parameters and compares its outputs with the recorded ones, cycle by cycle.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/replay/log_replay.h"

namespace {

// Turns a command line into a replay and its verdict, given both as printed output and as the exit
// status. main collects the options, read_run turns the directory into a RecordedRun or fills a
// LogError, and replay turns the run into a ReplayResult that the last part of main only reads and
// prints. Each stage runs only if the one before succeeded, so a bad option or log ends the
// program before a controller is made. With --json, stdout carries one object on success and on
// failure, while error text still goes to stderr.
constexpr int kExitAgree = 0;
constexpr int kExitDiffer = 1;
constexpr int kExitUsage = 2;

void print_usage(std::FILE* out) {
  // The text is itself the printf format and its single conversion takes kDefaultTolerance, so a
  // literal percent sign added here must be doubled.
  std::fprintf(out,
               "usage: halvorn-replay [--tolerance REL] [--json] [--no-timeline] LOG_DIR\n"
               "\n"
               "Reads the controller's log files log_halvorn_u.txt, log_halvorn_y.txt and\n"
               "log_halvorn_p.txt in LOG_DIR, runs every recorded cycle's inputs through a fresh\n"
               "controller with the recorded parameters, and compares each cycle's torques and\n"
               "pose error with the recorded ones. Lines of zeros at the end of the files are\n"
               "cycles the run did not reach (it stopped early): the replay ends before them.\n"
               "\n"
               "The relative difference of an output is |replayed - recorded| divided by the\n"
               "larger of |replayed| and the largest recorded magnitude of its group in the run\n"
               "(the torques, the position error, the orientation error); two NaNs agree.\n"
               "\n"
               "options:\n"
               "  --tolerance REL   the largest relative difference that agrees (default %g: the\n"
               "                    logs hold 15 significant digits, so the replayed controller\n"
               "                    sees inputs and parameters rounded by up to 5e-15 of their\n"
               "                    size; the simulated host's runs replay within 1.2e-10)\n"
               "  --json            print the result as one JSON object\n"
               "  --no-timeline     ignore the stiffness changes of halvorn_sim_timeline.txt (the\n"
               "                    parameter file holds the stiffness at the run's end only; the\n"
               "                    simulated host's timeline names every change)\n"
               "  --help            this text\n"
               "\n"
               "exit status: 0 when every output agrees, 1 on a difference beyond the tolerance,\n"
               "2 on a usage error or a missing, truncated or malformed log file\n",
               halvorn_replay::kDefaultTolerance);
}

// Returns the exit status so that main can report and leave in one statement.
int usage_error(const std::string& message, bool json) {
  if (json) {
    std::printf("%s\n", nlohmann::json{{"error", message}}.dump().c_str());
  }
  std::fprintf(stderr, "halvorn-replay: %s\nrun 'halvorn-replay --help' for the options\n", message.c_str());
  return kExitUsage;
}

std::optional<double> parse_tolerance(const char* text) {
  if (text == nullptr) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Refuses text without a number, trailing characters as in "1e-8x", and overflow as in "1e999".
  // strtod also accepts "inf" and "nan", hence the finite check: no difference compares greater
  // than either, so every replay would agree.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

// A number for JSON: non-finite values as text, which JSON has no number for.
nlohmann::json number(double value) {
  // The library's dump writes a non-finite double as null, which would hide whether it was a NaN
  // or an infinity.
  if (std::isfinite(value)) return value;
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

int main(int argc, char** argv) {
  double tolerance = halvorn_replay::kDefaultTolerance;
  bool json = false;
  bool use_timeline = true;
  std::optional<std::string> dir;
  // A first pass finds --json and --help wherever they stand, so that "--bogus --json" still
  // reports its error as JSON and --help wins over a bad option.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return kExitAgree;
    }
    if (arg == "--json") json = true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") continue;
    if (arg == "--no-timeline") {
      use_timeline = false;
    } else if (arg == "--tolerance") {
      // The increment consumes the value, so "-1" is refused as a tolerance rather than as an
      // unknown option; a trailing --tolerance passes null.
      const std::optional<double> value = parse_tolerance(i + 1 < argc ? argv[++i] : nullptr);
      if (!value) return usage_error("--tolerance needs a relative difference of 0 or more", json);
      tolerance = *value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short to count as an option and is taken as the directory.
      return usage_error("unknown option " + arg, json);
    } else if (dir) {
      return usage_error("one log directory only (got " + *dir + " and " + arg + ")", json);
    } else {
      dir = arg;
    }
  }
  if (!dir) return usage_error("no log directory given", json);

  halvorn_replay::LogError error;
  const std::optional<halvorn_replay::RecordedRun> run = halvorn_replay::read_run(*dir, use_timeline, error);
  if (!run) {
    if (json) {
      std::printf("%s\n",
                  nlohmann::json{{"error", error.message}, {"file", error.file}, {"line", error.line}}.dump().c_str());
    }
    // The error text begins with the file name, so the directory and slash before it complete the
    // path.
    std::fprintf(stderr, "halvorn-replay: %s/%s\n", dir->c_str(), error.text().c_str());
    return kExitUsage;
  }
  // read_run cuts the run at the first all-zero input line, which can leave no cycles. replay
  // would then find no difference, and the run would pass as agreeing.
  if (run->inputs.empty()) {
    return usage_error(*dir + ": the logs hold no recorded cycle (" + std::to_string(run->lines) + " lines of zeros)",
                       json);
  }

  const halvorn_replay::ReplayResult result = halvorn_replay::replay(*run, tolerance);
  // A difference equal to the tolerance still agrees, so a tolerance of 0 demands equal values.
  const bool agree = !result.first_beyond;
  if (json) {
    nlohmann::json out = {{"cycles", result.cycles},
                          {"lines", run->lines},
                          {"stiffness_changes", run->stiffness_changes.size()},
                          {"tolerance", tolerance},
                          {"largest_relative_difference", number(result.largest_relative)},
                          {"agree", agree}};
    // The cycle stays -1 when every difference was 0; output and index then hold only their
    // defaults and name no real place.
    if (result.largest_cycle >= 0) {
      out["largest_at"] = {
          {"cycle", result.largest_cycle}, {"output", result.largest_output}, {"index", result.largest_index}};
    }
    if (result.first_beyond) {
      const halvorn_replay::Difference& d = *result.first_beyond;
      // Cycles count from zero, so cycle 250 is at 250 * 0.001 = 0.25 s.
      out["first_difference"] = {{"cycle", d.cycle},
                                 {"time", static_cast<double>(d.cycle) * halvorn_replay::kCycle},
                                 {"output", d.output},
                                 {"index", d.index},
                                 {"recorded", number(d.recorded)},
                                 {"replayed", number(d.replayed)},
                                 {"relative_difference", number(d.relative)}};
    }
    std::printf("%s\n", out.dump().c_str());
    return agree ? kExitAgree : kExitDiffer;
  }
  std::printf("halvorn-replay: %ld cycles replayed (%ld lines in the logs), largest relative difference %.3g",
              result.cycles, run->lines, result.largest_relative);
  if (result.largest_cycle >= 0) {
    std::printf(" (%s[%d] in cycle %ld)", result.largest_output, result.largest_index, result.largest_cycle);
  }
  std::printf(", tolerance %g\n", tolerance);
  if (agree) {
    std::printf("halvorn-replay: every output agrees\n");
    return kExitAgree;
  }
  // Present here, because the agreeing case has already returned.
  const halvorn_replay::Difference& d = *result.first_beyond;
  // Seventeen significant digits tell any two different doubles apart, so even a difference in the
  // last bit shows.
  std::printf(
      "halvorn-replay: DIFFERENCE in cycle %ld (t = %.3f s): %s[%d] recorded %.17g, replayed %.17g (relative "
      "difference %.3g)\n",
      d.cycle, static_cast<double>(d.cycle) * halvorn_replay::kCycle, d.output, d.index, d.recorded, d.replayed,
      d.relative);
  return kExitDiffer;
}
