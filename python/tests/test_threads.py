# Two controllers stepped from two Python threads at once (step releases the GIL) compute what
# they compute one at a time.
import threading

import numpy as np

import halvorn
from halvorn import sim

CYCLES = 2000


def make(offset):
    """A controller at the arm's home whose target is `offset` (m) away along z."""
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


def run(c, start, out):
    start.wait(timeout=30)
    history = np.empty((CYCLES, 7))
    velocity = c.joint_velocity
    for k in range(CYCLES):
        velocity[0] = 1e-3 * np.sin(k * 1e-2)
        c.step()
        history[k] = c.tau
    out.append(history)


def test_two_threads_step_as_one_at_a_time():
    alone = []
    for offset in (0.02, -0.03):
        done = []
        run(make(offset), threading.Barrier(1), done)
        alone.append(done[0])
    start = threading.Barrier(2)
    results = [[], []]
    threads = [threading.Thread(target=run, args=(make(offset), start, out))
               for offset, out in zip((0.02, -0.03), results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    for together, one in zip(results, alone):
        assert np.array_equal(together[0], one)
    assert not np.array_equal(alone[0], alone[1])
