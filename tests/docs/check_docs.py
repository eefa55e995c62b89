#!/usr/bin/python3
"""Checks the project's markdown pages against the files and the programs they describe.

  check_docs.py links ROOT
      every link between the pages (README.md, CHANGELOG.md, docs/*.md) names a file that exists,
      and every #anchor a heading of its page (GitHub's anchors)
  check_docs.py commands ROOT BUILD_DIR [--python]
      runs every shell block marked "sh checked" (with --python also "sh checked python") in a
      scratch copy of the tree whose build/release is BUILD_DIR; each must exit with 0, and the
      "text output" block that follows it, if any, must find each of its lines in the output
      ("..." stands for anything within a line)
  check_docs.py costs ROOT BUILD_DIR
      the log files' figures of docs/host.md, measured on runs of the simulated host

Exits 1 with one line per fault.
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

FENCE = re.compile(r"^(```+|~~~+)(.*)$")
LINK = re.compile(r"!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def pages(root):
    found = [root / "README.md", root / "CHANGELOG.md"]
    found += sorted((root / "docs").glob("*.md"))
    return [p for p in found if p.exists()]


def prose_lines(text):
    """The lines outside fenced code blocks, with their numbers."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line.strip())
        if match:
            if fence is None:
                fence = match.group(1)[0] * 3
                continue
            if line.strip().startswith(fence):
                fence = None
                continue
        if fence is None:
            yield number, line


def slug(heading):
    """GitHub's anchor of a heading: lower case, markup and punctuation dropped, spaces to hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text, flags=re.UNICODE)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    result = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def check_links(root):
    faults = []
    anchor_cache = {}
    for page in pages(root):
        for number, line in prose_lines(page.read_text(encoding="utf-8")):
            line = re.sub(r"`[^`]*`", "", line)  # inline code holds no links
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, https:, mailto:
                where = f"{page.relative_to(root)}:{number}"
                path_part, _, anchor = target.partition("#")
                file = (page.parent / path_part).resolve() if path_part else page
                if not file.exists():
                    faults.append(f"{where}: dangling link {target}: no file {path_part}")
                    continue
                if not anchor:
                    continue
                if file.suffix != ".md":
                    faults.append(f"{where}: link {target}: an anchor into a file that is not a page")
                    continue
                if file not in anchor_cache:
                    anchor_cache[file] = anchors(file)
                if anchor not in anchor_cache[file]:
                    faults.append(f"{where}: dangling anchor {target}: no heading #{anchor} in {path_part or page.name}")
    return faults


def blocks(path):
    """The fenced blocks of a page: (first line number, info string, text)."""
    lines = path.read_text(encoding="utf-8").split("\n")
    result = []
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i].strip())
        if match:
            fence = match.group(1)
            start = i
            i += 1
            body = []
            while i < len(lines) and not lines[i].strip().startswith(fence):
                body.append(lines[i])
                i += 1
            result.append((start + 1, match.group(2).strip(), "\n".join(body), i))
        i += 1
    return result, lines


def expected_matches(expected, output):
    """Each expected line matches some line of the output ('...' matches anything within a line);
    the first that does not, or None. Order is not checked: standard output and standard error
    reach the pipes each at its own pace."""
    out = output.split("\n")
    for want in [line for line in expected.split("\n") if line.strip()]:
        pattern = re.compile(".*".join(re.escape(part) for part in want.split("...")))
        if not any(pattern.search(line) for line in out):
            return want
    return None


def scratch_tree(root, build_dir):
    """A scratch directory that looks like the repository root, with build/release = build_dir."""
    scratch = Path(tempfile.mkdtemp(prefix="halvorn-docs-"))
    for entry in root.iterdir():
        if entry.name not in ("build", "logs", ".git"):
            (scratch / entry.name).symlink_to(entry)
    (scratch / "build").mkdir()
    (scratch / "build" / "release").symlink_to(Path(build_dir).resolve())
    return scratch


def check_commands(root, build_dir, python):
    faults = []
    scratch = scratch_tree(root, build_dir)
    ran = 0
    for page in pages(root):
        found, lines = blocks(page)
        for index, (number, info, text, end) in enumerate(found):
            words = info.split()
            if not words or words[0] != "sh" or "checked" not in words[1:]:
                continue
            if "python" in words[1:] and not python:
                continue
            where = f"{page.relative_to(root)}:{number}"
            expected = None
            if index + 1 < len(found):
                next_number, next_info, next_text, _ = found[index + 1]
                between = lines[end + 1 : next_number - 1]
                if next_info.split() == ["text", "output"] and not any(l.strip() for l in between):
                    expected = next_text
            try:
                run = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=scratch, capture_output=True,
                                     text=True, timeout=300)
            except subprocess.TimeoutExpired:
                faults.append(f"{where}: timed out after 300 s:\n{text}")
                continue
            ran += 1
            output = run.stdout + run.stderr
            if run.returncode != 0:
                faults.append(f"{where}: exit status {run.returncode}:\n{text}\n--- output:\n{output}")
                continue
            if expected is not None:
                missing = expected_matches(expected, output)
                if missing is not None:
                    faults.append(f"{where}: wrong answer: no line matches '{missing}':\n{text}\n--- output:\n{output}")
    subprocess.run(["rm", "-rf", str(scratch)], check=False)
    if ran == 0:
        faults.append("no block marked 'sh checked' was found: the pages' commands are not checked")
    return faults


def run_measured(arguments):
    """Runs a program; its exit status and its peak resident memory in bytes."""
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024


def figure(text, pattern, what):
    match = re.search(pattern, text)
    if not match:
        raise LookupError(f"docs/host.md does not state {what} (looked for /{pattern}/)")
    return float(match.group(1))


def check_costs(root, build_dir):
    text = re.sub(r"\s+", " ", (root / "docs" / "host.md").read_text(encoding="utf-8"))
    try:
        per_sample = figure(text, r"\*\*(\d+) bytes per sample\*\*", "the bytes per sample")
        per_second = figure(text, r"about \*\*([\d.]+) MB per second\*\* in all", "the log text per second")
    except LookupError as error:
        return [str(error)]
    sim = str(Path(build_dir) / "sim" / "halvorn-sim")
    faults = []
    with tempfile.TemporaryDirectory(prefix="halvorn-costs-") as scratch:
        # Two runs of the demo that differ by 20000 cycles: the controller's buffers (n_samples is
        # the run's cycles) account for the difference in peak memory. Runs of a few seconds have a
        # peak that does not yet grow in proportion (against a 2 s run the difference came out 7 to
        # 13 % short), so the shorter run takes 6 s.
        short_status, short_rss = run_measured([sim, "--log-dir", f"{scratch}/short", "--duration", "6", "demo"])
        long_status, long_rss = run_measured([sim, "--log-dir", f"{scratch}/long", "--duration", "26", "demo"])
        if short_status != 0 or long_status != 0:
            return [f"refused: halvorn-sim demo ended with {short_status} and {long_status}"]
        measured = (long_rss - short_rss) / 20000
        # The simulated host keeps 8 bytes of step time per cycle beside the controller's buffers;
        # the peak resident size varies by a few kilobytes from run to run.
        if not 0.95 * per_sample <= measured <= 1.05 * per_sample + 8:
            faults.append(f"wrong answer: docs/host.md says {per_sample:.0f} bytes per sample, a run took {measured:.0f}")
        # Without logs the simulated host asks the controller for no buffers: what grows with the
        # run is its own 8 bytes of step time per cycle.
        quiet_short = run_measured([sim, "--no-log", "--duration", "6", "demo"])
        quiet_long = run_measured([sim, "--no-log", "--duration", "26", "demo"])
        if quiet_short[0] != 0 or quiet_long[0] != 0:
            return faults + [f"refused: halvorn-sim --no-log demo ended with {quiet_short[0]} and {quiet_long[0]}"]
        quiet = (quiet_long[1] - quiet_short[1]) / 20000
        if quiet > 0.1 * per_sample:
            faults.append(f"wrong answer: a run without logs took {quiet:.0f} bytes per cycle, as if it had log buffers")
        written = sum((Path(scratch) / "long" / name).stat().st_size for name in ("log_halvorn_u.txt", "log_halvorn_y.txt"))
        rate = written / 26 / 1e6
        if abs(rate - per_second) > 0.1 * per_second:
            faults.append(f"wrong answer: docs/host.md says {per_second} MB per second of log text, the demo wrote {rate:.2f}")
    return faults


def main(argv):
    if len(argv) < 3 or argv[1] not in ("links", "commands", "costs"):
        print(__doc__.strip())
        return 2
    root = Path(argv[2]).resolve()
    if argv[1] == "links":
        faults = check_links(root)
    elif argv[1] == "commands":
        faults = check_commands(root, argv[3], "--python" in argv[4:])
    else:
        faults = check_costs(root, argv[3])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
