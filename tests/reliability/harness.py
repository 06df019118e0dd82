"""Helpers of the reliability suite: fresh interpreters, figures, and the
internal-failure exception as users meet it.

TEVRIN_SANITIZED=1 (set by the sanitizer step of CI, which re-runs the whole
suite against an instrumented build) makes the heaviest loops smaller, and so
does TEVRIN_QUICK=1, for a re-run whose point is not the figures (the suite run
from the sdist, after the full-size run over the same sources).
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

SANITIZED = os.environ.get("TEVRIN_SANITIZED") == "1"
QUICK = os.environ.get("TEVRIN_QUICK") == "1"
SMALLER_LOOPS = SANITIZED or QUICK

# Figures recorded by the tests, printed by pytest_terminal_summary.
FIGURES: dict[str, str] = {}


def record(topic: str, text: str) -> None:
    FIGURES[topic] = text


def child(code: str, *args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter of this one, with this environment
    (PYTHONPATH, sanitizer preloads), and returns what it did."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def children(jobs, run):
    """Runs run(job) for every job, several fresh interpreters at a time."""
    workers = max(2, min(16, (os.cpu_count() or 2)))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run, jobs))


def catch_internal_failure():
    """An instance of tevrin_runtime.InternalFailure, made the only way a user
    meets one: a step() whose result list cannot be allocated."""
    import _testcapi

    import tevrin_envs

    env = tevrin_envs.FirstEnv()
    # The list's item array is always a fresh allocation, so failing the next
    # allocation alone fails PyList_New, whatever the free lists hold.
    for _ in range(2):
        gc.collect()
        _testcapi.set_nomemory(0, 1)
        try:
            env.step(1)
        except BaseException as caught:  # noqa: BLE001 - the class is what we are after
            failure = caught
        else:
            failure = None
        finally:
            _testcapi.remove_mem_hooks()
        if failure is not None and type(failure).__name__ == "InternalFailure":
            return failure
    raise AssertionError(f"no InternalFailure from a step() without memory: {failure!r}")
