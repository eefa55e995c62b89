# Sweeps the translational stiffness over a 2 cm step of the target along the base z axis and
# plots the tool's height for each stiffness into one PNG (default tune_stiffness.png).
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import halvorn
from halvorn import sim

STEP = 0.02  # m, at t = 0.1 s
DURATION = 1.5  # s


def step_response(stiffness):
    """Times (s) and the tool's height above its start (m) for one translational stiffness (N/m)."""
    arm, controller = sim.Arm(), halvorn.Controller()
    arm.set_state(sim.home_configuration())
    terms, setpoint = arm.sense(), sim.Setpoint()
    start = terms.pose.copy()
    gains = sim.Gains()
    gains.stiffness[:3] = stiffness
    sim.set_parameters(controller, gains)
    setpoint.stiffness = gains.stiffness.copy()
    cycles = round(DURATION / sim.CYCLE)
    times, heights = np.arange(cycles) * sim.CYCLE, np.empty(cycles)
    for cycle, t in enumerate(times):
        arm.sense(terms)
        setpoint.pose_desired = start
        setpoint.pose_desired[2, 3] = start[2, 3] + (STEP if t >= 0.1 else 0.0)
        sim.write_inputs(controller, terms, arm.dq, setpoint)
        if cycle == 0:
            controller.initialize()
        controller.step()
        arm.advance(controller.tau + terms.gravity)
        heights[cycle] = terms.pose[2, 3] - start[2, 3]
    return times, heights


def main(path):
    fig, ax = plt.subplots(figsize=(8, 4.5))
    for stiffness in (200.0, 400.0, 800.0, 1600.0, 3200.0):
        times, heights = step_response(stiffness)
        ax.plot(times, 1e3 * heights, label=f"{stiffness:.0f} N/m")
    ax.axhline(1e3 * STEP, color="grey", linestyle=":", linewidth=1)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("tool height above start (mm)")
    ax.set_title(f"{1e3 * STEP:.0f} mm step of the target, damping ratio 0.7")
    ax.legend(title="translational stiffness")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"tune_stiffness: {path}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tune_stiffness.png")
