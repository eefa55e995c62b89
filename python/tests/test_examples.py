# The Python examples run against the module as built: the hold deflects by push / stiffness
# under its push and settles, and the stiffness sweep writes its PNG.
import os
import pathlib
import re
import subprocess
import sys

import pytest

import halvorn

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


def run(script, *args, cwd):
    """Runs the example in cwd with the package the tests import."""
    package_parent = str(pathlib.Path(halvorn.__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_parent, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(EXAMPLES / script), *args], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_hold_deflects_under_its_push_and_settles(tmp_path):
    lines = run("hold.py", cwd=tmp_path).splitlines()
    # "t 1.5 s  push [  0. -10.   0.] N  error  12.24 mm  tau [...] N m"
    rows = [re.match(r"t\s+([\d.]+) s\s+push \[(.*?)\] N\s+error\s+([\d.]+) mm", line) for line in lines]
    assert rows and all(rows)
    pushed = [float(r[3]) for r in rows if any(float(x) != 0 for x in r[2].split())]
    assert pushed, "the hold has no push"
    # 10 N against 800 N/m: 12.5 mm, less what the damping has not yet let through.
    assert 10.0 < max(pushed) < 13.5
    assert float(rows[-1][3]) < 0.1


def test_tune_stiffness_writes_its_plot(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "sweep.png"
    run("tune_stiffness.py", str(out), cwd=tmp_path)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
