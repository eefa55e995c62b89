// Life cycle of the control model: construction, initialisation, the order of one step, the outputs,
// the state update that closes each step, and the clock.
#include "model/halvorn_model.h"

#include <mutex>

#include "model/halvorn_matrix.h"

halvornModelClass::halvornModelClass() : halvorn_B(), halvorn_DW(), halvorn_U(), halvorn_Y(), halvorn_M() {}

halvornModelClass::~halvornModelClass() = default;

RT_MODEL_halvorn_T* halvornModelClass::getRTM() { return &halvorn_M; }

void halvornModelClass::initialize() {
  rt_InitInfAndNaN(sizeof(double));

  halvorn_M.Timing.simTimeStep = 1;
  halvorn_M.solverInfo.stepSizePtr = &halvorn_M.Timing.stepSize0;
  halvorn_M.solverInfo.simTimeStepPtr = &halvorn_M.Timing.simTimeStep;
  halvorn_M.solverInfo.tPtr = &halvorn_M.Timing.t;
  halvorn_M.solverInfo.solverName = "FixedStepDiscrete";
  halvorn_M.Timing.stepSize0 = 0.001;

  // The shared parameter record is given its two infinite clamps once per process, for the same
  // reason as the non-finite constants: another model may be stepping on another thread.
  static std::once_flag clamps_written;
  std::call_once(clamps_written, [] {
    halvorn_P.blend_ramp_duration_upper = rtInf;
    halvorn_P.blend_ramp_step_upper = rtInf;
  });

  DW_halvorn_T& dw = halvorn_DW;
  dw.ok_prev = halvorn_P.ok_flag_initial;
  dw.reset_delay_1 = halvorn_P.reset_delay_1_initial;
  dw.reset_delay_2 = halvorn_P.reset_delay_2_initial;
  dw.first_step = halvorn_P.first_step_initial;
  dw.ramp_state = halvorn_P.blend_ramp_state_initial;
  for (double& element : dw.damping_prev) element = halvorn_P.damping_prev_initial;
  for (int i = 0; i < 7; ++i) dw.velocity_filter_state[i] = halvorn_P.velocity_filter_initial[i];
  for (double& element : dw.torque_prev) element = halvorn_P.torque_prev_initial;
  dw.position_differentiator.time_a = rtInf;
  dw.position_differentiator.time_b = rtInf;
  dw.rotation_differentiator.time_a = rtInf;
  dw.rotation_differentiator.time_b = rtInf;

  for (int i = 0; i < 36; ++i) halvorn_B.inertia_sqrt[i] = halvorn_P.inertia_sqrt_initial[i];
  halvorn_B.blend_weight = halvorn_P.blend_weight_initial;
}

void halvornModelClass::step() {
  // Every stage reads the states as the previous step left them (the relay modes, which the damping
  // design updates before it uses them, excepted); only update_states writes them.
  compute_spring();
  design_damping();
  compute_torque_command();
  compute_pose_error();
  write_outputs();
  update_states();
}

void halvornModelClass::terminate() {}

void halvornModelClass::write_outputs() {
  for (int i = 0; i < 7; ++i) halvorn_Y.tau[i] = halvorn_B.torque[i];
  for (int i = 0; i < 6; ++i) halvorn_Y.pose_error[i] = halvorn_B.pose_error[i];
}

void halvornModelClass::update_states() {
  const B_halvorn_T& b = halvorn_B;
  DW_halvorn_T& dw = halvorn_DW;

  dw.ok_prev = b.jacobian_ok;
  dw.reset_delay_2 = dw.reset_delay_1;
  dw.reset_delay_1 = b.ramp_rising;
  dw.ramp_state = b.ramp_reset ? b.ramp_base : b.blend_ramp;
  dw.first_step = halvorn_P.first_step_next;
  for (int i = 0; i < 36; ++i) dw.damping_prev[i] = b.damping[i];
  for (int i = 0; i < 7; ++i) dw.velocity_filter_state[i] = b.velocity_filtered[i];
  for (int i = 0; i < 7; ++i) dw.torque_prev[i] = b.torque[i];

  const double t = halvorn_M.Timing.t;
  const double* pose_desired = halvorn_U.pose_desired;
  double rotation_desired[9];
  halvorn::detail::rotation_of(pose_desired, rotation_desired);
  halvorn::detail::store_sample(dw.position_differentiator, t, pose_desired + 12);
  halvorn::detail::store_sample(dw.rotation_differentiator, t, rotation_desired);

  update_clock();
}

void halvornModelClass::update_clock() {
  auto& timing = halvorn_M.Timing;
  if (++timing.clockTick0 == 0U) ++timing.clockTickH0;
  timing.t = (static_cast<double>(timing.clockTick0) + static_cast<double>(timing.clockTickH0) * 4294967296.0) *
             timing.stepSize0;
  if (++timing.clockTick1 == 0U) ++timing.clockTickH1;
}
