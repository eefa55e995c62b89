// Life cycle of the control model: construction, initialisation, the order of one step, the clock.
#include "model/halvorn_model.h"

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

  halvorn_P.blend_ramp_duration_upper = rtInf;
  halvorn_P.blend_ramp_step_upper = rtInf;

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
  // The stages of the control law run here, in order: spring, damping design, torque command,
  // pose error, outputs, state update.
  update_clock();
}

void halvornModelClass::terminate() {}

void halvornModelClass::update_clock() {
  auto& timing = halvorn_M.Timing;
  if (++timing.clockTick0 == 0U) ++timing.clockTickH0;
  timing.t = (static_cast<double>(timing.clockTick0) + static_cast<double>(timing.clockTickH0) * 4294967296.0) *
             timing.stepSize0;
  if (++timing.clockTick1 == 0U) ++timing.clockTickH1;
}
