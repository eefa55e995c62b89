// The host-facing controller: input, output and parameter records, the owned control model,
// the in-memory recording of every step and the log files written at termination.
#ifndef HALVORN_HALVORN_WRAPPER_H
#define HALVORN_HALVORN_WRAPPER_H

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/halvorn_export.h"
#include "model/halvorn_model.h"

namespace halvorn {

// Inputs of one control cycle: 136 doubles, the model's external inputs 0 to 135.
struct U_halvorn {
  Eigen::Matrix4d pose_desired = Eigen::Matrix4d::Zero();   // desired end-effector pose, base frame
  Eigen::Matrix4d pose_measured = Eigen::Matrix4d::Zero();  // measured end-effector pose, base frame
  Eigen::Matrix<double, 6, 1> wrench_ff = Eigen::Matrix<double, 6, 1>::Zero();  // feed-forward wrench
  Eigen::Matrix<double, 7, 7> mass_matrix = Eigen::Matrix<double, 7, 7>::Zero();  // joint-space inertia
  Eigen::Matrix<double, 6, 7> jacobian = Eigen::Matrix<double, 6, 7>::Zero();  // translational rows first
  Eigen::Matrix<double, 7, 1> joint_velocity = Eigen::Matrix<double, 7, 1>::Zero();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Outputs of one control cycle: 13 doubles.
struct Y_halvorn {
  Eigen::Matrix<double, 7, 1> tau = Eigen::Matrix<double, 7, 1>::Zero();  // joint torque command
  Eigen::Matrix<double, 6, 1> pose_error = Eigen::Matrix<double, 6, 1>::Zero();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One record per sample of the third log buffer; it has no fields.
struct L_halvorn {};

// The controller. Construct it on a 16-byte boundary (plain `new` and stack objects are).
class HALVORN_API halvorn {
 public:
  halvorn();
  ~halvorn();
  halvorn(const halvorn&) = delete;
  halvorn& operator=(const halvorn&) = delete;

  // Copies the inputs into the model, initialises it, and sizes the three recording buffers to
  // n_samples zero records. An empty log_directory means the current working directory.
  void initialize(bool log, unsigned long long n_samples, const std::string& log_directory);
  // One control cycle: write_input, the model's step, write_output. Allocates nothing.
  void step();
  // Copies U and the parameter members into the model's external inputs.
  void write_input();
  // Copies the model's outputs into Y and, when logging, records U and Y in the next free slot.
  void write_output();
  // Terminates the model and, when logging, writes the log files.
  void terminate();
  // Writes the recorded buffers and the parameter members into log_dir.
  void write_log();

  Eigen::Matrix<double, 6, 1> stiffness = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> damping_ratio = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 7, 1> torque_limit = Eigen::Matrix<double, 7, 1>::Zero();
  Eigen::Matrix<double, 7, 1> torque_rate_limit = Eigen::Matrix<double, 7, 1>::Zero();
  double velocity_ff_gain = 0.0;

  U_halvorn U;
  Y_halvorn Y;

  std::unique_ptr<halvornModelClass> model;

  std::vector<U_halvorn> log_u;
  std::vector<Y_halvorn> log_y;
  std::vector<L_halvorn> log_l;

  std::string log_dir;
  std::uint64_t log_index = 0;
  bool logging = false;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace halvorn

#endif
