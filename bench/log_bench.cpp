// Writing the controller's log files at terminate: write_log for 10^5 recorded samples, against
// the floor of formatting the same numbers into memory alone (with the log's own number text, and
// with std::to_chars at precision 15, the same text), and against the data-file writer called once
// per group (which opens and closes the file every time), per sample.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "halvorn/halvorn_wrapper.h"
#include "halvorn/number_text.h"
#include "tolvek_utils/data_file.h"

namespace {

// A scratch directory for the files, removed at exit.
const std::string& scratch_dir() {
  static const struct Dir {
    std::string path;
    Dir() {
      std::string pattern = (std::filesystem::temp_directory_path() / "halvorn-log-bench-XXXXXX").string();
      path = mkdtemp(pattern.data());
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  return dir.path;
}

// A controller whose buffers hold `samples` records of numbers with all fifteen digits, as a run
// of a moving arm gives them.
std::unique_ptr<halvorn::halvorn> recorded_controller(long samples) {
  auto h = std::make_unique<halvorn::halvorn>();
  h->initialize(true, static_cast<unsigned long long>(samples), scratch_dir());
  double phase = 0.1;
  auto fill = [&phase](auto& matrix) {
    for (Eigen::Index i = 0; i < matrix.size(); ++i) matrix.data()[i] = std::sin(phase += 0.7311) * 87.0;
  };
  for (long n = 0; n < samples; ++n) {
    halvorn::U_halvorn& u = h->log_u[static_cast<std::size_t>(n)];
    fill(u.pose_desired);
    fill(u.pose_measured);
    fill(u.wrench_ff);
    fill(u.mass_matrix);
    fill(u.jacobian);
    fill(u.joint_velocity);
    fill(h->log_y[static_cast<std::size_t>(n)].tau);
    fill(h->log_y[static_cast<std::size_t>(n)].pose_error);
  }
  h->log_index = static_cast<std::uint64_t>(samples);
  return h;
}

void BM_WriteLog(benchmark::State& state) {
  const auto h = recorded_controller(state.range(0));
  for (auto _ : state) h->write_log();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteLog)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Formats every number of the recorded buffers with `append` into a 64 KiB buffer (the size that
// write_log hands to the file at once), which is emptied when full: no file at all.
template <typename Append>
void format_only(benchmark::State& state, Append append) {
  const auto h = recorded_controller(state.range(0));
  std::string text;
  text.reserve(1 << 17);
  for (auto _ : state) {
    text.clear();
    auto add = [&](const auto& matrix) {
      for (Eigen::Index i = 0; i < matrix.size(); ++i) {
        append(text, matrix.data()[i]);
        text += ' ';
      }
      benchmark::DoNotOptimize(text.data());
      if (text.size() >= (1 << 16)) text.clear();
    };
    for (const halvorn::U_halvorn& u : h->log_u) {
      add(u.pose_desired);
      add(u.pose_measured);
      add(u.wrench_ff);
      add(u.mass_matrix);
      add(u.jacobian);
      add(u.joint_velocity);
      text += '\n';
    }
    for (const halvorn::Y_halvorn& y : h->log_y) {
      add(y.tau);
      add(y.pose_error);
      text += '\n';
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: the log's own number text into memory.
void BM_FormatOnlyFloor(benchmark::State& state) { format_only(state, halvorn::detail::append_number_text); }
BENCHMARK(BM_FormatOnlyFloor)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same text by the standard library's conversion.
void BM_FormatOnlyToChars(benchmark::State& state) {
  format_only(state, [](std::string& text, double value) {
    char number[32];
    const auto result = std::to_chars(number, number + sizeof number, value, std::chars_format::general, 15);
    text.append(number, result.ptr);
  });
}
BENCHMARK(BM_FormatOnlyToChars)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The data-file writer called once per group, as the log files were written before: on fewer
// samples, since it takes seconds per ten thousand; compare items per second.
void BM_WriterPerGroup(benchmark::State& state) {
  const auto h = recorded_controller(state.range(0));
  const std::string u_file = scratch_dir() + "/per_group_u.txt";
  const std::string y_file = scratch_dir() + "/per_group_y.txt";
  using tolvek_utils::convert_to_array;
  using tolvek_utils::write_data_to_file;
  for (auto _ : state) {
    std::remove(u_file.c_str());
    std::remove(y_file.c_str());
    for (const halvorn::U_halvorn& u : h->log_u) {
      write_data_to_file(convert_to_array(Eigen::Matrix4d(u.pose_desired)), u_file, false);
      write_data_to_file(convert_to_array(Eigen::Matrix4d(u.pose_measured)), u_file, false);
      write_data_to_file(convert_to_array(u.wrench_ff), u_file, false);
      write_data_to_file(convert_to_array(Eigen::Matrix<double, 7, 7>(u.mass_matrix)), u_file, false);
      write_data_to_file(convert_to_array(Eigen::Matrix<double, 6, 7>(u.jacobian)), u_file, false);
      write_data_to_file(convert_to_array(u.joint_velocity), u_file, true);
    }
    for (const halvorn::Y_halvorn& y : h->log_y) {
      write_data_to_file(convert_to_array(y.tau), y_file, false);
      write_data_to_file(convert_to_array(y.pose_error), y_file, true);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriterPerGroup)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
