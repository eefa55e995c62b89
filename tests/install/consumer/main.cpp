// Constructs and steps the installed controller; exits 0 when the clock and the logs behave.
#include <halvorn/halvorn_wrapper.h>
#include <tolvek_utils/data_file.h>

#include <cstdio>
#include <memory>

// Fills the inputs and gains, initializes with the path from the command line, steps three times
// and terminates before reading the clock and log count. It exits with 2 if the argument is absent
// and 1 on a mismatch.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto controller = std::make_unique<halvorn::halvorn>();
  controller->U.pose_desired.setIdentity();
  controller->U.pose_measured.setIdentity();
  controller->U.mass_matrix.setIdentity();
  controller->U.jacobian.leftCols<6>().setIdentity();
  controller->stiffness << 400, 400, 400, 25, 25, 25;
  controller->damping_ratio.setConstant(0.7);
  controller->torque_limit.setConstant(100);
  controller->torque_rate_limit.setConstant(1000);
  controller->initialize(true, 3, argv[1]);
  for (int i = 0; i < 3; ++i) controller->step();
  controller->terminate();
  const double t = controller->model->getRTM()->Timing.t;
  std::printf("consumer: t = %g, recorded %llu\n", t, static_cast<unsigned long long>(controller->log_index));
  // Three steps of 0.001 must give 0.003 exactly; no tolerance is applied.
  return (t == 0.003 && controller->log_index == 3) ? 0 : 1;
}
