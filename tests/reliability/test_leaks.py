"""Leaks: every success path and every error path, repeated, leaves the traced
memory, the C heap, the number of objects the collector knows and the
reference counts of the class and of the argument objects where they were.
Each path runs in a fresh interpreter (leak_run.py); all of them run at once."""

from __future__ import annotations

import ast
import json
import subprocess
import sys
from pathlib import Path

import pytest

from harness import SMALLER_LOOPS, record

RUN = Path(__file__).with_name("leak_run.py")
ITERATIONS = 10_000 if SMALLER_LOOPS else 100_000
CONTROL = "control: keeps an object per call"

# A leak of one block per call, even every tenth call, is far above these:
# the smallest block is 16 bytes.
# CPython 3.13's own noise on the paths that print a traceback each call
# reaches 5 KiB over 100,000 calls, and does not grow with their number.
TRACED_SLACK = 16 * 1024
HEAP_SLACK = 64 * 1024
# The collector's count may differ by one or two objects that the interpreter
# makes once, on a later collection (keyword calls show one); a per-call leak
# is tens of thousands.
OBJECTS_SLACK = 2


def path_names() -> list[str]:
    """The keys of the table at the top of leak_run.py, read without running it."""
    tree = ast.parse(RUN.read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", None) == "PATHS":
            return [key.value for key in node.value.keys]
    raise AssertionError("no PATHS table in leak_run.py")


PATHS = path_names()
RUNS: dict[str, subprocess.Popen[str]] = {}


@pytest.fixture(scope="module")
def runs():
    """Starts every leak run at once; each test then waits for its own."""
    for name in PATHS:
        RUNS[name] = subprocess.Popen(
            [sys.executable, str(RUN), name, str(ITERATIONS)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            stdin=subprocess.DEVNULL,
        )
    yield RUNS
    for process in RUNS.values():
        if process.poll() is None:
            process.kill()
        process.wait()


def result(runs, name):
    out, err = runs[name].communicate(timeout=900)
    assert runs[name].returncode == 0, err
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("name", [n for n in PATHS if n != CONTROL])
def test_path_leaves_nothing_behind(runs, name):
    grown = result(runs, name)
    assert grown["refcounts"] == {n: 0 for n in grown["refcounts"]}, grown
    assert abs(grown["objects"]) <= OBJECTS_SLACK, grown
    assert grown["traced"] < TRACED_SLACK, grown
    assert grown["heap"] < HEAP_SLACK, grown
    record(
        "leaks",
        f"{len(PATHS) - 1} call paths x {ITERATIONS} repetitions each after warm-up, "
        "traced memory, C heap, collector's objects and reference counts flat",
    )


def test_the_gauge_sees_a_leak(runs):
    grown = result(runs, CONTROL)
    assert grown["objects"] >= ITERATIONS and grown["traced"] > ITERATIONS * 16, grown
