"""The vector engine behind Gymnasium's VectorEnv (tevrin_gym.vector) and
stable-baselines3's VecEnv (tevrin_gym.sb3): the same answers, bit for bit,
as SyncVectorEnv and DummyVecEnv over the single adapter."""

from __future__ import annotations

import re
import warnings

import pytest

gym = pytest.importorskip("gymnasium", reason="the vector env needs the gym extra: .venv/bin/pip install '.[gym]'")
np = pytest.importorskip("numpy")

import tevrin_gym  # noqa: E402

GYMNASIUM_1 = hasattr(gym.vector, "AutoresetMode")
needs_gymnasium_1 = pytest.mark.skipif(not GYMNASIUM_1, reason="FirstEnvVector needs Gymnasium 1.x's autoreset modes")
STEPS = 450  # past two episodes of the registered 200-step limit


def make_both(num_envs, mode, **kwargs):
    vector = gym.make_vec(
        f"tevrin_gym:{tevrin_gym.ENV_ID}",
        num_envs=num_envs,
        vectorization_mode="vector_entry_point",
        autoreset_mode=mode,
        **kwargs,
    )
    sync = gym.make_vec(
        f"tevrin_gym:{tevrin_gym.ENV_ID}",
        num_envs=num_envs,
        vectorization_mode="sync",
        vector_kwargs={"autoreset_mode": mode},
        **kwargs,
    )
    return vector, sync


def same_infos(ours, theirs):
    assert ours.keys() == theirs.keys()
    for key, value in theirs.items():
        if key == "final_obs":
            assert [None if o is None else (o.dtype, o.tobytes()) for o in ours[key]] == [
                None if o is None else (o.dtype, o.tobytes()) for o in value
            ]
        elif isinstance(value, dict):
            same_infos(ours[key], value)
        else:
            assert ours[key].dtype == value.dtype and ours[key].tolist() == value.tolist()


def same_arrays(ours, theirs):
    for mine, other in zip(ours, theirs, strict=True):
        assert (mine.dtype, mine.shape, mine.tobytes()) == (other.dtype, other.shape, other.tobytes())


def same_frames(ours, theirs):
    assert type(ours) is type(theirs) is tuple
    assert [f if f is None or isinstance(f, str) else (f.dtype, f.shape, f.tobytes()) for f in ours] == [
        f if f is None or isinstance(f, str) else (f.dtype, f.shape, f.tobytes()) for f in theirs
    ]


@needs_gymnasium_1
@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
@pytest.mark.parametrize(
    ("num_envs", "kwargs"),
    [
        (1, {}),
        (5, {}),
        (3, {"n": 5, "offset": -(2**31)}),
        pytest.param(40, {}, id="40-past-the-prepared-rows"),
    ],
)
def test_bit_for_bit_with_sync_vector_env(mode, num_envs, kwargs):
    from gymnasium.vector import AutoresetMode

    from tevrin_gym.vector import FirstEnvVector

    vector, sync = make_both(num_envs, AutoresetMode(mode), **kwargs)
    assert type(vector) is FirstEnvVector
    assert vector.metadata["autoreset_mode"] == sync.metadata["autoreset_mode"] == AutoresetMode(mode)
    assert (vector.single_observation_space, vector.single_action_space) == (
        sync.single_observation_space,
        sync.single_action_space,
    )
    assert (vector.observation_space, vector.action_space) == (sync.observation_space, sync.action_space)
    ours, theirs = vector.reset(seed=11), sync.reset(seed=11)
    same_arrays(ours[:1], theirs[:1])
    assert ours[1] == theirs[1] == {}
    assert vector.np_random_seed == sync.np_random_seed == tuple(range(11, 11 + num_envs))
    assert [g.integers(1 << 30) for g in vector.np_random] == [g.integers(1 << 30) for g in sync.np_random]
    sampler = sync.action_space
    sampler.seed(5)
    done_seen = 0
    for _ in range(STEPS):
        actions = sampler.sample()
        ours, theirs = vector.step(actions), sync.step(actions)
        same_arrays(ours[:4], theirs[:4])
        same_infos(ours[4], theirs[4])
        done_seen += int(theirs[3].any())
    assert done_seen == 2
    # A second reset starts the episodes again for both.
    same_arrays(vector.reset(seed=[1] * num_envs)[:1], sync.reset(seed=[1] * num_envs)[:1])
    vector.close()
    sync.close()


@needs_gymnasium_1
@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
# Steps enough for several blocks of the rows prepared for small batches
# (1024 values a block), with a truncation and a reset every 70 steps.
@pytest.mark.parametrize(("num_envs", "steps"), [(1, 2200), (5, 600), (32, 600)])
def test_every_step_returns_arrays_of_its_own(mode, num_envs, steps):
    from gymnasium.vector import AutoresetMode

    vector, sync = make_both(num_envs, AutoresetMode(mode), max_episode_steps=70)
    same_arrays(vector.reset(seed=0)[:1], sync.reset(seed=0)[:1])
    sampler = sync.action_space
    sampler.seed(7)
    kept = []
    for _ in range(steps):
        actions = sampler.sample()
        ours, theirs = vector.step(actions), sync.step(actions)
        # Bit for bit, after every earlier result was written into.
        same_arrays(ours[:4], theirs[:4])
        for array in ours[:4]:
            array[...] = ~array if array.dtype == bool else -7 - array
        kept.extend(ours[:4])
    # Sorted by where each starts, two arrays that overlap would leave a
    # neighbouring pair that does.
    kept.sort(key=lambda array: array.__array_interface__["data"][0])
    assert not any(np.shares_memory(a, b) for a, b in zip(kept, kept[1:], strict=False))


@needs_gymnasium_1
@pytest.mark.parametrize(
    "actions",
    [
        pytest.param([0, 1, 3], id="outside-the-space"),
        pytest.param([0, -1, 0], id="negative"),
        pytest.param([0.0, 1.0, 2.0], id="floats"),
        pytest.param([True, False, True], id="bools"),
        pytest.param([0, 1], id="too-few"),
        pytest.param([[0, 1, 2]], id="two-dimensional"),
        pytest.param(np.array([0, 2**40, 0]), id="past-int32"),
    ],
)
def test_refused_actions_have_the_adapters_words_and_change_nothing(actions):
    from tevrin_gym.first_env import first_env_actions

    vector = gym.make_vec(f"tevrin_gym:{tevrin_gym.ENV_ID}", num_envs=3, vectorization_mode="vector_entry_point")
    vector.reset(seed=0)
    vector.step(np.array([2, 2, 2]))
    with pytest.raises((TypeError, ValueError)) as expected:
        first_env_actions(actions, 3, 3, -1)
    with pytest.raises(type(expected.value)) as raised:
        vector.step(actions)
    assert str(raised.value) == str(expected.value)
    observations, *_ = vector.step(np.array([1, 1, 1]))
    assert observations.ravel().tolist() == [1.0, 1.0, 1.0]


@needs_gymnasium_1
@pytest.mark.parametrize(
    "placeholder",
    [
        pytest.param([3, 3, 3], id="outside-the-space"),
        pytest.param(np.array([-1, 7, 2**40]), id="negative-and-past-int32"),
        pytest.param(np.array([None, "x", 2.5], dtype=object), id="objects-that-are-no-actions"),
        pytest.param(np.ma.masked_array([0, 1, 2], mask=[True, True, True]), id="masked"),
        pytest.param(np.array([0.5, 1.5, 2.5]), id="floats"),
    ],
)
def test_next_step_mode_ignores_the_actions_of_resetting_envs_as_sync_vector_env(placeholder):
    from gymnasium.vector import AutoresetMode

    vector, sync = make_both(3, AutoresetMode.NEXT_STEP, max_episode_steps=2)
    same_arrays(vector.reset(seed=0)[:1], sync.reset(seed=0)[:1])
    for actions in ([2, 2, 2], [0, 1, 2], placeholder, [1, 2, 0]):
        ours, theirs = vector.step(actions), sync.step(actions)
        same_arrays(ours[:4], theirs[:4])
        same_infos(ours[4], theirs[4])
    # A step that steps every env holds every action to the space again, in the adapter's words.
    with pytest.raises(ValueError) as theirs:
        sync.step(np.array([0, 3, 0]))
    with pytest.raises(ValueError) as ours:
        vector.step(np.array([0, 3, 0]))
    assert str(ours.value) == str(theirs.value)


def strided(values):
    wide = np.zeros((len(values), 2), dtype=np.int64)
    wide[:, 0] = values
    return wide[:, 0]


# Batches of actions in the space that SyncVectorEnv and DummyVecEnv step
# (each environment takes its element), in layouts the engine does not take
# as they are: (name, make from a list of three indices).
ACTION_LAYOUTS = {
    "strided": strided,
    "reversed": lambda v: np.array(v[::-1], dtype=np.int64)[::-1],
    "big-endian": lambda v: np.array(v, dtype=">i8"),
    "big-endian-strided": lambda v: np.array([x for a in v for x in (a, 0)], dtype=">i4")[::2],
    "object": lambda v: np.array(v, dtype=object),
    "object-numpy-ints": lambda v: np.array([np.uint8(a) for a in v], dtype=object),
    "column": lambda v: np.array(v).reshape(3, 1),
    "fortran-column": lambda v: np.asfortranarray(np.array(v, dtype=np.int16).reshape(3, 1)),
    "masked-with-nothing-masked": lambda v: np.ma.masked_array(v, mask=[False] * 3),
    "list-of-0-d-arrays": lambda v: [np.array(a) for a in v],
    "tuple-of-numpy-ints": lambda v: tuple(np.int32(a) for a in v),
}


@needs_gymnasium_1
@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
@pytest.mark.parametrize("layout", list(ACTION_LAYOUTS))
def test_every_batch_that_sync_vector_env_steps_is_stepped(mode, layout):
    from gymnasium.vector import AutoresetMode

    vector, sync = make_both(3, AutoresetMode(mode), max_episode_steps=3)
    same_arrays(vector.reset(seed=0)[:1], sync.reset(seed=0)[:1])
    sampler = sync.action_space
    sampler.seed(1)
    for _ in range(8):  # past two truncations and the resets after them
        actions = ACTION_LAYOUTS[layout](sampler.sample().tolist())
        ours, theirs = vector.step(actions), sync.step(actions)
        same_arrays(ours[:4], theirs[:4])
        same_infos(ours[4], theirs[4])


# Batches that SyncVectorEnv refuses at the environment whose action is not
# in the space: refused in its words, before any environment moves.
REFUSED_BATCHES = {
    "masked": np.ma.masked_array([2, 1, 0], mask=[False, True, False]),
    "list-with-a-bool": [2, True, 0],
    "list-with-a-numpy-bool": [2, 1, np.True_],
    "list-of-lists": [[2], [1], [0]],
    "object-with-a-float": np.array([2, 1.0, 0], dtype=object),
    "two-columns": np.array([[2, 2], [1, 1], [0, 0]]),
    "object-past-int64": np.array([2, 2**70, 0], dtype=object),
    "big-endian-outside": np.array([2, 3, 0], dtype=">i8"),
    "strided-negative": strided([2, 1, -1]),
}


@needs_gymnasium_1
@pytest.mark.parametrize("actions", list(REFUSED_BATCHES.values()), ids=list(REFUSED_BATCHES))
def test_what_sync_vector_env_refuses_is_refused_in_its_words(actions):
    vector, sync = make_both(3, gym.vector.AutoresetMode.NEXT_STEP)
    vector.reset(seed=0), sync.reset(seed=0)
    vector.step([2, 2, 2])
    with pytest.raises((TypeError, ValueError)) as theirs:
        sync.step(actions)
    with pytest.raises(type(theirs.value)) as ours:
        vector.step(actions)
    assert str(ours.value) == str(theirs.value)
    assert vector.step([1, 1, 1])[0].ravel().tolist() == [1.0, 1.0, 1.0]


@needs_gymnasium_1
@pytest.mark.parametrize("call", ["step", "render"])
def test_before_the_first_reset_it_refuses_as_sync_vector_env(call):
    vector, sync = make_both(3, gym.vector.AutoresetMode.NEXT_STEP, render_mode="ansi")
    for envs in (vector, sync):
        with pytest.raises(
            gym.error.ResetNeeded, match=rf"^Cannot call `?env\.{call}\(\)`? before calling `?env\.reset\(\)`?"
        ):
            envs.step([2, 2, 2]) if call == "step" else envs.render()
    same_arrays(vector.reset(seed=0)[:1], sync.reset(seed=0)[:1])
    same_arrays(vector.step([2, 1, 0])[:4], sync.step([2, 1, 0])[:4])
    assert vector.render() == sync.render()


@needs_gymnasium_1
def test_each_environment_is_seeded_by_its_own_seed_as_in_sync_vector_env():
    vector, sync = make_both(3, gym.vector.AutoresetMode.NEXT_STEP)

    def same_generators():
        assert vector.np_random_seed == sync.np_random_seed
        assert vector.get_attr("np_random_seed") == sync.get_attr("np_random_seed") == vector.np_random_seed
        ours, theirs = vector.get_attr("np_random"), sync.get_attr("np_random")
        assert ours == vector.np_random and len(set(map(id, ours))) == 3
        assert [g.bit_generator.state for g in ours] == [g.bit_generator.state for g in theirs]

    for seed in (7, [0, 5, 9], [None, 3, None], None, (4, 4, None)):
        same_arrays(vector.reset(seed=seed)[:1], sync.reset(seed=seed)[:1])
        same_generators()
        # Draws move each generator; a later None keeps it where it is.
        for ours, theirs in zip(vector.np_random, sync.np_random, strict=True):
            assert ours.integers(1 << 62) == theirs.integers(1 << 62)
        vector.step([2, 0, 1]), sync.step([2, 0, 1])
    same_generators()
    assert vector.get_attr("render_mode") == sync.get_attr("render_mode") == (None,) * 3


@needs_gymnasium_1
@pytest.mark.parametrize(
    "seed",
    [[0, -1, 0], [0, 1.5, 2], -1, [0, np.int64(1), 2], np.int64(3)],
    ids=["negative", "float", "negative-int", "numpy-int", "numpy-int-alone"],
)
def test_a_seed_refused_changes_nothing(seed):
    vector, sync = make_both(3, gym.vector.AutoresetMode.NEXT_STEP)
    vector.reset(seed=[10, 11, 12])
    vector.step([2, 2, 2])
    states = [g.bit_generator.state for g in vector.np_random]
    with pytest.raises(gym.error.Error) as ours:
        vector.reset(seed=seed)
    if not isinstance(seed, np.integer):  # SyncVectorEnv asks len() of it, and says so in a TypeError
        with pytest.raises(gym.error.Error) as theirs:
            sync.reset(seed=seed)
        assert str(ours.value) == str(theirs.value)
    assert [g.bit_generator.state for g in vector.np_random] == states
    assert vector.step([2, 2, 2])[0].ravel().tolist() == [2.0, 2.0, 2.0]
    with pytest.raises(ValueError, match="the length must match num_envs=3 but got length=2"):
        vector.reset(seed=[1, 2])


@needs_gymnasium_1
@pytest.mark.parametrize("copier", ["copy", "deepcopy", "pickle"])
def test_copies_and_pickles_are_independent_vector_envs_in_the_same_state(copier):
    import copy
    import pickle

    from tevrin_gym.vector import FirstEnvVector

    copiers = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda v: pickle.loads(pickle.dumps(v))}
    vector = FirstEnvVector(3, n=5, offset=-2, max_episode_steps=5)
    vector.reset(seed=[4, None, 9])
    for actions in ([4, 0, 2], [3, 3, 1]):
        vector.step(actions)
    # Made, so that the unseeded lane's generator is one to copy: one never
    # made is made anew by each copy, as a deep copy of SyncVectorEnv's does.
    seeds = vector.np_random_seed
    twin = copiers[copier](vector)
    assert twin.np_random_seed == seeds
    assert repr(twin) == repr(vector) and twin.single_action_space == vector.single_action_space
    assert twin.np_random_seed == vector.np_random_seed
    assert [g.bit_generator.state for g in twin.np_random] == [g.bit_generator.state for g in vector.np_random]
    assert not set(map(id, twin.np_random)) & set(map(id, vector.np_random))
    # The twin steps on from the same sums and step counts (truncating at the
    # fifth step as the original does), and moves the original not at all.
    truncated = [twin.step(actions)[3].all() for actions in ([4, 4, 4], [0, 1, 2], [1, 1, 1], [2, 2, 2])]
    assert truncated == [False, False, True, False]
    for actions in ([4, 4, 4], [0, 1, 2], [1, 1, 1], [2, 2, 2]):
        other = copiers[copier](vector)
        same_arrays(other.step(actions)[:4], vector.step(actions)[:4])


@needs_gymnasium_1
def test_disabled_mode_resets_the_masked_envs_as_sync_vector_env():
    vector, sync = make_both(4, gym.vector.AutoresetMode.DISABLED, max_episode_steps=3)
    assert type(vector).__name__ == "FirstEnvVector"
    same_arrays(vector.reset(seed=2)[:1], sync.reset(seed=2)[:1])
    sampler = sync.action_space
    sampler.seed(4)
    resets = 0
    for step in range(20):
        actions = sampler.sample()
        ours, theirs = vector.step(actions), sync.step(actions)
        same_arrays(ours[:4], theirs[:4])
        same_infos(ours[4], theirs[4])
        ended = theirs[2] | theirs[3]
        if ended.any():
            # Only the ended ones, each with a seed of its own.
            seeds = [100 + step + i for i in range(4)]
            options = {"reset_mask": ended}
            same_arrays(vector.reset(seed=seeds, options=options)[:1], sync.reset(seed=seeds, options=options)[:1])
            assert vector.np_random_seed == sync.np_random_seed
            resets += 1
    assert resets >= 5


@needs_gymnasium_1
def test_make_kwargs_and_copies():
    # What RLlib's env runners pass: num_envs and the make kwargs.
    vector = gym.make_vec(
        f"tevrin_gym:{tevrin_gym.ENV_ID}", num_envs=2, vectorization_mode="vector_entry_point", n=5, offset=-2
    )
    assert vector.single_action_space == gym.spaces.Discrete(5) and vector.max_episode_steps == 200
    vector.reset()
    observations, *_ = vector.step([4, 0])
    assert observations.ravel().tolist() == [2.0, -2.0]
    observations[0, 0] = 99.0  # a copy: the next step does not see it
    assert vector.step([2, 2])[0].ravel().tolist() == [2.0, -2.0]

    from tevrin_gym.vector import FirstEnvVector

    # copy=False: the engine's own observations, writable as SyncVectorEnv's
    # are (a wrapper may write its result back into them), which every step
    # overwrites; what a caller writes there is no lane's state.
    shared = FirstEnvVector(2, copy=False)
    first = shared.reset()[0]
    second = shared.step([2, 2])[0]
    assert first is second and second.flags.writeable
    second[...] = -7.0
    assert shared.step([2, 2])[0] is second and second.ravel().tolist() == [2.0, 2.0]
    with pytest.raises(ValueError, match=re.escape("render_mode 'human' is not one of [None, 'ansi', 'rgb_array']")):
        FirstEnvVector(2, render_mode="human")
    # The single env's deprecated name of offset, through make_vec too.
    with pytest.warns(DeprecationWarning, match=r"start=\.\.\.\) is deprecated: pass offset=\.\.\. instead"):
        started = gym.make_vec(
            f"tevrin_gym:{tevrin_gym.ENV_ID}", num_envs=2, vectorization_mode="vector_entry_point", start=0
        )
    assert started.offset == 0
    started.reset()
    assert started.step([2, 0])[0].ravel().tolist() == [2.0, 0.0]


@needs_gymnasium_1
@pytest.mark.parametrize("render_mode", [None, "ansi", "rgb_array"], ids=["none", "ansi", "rgb-array"])
@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
def test_render_gives_the_frames_of_sync_vector_env(mode, render_mode):
    from gymnasium.vector import AutoresetMode

    vector, sync = make_both(3, AutoresetMode(mode), max_episode_steps=4, render_mode=render_mode)
    assert vector.render_mode == sync.render_mode == render_mode
    assert vector.metadata["render_modes"] == sync.metadata["render_modes"]
    same_arrays(vector.reset(seed=0)[:1], sync.reset(seed=0)[:1])
    sampler = sync.action_space
    sampler.seed(3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ours = vector.render()
    said = [str(w.message) for w in caught]
    assert (render_mode is None) == any("without specifying any render mode" in m for m in said), said
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        same_frames(ours, sync.render())
        for _ in range(11):  # past two episode ends of 4 steps, and a reset
            actions = sampler.sample()
            ours, theirs = vector.step(actions), sync.step(actions)
            same_arrays(ours[:4], theirs[:4])
            same_frames(vector.render(), sync.render())
        same_arrays(vector.reset(seed=1)[:1], sync.reset(seed=1)[:1])
        same_frames(vector.render(), sync.render())


@pytest.mark.skipif(GYMNASIUM_1, reason="for a Gymnasium without autoreset modes (0.29)")
def test_before_gymnasium_1_the_vector_env_says_what_it_needs():
    from tevrin_gym.vector import FirstEnvVector

    with pytest.raises(ImportError, match="needs Gymnasium 1.x with autoreset modes"):
        FirstEnvVector(2)
    # The registration, vector entry point included, still serves make().
    env = gym.make(tevrin_gym.ENV_ID)
    assert env.reset(seed=0)[0].tolist() == [0.0]


def sb3_envs(num_envs):
    pytest.importorskip("stable_baselines3", reason="the SB3 VecEnv needs stable-baselines3 (the train extra)")
    from stable_baselines3.common.vec_env import DummyVecEnv

    from tevrin_gym.sb3 import FirstEnvVecEnv

    dummy = DummyVecEnv([lambda: gym.make(tevrin_gym.ENV_ID)] * num_envs)
    return FirstEnvVecEnv(num_envs), dummy


@needs_gymnasium_1
def test_sb3_vec_env_steps_as_dummy_vec_env():
    ours, dummy = sb3_envs(4)
    assert (ours.observation_space, ours.action_space) == (dummy.observation_space, dummy.action_space)
    assert ours.get_attr("render_mode") == dummy.get_attr("render_mode")
    assert ours.env_is_wrapped(gym.Wrapper) == dummy.env_is_wrapped(gym.Wrapper) == [True] * 4
    ours.seed(3), dummy.seed(3)
    same_arrays([ours.reset()], [dummy.reset()])
    rng = np.random.default_rng(0)
    terminal = 0
    for _ in range(STEPS):
        actions = rng.integers(0, 3, size=4)
        mine, theirs = ours.step(actions), dummy.step(actions)
        same_arrays(mine[:3], theirs[:3])
        for my_info, their_info in zip(mine[3], theirs[3], strict=True):
            assert my_info.keys() == their_info.keys()
            assert my_info["TimeLimit.truncated"] == their_info["TimeLimit.truncated"]
            if "terminal_observation" in their_info:
                terminal += 1
                same_arrays([my_info["terminal_observation"]], [their_info["terminal_observation"]])
    assert terminal == 2 * 4
    with pytest.raises(ValueError, match=r"is not in Discrete\(3\)"):
        ours.step(np.array([0, 1, 2, 3]))


@needs_gymnasium_1
def test_sb3_vec_env_steps_every_batch_dummy_vec_env_steps():
    ours, dummy = sb3_envs(3)
    ours.seed(0), dummy.seed(0)
    same_arrays([ours.reset()], [dummy.reset()])
    rng = np.random.default_rng(2)
    for layout, make in ACTION_LAYOUTS.items():
        actions = make(rng.integers(0, 3, size=3).tolist())
        mine, theirs = ours.step(actions), dummy.step(actions)
        assert [(a.dtype, a.tolist()) for a in mine[:3]] == [(a.dtype, a.tolist()) for a in theirs[:3]], layout
    for layout, actions in REFUSED_BATCHES.items():
        with pytest.raises((TypeError, ValueError)) as refused:
            dummy.step(actions)
        with pytest.raises(type(refused.value)) as ours_refused:
            ours.step(actions)
        assert str(ours_refused.value) == str(refused.value), layout


@needs_gymnasium_1
def test_sb3_vec_env_before_reset_seeds_and_copies_as_dummy_vec_env():
    import copy
    import pickle

    ours, dummy = sb3_envs(3)
    for envs in (ours, dummy):
        with pytest.raises(gym.error.ResetNeeded, match=r"^Cannot call env\.step\(\) before calling env\.reset\(\)$"):
            envs.step(np.array([2, 2, 2]))

    def same_generators(indices=None):
        assert ours.get_attr("np_random_seed", indices) == dummy.get_attr("np_random_seed", indices)
        generators = ours.get_attr("np_random", indices), dummy.get_attr("np_random", indices)
        assert [g.bit_generator.state for g in generators[0]] == [g.bit_generator.state for g in generators[1]]

    for seed in (5, None):
        if seed is not None:
            ours.seed(seed), dummy.seed(seed)
        same_arrays([ours.reset()], [dummy.reset()])
        same_generators(), same_generators([2, 0]), same_generators(1)
        for mine, theirs in zip(ours.get_attr("np_random"), dummy.get_attr("np_random"), strict=True):
            assert mine.integers(1 << 62) == theirs.integers(1 << 62)
    ours.seed(-2), dummy.seed(-2)
    with pytest.raises(gym.error.Error) as theirs:
        dummy.reset()
    with pytest.raises(gym.error.Error) as refused:
        ours.reset()
    assert str(refused.value) == str(theirs.value) == "Seed must be greater or equal to zero, actual value: -2"
    # Copies and pickles are whole VecEnvs in the same state, as DummyVecEnv's
    # deep copies are: the same steps from here, generators included.
    ours.seed(8), dummy.seed(8)
    same_arrays([ours.reset()], [dummy.reset()])
    ours.step(np.array([2, 1, 0])), dummy.step(np.array([2, 1, 0]))
    for copier in (copy.copy, copy.deepcopy, lambda envs: pickle.loads(pickle.dumps(envs))):
        twin, other = copier(ours), copy.deepcopy(dummy)
        assert repr(twin) == "FirstEnvVecEnv(num_envs=3, n=3, offset=-1)"
        for _ in range(3):
            same_arrays(twin.step(np.array([2, 2, 0]))[:3], other.step(np.array([2, 2, 0]))[:3])
        generators = twin.get_attr("np_random"), other.get_attr("np_random")
        assert [g.bit_generator.state for g in generators[0]] == [g.bit_generator.state for g in generators[1]]
        assert not set(map(id, generators[0])) & set(map(id, ours.get_attr("np_random")))
    same_arrays(ours.step(np.array([0, 0, 0]))[:3], dummy.step(np.array([0, 0, 0]))[:3])


@needs_gymnasium_1
@pytest.mark.trainers
def test_ppo_learns_the_same_policy_on_the_engine_as_on_dummy_vec_env():
    torch = pytest.importorskip("torch")
    from stable_baselines3 import PPO

    torch.set_num_threads(1)
    parameters = []
    for env in sb3_envs(4):
        model = PPO("MlpPolicy", env, n_steps=128, batch_size=64, n_epochs=2, seed=0, device="cpu")
        model.learn(total_timesteps=2 * 128 * 4)  # 256 steps an environment: past the 200-step limit
        parameters.append([p.detach().clone() for p in model.policy.parameters()])
    assert all(torch.equal(a, b) for a, b in zip(*parameters, strict=True))
