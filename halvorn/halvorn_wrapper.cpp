// The controller wrapper: data exchange with the model, recording, and the log files.
#include "halvorn/halvorn_wrapper.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "halvorn/number_text.h"
#include "tolvek_utils/data_file.h"

namespace halvorn {

namespace {

// Copies the column-major storage of an Eigen matrix into a plain array of the model.
template <typename Matrix>
void copy_storage(const Matrix& matrix, double* destination) {
  const double* source = matrix.data();
  for (Eigen::Index i = 0; i < matrix.size(); ++i) destination[i] = source[i];
}

// One log file, written through one stream. Each group of numbers has the text that
// tolvek_utils::write_data_to_file gives it (every number as %.15g in the classic locale, followed
// by one space; a newline after the last group of a line), so the files are byte for byte those
// of one writer call per group, without opening and closing the file for every group and
// whatever the host's locale.
class LogFileWriter {
 public:
  explicit LogFileWriter(const std::string& path) : path_(path) {
    file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!file_.is_open()) {
      report(std::strerror(errno));
      return;
    }
    buffer_.reserve(kFlushSize + kLongestGroup);
  }

  template <std::size_t N>
  void add(const std::array<double, N>& values, bool end_line) {
    if (failed_) return;
    for (double value : values) {
      detail::append_number_text(buffer_, value);
      buffer_ += ' ';
    }
    if (end_line) buffer_ += '\n';
    if (buffer_.size() >= kFlushSize) flush();
  }

  // Writes what is left and closes the file; a file that could not be written is named in one line.
  void finish() {
    if (failed_) return;
    flush();
    file_.close();
    if (file_.fail()) report("the data could not be written completely");
  }

 private:
  static constexpr std::size_t kFlushSize = 1 << 16;
  static constexpr std::size_t kLongestGroup = 49 * 24;  // a 7x7 matrix of the longest numbers

  void flush() {
    file_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    if (!file_) report(std::strerror(errno));
  }

  void report(const char* reason) {
    failed_ = true;
    std::cout << "halvorn: cannot write the log file " << path_ << " (" << reason << "); its records are lost"
              << std::endl;
  }

  std::string path_;
  std::ofstream file_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace

halvorn::halvorn() : model(std::make_unique<halvornModelClass>()) {}

halvorn::~halvorn() = default;

void halvorn::initialize(bool log, unsigned long long n_samples, const std::string& log_directory) {
  write_input();
  model->initialize();

  // Nothing of an earlier run survives if sizing the buffers fails below: no recording, no
  // buffers and no directory, so that a host that carries on can step safely and writes no logs.
  logging = false;
  log_index = 0;
  std::vector<U_halvorn>().swap(log_u);
  std::vector<Y_halvorn>().swap(log_y);
  std::vector<L_halvorn>().swap(log_l);
  log_dir.clear();

  // Every slot starts as a zero record, so that unrecorded steps are written as zero lines and
  // never as the records of an earlier run.
  std::vector<U_halvorn> u(n_samples);
  std::vector<Y_halvorn> y(n_samples);
  std::vector<L_halvorn> l(n_samples);
  std::string directory = log_directory;
  if (directory.empty()) {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (!error) {
      directory = current.string();
    } else if (log) {
      std::cout << "halvorn: the working directory cannot be read (" << error.message()
                << "), so this run writes no logs" << std::endl;
    }
  }

  log_u.swap(u);
  log_y.swap(y);
  log_l.swap(l);
  log_dir.swap(directory);
  logging = log && !log_dir.empty();
}

void halvorn::step() {
  write_input();
  model->step();
  write_output();
}

void halvorn::write_input() {
  ExtU_halvorn_T& in = model->halvorn_U;
  copy_storage(U.pose_desired, in.pose_desired);
  copy_storage(U.pose_measured, in.pose_measured);
  copy_storage(U.wrench_ff, in.wrench_ff);
  copy_storage(U.mass_matrix, in.mass_matrix);
  copy_storage(U.jacobian, in.jacobian);
  copy_storage(U.joint_velocity, in.joint_velocity);
  copy_storage(stiffness, in.stiffness);
  copy_storage(damping_ratio, in.damping_ratio);
  copy_storage(torque_limit, in.torque_limit);
  copy_storage(torque_rate_limit, in.torque_rate_limit);
  in.velocity_ff_gain = velocity_ff_gain;
}

void halvorn::write_output() {
  const ExtY_halvorn_T& out = model->halvorn_Y;
  for (int i = 0; i < 7; ++i) Y.tau[i] = out.tau[i];
  for (int i = 0; i < 6; ++i) Y.pose_error[i] = out.pose_error[i];
  if (logging && log_index < log_u.size()) {
    log_u[log_index] = U;
    log_y[log_index] = Y;
    ++log_index;
  }
}

void halvorn::terminate() {
  model->terminate();
  if (logging) write_log();
}

bool halvorn::relay_translational_on() const { return model->halvorn_DW.relay_mode_t; }

bool halvorn::relay_rotational_on() const { return model->halvorn_DW.relay_mode_r; }

double halvorn::damping_blend_weight() const { return model->halvorn_B.blend_weight; }

RelayThresholds halvorn::relay_thresholds() {
  const P_halvorn_T& p = halvornModelClass::halvorn_P;
  RelayThresholds thresholds;
  thresholds.translational_on = p.relay_t_on;
  thresholds.translational_off = p.relay_t_off;
  thresholds.rotational_on = p.relay_r_on;
  thresholds.rotational_off = p.relay_r_off;
  return thresholds;
}

void halvorn::write_log() {
  using tolvek_utils::convert_to_array;

  // An empty directory would put the files into the root directory, which no host asked for.
  if (log_dir.empty()) {
    std::cout << "halvorn: no log directory is set, so the logs are not written" << std::endl;
    return;
  }
  const std::string u_file = log_dir + "/log_halvorn_u.txt";
  const std::string y_file = log_dir + "/log_halvorn_y.txt";
  const std::string l_file = log_dir + "/log_halvorn_l.txt";
  const std::string p_file = log_dir + "/log_halvorn_p.txt";
  std::remove(u_file.c_str());
  std::remove(y_file.c_str());
  std::remove(l_file.c_str());
  std::remove(p_file.c_str());

  // With no samples the u and y files are not created, as appending nothing creates nothing.
  if (!log_u.empty()) {
    LogFileWriter file(u_file);
    for (const U_halvorn& u : log_u) {
      file.add(convert_to_array(u.pose_desired), false);
      file.add(convert_to_array(u.pose_measured), false);
      file.add(convert_to_array(u.wrench_ff), false);
      file.add(convert_to_array(u.mass_matrix), false);
      file.add(convert_to_array(u.jacobian), false);
      file.add(convert_to_array(u.joint_velocity), true);
    }
    file.finish();
  }
  if (!log_y.empty()) {
    LogFileWriter file(y_file);
    for (const Y_halvorn& y : log_y) {
      file.add(convert_to_array(y.tau), false);
      file.add(convert_to_array(y.pose_error), true);
    }
    file.finish();
  }
  LogFileWriter file(p_file);
  file.add(convert_to_array(stiffness), false);
  file.add(convert_to_array(damping_ratio), false);
  file.add(convert_to_array(torque_limit), false);
  file.add(convert_to_array(torque_rate_limit), false);
  file.add(std::array<double, 1>{velocity_ff_gain}, true);
  file.finish();
}

}  // namespace halvorn
