"""Ctrl-C scenarios run in a fresh interpreter."""

from __future__ import annotations

import subprocess
import sys
import textwrap


def run_interrupted(code: str, *, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """Runs a Ctrl-C scenario in a fresh interpreter, with Python's own
    SIGINT handler installed first: a process started in the background by a
    shell without job control (CI's, often) inherits SIGINT ignored, and
    Python then installs no handler of its own, so the SIGINT the scenario
    sends itself would never become a KeyboardInterrupt (its loop ran until
    the time limit in such a CI run). A run still going after `timeout` / 2
    prints every thread's stack (faulthandler) and ends."""
    prologue = (
        "import faulthandler, signal\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        f"faulthandler.dump_traceback_later({timeout / 2:.0f}, exit=True)\n"
    )
    return subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
