"""The vector engine, tevrin_vector.FirstEnvBatch: lanes that step exactly as
FirstEnvs do, buffers in and out, the time limit and both autoreset modes,
the refusals that leave every lane as it was, overlap, and memory."""

from __future__ import annotations

import array
import ctypes
import ctypes.util
import gc
import os
import platform
import re
import shutil
import subprocess
import sys
import threading
import time
import tracemalloc

import pytest
import tevrin_classic

import tevrin_envs
import tevrin_vector
from tevrin_vector import FirstEnvBatch

np = pytest.importorskip("numpy", reason="the engine's array tests need NumPy (the test extra has it)")

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
SMALL = os.environ.get("TEVRIN_SANITIZED") == "1" or os.environ.get("TEVRIN_QUICK") == "1"


def views(batch):
    return (
        np.asarray(batch.observations),
        np.asarray(batch.rewards),
        np.asarray(batch.terminations),
        np.asarray(batch.truncations),
    )


def test_module_surface_and_only_the_initialiser_is_exported():
    assert tevrin_vector.__all__ == ["FirstEnvBatch", "BatchArray"]
    assert FirstEnvBatch.__module__ == "tevrin_vector"
    with pytest.raises(TypeError):
        tevrin_vector.BatchArray()
    with pytest.raises(TypeError):

        class Sub(FirstEnvBatch):  # noqa: F811
            pass

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is needed to list the library's dynamic symbols")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tevrin_vector.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_tevrin_vector"]


def test_works_with_cpython_alone_and_initialises_once(fresh_python):
    result = fresh_python(
        """
        import array, sys
        sys.modules["numpy"] = None          # any import of NumPy now fails
        import tevrin_vector
        batch = tevrin_vector.FirstEnvBatch(3)
        batch.step(array.array("q", [1, -2, 2**24 + 1]))
        observations = memoryview(batch.observations)
        print(observations.format, observations.shape, observations.readonly, observations.tolist())
        del sys.modules["tevrin_vector"]
        try:
            import tevrin_vector
        except ImportError as error:
            print("ImportError", "only once per interpreter process" in str(error))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["f (3, 1) True [[1.0], [-2.0], [16777216.0]]", "ImportError True"]


def test_views_are_zero_copy_and_follow_each_step():
    batch = FirstEnvBatch(4)
    observations, rewards, terminations, truncations = views(batch)
    assert (observations.shape, observations.dtype) == ((4, 1), np.float32)
    assert (rewards.shape, rewards.dtype) == ((4,), np.float64)
    assert terminations.dtype == truncations.dtype == np.bool_
    assert not observations.flags.writeable
    assert observations.tolist() == [[0.0]] * 4 and rewards.tolist() == [0.0] * 4
    batch.step(np.array([1, 2, 3, 4]))
    batch.step(np.array([1, 2, 3, 4]))
    assert observations.ravel().tolist() == [2.0, 4.0, 6.0, 8.0]
    assert rewards.tolist() == [1.0] * 4 and not terminations.any() and not truncations.any()
    batch.reset()
    assert observations.ravel().tolist() == [0.0] * 4 and rewards.tolist() == [0.0] * 4


# The bits that every buffer request is made of; CPython's named requests are
# unions of them (PyBUF_STRIDES is STRIDES | ND, PyBUF_FULL_RO is INDIRECT |
# STRIDES | ND | FORMAT, ...), and a consumer may send any combination.
BUFFER_BITS = {
    "WRITABLE": 0x1,
    "FORMAT": 0x4,
    "ND": 0x8,
    "STRIDES": 0x10,
    "C_CONTIGUOUS": 0x20,
    "F_CONTIGUOUS": 0x40,
    "ANY_CONTIGUOUS": 0x80,
    "INDIRECT": 0x100,
}
BUFFER_REQUESTS = {
    "|".join(name for name, bit in BUFFER_BITS.items() if flags & bit) or "SIMPLE": flags
    for flags in (
        sum(bit for index, bit in enumerate(BUFFER_BITS.values()) if combination >> index & 1)
        for combination in range(1 << len(BUFFER_BITS))
    )
}


def buffer_answer(exporter, flags):
    """What a consumer sees of `exporter` when it asks with `flags`: the
    fields of the view (read through _testbuffer, which also runs CPython's
    contiguity checks on it), or the BufferError class."""
    import _testbuffer

    try:
        view = _testbuffer.ndarray(exporter, getbuf=flags)
    except BufferError:
        return BufferError
    except SystemError:
        # CPython 3.13 and later refuse INDIRECT alone, the value of PyBUF_READ,
        # in PyObject_GetBuffer itself, before any exporter is asked.
        if sys.version_info >= (3, 13) and flags == BUFFER_BITS["INDIRECT"]:
            return SystemError
        raise
    fields = (view.ndim, view.shape, view.strides, view.suboffsets, view.format, view.itemsize, view.nbytes)
    return (*fields, view.readonly, view.c_contiguous, view.f_contiguous, view.contiguous, view.tobytes())


@pytest.mark.parametrize("flags", list(BUFFER_REQUESTS.values()), ids=list(BUFFER_REQUESTS))
def test_every_buffer_request_is_answered_as_cpythons_own_exporters_answer_it(flags, probe):
    _testbuffer = pytest.importorskip("_testbuffer", reason="CPython's buffer test module is needed")
    batch = FirstEnvBatch(3, max_episode_steps=2, autoreset="same_step")
    batch.step(np.array([1, -2, 3]))
    batch.step(np.array([4, 5, 2**24 + 1]))
    exporters = {name: getattr(batch, name) for name in ("observations", "rewards", "terminations", "truncations")}
    exporters["final_observations"] = batch.final_observations
    # The same exporter of the binding layer, for the shapes of other engines:
    # a matrix (neither Fortran-ordered nor readable without its shape), a
    # row, a column; and the arrays of the classic-control engine, some of
    # them writable.
    for rows, columns in [(3, 4), (1, 5), (5, 1)]:
        exporters[f"matrix {rows}x{columns}"] = probe.exported(rows, columns)
    acrobot = tevrin_classic.AcrobotBatch(3)
    acrobot.set_generators([np.random.default_rng(seed) for seed in range(3)])
    acrobot.reset()
    acrobot.step(np.array([0, 1, 2]))
    for name in ("observations", "final_observations", "rewards", "terminations", "truncations", "ended"):
        exporters[f"AcrobotBatch.{name}"] = getattr(acrobot, name)
    exporters["AcrobotBatch.elapsed_steps"] = acrobot.elapsed_steps
    for name, ours in exporters.items():
        held = np.asarray(ours)
        code, readonly = memoryview(ours).format, memoryview(ours).readonly
        # The same items, as writable as ours and C-contiguous, from CPython's own exporters.
        by_memoryview = memoryview(held.tobytes() if readonly else bytearray(held.tobytes())).cast(code, held.shape)
        by_testbuffer = _testbuffer.ndarray(
            held.ravel().tolist(),
            shape=list(held.shape),
            format=code,
            flags=0 if readonly else _testbuffer.ND_WRITABLE,
        )
        expected = buffer_answer(by_memoryview, flags)
        assert buffer_answer(by_testbuffer, flags) == expected, name
        assert buffer_answer(ours, flags) == expected, name
        assert memoryview(ours).tolist() == by_memoryview.tolist()


EXTREMES = [INT32_MIN, INT32_MAX, 2**24, 2**24 + 1, -(2**24) - 1, 1, -1, 0, 2**31 - 2, -(2**31) + 1, 3, 16777215]


@pytest.mark.parametrize(
    "dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "intp", "longlong"]
)
def test_lanes_step_as_first_envs_on_random_and_extreme_actions(dtype):
    info = np.iinfo(dtype)
    low, high = max(info.min, INT32_MIN), min(info.max, INT32_MAX)
    rng = np.random.default_rng(7)
    n = 37  # not a multiple of any vector width
    batch = FirstEnvBatch(n)
    envs = [tevrin_envs.FirstEnv() for _ in range(n)]
    observations = np.asarray(batch.observations)
    extremes = np.array([v for v in EXTREMES if low <= v <= high], dtype=np.int64)
    for step in range(40):
        if step % 2:
            actions = rng.integers(low, high, size=n, endpoint=True, dtype=np.int64)
        else:
            actions = rng.choice(extremes, size=n)
        batch.step(actions.astype(dtype))
        expected = [env.step(int(a))[0] for env, a in zip(envs, actions, strict=True)]
        assert observations.ravel().tolist() == expected
        # Bit for bit: the float32 the lane holds is the one FirstEnv holds.
        assert observations.ravel().tobytes() == np.array(expected, dtype=np.float32).tobytes()


@pytest.mark.skipif(os.environ.get("TEVRIN_VECTOR_KERNELS") == "baseline", reason="this is the baseline run")
def test_the_baseline_kernels_pass_the_same_tests():
    # Where the processor has AVX2 the run above used those kernels; the
    # baseline ones must give the same answers, and refuse the same inputs.
    env = dict(os.environ, TEVRIN_VECTOR_KERNELS="baseline")
    which = subprocess.run(
        [sys.executable, "-c", "import tevrin_vector; print(tevrin_vector.FirstEnvBatch(1).kernels)"],
        env=env,
        capture_output=True,
        text=True,
    )
    assert which.stdout == "baseline\n", which.stderr
    picked = "lanes_step or time_limit or refused_step or action_space or outputs_of_the_caller or racing_writer"
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", picked],
        env=env,
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed" in run.stdout.splitlines()[-1] and "failed" not in run.stdout.splitlines()[-1]


def kernels_run(value):
    """A fresh interpreter whose TEVRIN_VECTOR_KERNELS is `value` (None: unset)
    imports the engine twice: the kernels it runs and every warning it gave."""
    env = {key: item for key, item in os.environ.items() if key != "TEVRIN_VECTOR_KERNELS"}
    if value is not None:
        env["TEVRIN_VECTOR_KERNELS"] = value
    code = (
        "import warnings\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    import tevrin_vector\n"
        "    import tevrin_vector\n"
        "print(tevrin_vector.FirstEnvBatch(1).kernels)\n"
        "for warning in caught:\n"
        "    print(warning.category.__name__, warning.message)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("value", ["BASELINE", "baseline ", "sse2", "bogus", "baseline", "avx2", ""])
def test_an_unknown_kernel_choice_is_warned_of_once(value):
    (best,) = kernels_run(None)
    accepted = "'baseline' and 'avx2'" if platform.machine() in ("x86_64", "AMD64") else "'baseline'"
    kernels, *warned = kernels_run(value)
    if value in ("baseline", "avx2", ""):
        assert (kernels, warned) == ("baseline" if value == "baseline" else best, [])
    else:
        assert kernels == best
        assert warned == [
            f"RuntimeWarning TEVRIN_VECTOR_KERNELS={value!r} is not a choice of kernels: it takes {accepted}, "
            f"or nothing for the best that this processor runs; the {best} kernels run"
        ]


def test_time_limit_and_both_autoreset_modes_against_a_model():
    n, limit = 5, 3
    actions = np.array([0, 1, 2, 1, 0])
    # The model: FirstEnvs with a step counter, reset as each mode says.
    for mode in ("next_step", "same_step"):
        batch = FirstEnvBatch(n, max_episode_steps=limit, autoreset=mode, low=0, high=2, offset=-1)
        assert (batch.max_episode_steps, batch.autoreset, batch.low, batch.high, batch.offset) == (
            limit,
            mode,
            0,
            2,
            -1,
        )
        observations, rewards, terminations, truncations = views(batch)
        finals = np.asarray(batch.final_observations)
        env, count, pending = tevrin_envs.FirstEnv(), 0, False
        for _ in range(3 * limit + 2):
            # The step answers how many lanes it truncated.
            assert batch.step(actions) == truncations.sum()
            if mode == "next_step" and pending:
                want = (env.reset()[0], 0.0, False)
                count, pending = 0, False
            else:
                value = env.step(int(actions[1]) - 1)[0]
                count += 1
                want = (value, 1.0, count >= limit)
                if mode == "same_step" and count >= limit:
                    assert finals[1, 0] == value
                    want = (env.reset()[0], 1.0, True)
                    count = 0
                pending = mode == "next_step" and count >= limit
            assert (observations[1, 0], rewards[1], bool(truncations[1])) == want
            assert not terminations.any()


def test_outputs_of_the_caller():
    batch = FirstEnvBatch(3, max_episode_steps=2)
    observations = np.full((3,), np.nan, dtype=np.float32)
    rewards32 = np.zeros(3, dtype=np.float32)
    terminations = np.ones(3, dtype=bool)
    truncations = np.zeros((3, 1), dtype=bool)
    own_rewards = np.asarray(batch.rewards).copy()
    batch.step(
        array.array("i", [1, 2, 3]),
        observations=observations,
        rewards=rewards32,
        terminations=terminations,
        truncations=truncations,
    )
    assert observations.tolist() == [1.0, 2.0, 3.0] and rewards32.tolist() == [1.0] * 3
    assert not terminations.any() and not truncations.any()
    # The own rewards are untouched; the own observations are the lanes' sums.
    assert np.asarray(batch.rewards).tolist() == own_rewards.tolist()
    assert np.asarray(batch.observations).ravel().tolist() == [1.0, 2.0, 3.0]
    batch.step(np.array([1, 1, 1]), rewards=memoryview(bytearray(8 * 3)).cast("d"))
    assert np.asarray(batch.truncations).all() and np.asarray(batch.observations).ravel().tolist() == [2.0, 3.0, 4.0]


class Tricky:
    pass


def read_only(array):
    array.setflags(write=False)
    return array


N = 4
BAD_STEPS = [
    (
        "list",
        [1, 2, 3, 4],
        {},
        TypeError,
        "actions must support the buffer protocol (a NumPy array, array.array or memoryview), not 'list'",
    ),
    ("float64", np.ones(N), {}, TypeError, "actions must be integers, not floating-point (buffer format 'd')"),
    (
        "float32",
        np.ones(N, np.float32),
        {},
        TypeError,
        "actions must be integers, not floating-point (buffer format 'f')",
    ),
    ("bool", np.ones(N, bool), {}, TypeError, "actions must be integers, not bool (buffer format '?')"),
    (
        "objects",
        np.array([1, 2, 3, Tricky()], dtype=object),
        {},
        TypeError,
        "actions must be integers, not Python objects (buffer format 'O')",
    ),
    (
        "big-endian",
        np.ones(N, ">i8"),
        {},
        TypeError,
        "actions must be integers, not an unsupported layout (buffer format '>q')",
    ),
    (
        "too-short",
        np.ones(N - 1, np.int64),
        {},
        ValueError,
        "actions must be one-dimensional with 4 values (one per environment), got shape (3,)",
    ),
    (
        "two-dimensional",
        np.ones((N, 1), np.int64),
        {},
        ValueError,
        "actions must be one-dimensional with 4 values (one per environment), got shape (4, 1)",
    ),
    (
        "scalar",
        np.array(1),
        {},
        ValueError,
        "actions must be one-dimensional with 4 values (one per environment), got shape ()",
    ),
    ("strided", np.ones(2 * N, np.int64)[::2], {}, ValueError, "actions must be C-contiguous"),
    (
        "past-int32",
        np.array([0, 0, 2**31, 2**40]),
        {},
        ValueError,
        "actions[2] = 2147483648 is outside the int32 range [-2147483648, 2147483647] of FirstEnv's actions",
    ),
    (
        "below-int32",
        np.array([-(2**31) - 1, 0, 0, 0]),
        {},
        ValueError,
        "actions[0] = -2147483649 is outside the int32 range [-2147483648, 2147483647] of FirstEnv's actions",
    ),
    (
        "uint64-top",
        np.array([0, 0, 0, 2**64 - 1], np.uint64),
        {},
        ValueError,
        "actions[3] = 18446744073709551615 is outside the int32 range [-2147483648, 2147483647] of FirstEnv's actions",
    ),
    (
        "uint32-past",
        np.array([0, 2**31, 0, 0], np.uint32),
        {},
        ValueError,
        "actions[1] = 2147483648 is outside the int32 range [-2147483648, 2147483647] of FirstEnv's actions",
    ),
    (
        "read-only-output",
        np.ones(N, np.int64),
        {"observations": read_only(np.zeros(N, np.float32))},
        ValueError,
        "observations is read-only: an output must be writable",
    ),
    (
        "output-float64-observations",
        np.ones(N, np.int64),
        {"observations": np.zeros(N)},
        TypeError,
        "observations must be float32 (buffer format 'f'), not floating-point (buffer format 'd')",
    ),
    (
        "output-int-rewards",
        np.ones(N, np.int64),
        {"rewards": np.zeros(N, np.int32)},
        TypeError,
        "rewards must be float32 or float64 (buffer format 'f' or 'd'), not integers (buffer format 'i')",
    ),
    (
        "output-uint8-flags",
        np.ones(N, np.int64),
        {"terminations": np.zeros(N, np.uint8)},
        TypeError,
        "terminations must be bool (buffer format '?'), not integers (buffer format 'B')",
    ),
    (
        "output-length",
        np.ones(N, np.int64),
        {"truncations": np.zeros(N + 1, bool)},
        ValueError,
        "truncations must hold 4 items (one per environment), got 5 (shape (5,))",
    ),
    (
        "output-strided",
        np.ones(N, np.int64),
        {"observations": np.zeros(2 * N, np.float32)[::2]},
        ValueError,
        "observations must be C-contiguous",
    ),
    (
        "output-not-buffer",
        np.ones(N, np.int64),
        {"rewards": [0.0] * N},
        TypeError,
        "rewards must support the buffer protocol (a NumPy array, array.array or memoryview), not 'list'",
    ),
    (
        "bytes-output",
        np.ones(N, np.int64),
        {"terminations": bytes(N)},
        TypeError,
        "terminations must be bool (buffer format '?'), not integers (buffer format 'B')",
    ),
    ("missing", None, {}, TypeError, "FirstEnvBatch.step() missing 1 required positional argument: 'actions'"),
    (
        "unknown-keyword",
        np.ones(N, np.int64),
        {"actions_": 1},
        TypeError,
        "FirstEnvBatch.step() got an unexpected keyword argument 'actions_'",
    ),
]


@pytest.mark.parametrize(
    ("actions", "outputs", "error", "message"), [row[1:] for row in BAD_STEPS], ids=[row[0] for row in BAD_STEPS]
)
def test_a_refused_step_names_the_problem_and_changes_nothing(actions, outputs, error, message):
    batch = FirstEnvBatch(N, max_episode_steps=3)
    batch.step(np.array([5, 6, 7, 8]))
    before = [view.copy() for view in views(batch)]
    outputs = dict(outputs)
    with pytest.raises(error) as raised:
        if actions is None:
            batch.step(**outputs)
        else:
            batch.step(actions, **outputs)
    assert str(raised.value) == message
    assert [view.tolist() for view in views(batch)] == [view.tolist() for view in before]
    # The lanes are where they were: the next step continues from them.
    batch.step(np.array([1, 1, 1, 1]))
    assert np.asarray(batch.observations).ravel().tolist() == [6.0, 7.0, 8.0, 9.0]


def overlapping(case):
    """Actions and outputs of four lanes whose memory overlaps as `case` says."""
    actions = np.ones(N, np.int64)
    if case == "flags-are-one-array":
        flags = np.zeros(N, bool)
        return actions, {"terminations": flags, "truncations": flags}
    if case == "rewards-over-observations":
        floats = np.zeros(3 * N, np.float32)
        return actions, {"observations": floats[:N], "rewards": floats[N - 2 : 3 * N - 2].view(np.float64)}
    if case == "observations-over-actions":
        actions = np.ones(N, np.int32)
        return actions, {"observations": actions.view(np.float32)}
    if case == "one-byte-shared":
        raw = np.zeros(8 * N + N, np.uint8)
        return actions, {"rewards": raw[: 8 * N].view(np.float64), "truncations": raw[8 * N - 1 : 9 * N - 1].view(bool)}
    # Side by side in one buffer, not overlapping: accepted.
    raw = np.zeros(8 * N + N, np.uint8)
    return actions, {"rewards": raw[: 8 * N].view(np.float64), "truncations": raw[8 * N :].view(bool)}


@pytest.mark.parametrize(
    ("case", "names"),
    [
        ("flags-are-one-array", "terminations and truncations"),
        ("rewards-over-observations", "observations and rewards"),
        ("observations-over-actions", "actions and observations"),
        ("one-byte-shared", "rewards and truncations"),
        ("side-by-side", None),
    ],
)
def test_outputs_that_share_memory_are_refused(case, names):
    batch = FirstEnvBatch(N, max_episode_steps=1, autoreset="same_step")
    actions, outputs = overlapping(case)
    if names is None:
        assert batch.step(actions, **outputs) == N
        assert outputs["rewards"].tolist() == [1.0] * N and outputs["truncations"].all()
        return
    with pytest.raises(ValueError) as raised:
        batch.step(actions, **outputs)
    assert str(raised.value) == (
        f"{names} share memory: each output needs memory of its own, apart from the actions and the other outputs"
    )
    assert np.asarray(batch.observations).ravel().tolist() == [0.0] * N
    # The same step into arrays of their own answers every lane truncated.
    assert batch.step(np.ones(N, np.int64), terminations=np.ones(N, bool), truncations=np.zeros(N, bool)) == N


def test_outside_the_action_space_is_refused_with_the_first_index():
    batch = FirstEnvBatch(5, low=0, high=2, offset=-1)
    with pytest.raises(ValueError) as raised:
        batch.step(np.array([0, 1, 2, 3, -1], dtype=np.int16))
    assert str(raised.value) == "actions[3] = 3 is outside the action space [0, 2]"
    with pytest.raises(ValueError, match=r"^actions\[4\] = -1 is outside the action space \[0, 2\]$"):
        batch.step(np.array([0, 1, 2, 2, -1], dtype=np.int64))
    with pytest.raises(ValueError, match=r"^actions\[0\] = 4294967295 is outside the int32 range"):
        batch.step(np.array([2**32 - 1, 0, 0, 0, 0], dtype=np.uint32))
    assert np.asarray(batch.observations).ravel().tolist() == [0.0] * 5
    batch.step(np.array([0, 1, 2, 1, 0], dtype=np.uint8))
    assert np.asarray(batch.observations).ravel().tolist() == [-1.0, 0.0, 1.0, 0.0, -1.0]


@pytest.mark.parametrize(
    "placeholder",
    [
        pytest.param(np.full(3, 3, dtype=np.int64), id="outside-the-space"),
        pytest.param(np.full(3, 2**31 - 1, dtype=np.int64), id="int32-max"),
        pytest.param(np.full(3, -(2**63), dtype=np.int64), id="int64-min"),
        pytest.param(np.full(3, 2**64 - 1, dtype=np.uint64), id="uint64-max"),
        pytest.param(np.array([0, 255, 7], dtype=np.uint8), id="mixed"),
    ],
)
def test_next_step_mode_ignores_the_actions_of_lanes_that_reset(placeholder):
    batch = FirstEnvBatch(3, max_episode_steps=2, autoreset="next_step", low=0, high=2, offset=1)
    observations, rewards, _, truncations = views(batch)
    for _ in range(2):
        batch.step(np.full(3, 2, dtype=np.int64))
    assert truncations.all()
    # Every lane resets in this step: none of the actions is looked at.
    assert batch.step(placeholder) == 0
    assert (observations.ravel().tolist(), rewards.tolist()) == ([0.0] * 3, [0.0] * 3)
    # The next step steps every lane, and holds every action to the space again.
    with pytest.raises(ValueError, match=r"^actions\[1\] = 3 is outside the action space \[0, 2\]$"):
        batch.step(np.array([0, 3, 0], dtype=np.int64))
    assert observations.ravel().tolist() == [0.0] * 3
    batch.step(np.array([0, 1, 2], dtype=np.int64))
    assert observations.ravel().tolist() == [1.0, 2.0, 3.0]
    # Type and shape are still the whole batch's.
    batch.step(np.full(3, 2, dtype=np.int64))
    with pytest.raises(TypeError, match="^actions must be integers"):
        batch.step(np.zeros(3))


BAD_NEW = [
    ("no-envs", (0,), {}, ValueError, "num_envs must be at least 1, got 0"),
    ("float-envs", (2.0,), {}, TypeError, "argument 'num_envs': 'float' object cannot be interpreted as an integer"),
    (
        "negative-limit",
        (2,),
        {"max_episode_steps": -1},
        ValueError,
        "max_episode_steps must be 0 (no limit) or more, got -1",
    ),
    (
        "autoreset-name",
        (2,),
        {"autoreset": "disabled"},
        ValueError,
        "argument 'autoreset' must be 'next_step' or 'same_step', not 'disabled'",
    ),
    (
        "autoreset-type",
        (2,),
        {"autoreset": 1},
        TypeError,
        "argument 'autoreset' must be 'next_step' or 'same_step', not 'int'",
    ),
    ("empty-space", (2,), {"low": 3, "high": 2}, ValueError, "the action space is empty: low=3 is above high=2"),
    (
        "offset-past-int32",
        (2,),
        {"low": 0, "high": 2, "offset": 2**31 - 2},
        ValueError,
        "actions 0 to 2 with offset 2147483646 reach 2147483646 to 2147483648, beyond FirstEnv's int32 actions",
    ),
    (
        "positional-keyword",
        (2, 3),
        {},
        TypeError,
        "FirstEnvBatch.__new__() takes 1 positional arguments but 2 were given",
    ),
]


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"), [row[1:] for row in BAD_NEW], ids=[row[0] for row in BAD_NEW]
)
def test_a_refused_batch_names_the_problem(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        FirstEnvBatch(*args, **kwargs)
    assert str(raised.value) == message


def machine_memory():
    """RAM and swap, in bytes, as the kernel counts them."""
    with open("/proc/meminfo") as info:
        fields = {line.split(":")[0]: int(line.split()[1]) for line in info}
    return (fields["MemTotal"] + fields["SwapTotal"]) * 1024


def held_child(code):
    """Runs `code` in a fresh interpreter that cannot take much memory: held
    to 4 GiB of address space, or under ASan (whose own reservations need
    more) with its allocator refusing any request beyond 2 GiB. An engine
    that went ahead with a batch that cannot fit would meet a MemoryError
    there instead of taking the shared machine's memory."""
    env = dict(os.environ)
    if os.environ.get("TEVRIN_SANITIZED") == "1":
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=2048"
    else:
        code = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n" + code
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_a_batch_beyond_the_machine_memory_is_refused_before_any_is_taken():
    n = 2**31 - 1
    # A lane holds at least its sum, its count, its reward, two flags and a final observation.
    if 22 * n <= machine_memory():
        pytest.skip(f"this machine holds a batch of {n} environments ({machine_memory()} bytes of memory and swap)")
    done = held_child(
        "from tevrin_vector import FirstEnvBatch\n"
        "try:\n"
        f"    FirstEnvBatch({n}, max_episode_steps=5)\n"
        "except MemoryError as error:\n"
        "    print(error)\n"
    )
    assert done.returncode == 0, done.stderr
    found = re.fullmatch(
        rf"a batch of {n} environments needs (\d+) bytes \((\d+\.\d) GiB\) of memory, "
        r"more than the (\d+) bytes \((\d+\.\d) GiB\) of memory and swap of this machine\n",
        done.stdout,
    )
    assert found, done.stdout
    needed, machine = int(found[1]), int(found[3])
    assert 22 * n <= needed <= 64 * n and machine == machine_memory()
    assert (found[2], found[4]) == (f"{needed / 2**30:.1f}", f"{machine / 2**30:.1f}")


def test_a_new_batch_takes_its_zero_filled_memory_as_it_is_used():
    # 2**25 lanes: some 700 MiB of arrays, which a batch that wrote them all
    # at construction would make resident at once.
    done = held_child(
        "def resident():\n"
        "    with open('/proc/self/statm') as statm:\n"
        "        return int(statm.read().split()[1]) * 4096\n"
        "from tevrin_vector import FirstEnvBatch\n"
        "before = resident()\n"
        "batch = FirstEnvBatch(2**25, max_episode_steps=3, autoreset='same_step')\n"
        "grown = resident() - before\n"
        "first_and_last = [memoryview(getattr(batch, name)).cast('B')[i] for name in\n"
        "    ('observations', 'rewards', 'terminations', 'truncations', 'final_observations') for i in (0, -1)]\n"
        "print(grown, first_and_last)\n"
    )
    assert done.returncode == 0, done.stderr
    grown, zeros = done.stdout.split(maxsplit=1)
    assert int(grown) < 32 << 20 and zeros.strip() == str([0] * 10), done.stdout


def test_overlapping_use_from_another_thread_is_already_borrowed():
    # A batch this large releases the interpreter lock while it steps, which
    # lets the other thread in; whichever thread comes second is turned away,
    # and its step changes nothing.
    n = 1 << 21
    batch = FirstEnvBatch(n, release_gil_at=1)
    refused, applied = [], {1: 0, 2: 0}
    done = threading.Event()

    def stepper(value):
        actions = np.full(n, value, dtype=np.int32)
        for _ in range(400):
            if done.is_set():
                return
            try:
                batch.step(actions)
                applied[value] += 1
            except RuntimeError as error:
                refused.append(str(error))
                done.set()

    threads = [threading.Thread(target=stepper, args=(value,)) for value in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert refused and set(refused) == {"Already borrowed"}
    # Every lane holds exactly the steps that were let in.
    expected = float(applied[1] + 2 * applied[2])
    assert np.asarray(batch.observations).ravel()[[0, n // 2, -1]].tolist() == [expected] * 3


def test_a_racing_writer_cannot_make_a_lane_apply_an_action_that_was_not_checked():
    # A race on the actions is the caller's, but each lane applies the very
    # value that was checked: here every action that can pass the check is 1,
    # which applies 0, while another thread keeps writing an action far
    # outside the space into the last lanes as the lock-released step runs.
    n = 1 << 18
    batch = FirstEnvBatch(n, low=0, high=2, offset=-1, release_gil_at=1)
    actions = np.ones(n, dtype=np.int64)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            actions[-1000:] = 1_000_000
            actions[-1000:] = 1
            # The valid action stands a few times longer than the invalid
            # one, so that on a machine of any speed some steps read it all
            # through their check of the last lanes and others are refused.
            held = time.perf_counter() + 2e-5
            while time.perf_counter() < held:
                pass

    racing = threading.Thread(target=writer)
    # The writer holds the interpreter lock while it waits: the step that
    # asks it back gets it within 0.1 ms, not the default 5 ms.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    racing.start()
    stepped = refused = 0
    # Until both outcomes have come often enough (how often each comes
    # depends on the machine's speed and load), within a bound of time.
    deadline = time.monotonic() + 20
    try:
        while (stepped < 20 or refused < 1) and time.monotonic() < deadline:
            try:
                batch.step(actions)
                stepped += 1
            except ValueError:
                refused += 1
    finally:
        stop.set()
        racing.join()
        sys.setswitchinterval(switch_interval)
    sums = np.asarray(batch.observations).ravel()
    assert stepped > 0 and np.count_nonzero(sums) == 0, (stepped, refused, np.unique(sums))


def test_a_daemon_thread_inside_a_step_at_exit_ends_quietly(fresh_python):
    # The interpreter ends a daemon thread that asks for the lock back at exit
    # with a forced unwind; a step that released the lock must let it through.
    result = fresh_python(
        """
        import threading, time
        import numpy as np
        from tevrin_vector import FirstEnvBatch
        batch = FirstEnvBatch(1 << 22, release_gil_at=1)
        actions = np.ones(1 << 22, dtype=np.int8)
        started = threading.Event()
        def forever():
            started.set()
            while True:
                batch.step(actions)
        threading.Thread(target=forever, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("leaving")
        """
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "leaving\n", "")


def test_a_fork_while_another_thread_steps_leaves_the_child_a_batch_that_steps(fresh_python):
    # The thread that was inside a lock-released step does not exist in the
    # child, and never gives the batch back there. The parent forks right
    # after its own step was turned away (the other thread holds the batch),
    # and keeps the lock until then: a switch interval of seconds. The fork of
    # a process with threads is the point here: CPython 3.12 and later warn of
    # it (DeprecationWarning, the interpreter's words), which is silenced.
    result = fresh_python(
        f"""
        import os, sys, threading, warnings
        import numpy as np
        from tevrin_vector import FirstEnvBatch
        warnings.filterwarnings("ignore", r"This process \\(pid=\\d+\\) is multi-threaded", DeprecationWarning)
        n = {1 << 20 if SMALL else 1 << 22}
        batch = FirstEnvBatch(n, release_gil_at=1)
        ones = np.ones(n, dtype=np.int8)
        stop = False

        def stepper():
            while not stop:
                batch.step(ones)

        thread = threading.Thread(target=stepper)
        thread.start()
        sys.setswitchinterval(5)
        statuses = []
        while len(statuses) < 3:
            try:
                batch.step(ones)
                continue
            except RuntimeError:
                pid = os.fork()
            if pid == 0:
                try:
                    first = float(np.asarray(batch.observations)[0, 0])
                    batch.step(ones)
                    batch.step(ones)
                    os._exit(0 if float(np.asarray(batch.observations)[0, 0]) == first + 2 else 3)
                except BaseException as error:
                    os.write(2, (repr(error) + "\\n").encode())
                    os._exit(1)
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        sys.setswitchinterval(0.005)
        stop = True
        thread.join()
        print(statuses)
        """
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "[0, 0, 0]\n", "")


def _heap_in_use():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
        ]

    libc.mallinfo2.restype = MallInfo2
    return lambda: libc.mallinfo2().uordblks


@pytest.mark.skipif(
    os.environ.get("TEVRIN_SANITIZED") == "1", reason="the sanitizer's allocator keeps freed memory aside"
)
def test_memory_stays_flat_over_many_batch_steps():
    steps = 10_000 if SMALL else 100_000
    heap = _heap_in_use()
    batch = FirstEnvBatch(64, max_episode_steps=7, autoreset="same_step", low=0, high=2, offset=-1)
    actions = np.ones(64, dtype=np.int64)
    bad = np.full(64, 3, dtype=np.int64)
    rewards = np.zeros(64, dtype=np.float32)

    def work():
        for _ in range(steps):
            batch.step(actions)
            batch.step(actions, rewards=rewards)
            try:
                batch.step(bad)
            except ValueError:
                pass
        for _ in range(steps // 100):
            FirstEnvBatch(1000).step(np.zeros(1000, dtype=np.int8))

    work()  # warm-up: caches, interned names, free lists
    gc.collect()
    references = (sys.getrefcount(batch), sys.getrefcount(actions), sys.getrefcount(rewards))
    tracemalloc.start()
    traced_before, heap_before = tracemalloc.get_traced_memory()[0], heap()
    work()
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    heap_growth = heap() - heap_before
    tracemalloc.stop()
    assert traced_growth < 4096 and heap_growth < 64 * 1024, (traced_growth, heap_growth)
    assert (sys.getrefcount(batch), sys.getrefcount(actions), sys.getrefcount(rewards)) == references
