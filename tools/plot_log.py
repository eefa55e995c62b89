#!/usr/bin/python3
"""Plots a controller run from its log files into one PNG.

Reads log_halvorn_u.txt (inputs, 136 numbers a line), log_halvorn_y.txt (outputs, 13) and
log_halvorn_p.txt (the 27 gains and limits) of a log directory and draws the desired against the
measured tool position, the six pose-error components and the seven joint torques with their
limits, one cycle of 1 ms per line.

usage: plot_log.py LOG_DIR [-o OUTPUT.png]     (default output: LOG_DIR/halvorn_log.png)
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

CYCLE = 0.001  # s per line
U_COUNT, Y_COUNT, P_COUNT = 136, 13, 27
# Columns of the input line: poses are column-major 4x4, so the translation is at 12 to 14.
DESIRED_POSITION = slice(12, 15)
DESIRED_HOMOGENEOUS_ONE = 15
MEASURED_POSITION = slice(28, 31)
# Columns of the parameter line.
STIFFNESS = slice(0, 6)
DAMPING_RATIO = slice(6, 12)
TORQUE_LIMIT = slice(12, 19)
RATE_LIMIT = slice(19, 26)


def read_numbers(path, count):
    """The lines of a log file as rows of `count` numbers; lines of another length are skipped."""
    rows = []
    skipped = 0
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if len(words) != count:
                skipped += 1
                continue
            try:
                rows.append([float(w) for w in words])
            except ValueError:
                skipped += 1
    if skipped:
        print(f"plot_log.py: {path}: skipped {skipped} line(s) without {count} numbers", file=sys.stderr)
    return np.array(rows, dtype=float).reshape(-1, count)


def load(log_dir):
    u = read_numbers(os.path.join(log_dir, "log_halvorn_u.txt"), U_COUNT)
    y = read_numbers(os.path.join(log_dir, "log_halvorn_y.txt"), Y_COUNT)
    p = read_numbers(os.path.join(log_dir, "log_halvorn_p.txt"), P_COUNT)
    if len(p) == 0:
        raise ValueError("the parameter file has no line of 27 numbers")
    n = min(len(u), len(y))
    u, y = u[:n], y[:n]
    # The controller writes as many lines as it had slots; slots that no cycle filled are all
    # zeros. A recorded desired pose always has the homogeneous 1.
    recorded = np.nonzero(u[:, DESIRED_HOMOGENEOUS_ONE] != 0.0)[0]
    n = recorded[-1] + 1 if len(recorded) else 0
    if n == 0:
        raise ValueError("no recorded cycle in the log files")
    return u[:n], y[:n], p[-1]


def plot(log_dir, output):
    u, y, p = load(log_dir)
    t = np.arange(len(u)) * CYCLE
    tau = y[:, 0:7]
    pose_error = y[:, 7:13]
    limits = p[TORQUE_LIMIT]
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]

    fig, axes = plt.subplots(5, 1, figsize=(12, 15), sharex=True,
                             gridspec_kw={"height_ratios": [1.2, 1, 1, 1, 1]})
    k = p[STIFFNESS]
    fig.suptitle(
        f"{os.path.abspath(log_dir)}: {len(u)} cycles, {t[-1] + CYCLE:.3f} s\n"
        f"stiffness {k[0]:g} {k[1]:g} {k[2]:g} N/m, {k[3]:g} {k[4]:g} {k[5]:g} Nm/rad (at the end of the run); "
        f"damping ratio {p[DAMPING_RATIO][0]:g}; rate limit {p[RATE_LIMIT][0]:g} Nm/s",
        fontsize=10)

    ax = axes[0]
    for i, name in enumerate("xyz"):
        ax.plot(t, u[:, DESIRED_POSITION][:, i], "--", color=colours[i], lw=1.2, label=f"{name} desired")
        ax.plot(t, u[:, MEASURED_POSITION][:, i], "-", color=colours[i], lw=0.9, label=f"{name} measured")
    ax.set_ylabel("tool position [m]")
    ax.set_title("desired (dashed) and measured (solid) position, base frame", fontsize=10)
    ax.legend(ncol=3, fontsize=8, loc="best")

    ax = axes[1]
    for i, name in enumerate("xyz"):
        ax.plot(t, 1e3 * pose_error[:, i], color=colours[i], lw=0.9, label=f"along {name}")
    ax.set_ylabel("translation [mm]")
    ax.set_title("pose error (controller output, desired tool axes), translational part", fontsize=10)
    ax.legend(ncol=3, fontsize=8, loc="best")

    ax = axes[2]
    for i, name in enumerate("xyz"):
        ax.plot(t, pose_error[:, 3 + i], color=colours[3 + i], lw=0.9, label=f"about {name}")
    ax.set_ylabel("rotation [rad]")
    ax.set_title("pose error (controller output, desired tool axes), rotational part", fontsize=10)
    ax.legend(ncol=3, fontsize=8, loc="best")

    for ax, joints in ((axes[3], range(0, 4)), (axes[4], range(4, 7))):
        columns = list(joints)
        for j in joints:
            ax.plot(t, tau[:, j], color=colours[j], lw=0.9, label=f"joint {j + 1}")
        finite = tau[:, columns][np.isfinite(tau[:, columns])]
        peak = np.abs(finite).max() if finite.size else 0.0
        span = max(1.15 * peak, 1.0)
        group_limits = sorted({limits[j] for j in joints})
        limit_text = "/".join(f"{x:g}" for x in group_limits)
        if max(group_limits) <= 1.5 * span:
            # The limits are drawn when they fit a scale on which the torques can still be read.
            span = max(span, 1.05 * max(group_limits))
            for limit in group_limits:
                ax.axhline(limit, color="0.3", ls=":", lw=1.0)
                ax.axhline(-limit, color="0.3", ls=":", lw=1.0)
            note = f"dotted: limits ±{limit_text} Nm"
        else:
            note = f"limits ±{limit_text} Nm, off the scale"
        ax.set_ylim(-span, span)
        ax.set_ylabel("torque [Nm]")
        ax.set_title(f"torque commands, joints {joints[0] + 1}-{joints[-1] + 1} ({note}); largest |tau| {peak:.2f} Nm",
                     fontsize=10)
        ax.legend(ncol=4, fontsize=8, loc="upper right")

    # A run that the host stopped ends with a non-finite command: mark it.
    bad = np.nonzero(~np.isfinite(tau).all(axis=1))[0]
    if len(bad):
        for ax in axes:
            ax.axvline(t[bad[0]], color="red", lw=1.2)
        axes[3].text(t[bad[0]], 0.0, f" non-finite torque at {t[bad[0]]:.3f} s", color="red", fontsize=9,
                     va="center", ha="right")
    axes[-1].set_xlabel("time [s]")

    for ax in axes:
        ax.grid(True, lw=0.3)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(output, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description="Plot a controller run from its log files into one PNG.")
    parser.add_argument("log_dir", help="directory with log_halvorn_u.txt, log_halvorn_y.txt and log_halvorn_p.txt")
    parser.add_argument("-o", "--output", help="PNG to write (default: LOG_DIR/halvorn_log.png)")
    args = parser.parse_args()
    output = args.output or os.path.join(args.log_dir, "halvorn_log.png")
    try:
        plot(args.log_dir, output)
    except (OSError, ValueError) as error:
        print(f"plot_log.py: {error}", file=sys.stderr)
        return 1
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
