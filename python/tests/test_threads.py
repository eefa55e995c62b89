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


# One arm shared by two Python threads: one runs the arm's cycles (advance releases the GIL), the
# other asks for terms at a fixed state meanwhile. The run moves exactly as it does alone, and every
# answer equals the one computed alone.
import pytest  # noqa: E402

from halvorn import sim  # noqa: E402

SHARED_CYCLES = 4000


def run_cycles(arm, start):
    start.wait(timeout=30)
    for _ in range(SHARED_CYCLES):
        terms = arm.sense()
        arm.advance(terms.gravity + 0.5)


def terms_tuple(terms):
    return [terms.pose.copy(), terms.jacobian.copy(), terms.mass_matrix.copy(), terms.gravity.copy(),
            terms.coriolis.copy()]


@pytest.mark.parametrize("physics", ["kdl", "mujoco"])
def test_one_arm_shared_by_two_threads(physics):
    q_probe = sim.home_configuration() + 0.3
    dq_probe = 0.2 * (1.0 + np.arange(7.0))

    alone = sim.Arm(physics)
    expected_terms = terms_tuple(alone.compute(q_probe, dq_probe))
    expected_kinematics = alone.kinematics(q_probe)
    alone.set_state(sim.home_configuration())
    run_cycles(alone, threading.Barrier(1))
    expected_q = alone.q

    shared = sim.Arm(physics)
    shared.set_state(sim.home_configuration())
    start = threading.Barrier(2)
    mismatches = []
    running = threading.Event()
    running.set()

    def probe():
        start.wait(timeout=30)
        while running.is_set():
            got = terms_tuple(shared.compute(q_probe, dq_probe))
            if not all(np.array_equal(g, e) for g, e in zip(got, expected_terms)):
                mismatches.append("compute")
            pose, jacobian = shared.kinematics(q_probe)
            if not (np.array_equal(pose, expected_kinematics[0]) and np.array_equal(jacobian, expected_kinematics[1])):
                mismatches.append("kinematics")
            if not np.all(np.isfinite(shared.q)):
                mismatches.append("q")

    prober = threading.Thread(target=probe)
    prober.start()
    run_cycles(shared, start)
    running.clear()
    prober.join(timeout=60)
    assert not prober.is_alive(), "the probing thread did not finish"
    assert not mismatches, f"answers differed while the other thread ran the arm: {sorted(set(mismatches))}"
    assert np.array_equal(shared.q, expected_q), "the run moved differently while another thread used the arm"
    with pytest.raises(ValueError):
        shared.q[0] = 1.0
