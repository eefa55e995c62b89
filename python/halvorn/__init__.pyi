# Type stubs of the package halvorn: the controller (halvorn._halvorn.Controller).
import os
from typing import Union

import numpy as np
import numpy.typing as npt

from halvorn import sim as sim

_F64 = npt.NDArray[np.float64]

class Controller:
    """The Cartesian impedance controller of a 7-joint arm, 1 ms fixed step.

    Inputs, gains and outputs are numpy views of the controller's own records (no copy); matrices
    are Fortran-ordered. Assignment takes float64 arrays of the exact shape only (C-ordered ones are
    copied element by element); other values raise ValueError. Outputs are read-only.
    """

    def __init__(self) -> None: ...
    def initialize(self, log: bool = False, n_samples: int = 0,
                   log_directory: Union[str, os.PathLike[str]] = "") -> None:
        """Copies the inputs into the model and initialises it; sizes the recording buffers to
        n_samples records. An empty log_directory means the current working directory."""
    def step(self) -> None:
        """One 1 ms control cycle; releases the GIL; allocates nothing."""
    def step_with(self, **inputs: Union[_F64, float]) -> None:
        """Assigns the named inputs and gains (all checked before any is written), then steps."""
    def terminate(self) -> None:
        """Terminates the model and, when logging, writes the log files."""
    def write_log(self) -> None:
        """Writes log_halvorn_u.txt, log_halvorn_y.txt and log_halvorn_p.txt into log_dir."""

    @property
    def pose_desired(self) -> _F64:
        """(4, 4) desired tool pose in the base frame, translation in m."""
    @pose_desired.setter
    def pose_desired(self, value: _F64) -> None: ...
    @property
    def pose_measured(self) -> _F64:
        """(4, 4) measured tool pose in the base frame, translation in m."""
    @pose_measured.setter
    def pose_measured(self, value: _F64) -> None: ...
    @property
    def wrench_ff(self) -> _F64:
        """(6,) feed-forward wrench in the tool's axes: N, then N m."""
    @wrench_ff.setter
    def wrench_ff(self, value: _F64) -> None: ...
    @property
    def mass_matrix(self) -> _F64:
        """(7, 7) joint-space inertia, kg m^2."""
    @mass_matrix.setter
    def mass_matrix(self, value: _F64) -> None: ...
    @property
    def jacobian(self) -> _F64:
        """(6, 7) Jacobian in the tool's axes: rows 0 to 2 translational (m/rad), 3 to 5 rotational."""
    @jacobian.setter
    def jacobian(self, value: _F64) -> None: ...
    @property
    def joint_velocity(self) -> _F64:
        """(7,) measured joint velocities, rad/s."""
    @joint_velocity.setter
    def joint_velocity(self, value: _F64) -> None: ...
    @property
    def stiffness(self) -> _F64:
        """(6,) diagonal Cartesian stiffness: N/m (three), then N m/rad (three)."""
    @stiffness.setter
    def stiffness(self, value: _F64) -> None: ...
    @property
    def damping_ratio(self) -> _F64:
        """(6,) damping ratio of each Cartesian direction (1 is critical)."""
    @damping_ratio.setter
    def damping_ratio(self, value: _F64) -> None: ...
    @property
    def torque_limit(self) -> _F64:
        """(7,) symmetric limit of each joint torque command, N m."""
    @torque_limit.setter
    def torque_limit(self, value: _F64) -> None: ...
    @property
    def torque_rate_limit(self) -> _F64:
        """(7,) limit of the change of each joint torque command, N m/s."""
    @torque_rate_limit.setter
    def torque_rate_limit(self, value: _F64) -> None: ...
    @property
    def velocity_ff_gain(self) -> _F64:
        """0-d view: weight of the desired-velocity feed-forward, 0 to 1 (assign a float)."""
    @velocity_ff_gain.setter
    def velocity_ff_gain(self, value: Union[float, _F64]) -> None: ...
    @property
    def tau(self) -> _F64:
        """(7,) joint torque commands of the last step, N m, without gravity (read-only)."""
    @property
    def pose_error(self) -> _F64:
        """(6,) pose error, desired minus measured in the desired pose's axes: m, then the
        sine-weighted rotation axis (rad when small) (read-only)."""
    @property
    def log_dir(self) -> str: ...
    @property
    def log_index(self) -> int: ...
    @property
    def logging(self) -> bool: ...

def _native_step_seconds(controller: Controller, cycles: int) -> float: ...
