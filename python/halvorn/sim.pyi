# Type stubs of halvorn.sim: the simulated arm, its terms, the scenarios and the host's inputs.
from typing import Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from halvorn import Controller

_F64 = npt.NDArray[np.float64]

CYCLE: float
"""The controller's fixed step, s (0.001)."""

class Terms:
    """Kinematic and dynamic terms at one joint state (numpy views)."""
    pose: _F64  # (4, 4) tool centre point in the base frame, m
    jacobian: _F64  # (6, 7) base frame, translational rows first
    mass_matrix: _F64  # (7, 7) kg m^2, rotor inertia included
    coriolis: _F64  # (7,) N m
    gravity: _F64  # (7,) N m, the torque that holds the arm
    def __init__(self) -> None: ...

class Gains:
    """The host's gains and limits (numpy views); the defaults of the simulated host."""
    stiffness: _F64  # (6,) N/m, then N m/rad
    damping_ratio: _F64  # (6,)
    torque_limit: _F64  # (7,) N m
    torque_rate_limit: _F64  # (7,) N m/s
    velocity_ff_gain: float
    def __init__(self) -> None: ...

class Setpoint:
    """What a scenario asks for in one cycle (numpy views)."""
    pose_desired: _F64  # (4, 4) base frame, m
    push: _F64  # (6,) external wrench on the tool, base frame: N, then N m
    stiffness: _F64  # (6,) N/m, then N m/rad
    feed_forward: bool
    wrench: _F64  # (6,) feed-forward wrench on top of the spring, base frame: N, then N m
    def __init__(self) -> None: ...

class Arm:
    """The simulated 7-joint arm; physics "kdl" (no contact) or "mujoco" (with contact, in the
    scene of `scenario`); substeps per 1 ms cycle of the KDL arm."""
    def __init__(self, physics: str = "kdl", substeps: int = 2, scenario: Union["Scenario", str, None] = None,
                 friction: Optional[float] = None) -> None: ...
    @property
    def physics(self) -> str: ...
    @property
    def friction(self) -> Optional[float]:
        """Friction coefficient of the MuJoCo arm's contacts; None on the KDL arm."""
    @property
    def q(self) -> _F64:
        """(7,) joint positions, rad (a read-only copy)."""
    @property
    def dq(self) -> _F64:
        """(7,) joint velocities, rad/s (a read-only copy)."""
    def set_state(self, q: _F64, dq: Optional[_F64] = None) -> None: ...
    def sense(self, terms: Optional[Terms] = None) -> Terms:
        """The terms at the current state (fills `terms` when given)."""
    def advance(self, torque: _F64, wrench: Optional[_F64] = None) -> None:
        """One 1 ms cycle under motor torques (N m, gravity not added) and a tool wrench (base
        frame, N then N m); releases the GIL. One arm may be shared by threads: each method
        holds the arm's lock while it uses the arm."""
    def compute(self, q: _F64, dq: Optional[_F64] = None) -> Terms: ...
    def kinematics(self, q: _F64) -> Tuple[_F64, _F64]: ...
    def link_frames(self) -> List[_F64]: ...
    def contact(self) -> Tuple[_F64, int, int]:
        """(wrench (6,) on the tool, base frame, N then N m; the tool's contact points; other
        contact points) of the last cycle."""

class Scenario:
    """A scenario of the simulated host by name."""
    def __init__(self, name: str, arm: Optional[Arm] = None, friction: Optional[float] = None,
                 contact_force: Optional[float] = None) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def friction(self) -> float: ...
    @property
    def contact_force(self) -> float: ...
    @property
    def duration(self) -> float:
        """s"""
    @property
    def cycles(self) -> int: ...
    @property
    def q_start(self) -> _F64: ...
    @property
    def touches_world(self) -> bool:
        """Whether it plays against a scene (then it needs physics="mujoco")."""
    @property
    def scene(self) -> List[Tuple[str, _F64, _F64]]:
        """(name, pose (4, 4), half sizes (3,) in m) of each box of its world."""
    gains: Gains
    def setpoint(self, t: float, setpoint: Optional[Setpoint] = None) -> Setpoint: ...
    def desired_twist_rate(self, t: float) -> _F64:
        """(6,) m/s^2 then rad/s^2, in the desired pose's axes."""

def scenario_names() -> List[str]: ...
def scenario_description(name: str) -> str: ...
def home_configuration() -> _F64: ...
def write_inputs(controller: Controller, terms: Terms, joint_velocity: _F64, setpoint: Setpoint,
                 twist_rate: Optional[_F64] = None, base_frame_jacobian: bool = False) -> None:
    """The controller's inputs of one cycle, as the simulated host writes them."""
def set_parameters(controller: Controller, gains: Gains) -> None: ...
def run(scenario: str, *, physics: Optional[str] = None, gains: Optional[Gains] = None,
        friction: Optional[float] = None, table_offset: float = 0.0, push_scale: float = 1.0,
        contact_force: Optional[float] = None, duration: Optional[float] = None,
        substeps: int = 2) -> Dict[str, Union[str, int, float, bool, None]]:
    """One whole run as halvorn-sim runs it, in C++ without the GIL: its figures in SI units
    (status, errors, torques and limits, relay switches, contact forces; None where the run had no
    such windows). No log file is written."""
