#!/usr/bin/python3
"""Throughput of halvorn.sweep: the 64 wipe runs of examples/python/sweep_wipe.json on every core
in local worker processes, and on a Dask cluster of two single-threaded workers on loopback,
against the floor measured in the same run: one run's rate in this process, times the workers.

    PYTHONPATH=build/release/python bench/sweep_bench.py [--jobs N] [--no-cluster]

Prints the load average before and after: the figures mean little on a busy machine.
"""
import argparse
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from halvorn import sim

ROOT = pathlib.Path(__file__).resolve().parent.parent
PLAN = ROOT / "examples" / "python" / "sweep_wipe.json"


def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def single_rate(plan, count):
    """Runs per second of `count` runs one after the other in this process, and the CPU seconds of one."""
    start, cpu = time.perf_counter(), cpu_seconds(resource.RUSAGE_SELF)
    for _ in range(count):
        sim.run(plan["scenario"], physics=plan.get("physics"))
    return count / (time.perf_counter() - start), (cpu_seconds(resource.RUSAGE_SELF) - cpu) / count


def sweep_rate(spec_path, out, *options):
    """Wall seconds of the sweep as a command, and the CPU seconds its workers spent in the runs."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "halvorn.sweep", str(spec_path), "--out", str(out), "--no-plot",
                           *options], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"sweep failed: {done.stderr}")
    found = re.search(r"([\d.]+) s of CPU in the workers", done.stderr)
    return elapsed, float(found.group(1)) if found else float("nan")


def wait_for(condition, what, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.05)


def cluster_elapsed(spec_path, tmp, workers):
    dask = shutil.which("dask")
    if dask is None:
        return None
    scheduler_file = tmp / "scheduler.json"
    processes = []
    try:
        processes.append(subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                           "--scheduler-file", str(scheduler_file)], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True))
        wait_for(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, "the scheduler")
        for _ in range(workers):
            processes.append(subprocess.Popen([dask, "worker", "--scheduler-file", str(scheduler_file), "--host",
                                               "127.0.0.1", "--nthreads", "1", "--no-dashboard", "--no-nanny"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                              start_new_session=True))
        from distributed import Client

        with Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(workers, timeout=60)
        return sweep_rate(spec_path, tmp / "cluster", "--scheduler-file", str(scheduler_file))[0]
    finally:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in processes:
            process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="local workers (default: every core)")
    parser.add_argument("--no-cluster", action="store_true")
    args = parser.parse_args()
    plan = json.loads(PLAN.read_text())
    runs = 1
    for values in plan["grid"].values():
        runs *= len(values)
    print(f"cores {os.cpu_count()}, local workers {args.jobs}, load average before {os.getloadavg()}")
    floor, run_cpu = single_rate(plan, 3)
    print(f"one run in this process: {floor:.2f} runs/s ({1 / floor:.3f} s a run of {plan['scenario']}, "
          f"{run_cpu:.3f} s CPU)")
    with tempfile.TemporaryDirectory() as name:
        tmp = pathlib.Path(name)
        local, cpu = sweep_rate(PLAN, tmp / "local", "--jobs", str(args.jobs))
        rate = runs / local
        print(f"local sweep of {runs} runs: {local:.2f} s, {rate:.2f} runs/s; against {args.jobs} x one run's rate "
              f"{args.jobs * floor:.2f}: {rate / (args.jobs * floor):.2f}")
        # Where the time went: the CPU of the runs in the workers against a run's own alone (more:
        # the runs share caches and memory bandwidth), and the share of workers x wall that they
        # had a core for (less than 1: other processes had the cores, or start and finish idled).
        print(f"  CPU in the workers' runs {cpu:.1f} s against {runs} x one run alone {runs * run_cpu:.1f} s; "
              f"CPU / (workers x wall) {cpu / (args.jobs * local):.2f}")
        if not args.no_cluster:
            elapsed = cluster_elapsed(PLAN, tmp, 2)
            if elapsed is None:
                print("cluster: the dask command is not installed")
            else:
                rate = runs / elapsed
                print(f"loopback Dask cluster, 2 workers: {elapsed:.2f} s, {rate:.2f} runs/s; against 2 x one run's "
                      f"rate {2 * floor:.2f}: {rate / (2 * floor):.2f}")
    after, _ = single_rate(plan, 3)
    print(f"one run in this process afterwards: {after:.2f} runs/s; load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
