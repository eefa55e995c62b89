"""Gain sweeps over simulated runs: ``python3 -m halvorn.sweep PLAN.json`` (or ``halvorn-sweep``).

The JSON plan names the ``scenario``, the ``physics`` and optionally a ``duration`` (s), a ``grid``
(parameter name -> list of values: every combination is run), a ``random`` sample (``ranges``: name
-> [low, high], drawn uniformly; ``count``; ``seed``), ``repeats`` and a ``plot``. The parameters are
the gains of halvorn.sim.Gains by name (stiffness, damping_ratio, torque_limit, torque_rate_limit,
velocity_ff_gain; a number sets every component of a vector gain, a list of its length sets it
whole, and ``stiffness[2]`` or ``stiffness[0:3]`` sets the components named) and the conditions of
halvorn.sim.run (friction, table_offset, push_scale, contact_force).

Each run goes through halvorn.sim.run, on all cores in worker processes or on a Dask cluster
(--scheduler ADDRESS, --scheduler-file FILE). results.csv holds one row per run: the parameters in
the order of the plan (grid, then random), the repeat, then the metrics in METRICS order, numbers
written so that they read back exactly; its rows are in the sweep's own order whatever order the
runs finished in, so the same plan gives the same file on either. Runs already in the file are not
run again: an interrupted sweep resumes, and a grown plan runs only its new combinations.
"""

import argparse
import concurrent.futures
import csv
import itertools
import json
import math
import multiprocessing
import os
import pathlib
import random
import re
import sys
import time

# The metrics of a run, in the columns' order (halvorn.sim.run's dict, without physics).
METRICS = [
    "status", "cycles", "simulated_time",
    "settled_position_rms", "settled_position_max", "settled_orientation_rms", "settled_orientation_max",
    "tracking_position_rms", "tracking_position_max", "tracking_orientation_rms", "tracking_orientation_max",
    "max_position_error", "max_abs_tau", "max_abs_tau_joint", "within_torque_limits",
    "torque_limited_cycles", "rate_limited_cycles", "all_finite", "relay_switches", "min_sigma_t", "min_sigma_r",
    "normal_force_mean", "normal_force_spread", "normal_force_max",
    "tangential_force_mean", "tangential_force_spread", "tangential_force_max",
    "contact_window_cycles", "no_contact_cycles", "max_contact_force", "other_contact_cycles",
]

# The gains by name with their length (1: a scalar), and the conditions of a run.
GAINS = {"stiffness": 6, "damping_ratio": 6, "torque_limit": 7, "torque_rate_limit": 7, "velocity_ff_gain": 1}
CONDITIONS = ("friction", "table_offset", "push_scale", "contact_force")
RESULTS = "results.csv"
PLOT = "plot.png"


class SpecError(ValueError):
    """A plan that cannot be swept: what is wrong, in one line."""


def _parameter(name):
    """(gain or condition, component indices or None) of a parameter name such as stiffness[0:3]."""
    found = re.fullmatch(r"([a-z_]+)(?:\[(\d+)(?::(\d+))?\])?", name)
    if not found or (found.group(1) not in GAINS and found.group(1) not in CONDITIONS):
        raise SpecError(f"unknown parameter {name!r} (gains: {', '.join(GAINS)}, each vector gain also with "
                        f"[i] or [i:j]; conditions: {', '.join(CONDITIONS)})")
    base, first, last = found.group(1), found.group(2), found.group(3)
    if first is None:
        return base, None
    length = GAINS.get(base, 1)
    if length == 1:
        raise SpecError(f"parameter {name!r}: {base} has no components")
    begin = int(first)
    end = int(last) if last is not None else begin + 1
    if not 0 <= begin < end <= length:
        raise SpecError(f"parameter {name!r}: components of {base} are 0 to {length - 1}")
    return base, list(range(begin, end))


def _check_value(name, value):
    base, components = _parameter(name)
    length = GAINS.get(base, 1)
    if isinstance(value, bool) or not isinstance(value, (int, float, list)):
        raise SpecError(f"parameter {name!r}: {json.dumps(value)} is not a number")
    if isinstance(value, list):
        if components is not None or length == 1 or len(value) != length:
            raise SpecError(f"parameter {name!r}: a list must give all {length} components of a vector gain")
        for v in value:
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
                raise SpecError(f"parameter {name!r}: {json.dumps(value)} holds a value that is not a number")
    elif not math.isfinite(value):
        raise SpecError(f"parameter {name!r}: {value} is not finite")


def load_spec(path):
    """The plan, checked; raises SpecError."""
    try:
        plan = json.loads(pathlib.Path(path).read_text())
    except OSError as e:
        raise SpecError(f"cannot read {path}: {e.strerror}") from None
    except json.JSONDecodeError as e:
        raise SpecError(f"{path} is not JSON: {e}") from None
    if not isinstance(plan, dict):
        raise SpecError(f"{path}: expected a JSON object")
    known = {"scenario", "physics", "duration", "grid", "random", "repeats", "plot", "description"}
    unknown = set(plan) - known
    if unknown:
        raise SpecError(f"unknown key(s) {', '.join(sorted(unknown))} (known: {', '.join(sorted(known))})")
    if not isinstance(plan.get("scenario"), str):
        raise SpecError("'scenario' must name a scenario")
    if plan.get("physics") not in (None, "kdl", "mujoco"):
        raise SpecError("'physics' must be 'kdl' or 'mujoco'")
    duration = plan.get("duration")
    if duration is not None and (isinstance(duration, bool) or not isinstance(duration, (int, float))
                                 or not duration > 0):
        raise SpecError("'duration' must be a positive number of seconds")
    grid = plan.setdefault("grid", {})
    if not isinstance(grid, dict):
        raise SpecError("'grid' must map parameter names to lists of values")
    for name, values in grid.items():
        if not isinstance(values, list) or not values:
            raise SpecError(f"grid {name!r}: expected a non-empty list of values")
        for value in values:
            _check_value(name, value)
    sample = plan.get("random")
    if sample is not None:
        if not isinstance(sample, dict) or set(sample) - {"ranges", "count", "seed"}:
            raise SpecError("'random' holds 'ranges', 'count' and 'seed'")
        ranges = sample.get("ranges")
        if not isinstance(ranges, dict) or not ranges:
            raise SpecError("random 'ranges' must map parameter names to [low, high]")
        for name, bounds in ranges.items():
            if name in grid:
                raise SpecError(f"parameter {name!r} is in the grid and in the random ranges")
            if (not isinstance(bounds, list) or len(bounds) != 2
                    or any(isinstance(b, bool) or not isinstance(b, (int, float)) for b in bounds)
                    or not bounds[0] <= bounds[1]):
                raise SpecError(f"random range {name!r}: expected [low, high] with low <= high")
            for b in bounds:
                _check_value(name, b)
        count = sample.get("count")
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise SpecError("random 'count' must be a whole number of at least 1")
        if isinstance(sample.get("seed", 0), bool) or not isinstance(sample.get("seed", 0), int):
            raise SpecError("random 'seed' must be a whole number")
    repeats = plan.setdefault("repeats", 1)
    if isinstance(repeats, bool) or not isinstance(repeats, int) or repeats < 1:
        raise SpecError("'repeats' must be a whole number of at least 1")
    if not grid and sample is None:
        raise SpecError("the plan has neither a 'grid' nor a 'random' sample")
    plot_of(plan)
    return plan


def plot_of(plan):
    """The plot the plan asks for, its defaults filled in: (kind, x, y, metric or colour). Raises
    SpecError for names it does not have."""
    chosen = plan.get("plot") or {}
    if not isinstance(chosen, dict):
        raise SpecError("'plot' must be an object")
    names = parameter_names(plan)
    grid = plan["grid"]
    kind = chosen.get("kind", "heatmap" if len(grid) >= 2 else "tradeoff")
    if kind == "heatmap":
        if set(chosen) - {"kind", "x", "y", "metric", "log"}:
            raise SpecError("plot: a heat map has 'x', 'y', 'metric' and 'log'")
        if not isinstance(chosen.get("log", False), bool):
            raise SpecError("plot: 'log' is true or false")
        x = chosen.get("x", names[0] if names else None)
        y = chosen.get("y", names[1] if len(names) > 1 else x)
        metric = chosen.get("metric", "max_position_error")
        for name in (x, y):
            if name not in grid:
                raise SpecError(f"plot: the heat map's {name!r} is not a grid parameter")
        if metric not in METRICS:
            raise SpecError(f"plot: unknown metric {metric!r}")
        return kind, x, y, metric
    if kind == "tradeoff":
        if set(chosen) - {"kind", "x", "y", "colour"}:
            raise SpecError("plot: a trade-off has 'x', 'y' and 'colour'")
        x, y = chosen.get("x", "settled_position_max"), chosen.get("y", "max_abs_tau")
        colour = chosen.get("colour", names[0] if names else None)
        for metric in (x, y):
            if metric not in METRICS:
                raise SpecError(f"plot: unknown metric {metric!r}")
        if colour not in names:
            raise SpecError(f"plot: the trade-off's colour {colour!r} is not a parameter")
        return kind, x, y, colour
    raise SpecError(f"plot: unknown kind {kind!r} (heatmap or tradeoff)")


def parameter_names(plan):
    """The parameter columns: the grid's names, then the random ranges', in the plan's order."""
    return list(plan["grid"]) + list((plan.get("random") or {}).get("ranges", {}))


def runs_of(plan):
    """Every run of the sweep in its order: (parameters as a list of (name, value), repeat)."""
    grid = plan["grid"]
    combinations = list(itertools.product(*grid.values())) if grid else [()]
    sample = plan.get("random")
    draws = [[]]
    if sample is not None:
        generator = random.Random(sample.get("seed", 0))
        ranges = sample["ranges"]
        draws = [[(name, generator.uniform(low, high)) for name, (low, high) in ranges.items()]
                 for _ in range(sample["count"])]
    runs = []
    for combination in combinations:
        for draw in draws:
            parameters = list(zip(grid, combination)) + draw
            for repeat in range(plan["repeats"]):
                runs.append((parameters, repeat))
    return runs


def cell(value):
    """A value's text in the CSV: JSON's shortest exact form; empty for None."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return json.dumps(value)


def key_of(parameters, repeat):
    return tuple(cell(v) for _, v in parameters) + (str(repeat),)


def run_one(task):
    """One run of the sweep in a worker: (key, metrics, the worker's CPU seconds for it). `task` is
    (scenario, physics, duration, parameters, repeat)."""
    import numpy as np
    from halvorn import sim

    started = time.process_time()
    scenario, physics, duration, parameters, repeat = task
    gains = sim.Scenario(scenario).gains
    conditions = {}
    for name, value in parameters:
        base, components = _parameter(name)
        if base in CONDITIONS:
            conditions[base] = float(value)
        elif GAINS[base] == 1:
            setattr(gains, base, float(value))
        else:
            current = np.array(getattr(gains, base), dtype=float)
            if components is None:
                current[:] = value
            else:
                current[components] = value
            setattr(gains, base, current)
    metrics = sim.run(scenario, physics=physics, gains=gains, duration=duration, **conditions)
    return key_of(parameters, repeat), metrics, time.process_time() - started


class Progress:
    """A progress bar on standard error: done of total, the rate and the time left."""

    def __init__(self, total, done, stream=sys.stderr):
        self.total, self.start_done, self.done = total, done, done
        self.start = time.monotonic()
        self.last = 0.0
        self.stream = stream

    def update(self, force=False):
        now = time.monotonic()
        if not force and now - self.last < 0.1:
            return
        self.last = now
        elapsed = now - self.start
        rate = (self.done - self.start_done) / elapsed if elapsed > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else float("nan")
        width = 30
        filled = int(width * self.done / self.total) if self.total else width
        left_text = "?" if math.isnan(left) else f"{left:.0f} s"
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} runs, "
                          f"{rate:.2f} runs/s, {left_text} left ")
        self.stream.flush()

    def step(self):
        self.done += 1
        self.update(force=self.done == self.total)

    def close(self):
        self.update(force=True)
        self.stream.write("\n")
        self.stream.flush()


def read_done(path, header):
    """{key: row} of the runs already in results.csv; a row cut short by an interruption is left out.
    Raises SpecError when the file's columns are not this sweep's."""
    if not path.exists():
        return {}
    with path.open(newline="") as f:
        rows = list(csv.reader(f))
    if not rows:
        return {}
    if rows[0] != header:
        raise SpecError(f"{path} holds the results of another sweep (its columns differ): move it away or "
                        f"choose another --out")
    keys = len(header) - len(METRICS)
    return {tuple(row[:keys]): row for row in rows[1:] if len(row) == len(header)}


def _executor(args):
    """(submit(task) -> future, wait iterator over futures, close) for the local pool or the cluster."""
    if args.scheduler or args.scheduler_file:
        from distributed import Client, as_completed

        try:
            client = Client(args.scheduler, timeout=args.connect_timeout) if args.scheduler else Client(
                scheduler_file=args.scheduler_file, timeout=args.connect_timeout)
            # A cluster without workers would leave the runs waiting for ever.
            client.wait_for_workers(1, timeout=args.connect_timeout)
        except (OSError, TimeoutError, ValueError) as e:
            raise SpecError(f"cannot use the Dask cluster: {e}") from None
        return (lambda task: client.submit(run_one, task, pure=False), lambda fs: as_completed(fs),
                client.close)
    jobs = args.jobs or os.cpu_count() or 1
    # Workers forked from a server process that has imported the module and the extension once:
    # a worker starts in milliseconds instead of loading the interpreter, numpy and MuJoCo anew, and
    # none is forked from this process, whose threads (a caller's) would not survive a fork.
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["halvorn.sweep", "halvorn.sim", "numpy"])
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=jobs, mp_context=context)
    return (lambda task: pool.submit(run_one, task), concurrent.futures.as_completed,
            lambda: pool.shutdown(cancel_futures=True))


def sweep(plan, out, args):
    """Runs what is not yet in out/results.csv, then rewrites the file in the sweep's order."""
    names = parameter_names(plan)
    header = names + ["repeat"] + METRICS
    out.mkdir(parents=True, exist_ok=True)
    path = out / RESULTS
    done = read_done(path, header)
    runs = runs_of(plan)
    todo = [(p, r) for p, r in runs if key_of(p, r) not in done]
    print(f"halvorn-sweep: {len(runs)} runs of {plan['scenario']}, {len(runs) - len(todo)} already in {path}, "
          f"running {len(todo)}", flush=True)
    # The file as read, without a row cut short; new rows are appended as they finish.
    with path.open("w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(done.values())
    if todo:
        submit, wait, close = _executor(args)
        progress = Progress(len(runs), len(runs) - len(todo))
        cpu = 0.0
        try:
            futures = [submit((plan["scenario"], plan.get("physics"), plan.get("duration"), p, r)) for p, r in todo]
            with path.open("a", newline="") as f:
                writer = csv.writer(f)
                for future in wait(futures):
                    key, metrics, seconds = future.result()
                    cpu += seconds
                    row = list(key) + [cell(metrics[m]) for m in METRICS]
                    writer.writerow(row)
                    f.flush()
                    done[key] = row
                    progress.step()
        finally:
            progress.close()
            close()
        elapsed = time.monotonic() - progress.start
        print(f"halvorn-sweep: {len(todo)} runs in {elapsed:.2f} s, {cpu:.2f} s of CPU in the workers "
              f"({cpu / elapsed:.1f} cores' worth)", file=sys.stderr, flush=True)
    # In the sweep's order, whatever order the runs finished in; rows of runs that the plan no longer
    # asks for (a value taken out of the grid) are kept after them, not thrown away.
    ordered = [key_of(p, r) for p, r in runs]
    others = [key for key in done if key not in set(ordered)]
    if others:
        print(f"halvorn-sweep: {len(others)} rows of runs not in this plan kept at the end of {path}", flush=True)
    temporary = path.with_suffix(".csv.part")
    with temporary.open("w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        for key in ordered + others:
            writer.writerow(done[key])
    temporary.replace(path)
    return path


def _number(text):
    """A metric's value for a plot: NaN for an empty cell; true and false as 1 and 0."""
    if text in ("true", "false"):
        return float(text == "true")
    try:
        return float(text)
    except ValueError:
        return float("nan")


def plot(plan, results, out):
    """The plan's plot into out/plot.png: a heat map of a metric over two parameters (the mean over
    the rows of each cell), or the trade-off of two metrics, one point per run."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.colors
    import matplotlib.pyplot as plt

    with results.open(newline="") as f:
        rows = list(csv.DictReader(f))
    kind, x, y, third = plot_of(plan)
    figure, axes = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    title = plan.get("description") or f"{plan['scenario']} on {plan.get('physics') or 'its default physics'}"
    if kind == "heatmap":
        metric = third
        xs, ys = plan["grid"][x], plan["grid"][y]
        cells = {}
        for row in rows:
            cells.setdefault((row[x], row[y]), []).append(_number(row[metric]))

        def mean(values):
            return sum(values) / len(values) if values else math.nan

        grid = [[mean(cells.get((cell(a), cell(b)), [])) for a in xs] for b in ys]
        # A logarithmic colour scale shows a metric that spans decades (needs values above zero).
        norm = None
        if (plan.get("plot") or {}).get("log"):
            positive = [v for line in grid for v in line if v > 0]
            if positive:
                norm = matplotlib.colors.LogNorm(vmin=min(positive), vmax=max(positive))
        image = axes.imshow(grid, origin="lower", aspect="auto", cmap="viridis", norm=norm)
        axes.set_xticks(range(len(xs)), [cell(a) for a in xs])
        axes.set_yticks(range(len(ys)), [cell(b) for b in ys])
        axes.set_xlabel(x)
        axes.set_ylabel(y)
        for j, line in enumerate(grid):
            for i, value in enumerate(line):
                axes.text(i, j, f"{value:.3g}", ha="center", va="center", color="white", fontsize=8)
        figure.colorbar(image, ax=axes, label=metric)
    else:
        colour = third
        # A parameter given as whole vectors has no single number to colour by.
        shade = [_number(r[colour]) if r[colour][:1] != "[" else 0.0 for r in rows]
        points = axes.scatter([_number(r[x]) for r in rows], [_number(r[y]) for r in rows], c=shade, cmap="viridis")
        axes.set_xlabel(x)
        axes.set_ylabel(y)
        figure.colorbar(points, ax=axes, label=colour)
    axes.set_title(title, fontsize=10)
    figure.tight_layout()
    target = out / PLOT
    figure.savefig(target)
    plt.close(figure)
    return target


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="halvorn-sweep", description="Runs a sweep of simulated runs over gains and conditions (see the "
        "module's documentation for the plan) and writes results.csv and plot.png.",
        epilog="exit status: 0 when every run was made, 1 when a run failed, 2 on a bad plan or option")
    parser.add_argument("plan", help="the sweep's JSON plan")
    parser.add_argument("--out", help="the results' folder (default: the plan's name without .json, here)")
    parser.add_argument("--jobs", type=int, help="worker processes of a local sweep (default: every core)")
    parser.add_argument("--scheduler", help="run on the Dask cluster of this scheduler address (tcp://HOST:PORT)")
    parser.add_argument("--scheduler-file", help="run on the Dask cluster whose scheduler wrote this file")
    parser.add_argument("--connect-timeout", type=float, default=30.0,
                        help="seconds to reach the scheduler and for its first worker (default 30)")
    parser.add_argument("--no-plot", action="store_true", help="write results.csv only")
    args = parser.parse_args(argv)
    if args.scheduler and args.scheduler_file:
        parser.error("--scheduler and --scheduler-file name the cluster twice")
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs needs at least 1")
    try:
        plan = load_spec(args.plan)
        from halvorn import sim

        if plan["scenario"] not in sim.scenario_names():
            raise SpecError(f"unknown scenario {plan['scenario']!r} (available: {', '.join(sim.scenario_names())})")
        out = pathlib.Path(args.out) if args.out else pathlib.Path(pathlib.Path(args.plan).stem)
        # A run's own checks (physics, ranges, duration) before any worker starts.
        first, _ = runs_of(plan)[0]
        check = dict(plan)
        check["duration"] = min(plan.get("duration") or 0.01, 0.01)
        run_one((plan["scenario"], plan.get("physics"), check["duration"], first, 0))
        results = sweep(plan, out, args)
        print(f"halvorn-sweep: {results}", flush=True)
        if not args.no_plot:
            print(f"halvorn-sweep: {plot(plan, results, out)}", flush=True)
    except SpecError as e:
        print(f"halvorn-sweep: {e}", file=sys.stderr)
        return 2
    except ValueError as e:
        print(f"halvorn-sweep: a run refused its parameters: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("halvorn-sweep: interrupted; the runs made are in results.csv and are not run again", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
