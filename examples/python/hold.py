# A Python host around the controller: the simulated arm holds its pose while a push acts on the
# tool; prints the pose error and the torques twice a second.
import numpy as np

import halvorn
from halvorn import sim

arm, controller = sim.Arm(), halvorn.Controller()
scenario = sim.Scenario("hold", arm)
terms, setpoint = sim.Terms(), sim.Setpoint()
sim.set_parameters(controller, scenario.gains)
arm.set_state(scenario.q_start)
for cycle in range(scenario.cycles):
    t = cycle * sim.CYCLE
    arm.sense(terms)
    scenario.setpoint(t, setpoint)
    sim.write_inputs(controller, terms, arm.dq, setpoint)
    if cycle == 0:
        controller.initialize()
    controller.step()
    if not np.all(np.isfinite(controller.tau)):
        raise SystemExit(f"non-finite torque at t = {t:.3f} s: stopping")
    arm.advance(controller.tau + terms.gravity, setpoint.push)  # the drives add gravity
    if cycle % 500 == 0:
        error_mm = 1e3 * np.linalg.norm(controller.pose_error[:3])
        print(f"t {t:4.1f} s  push {setpoint.push[:3]} N  error {error_mm:6.2f} mm  tau {np.round(controller.tau, 2)} N m")
