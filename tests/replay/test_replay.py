"""halvorn-replay against the logs of halvorn-sim's runs: agreement on real runs, the first
difference of a log changed at one cycle, and the refusal of truncated and malformed files."""

import json
import os
import re
import shutil
import subprocess

import pytest

SIM = os.environ["HALVORN_SIM"]
REPLAY = os.environ["HALVORN_REPLAY"]

# (scenario, physics, duration in s): long enough for the press to reach the table, and for
# wipe-force to fade its stiffness along the table's normal, a change in each of a thousand cycles.
RUNS = [("hold", "kdl", 1.5), ("circle", "kdl", 1.5), ("circle", "mujoco", 1.5), ("press", "mujoco", 3.0),
        ("wipe-force", "mujoco", 4.0)]


def simulate(dir, scenario, physics, duration, *extra):
    result = subprocess.run([SIM, "--physics", physics, "--duration", str(duration), "--log-dir", str(dir), *extra,
                             scenario], capture_output=True, text=True, timeout=120)
    return result


def replay(dir, *options):
    return subprocess.run([REPLAY, *options, str(dir)], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    """The logs of each run of RUNS, made once."""
    made = {}
    for scenario, physics, duration in RUNS:
        dir = tmp_path_factory.mktemp(f"{scenario}_{physics}")
        result = simulate(dir, scenario, physics, duration)
        assert result.returncode == 0, f"halvorn-sim {scenario} failed: {result.stderr}"
        made[(scenario, physics)] = dir
    return made


def copy_of(logs, key, tmp_path):
    dir = tmp_path / "copy"
    shutil.copytree(logs[key], dir)
    return dir


def edit_line(path, line_number, edit):
    """Replaces line `line_number` (1-based) of the file by edit(line)."""
    lines = path.read_text().split("\n")
    lines[line_number - 1] = edit(lines[line_number - 1])
    path.write_text("\n".join(lines))


@pytest.mark.parametrize("scenario,physics,duration", RUNS, ids=[f"{s}-{p}" for s, p, _ in RUNS])
def test_recorded_runs_replay_within_the_default_tolerance(logs, scenario, physics, duration):
    result = replay(logs[(scenario, physics)], "--json")
    assert result.returncode == 0, f"replay of {scenario} on {physics} differs: {result.stdout} {result.stderr}"
    out = json.loads(result.stdout)
    cycles = round(duration * 1000)
    assert out["agree"] and out["cycles"] == cycles and out["lines"] == cycles, out
    assert 0 < out["largest_relative_difference"] <= out["tolerance"], out
    text = replay(logs[(scenario, physics)])
    assert text.returncode == 0 and "every output agrees" in text.stdout, text.stdout


# (what is changed, the input's number on the line, counted from 0, the change): the mass matrix's
# first element and the measured position's x.
CHANGES = [("mass matrix", 38, lambda v: v * 1.01), ("measured x", 28, lambda v: v + 1e-4)]


@pytest.mark.parametrize("what,number,change", CHANGES, ids=[c[0] for c in CHANGES])
def test_one_input_changed_in_one_cycle_is_found_in_that_cycle(logs, tmp_path, what, number, change):
    dir = copy_of(logs, ("circle", "kdl"), tmp_path)
    cycle = 700

    def edit(line):
        numbers = line.split(" ")
        numbers[number] = repr(change(float(numbers[number])))
        return " ".join(numbers)

    edit_line(dir / "log_halvorn_u.txt", cycle + 1, edit)
    result = replay(dir)
    assert result.returncode == 1, f"a changed {what} went unnoticed: {result.stdout}"
    assert f"DIFFERENCE in cycle {cycle} (t = 0.700 s)" in result.stdout, result.stdout
    out = json.loads(replay(dir, "--json").stdout)
    first = out["first_difference"]
    assert not out["agree"] and first["cycle"] == cycle and first["time"] == pytest.approx(0.7), out
    assert first["output"] in ("tau", "pose_error") and first["recorded"] != first["replayed"], out


def cut_last_line(path):
    text = path.read_text()
    path.write_text(text[: text.rstrip("\n").rfind(" ", 0, len(text) - 30)])


def drop_last_lines(path, count):
    lines = path.read_text().splitlines(keepends=True)
    path.write_text("".join(lines[:-count]))


# (case, file, how it is spoiled, the line named, words of the message).
BROKEN = [
    ("line cut short", "log_halvorn_y.txt", cut_last_line, 1500, "truncated"),
    ("lines missing", "log_halvorn_u.txt", lambda p: drop_last_lines(p, 10), 1491, "missing"),
    ("not a number", "log_halvorn_u.txt",
     lambda p: edit_line(p, 321, lambda line: line.replace(" ", " 1.5x ", 1)), 321, "'1.5x' is not a number"),
    ("a number too many", "log_halvorn_y.txt", lambda p: edit_line(p, 42, lambda line: line + "0 "), 42,
     "more than 13 numbers"),
    ("a number too few", "log_halvorn_p.txt", lambda p: p.write_text(p.read_text()[:-4] + "\n"), 1,
     "26 numbers, expected 27"),
    ("empty parameters", "log_halvorn_p.txt", lambda p: p.write_text(""), 1, "empty"),
    ("no outputs", "log_halvorn_y.txt", lambda p: p.unlink(), 0, "cannot open"),
]


@pytest.mark.parametrize("case,name,spoil,line,words", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_logs_are_refused_naming_the_line(logs, tmp_path, case, name, spoil, line, words):
    dir = copy_of(logs, ("hold", "kdl"), tmp_path)
    spoil(dir / name)
    result = replay(dir)
    assert result.returncode == 2, f"{case}: exit {result.returncode}, {result.stdout} {result.stderr}"
    where = f"{name} line {line}: " if line else f"{name}: "
    assert where in result.stderr and words in result.stderr, f"{case}: {result.stderr}"
    out = json.loads(replay(dir, "--json").stdout)
    assert out["file"] == name and out["line"] == line and words in out["error"], out


# (case, halvorn-sim's options, its exit status, the cycles it recorded): the cycle fed the NaN is
# recorded with its NaN torques; the Jacobian in base axes makes the hold run away under its push.
# The cycles not reached are lines of zeros.
STOPPED = [("nan", ["--nan-at", "0.5"], 3, 501), ("runaway", ["--base-frame-jacobian"], 4, None)]


@pytest.mark.parametrize("case,options,status,recorded", STOPPED, ids=[s[0] for s in STOPPED])
def test_run_stopped_early_replays_up_to_its_last_recorded_cycle(tmp_path, case, options, status, recorded):
    result = simulate(tmp_path, "hold", "kdl", 4.0, *options)
    assert result.returncode == status, f"the run did not stop ({case}): {result.stdout} {result.stderr}"
    stopped = re.search(r"(\d+) cycles on kdl", result.stdout)
    cycles = int(stopped.group(1))
    assert cycles < 4000 and (recorded is None or cycles == recorded), result.stdout
    out = json.loads(replay(tmp_path, "--json").stdout)
    assert out["agree"] and out["cycles"] == cycles and out["lines"] == 4000, out


def test_stiffness_changes_come_from_the_timeline(tmp_path):
    # The gains scenario changes the stiffness at 1.5 s; the parameter file holds only the last.
    result = simulate(tmp_path, "gains", "kdl", 2.0)
    assert result.returncode == 0, result.stderr
    assert replay(tmp_path).returncode == 0
    without = replay(tmp_path, "--no-timeline")
    assert without.returncode == 1 and "DIFFERENCE in cycle 0 " not in without.stdout, without.stdout


@pytest.mark.parametrize("args,words", [([], "no log directory"), (["--tolerance", "-1", "x"], "--tolerance"),
                                        (["--frobnicate", "x"], "unknown option"), (["a", "b"], "one log directory")])
def test_usage_errors(args, words):
    result = subprocess.run([REPLAY, *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and words in result.stderr, result.stderr


def test_tolerance_decides(logs):
    dir = logs[("circle", "kdl")]
    assert replay(dir, "--tolerance", "0").returncode == 1  # the text's rounding is seen
    assert replay(dir, "--tolerance", "1e-3").returncode == 0
