"""The simulated 7-joint arm, the simulated host's scenarios and what the host writes into the
controller each cycle, so that a Python loop runs a scenario as halvorn-sim's batch run does; and
run(), which runs a whole scenario in C++ and returns its figures."""

from halvorn._halvorn.sim import (
    CYCLE,
    Arm,
    Gains,
    Scenario,
    Setpoint,
    Terms,
    home_configuration,
    run,
    scenario_description,
    scenario_names,
    set_parameters,
    write_inputs,
)

__all__ = [
    "CYCLE",
    "Arm",
    "Gains",
    "Scenario",
    "Setpoint",
    "Terms",
    "home_configuration",
    "run",
    "scenario_description",
    "scenario_names",
    "set_parameters",
    "write_inputs",
]
