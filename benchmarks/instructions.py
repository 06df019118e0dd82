"""Instructions of one command, counted by callgrind: the benchmarks' common
way of running a Python driver under valgrind and reading back its total."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

# Fixed hashing and no byte-code writes, so that two runs of the same driver
# do the same work; one BLAS thread, because NumPy's thread pool (anything
# that imports NumPy starts it) made a run's total vary by thousands.
_STEADY = {"PYTHONHASHSEED": "0", "PYTHONDONTWRITEBYTECODE": "1", "OPENBLAS_NUM_THREADS": "1"}


def count_instructions(command: list[str], out: Path) -> int:
    """The instruction total of `command` (an interpreter and its arguments)
    run under callgrind, its profile written to `out`."""
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command],
        env=dict(os.environ, **_STEADY),
        capture_output=True,
        text=True,
    )
    if run.returncode != 0:
        raise SystemExit(f"callgrind run failed: {' '.join(command)}\n{run.stderr[-3000:]}")
    match = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.MULTILINE)
    if match is None:
        raise SystemExit(f"no instruction total in {out}")
    return int(match.group(1))
