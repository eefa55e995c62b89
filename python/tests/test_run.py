# halvorn.sim.run against halvorn-sim's printed summary of the same run: every figure the summary
# prints, to its last printed digit; and the checks of run's arguments.
import concurrent.futures
import re
import subprocess

import numpy as np
import pytest

from halvorn import sim

# (printed pattern, [(metric, factor to the printed unit, printf format)]): the summary's lines.
LINES = [
    (r"error after settling \([\d.]+ s\): position RMS (\S+) mm, max (\S+) mm; orientation RMS (\S+) rad, max (\S+) rad",
     [("settled_position_rms", 1e3, "%.3f"), ("settled_position_max", 1e3, "%.3f"),
      ("settled_orientation_rms", 1, "%.5f"), ("settled_orientation_max", 1, "%.5f")]),
    (r"error while tracking \([^)]*\): position RMS (\S+) mm, max (\S+) mm; orientation RMS (\S+) rad, max (\S+) rad",
     [("tracking_position_rms", 1e3, "%.3f"), ("tracking_position_max", 1e3, "%.3f"),
      ("tracking_orientation_rms", 1, "%.5f"), ("tracking_orientation_max", 1, "%.5f")]),
    (r"torque: max \|tau\| (\S+) Nm \(joint (\d+)\), (within|OUTSIDE) the limits; torque limit active in (\d+) cycles?"
     r" .*rate limit in (\d+) cycles?",
     [("max_abs_tau", 1, "%.2f"), ("max_abs_tau_joint", 1, "%d"), ("within_torque_limits", None, None),
      ("torque_limited_cycles", 1, "%d"), ("rate_limited_cycles", 1, "%d")]),
    (r"translational: .*; lowest (\S+)\n", [("min_sigma_t", 1, "%.4f")]),
    (r"rotational: .*; lowest (\S+)\n", [("min_sigma_r", 1, "%.4f")]),
    (r"on the table \((\d+) cycles? pressed or sliding\): normal force mean (\S+) N, spread (\S+) N, largest (\S+) N;"
     r" tangential force mean (\S+) N, spread (\S+) N, largest (\S+) N; no contact in (\d+) cycles?",
     [("contact_window_cycles", 1, "%d"), ("normal_force_mean", 1, "%.3f"), ("normal_force_spread", 1, "%.3f"),
      ("normal_force_max", 1, "%.3f"), ("tangential_force_mean", 1, "%.3f"), ("tangential_force_spread", 1, "%.3f"),
      ("tangential_force_max", 1, "%.3f"), ("no_contact_cycles", 1, "%d")]),
    (r"contact: largest force on the tool (\S+) N, .* touched the world in (\d+) cycles?",
     [("max_contact_force", 1, "%.2f"), ("other_contact_cycles", 1, "%d")]),
    (r"simulated in (\d+) cycles? ", [("cycles", 1, "%d")]),
]

# (scenario, halvorn-sim's options, run's arguments): free motion with tracking, and the wipe in
# conditions other than the defaults.
RUNS = [
    ("circle", ["--duration", "3"], {"duration": 3.0}),
    ("wipe", ["--friction", "0.5", "--table-offset", "0.004", "--push-scale", "2"],
     {"friction": 0.5, "table_offset": 0.004, "push_scale": 2.0}),
    ("wipe-force", ["--contact-force", "25", "--duration", "6"], {"contact_force": 25.0, "duration": 6.0}),
]


@pytest.mark.parametrize("scenario,options,arguments", RUNS, ids=[r[0] for r in RUNS])
def test_run_gives_the_figures_of_the_program_summary(sim_program, scenario, options, arguments):
    printed = subprocess.run([sim_program, "--no-log", *options, scenario], capture_output=True, text=True,
                             timeout=120)
    assert printed.returncode == 0, printed.stderr
    metrics = sim.run(scenario, **arguments)
    assert metrics["status"] == "complete" and metrics["all_finite"], metrics
    compared = set()
    for pattern, fields in LINES:
        found = re.search(pattern, printed.stdout)
        if found is None:
            # A line the summary leaves out is a figure the run did not have.
            for name, _, _ in fields:
                if name in ("settled_position_rms", "tracking_position_rms", "normal_force_mean"):
                    assert metrics[name] is None, f"{scenario}: {name} is {metrics[name]}, the summary has no line"
            continue
        for (name, factor, form), text in zip(fields, found.groups()):
            if factor is None:
                assert metrics[name] == (text == "within"), name
            else:
                value = metrics[name] * factor
                assert form % value == text, f"{scenario}: {name} = {value!r} prints {form % value}, summary {text}"
            compared.add(name)
    # The lines that make each run's case were there to compare.
    needed = {"wipe": {"settled_position_max", "normal_force_mean", "tangential_force_max", "max_contact_force"},
              "wipe-force": {"normal_force_mean", "no_contact_cycles"},
              "circle": {"tracking_position_rms", "max_abs_tau", "min_sigma_r"}}[scenario]
    assert needed <= compared, printed.stdout


def test_run_counts_the_relay_switches_the_summary_lists(sim_program):
    printed = subprocess.run([sim_program, "--no-log", "--duration", "3", "singular"], capture_output=True, text=True,
                             timeout=120).stdout
    switches = len(re.findall(r"\b(?:on|off) at \d", printed))
    assert sim.run("singular", duration=3.0)["relay_switches"] == switches, printed


def test_runs_in_threads_at_once_give_the_figures_of_one_alone():
    # run releases the GIL: runs in several threads overlap, each with its own arm and controller.
    cases = [("press", 0.6), ("circle", 0.6)]
    alone = [sim.run(name, duration=duration) for name, duration in cases]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda i: sim.run(cases[i % 2][0], duration=cases[i % 2][1]), range(16)))
    for i, metrics in enumerate(together):
        assert metrics == alone[i % 2], f"run {i} in a thread differs"


def test_a_run_the_host_stops_says_so_in_its_status_only(capfd):
    # Negative damping ratios drive the arm away: the host's runaway bound stops it.
    gains = sim.Scenario("hold").gains
    gains.damping_ratio = np.full(6, -0.5)
    metrics = sim.run("hold", gains=gains)
    assert metrics["status"] == "runaway" and metrics["cycles"] < 4000, metrics
    assert metrics["max_position_error"] > 0.1, metrics
    # No line of its own on the terminal of a sweep that makes thousands of runs.
    assert capfd.readouterr().err == ""


def test_gains_change_the_run():
    soft = sim.Gains()
    soft.stiffness = 0.5 * soft.stiffness
    pushed = sim.run("hold", duration=2.0)
    softer = sim.run("hold", duration=2.0, gains=soft)
    # Half the stiffness, twice the deflection under the same push.
    assert softer["max_position_error"] == pytest.approx(2 * pushed["max_position_error"], rel=0.05)


@pytest.mark.parametrize("arguments,words", [
    ({"scenario": "nowhere"}, "unknown scenario 'nowhere'"),
    ({"scenario": "wipe", "physics": "kdl"}, "needs 'mujoco'"),
    ({"scenario": "hold", "physics": "bullet"}, "physics: unknown physics bullet"),
    ({"scenario": "wipe", "friction": -1.0}, "friction: expected"),
    ({"scenario": "wipe", "table_offset": 0.2}, "table_offset: expected"),
    ({"scenario": "hold", "push_scale": float("nan")}, "push_scale: expected"),
    ({"scenario": "wipe-force", "contact_force": 0.5}, "contact_force: expected"),
    ({"scenario": "hold", "duration": 0.0}, "duration: expected"),
    ({"scenario": "hold", "duration": 100.0}, "duration: expected"),
])
def test_run_refuses_bad_arguments(arguments, words):
    with pytest.raises(ValueError, match=re.escape(words)):
        sim.run(**arguments)
