# Two controllers stepped from two Python threads at once (step releases the GIL) compute what
# they compute one at a time.
import threading

import numpy as np

from held_controller import held_controller

CYCLES = 2000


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
        run(held_controller(offset), threading.Barrier(1), done)
        alone.append(done[0])
    start = threading.Barrier(2)
    results = [[], []]
    threads = [threading.Thread(target=run, args=(held_controller(offset), start, out))
               for offset, out in zip((0.02, -0.03), results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    for together, one in zip(results, alone):
        assert np.array_equal(together[0], one)
    assert not np.array_equal(alone[0], alone[1])
