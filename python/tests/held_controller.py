# A controller set up as a host would at the arm's home: the simulated host's gains, the inputs
# from the arm at rest and a target `offset` (m) above the measured tool. Shared by the tests and
# the benchmark.
import numpy as np

import halvorn
from halvorn import sim


def held_controller(offset=0.02):
    arm = sim.Arm()
    arm.set_state(sim.home_configuration())
    terms = arm.sense()
    setpoint = sim.Setpoint()
    setpoint.pose_desired = terms.pose.copy()
    setpoint.pose_desired[2, 3] += offset
    c = halvorn.Controller()
    gains = sim.Gains()
    sim.set_parameters(c, gains)
    setpoint.stiffness = gains.stiffness.copy()
    sim.write_inputs(c, terms, np.zeros(7), setpoint)
    c.initialize()
    return c
