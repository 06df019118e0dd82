"""One leak run, in a fresh interpreter, for test_leaks.py:

    python leak_run.py PATH ITERATIONS

Repeats one call path ITERATIONS times after a warm-up and prints, as JSON,
how much the traced memory (tracemalloc), the C heap in use (glibc's
mallinfo2, which also sees C++ allocations), the number of objects the
collector knows and the reference counts of the class and of the argument
objects changed across the repetitions.
"""

import _testcapi
import ctypes
import gc
import json
import os
import sys
import tracemalloc

from tevrin_envs import FirstEnv, sum_as_string

SETUP = """
env = FirstEnv()
action, big_a, big_b = 12345, 2**64 - 7, 2**63 + 3
text, real, too_big = "x", 2.5, 2**31

class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        return self.value

class Raises:
    def __init__(self, error, cause=None):
        self.error, self.cause = error, cause
    def __index__(self):
        if self.cause is None:
            raise self.error("raised by __index__")
        raise self.error("raised by __index__") from self.cause("the cause")

class Reenters:
    def __init__(self, catch):
        self.catch = catch
    def __index__(self):
        if not self.catch:
            return env.step(1)
        try:
            env.reset()
        except RuntimeError:
            return 2

index = Index(7)
type_error, type_error_with_cause, value_error = Raises(TypeError), Raises(TypeError, ValueError), Raises(ValueError)
reenters, reenters_caught = Reenters(False), Reenters(True)
surrogate = {"\\udcff": 1}

def make_internal_failure():
    _testcapi.set_nomemory(0, 1)
    try:
        env.step(1)
    finally:
        _testcapi.remove_mem_hooks()

try:
    make_internal_failure()
except BaseException as caught:
    InternalFailure = type(caught)

class RaisesInternalFailure:
    def __index__(self):
        raise InternalFailure("raised back")

raises_internal_failure = RaisesInternalFailure()
kept = []
"""

# name: (statement, exception it raises or None, argument objects watched)
PATHS = {
    "FirstEnv()": ("FirstEnv()", None, []),
    "reset()": ("env.reset()", None, ["env"]),
    "step(int)": ("env.step(action)", None, ["env", "action"]),
    "step(action=int)": ("env.step(action=action)", None, ["env", "action"]),
    "step(True)": ("env.step(True)", None, ["env"]),
    "step(__index__)": ("env.step(index)", None, ["env", "index"]),
    "step(__index__ catching Already borrowed)": ("env.step(reenters_caught)", None, ["env", "reenters_caught"]),
    "sum_as_string(a, b)": ("sum_as_string(big_a, big_b)", None, ["big_a", "big_b"]),
    "sum_as_string(b=, a=)": ("sum_as_string(b=big_b, a=big_a)", None, ["big_a", "big_b"]),
    "sum_as_string(__index__, True)": ("sum_as_string(index, True)", None, ["index"]),
    "FirstEnv(1)": ("FirstEnv(action)", TypeError, ["action"]),
    "FirstEnv(x=1)": ("FirstEnv(x=action)", TypeError, ["action"]),
    "step()": ("env.step()", TypeError, ["env"]),
    "step(1, 2)": ("env.step(action, action)", TypeError, ["env", "action"]),
    "step(1, action=2)": ("env.step(action, action=action)", TypeError, ["env", "action"]),
    "step(foo=1)": ("env.step(foo=action)", TypeError, ["env", "action"]),
    "step(lone surrogate keyword)": ("env.step(**surrogate)", TypeError, ["env", "surrogate"]),
    "step('x')": ("env.step(text)", TypeError, ["env", "text"]),
    "step(2.5)": ("env.step(real)", TypeError, ["env", "real"]),
    "step(2**31)": ("env.step(too_big)", OverflowError, ["env", "too_big"]),
    "step(__index__ raising TypeError)": ("env.step(type_error)", TypeError, ["env", "type_error"]),
    "step(__index__ raising TypeError from ValueError)": (
        "env.step(type_error_with_cause)",
        TypeError,
        ["env", "type_error_with_cause"],
    ),
    "step(__index__ raising ValueError)": ("env.step(value_error)", ValueError, ["env", "value_error"]),
    "step(__index__ re-entering: Already borrowed)": ("env.step(reenters)", RuntimeError, ["env", "reenters"]),
    "sum_as_string()": ("sum_as_string()", TypeError, []),
    "sum_as_string(1, 2, 3)": ("sum_as_string(big_a, big_b, big_a)", TypeError, ["big_a", "big_b"]),
    "sum_as_string(a=1, c=2)": ("sum_as_string(a=big_a, c=big_b)", TypeError, ["big_a", "big_b"]),
    "sum_as_string(1, a=2)": ("sum_as_string(big_a, a=big_b)", TypeError, ["big_a", "big_b"]),
    "sum_as_string('x', 1)": ("sum_as_string(text, big_b)", TypeError, ["text", "big_b"]),
    "sum_as_string(-1, 2)": ("sum_as_string(-big_a, big_b)", OverflowError, ["big_b"]),
    "sum_as_string(2**64, 0)": ("sum_as_string(big_a * 2, big_b)", OverflowError, ["big_b"]),
    "InternalFailure (no memory for the answer)": ("make_internal_failure()", "InternalFailure", ["env"]),
    "InternalFailure raised back by __index__": (
        "env.step(raises_internal_failure)",
        "InternalFailure",
        ["env", "raises_internal_failure"],
    ),
    # The gauge itself: this one keeps one small object per call, and must show.
    "control: keeps an object per call": ("kept.append(env.step(action))", None, ["env", "action"]),
}

name, iterations = sys.argv[1], int(sys.argv[2])
statement, error, watched = PATHS[name]
space = {"FirstEnv": FirstEnv, "sum_as_string": sum_as_string, "_testcapi": _testcapi}
# The internal-failure paths print a report and a traceback per call.
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
exec(SETUP, space)
if error == "InternalFailure":
    error = space["InternalFailure"]
if error is None:
    body = f"        {statement}\n"
else:
    body = f"        try:\n            {statement}\n        except {error.__name__}:\n            pass\n"
    space[error.__name__] = error
exec(f"def repeat(count):\n    for _ in range(count):\n{body}", space)
repeat = space["repeat"]

try:
    libc = ctypes.CDLL(None)

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (field, ctypes.c_size_t)
            for field in (
                "arena",
                "ordblks",
                "smblks",
                "hblks",
                "hblkhd",
                "usmblks",
                "fsmblks",
                "uordblks",
                "fordblks",
                "keepcost",
            )
        ]

    libc.mallinfo2.restype = MallInfo2

    def heap_in_use():
        return libc.mallinfo2().uordblks
except (AttributeError, OSError):

    def heap_in_use():
        return 0


# The call must fail as expected, or the run measures the wrong path.
if error is not None:
    try:
        exec(statement, space)
    except error:
        pass
    else:
        raise AssertionError(f"{statement} raised nothing")


def measure():
    gc.collect()
    return {
        "traced": tracemalloc.get_traced_memory()[0],
        "heap": heap_in_use(),
        "objects": len(gc.get_objects()),
        "refcounts": {n: sys.getrefcount(space[n]) for n in watched + ["FirstEnv"]},
    }


def change(before, after):
    return {
        "traced": after["traced"] - before["traced"],
        "heap": after["heap"] - before["heap"],
        "objects": after["objects"] - before["objects"],
        "refcounts": {n: after["refcounts"][n] - before["refcounts"][n] for n in before["refcounts"]},
    }


tracemalloc.start()
repeat(max(1000, iterations // 20))
# What measuring itself leaves behind (the first measurement's own dicts) is
# taken off the figures. A first collection may leave garbage of the warm-up
# that only the next one frees (CPython 3.13 does, some 35 objects), which
# would pass for what measuring takes: one measurement is made and dropped.
measure()
start = measure()
idle = change(start, measure())
before = measure()
repeat(iterations)
grown = change(before, measure())
print(
    json.dumps(
        {
            "traced": grown["traced"] - idle["traced"],
            "heap": grown["heap"] - idle["heap"],
            "objects": grown["objects"] - idle["objects"],
            "refcounts": {n: grown["refcounts"][n] - idle["refcounts"][n] for n in grown["refcounts"]},
        }
    )
)
