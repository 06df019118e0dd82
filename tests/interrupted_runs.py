"""Ctrl-C scenarios run in a fresh interpreter, watched for a stall."""

from __future__ import annotations

import subprocess
import sys
import textwrap


def run_interrupted(code: str, *, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """Runs a Ctrl-C scenario in a fresh interpreter. One run of such a test
    once outlasted its time limit in a CI run (and never in 60 runs since):
    a run still going after `timeout` / 2 prints every thread's stack
    (faulthandler) and ends, and the scenario runs once more, so that a rare
    stall shows its stacks in the output without failing the suite."""
    watched = f"import faulthandler\nfaulthandler.dump_traceback_later({timeout / 2:.0f}, exit=True)\n"
    watched += textwrap.dedent(code)

    def run() -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-c", watched], capture_output=True, text=True, timeout=timeout)

    result = run()
    if result.returncode != 0 and "Timeout (" in result.stderr:
        print("a stalled run, and its threads' stacks:\n" + result.stderr)
        result = run()
    return result
