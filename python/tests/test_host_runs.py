# A Python loop around halvorn.sim and halvorn.Controller runs a scenario exactly as halvorn-sim's
# batch run does: the controller's log files of both runs are equal byte for byte.
import pytest

from conftest import run_program, run_python

LOG_FILES = ["log_halvorn_u.txt", "log_halvorn_y.txt", "log_halvorn_p.txt"]


# scenario | physics | options of halvorn-sim | NaN fed into the mass matrix at (s) | its exit code
@pytest.mark.parametrize("scenario, physics, options, nan_at, exit_code", [
    ("hold", "kdl", [], None, 0),
    ("circle", "kdl", [], None, 0),
    ("circle", "mujoco", ["--physics", "mujoco"], None, 0),
    # Pressed on the table of its scene.
    ("press", "mujoco", [], None, 0),
    # A NaN input passes through the controller as in C++: the host stops on the non-finite torque.
    ("hold", "kdl", ["--nan-at", "0.5"], 0.5, 3),
])
def test_python_run_matches_the_simulated_host(sim_program, tmp_path, scenario, physics, options, nan_at,
                                                exit_code):
    assert run_program(sim_program, scenario, tmp_path / "cpp", *options) == exit_code
    cycles = run_python(scenario, tmp_path / "py", physics=physics, nan_at=nan_at)
    if nan_at is not None:
        assert cycles == round(nan_at * 1000) + 1
    for name in LOG_FILES:
        cpp = (tmp_path / "cpp" / name).read_bytes()
        py = (tmp_path / "py" / name).read_bytes()
        assert len(cpp) > 0
        assert py == cpp, name
