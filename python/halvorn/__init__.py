"""libhalvorn from Python: the Cartesian impedance controller of a 7-joint arm (1 ms step).

``halvorn.Controller`` is the controller that C++ hosts load, its records seen as numpy views;
``halvorn.sim`` is the simulated arm and the simulated host's scenarios.
"""

from halvorn._halvorn import Controller, _native_step_seconds
from halvorn import sim

__all__ = ["Controller", "sim"]
