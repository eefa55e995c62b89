#!/usr/bin/python3
"""The 2 cm step of examples/python/tune_stiffness.py at a high stiffness, run again with one
cause taken away at a time, to show what shapes its curve: the velocity feed-forward of the
target's jump, the torque rate limit, the torque limits. Draws docs/tuning_step.png (or the path
given) and prints, per variant, the peak height, the dip after it, the height at 0.5 s and the
cycles in which a joint was held by its rate or torque limit.

usage: PYTHONPATH=build/release/python tools/tuning_step_causes.py [OUTPUT.png]
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import halvorn
from halvorn import sim

STEP = 0.02  # m, at t = 0.1 s
DURATION = 1.5  # s
STIFFNESS = 3200.0  # N/m


def step_response(stiffness, velocity_ff_gain=1.0, rate_limit=None, torque_limit=None, rotational=None):
    """Times, heights above the start (m) and the count of cycles at the rate and the torque
    limit, for one variant of the example's step."""
    arm, controller = sim.Arm(), halvorn.Controller()
    arm.set_state(sim.home_configuration())
    terms, setpoint = arm.sense(), sim.Setpoint()
    start = terms.pose.copy()
    gains = sim.Gains()
    gains.stiffness[:3] = stiffness
    gains.velocity_ff_gain = velocity_ff_gain
    if rate_limit is not None:
        gains.torque_rate_limit[:] = rate_limit
    if torque_limit is not None:
        gains.torque_limit[:] = torque_limit
    if rotational is not None:
        gains.stiffness[3:] = rotational(stiffness)
    sim.set_parameters(controller, gains)
    setpoint.stiffness = gains.stiffness.copy()
    cycles = round(DURATION / sim.CYCLE)
    times, heights = np.arange(cycles) * sim.CYCLE, np.empty(cycles)
    tilts = np.empty(cycles)
    at_rate = at_limit = 0
    previous = np.zeros(7)
    for cycle, t in enumerate(times):
        arm.sense(terms)
        setpoint.pose_desired = start
        setpoint.pose_desired[2, 3] = start[2, 3] + (STEP if t >= 0.1 else 0.0)
        sim.write_inputs(controller, terms, arm.dq, setpoint)
        if cycle == 0:
            controller.initialize()
        controller.step()
        tau = controller.tau.copy()
        rate = gains.torque_rate_limit * sim.CYCLE
        at_rate += bool(np.any(np.abs(np.abs(tau - previous) - rate) < 1e-9))
        at_limit += bool(np.any(np.abs(np.abs(tau) - gains.torque_limit) < 1e-9))
        previous = tau
        arm.advance(tau + terms.gravity)
        heights[cycle] = terms.pose[2, 3] - start[2, 3]
        tilts[cycle] = np.linalg.norm(controller.pose_error[3:])
    return times, heights, tilts, at_rate, at_limit


VARIANTS = [
    ("as in the example (velocity feed-forward 1, 1000 Nm/s)", {}),
    ("velocity feed-forward 0", {"velocity_ff_gain": 0.0}),
    ("rate limit 1e6 Nm/s", {"rate_limit": 1e6}),
    ("feed-forward 0 and rate limit 1e6 Nm/s", {"velocity_ff_gain": 0.0, "rate_limit": 1e6}),
    ("torque limits 1000 Nm", {"torque_limit": 1000.0}),
    ("rotational stiffness scaled with the translational", {"rotational": lambda k: 40.0 * k / 800.0}),
]


def main(path):
    fig, axes = plt.subplots(1, 3, figsize=(17, 4.8))
    for name, options in VARIANTS:
        for ax, stiffness in zip(axes, (1600.0, STIFFNESS)):
            times, heights, tilts, at_rate, at_limit = step_response(stiffness, **options)
            ax.plot(times, 1e3 * heights, label=name)
            if stiffness == STIFFNESS and (not options or "rotational" in options):
                axes[2].plot(times, 1e3 * tilts, label=name)
            after = times >= 0.1
            peak = np.argmax(np.where(after, heights, -np.inf))
            dip = heights[peak:][: round(0.3 / sim.CYCLE)].min()
            print(f"{stiffness:6.0f} N/m, {name}: peak {1e3 * heights[peak]:.2f} mm at {times[peak]:.3f} s, "
                  f"then down to {1e3 * dip:.2f} mm; {1e3 * heights[round(0.5 / sim.CYCLE)]:.2f} mm at 0.5 s, "
                  f"{1e3 * heights[-1]:.2f} mm at {times[-1]:.1f} s; rate limit in {at_rate} cycles, "
                  f"torque limit in {at_limit}")
    for ax, stiffness in zip(axes, (1600.0, STIFFNESS)):
        ax.axhline(1e3 * STEP, color="grey", linestyle=":", linewidth=1)
        ax.set_xlabel("time (s)")
        ax.set_ylabel("tool height above start (mm)")
        ax.set_title(f"{1e3 * STEP:.0f} mm step of the target at {stiffness:.0f} N/m, damping ratio 0.7", fontsize=10)
        ax.legend(fontsize=8)
        ax.grid(True, lw=0.3)
    axes[2].set_xlabel("time (s)")
    axes[2].set_ylabel("tool tilt, |rotational pose error| (mrad)")
    axes[2].set_title(f"the tool tilts during the step, {STIFFNESS:.0f} N/m", fontsize=10)
    axes[2].legend(fontsize=8)
    axes[2].grid(True, lw=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"tuning_step_causes: {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/tuning_step.png")
