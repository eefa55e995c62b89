// The host-facing controller: input, output and parameter records, the owned control model,
// the in-memory recording of every step and the log files written at termination.
//
// What a host must know:
// - Axes: the Jacobian and wrench_ff are in the tool's own axes (the axes of the desired pose,
//   which the measured tool frame follows closely), translational rows first. A base-frame
//   Jacobian makes the arm run away as soon as the tool turns away from the base axes.
// - tau excludes gravity (and friction): the host adds its own compensation.
// - The step is fixed at 1 ms. The desired velocity is the backward difference of pose_desired
//   between steps, so the target must move smoothly: a jump in pose_desired is a velocity spike.
// - Every input and parameter starts at zero, so a host that sets no stiffness, no torque limit or
//   no rate limit gets zero torque. A NaN or infinite limit removes that limit (a NaN torque passes
//   the limits too): check the limits you set, not only the torques.
// - A non-finite input stays in the controller's states until the next initialize: check every
//   torque command and stop commanding on a non-finite value.
// - One controller per thread. Two controllers must not share a log directory: the second
//   terminate deletes and rewrites the first one's files.
// - The records' binary layout depends on Eigen's alignment: this header refuses to compile with
//   Eigen settings other than the library's (see the check below). The controller object needs
//   16-byte alignment, which plain new, std::make_unique and stack objects give.
#ifndef HALVORN_HALVORN_WRAPPER_H
#define HALVORN_HALVORN_WRAPPER_H

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/halvorn_export.h"
#include "halvorn/halvorn_build_config.h"
#include "model/halvorn_model.h"

// The records' layout depends on Eigen's alignment settings, and the library and this program must
// agree on it: a host compiled with other settings would read and write the records at the wrong
// places without any warning.
static_assert(EIGEN_MAX_STATIC_ALIGN_BYTES == HALVORN_EIGEN_MAX_STATIC_ALIGN_BYTES,
              "libhalvorn was built with another Eigen alignment (EIGEN_MAX_STATIC_ALIGN_BYTES) than this program "
              "uses, so the controller's records would not match: compile with the library's Eigen settings (see "
              "HALVORN_EIGEN_MAX_STATIC_ALIGN_BYTES in halvorn/halvorn_build_config.h; no -mavx, -march=native, "
              "EIGEN_DONT_ALIGN, EIGEN_DONT_VECTORIZE or EIGEN_MAX_STATIC_ALIGN_BYTES unless the library was built "
              "with the same)");

namespace halvorn {

// Inputs of one control cycle: 136 doubles, the model's external inputs 0 to 135. The matrices are
// column-major whatever the program's default storage order is (Eigen::Matrix4d and the like in a
// program with Eigen's defaults). SI units throughout.
struct U_halvorn {
  // Homogeneous transforms in the base frame: rotation, translation in m, bottom row 0 0 0 1.
  Eigen::Matrix<double, 4, 4, Eigen::ColMajor> pose_desired = Eigen::Matrix4d::Zero();
  Eigen::Matrix<double, 4, 4, Eigen::ColMajor> pose_measured = Eigen::Matrix4d::Zero();
  // Added to the impedance wrench: N, then N m, in the tool's axes.
  Eigen::Matrix<double, 6, 1> wrench_ff = Eigen::Matrix<double, 6, 1>::Zero();
  // Joint-space inertia, kg m^2.
  Eigen::Matrix<double, 7, 7, Eigen::ColMajor> mass_matrix = Eigen::Matrix<double, 7, 7>::Zero();
  // End-effector Jacobian in the tool's axes: rows 0 to 2 translational (m/rad), 3 to 5 rotational.
  Eigen::Matrix<double, 6, 7, Eigen::ColMajor> jacobian = Eigen::Matrix<double, 6, 7>::Zero();
  // Measured joint velocities, rad/s.
  Eigen::Matrix<double, 7, 1> joint_velocity = Eigen::Matrix<double, 7, 1>::Zero();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Outputs of one control cycle: 13 doubles.
struct Y_halvorn {
  // Joint torque commands, N m, without gravity.
  Eigen::Matrix<double, 7, 1> tau = Eigen::Matrix<double, 7, 1>::Zero();
  // Desired minus measured, in the desired pose's axes: translation in m, then the rotation as the
  // sine-weighted axis of the turn from the measured to the desired orientation (rad when small).
  Eigen::Matrix<double, 6, 1> pose_error = Eigen::Matrix<double, 6, 1>::Zero();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One record per sample of the third log buffer; it has no fields.
struct L_halvorn {};

// The switch points of the two singularity relays, on the smallest singular value of each half of
// the Jacobian (translational rows 0 to 2, rotational rows 3 to 5): a relay switches on (that half
// well conditioned) at a value >= its on point and off (near a singularity) at one <= its off point.
struct RelayThresholds {
  double translational_on = 0.0;
  double translational_off = 0.0;
  double rotational_on = 0.0;
  double rotational_off = 0.0;
};

// The controller. Construct it on a 16-byte boundary (plain `new` and stack objects are).
class HALVORN_API halvorn {
 public:
  halvorn();
  ~halvorn();
  halvorn(const halvorn&) = delete;
  halvorn& operator=(const halvorn&) = delete;

  // Copies the inputs into the model, initialises it, and sizes the three recording buffers to
  // n_samples zero records. An empty log_directory means the current working directory. Throws
  // std::length_error or std::bad_alloc when the buffers cannot be had; the controller then
  // records and logs nothing but can still be stepped.
  void initialize(bool log, unsigned long long n_samples, const std::string& log_directory);
  // One control cycle: write_input, the model's step, write_output. Allocates nothing.
  void step();
  // Copies U and the parameter members into the model's external inputs.
  void write_input();
  // Copies the model's outputs into Y and, when logging, records U and Y in the next free slot.
  void write_output();
  // Terminates the model and, when logging, writes the log files.
  void terminate();
  // Writes the recorded buffers and the parameter members into log_dir: the u and y files hold
  // n_samples lines each (zero lines for the cycles not recorded), the p file one line. A file
  // that cannot be written is named in one line on standard output.
  void write_log();

  // What a host may watch of the controller's inner state, as the last step left it. Read only;
  // no allocation, no lock, so a host can call them in its cycle.
  // The translational relay: on while rows 0 to 2 of the Jacobian are well conditioned.
  bool relay_translational_on() const;
  // The rotational relay: on while rows 3 to 5 of the Jacobian are well conditioned.
  bool relay_rotational_on() const;
  // Weight of the newly designed damping against the previous one: 1 once the damping is fully
  // blended back in after the relays switched on again, 0 while it is held.
  double damping_blend_weight() const;
  // The relays' switch points, the same for every controller of the process.
  static RelayThresholds relay_thresholds();

  // Gains and limits, read afresh by every step; all zero until the host sets them.
  // Diagonal Cartesian stiffness: three translational (N/m), three rotational (N m/rad).
  Eigen::Matrix<double, 6, 1> stiffness = Eigen::Matrix<double, 6, 1>::Zero();
  // Damping ratio of each Cartesian direction (1 is critical damping).
  Eigen::Matrix<double, 6, 1> damping_ratio = Eigen::Matrix<double, 6, 1>::Zero();
  // Symmetric limit of each joint's torque command, N m.
  Eigen::Matrix<double, 7, 1> torque_limit = Eigen::Matrix<double, 7, 1>::Zero();
  // Limit of the change of each joint's torque command, N m/s (times 1 ms per step).
  Eigen::Matrix<double, 7, 1> torque_rate_limit = Eigen::Matrix<double, 7, 1>::Zero();
  // Weight of the desired-velocity feed-forward in the damping term, 0 to 1.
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

#if HALVORN_EIGEN_MAX_STATIC_ALIGN_BYTES == 16
// The layout the library was compiled with (16-byte Eigen alignment, the default build). A packing
// pragma or option around this header, or another standard-library ABI, changes it.
#define HALVORN_LAYOUT_MESSAGE                                                                      \
  "the controller's records are laid out differently here than in libhalvorn: include its headers " \
  "without packing pragmas or options, with the library's Eigen and the standard library's default ABI"
static_assert(sizeof(halvorn::U_halvorn) == 1104 && alignof(halvorn::U_halvorn) == 16 &&
                  offsetof(halvorn::U_halvorn, pose_measured) == 128 &&
                  offsetof(halvorn::U_halvorn, wrench_ff) == 256 && offsetof(halvorn::U_halvorn, mass_matrix) == 304 &&
                  offsetof(halvorn::U_halvorn, jacobian) == 704 && offsetof(halvorn::U_halvorn, joint_velocity) == 1040,
              HALVORN_LAYOUT_MESSAGE);
static_assert(sizeof(halvorn::Y_halvorn) == 112 && alignof(halvorn::Y_halvorn) == 16 &&
                  offsetof(halvorn::Y_halvorn, pose_error) == 64,
              HALVORN_LAYOUT_MESSAGE);
static_assert(sizeof(halvorn::halvorn) == 1568 && alignof(halvorn::halvorn) == 16 &&
                  offsetof(halvorn::halvorn, damping_ratio) == 48 && offsetof(halvorn::halvorn, torque_limit) == 96 &&
                  offsetof(halvorn::halvorn, torque_rate_limit) == 152 &&
                  offsetof(halvorn::halvorn, velocity_ff_gain) == 208 && offsetof(halvorn::halvorn, U) == 224 &&
                  offsetof(halvorn::halvorn, Y) == 1328 && offsetof(halvorn::halvorn, model) == 1440 &&
                  offsetof(halvorn::halvorn, log_dir) == 1520 && offsetof(halvorn::halvorn, log_index) == 1552 &&
                  offsetof(halvorn::halvorn, logging) == 1560,
              HALVORN_LAYOUT_MESSAGE);
#undef HALVORN_LAYOUT_MESSAGE
#endif

#endif
