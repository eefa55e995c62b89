// Replaying a run from the controller's log files: the recorded inputs of every cycle through a
// fresh controller with the recorded parameters, each output compared with the recorded one.
#ifndef HALVORN_TOOLS_LOG_REPLAY_H
#define HALVORN_TOOLS_LOG_REPLAY_H

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace halvorn_replay {

constexpr int kInputs = 136;
constexpr int kOutputs = 13;
constexpr int kParameters = 27;
constexpr double kCycle = 0.001;  // s, the controller's fixed step

// The default tolerance on the relative difference: the text logs hold 15 significant digits, so
// the replayed controller sees inputs and parameters rounded by up to 5e-15 of their size, which
// the damping design's decompositions amplify: the simulated host's scenarios on both backends
// replay within 1.2e-10, and the default leaves a margin of about a hundred over that.
constexpr double kDefaultTolerance = 1e-8;

// A stiffness set by the host from a cycle on (the simulated host's timeline file).
struct StiffnessChange {
  long cycle = 0;
  std::array<double, 6> stiffness{};
};

// What a log directory holds: the recorded cycles (lines up to the first unrecorded one, which
// holds only zeros), the parameter line and the stiffness changes when the timeline is there.
struct RecordedRun {
  std::vector<std::array<double, kInputs>> inputs;
  std::vector<std::array<double, kOutputs>> outputs;
  std::array<double, kParameters> parameters{};
  std::vector<StiffnessChange> stiffness_changes;
  long lines = 0;  // lines of the input and output files, recorded or not
};

// Why a log directory cannot be replayed: the file, the line (0 for the whole file) and what is wrong.
struct LogError {
  std::string file;
  long line = 0;
  std::string message;
  std::string text() const;
};

// Reads log_halvorn_u.txt, log_halvorn_y.txt and log_halvorn_p.txt in `dir`, and with
// `use_timeline` the stiffness lines of halvorn_sim_timeline.txt when that file is there.
std::optional<RecordedRun> read_run(const std::string& dir, bool use_timeline, LogError& error);

// The first output beyond the tolerance.
struct Difference {
  long cycle = 0;
  const char* output = "tau";  // "tau" or "pose_error"
  int index = 0;               // zero-based within the output
  double recorded = 0.0;
  double replayed = 0.0;
  double relative = 0.0;
};

struct ReplayResult {
  long cycles = 0;
  double largest_relative = 0.0;
  long largest_cycle = -1;  // where the largest difference is, -1 when every output agreed exactly
  const char* largest_output = "tau";
  int largest_index = 0;
  std::optional<Difference> first_beyond;
};

// The difference of a replayed output from the recorded one, relative to the larger of the
// replayed magnitude and `scale` (the largest recorded magnitude of the output's group over the
// run: the torques, the position error or the orientation error): near a zero crossing the
// rounding of the text is judged against the size of the output's group, not the crossing's.
// Two NaNs agree whatever their signs; infinities agree when equal.
double relative_difference(double recorded, double replayed, double scale);

// Runs every recorded cycle through a fresh controller and compares.
ReplayResult replay(const RecordedRun& run, double tolerance);

}  // namespace halvorn_replay

#endif
