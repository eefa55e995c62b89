// Replaying a run from the controller's log files: reading and checking the three files, and the
// cycle-by-cycle comparison of a fresh controller's outputs with the recorded ones.
#include "tools/replay/log_replay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "halvorn/halvorn_wrapper.h"

namespace halvorn_replay {

namespace {

constexpr const char* kInputFile = "log_halvorn_u.txt";
constexpr const char* kOutputFile = "log_halvorn_y.txt";
constexpr const char* kParameterFile = "log_halvorn_p.txt";
constexpr const char* kTimelineFile = "halvorn_sim_timeline.txt";

bool fail(LogError& error, const std::string& file, long line, const std::string& message) {
  error.file = file;
  error.line = line;
  error.message = message;
  return false;
}

// The numbers of one line, separated by blanks; false with `error` set on anything else.
template <std::size_t N>
bool parse_numbers(const std::string& text, std::size_t from, std::array<double, N>& values, const std::string& file,
                   long line, LogError& error) {
  const char* p = text.c_str() + from;
  std::size_t count = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r') ++p;
    const std::string token(start, p);
    if (count == N) {
      return fail(error, file, line, "more than " + std::to_string(N) + " numbers");
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size() || token.empty()) {
      return fail(error, file, line, "number " + std::to_string(count + 1) + " '" + token + "' is not a number");
    }
    values[count++] = value;  // ERANGE: strtod's nearest value, as a reader of %.15g text expects
  }
  if (count != N) {
    return fail(error, file, line, std::to_string(count) + " numbers, expected " + std::to_string(N));
  }
  return true;
}

// Every line of a file of lines of N numbers; the last line must end with its newline.
template <std::size_t N>
bool read_lines(const std::string& path, const std::string& name, std::vector<std::array<double, N>>& lines,
                LogError& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, name, 0, std::string("cannot open: ") + std::strerror(errno));
  std::string text;
  long line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (in.eof()) return fail(error, name, line, "truncated: the line has no end");
    std::array<double, N> values{};
    if (!parse_numbers(text, 0, values, name, line, error)) return false;
    lines.push_back(values);
  }
  if (in.bad()) return fail(error, name, line + 1, "read error");
  return true;
}

bool all_zero(const std::array<double, kInputs>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0; });
}

// The "stiffness TIME K1 ... K6" lines of the simulated host's timeline; other lines are its phases.
bool read_timeline(const std::string& path, std::vector<StiffnessChange>& changes, LogError& error) {
  std::ifstream in(path);
  if (!in) return true;  // a host other than the simulated one writes no timeline
  std::string text;
  long line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (text.rfind("stiffness ", 0) != 0) continue;
    std::array<double, 7> values{};
    if (!parse_numbers(text, 10, values, kTimelineFile, line, error)) return false;
    if (!std::isfinite(values[0]) || values[0] < 0.0) return fail(error, kTimelineFile, line, "time is not a time");
    StiffnessChange change;
    change.cycle = std::lround(values[0] / kCycle);
    std::copy(values.begin() + 1, values.end(), change.stiffness.begin());
    changes.push_back(change);
  }
  return true;
}

}  // namespace

std::string LogError::text() const {
  if (line == 0) return file + ": " + message;
  return file + " line " + std::to_string(line) + ": " + message;
}

std::optional<RecordedRun> read_run(const std::string& dir, bool use_timeline, LogError& error) {
  RecordedRun run;
  std::vector<std::array<double, kParameters>> parameters;
  if (!read_lines(dir + "/" + kParameterFile, kParameterFile, parameters, error)) return std::nullopt;
  if (parameters.size() != 1) {
    fail(error, kParameterFile, parameters.empty() ? 1 : 2,
         parameters.empty() ? "empty: expected one line of parameters" : "more than one line of parameters");
    return std::nullopt;
  }
  run.parameters = parameters.front();
  if (!read_lines(dir + "/" + kInputFile, kInputFile, run.inputs, error)) return std::nullopt;
  if (!read_lines(dir + "/" + kOutputFile, kOutputFile, run.outputs, error)) return std::nullopt;
  if (run.inputs.size() != run.outputs.size()) {
    const bool inputs_short = run.inputs.size() < run.outputs.size();
    const std::size_t shorter = std::min(run.inputs.size(), run.outputs.size());
    fail(error, inputs_short ? kInputFile : kOutputFile, static_cast<long>(shorter) + 1,
         "missing: the file ends after " + std::to_string(shorter) + " lines, " +
             (inputs_short ? kOutputFile : kInputFile) + " has " +
             std::to_string(std::max(run.inputs.size(), run.outputs.size())));
    return std::nullopt;
  }
  run.lines = static_cast<long>(run.inputs.size());
  // The files hold a line for every cycle the host sized the buffers for; the cycles the run did
  // not reach are lines of zeros (a recorded pose has the homogeneous 1 in it).
  const auto unrecorded = std::find_if(run.inputs.begin(), run.inputs.end(), all_zero);
  const std::size_t recorded = static_cast<std::size_t>(unrecorded - run.inputs.begin());
  run.inputs.resize(recorded);
  run.outputs.resize(recorded);
  if (use_timeline && !read_timeline(dir + "/" + kTimelineFile, run.stiffness_changes, error)) return std::nullopt;
  return run;
}

double relative_difference(double recorded, double replayed, double scale) {
  if (std::isnan(recorded) || std::isnan(replayed)) {
    return std::isnan(recorded) && std::isnan(replayed) ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (recorded == replayed) return 0.0;  // equal infinities too
  const double difference = std::abs(replayed - recorded);
  if (!std::isfinite(difference)) return std::numeric_limits<double>::infinity();
  const double size = std::max(std::abs(replayed), scale);
  return size > 0.0 ? difference / size : std::numeric_limits<double>::infinity();
}

ReplayResult replay(const RecordedRun& run, double tolerance) {
  ReplayResult result;
  const std::size_t cycles = run.inputs.size();
  result.cycles = static_cast<long>(cycles);
  if (cycles == 0) return result;

  // The scale of each output: the largest finite recorded magnitude of its group over the run (the
  // torques, the position error, the orientation error), so that a component that stays near zero
  // is judged against the size of its group.
  constexpr int kGroupOf[kOutputs] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
  std::array<double, 3> group_scale{};
  for (const auto& outputs : run.outputs) {
    for (int i = 0; i < kOutputs; ++i) {
      if (std::isfinite(outputs[i]))
        group_scale[kGroupOf[i]] = std::max(group_scale[kGroupOf[i]], std::abs(outputs[i]));
    }
  }
  std::array<double, kOutputs> scale{};
  for (int i = 0; i < kOutputs; ++i) scale[i] = group_scale[kGroupOf[i]];

  auto controller = std::make_unique<halvorn::halvorn>();
  const auto& p = run.parameters;
  for (int i = 0; i < 6; ++i) controller->stiffness[i] = p[i];
  for (int i = 0; i < 6; ++i) controller->damping_ratio[i] = p[6 + i];
  for (int i = 0; i < 7; ++i) controller->torque_limit[i] = p[12 + i];
  for (int i = 0; i < 7; ++i) controller->torque_rate_limit[i] = p[19 + i];
  controller->velocity_ff_gain = p[26];

  auto set_inputs = [&controller](const std::array<double, kInputs>& u) {
    halvorn::U_halvorn& in = controller->U;
    const double* v = u.data();
    for (int k = 0; k < 16; ++k) in.pose_desired.data()[k] = *v++;
    for (int k = 0; k < 16; ++k) in.pose_measured.data()[k] = *v++;
    for (int k = 0; k < 6; ++k) in.wrench_ff.data()[k] = *v++;
    for (int k = 0; k < 49; ++k) in.mass_matrix.data()[k] = *v++;
    for (int k = 0; k < 42; ++k) in.jacobian.data()[k] = *v++;
    for (int k = 0; k < 7; ++k) in.joint_velocity.data()[k] = *v++;
  };

  std::size_t next_change = 0;
  auto apply_changes = [&](long cycle) {
    while (next_change < run.stiffness_changes.size() && run.stiffness_changes[next_change].cycle <= cycle) {
      for (int i = 0; i < 6; ++i) controller->stiffness[i] = run.stiffness_changes[next_change].stiffness[i];
      ++next_change;
    }
  };

  // A host initialises the controller with the first cycle's inputs in place, as the simulated
  // host does: the model takes its first values from them.
  apply_changes(0);
  set_inputs(run.inputs.front());
  controller->initialize(false, 0, ".");
  for (std::size_t c = 0; c < cycles; ++c) {
    const long cycle = static_cast<long>(c);
    apply_changes(cycle);
    set_inputs(run.inputs[c]);
    controller->step();
    std::array<double, kOutputs> replayed{};
    for (int i = 0; i < 7; ++i) replayed[i] = controller->Y.tau[i];
    for (int i = 0; i < 6; ++i) replayed[7 + i] = controller->Y.pose_error[i];
    for (int i = 0; i < kOutputs; ++i) {
      const double relative = relative_difference(run.outputs[c][i], replayed[i], scale[i]);
      const char* output = i < 7 ? "tau" : "pose_error";
      const int index = i < 7 ? i : i - 7;
      if (relative > result.largest_relative) {
        result.largest_relative = relative;
        result.largest_cycle = cycle;
        result.largest_output = output;
        result.largest_index = index;
      }
      if (relative > tolerance && !result.first_beyond) {
        result.first_beyond = Difference{cycle, output, index, run.outputs[c][i], replayed[i], relative};
      }
    }
  }
  controller->terminate();
  return result;
}

}  // namespace halvorn_replay
