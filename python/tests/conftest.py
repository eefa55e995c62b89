# Fixtures of the Python tests: the simulated host program, a Python copy of its batch loop, and a
# controller set up with the host's gains at the arm's home.
import os
import subprocess

import numpy as np
import pytest

import halvorn
from halvorn import sim
from held_controller import held_controller


@pytest.fixture(scope="session")
def sim_program():
    path = os.environ.get("HALVORN_SIM")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("HALVORN_SIM does not name the halvorn-sim program (ctest sets it)")
    return path


def run_program(program, scenario, log_dir, *options):
    """halvorn-sim's batch run of the scenario, its log files into log_dir; the exit code."""
    done = subprocess.run([program, "--log-dir", str(log_dir), *options, scenario], capture_output=True, text=True,
                          timeout=120)
    return done.returncode


def run_python(scenario_name, log_dir, physics="kdl", nan_at=None):
    """The batch run of halvorn-sim, written in Python: arm, scenario, inputs, step, the host's check
    of the torques, actuation with the gravity torque added. The cycles actually run."""
    # As halvorn-sim: the scenario's poses from the KDL arm's kinematics, the physics its default.
    scenario = sim.Scenario(scenario_name)
    arm = sim.Arm(physics, scenario=scenario)
    controller = halvorn.Controller()
    terms, setpoint = sim.Terms(), sim.Setpoint()
    nan_cycle = round(nan_at / sim.CYCLE) if nan_at is not None else -1

    def write_inputs(t):
        arm.sense(terms)
        scenario.setpoint(t, setpoint)
        rate = scenario.desired_twist_rate(t) if setpoint.feed_forward else None
        sim.write_inputs(controller, terms, arm.dq, setpoint, rate)

    sim.set_parameters(controller, scenario.gains)
    arm.set_state(scenario.q_start)
    write_inputs(0.0)
    os.makedirs(log_dir, exist_ok=True)
    controller.initialize(True, scenario.cycles, str(log_dir))
    cycles = 0
    for cycle in range(scenario.cycles):
        cycles += 1
        t = cycle * sim.CYCLE
        write_inputs(t)
        if cycle == nan_cycle:
            controller.mass_matrix[0, 0] = np.nan
        controller.step()
        tau = controller.tau.copy()
        if not np.all(np.isfinite(tau)):
            break
        arm.advance(tau + terms.gravity, setpoint.push)
    controller.terminate()
    return cycles


@pytest.fixture
def controller():
    """A controller initialised at the arm's home, its target 2 cm above the measured pose."""
    return held_controller(0.02)
