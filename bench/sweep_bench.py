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
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from halvorn import sim

ROOT = pathlib.Path(__file__).resolve().parent.parent
SPEC = ROOT / "examples" / "python" / "sweep_wipe.json"


def single_rate(spec, count):
    """Runs per second of `count` runs one after the other in this process."""
    start = time.perf_counter()
    for _ in range(count):
        sim.run(spec["scenario"], physics=spec.get("physics"))
    return count / (time.perf_counter() - start)


def sweep_rate(spec_path, out, *options):
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "halvorn.sweep", str(spec_path), "--out", str(out), "--no-plot",
                           *options], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"sweep failed: {done.stderr}")
    return elapsed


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
        return sweep_rate(spec_path, tmp / "cluster", "--scheduler-file", str(scheduler_file))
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
    spec = json.loads(SPEC.read_text())
    runs = 1
    for values in spec["grid"].values():
        runs *= len(values)
    print(f"cores {os.cpu_count()}, local workers {args.jobs}, load average before {os.getloadavg()}")
    floor = single_rate(spec, 3)
    print(f"one run in this process: {floor:.2f} runs/s ({1 / floor:.3f} s a run of {spec['scenario']})")
    with tempfile.TemporaryDirectory() as name:
        tmp = pathlib.Path(name)
        local = sweep_rate(SPEC, tmp / "local", "--jobs", str(args.jobs))
        rate = runs / local
        print(f"local sweep of {runs} runs: {local:.2f} s, {rate:.2f} runs/s; against {args.jobs} x one run's rate "
              f"{args.jobs * floor:.2f}: {rate / (args.jobs * floor):.2f}")
        if not args.no_cluster:
            elapsed = cluster_elapsed(SPEC, tmp, 2)
            if elapsed is None:
                print("cluster: the dask command is not installed")
            else:
                rate = runs / elapsed
                print(f"loopback Dask cluster, 2 workers: {elapsed:.2f} s, {rate:.2f} runs/s; against 2 x one run's "
                      f"rate {2 * floor:.2f}: {rate / (2 * floor):.2f}")
    after = single_rate(spec, 3)
    print(f"one run in this process afterwards: {after:.2f} runs/s; load average after {os.getloadavg()}")


if __name__ == "__main__":
    main()
