"""Runs the benchmark runners and the reliability suite, and writes what each
printed into docs/results/, where the documentation includes it: no figure of
the docs is typed by hand.

    python docs/figures.py wallclock callgrind      # the runs named
    python docs/figures.py --list                   # what each name runs

Each run's output goes to the terminal as it comes (the runners say what they
are doing), and then into docs/results/NAME.md: a line saying where the
figures come from (the command, the commit, the machine's cores and load, the
date), the Markdown tables the run printed, and its whole output. Charts are
written by the runners themselves into docs/results/. The interpreter that
runs this script runs the runners: give it the venv that has what they need
(the bench extra; gym, train or rllib for the runs that say so).

`--readme NAME` then copies the first table of docs/results/NAME.md into
README.md, between the `<!-- results: NAME -->` and `<!-- /results -->`
lines; the docs test checks that the two stay the same.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import queue
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "docs" / "results"

# name: (what the run needs, its command after the interpreter)
RUNS: dict[str, tuple[str, list[str]]] = {
    "callgrind": ("bench, gym; valgrind", ["benchmarks/callgrind.py", "--markdown"]),
    "wallclock": (
        "bench, gym",
        ["benchmarks/wallclock.py", "--markdown", "--chart", "docs/results/wallclock.png"],
    ),
    "memory": ("bench, gym", ["benchmarks/memory.py", "--no-build"]),
    "vector_sweep": (
        "gym, train, matplotlib",
        ["benchmarks/vector_sweep.py", "--chart", "docs/results/vector_sweep.png"],
    ),
    "vector_callgrind": ("gym; valgrind", ["benchmarks/vector_sweep.py", "--callgrind", "1", "32", "64", "512"]),
    "sb3_ppo_rate": ("gym, train", ["benchmarks/sb3_ppo_rate.py"]),
    "sb3_ppo_rate_subproc": ("gym, train", ["benchmarks/sb3_ppo_rate.py", "--vec", "subproc"]),
    "rllib_scaling": ("rllib", ["benchmarks/rllib_scaling.py"]),
    "rllib_scaling_64": ("rllib", ["benchmarks/rllib_scaling.py", "--envs-per-runner", "64", "--steps", "16000"]),
    "box2d_sweep": ("gym, box2d", ["benchmarks/box2d_sweep.py"]),
    "box2d_equivalence": ("gym, box2d", ["benchmarks/box2d_equivalence.py"]),
    "train_lunar_lander": ("gym, train, box2d", ["examples/train_classic.py", "--env", "LunarLander-v3"]),
    "reliability": ("test", ["-m", "pytest", "-p", "no:cacheprovider", "-q", "tests/reliability"]),
    "toy_text_sweep": ("gym", ["benchmarks/toy_text_sweep.py"]),
    # --args "BUILD_BEFORE BUILD_AFTER": two builds' folders, side by side.
    "batch_callgrind": ("gym; valgrind", ["benchmarks/batch_callgrind.py"]),
}

HEARTBEAT_S = 10.0
TABLE_ROW = re.compile(r"^\|.*\|\s*$")
# Ray colours the lines its workers print; the pages show plain text.
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
README_REGION = re.compile(r"(<!-- results: (?P<name>\w+) -->\n)(?P<body>.*?)(<!-- /results -->)", re.DOTALL)


def tables(output: str) -> list[str]:
    """The Markdown tables of a run's output, each as one block of rows."""
    found: list[list[str]] = []
    previous = False
    for line in output.splitlines():
        row = bool(TABLE_ROW.match(line))
        if row:
            if not previous:
                found.append([])
            found[-1].append(line.rstrip())
        previous = row
    # A table has its header, its rule and at least one row.
    return ["\n".join(rows) for rows in found if len(rows) >= 3]


def reliability_figures(output: str) -> list[str]:
    """The reliability suite's figures section, as one table."""
    rows = []
    for line in output.splitlines():
        topic, _, figure = line.partition(": ")[2].partition(": ") if line.startswith("reliability: ") else ("", "", "")
        if topic:
            rows.append(f"| {topic} | {figure.strip()} |")
    return ["| what | tried |\n|---|---|\n" + "\n".join(rows)] if rows else []


def git(*args: str) -> str:
    try:
        return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


# What the figures depend on: the code measured, the runners, the build.
MEASURED = ["src", "python", "benchmarks", "tests/reliability", "CMakeLists.txt"]


def checkout() -> str:
    """The last commit that changed what the figures depend on (a commit of
    the code measured, which a rebase of later documentation commits leaves
    as it is), and whether the work tree has changes beyond it."""
    commit = git("log", "-1", "--format=%h", "--abbrev=12", "--", *MEASURED) or "unknown"
    if git("status", "--porcelain", "--untracked-files=no", "--", *MEASURED):
        commit += " with uncommitted changes"
    return commit


def provenance(command: list[str], commit: str, load_before: tuple[float, ...], seconds: float) -> str:
    load_after = os.getloadavg()
    cores = len(os.sched_getaffinity(0))
    when = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
    shown = " ".join(["python", *command])
    return (
        f"From one run of `{shown}` on the code of commit {commit}, {when}, {seconds:.0f} s; "
        f"{cores} of the machine's {os.cpu_count()} cores, load average "
        f"{load_before[0]:.1f} at the start and {load_after[0]:.1f} at the end; "
        f"CPython {platform.python_version()}, {platform.machine()}."
    )


def run(name: str, extra: list[str]) -> None:
    command = RUNS[name][1] + extra
    print(f"=== {name}: {sys.executable} {' '.join(command)}", flush=True)
    load_before = os.getloadavg()
    commit = checkout()
    started = time.monotonic()
    process = subprocess.Popen(
        [sys.executable, *command], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1
    )
    assert process.stdout is not None
    # Some runners are silent for minutes (valgrind runs, timing rounds):
    # a line at least every ten seconds says that the run goes on.
    arrived: queue.Queue[str | None] = queue.Queue()
    threading.Thread(target=lambda: [*map(arrived.put, process.stdout), arrived.put(None)], daemon=True).start()
    lines = []
    last = time.monotonic()
    while True:
        try:
            line = arrived.get(timeout=HEARTBEAT_S)
        except queue.Empty:
            print(f"... {name} still running, {time.monotonic() - last:.0f} s since its last line", flush=True)
            continue
        if line is None:
            break
        last = time.monotonic()
        sys.stdout.write(line)
        sys.stdout.flush()
        lines.append(line)
    status = process.wait()
    output = ANSI_ESCAPE.sub("", "".join(lines))
    if status != 0:
        sys.exit(f"{name} failed (exit status {status}); docs/results/{name}.md left as it was")
    found = reliability_figures(output) if name == "reliability" else tables(output)
    header = provenance(command, commit, load_before, time.monotonic() - started)
    body = [f"<!-- Written by docs/figures.py from one run; run it again rather than edit this file. -->\n\n{header}"]
    body += found
    if found:
        indented = "\n".join(("    " + line).rstrip() for line in output.rstrip().splitlines())
        body.append(f'??? note "The whole output of that run"\n\n    ```text\n{indented}\n    ```')
    else:
        body.append(f"```text\n{output.rstrip()}\n```")
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{name}.md").write_text("\n\n".join(body) + "\n")
    print(f"=== {name}: wrote docs/results/{name}.md ({len(found)} table(s))", flush=True)


def put_in_readme(name: str) -> None:
    """Copies the first table of docs/results/NAME.md, and the line saying
    where it comes from, into README.md's region for it."""
    written = (RESULTS / f"{name}.md").read_text()
    header = next(part for part in written.split("\n\n") if part.startswith("From one run"))
    found = tables(written)
    if not found:
        sys.exit(f"docs/results/{name}.md holds no table for the README")
    readme = ROOT / "README.md"
    text, _ = README_REGION.subn(
        lambda match: (
            f"{match.group(1)}{found[0]}\n\n{header}\n{match.group(4)}" if match["name"] == name else match.group(0)
        ),
        readme.read_text(),
    )
    if f"<!-- results: {name} -->" not in text:
        sys.exit(f"README.md has no <!-- results: {name} --> region")
    readme.write_text(text)
    print(f"=== {name}: its first table is now in README.md", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("names", nargs="*", metavar="NAME", help=", ".join(RUNS))
    parser.add_argument("--list", action="store_true", help="say what each name runs, and what it needs")
    parser.add_argument("--readme", metavar="NAME", help="copy docs/results/NAME.md's first table into README.md")
    parser.add_argument("--args", default="", help="more arguments for every runner (--quick, say)")
    args = parser.parse_args()
    if args.list or not (args.names or args.readme):
        for name, (needs, command) in RUNS.items():
            print(f"{name:22} python {' '.join(command)}    (needs {needs})")
        return
    unknown = [name for name in args.names if name not in RUNS]
    if unknown:
        parser.error(f"no run named {', '.join(unknown)}; --list says which there are")
    for name in args.names:
        run(name, args.args.split())
    if args.readme:
        put_in_readme(args.readme)


if __name__ == "__main__":
    main()
