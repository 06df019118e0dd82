"""Many threads at once. The module never releases the interpreter lock, but
Python code that it calls (an action's __index__) may: then another thread's
call on the same environment must be refused with "Already borrowed", and no
update may be lost or torn."""

from __future__ import annotations

import struct
import sys
import threading
import time

import pytest

from harness import SMALLER_LOOPS, record
from tevrin_envs import FirstEnv, sum_as_string

THREADS = 16
STEPS = 2_000 if SMALLER_LOOPS else 20_000
SHARED_STEPS = 300 if SMALLER_LOOPS else 2_000


def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


@pytest.fixture
def frequent_switches():
    """Makes the interpreter hand its lock to another thread as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(work, count):
    errors = []

    def guarded(index):
        try:
            work(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append((index, error))

    threads = [threading.Thread(target=guarded, args=(i,), name=f"worker-{i}") for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors[:5]


def test_own_environments_get_exact_sums(frequent_switches):
    finals = {}

    def work(index):
        env = FirstEnv()
        expected = 0.0
        for step in range(STEPS):
            # Whole actions up to 2**20 in size: the sum leaves the range in
            # which single precision is exact, so rounding shows too.
            action = ((step * 7919 + index * 104729) % (1 << 21)) - (1 << 20)
            expected = f32(expected + action)
            observation = env.step(action)
            assert observation == [expected, 1.0], (index, step, observation, expected)
            if step % 64 == 0:
                a, b = step * 2**40 + index, 2**64 - index - 1
                assert sum_as_string(a, b) == str((a + b) % 2**64)
        finals[index] = (env.step(0)[0], expected)

    run_threads(work, THREADS)
    assert len(finals) == THREADS and all(got == want for got, want in finals.values())
    record("threads, own environments", f"{THREADS} threads x {STEPS} steps each, every answer exact")


def test_shared_environment_refuses_overlaps_and_loses_nothing(frequent_switches):
    env = FirstEnv()
    applied = [[] for _ in range(THREADS)]
    refused = [0] * THREADS

    class Yielding:
        """An action whose __index__ lets other threads run while the
        environment is held."""

        def __init__(self, value):
            self.value = value

        def __index__(self):
            # A real sleep, not sleep(0): the waiting threads then get the
            # interpreter lock while the environment is held, however loaded
            # the machine is.
            time.sleep(0.0002)
            return self.value

    def work(index):
        for step in range(SHARED_STEPS):
            value = index * 10 + step % 7 - 3
            action = Yielding(value) if step % 8 == 0 else value
            try:
                observation = env.step(action)
            except RuntimeError as error:
                assert str(error) == "Already borrowed", error
                refused[index] += 1
                time.sleep(0)  # let the holder finish
                continue
            assert type(observation) is list and len(observation) == 2 and observation[1] == 1.0
            applied[index].append(value)

    run_threads(work, THREADS)
    total = sum(sum(values) for values in applied)
    calls = THREADS * SHARED_STEPS
    assert sum(refused) > 0, "no call overlapped another: the test did not test"
    assert sum(len(values) for values in applied) + sum(refused) == calls
    # Every step that answered was applied exactly once; the refused ones not at all.
    assert abs(total) < 2**24
    assert env.step(0) == [float(total), 1.0]
    assert env.reset() == [0.0] and env.step(2) == [2.0, 1.0]
    record(
        "threads, one shared environment",
        f"{THREADS} threads x {SHARED_STEPS} steps, {sum(refused)} refused with 'Already borrowed', "
        f"{calls - sum(refused)} applied, none lost",
    )
