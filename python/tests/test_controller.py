# The controller's records seen from numpy: views of the records themselves (addresses from the
# header's layout), strict assignment, read-only outputs, non-finite values passed through.
import gc

import numpy as np
import pytest

import halvorn

# Offsets in the controller object, as the wrapper's header fixes them (U at 224, Y at 1328).
OFFSETS = {
    "stiffness": 0, "damping_ratio": 48, "torque_limit": 96, "torque_rate_limit": 152, "velocity_ff_gain": 208,
    "pose_desired": 224, "pose_measured": 224 + 128, "wrench_ff": 224 + 256, "mass_matrix": 224 + 304,
    "jacobian": 224 + 704, "joint_velocity": 224 + 1040, "tau": 1328, "pose_error": 1328 + 64,
}
SHAPES = {
    "pose_desired": (4, 4), "pose_measured": (4, 4), "wrench_ff": (6,), "mass_matrix": (7, 7), "jacobian": (6, 7),
    "joint_velocity": (7,), "stiffness": (6,), "damping_ratio": (6,), "torque_limit": (7,),
    "torque_rate_limit": (7,), "velocity_ff_gain": (), "tau": (7,), "pose_error": (6,),
}
INPUTS = [name for name in SHAPES if name not in ("tau", "pose_error")]


@pytest.mark.parametrize("name", list(SHAPES))
def test_views_are_the_records_own_storage(name):
    c = halvorn.Controller()
    v = getattr(c, name)
    assert v.dtype == np.float64 and v.shape == SHAPES[name]
    assert v.ctypes.data == c._address + OFFSETS[name]
    assert v.flags.f_contiguous
    assert v.flags.writeable == (name in INPUTS)


def test_matrices_are_column_major_as_the_log_writes_them(tmp_path):
    c = halvorn.Controller()
    j = np.arange(42.0).reshape(6, 7)  # C-ordered: copied element by element
    c.jacobian = j
    c.mass_matrix[:] = np.arange(49.0).reshape(7, 7) + 100
    c.initialize(True, 1, str(tmp_path))
    c.step()
    c.terminate()
    numbers = [float(x) for x in (tmp_path / "log_halvorn_u.txt").read_text().split()]
    # Inputs 38 to 86 are the mass matrix, 87 to 128 the Jacobian, each column by column.
    assert numbers[38:87] == list((np.arange(49.0).reshape(7, 7) + 100).flatten(order="F"))
    assert numbers[87:129] == list(j.flatten(order="F"))


def test_a_write_through_a_view_changes_the_next_step(controller):
    controller.step()
    before = controller.tau.copy()
    assert np.any(before != 0)
    stiffness = controller.stiffness  # one view, kept as a host loop would
    stiffness[2] *= 2
    controller.step()
    assert not np.array_equal(controller.tau, before)


def test_views_assignment_and_step_with_give_the_same_torques(controller):
    reference = halvorn.Controller()
    names = [n for n in INPUTS if n != "velocity_ff_gain"]
    for name in names:
        setattr(reference, name, getattr(controller, name).copy())
    reference.velocity_ff_gain = float(controller.velocity_ff_gain)
    reference.initialize()
    changed_jacobian = controller.jacobian.copy()
    changed_jacobian[0, 3] += 0.05
    controller.jacobian[:] = changed_jacobian
    controller.step()
    reference.step_with(jacobian=changed_jacobian)
    assert np.array_equal(controller.tau, reference.tau)
    assert np.array_equal(controller.pose_error, reference.pose_error)


def test_scalar_gain_is_a_zero_dimensional_view():
    c = halvorn.Controller()
    v = c.velocity_ff_gain
    v[()] = 0.25
    assert float(c.velocity_ff_gain) == 0.25
    c.velocity_ff_gain = 0.5
    assert v[()] == 0.5
    c.velocity_ff_gain = np.float64(0.75)
    assert v[()] == 0.75
    # A Python int is a number a float64 holds exactly.
    for n in (1, 0, -3, 2**53):
        c.velocity_ff_gain = n
        assert v[()] == float(n)


def test_row_major_values_land_element_by_element():
    c = halvorn.Controller()
    m = np.arange(49.0).reshape(7, 7)
    c.mass_matrix = np.ascontiguousarray(m)
    assert np.array_equal(c.mass_matrix, m)
    # The transpose of the member's own view is C-ordered and overlaps it.
    c.mass_matrix = c.mass_matrix.T
    assert np.array_equal(c.mass_matrix, m.T)
    c.mass_matrix = c.mass_matrix
    assert np.array_equal(c.mass_matrix, m.T)


# field | value | words the message must hold
REFUSED = [
    ("jacobian", np.zeros((7, 6)), "shape (6, 7) and dtype float64, got an array of shape (7, 6)"),
    ("jacobian", np.zeros(42), "got an array of shape (42,)"),
    ("jacobian", np.zeros((6, 7), dtype=np.float32), "dtype float32"),
    ("jacobian", np.zeros((6, 7), dtype=np.int64), "dtype int64"),
    ("jacobian", np.zeros((6, 7), dtype=">f8"), "dtype >f8"),
    ("jacobian", [[0.0] * 7] * 6, "got list"),
    ("jacobian", np.zeros((12, 7))[::2], "non-contiguous"),
    ("joint_velocity", np.zeros(14)[::2], "non-contiguous"),
    ("joint_velocity", np.zeros((7, 1)), "shape (7,) and dtype float64, got an array of shape (7, 1)"),
    ("pose_desired", np.eye(4, dtype=np.float32), "dtype float32"),
    ("wrench_ff", 0.0, "got float"),
    ("velocity_ff_gain", 2**53 + 1, "got an int beyond 2**53"),
    ("velocity_ff_gain", -2**70, "got an int beyond 2**53"),
    ("velocity_ff_gain", True, "got bool"),
    ("velocity_ff_gain", np.float32(1.0), "got float32"),
    ("velocity_ff_gain", np.zeros(1), "shape ()"),
]


@pytest.mark.parametrize("name, value, words", REFUSED)
def test_wrong_values_are_refused_by_name(name, value, words):
    c = halvorn.Controller()
    before = getattr(c, name).copy()
    with pytest.raises(ValueError) as error:
        setattr(c, name, value)
    assert str(error.value).startswith(name + ": expected ")
    assert words in str(error.value)
    assert np.array_equal(getattr(c, name), before)


def test_outputs_cannot_be_written():
    c = halvorn.Controller()
    with pytest.raises(AttributeError):
        c.tau = np.ones(7)
    with pytest.raises(ValueError):
        c.tau[0] = 1.0
    with pytest.raises(TypeError):
        c.step_with(tau=np.ones(7))


def test_step_with_writes_nothing_when_one_value_is_wrong(controller):
    stiffness = controller.stiffness.copy()
    with pytest.raises(ValueError, match="jacobian"):
        controller.step_with(stiffness=stiffness * 2, jacobian=np.zeros((7, 6)))
    assert np.array_equal(controller.stiffness, stiffness)
    with pytest.raises(TypeError, match="unexpected keyword argument 'stifness'"):
        controller.step_with(stifness=stiffness)


def test_non_finite_values_pass_through(tmp_path, controller):
    controller.wrench_ff = np.array([np.inf, -np.inf, np.nan, 0.0, 0.0, 0.0])
    assert np.isposinf(controller.wrench_ff[0]) and np.isneginf(controller.wrench_ff[1])
    assert np.isnan(controller.wrench_ff[2])
    controller.initialize(True, 1, str(tmp_path))
    controller.step()
    controller.terminate()
    line = (tmp_path / "log_halvorn_u.txt").read_text().split()
    assert line[32:35] == ["inf", "-inf", "nan"]
    assert not np.all(np.isfinite(controller.tau))


def test_a_view_keeps_its_controller_alive():
    tau = halvorn.Controller().tau
    jacobian = halvorn.Controller().jacobian
    gc.collect()
    jacobian[:] = 1.0
    assert np.all(tau == 0) and np.all(jacobian == 1)


def test_initialize_takes_a_path_and_logs_there(tmp_path):
    c = halvorn.Controller()
    c.initialize(log=True, n_samples=3, log_directory=tmp_path)
    assert c.logging and c.log_dir == str(tmp_path)
    for _ in range(5):
        c.step()
    assert c.log_index == 3
    c.terminate()
    assert len((tmp_path / "log_halvorn_y.txt").read_text().splitlines()) == 3


def test_step_with_assigns_scalars_and_arrays_then_steps(controller):
    reference = halvorn.Controller()
    for name in INPUTS:
        setattr(reference, name, getattr(controller, name).copy())
    reference.initialize()
    jacobian = controller.jacobian.copy()
    jacobian[1, 2] -= 0.1
    controller.step_with(velocity_ff_gain=0.3, jacobian=jacobian, damping_ratio=np.full(6, 0.9))
    reference.velocity_ff_gain = 0.3
    reference.jacobian = jacobian
    reference.damping_ratio = np.full(6, 0.9)
    reference.step()
    assert float(controller.velocity_ff_gain) == 0.3
    assert np.array_equal(controller.damping_ratio, np.full(6, 0.9))
    assert np.array_equal(controller.tau, reference.tau)
