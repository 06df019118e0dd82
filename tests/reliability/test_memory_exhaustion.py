"""Memory exhaustion, swept allocation by allocation.

For each operation, every trial runs in a fresh interpreter (nomemory_trial.py)
with the interpreter's allocators set to fail either the n-th allocation alone
or every allocation from the n-th on, for n = 1, 2, ... until the operation
runs with no allocation failing. A trial passes when the process exits
normally, the operation gave its right outcome or failed with MemoryError or
tevrin_runtime.InternalFailure "Python API call failed", and the objects,
with memory back, still work and hold the state they must.
"""

from __future__ import annotations

import functools
import json
import os
import signal
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from harness import children, record

TRIAL = str(Path(__file__).with_name("nomemory_trial.py"))
# No operation here comes near this many allocations; reaching it means the
# sweep never found the end.
LIMIT = 2000
REPORT = "hit an internal failure:"

ENV = "from tevrin_envs import FirstEnv, sum_as_string\nenv = FirstEnv()\nenv.step(5)\n"
SUM_UNCHANGED = "assert env.step(0) == [5.0, 1.0], env.step(0)\nassert env.step(1) == [6.0, 1.0]\n"
BIG_A, BIG_B = 2**64 - 3, 2**63 + 12345

IMPORT_AFTER = """
once_only = "may be initialized only once per interpreter process"

try:
    second = _imp.create_dynamic(spec)
except BaseException as refused:
    second, second_failure = None, refused
if kind == "result":
    works(result)
if second is not None:
    # Only a failure that left no initialised module behind leaves the once
    # flag clear: one before the module existed, or, where the module lets
    # its body run again, one of its body's.
    assert kind in (("MemoryError", "RuntimeError") if body_runs_again else ("MemoryError",)), (
        f"a second import succeeded after {failure!r}"
    )
    works(second)
    note = "retried"
else:
    assert type(second_failure) is ImportError and once_only in str(second_failure), repr(second_failure)
    if body_runs_again:
        # A class that could not be made fails the body, which the next import runs again.
        assert kind != "RuntimeError", f"no second import after {failure!r}"
    note = "refused"
"""

WORKS_ENVS = """
def works(module):
    assert module.__all__ == ["sum_as_string", "FirstEnv"], module.__all__
    assert module.FirstEnv().step(3) == [3.0, 1.0]
    assert module.sum_as_string(2**64 - 1, 2) == "1"
"""

WORKS_VECTOR = """
import array

def works(module):
    assert module.__all__ == ["FirstEnvBatch", "BatchArray"], module.__all__
    batch = module.FirstEnvBatch(3)
    batch.step(array.array("q", [1, -2, 3]))
    assert memoryview(batch.observations).tolist() == [[1.0], [-2.0], [3.0]]
"""


def class_failed(*names: str) -> str:
    """The check of a RuntimeError of a class that could not be made: its
    cause is the interpreter's MemoryError, or the SystemError of a class
    creation that failed without saying why."""
    return (
        f"str(failure) in {[f'An error occurred while initializing class {name}' for name in names]!r} and ("
        "isinstance(failure.__cause__, MemoryError) or (type(failure.__cause__) is SystemError"
        " and str(failure.__cause__) == 'attempted to fetch exception but none was set'))"
    )


OPERATIONS = {
    "import tevrin_envs": {
        # Once its module exists, tevrin_envs's body never runs again, whether
        # or not it succeeded.
        "setup": "import _imp, importlib.util\nspec = importlib.util.find_spec('tevrin_envs')\n"
        + "body_runs_again = False\n"
        + WORKS_ENVS,
        "call": "_imp.create_dynamic(spec)",
        "errors": {"RuntimeError": class_failed("FirstEnv")},
        "failure_texts": ["could not append __name__ to __all__: "],
        "after": IMPORT_AFTER,
    },
    "import tevrin_vector": {
        "setup": "import _imp, importlib.util\nspec = importlib.util.find_spec('tevrin_vector')\n"
        + "body_runs_again = True\n"
        + WORKS_VECTOR,
        "call": "_imp.create_dynamic(spec)",
        "errors": {"RuntimeError": class_failed("FirstEnvBatch", "BatchArray")},
        "after": IMPORT_AFTER,
    },
    "FirstEnv()": {
        "setup": "from tevrin_envs import FirstEnv\n",
        "call": "FirstEnv()",
        "after": (
            "if kind == 'result':\n"
            "    assert type(result) is FirstEnv and result.step(2) == [2.0, 1.0]\n"
            "assert FirstEnv().step(1) == [1.0, 1.0]\n"
        ),
    },
    "reset()": {
        "setup": ENV,
        "call": "env.reset()",
        "expected": "[0.0]",
        # The sum is cleared before the answer is built.
        "after": "assert env.step(0) == [0.0, 1.0], env.step(0)\nassert env.reset() == [0.0]\n",
    },
    "step(3)": {
        "setup": ENV,
        "call": "env.step(3)",
        "expected": "[8.0, 1.0]",
        # Only the answer allocates: whatever failed, the action was applied.
        "after": "assert env.step(0) == [8.0, 1.0], env.step(0)\n",
    },
    "step(action=3)": {
        "setup": ENV,
        "call": "env.step(action=3)",
        "expected": "[8.0, 1.0]",
        "after": "assert env.step(0) == [8.0, 1.0], env.step(0)\nassert env.step(action=1) == [9.0, 1.0]\n",
    },
    "sum_as_string(1, 2)": {
        # 3 is a cached one-character string: nothing to allocate here.
        "allocates": False,
        "setup": "from tevrin_envs import sum_as_string\n",
        "call": "sum_as_string(1, 2)",
        "expected": "'3'",
        "after": "assert sum_as_string(1, 2) == '3'\n",
    },
    "sum_as_string(a=1, b=2)": {
        # 3 is a cached one-character string: nothing to allocate here.
        "allocates": False,
        "setup": "from tevrin_envs import sum_as_string\n",
        "call": "sum_as_string(a=1, b=2)",
        "expected": "'3'",
        "after": "assert sum_as_string(a=1, b=2) == '3'\n",
    },
    # One-digit answers are cached strings and allocate nothing: large
    # operands reach the making of the result string.
    "sum_as_string(large, large)": {
        "setup": f"from tevrin_envs import sum_as_string\na, b = {BIG_A}, {BIG_B}\n",
        "call": "sum_as_string(a, b)",
        "expected": repr(str((BIG_A + BIG_B) % 2**64)),
        "after": f"assert sum_as_string(a, b) == {str((BIG_A + BIG_B) % 2**64)!r}\n",
    },
    "sum_as_string(a=large, b=large)": {
        "setup": f"from tevrin_envs import sum_as_string\na, b = {BIG_A}, {BIG_B}\n",
        "call": "sum_as_string(b=b, a=a)",
        "expected": repr(str((BIG_A + BIG_B) % 2**64)),
        "after": f"assert sum_as_string(b=b, a=a) == {str((BIG_A + BIG_B) % 2**64)!r}\n",
    },
    # Error paths build messages and exceptions of their own; running out of
    # memory there must fail the call just as cleanly, the sum untouched.
    "step('x')": {
        "setup": ENV,
        "call": "env.step('x')",
        "normal": "TypeError",
        "errors": {
            "TypeError": "str(failure) == \"argument 'action': 'str' object cannot be interpreted as an integer\""
        },
        "failure_texts": ["str() of an object failed: "],
        "after": SUM_UNCHANGED,
    },
    "step(foo=1)": {
        "setup": ENV,
        "call": "env.step(foo=1)",
        "normal": "TypeError",
        "errors": {"TypeError": "str(failure) == \"FirstEnv.step() got an unexpected keyword argument 'foo'\""},
        "failure_texts": ["str() of an object failed: "],
        "after": SUM_UNCHANGED,
    },
    "step(2**31)": {
        "setup": ENV,
        "call": "env.step(2**31)",
        "normal": "OverflowError",
        "errors": {"OverflowError": "not str(failure).startswith('argument')"},
        "after": SUM_UNCHANGED,
    },
    "sum_as_string(-1, 2)": {
        "setup": "from tevrin_envs import sum_as_string\n",
        "call": "sum_as_string(-1, 2)",
        "normal": "OverflowError",
        "errors": {"OverflowError": 'str(failure) == "can\'t convert negative int to unsigned"'},
        "after": "assert sum_as_string(1, 2) == '3'\n",
    },
}


# CPython 3.13.0 dies itself (SIGSEGV) when some allocations fail in two
# places an import of ours goes through: import.c's bookkeeping of a
# single-phase extension, after its initialiser has returned (its own test
# module _testsinglephase dies so), and the making of a class (type() of a
# plain class dies so, in type_ready). Where these witnesses crash, a trial
# of one of our imports that ends in SIGSEGV is the interpreter's, allowed no
# more often than the witnesses crash for the classes the module makes.
WITNESSES = {
    "import": """
import _imp, importlib.util
spec = importlib.util.find_spec("_testsinglephase")
def operation():
    if spec is not None:
        _imp.create_dynamic(spec)
""",
    "class": """
methods = {f"m{i}": (lambda self: None) for i in range(8)}
def operation():
    type("Witness", (), methods)
""",
}
WITNESS_RUN = """
import _testcapi, gc, sys
exec(sys.argv[1])
start, stop = int(sys.argv[2]), int(sys.argv[3])
gc.collect()
_testcapi.set_nomemory(start, stop)
try:
    operation()
except BaseException:
    pass
finally:
    _testcapi.remove_mem_hooks()
"""
WITNESS_SWEEP = 120
CLASSES_MADE = {"import tevrin_envs": 1, "import tevrin_vector": 2}


@functools.cache
def interpreter_crashes() -> dict[tuple[str, str], int]:
    """How many trials of each mode of each witness's sweep end in SIGSEGV on
    this interpreter."""

    def crashed(job: tuple[str, str, int]) -> tuple[str, str] | None:
        witness, mode, n = job
        done = subprocess.run(
            [sys.executable, "-c", WITNESS_RUN, WITNESSES[witness], str(n - 1), str(n if mode == "alone" else 0)],
            capture_output=True,
            timeout=120,
            stdin=subprocess.DEVNULL,
        )
        return (witness, mode) if done.returncode == -signal.SIGSEGV else None

    jobs = [(w, mode, n) for w in WITNESSES for mode in ("alone", "from") for n in range(1, WITNESS_SWEEP)]
    found = children(jobs, crashed)
    return {key: found.count(key) for key in set(found) if key is not None}


def interpreter_crash_allowance(name: str, mode: str) -> int:
    crashes = interpreter_crashes()
    return crashes.get(("import", mode), 0) + CLASSES_MADE.get(name, 0) * crashes.get(("class", mode), 0)


@dataclass
class Trial:
    mode: str  # "alone": the n-th allocation fails; "from": every one from the n-th on
    n: int
    kind: str = ""
    note: str | None = None
    problems: list[str] = field(default_factory=list)


def run_trial(name: str, mode: str, n: int) -> Trial:
    config = OPERATIONS[name]
    # set_nomemory(start, stop) fails the allocations start+1 ... stop.
    start, stop = n - 1, (n if mode == "alone" else 0)
    trial = Trial(mode, n)
    try:
        done = subprocess.run(
            [sys.executable, TRIAL, json.dumps(config), str(start), str(stop)],
            capture_output=True,
            text=True,
            timeout=120,
            stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired:
        trial.problems.append("timed out")
        return trial
    if done.returncode == -signal.SIGSEGV and interpreter_crash_allowance(name, mode) > 0:
        trial.kind = "the interpreter's crash"
        return trial
    if done.returncode != 0:
        trial.problems.append(f"exit status {done.returncode}; stderr: {done.stderr[-2000:]}")
        return trial
    verdict = json.loads(done.stdout.splitlines()[-1])
    trial.kind, trial.note, trial.problems = verdict["kind"], verdict["note"], verdict["problems"]
    # A report on standard error comes with every internal failure; a report
    # means the module existed, so a retried import cannot follow one.
    if trial.kind == "InternalFailure" and REPORT not in done.stderr:
        trial.problems.append("an InternalFailure without its report on standard error")
    if trial.note == "retried" and REPORT in done.stderr:
        trial.problems.append("a second import succeeded after an internal failure in the first")
    return trial


def sweep(name: str) -> tuple[list[Trial], int]:
    """All trials of one operation, and the first n from which it runs with
    no allocation failing."""
    normal = OPERATIONS[name].get("normal", "result")
    batch = max(8, min(32, os.cpu_count() or 2))
    trials: list[Trial] = []
    end = None
    n = 1
    while end is None:
        assert n < LIMIT, f"{name}: still failing after {LIMIT} allocations"
        found = children(range(n, n + batch), lambda k: run_trial(name, "from", k))
        trials += found
        clean = [t.n for t in found if t.kind == normal and not t.problems]
        end = min(clean) if clean else None
        n += batch
    trials += children(range(1, end), lambda k: run_trial(name, "alone", k))
    return trials, end


FIGURES: dict[str, tuple[int, int, dict[str, int]]] = {}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_every_allocation_failure_is_survived(name):
    trials, end = sweep(name)
    bad = [f"{t.mode} {t.n}: {'; '.join(t.problems)}" for t in trials if t.problems]
    assert not bad, f"{name}: {len(bad)} of {len(trials)} trials failed:\n" + "\n".join(bad[:20])
    for mode in ("alone", "from"):
        crashed = [t.n for t in trials if t.mode == mode and t.kind == "the interpreter's crash"]
        allowed = interpreter_crash_allowance(name, mode)
        assert len(crashed) <= allowed, (
            f"{name}: {mode} {crashed} ended in SIGSEGV, more than the interpreter's own witnesses "
            f"({interpreter_crashes()}) allow: {allowed}"
        )
    failed = [t for t in trials if t.n < end]
    kinds: dict[str, int] = {}
    for t in failed:
        kinds[t.kind] = kinds.get(t.kind, 0) + 1
    # Each operation allocates, so the sweep must have made it fail; the
    # result-building ones must have reached both the internal failure and,
    # where its class or message could not be made, MemoryError.
    if OPERATIONS[name].get("allocates", True):
        assert end > 1 and failed, f"{name}: no allocation failure reached the operation"
    if name in ("reset()", "step(3)", "step(action=3)", "sum_as_string(large, large)"):
        assert kinds.get("InternalFailure") and kinds.get("MemoryError"), kinds
    if name.startswith("import "):
        # A failure before the module existed (or, in tevrin_vector, in its
        # body) lets a second import try again (each trial checks that it
        # works); otherwise the once flag stays set, and the second is refused.
        notes = {t.note for t in failed}
        assert {"retried", "refused"} <= notes, notes
        assert kinds.get("RuntimeError"), kinds
    if name == "import tevrin_envs":
        # The module is made before its body runs: in either mode, the
        # allocations up to its making may be retried, and from the first
        # that is refused on, every one is (the failed body's too).
        for mode in ("alone", "from"):
            seen = [t.note for t in sorted(failed, key=lambda t: t.n) if t.mode == mode and t.note is not None]
            boundary = seen.index("refused")
            assert set(seen[:boundary]) == {"retried"} and set(seen[boundary:]) == {"refused"}, (mode, seen)
        assert all(t.note == "refused" for t in failed if t.kind == "RuntimeError"), kinds
    FIGURES[name] = (len(trials), end - 1, kinds)
    total = sum(t for t, _, _ in FIGURES.values())
    record(
        "memory exhaustion",
        f"{len(FIGURES)} operations, {total} trials in fresh interpreters; allocations swept: "
        + ", ".join(f"{op} {swept}" for op, (_, swept, _) in FIGURES.items()),
    )
