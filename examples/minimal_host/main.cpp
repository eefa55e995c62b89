// A minimal host of the controller: sets the gains, runs 2000 cycles of 1 ms with logging on,
// and checks the log files after terminate. Usage: minimal_host [LOG_DIR] (default "logs").
#include <halvorn/halvorn_wrapper.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Lines in a text file; -1 when it cannot be read.
long count_lines(const std::string& path) {
  std::ifstream file(path);
  if (!file) return -1;
  long lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string log_dir = argc > 1 ? argv[1] : "logs";
  std::filesystem::create_directories(log_dir);  // the controller writes into an existing directory

  // Plain new and std::make_unique give the 16-byte alignment that the records need.
  auto controller = std::make_unique<halvorn::halvorn>();

  // Every gain and limit starts at zero, which commands zero torque: set them all.
  controller->stiffness << 400, 400, 400, 25, 25, 25;      // N/m, then N m/rad
  controller->damping_ratio.setConstant(0.7);              // 1 is critical damping
  controller->torque_limit << 87, 87, 87, 87, 12, 12, 12;  // N m
  controller->torque_rate_limit.setConstant(1000);         // N m/s
  controller->velocity_ff_gain = 1.0;

  constexpr int kCycles = 2000;  // 2 s at 1 kHz
  controller->initialize(true, kCycles, log_dir);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Every 1 ms, the robot's state. Here a fixed arm whose tool sits 1 cm from its target; a real
    // host reads its poses, mass matrix, Jacobian (in the tool's axes) and joint velocities.
    halvorn::U_halvorn& in = controller->U;
    in.pose_desired.setIdentity();
    in.pose_desired.topRightCorner<3, 1>() << 0.5, 0.0, 0.4;
    in.pose_measured = in.pose_desired;
    in.pose_measured(0, 3) += 0.01;
    in.mass_matrix.setIdentity();
    in.jacobian.setZero();
    in.jacobian.leftCols<6>().setIdentity();
    in.joint_velocity.setZero();

    controller->step();

    // A non-finite input stays in the controller's states until the next initialize: command the
    // torques (plus the host's own gravity compensation) only while they are finite.
    if (!controller->Y.tau.allFinite()) {
      std::printf("minimal host: non-finite torque command in cycle %d, stopping\n", cycle);
      return 1;
    }
  }
  const double tau0 = controller->Y.tau[0];
  controller->terminate();  // writes the log files

  const struct {
    const char* name;
    long lines;
  } logs[] = {{"/log_halvorn_u.txt", kCycles}, {"/log_halvorn_y.txt", kCycles}, {"/log_halvorn_p.txt", 1}};
  for (const auto& log : logs) {
    if (count_lines(log_dir + log.name) != log.lines) {
      std::printf("minimal host: %s%s is missing or incomplete\n", log_dir.c_str(), log.name);
      return 1;
    }
  }
  std::printf("minimal host: %d cycles, tau[0] = %.3f N m, logs in %s\n", kCycles, tau0, log_dir.c_str());
  return 0;
}
