"""Gymnasium's classic-control environments on the native engine, against
Gymnasium's own: the single env against gymnasium.make(id), the vector env
against SyncVectorEnv of it in every autoreset mode, bit for bit."""

from __future__ import annotations

import copy
import os
import pickle
import shutil
import subprocess

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the classic-control envs need the gym extra")
np = pytest.importorskip("numpy")
if not hasattr(gymnasium.vector, "AutoresetMode"):
    pytest.skip("the engine's vector envs need Gymnasium 1.x", allow_module_level=True)

import tevrin_classic  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402

import tevrin_gym  # noqa: E402, F401
from tevrin_gym.engine_env import _lane_states  # noqa: E402

# Under the sanitizers every step costs some ten times more: fewer of them.
SANITIZED = bool(os.environ.get("TEVRIN_SANITIZED"))
STEPS_PER_SEED = 500 if SANITIZED else 5000

IDS = ["CartPole-v1", "MountainCar-v0", "MountainCarContinuous-v0", "Pendulum-v1", "Acrobot-v1"]
SEEDS = range(20)


def ours(env_id: str, **kwargs):
    return gymnasium.make(f"tevrin_gym:tevrin/{env_id}", **kwargs)


def random_actions(space, rng, count):
    """Actions of ``space``; a box's reach a third past its bounds and hit them exactly."""
    if isinstance(space, gymnasium.spaces.Discrete):
        return rng.integers(space.n, size=count).tolist()
    low, high = float(space.low[0]), float(space.high[0])
    if not np.isfinite([low, high]).all():  # ClipAction's: draw within the env's own
        low, high = -3.0, 3.0
    values = rng.uniform(low * 1.3, high * 1.3, size=(count, *space.shape)).astype(np.float32)
    values[::17] = high
    values[5::17] = low
    return list(values)


STATE_SIZE = {"CartPole": 4, "MountainCar": 2, "MountainCarContinuous": 2, "Pendulum": 2, "Acrobot": 4}


def native_states(batch_env):
    """Every lane's state in float64, as the engine holds it."""
    name = batch_env.unwrapped.batch_class.description["name"]
    states = _lane_states(batch_env.unwrapped._batch)
    return states[:, : 8 * STATE_SIZE[name]].copy().view(np.float64)


def reference_state(env):
    """The reference's state in float64: the float32 state of some is held
    exactly, and MountainCar's tuple may hold the int 0."""
    return np.asarray(env.unwrapped.state, dtype=np.float64).reshape(-1)


def same(a, b):
    return type(a) is type(b) and (
        np.array_equal(a, b, equal_nan=True) and a.dtype == b.dtype if isinstance(a, np.ndarray) else a == b or a != a
    )


@pytest.mark.parametrize("env_id", IDS)
def test_single_env_equals_gymnasium(env_id):
    steps = 0
    episodes = 0
    # Fewer steps under the sanitizers: a time limit that they still reach.
    limit = {"max_episode_steps": 200} if SANITIZED else {}
    for seed in SEEDS:
        env, reference = ours(env_id, **limit), gymnasium.make(env_id, **limit)
        rng = np.random.default_rng(seed)
        assert all(map(same, env.reset(seed=seed)[:1], reference.reset(seed=seed)[:1]))
        for action in random_actions(reference.action_space, rng, STEPS_PER_SEED):
            got, wanted = env.step(action), reference.step(action)
            assert all(map(same, got[:4], wanted[:4])), (seed, steps, got, wanted)
            assert got[4] == wanted[4]
            # The whole float64 state, which the float32 observation rounds.
            assert np.array_equal(native_states(env)[0], reference_state(reference), equal_nan=True), (seed, steps)
            steps += 1
            if wanted[2] or wanted[3]:
                episodes += 1
                # Half the resets keep the generator, half reseed it.
                again = None if episodes % 2 else int(rng.integers(2**31))
                assert same(env.reset(seed=again)[0], reference.reset(seed=again)[0])
    assert steps == STEPS_PER_SEED * len(SEEDS) and episodes > 0


@pytest.mark.parametrize("env_id", IDS)
def test_spaces_spec_and_generator_match_gymnasium(env_id):
    env, reference = ours(env_id), gymnasium.make(env_id)
    assert env.observation_space == reference.observation_space
    assert env.action_space == reference.action_space
    assert env.spec.max_episode_steps == reference.spec.max_episode_steps
    assert env.spec.reward_threshold == reference.spec.reward_threshold
    assert env.metadata == reference.metadata
    env.reset(seed=5)
    reference.reset(seed=5)
    # The generator is Gymnasium's, in the same state after the reset's draws.
    assert env.unwrapped.np_random.bit_generator.state == reference.unwrapped.np_random.bit_generator.state
    assert env.unwrapped.np_random_seed == reference.unwrapped.np_random_seed == 5


@pytest.mark.parametrize("env_id", IDS)
@pytest.mark.parametrize("num_envs", [1, 7, 64])
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
def test_vector_env_equals_sync_vector_env(env_id, num_envs, mode):
    steps = {1: 3000, 7: 600, 64: 120}[num_envs] // (10 if SANITIZED else 1)
    # A time limit that every run reaches, so that every mode resets lanes.
    limit = steps // 3
    envs = gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}",
        num_envs,
        vectorization_mode="vector_entry_point",
        autoreset_mode=mode,
        max_episode_steps=limit,
    )
    reference = gymnasium.make_vec(
        env_id, num_envs, vectorization_mode="sync", vector_kwargs={"autoreset_mode": mode}, max_episode_steps=limit
    )
    ended = 0
    for seed in range(3):
        rng = np.random.default_rng(seed)
        got, wanted = envs.reset(seed=seed), reference.reset(seed=seed)
        assert same(got[0], wanted[0])
        for t in range(steps):
            actions = np.stack(random_actions(reference.single_action_space, rng, num_envs))
            got, wanted = envs.step(actions), reference.step(actions)
            for a, b in zip(got[:4], wanted[:4], strict=True):
                assert same(a, b), (seed, t)
            wanted_states = np.stack([reference_state(sub) for sub in reference.envs])
            assert np.array_equal(native_states(envs)[:num_envs], wanted_states), (seed, t)
            assert got[4].keys() == wanted[4].keys()
            if "final_obs" in wanted[4]:
                assert np.array_equal(got[4]["_final_obs"], wanted[4]["_final_obs"])
                for a, b in zip(got[4]["final_obs"], wanted[4]["final_obs"], strict=True):
                    assert (a is None and b is None) or same(a, b)
            done = wanted[2] | wanted[3]
            ended += int(done.sum())
            if mode == AutoresetMode.DISABLED and done.any():
                mask_seed = int(rng.integers(2**31)) if t % 2 else None
                options = {"reset_mask": done}
                got_reset = envs.reset(seed=mask_seed, options=dict(options))
                wanted_reset = reference.reset(seed=mask_seed, options=dict(options))
                assert same(got_reset[0], wanted_reset[0])
    assert ended > 0


@pytest.mark.parametrize(
    ("env_id", "options"),
    [
        ("CartPole-v1", {"low": -0.2, "high": 0.3}),
        ("MountainCar-v0", {"low": -1.0}),
        ("Acrobot-v1", {"high": 0.5, "low": "-0.5"}),
        ("Pendulum-v1", {"x_init": 0.5, "y_init": 2}),
        ("Pendulum-v1", {"x_init": 0.0}),
    ],
)
def test_reset_options_are_gymnasiums(env_id, options):
    env, reference = ours(env_id), gymnasium.make(env_id)
    assert same(env.reset(seed=3, options=options)[0], reference.reset(seed=3, options=options)[0])
    envs = gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 3, vectorization_mode="vector_entry_point")
    sync = gymnasium.make_vec(env_id, 3, vectorization_mode="sync")
    assert same(envs.reset(seed=3, options=options)[0], sync.reset(seed=3, options=options)[0])


@pytest.mark.parametrize(
    ("options", "error", "words"),
    [
        ({"low": 0.2, "high": 0.1}, ValueError, "Lower bound (0.2) must be lower than higher bound (0.1)."),
        ({"low": "x"}, ValueError, "An option (x) could not be converted to a float."),
        ({"low": -np.inf}, OverflowError, None),
        ({"x_init": -1.0}, ValueError, None),
        ({"y_init": np.inf}, OverflowError, None),
    ],
)
def test_reset_options_refused_as_gymnasium_refuses_them(options, error, words):
    env_id = "Pendulum-v1" if any(name.endswith("_init") for name in options) else "CartPole-v1"
    env, reference = ours(env_id), gymnasium.make(env_id)
    messages = []
    for candidate in (env, reference):
        with pytest.raises(error) as caught:
            candidate.reset(seed=0, options=options)
        messages.append(str(caught.value))
    # NumPy's own words where NumPy refuses, whichever NumPy it is.
    assert messages[0] == messages[1] and (words is None or messages[0] == words)


# Every dtype a Box(float32) contains (np.can_cast to float32), in either
# byte order, each computed as NumPy 2 computes the reference with it.
BOX_DTYPES = [np.float32, np.float64, np.float16, ">f4", ">f2", ">f8", bool, np.int8, ">i4"]


@pytest.mark.parametrize("env_id", ["Pendulum-v1", "MountainCarContinuous-v0"])
@pytest.mark.parametrize("dtype", BOX_DTYPES, ids=str)
def test_box_actions_of_every_dtype_and_nan_as_in_gymnasium(env_id, dtype):
    env, reference = ours(env_id), gymnasium.make(env_id)
    same(env.reset(seed=1)[0], reference.reset(seed=1)[0])
    rng = np.random.default_rng(2)
    floating = np.dtype(dtype).kind == "f"
    for t in range(300):
        action = rng.uniform(-2.5, 2.5, size=(1,))
        action = (action > 0 if dtype is bool else action).astype(dtype)
        if t == 250 and floating:
            action[0] = np.nan
        got, wanted = env.step(action), reference.step(action)
        assert all(map(same, got[:4], wanted[:4])), t
    assert np.isnan(got[0]).all() == floating


@pytest.mark.parametrize("env_id", ["Pendulum-v1", "MountainCarContinuous-v0"])
@pytest.mark.parametrize("dtype", [np.float16, ">f4", bool], ids=str)
def test_vector_box_actions_of_every_dtype_as_sync_vector_env(env_id, dtype):
    envs = gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 3, vectorization_mode="vector_entry_point")
    reference = gymnasium.make_vec(env_id, 3, vectorization_mode="sync")
    assert same(envs.reset(seed=4)[0], reference.reset(seed=4)[0])
    rng = np.random.default_rng(5)
    for t in range(100):
        actions = rng.uniform(-2.5, 2.5, size=(3, 1))
        actions = (actions > 0 if dtype is bool else actions).astype(dtype)
        got, wanted = envs.step(actions), reference.step(actions)
        assert all(map(same, got[:4], wanted[:4])), t


def test_python_bools_are_discrete_actions_as_in_sync_vector_env():
    envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", 3, vectorization_mode="vector_entry_point")
    reference = gymnasium.make_vec("CartPole-v1", 3, vectorization_mode="sync")
    envs.reset(seed=0)
    reference.reset(seed=0)
    for actions in ([True, False, True], (False, True, True)):
        assert all(map(same, envs.step(actions)[:4], reference.step(actions)[:4]))
    with pytest.raises(TypeError):
        envs.step(np.array([True, False, True]))


@pytest.mark.parametrize(
    ("action", "error", "words"),
    [
        (2, ValueError, "action 2 is not in Discrete(2): actions run from 0 to 1"),
        (-1, ValueError, "action -1 is not in Discrete(2): actions run from 0 to 1"),
        (1.0, TypeError, "actions are integers, got float"),
        (np.array([0.5]), TypeError, "actions are integers"),
    ],
)
def test_discrete_actions_refused_with_the_adapters_words(action, error, words):
    env = ours("CartPole-v1").unwrapped
    env.reset(seed=0)
    with pytest.raises(error) as caught:
        env.step(action)
    assert words in str(caught.value)


@pytest.mark.parametrize("action", [1, True, np.int64(1), np.array(1), np.array([1]), np.uint8(1)])
def test_discrete_actions_taken(action):
    env = ours("CartPole-v1").unwrapped
    env.reset(seed=0)
    reference = gymnasium.make("CartPole-v1").unwrapped
    reference.reset(seed=0)
    assert same(env.step(action)[0], reference.step(1)[0])


@pytest.mark.parametrize(
    ("action", "error"),
    [(np.zeros(2, np.float32), ValueError), (np.zeros((1, 1)), ValueError), (np.array(["a"]), TypeError)],
)
def test_box_actions_of_the_wrong_shape_or_kind_refused(action, error):
    env = ours("Pendulum-v1").unwrapped
    env.reset(seed=0)
    with pytest.raises(error):
        env.step(action)


def test_vector_actions_in_every_layout_the_space_contains():
    envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", 6, vectorization_mode="vector_entry_point")
    reference = gymnasium.make_vec("CartPole-v1", 6, vectorization_mode="sync")
    envs.reset(seed=0)
    reference.reset(seed=0)
    base = np.array([[1, 0], [0, 1], [1, 1], [0, 0], [1, 0], [0, 1]], dtype=np.int64)
    layouts = [
        base[:, 0],
        base[::-1, 1],
        base[:, :1],
        base[:, 0].astype(">i8"),
        base[:, 0].astype(np.uint8),
        base[:, 0].astype(object),
        base[:, 0].tolist(),
        np.ma.masked_array(base[:, 0], mask=False),
    ]
    for actions in layouts:
        flat = np.asarray(actions).reshape(6).astype(np.int64)
        got, wanted = envs.step(actions), reference.step(flat)
        assert same(got[0], wanted[0])


@pytest.mark.parametrize(
    ("actions", "error", "words"),
    [
        (np.array([0, 1, 2]), ValueError, "actions[2] = 2 is not in Discrete(2): actions run from 0 to 1"),
        (np.array([0, 1]), ValueError, "actions must have shape (3,)"),
        (np.array([0.0, 1.0, 0.0]), TypeError, "actions must be integers"),
        (np.ma.masked_array([0, 1, 0], mask=[0, 1, 0]), TypeError, "masked arrays are not actions"),
    ],
)
def test_vector_actions_refused_before_any_lane_moves(actions, error, words):
    envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", 3, vectorization_mode="vector_entry_point")
    observations, _ = envs.reset(seed=0)
    with pytest.raises(error) as caught:
        envs.step(actions)
    assert words in str(caught.value)
    assert np.array_equal(envs.step(np.zeros(3, np.int64))[0], _reference_step(observations))


def _reference_step(_observations):
    reference = gymnasium.make_vec("CartPole-v1", 3, vectorization_mode="sync")
    reference.reset(seed=0)
    return reference.step(np.zeros(3, np.int64))[0]


def test_step_before_reset_and_disabled_mode_refusals():
    envs = gymnasium.make_vec(
        "tevrin_gym:tevrin/CartPole-v1", 2, vectorization_mode="vector_entry_point", autoreset_mode="Disabled"
    )
    with pytest.raises(gymnasium.error.ResetNeeded):
        envs.step(np.zeros(2, np.int64))
    envs.reset(seed=0)
    for _ in range(200):
        *_, terminations, truncations, _ = envs.step(np.ones(2, np.int64))
        if terminations.any():
            break
    with pytest.raises(ValueError, match="autoreset is disabled"):
        envs.step(np.ones(2, np.int64))
    with pytest.raises(gymnasium.error.ResetNeeded):
        ours("Acrobot-v1").step(0)


def test_seed_lists_seed_each_lane_and_none_keeps_its_generator():
    envs = gymnasium.make_vec("tevrin_gym:tevrin/Acrobot-v1", 3, vectorization_mode="vector_entry_point")
    reference = gymnasium.make_vec("Acrobot-v1", 3, vectorization_mode="sync")
    for seeds in ([4, 9, 1], [None, 7, None], None):
        assert same(envs.reset(seed=seeds)[0], reference.reset(seed=seeds)[0]) or seeds is None
    for ours_generator, theirs in zip(envs.get_attr("np_random"), reference.get_attr("np_random"), strict=True):
        if theirs is not None and ours_generator is not None:
            assert type(ours_generator) is type(theirs)
    assert envs.get_attr("np_random_seed") == reference.get_attr("np_random_seed") == (4, 7, 1)
    assert [g.bit_generator.state for g in envs.get_attr("np_random")] == [
        g.bit_generator.state for g in reference.get_attr("np_random")
    ]
    assert envs.get_attr("render_mode") == reference.get_attr("render_mode") == (None,) * 3


@pytest.mark.parametrize("env_id", IDS)
@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda env: pickle.loads(pickle.dumps(env))])
def test_copies_and_pickles_are_independent_and_in_the_same_state(env_id, duplicate):
    # The environment itself: a shallow copy of Gymnasium's wrappers shares
    # what they wrap, whatever the environment.
    env = ours(env_id).unwrapped
    env.reset(seed=11)
    rng = np.random.default_rng(0)
    for action in random_actions(env.action_space, rng, 30):
        env.step(action)
    twin = duplicate(env)
    actions = random_actions(env.action_space, rng, 400)
    for action in actions:
        a, b = env.step(action), twin.step(action)
        assert all(map(same, a[:4], b[:4]))
        if a[2] or a[3]:
            assert same(env.reset()[0], twin.reset()[0])
    assert env.unwrapped.np_random is not twin.unwrapped.np_random
    assert env.unwrapped.np_random.bit_generator is not twin.unwrapped.np_random.bit_generator

    envs = gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 4, vectorization_mode="vector_entry_point")
    envs.reset(seed=2)
    other = duplicate(envs)
    for action in random_actions(envs.single_action_space, rng, 200):
        batch = np.stack([action] * 4)
        for x, y in zip(envs.step(batch)[:4], other.step(batch)[:4], strict=True):
            assert same(x, y)
    assert not set(map(id, envs.get_attr("np_random"))) & set(map(id, other.get_attr("np_random")))


# (threads, lanes a block takes: 0 the engine's choice), the first stepped
# on the calling thread alone; blocks that do not divide the lanes, and more
# threads than the machine may have cores.
SCHEDULES = [(1, 0), (2, 0), (3, 97), (4, 0), (4, 1000), (max(os.cpu_count() or 1, 5), 64)]


@pytest.mark.parametrize("mode", ["next_step", "same_step"])
@pytest.mark.parametrize("env_id", ["CartPole-v1", "Acrobot-v1", "Pendulum-v1"])
def test_results_do_not_depend_on_the_number_of_threads(env_id, mode):
    description_name = env_id.split("-")[0]
    batch_class = getattr(tevrin_classic, f"{description_name}Batch")
    num_envs = 20_000
    batches = []
    for threads, block in SCHEDULES:
        batch = batch_class(num_envs, max_episode_steps=25, autoreset=mode, num_threads=threads)
        batch.lanes_per_block = block
        batches.append(batch)
    seeds = np.random.SeedSequence(3).spawn(num_envs)
    for batch in batches:
        batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in seeds])
        batch.reset()
    rng = np.random.default_rng(0)
    description = batch_class.description
    ended = 0
    for _ in range(30 if SANITIZED else 60):
        if description["discrete"]:
            actions = rng.integers(description["action_count"], size=num_envs)
        else:
            actions = rng.uniform(-2, 2, size=(num_envs, description["action_size"])).astype(np.float32)
        counts = [batch.step(actions) for batch in batches]
        assert counts == [counts[0]] * len(batches)
        ended += counts[0]
        for name in ("observations", "rewards", "terminations", "truncations", "final_observations", "ended"):
            want = np.asarray(getattr(batches[0], name))
            for batch in batches[1:]:
                assert np.array_equal(np.asarray(getattr(batch, name)), want), name
    # Every lane reached the time limit, so resets ran inside threaded steps.
    assert ended >= num_envs
    assert batches[1].lane_cost_ns > 0


def test_the_module_exports_only_its_init():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is needed to list the library's dynamic symbols")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tevrin_classic.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_tevrin_classic"]


@pytest.mark.parametrize("env_id", IDS)
def test_rgb_array_frames_are_gymnasiums(env_id):
    pytest.importorskip("pygame", reason="rendering needs pygame, the render extra: .venv/bin/pip install '.[render]'")
    env, reference = ours(env_id, render_mode="rgb_array"), gymnasium.make(env_id, render_mode="rgb_array")
    env.reset(seed=4)
    reference.reset(seed=4)
    rng = np.random.default_rng(1)
    assert np.array_equal(env.render(), reference.render())
    for action in random_actions(reference.action_space, rng, 20):
        env.step(action)
        reference.step(action)
    assert np.array_equal(env.render(), reference.render())
    envs = gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}", 2, vectorization_mode="vector_entry_point", render_mode="rgb_array"
    )
    sync = gymnasium.make_vec(env_id, 2, vectorization_mode="sync", render_mode="rgb_array")
    envs.reset(seed=0)
    sync.reset(seed=0)
    for a, b in zip(envs.render(), sync.render(), strict=True):
        assert np.array_equal(a, b)


@pytest.mark.parametrize(
    ("env_id", "wrap"),
    [
        ("CartPole-v1", lambda env: gymnasium.wrappers.RecordEpisodeStatistics(env)),
        ("Acrobot-v1", lambda env: gymnasium.wrappers.NormalizeObservation(env)),
        ("Pendulum-v1", lambda env: gymnasium.wrappers.ClipAction(env)),
        ("MountainCarContinuous-v0", lambda env: gymnasium.wrappers.RescaleAction(env, -0.5, 0.5)),
    ],
)
def test_gymnasiums_wrappers_give_what_they_give_over_gymnasiums_env(env_id, wrap):
    env, reference = wrap(ours(env_id)), wrap(gymnasium.make(env_id))
    rng = np.random.default_rng(3)
    assert same(env.reset(seed=8)[0], reference.reset(seed=8)[0])
    for action in random_actions(reference.action_space, rng, 700):
        got, wanted = env.step(action), reference.step(action)
        assert all(map(same, got[:4], wanted[:4]))
        assert got[4].keys() == wanted[4].keys()
        if got[2] or got[3]:
            assert same(env.reset()[0], reference.reset()[0])


@pytest.mark.parametrize(
    ("env_id", "wrap"),
    [
        ("CartPole-v1", lambda envs: gymnasium.wrappers.vector.RecordEpisodeStatistics(envs)),
        ("Acrobot-v1", lambda envs: gymnasium.wrappers.vector.NormalizeObservation(envs)),
        ("Pendulum-v1", lambda envs: gymnasium.wrappers.vector.ClipAction(envs)),
        ("MountainCarContinuous-v0", lambda envs: gymnasium.wrappers.vector.RescaleAction(envs, -0.5, 0.5)),
        ("CartPole-v1", lambda envs: gymnasium.wrappers.vector.FlattenObservation(envs)),
    ],
)
@pytest.mark.parametrize("copy_results", [True, False])
def test_gymnasiums_vector_wrappers_work_over_the_engine(env_id, wrap, copy_results):
    envs = wrap(
        gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 5, vectorization_mode="vector_entry_point", copy=copy_results)
    )
    reference = wrap(gymnasium.make_vec(env_id, 5, vectorization_mode="sync", vector_kwargs={"copy": copy_results}))
    rng = np.random.default_rng(4)
    assert same(envs.reset(seed=2)[0], reference.reset(seed=2)[0])
    for _ in range(300):
        actions = np.stack(random_actions(reference.single_action_space, rng, 5))
        got, wanted = envs.step(actions), reference.step(actions)
        for a, b in zip(got[:4], wanted[:4], strict=True):
            assert same(a, b)
