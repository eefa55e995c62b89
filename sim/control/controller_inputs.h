// The controller's side of both simulated hosts (batch and live): what they write into the
// controller each cycle (the arm's state, the setpoint, the Jacobian in the controller's axes, the
// feed-forward wrench) and its parameters from the scenario's gains.
// Uses the physics (the arm's terms), the task (setpoints, gains) and the controller's wrapper;
// no host, no report.
#ifndef HALVORN_SIM_CONTROLLER_INPUTS_H
#define HALVORN_SIM_CONTROLLER_INPUTS_H

#include "halvorn/halvorn_wrapper.h"
#include "sim/physics/physics.h"
#include "sim/task/scenario.h"

namespace halvorn_sim {

// Writes the controller's inputs of one cycle: the arm's state, the setpoint, the Jacobian in the
// tool's own axes (or the base axes, for comparison) and the feed-forward of the desired
// acceleration `twist_rate` when the setpoint asks for it.
void write_inputs(const ArmTerms& terms, const Vector7& joint_velocity, const Setpoint& setpoint,
                  const Vector6& twist_rate, bool base_frame_jacobian, halvorn::halvorn& controller);
// Sets the controller's parameter members from the gains.
void set_parameters(const Gains& gains, halvorn::halvorn& controller);

}  // namespace halvorn_sim

#endif
