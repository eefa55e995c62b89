# halvorn.sweep: a 2 x 2 grid in local worker processes and on a Dask cluster started here on
# loopback, giving the same CSV; resuming; the rows' parameters reaching the runs; bad plans.
import csv
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from halvorn import sim, sweep

HERE = pathlib.Path(__file__).resolve().parent
# Short hold runs: the push (scaled) from 1 s on, held at two stiffnesses.
GRID = {"scenario": "hold", "duration": 2.0, "grid": {"stiffness[0:3]": [400, 1600], "push_scale": [0.5, 2.0]}}


def write_spec(tmp_path, plan, name="plan.json"):
    path = tmp_path / name
    path.write_text(json.dumps(plan))
    return path


def run_sweep(spec_path, *options, cwd=None):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "halvorn.sweep", str(spec_path), *options], capture_output=True,
                          text=True, timeout=240, cwd=cwd, env=env)


def rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


@pytest.fixture(scope="module")
def local_sweep(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("local")
    plan = write_spec(tmp, GRID)
    done = run_sweep(plan, "--jobs", "2", cwd=tmp)
    assert done.returncode == 0, done.stderr
    # The default folder is named after the plan.
    return tmp / "plan" / "results.csv", done


def test_local_grid_runs_every_combination_in_order_with_the_run_figures(local_sweep):
    results, done = local_sweep
    table = rows(results)
    header = table[0]
    assert header[:3] == ["stiffness[0:3]", "push_scale", "repeat"] and header[3:] == sweep.METRICS, header
    assert [r[:3] for r in table[1:]] == [["400", "0.5", "0"], ["400", "2.0", "0"], ["1600", "0.5", "0"],
                                          ["1600", "2.0", "0"]]
    # Each row holds what halvorn.sim.run gives for its parameters, digit for digit.
    gains = sim.Scenario("hold").gains
    gains.stiffness = np.array([1600.0, 1600.0, 1600.0, 40.0, 40.0, 40.0])
    direct = sim.run("hold", duration=2.0, gains=gains, push_scale=0.5)
    assert table[3][3:] == [sweep.cell(direct[m]) for m in sweep.METRICS]
    # Four times the push at a quarter of the stiffness: sixteen times the deflection.
    error = {tuple(r[:2]): float(r[header.index("max_position_error")]) for r in table[1:]}
    assert error[("400", "2.0")] == pytest.approx(16 * error[("1600", "0.5")], rel=0.05)
    assert "4/4 runs" in done.stderr and "runs/s" in done.stderr, done.stderr
    assert (results.parent / "plot.png").stat().st_size > 10000


def test_resume_runs_only_what_is_missing(local_sweep, tmp_path):
    results, _ = local_sweep
    out = tmp_path / "resumed"
    out.mkdir()
    table = rows(results)
    # An interrupted sweep: two runs done, the third's row cut off in the middle.
    text = results.read_text().splitlines(keepends=True)
    (out / "results.csv").write_text(text[0] + text[3] + text[1] + text[4][:40])
    done = run_sweep(write_spec(tmp_path, GRID), "--out", str(out), "--jobs", "2", "--no-plot")
    assert done.returncode == 0, done.stderr
    assert "4 runs of hold, 2 already in" in done.stdout and "running 2" in done.stdout, done.stdout
    assert rows(out / "results.csv") == table
    again = run_sweep(write_spec(tmp_path, GRID), "--out", str(out), "--no-plot")
    assert "running 0" in again.stdout and rows(out / "results.csv") == table, again.stdout


def test_a_smaller_spec_keeps_the_rows_it_no_longer_asks_for(local_sweep, tmp_path):
    results, _ = local_sweep
    out = tmp_path / "smaller"
    out.mkdir()
    shutil.copy(results, out / "results.csv")
    smaller = dict(GRID, grid={"stiffness[0:3]": [1600], "push_scale": [0.5, 2.0]})
    done = run_sweep(write_spec(tmp_path, smaller), "--out", str(out), "--no-plot")
    assert done.returncode == 0 and "running 0" in done.stdout and "2 rows of runs not in this plan kept" in done.stdout
    table = rows(results)
    assert rows(out / "results.csv") == [table[0], table[3], table[4], table[1], table[2]]


def test_results_of_another_sweep_are_not_mixed_in(local_sweep, tmp_path):
    results, _ = local_sweep
    out = tmp_path / "other"
    out.mkdir()
    shutil.copy(results, out / "results.csv")
    other = dict(GRID, grid={"friction": [0.1]})
    done = run_sweep(write_spec(tmp_path, other), "--out", str(out))
    assert done.returncode == 2 and "holds the results of another sweep" in done.stderr, done.stderr


def wait_for(condition, what, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


@pytest.fixture
def cluster(tmp_path):
    """A Dask scheduler and two single-threaded workers on loopback, ports picked by the system."""
    distributed = pytest.importorskip("distributed")
    dask = shutil.which("dask")
    if dask is None:
        pytest.skip("the dask command is not installed (scripts/install-deps installs python3-distributed)")
    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ)
    processes = []
    logs = []

    def start(*args):
        log = open(tmp_path / f"dask{len(processes)}.log", "w")
        logs.append(log)
        processes.append(subprocess.Popen([dask, *args], stdout=log, stderr=subprocess.STDOUT, env=env,
                                          start_new_session=True))

    try:
        start("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file",
              str(scheduler_file))
        wait_for(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, "the scheduler file")
        for _ in range(2):
            start("worker", "--scheduler-file", str(scheduler_file), "--host", "127.0.0.1", "--nthreads", "1",
                  "--no-dashboard", "--no-nanny")
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        yield scheduler_file
    finally:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=20)
        for log in logs:
            log.close()


def test_cluster_gives_the_local_csv_row_for_row(local_sweep, cluster, tmp_path):
    results, _ = local_sweep
    out = tmp_path / "cluster"
    done = run_sweep(write_spec(tmp_path, GRID), "--out", str(out), "--scheduler-file", str(cluster), "--no-plot")
    assert done.returncode == 0, done.stderr
    assert (out / "results.csv").read_bytes() == results.read_bytes()
    address = json.loads(cluster.read_text())["address"]
    by_address = run_sweep(write_spec(tmp_path, GRID), "--out", str(tmp_path / "by_address"), "--scheduler",
                           address, "--no-plot")
    assert by_address.returncode == 0, by_address.stderr
    assert (tmp_path / "by_address" / "results.csv").read_bytes() == results.read_bytes()


def test_random_sample_and_repeats_are_the_same_from_the_same_seed():
    plan = {"scenario": "wipe", "grid": {"friction": [0.1, 0.3]}, "repeats": 2,
            "random": {"ranges": {"damping_ratio": [0.5, 1.0], "table_offset": [-0.004, 0.004]}, "count": 3,
                       "seed": 7}}
    runs = sweep.runs_of(plan)
    assert len(runs) == 2 * 3 * 2 and runs == sweep.runs_of(json.loads(json.dumps(plan)))
    assert sweep.parameter_names(plan) == ["friction", "damping_ratio", "table_offset"]
    drawn = {p[1][1] for p, _ in runs}
    assert len(drawn) == 3 and all(0.5 <= d <= 1.0 for d in drawn)
    assert runs != sweep.runs_of(dict(plan, random=dict(plan["random"], seed=8)))


@pytest.mark.parametrize("change,words", [
    ({"scenario": "nowhere"}, "unknown scenario 'nowhere'"),
    ({"grid": {"stiffnes": [1]}}, "unknown parameter 'stiffnes'"),
    ({"grid": {"stiffness": [[1, 2]]}}, "a list must give all 6 components"),
    ({"grid": {"stiffness[6]": [1]}}, "components of stiffness are 0 to 5"),
    ({"grid": {"velocity_ff_gain[0]": [1]}}, "velocity_ff_gain has no components"),
    ({"grid": {"friction": []}}, "expected a non-empty list"),
    ({"grid": {"friction": ["high"]}}, "is not a number"),
    ({"grid": {}}, "neither a 'grid' nor a 'random' sample"),
    ({"random": {"ranges": {"friction": [1, 0]}, "count": 2}}, "low <= high"),
    ({"repeats": 0}, "'repeats' must be a whole number"),
    ({"grid": {"table_offset": [0.5]}}, "a run refused its parameters: table_offset: expected"),
    ({"colour": "red"}, "unknown key(s) colour"),
    ({"plot": {"kind": "heatmap", "x": "friction", "y": "push_scale"}}, "'friction' is not a grid parameter"),
    ({"plot": {"kind": "heatmap", "metric": "speed"}}, "unknown metric 'speed'"),
    ({"plot": {"kind": "tradeoff", "colour": "friction"}}, "colour 'friction' is not a parameter"),
    ({"plot": {"kind": "pie"}}, "unknown kind 'pie'"),
])
def test_bad_specs_are_refused_in_one_line(tmp_path, change, words):
    plan = dict(GRID, **change)
    done = run_sweep(write_spec(tmp_path, plan), "--out", str(tmp_path / "out"))
    assert done.returncode == 2 and words in done.stderr, done.stderr
    assert not (tmp_path / "out" / "results.csv").exists()


def test_tradeoff_plot_of_a_random_sample(tmp_path):
    plan = {"scenario": "hold", "duration": 2.0, "random": {"ranges": {"damping_ratio": [0.3, 1.0]}, "count": 3,
                                                            "seed": 3},
            "plot": {"kind": "tradeoff", "x": "max_position_error", "y": "max_abs_tau"}}
    done = run_sweep(write_spec(tmp_path, plan), "--out", str(tmp_path / "out"), "--jobs", "2")
    assert done.returncode == 0, done.stderr
    table = rows(tmp_path / "out" / "results.csv")
    assert table[0][:2] == ["damping_ratio", "repeat"] and len(table) == 4
    # Less damping, more overshoot under the push.
    by_ratio = sorted((float(r[0]), float(r[table[0].index("max_position_error")])) for r in table[1:])
    assert by_ratio[0][1] > by_ratio[-1][1], by_ratio
    assert (tmp_path / "out" / "plot.png").stat().st_size > 10000


def test_the_wipe_example_is_a_valid_sweep_of_64_runs():
    plan = sweep.load_spec(HERE.parents[1] / "examples" / "python" / "sweep_wipe.json")
    assert len(sweep.runs_of(plan)) == 64 and sweep.plot_of(plan)[0] == "heatmap"
    assert plan["scenario"] in sim.scenario_names()
