#!/usr/bin/python3
"""Checks that the sources' includes point the allowed way.

The simulated host's rooms (the folders of sim/) depend on each other one way only, as the table
ROOM_USES says, and none of them reaches into the control model. Outside the controller's own
folders (halvorn/, model/) and the tests, no source includes a model header or names the model's
generated records: hosts read the controller through its wrapper only.

Usage: include_directions.py SOURCE_DIR      check the tree, exit 1 naming every forbidden edge
       include_directions.py --self-test     plant forbidden edges in a scratch tree and check
                                             that each one is found
"""
import os
import re
import sys
import tempfile

# What each room of sim/ may include, besides itself: other rooms, and the project's libraries.
# "" is sim/ itself (the program's main.cpp), which puts the rooms together.
ROOM_USES = {
    "physics": set(),
    "task": {"physics"},
    "realtime": set(),
    "control": {"physics", "task", "halvorn"},
    "report": {"physics", "task", "realtime", "halvorn"},
    "batch": {"physics", "task", "realtime", "report", "control", "halvorn", "tolvek_utils"},
    "live": {"physics", "task", "realtime", "report", "control", "halvorn", "tolvek_utils"},
    "video": {"physics", "task", "realtime", "report", "batch", "halvorn"},
    "": {"physics", "task", "realtime", "report", "control", "batch", "live", "video", "halvorn", "tolvek_utils"},
}
# The project's folders that an include can name; "common" (the export macros) is open to all.
PROJECT_ROOTS = {"sim", "model", "halvorn", "tolvek_utils", "common"}

# Where the model's headers and records may be named: the controller itself and the tests, and the
# benchmark of the model's own numerical kernels.
MODEL_USERS = ("halvorn/", "model/", "tests/", "bench/svd_bench.cpp")
MODEL_RECORDS = re.compile(
    r"\b(halvornModelClass|[A-Za-z]+_halvorn_T|halvorn_(P|B|DW|U|Y|M)\b)|->model->|\.model->")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIPPED_DIRS = {".git", "node_modules", "__pycache__"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def room_of(relative):
    """The room of a file under sim/ ("" for sim/ itself), None outside sim/."""
    parts = relative.split("/")
    if parts[0] != "sim":
        return None
    return parts[1] if len(parts) > 2 else ""


def target_of(include):
    """What an include names: a room of sim/, a project folder, or None (a system or test header)."""
    parts = include.split("/")
    if parts[0] not in PROJECT_ROOTS or len(parts) < 2:
        return None
    if parts[0] == "sim":
        return parts[1] if len(parts) > 2 else ""
    return parts[0]


def check(root):
    problems = []
    for relative, path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        room = room_of(relative)
        model_user = relative.startswith(MODEL_USERS)
        for number, line in enumerate(lines, 1):
            where = f"{relative}:{number}"
            match = INCLUDE.match(line)
            target = target_of(match.group(1)) if match else None
            if target == "model" and not model_user:
                problems.append(f'{where}: includes "{match.group(1)}": only the controller\'s wrapper '
                                f'(halvorn/) and the tests use the model; read it through the wrapper')
                continue
            if room is not None and room not in ROOM_USES:
                problems.append(f"{where}: the room sim/{room}/ has no row in the table of allowed "
                                f"includes ({os.path.basename(__file__)})")
                break
            if room is not None and target is not None and target != room and target != "common":
                if target not in ROOM_USES[room]:
                    allowed = ", ".join(sorted(ROOM_USES[room])) or "nothing else"
                    name = f"sim/{room}/" if room else "sim/"
                    problems.append(f'{where}: includes "{match.group(1)}": {name} may not use {target} '
                                    f"(it may use {allowed})")
            if not model_user and not line.lstrip().startswith("#"):
                found = MODEL_RECORDS.search(line)
                if found:
                    problems.append(f'{where}: names the model\'s "{found.group(0)}": read the controller '
                                    f"through its wrapper's accessors")
    return problems


def self_test():
    """Each planted forbidden edge is reported, by file and include; allowed ones are not."""
    cases = {
        # file: (content, expected fragment of a problem or None when it must pass)
        "sim/physics/bad_arm.cpp": ('#include "sim/live/host.h"\n', 'bad_arm.cpp:1: includes "sim/live/host.h"'),
        "sim/realtime/bad_clock.h": ('#include "sim/report/statistics.h"\n', "sim/realtime/ may not use report"),
        "sim/batch/bad_model.cpp": ('#include "model/halvorn_model.h"\n', 'includes "model/halvorn_model.h"'),
        "sim/live/bad_state.cpp": ("bool on = controller->model->halvorn_DW.relay_mode_t;\n", "names the model's"),
        "python/src/bad_binding.cpp": ("const P_halvorn_T& p = halvornModelClass::halvorn_P;\n", "bad_binding.cpp:1"),
        "sim/newroom/thing.cpp": ("int x;\n", "has no row in the table"),
        "sim/batch/good_host.cpp": ('#include "sim/report/statistics.h"\n#include "halvorn/halvorn_wrapper.h"\n', None),
        "sim/physics/good_arm.cpp": ('#include "sim/physics/physics.h"\n#include <mujoco/mujoco.h>\n', None),
        "tests/model/good_test.cpp": ('#include "model/halvorn_model.h"\nP_halvorn_T p;\n', None),
    }
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for relative, (content, _) in cases.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)
        problems = check(root)
    for relative, (_, expected) in cases.items():
        mine = [p for p in problems if p.startswith(relative + ":")]
        if expected is None and mine:
            failures.append(f"{relative}: an allowed include was reported: {mine}")
        elif expected is not None and not any(expected in p for p in mine):
            failures.append(f"{relative}: the forbidden edge was not reported (expected '{expected}', got {mine})")
    for failure in failures:
        print("self-test FAILED: " + failure)
    if not failures:
        print(f"self-test: all {len(cases)} planted cases judged right")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) point the wrong way")
        return 1
    print("every include points the allowed way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
