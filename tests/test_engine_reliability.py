"""The batch engine under conditions a training run meets: huge batches,
Ctrl-C and interpreter exit in the middle of a threaded step, fork after the
pool has run, overlapping use, long runs, every buffer request."""

from __future__ import annotations

import os
import sys
import threading

import pytest

from interrupted_runs import run_interrupted

np = pytest.importorskip("numpy", reason="the engine's environments draw from NumPy generators")

import tevrin_classic  # noqa: E402

CORES = len(os.sched_getaffinity(0))
SANITIZED = bool(os.environ.get("TEVRIN_SANITIZED"))


def seeded(batch, seed=0):
    sequence = np.random.SeedSequence(seed)
    batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in sequence.spawn(batch.num_envs)])
    batch.reset()
    return batch


@pytest.mark.parametrize("name", ["CartPoleBatch", "PendulumBatch", "FirstEnvBatch"])
def test_a_batch_the_machine_cannot_hold_is_refused_before_it_is_touched(name):
    with pytest.raises(
        MemoryError,
        match=r"^a batch of 1099511627776 environments needs \d+ bytes \(\d+\.\d GiB\) of memory, more than the "
        r"\d+ bytes \(\d+\.\d GiB\) this process may use \(",
    ):
        getattr(tevrin_classic, name)(2**40)


def test_ctrl_c_ends_a_long_step_with_every_lane_stepped_or_not():
    result = run_interrupted(
        """
        import os, signal, struct, threading
        import numpy as np, tevrin_classic
        n = 1 << 18
        # CartPole lanes in a state of their own, no generator needed: the
        # lanes never reset.
        states = np.zeros(n, dtype=[("s", "<f8", 4), ("beyond", "<i4"), ("pad", "<i4")])
        states["s"] = np.random.default_rng(0).uniform(-0.05, 0.05, (n, 4))
        states["beyond"] = -1
        start = struct.pack("<3Q", 40, n, 1) + states.tobytes() + bytes(4 * n) + bytes(n)
        batch = tevrin_classic.CartPoleBatch(n, autoreset="never", num_threads=2)
        batch.set_state(start)
        actions = np.ones(n, np.int64)
        steps = 0
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            while True:
                before = batch.get_state()
                batch.step(actions)
                steps += 1
        except KeyboardInterrupt:
            pass
        elapsed = np.asarray(batch.elapsed_steps)
        assert set(np.unique(elapsed)) <= {steps, steps + 1}, np.unique(elapsed)
        stepped = elapsed == steps + 1
        # A step goes round by round: the lanes it reached are a prefix.
        assert not stepped[int(np.argmin(stepped)):].any() or stepped.all()
        twin = tevrin_classic.CartPoleBatch(n, autoreset="never", num_threads=1)
        twin.set_state(before)
        unstepped = np.asarray(twin.observations).copy()
        twin.step(actions)
        observations = np.asarray(batch.observations)
        assert np.array_equal(observations[stepped], np.asarray(twin.observations)[stepped])
        assert np.array_equal(observations[~stepped], unstepped[~stepped])
        print("interrupted after", steps, "steps,", int(stepped.sum()), "of", n, "lanes stepped")
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "interrupted" in result.stdout
    print(result.stdout)


@pytest.mark.parametrize("run", range(3))
def test_a_daemon_thread_ended_at_exit_inside_a_threaded_step_leaves_the_process_alive(fresh_python, run):
    result = fresh_python(
        """
        import threading, time
        import numpy as np, tevrin_classic
        n = 1 << 18
        batch = tevrin_classic.AcrobotBatch(n, max_episode_steps=20, num_threads=2)
        batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(2).spawn(n)])
        batch.reset()
        actions = np.zeros(n, np.int64)
        def loop():
            while True:
                batch.step(actions)
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        """,
        timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_child_forked_after_the_pool_has_run_steps_on_its_own_threads(fresh_python):
    result = fresh_python(
        """
        import os
        import numpy as np, tevrin_classic
        n = 1 << 16
        batch = tevrin_classic.CartPoleBatch(n, max_episode_steps=50, num_threads=4)
        batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(3).spawn(n)])
        batch.reset()
        actions = np.ones(n, np.int64)
        batch.step(actions)
        pid = os.fork()
        if pid == 0:
            for _ in range(5):
                batch.step(actions)
            os._exit(0 if int(np.asarray(batch.elapsed_steps).max()) == 6 else 3)
        batch.step(actions)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "child 0" in result.stdout


def test_a_batch_another_thread_held_at_fork_is_free_in_the_child(fresh_python):
    result = fresh_python(
        """
        import os, threading
        import numpy as np, tevrin_classic
        n = 1 << 19
        batch = tevrin_classic.CartPoleBatch(n, autoreset="never", num_threads=1)
        batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(4).spawn(n)])
        batch.reset()
        actions = np.ones(n, np.int64)
        stop = threading.Event()
        def stepping():
            while not stop.is_set():
                batch.step(actions)
        worker = threading.Thread(target=stepping)
        worker.start()
        codes = []
        # Most of the worker's time is inside a step, the interpreter lock
        # released: a fork then finds the batch held by a thread the child
        # will not have.
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                try:
                    batch.step(actions)
                except RuntimeError:
                    os._exit(3)
                os._exit(0)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        stop.set()
        worker.join()
        print("children", codes)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "children [0, 0, 0, 0, 0]" in result.stdout


FORKS = 10 if SANITIZED else 60


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
@pytest.mark.parametrize("cores", [2, None], ids=["two cores", "every core"])
def test_a_child_forked_while_threads_reset_lanes_resets_and_steps(fresh_python, cores):
    # A thread steps a batch whose lanes end and reset every few steps, on
    # the pool's threads; the main thread forks again and again, each child
    # resetting and stepping that very batch within a deadline. A generator
    # lock that a thread of the parent held at the fork would leave the
    # child waiting for ever.
    result = fresh_python(
        f"""
        import os, signal, threading, time
        import numpy as np, tevrin_classic
        cores, limit = sorted(os.sched_getaffinity(0)), {cores!r}
        if limit is not None and len(cores) > limit:
            os.sched_setaffinity(0, cores[:limit])
        n = 1 << 15
        batch = tevrin_classic.CartPoleBatch(n, num_threads=4)
        batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(5).spawn(n)])
        batch.reset()
        # Always pushing right: every lane ends within a dozen steps.
        actions = np.ones(n, np.int64)
        stop = threading.Event()
        steps = []
        def stepping():
            while not stop.is_set():
                try:
                    batch.step(actions)
                    steps.append(1)
                except RuntimeError:
                    pass
        worker = threading.Thread(target=stepping)
        worker.start()
        codes = []
        for _ in range({FORKS}):
            time.sleep(0.002)
            pid = os.fork()
            if pid == 0:
                batch.reset()
                batch.step(actions)
                os._exit(0)
            deadline = time.monotonic() + 20
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes.append(os.waitstatus_to_exitcode(status))
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    codes.append("hung")
                    break
                time.sleep(0.01)
        stop.set()
        worker.join()
        print("parent steps", len(steps), "children", {{c: codes.count(c) for c in set(codes)}})
        """,
        timeout=60 + 25 * FORKS,
    )
    assert result.returncode == 0, result.stderr
    print(result.stdout)
    assert f"children {{0: {FORKS}}}" in result.stdout


def test_overlapping_use_is_refused_and_leaves_the_batch_whole():
    n = 1 << 19
    batch = seeded(tevrin_classic.CartPoleBatch(n, num_threads=1))
    actions = np.zeros(n, np.int64)
    refused = []
    stop = threading.Event()

    def other():
        while not stop.is_set():
            try:
                batch.step(actions)
            except RuntimeError as error:
                refused.append(str(error))

    worker = threading.Thread(target=other)
    worker.start()
    try:
        for _ in range(200):
            try:
                batch.step(actions)
            except RuntimeError as error:
                refused.append(str(error))
            if refused:
                break
    finally:
        stop.set()
        worker.join()
    assert refused and set(refused) == {"Already borrowed"}
    assert batch.step(actions) >= 0


def test_memory_stays_flat_over_many_steps():
    batch = seeded(tevrin_classic.MountainCarContinuousBatch(16, max_episode_steps=30, autoreset="same_step"))
    actions = np.full((16, 1), 0.7, np.float32)
    steps = 20_000 if SANITIZED else 1_000_000

    def resident_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    for _ in range(steps // 10):
        batch.step(actions)
    before = resident_kib()
    for _ in range(steps):
        batch.step(actions)
    grown = resident_kib() - before
    print(f"resident memory grew {grown} KiB over {steps} steps")
    assert grown < 1024


_testbuffer = pytest.importorskip("_testbuffer")
_FLAGS = [name for name in dir(_testbuffer) if name.startswith("PyBUF_") and name not in ("PyBUF_READ", "PyBUF_WRITE")]


@pytest.mark.parametrize("flag", _FLAGS)
@pytest.mark.parametrize("array", ["observations", "rewards", "elapsed_steps"])
def test_every_buffer_request_is_answered_as_cpythons_exporters_answer_it(flag, array):
    batch = seeded(tevrin_classic.AcrobotBatch(3))
    exporter = getattr(batch, array)
    flags = getattr(_testbuffer, flag)
    readonly = array == "elapsed_steps"
    # An item format without a shape is refused as memoryview refuses it.
    refused = (
        (readonly and flags & _testbuffer.PyBUF_WRITABLE)
        or (array == "observations" and (flags & _testbuffer.PyBUF_F_CONTIGUOUS) == _testbuffer.PyBUF_F_CONTIGUOUS)
        or (flags & _testbuffer.PyBUF_FORMAT and not flags & _testbuffer.PyBUF_ND)
    )
    if refused:
        with pytest.raises(BufferError):
            _testbuffer.ndarray(exporter, getbuf=flags)
        return
    view = _testbuffer.ndarray(exporter, getbuf=flags)
    expected = memoryview(exporter)
    assert view.nbytes == expected.nbytes
    assert view.tobytes() == expected.tobytes()
    if flags & _testbuffer.PyBUF_ND == _testbuffer.PyBUF_ND:
        assert view.shape == expected.shape
    assert memoryview(exporter).readonly == readonly


def test_reference_counts_hold_over_steps_and_resets():
    batch = seeded(tevrin_classic.CartPoleBatch(8, max_episode_steps=5))
    generators = batch.generators
    counts = [sys.getrefcount(g) for g in generators]
    actions = np.zeros(8, np.int64)
    for _ in range(1000):
        batch.step(actions)
    batch.reset()
    assert [sys.getrefcount(g) for g in generators] == counts
