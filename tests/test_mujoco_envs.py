"""Gymnasium's MuJoCo environments on the native engine, against Gymnasium's
own, bit for bit: every lane of a batch against Gymnasium's env under the
same seed and actions, in observations, rewards, terminations and every info
entry, value and type."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from interrupted_runs import run_interrupted

gymnasium = pytest.importorskip(
    "gymnasium", reason="the MuJoCo envs need the mujoco extra (its gymnasium[mujoco] is not installed)"
)
np = pytest.importorskip("numpy")
pytest.importorskip("mujoco", reason="the MuJoCo envs need the mujoco extra")
tevrin_mujoco = pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built only beside mujoco-core")

from gymnasium.utils import seeding  # noqa: E402

SANITIZED = bool(os.environ.get("TEVRIN_SANITIZED"))
# The physics is most of every test's time, the reference's as much as ours:
# the front ends' single env takes the long run (10 seeds x 2,000 steps), the
# lanes a shorter one for each action type.
STEPS = 300 if SANITIZED else 2000
LANE_STEPS = 300 if SANITIZED else 1000
LANE_SEEDS = {True: range(1 if SANITIZED else 3), False: range(1)}

BATCHES = [name for name in tevrin_mujoco.__all__ if name.endswith("Batch")]
# What the tests of one behaviour take: a model whose lanes cost enough that
# a step is where the time goes.
TYPICAL = "HalfCheetahBatch"


def batch_class(name):
    return getattr(tevrin_mujoco, name)


INFO_TYPES = {"numpy.float64": np.float64, "float": float, "int": int}
REWARD_TYPES = {"numpy.float64": np.float64, "float": float, "int": int}


def info_of(layout, row, float32_action, entries=None):
    """The info dict a lane's row stands for, typed as the layout says."""
    info = {}
    at = 0
    for name, width, kind in layout["info"][:entries]:
        if width:
            info[name] = row[at : at + width].copy()
            at += width
            continue
        if kind == "action":
            info[name] = (np.float32 if float32_action else np.float64)(row[at])
        else:
            info[name] = INFO_TYPES[kind](row[at])
        at += 1
    return info


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            isinstance(a, np.ndarray)
            and isinstance(b, np.ndarray)
            and a.dtype == b.dtype
            and np.array_equal(a, b, equal_nan=True)
        )
    return type(a) is type(b) and (a == b or (a != a and b != b))


def same_info(ours, theirs):
    return list(ours) == list(theirs) and all(same(ours[k], theirs[k]) for k in ours)


@pytest.mark.parametrize("name", BATCHES)
@pytest.mark.parametrize("float32_action", [True, False], ids=["float32", "float64"])
def test_lanes_equal_gymnasium(name, float32_action):
    """Each lane of a batch is Gymnasium's env under the same seed and
    actions, episode ends and resets included."""
    cls = batch_class(name)
    env_id = cls.description["gymnasium_id"]
    lanes = 3
    batch = cls(lanes, autoreset="never", num_threads=1)
    layout = batch.layout
    reward_type = REWARD_TYPES[cls.description["reward_type"]]
    compared = episodes = 0
    runs = LANE_SEEDS[float32_action]
    for seed in runs:
        references = [gymnasium.make(env_id).unwrapped for _ in range(lanes)]
        seeds = [seed * lanes + lane for lane in range(lanes)]
        batch.set_generators([seeding.np_random(s)[0] for s in seeds])
        batch.reset()
        observations = np.asarray(batch.observations)
        infos = np.asarray(batch.infos)
        for lane, reference in enumerate(references):
            observation, info = reference.reset(seed=seeds[lane])
            assert same(observations[lane].copy(), observation), (name, seed, lane)
            assert same_info(info_of(layout, infos[lane], float32_action, layout["reset_info_entries"]), info)
        rng = np.random.default_rng(seed)
        low, high = references[0].action_space.low, references[0].action_space.high
        elapsed = [0] * lanes
        for step in range(LANE_STEPS):
            actions = rng.uniform(low * 1.2, high * 1.2, size=(lanes, low.size))
            actions = actions.astype(np.float32 if float32_action else np.float64)
            batch.step(actions)
            rewards = np.asarray(batch.rewards)
            terminations = np.asarray(batch.terminations)
            ended = np.zeros(lanes, dtype=bool)
            for lane, reference in enumerate(references):
                observation, reward, terminated, truncated, info = reference.step(actions[lane])
                where = (name, seed, step, lane)
                assert same(observations[lane].copy(), observation), where
                assert type(reward) is reward_type and reward_type(rewards[lane]) == reward, where
                assert bool(terminations[lane]) == terminated and not truncated, where
                assert same_info(info_of(layout, infos[lane], float32_action), info), where
                compared += 1
                elapsed[lane] += 1
                ended[lane] = terminated or elapsed[lane] >= 1000
            if ended.any():
                episodes += int(ended.sum())
                batch.reset(ended)
                for lane in np.flatnonzero(ended):
                    observation, info = references[lane].reset()
                    elapsed[lane] = 0
                    assert same(observations[lane].copy(), observation), (name, seed, step, lane, "reset")
                    assert same_info(info_of(layout, infos[lane], float32_action, layout["reset_info_entries"]), info)
    assert compared == len(runs) * LANE_STEPS * lanes


# ---- the front ends ---------------------------------------------------------

import copy  # noqa: E402
import pickle  # noqa: E402

from gymnasium.vector import AutoresetMode  # noqa: E402

IDS = [batch_class(name).description["gymnasium_id"] for name in BATCHES]
FRONT_SEEDS = range(2) if SANITIZED else range(10)


def ours(env_id, **kwargs):
    return gymnasium.make(f"tevrin_gym:tevrin/{env_id}", **kwargs)


def equivalent(a, b):
    """Bit for bit and type for type, NaN equal to NaN (as data_equivalence
    is, but for NaN scalars)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(equivalent(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(equivalent(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, np.ndarray):
        if a.dtype == object:
            return a.shape == b.shape and all(equivalent(x, y) for x, y in zip(a.flat, b.flat, strict=True))
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    return same(a, b)


def same_step(a, b):
    """Two step or reset results, bit for bit and type for type; infos in
    any order of keys, as SyncVectorEnv's order follows its lanes'."""
    a, b = list(a), list(b)
    if a and isinstance(a[-1], dict) and isinstance(b[-1], dict):
        a[-1], b[-1] = dict(sorted(a[-1].items())), dict(sorted(b[-1].items()))
        for info in (a[-1], b[-1]):
            if isinstance(info.get("final_info"), dict):
                info["final_info"] = dict(sorted(info["final_info"].items()))
    return equivalent(a, b)


@pytest.mark.parametrize("env_id", IDS)
def test_single_env_equals_gymnasium(env_id):
    """gymnasium.make of ours against Gymnasium's, time limit and episode
    ends included, under the same seeds and float32 actions of the space."""
    # Fewer steps under the sanitizers: a time limit that they still reach.
    limit = {"max_episode_steps": 100} if SANITIZED else {}
    env, reference = ours(env_id, **limit), gymnasium.make(env_id, **limit)
    assert env.observation_space == reference.observation_space
    assert env.action_space == reference.action_space
    assert env.spec.max_episode_steps == reference.spec.max_episode_steps
    assert env.spec.reward_threshold == reference.spec.reward_threshold
    assert env.metadata == reference.unwrapped.metadata
    episodes = 0
    for seed in FRONT_SEEDS:
        assert same_step(env.reset(seed=seed), reference.reset(seed=seed))
        env.action_space.seed(seed)
        for _ in range(STEPS):
            action = env.action_space.sample()
            result, expected = env.step(action), reference.step(action)
            assert same_step(result, expected), (env_id, seed, result, expected)
            if expected[2] or expected[3]:
                episodes += 1
                assert same_step(env.reset(), reference.reset())
    assert episodes >= len(FRONT_SEEDS)


@pytest.mark.parametrize("env_id", IDS)
# Sixteen lanes on four threads: four lanes to a thread, the fewest the
# engine gives one.
@pytest.mark.parametrize(
    ("num_envs", "num_threads"), [(1, 1), (5, 1), (16, 4)], ids=["1-lane", "5-lanes", "16-lanes-4-threads"]
)
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
def test_vector_env_equals_sync_vector_env(env_id, num_envs, num_threads, mode):
    """make_vec of ours against SyncVectorEnv of Gymnasium's, infos and their
    masks included; DISABLED resets the ended lanes with reset_mask."""
    limit = 60
    envs = gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}",
        num_envs,
        vectorization_mode="vector_entry_point",
        autoreset_mode=mode,
        max_episode_steps=limit,
        num_threads=num_threads,
    )
    sync = gymnasium.vector.SyncVectorEnv(
        [lambda: gymnasium.make(env_id, max_episode_steps=limit) for _ in range(num_envs)], autoreset_mode=mode
    )
    assert envs.single_observation_space == sync.single_observation_space
    assert envs.single_action_space == sync.single_action_space
    assert same_step(envs.reset(seed=7), sync.reset(seed=7))
    envs.action_space.seed(7)
    ended = np.zeros(num_envs, dtype=bool)
    for step in range(STEPS // 4 if num_envs < 16 else STEPS // 8):
        if mode == AutoresetMode.DISABLED and ended.any():
            options = {"reset_mask": ended}
            assert same_step(envs.reset(options=options), sync.reset(options=options)), (env_id, step)
        actions = envs.action_space.sample()
        result, expected = envs.step(actions), sync.step(actions)
        assert same_step(result, expected), (env_id, step, result[4], expected[4])
        ended = expected[2] | expected[3]


@pytest.mark.parametrize("env_id", ["HalfCheetah-v5", "Ant-v5"])
def test_copies_and_pickles_go_on_as_the_original(env_id):
    env = ours(env_id)
    env.reset(seed=3)
    env.action_space.seed(3)
    for _ in range(25):
        env.step(env.action_space.sample())
    twins = [copy.deepcopy(env), pickle.loads(pickle.dumps(env))]
    for _ in range(40):
        action = env.action_space.sample()
        expected = env.step(action)
        for twin in twins:
            assert same_step(twin.step(action), expected)
    expected = env.reset()
    assert all(same_step(twin.reset(), expected) for twin in twins)
    envs = gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 3, vectorization_mode="vector_entry_point")
    envs.reset(seed=1)
    for _ in range(10):
        envs.step(envs.action_space.sample())
    twin = pickle.loads(pickle.dumps(envs))
    actions = envs.action_space.sample()
    assert same_step(twin.step(actions), envs.step(actions))


def test_bad_actions_are_refused_whole_before_any_lane_moves():
    cls = batch_class(TYPICAL)
    batch = cls(4, num_threads=1)
    batch.set_generators([seeding.np_random(s)[0] for s in range(4)])
    batch.reset()
    size = batch.layout["action_size"]
    before = np.asarray(batch.observations).copy()
    for bad, error in [
        (np.zeros((4, size + 1), np.float32), ValueError),
        (np.zeros((3, size), np.float32), ValueError),
        (np.zeros((4, size), dtype="U3"), TypeError),
        ("actions", (TypeError, ValueError)),
    ]:
        with pytest.raises(error):
            batch.step(bad)
        assert np.array_equal(np.asarray(batch.observations), before)
        assert not np.asarray(batch.elapsed_steps).any()
    env = ours(cls.description["gymnasium_id"])
    env.reset(seed=0)
    with pytest.raises(ValueError, match=rf"Action dimension mismatch. Expected \({size},\), found \({size + 1},\)"):
        env.step(np.zeros(size + 1, np.float32))
    with pytest.raises(TypeError, match="actions are numbers"):
        env.step(np.array(["a"] * size))


@pytest.mark.parametrize("value", [np.nan, 1e30, -np.inf], ids=["nan", "huge", "minus-inf"])
def test_unstable_actions_go_as_in_gymnasium(value, capfd):
    """Actions that blow the simulation up or that it clamps: MuJoCo warns
    and resets the simulation's state itself, in both alike, and the process
    goes on."""
    env_id = "HalfCheetah-v5"
    env, reference = ours(env_id), gymnasium.make(env_id)
    assert same_step(env.reset(seed=5), reference.reset(seed=5))
    action = np.full(env.action_space.shape, value, dtype=np.float32)
    for _ in range(3):
        assert same_step(env.step(action), reference.step(action))
    calm = np.zeros(env.action_space.shape, dtype=np.float32)
    assert same_step(env.step(calm), reference.step(calm))
    if np.isnan(value):
        # MuJoCo's own warning, once from each simulation (its control
        # ranges clamp the infinite and the huge).
        assert capfd.readouterr().err.count("The simulation is unstable") >= 2


def test_missing_and_broken_models_name_their_file(tmp_path):
    cls = batch_class(TYPICAL)
    missing = tmp_path / "nowhere.xml"
    with pytest.raises(OSError, match=f"File {missing} does not exist"):
        cls(1, xml_file=str(missing))
    broken = tmp_path / "broken.xml"
    broken.write_text("<mujoco><worldbody><body><geom type='nonsense'/></body></worldbody></mujoco>")
    with pytest.raises(ValueError, match=f"cannot load the MuJoCo model {broken}"):
        cls(1, xml_file=str(broken))
    with pytest.raises(ZeroDivisionError, match="frame_skip must not be 0"):
        cls(1, frame_skip=0)
    with pytest.raises(OSError, match="does not exist"):
        ours(cls.description["gymnasium_id"], xml_file="no_such_model.xml")


def _fake_mujoco(root, version, library):
    package = root / "mujoco"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(f"__version__ = {version!r}\n")
    if library is not None:
        (package / library.name).symlink_to(library)
    return root


def test_import_refuses_a_mujoco_of_another_version(tmp_path, fresh_python):
    import mujoco

    library = next(iter(sorted(Path(mujoco.__file__).parent.glob("libmujoco.so.*"))))
    code = "import tevrin_mujoco"
    other = fresh_python(code, path=[_fake_mujoco(tmp_path / "other", "0.0.1", library)])
    assert other.returncode != 0
    assert "ImportError" in other.stderr and "the installed mujoco package is 0.0.1" in other.stderr
    absent = fresh_python(code, path=[_fake_mujoco(tmp_path / "absent", mujoco.__version__, None)])
    assert absent.returncode != 0 and "cannot open" in absent.stderr
    # And without any mujoco package at all: what to install.
    hidden = fresh_python("import sys; sys.modules['mujoco'] = None; " + code)
    assert hidden.returncode != 0 and "pip install 'tevrin-envs[mujoco]'" in hidden.stderr


def _fused_square_sum(values):
    import ctypes
    import ctypes.util

    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.fma.restype = ctypes.c_double
    libm.fma.argtypes = [ctypes.c_double] * 3
    total = 0.0
    for value in values:
        total = libm.fma(value, value, total)
    return total


def _separate_square_sum(values):
    # Each product rounded, then added in order; not sum(), which adds floats
    # with compensation from CPython 3.12 on.
    total = 0.0
    for value in values:
        total += float(value) * float(value)
    return total


def test_norms_round_as_numpy_rounds_them_on_this_machine():
    import math

    rng = np.random.default_rng(3)
    # A vector on which the two roundings of its dot product differ.
    while True:
        vector = rng.uniform(-1, 1, size=3)
        fused = math.sqrt(_fused_square_sum(vector))
        separate = math.sqrt(_separate_square_sum(vector))
        if fused != separate:
            break
    numpy_norm = float(np.linalg.norm(vector))
    assert numpy_norm in (fused, separate)
    assert tevrin_mujoco.dot_rounding == ("fused" if numpy_norm == fused else "separate")


# numpy.linalg.norm replaced before the import: the module takes the rounding
# the norm it finds gives, or warns when it gives neither. The products are
# added in order by reduce: sum() compensates its float additions from
# CPython 3.12 on.
SEPARATE_NORM = "math.sqrt(functools.reduce(lambda total, x: total + float(x) * float(x), v, 0.0))"
FAKE_NORMS = {
    "separate": f"lambda v: {SEPARATE_NORM}",
    "neither": f"lambda v: math.nextafter({SEPARATE_NORM}, 2.0)",
}


@pytest.mark.parametrize("fake", list(FAKE_NORMS))
def test_the_rounding_is_asked_of_numpy_itself(fake, fresh_python):
    code = (
        "import functools, math, warnings, numpy.linalg\n"
        f"numpy.linalg.norm = {FAKE_NORMS[fake]}\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    import tevrin_mujoco\n"
        "print(tevrin_mujoco.dot_rounding, [str(w.message) for w in caught])\n"
    )
    result = fresh_python(code)
    assert result.returncode == 0, result.stderr
    rounding, _, warned = result.stdout.strip().partition(" ")
    if fake == "separate":
        assert (rounding, warned) == ("separate", "[]")
    else:
        assert rounding == "fused" and "neither as fused multiply-adds nor as separate products" in warned


def test_ctrl_c_ends_a_long_threaded_step_with_every_lane_stepped_or_not():
    result = run_interrupted(
        f"""
        import os, signal, threading
        import numpy as np, tevrin_mujoco
        from gymnasium.utils import seeding
        cls = tevrin_mujoco.{TYPICAL}
        n = 2048
        batch = cls(n, autoreset="never", num_threads=2)
        batch.set_generators([seeding.np_random(s)[0] for s in range(n)])
        batch.reset()
        actions = np.zeros((n, batch.layout["action_size"]), np.float32)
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
        assert set(np.unique(elapsed)) <= {{steps, steps + 1}}, np.unique(elapsed)
        stepped = elapsed == steps + 1
        # A step goes round by round: the lanes it reached are a prefix.
        assert not stepped[int(np.argmin(stepped)):].any() or stepped.all()
        twin = cls(n, autoreset="never", num_threads=2)
        twin.set_generators([seeding.np_random(s)[0] for s in range(n)])
        twin.set_state(before)
        unstepped = np.asarray(twin.observations).copy()
        twin.step(actions)
        observations = np.asarray(batch.observations)
        assert np.array_equal(observations[stepped], np.asarray(twin.observations)[stepped])
        assert np.array_equal(observations[~stepped], unstepped[~stepped])
        print("interrupted after", steps, "steps,", int(stepped.sum()), "of", n, "lanes stepped")
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert "interrupted" in result.stdout


def test_the_module_exports_only_its_init():
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is needed to list the library's dynamic symbols")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tevrin_mujoco.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_tevrin_mujoco"]


@pytest.mark.parametrize("env_id", ["HalfCheetah-v5", "Ant-v5"])
def test_rgb_array_frames_are_gymnasiums(env_id, mujoco_gl):
    size = {"width": 96, "height": 64}
    env, reference = (
        ours(env_id, render_mode="rgb_array", **size),
        gymnasium.make(env_id, render_mode="rgb_array", **size),
    )
    env.reset(seed=2)
    reference.reset(seed=2)
    assert np.array_equal(env.render(), reference.render())
    env.action_space.seed(2)
    for _ in range(12):
        action = env.action_space.sample()
        env.step(action)
        reference.step(action)
    frame = env.render()
    assert frame.shape == (64, 96, 3) and np.array_equal(frame, reference.render())
    envs = gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}", 2, vectorization_mode="vector_entry_point", render_mode="rgb_array", **size
    )
    sync = gymnasium.make_vec(env_id, 2, vectorization_mode="sync", render_mode="rgb_array", **size)
    envs.reset(seed=0)
    sync.reset(seed=0)
    for a, b in zip(envs.render(), sync.render(), strict=True):
        assert np.array_equal(a, b)


def test_frames_without_an_opengl_context_say_to_set_mujoco_gl(fresh_python):
    # MuJoCo reads MUJOCO_GL when it is imported; with no display either,
    # its default, GLFW, makes no context.
    env = {"MUJOCO_GL": None, "DISPLAY": None, "WAYLAND_DISPLAY": None}
    done = fresh_python(
        """
        import warnings
        import gymnasium
        import tevrin_gym
        warnings.simplefilter("ignore")  # GLFW's own warnings of the missing display
        env = gymnasium.make("tevrin/HalfCheetah-v5", render_mode="rgb_array", width=8, height=8)
        env.reset(seed=0)
        try:
            env.render()
        except RuntimeError as error:
            print(type(error.__cause__), error.__suppress_context__)
            print(error)
        """,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    kind, message = done.stdout.strip().splitlines()[-2:]
    assert kind == "<class 'NoneType'> True"
    assert message.startswith(
        "MuJoCo's renderer has no OpenGL context to draw frames in: MUJOCO_GL is not set, and MuJoCo's default, "
        "GLFW, needs a display. Set MUJOCO_GL before the process starts: MUJOCO_GL=egl"
    )
    assert "apt-get install libegl1" in message and "apt-get install libosmesa6" in message


def test_memory_stays_flat_over_many_batch_steps():
    # The cheapest physics, so that the engine's own work is what repeats.
    cls = batch_class("InvertedPendulumBatch")
    batch = cls(2, max_episode_steps=30, autoreset="same_step", num_threads=2)
    batch.set_generators([seeding.np_random(s)[0] for s in range(2)])
    batch.reset()
    actions = np.full((2, batch.layout["action_size"]), 0.3, np.float32)
    steps = 5_000 if SANITIZED else 100_000

    def resident_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    for _ in range(steps // 10):
        batch.step(actions)
    before = resident_kib()
    for _ in range(steps):
        batch.step(actions)
    grown = resident_kib() - before
    print(f"resident memory grew {grown} KiB over {steps} batch steps")
    assert grown < 1024


@pytest.mark.parametrize(
    "wrap",
    [
        lambda env: gymnasium.wrappers.RecordEpisodeStatistics(env),
        lambda env: gymnasium.wrappers.NormalizeObservation(env),
        lambda env: gymnasium.wrappers.ClipAction(env),
        lambda env: gymnasium.wrappers.RescaleAction(env, -0.5, 0.5),
    ],
    ids=["RecordEpisodeStatistics", "NormalizeObservation", "ClipAction", "RescaleAction"],
)
def test_gymnasiums_wrappers_give_what_they_give_over_gymnasiums_env(wrap):
    env_id = "HalfCheetah-v5"
    env, reference = wrap(ours(env_id, max_episode_steps=40)), wrap(gymnasium.make(env_id, max_episode_steps=40))
    assert same_step(env.reset(seed=9), reference.reset(seed=9))
    rng = np.random.default_rng(9)
    for _ in range(100):
        action = rng.uniform(-1.5, 1.5, env.action_space.shape).astype(np.float32)
        result, expected = env.step(action), reference.step(action)
        # The episode statistics' times are wall-clock: all else bit for bit.
        for info in (result[4], expected[4]):
            info.get("episode", {}).pop("t", None)
        assert same_step(result, expected)
        if expected[2] or expected[3]:
            assert same_step(env.reset(), reference.reset())
    vector = gymnasium.wrappers.vector.RecordEpisodeStatistics(
        gymnasium.make_vec(
            f"tevrin_gym:tevrin/{env_id}", 3, vectorization_mode="vector_entry_point", max_episode_steps=40
        )
    )
    sync = gymnasium.wrappers.vector.RecordEpisodeStatistics(
        gymnasium.make_vec(env_id, 3, vectorization_mode="sync", max_episode_steps=40)
    )
    assert same_step(vector.reset(seed=1), sync.reset(seed=1))
    for _ in range(90):
        actions = rng.uniform(-1, 1, vector.action_space.shape).astype(np.float32)
        result, expected = vector.step(actions), sync.step(actions)
        for info in (result[4], expected[4]):
            info.get("episode", {}).pop("t", None)
        assert same_step(result, expected)


# Reacher's and Pusher's control weight is the int 1, with which a bool
# action's cost is an integer in Gymnasium: those two are left out for bools.
DTYPE_CASES = [
    (env_id, dtype)
    for env_id in ["HalfCheetah-v5", "Reacher-v5", "Ant-v5", "Pusher-v5"]
    for dtype in [np.float16, ">f4", ">f8", bool]
    if dtype is not bool or env_id in ("HalfCheetah-v5", "Ant-v5")
]


@pytest.mark.parametrize(("env_id", "dtype"), DTYPE_CASES, ids=str)
def test_actions_of_every_dtype_step_and_cost_as_in_gymnasium(env_id, dtype):
    # The control cost in the action's own NumPy 2 type (float16 and float32
    # in either byte order), its info entry of that type.
    env, reference = ours(env_id), gymnasium.make(env_id)
    assert same_step(env.reset(seed=3), reference.reset(seed=3))
    vector = gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 2, vectorization_mode="vector_entry_point")
    sync = gymnasium.make_vec(env_id, 2, vectorization_mode="sync")
    vector.reset(seed=4)
    sync.reset(seed=4)
    rng = np.random.default_rng(3)
    for t in range(40):
        values = rng.uniform(-1.5, 1.5, (2, *env.action_space.shape))
        actions = (values > 0 if dtype is bool else values).astype(dtype)
        result, expected = env.step(actions[0]), reference.step(actions[0])
        assert same_step(result, expected), t
        got, wanted = vector.step(actions), sync.step(actions)
        assert all(same(a, b) for a, b in zip(got[:4], wanted[:4], strict=True)), t
        assert same_info(got[4], wanted[4]), t
