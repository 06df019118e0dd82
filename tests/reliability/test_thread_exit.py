"""Daemon threads that are inside a call of the module when the interpreter
exits. The interpreter ends such a thread as it asks for the interpreter lock
again, with a forced unwind through the module's frames; the process must
exit as it would with pure Python code there: status 0, nothing on standard
error. Each run is a fresh interpreter, and each case runs many times, since
where a thread is when it is ended is a race."""

from __future__ import annotations

import pytest

from harness import QUICK, child, children, record

# Fewer in the re-run from the sdist, whose point is not the figures; the
# main run and the sanitizer run do them all.
RUNS = 8 if QUICK else 30
PARKED_RUNS = 4 if QUICK else 10

COMMON = """
import _imp, gc, queue, sys, threading, time
mode, entry = sys.argv[1], sys.argv[2]

def give_up_the_lock():
    # Sleeping, or computing until the interpreter takes the lock away.
    if mode == "sleep":
        time.sleep(0.001)
    else:
        for _ in range(1000):
            pass
"""

# The reproduction as a user meets it: four threads stepping with an action
# whose __index__ gives the lock up, the main thread leaving after 0.2 s.
LOOPING = (
    COMMON
    + """
from tevrin_envs import FirstEnv

class Action:
    def __index__(self):
        give_up_the_lock()
        return 1

def loop():
    env = FirstEnv()
    while True:
        env.step(Action())

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""
)

# Each thread is held inside one entry of the module by Python code that the
# entry runs, giving the lock up again and again, until the interpreter ends
# it; the main thread leaves once every thread is held.
PARKED = (
    COMMON
    + """
held = queue.SimpleQueue()

def hold():
    held.put(threading.current_thread().name)
    while True:
        give_up_the_lock()

class Holding:
    def __index__(self):
        hold()
    def __str__(self):
        hold()

class HoldingName(str):
    def __str__(self):
        hold()

# A finaliser run by the collector inside the entry: the collector starts on
# the entry's own allocation (PyList_New, the module object), and the frame
# below the finaliser is the one that called the entry. Only one thread can be
# held in a collection, which the others then never start.
armed = True

class Finalised:
    def __init__(self, where):
        self.where, self.cycle = where, self
    def __del__(self):
        caller = sys._getframe().f_back
        if armed and caller is not None and self.where(caller):
            hold()
        elif armed:
            Finalised(self.where)

def in_reset_loop(frame):
    return frame.f_code.co_name == "resetting"

def in_extension_import(frame):
    return frame.f_code.co_name == "_call_with_frames_removed" and frame.f_locals.get("f") is _imp.create_dynamic

def stepping():
    FirstEnv().step(Holding())

def summing():
    sum_as_string(1, Holding())

def making():
    FirstEnv(**{HoldingName("x"): 1})

def resetting():
    # Nothing else in the loop allocates a container, and the lists kept
    # make the collector's count grow: it starts in reset's own allocation.
    env, kept = FirstEnv(), []
    while True:
        kept.append(env.reset())

def importing():
    import tevrin_envs

if entry == "import":
    targets = [importing]
    gc.disable()
    Finalised(in_extension_import)
    gc.set_threshold(1)
    gc.enable()
else:
    from tevrin_envs import FirstEnv, sum_as_string
    targets = {"step": [stepping] * 4, "sum_as_string": [summing] * 4, "FirstEnv()": [making] * 4}.get(entry)
    if entry == "reset":
        targets = [resetting] * 4
        Finalised(in_reset_loop)
        gc.set_threshold(1)

for index, target in enumerate(targets):
    threading.Thread(target=target, name=f"held-{index}", daemon=True).start()
expected = 1 if entry in ("import", "reset") else len(targets)
names = {held.get(timeout=60) for _ in range(expected)}
armed = False
print("held", len(names))
"""
)


def runs(script: str, mode: str, entry: str, count: int) -> list[tuple[int, str, str]]:
    done = children(range(count), lambda _: child(script, mode, entry))
    return [(d.returncode, d.stdout, d.stderr) for d in done]


@pytest.mark.parametrize("mode", ["sleep", "busy"])
def test_threads_stepping_at_exit(mode):
    outcomes = runs(LOOPING, mode, "step", RUNS)
    bad = [outcome for outcome in outcomes if outcome != (0, "", "")]
    assert not bad, bad[:3]
    record(f"thread exit, 4 threads stepping ({mode})", f"{RUNS} runs, every one exit 0 with empty stderr")


@pytest.mark.parametrize("entry", ["step", "sum_as_string", "FirstEnv()", "reset", "import"])
@pytest.mark.parametrize("mode", ["sleep", "busy"])
def test_threads_held_inside_an_entry_at_exit(entry, mode):
    outcomes = runs(PARKED, mode, entry, PARKED_RUNS)
    held = "held 1\n" if entry in ("import", "reset") else "held 4\n"
    bad = [outcome for outcome in outcomes if outcome != (0, held, "")]
    assert not bad, bad[:3]
    record(f"thread exit, held inside {entry} ({mode})", f"{PARKED_RUNS} runs, every one exit 0 with empty stderr")


# Each thread is held inside a finaliser that the module's own release of an
# object runs: the TypeError that an action's __index__ raised, taken off the
# interpreter and replaced by the prefixed one, frees the frame of that
# __index__ and what it kept. "replaced" drops it as the call returns its
# error; "failing" drops it while the call settles an internal failure, the
# str() of the TypeError's argument having failed.
RELEASING = (
    COMMON
    + """
from tevrin_envs import FirstEnv

held = queue.SimpleQueue()
armed = True

class Kept:
    def __del__(self):
        if armed:
            held.put(threading.current_thread().name)
            while True:
                give_up_the_lock()

class NoStr:
    def __str__(self):
        raise ValueError("no str")

class Action:
    def __index__(self):
        keep = Kept()
        raise TypeError(NoStr() if entry == "failing" else "not today")

def stepping():
    FirstEnv().step(Action())

for index in range(4):
    threading.Thread(target=stepping, name=f"held-{index}", daemon=True).start()
names = {held.get(timeout=60) for _ in range(4)}
armed = False
print("held", len(names))
"""
)


@pytest.mark.parametrize("entry", ["replaced", "failing"])
@pytest.mark.parametrize("mode", ["sleep", "busy"])
def test_threads_held_in_a_finaliser_the_module_runs_at_exit(entry, mode):
    outcomes = runs(RELEASING, mode, entry, PARKED_RUNS)
    # An internal failure is reported as it is raised, once per thread.
    reported = "hit an internal failure: str() of an object failed" if entry == "failing" else None
    bad = [
        (code, out, err)
        for code, out, err in outcomes
        if (code, out) != (0, "held 4\n")
        or [line for line in err.splitlines() if not (reported and (reported in line or line.startswith("  at ")))]
        or (reported is not None and err.count(reported) != 4)
    ]
    assert not bad, bad[:3]
    record(f"thread exit, held in a finaliser of a release ({entry}, {mode})", f"{PARKED_RUNS} runs, every one exit 0")


# A daemon thread whose first internal failure is being settled when the
# interpreter exits: the settling makes the exception class, which starts the
# collector, and a collector callback gives the lock up for good. The callback
# waits for the failure's report, written just before the settling starts:
# nothing in between starts the collector. Standard error goes to a file, so
# that its size shows the report.
SETTLING = """
import gc, os, sys, threading, time
entry, report_path = sys.argv[1], sys.argv[2]
report = open(report_path, "w")
os.dup2(report.fileno(), 2)
if entry == "sum_as_string":
    from tevrin_envs import sum_as_string
    call = lambda key: sum_as_string(**{key: 1})
elif entry == "FirstEnvBatch()":
    from tevrin_vector import FirstEnvBatch
    call = lambda key: FirstEnvBatch(1, **{key: 1})
else:
    from tevrin_classic import CartPoleBatch
    call = lambda key: CartPoleBatch(1, **{key: 1})

class BadStr(str):
    def __str__(self):
        raise ValueError("no str")

def callback(phase, info):
    if phase == "start" and threading.current_thread() is worker and os.fstat(2).st_size > 0:
        os.write(1, b"held\\n")
        while True:
            time.sleep(0.0005)

def work():
    gc.set_threshold(1)
    call(BadStr("q"))

gc.callbacks.append(callback)
worker = threading.Thread(target=work, daemon=True)
worker.start()
time.sleep(0.5)
"""


def settling_at_exit(entry: str, folder, index: int) -> tuple[int, str, str]:
    path = folder / f"stderr-{index}"
    done = child(SETTLING, entry, str(path))
    return done.returncode, done.stdout, path.read_text() + done.stderr


@pytest.mark.parametrize("entry", ["sum_as_string", "FirstEnvBatch()", "CartPoleBatch()"])
def test_thread_ended_while_its_first_failure_is_settled(entry, tmp_path):
    outcomes = children(range(PARKED_RUNS), lambda index: settling_at_exit(entry, tmp_path, index))
    # Held in the settling every time, then ended there: status 0, and on
    # standard error the failure's report alone.
    bad = [
        (code, out, err)
        for code, out, err in outcomes
        if (code, out) != (0, "held\n")
        or "hit an internal failure: str() of an object failed: " not in err
        or len(err.splitlines()) != 2
    ]
    assert not bad, bad[:3]
    record(f"thread exit, ended while its failure is settled ({entry})", f"{PARKED_RUNS} runs, every one exit 0")
