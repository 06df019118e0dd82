"""The implementations under measurement, the operations timed on each, and
the correctness check that every one must pass before it is timed.

Each operation is a tight loop over a bound method (or the class, or the
function) compiled once per operation, so that every implementation runs the
very same bytecode around its call.
"""

from __future__ import annotations

import importlib
import sys
from collections.abc import Callable
from dataclasses import dataclass
from itertools import repeat
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent

# (label, module); the first one is the limit that the others are divided by.
IMPLEMENTATIONS = [
    ("C-API limit", "capi_limit"),
    ("tevrin_envs", "tevrin_envs"),
    ("nanobind", "nanobind_peer"),
    ("pybind11", "pybind11_peer"),
    ("Cython", "cython_peer"),
    ("Python", "python_peer"),
]
LIMIT = IMPLEMENTATIONS[0][0]


@dataclass(frozen=True)
class Operation:
    name: str
    # What the loop calls: made from the module once per measurement.
    target: Callable[[Any], Callable[..., Any]]
    # The call as it appears in the loop body, `f` being the target.
    call: str
    # An error path: every call raises, and the loop catches what it raises.
    raises: bool = False


OPERATIONS = [
    Operation("FirstEnv()", lambda m: m.FirstEnv, "f()"),
    Operation("reset()", lambda m: m.FirstEnv().reset, "f()"),
    Operation("step(3)", lambda m: m.FirstEnv().step, "f(3)"),
    Operation("step(action=3)", lambda m: m.FirstEnv().step, "f(action=3)"),
    Operation("sum_as_string(1, 2)", lambda m: m.sum_as_string, "f(1, 2)"),
    Operation("sum_as_string(a=1, b=2)", lambda m: m.sum_as_string, "f(a=1, b=2)"),
]

# Each implementation words these errors its own way; only tevrin_envs words
# them exactly as CPython does.
ERROR_OPERATIONS = [
    Operation("step('x')", lambda m: m.FirstEnv().step, "f('x')", raises=True),
    Operation("step(2**31)", lambda m: m.FirstEnv().step, "f(2**31)", raises=True),
    Operation("step(foo=1)", lambda m: m.FirstEnv().step, "f(foo=1)", raises=True),
    Operation("sum_as_string(-1, 2)", lambda m: m.sum_as_string, "f(-1, 2)", raises=True),
]

ALL_OPERATIONS = OPERATIONS + ERROR_OPERATIONS

EMPTY = Operation("empty", lambda m: None, "pass")


def make_loop(op: Operation) -> Callable[[Any, int], None]:
    """A function that runs the operation's call n times with `f` bound to its first argument."""
    namespace: dict[str, Any] = {"repeat": repeat}
    if op.raises:
        body = f"try:\n            {op.call}\n        except (TypeError, OverflowError):\n            pass"
    else:
        body = op.call
    exec(f"def loop(f, n):\n    for _ in repeat(None, n):\n        {body}\n", namespace)
    return namespace["loop"]


def put_builds_on_path() -> None:
    from build import BUILD, PEERS, PROJECT

    for folder in (PEERS, BUILD / "peers", PROJECT):
        if str(folder) not in sys.path:
            sys.path.insert(0, str(folder))


def load(name: str):
    module = importlib.import_module(name)
    if name == "tevrin_envs":
        # The fresh build, not whatever an earlier install left in site-packages.
        from build import PROJECT as expected

        if Path(module.__file__).resolve().parent != expected:
            raise SystemExit(f"tevrin_envs came from {module.__file__}, not from {expected}")
    return module


def load_gym():
    """The Gymnasium adapter, when it is installed; None otherwise."""
    try:
        import tevrin_gym  # type: ignore[import-not-found]
    except ImportError:
        return None
    return tevrin_gym if hasattr(tevrin_gym, "FirstEnvGym") else None


def _expect(label: str, what: str, got: Any, want: Any) -> None:
    if (
        type(got) is not type(want)
        or got != want
        or (isinstance(want, list) and any(type(g) is not type(w) for g, w in zip(got, want, strict=True)))
    ):
        raise SystemExit(f"{label}: {what} gave {got!r}, expected {want!r}")


def _no_shared_elements(label: str, results: list[tuple[str, list[Any]]]) -> None:
    """No element of a result is the very object of an element of an earlier result.

    A cached constant (one float object handed out by every call) would save
    the work of making a fresh one and so skew the comparison."""
    earlier: dict[int, str] = {}
    for what, result in results:
        for item in result:
            if id(item) in earlier:
                raise SystemExit(f"{label}: {what} shares the object {item!r} with the result of {earlier[id(item)]}")
        earlier.update((id(item), what) for item in result)


def check(label: str, module: Any) -> None:
    """The results of every timed operation, and the arithmetic behind them."""
    env = module.FirstEnv()
    # Every list result is held here to the end, so that no id is reused.
    results: list[tuple[str, list[Any]]] = []

    def expect(what: str, got: Any, want: Any) -> None:
        _expect(label, what, got, want)
        if isinstance(got, list):
            results.append((what, got))

    expect("FirstEnv().step(0)", env.step(0), [0.0, 1.0])
    expect("reset()", env.reset(), [0.0])
    expect("a second reset()", env.reset(), [0.0])
    expect("step(3)", env.step(3), [3.0, 1.0])
    expect("step(action=3)", env.step(action=3), [6.0, 1.0])
    first, second = env.step(0), env.step(0)
    if first is second:
        raise SystemExit(f"{label}: step() handed back the same list twice")
    results += [("step(0)", first), ("another step(0)", second)]
    env.reset()
    expect("step(16777217) after reset", env.step(16777217), [16777216.0, 1.0])
    env.reset()
    expect("step(2147483647) after reset", env.step(2147483647), [2147483648.0, 1.0])
    expect("step(-2147483648)", env.step(-2147483648), [0.0, 1.0])
    other = module.FirstEnv()
    expect("a second env's step(1)", other.step(1), [1.0, 1.0])
    _no_shared_elements(label, results)
    _expect(label, "sum_as_string(1, 2)", module.sum_as_string(1, 2), "3")
    _expect(label, "sum_as_string(a=1, b=2)", module.sum_as_string(a=1, b=2), "3")
    _expect(label, "sum_as_string(2**64 - 1, 2)", module.sum_as_string(2**64 - 1, 2), "1")
    _expect(label, "sum_as_string(2**64 - 1, 0)", module.sum_as_string(2**64 - 1, 0), "18446744073709551615")
    for op in ERROR_OPERATIONS:
        call = eval(f"lambda f: {op.call}")
        try:
            call(op.target(module))
        except (OverflowError, TypeError):
            pass
        else:
            raise SystemExit(f"{label}: {op.name} raised nothing")


def check_gym(gym_module: Any) -> Callable[[int], Any]:
    """A bound step of a reset FirstEnvGym, after a look at what it answers."""
    env = gym_module.FirstEnvGym()
    env.reset()
    result = env.step(1)
    if not isinstance(result, tuple) or len(result) != 5:
        raise SystemExit(f"tevrin_gym: step(1) gave {result!r}, expected a 5-tuple")
    return env.step
