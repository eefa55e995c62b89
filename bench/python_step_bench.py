# The cost of one control cycle driven from Python against the same controller's step called from
# C++ in the same process: the binding's overhead per cycle (target: under 2 us).
# Run: PYTHONPATH=build/release/python /usr/bin/python3 bench/python_step_bench.py [cycles]
import pathlib
import statistics
import sys
import time

import numpy as np

import halvorn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python" / "tests"))
from held_controller import held_controller  # noqa: E402

CYCLES = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
ROUNDS = 21


def controller_at_home():
    """The tests' controller at the arm's home with a 1 cm offset target, and the inputs a host
    would write each cycle."""
    c = held_controller(0.01)
    values = {name: getattr(c, name).copy() for name in ("pose_measured", "mass_matrix", "jacobian", "joint_velocity")}
    return c, values


def per_cycle_us(run):
    """Microseconds per cycle of run(CYCLES)."""
    start = time.perf_counter_ns()
    run(CYCLES)
    return (time.perf_counter_ns() - start) / CYCLES / 1e3


def compare(native, run):
    """Medians over the rounds of the C++ step, of the Python cycle and of their difference, each
    round timing both back to back so that the machine's load weighs on both alike."""
    pairs = [(per_cycle_us(native), per_cycle_us(run)) for _ in range(ROUNDS)]
    return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
            statistics.median(p[1] - p[0] for p in pairs))


def main():
    c, v = controller_at_home()
    pose, mass, jac, vel = v["pose_measured"], v["mass_matrix"], v["jacobian"], v["joint_velocity"]
    # Views fetched once, as a host loop keeps them.
    pose_view, mass_view, jac_view, vel_view, tau_view = c.pose_measured, c.mass_matrix, c.jacobian, c.joint_velocity, c.tau
    out = np.empty(7)

    def cpp(n):
        halvorn._native_step_seconds(c, n)

    def step_only(n):
        step = c.step
        for _ in range(n):
            step()

    def through_views(n):
        step = c.step
        for _ in range(n):
            # view[...] = x: numpy's cheapest full assignment (view[:] = x builds a slice first).
            pose_view[...] = pose
            mass_view[...] = mass
            jac_view[...] = jac
            vel_view[...] = vel
            step()
            out[...] = tau_view

    def by_assignment(n):
        for _ in range(n):
            c.pose_measured = pose
            c.mass_matrix = mass
            c.jacobian = jac
            c.joint_velocity = vel
            c.step()
            out[...] = tau_view

    def with_step_with(n):
        for _ in range(n):
            c.step_with(pose_measured=pose, mass_matrix=mass, jacobian=jac, joint_velocity=vel)
            out[...] = tau_view

    print(f"python_step_bench: {CYCLES} cycles x {ROUNDS} rounds, medians per cycle, against the C++ step of the same"
          " controller timed in the same round")
    for label, run in [("step() from Python", step_only),
                       ("4 inputs through kept views + step() + tau", through_views),
                       ("4 inputs by attribute assignment + step() + tau", by_assignment),
                       ("step_with(4 inputs) + tau", with_step_with)]:
        native, total, overhead = compare(cpp, run)
        print(f"  {label + ':':50s} {total:6.2f} us, C++ step {native:5.2f} us, binding overhead {overhead:5.2f} us")


if __name__ == "__main__":
    main()
