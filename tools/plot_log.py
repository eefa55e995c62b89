#!/usr/bin/python3
"""Plots a controller run from its log files into one PNG.

Reads log_halvorn_u.txt (inputs, 136 numbers a line), log_halvorn_y.txt (outputs, 13) and
log_halvorn_p.txt (the 27 gains and limits) of a log directory and draws the desired against the
measured tool position, the six pose-error components and the seven joint torques with their
limits, one cycle of 1 ms per line. When the directory holds the simulated host's
halvorn_sim_timeline.txt, the scenario's phases and the stiffness changes are marked too; when it
holds halvorn_sim_contact.txt (a run on the MuJoCo arm), a panel shows the normal and tangential
contact force on the tool, with mu x normal of the run's friction beside them.

usage: plot_log.py LOG_DIR [-o OUTPUT.png]     (default output: LOG_DIR/halvorn_log.png)

The output is always a PNG, written under exactly the name given (its folder is created); a name
with another extension (.svg, .pdf, ...) is refused. The path is printed on standard output, what
was marked and drawn on standard error.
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
TIMELINE_FILE = "halvorn_sim_timeline.txt"
# time, force (3), torque about the tool centre point (3), number of contact points, normal force,
# tangential force (the last two are missing in the files of older runs)
CONTACT_FILE, CONTACT_COUNT, CONTACT_COUNT_OLD = "halvorn_sim_contact.txt", 10, 8


class UsageError(Exception):
    """A command line that names something the tool does not write."""


def read_friction(log_dir):
    """The friction coefficient of a simulated run's world, None when the timeline has none."""
    path = os.path.join(log_dir, TIMELINE_FILE)
    if not os.path.exists(path):
        return None
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if words[:1] == ["friction"] and len(words) == 2:
                try:
                    return float(words[1])
                except ValueError:
                    return None
    return None


def read_timeline(log_dir):
    """The phases (begin, end, name) and stiffness changes (time, six values) of a simulated run,
    empty when the directory has no timeline file."""
    phases, changes = [], []
    path = os.path.join(log_dir, TIMELINE_FILE)
    if not os.path.exists(path):
        return phases, changes
    with open(path, encoding="ascii") as f:
        for line in f:
            words = line.split()
            try:
                if words[:1] == ["phase"] and len(words) == 4:
                    phases.append((float(words[1]), float(words[2]), words[3]))
                elif words[:1] == ["stiffness"] and len(words) == 8:
                    changes.append((float(words[1]), [float(w) for w in words[2:]]))
            except ValueError:
                continue
    return phases, changes


def mark_timeline(axes, phases, changes, t_end):
    """Phase boundaries as grey lines with the phase's name on the top panel; each change of the
    stiffness after the start as a dashed line with the new translational stiffness."""
    top = axes[0]
    marked_phases = [ph for ph in phases if ph[0] < t_end]
    for begin, _end, name in marked_phases:
        for ax in axes:
            ax.axvline(begin, color="0.55", lw=0.9)
        top.text(begin, 1.0, f" {name}", transform=top.get_xaxis_transform(), va="bottom", ha="left", fontsize=8,
                 color="0.3")
    marked_changes = [c for c in changes[1:] if c[0] < t_end]
    for time, k in marked_changes:
        for ax in axes:
            ax.axvline(time, color="tab:purple", ls="--", lw=0.9)
        top.text(time, 0.02, f" k {k[0]:g} N/m, {k[3]:g} Nm/rad", transform=top.get_xaxis_transform(), va="bottom",
                 ha="left", fontsize=7, color="tab:purple", rotation=90)
    return len(marked_phases), len(marked_changes)


def check_output(output):
    """Refuses a name whose extension asks for another format than PNG."""
    extension = os.path.splitext(output)[1].lower()
    if extension not in ("", ".png"):
        raise UsageError(f"{output}: writes PNG only, not {extension[1:]}; name the output .png")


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


def read_contact(log_dir):
    """The contact file's rows, or None when the directory has none. The rows of an older run,
    without the normal and tangential force, get them from the force along the base z axis (the
    table's normal) and in the plane across it."""
    path = os.path.join(log_dir, CONTACT_FILE)
    if not os.path.exists(path):
        return None
    with open(path, encoding="ascii") as f:
        first = f.readline().split()
    if len(first) == CONTACT_COUNT_OLD:
        old = read_numbers(path, CONTACT_COUNT_OLD)
        return np.column_stack([old, old[:, 3], np.hypot(old[:, 1], old[:, 2])])
    return read_numbers(path, CONTACT_COUNT)


def plot_contact(ax, contact, colours, friction):
    """The normal and the tangential force on the tool, mu x normal beside them, the magnitude of
    the force, and the number of contacts."""
    t = contact[:, 0]
    normal, tangential = contact[:, 8], contact[:, 9]
    ax.plot(t, normal, color=colours[0], lw=0.9, label="normal")
    ax.plot(t, tangential, color=colours[1], lw=0.9, label="tangential")
    if friction:
        ax.plot(t, friction * normal, color=colours[1], lw=0.8, ls=":", label=f"{friction:g} x normal (friction)")
    ax.plot(t, np.linalg.norm(contact[:, 1:4], axis=1), color="black", lw=0.6, ls="--", label="|force|")
    ax.set_ylabel("contact force [N]")
    peak = np.linalg.norm(contact[:, 1:4], axis=1).max() if len(contact) else 0.0
    world = "frictionless" if not friction else f"friction {friction:g}"
    ax.set_title(f"contact force on the tool, {world} (largest {peak:.2f} N; "
                 f"contact in {int(np.count_nonzero(contact[:, 7]))} cycles)", fontsize=10)
    ax.legend(ncol=4, fontsize=8, loc="best")


def plot(log_dir, output):
    u, y, p = load(log_dir)
    t = np.arange(len(u)) * CYCLE
    tau = y[:, 0:7]
    pose_error = y[:, 7:13]
    limits = p[TORQUE_LIMIT]
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    contact = read_contact(log_dir)
    panels = 5 if contact is None else 6

    fig, axes = plt.subplots(panels, 1, figsize=(12, 3 * panels), sharex=True,
                             gridspec_kw={"height_ratios": [1.2] + [1] * (panels - 1)})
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

    drawn_limits = []
    for ax, joints in ((axes[3], range(0, 4)), (axes[4], range(4, 7))):
        columns = list(joints)
        for j in joints:
            ax.plot(t, tau[:, j], color=colours[j], lw=0.9, label=f"joint {j + 1}")
        finite = tau[:, columns][np.isfinite(tau[:, columns])]
        peak = np.abs(finite).max() if finite.size else 0.0
        span = max(1.15 * peak, 1.0)
        # A non-finite limit removes that limit in the controller: there is nothing to draw.
        finite_limits = [abs(limits[j]) for j in joints if np.isfinite(limits[j])]
        # The limits are drawn when they fit a scale on which the torques can still be read.
        readable = [x for x in finite_limits if x <= 4.0 * span]
        if readable:
            span = max(span, 1.05 * max(readable))
        notes = []
        for j in joints:
            limit = limits[j]
            if not np.isfinite(limit):
                notes.append(f"{j + 1}: none")
            elif abs(limit) <= span:
                ax.axhline(abs(limit), color=colours[j], ls=":", lw=1.2)
                ax.axhline(-abs(limit), color=colours[j], ls=":", lw=1.2)
                drawn_limits.append(j + 1)
                notes.append(f"{j + 1}: ±{abs(limit):g}")
            else:
                notes.append(f"{j + 1}: ±{abs(limit):g} off the scale")
        ax.set_ylim(-span, span)
        ax.set_ylabel("torque [Nm]")
        ax.set_title(f"torque commands, joints {joints[0] + 1}-{joints[-1] + 1}; dotted: limits drawn "
                     f"(joint {', '.join(notes)} Nm); largest |tau| {peak:.2f} Nm", fontsize=10)
        ax.legend(ncol=4, fontsize=8, loc="upper right")

    if contact is not None:
        plot_contact(axes[5], contact, colours, read_friction(log_dir))

    # A run that the host stopped ends with a non-finite command: mark it.
    bad = np.nonzero(~np.isfinite(tau).all(axis=1))[0]
    if len(bad):
        for ax in axes:
            ax.axvline(t[bad[0]], color="red", lw=1.2)
        axes[3].text(t[bad[0]], 0.0, f" non-finite torque at {t[bad[0]]:.3f} s", color="red", fontsize=9,
                     va="center", ha="right")
    axes[-1].set_xlabel("time [s]")
    phases, changes = read_timeline(log_dir)
    n_phases, n_changes = mark_timeline(axes, phases, changes, t[-1] + CYCLE)

    for ax in axes:
        ax.grid(True, lw=0.3)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    folder = os.path.dirname(output)
    if folder:
        os.makedirs(folder, exist_ok=True)
    # The format is named: savefig would otherwise add ".png" to a name without an extension.
    fig.savefig(output, dpi=100, format="png")
    plt.close(fig)
    drawn = ", ".join(str(j) for j in drawn_limits) if drawn_limits else "none"
    print(f"plot_log.py: marked {n_phases} phase(s) and {n_changes} stiffness change(s); "
          f"torque limits drawn for joints: {drawn}"
          f"{'' if contact is None else '; contact force drawn'}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description="Plot a controller run from its log files into one PNG.")
    parser.add_argument("log_dir", help="directory with log_halvorn_u.txt, log_halvorn_y.txt and log_halvorn_p.txt")
    parser.add_argument("-o", "--output",
                        help="PNG to write under exactly this name, folder created (default: LOG_DIR/halvorn_log.png)")
    args = parser.parse_args()
    output = args.output or os.path.join(args.log_dir, "halvorn_log.png")
    try:
        check_output(output)
        plot(args.log_dir, output)
    except UsageError as error:
        print(f"plot_log.py: {error}", file=sys.stderr)
        return 2
    except (OSError, ValueError) as error:
        print(f"plot_log.py: {error}", file=sys.stderr)
        return 1
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
