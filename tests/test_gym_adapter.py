"""tevrin_gym: FirstEnv behind Gymnasium's Env API, its spaces and action
mapping, rendering, copies, its registration, and Gymnasium's vector engines
running it in one process and across processes."""

from __future__ import annotations

import copy
import copyreg
import pickle
import random
import re
import warnings

import pytest

gymnasium = pytest.importorskip(
    "gymnasium", reason="the Gymnasium adapter needs the gym extra: .venv/bin/pip install '.[gym]'"
)
np = pytest.importorskip("numpy", reason="the Gymnasium adapter needs the gym extra: .venv/bin/pip install '.[gym]'")

from gymnasium.utils.env_checker import check_env  # noqa: E402

import tevrin_envs  # noqa: E402
import tevrin_gym  # noqa: E402
from tevrin_gym.first_env import native_env_at  # noqa: E402

GYMNASIUM_1 = int(gymnasium.__version__.split(".")[0]) >= 1
MODULE_ID = "tevrin_gym:tevrin/FirstEnv-v0"


def native_run(actions):
    """The observations and rewards of a direct FirstEnv run of FirstEnv actions."""
    env = tevrin_envs.FirstEnv()
    env.reset()
    return [env.step(int(a)) for a in actions]


def made_env(**kwargs):
    return gymnasium.make(tevrin_gym.ENV_ID, **kwargs)


@pytest.mark.parametrize(
    ("make", "render_check"),
    [
        (tevrin_gym.FirstEnvGym, False),
        (lambda: made_env().unwrapped, True),
        (lambda: made_env(render_mode="ansi").unwrapped, True),
        (lambda: made_env(render_mode="rgb_array").unwrapped, True),
        (lambda: made_env(n=5, offset=2**31 - 5).unwrapped, True),
    ],
    ids=["direct", "made", "made-ansi", "made-rgb-array", "made-top-of-int32"],
)
def test_check_env_passes_with_warnings_as_errors(make, render_check):
    env = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Without a spec the render check can only warn that it cannot run.
        check_env(env, skip_render_check=not render_check)


def test_check_env_passes_in_an_interpreter_where_every_warning_is_an_error(fresh_python):
    # As `python -W error`: the imports and make() are under the filter too.
    result = fresh_python(
        f"""
        import warnings
        warnings.simplefilter("error")
        import gymnasium
        from gymnasium.utils.env_checker import check_env
        for mode in (None, "ansi", "rgb_array"):
            check_env(gymnasium.make("{MODULE_ID}", render_mode=mode).unwrapped)
        print("passed")
        """
    )
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("passed\n", "")


def test_spaces_and_the_shape_of_reset_and_step():
    env = tevrin_gym.FirstEnvGym()
    assert env.observation_space == gymnasium.spaces.Box(-(2**24), 2**24, shape=(1,), dtype=np.float32)
    assert env.action_space == gymnasium.spaces.Discrete(3)
    assert (env.observation_space, env.action_space) == tevrin_gym.first_env_spaces(3, -1)

    observation, info = env.reset()
    assert observation.dtype == np.float32 and observation.shape == (1,)
    assert observation[0] == 0.0 and info == {}

    for action, expected_sum in [(2, 1.0), (1, 1.0), (0, 0.0)]:
        observation, reward, terminated, truncated, info = env.step(action)
        assert observation[0] == expected_sum and observation in env.observation_space
        assert type(reward) is float and reward == 1.0
        assert terminated is False and truncated is False and info == {}


# The forms trainers hand over: Gymnasium's samples are NumPy integers, SB3
# passes 0-d and one-element arrays, others Python ints.
ACTION_FORMS = {
    "int": int,
    "int64": np.int64,
    "uint8": np.uint8,
    "0-d": lambda i: np.array(i),
    "one-element": lambda i: np.array([i], dtype=np.int32),
    "one-by-one": lambda i: np.array([[i]]),
}


@pytest.mark.parametrize(
    ("n", "offset"),
    [(3, -1), (7, -3), (2, 2**31 - 2), (2, -(2**31))],
    ids=["default", "wider", "top-of-int32", "bottom-of-int32"],
)
def test_index_i_applies_i_plus_offset_as_a_direct_native_run(n, offset):
    rng = random.Random(n * 1000 + offset)
    indices = [rng.randrange(n) for _ in range(600)]
    expected = native_run([i + offset for i in indices])
    forms = list(ACTION_FORMS.values())

    env = tevrin_gym.FirstEnvGym(n, offset)
    env.reset(seed=0)
    for t, (index, (action_sum, native_reward)) in enumerate(zip(indices, expected, strict=True)):
        observation, reward, *_ = env.step(forms[t % len(forms)](index))
        assert (observation[0], reward) == (np.float32(action_sum), native_reward), f"step {t}"
        assert observation in env.observation_space

    observation, _ = env.reset()
    assert observation[0] == 0.0
    assert env.step(0)[0][0] == np.float32(offset)


def test_start_is_a_deprecated_name_for_offset():
    with pytest.warns(DeprecationWarning, match=r"start=\.\.\.\) is deprecated: pass offset=\.\.\. instead"):
        env = tevrin_gym.FirstEnvGym(5, start=-2)
    assert (env.offset, env.action_space) == (-2, gymnasium.spaces.Discrete(5))
    env.reset()
    assert env.step(0)[0][0] == -2.0


SPACE = "is not in Discrete(3): "


@pytest.mark.parametrize(
    ("action", "error", "message"),
    [
        (3, ValueError, f"action 3 {SPACE}actions run from 0 to 2"),
        (-1, ValueError, f"action -1 {SPACE}actions run from 0 to 2"),
        (np.int64(10**12), ValueError, f"action 1000000000000 {SPACE}actions run from 0 to 2"),
        (np.array([3]), ValueError, f"action 3 {SPACE}actions run from 0 to 2"),
        (1.0, TypeError, f"action 1.0 {SPACE}actions are integers, got float"),
        (np.float32(1), TypeError, f"action np.float32(1.0) {SPACE}actions are integers, got numpy.float32"),
        (True, TypeError, f"action True {SPACE}actions are integers, got bool"),
        (np.True_, TypeError, f"action np.True_ {SPACE}actions are integers, got numpy.bool"),
        (np.array(1.0), TypeError, f"action array(1.) {SPACE}actions are integers, got an array of float64 with shape ()"),
        (np.array([True]), TypeError, f"action array([ True]) {SPACE}actions are integers, got an array of bool with shape (1,)"),
        (np.array([1, 2]), TypeError, f"action array([1, 2]) {SPACE}actions are integers, got an array of int64 with shape (2,)"),
        ("1", TypeError, f"action '1' {SPACE}actions are integers, got str"),
        (None, TypeError, f"action None {SPACE}actions are integers, got NoneType"),
    ],
    ids=["above", "below", "huge", "array-above", "float", "numpy-float", "bool", "numpy-bool", "0-d-float",
         "bool-array", "two-elements", "str", "none"],
)  # fmt: skip
def test_refuses_what_is_not_an_action_and_leaves_the_sum_as_it_was(action, error, message):
    env = tevrin_gym.FirstEnvGym()
    env.reset()
    env.step(2)
    with pytest.raises(error) as raised:
        env.step(action)
    assert str(raised.value) == message
    # The native sum did not move: the next step continues from 1.
    assert env.step(2)[0][0] == 2.0


@pytest.mark.parametrize(
    "batch",
    [np.array([0, 3, 1]), np.array([2, 1, -1]), np.array([1.0, 0.0, 2.0]), np.array([True, False, True])],
    ids=["above", "below", "float", "bool"],
)
def test_a_batch_is_refused_in_the_words_of_its_first_bad_action(batch):
    bad = next(a for a in batch if not (batch.dtype.kind in "iu" and 0 <= a < 3))
    with pytest.raises((TypeError, ValueError)) as single:
        tevrin_gym.first_env_action(bad, 3, -1)
    with pytest.raises(type(single.value)) as batched:
        tevrin_gym.first_env_actions(batch, 3, 3, -1)
    assert str(batched.value) == str(single.value)


def test_a_batch_of_actions_maps_each_index():
    actions = tevrin_gym.first_env_actions(np.array([0, 1, 2, 2]), 4, 3, -1)
    assert actions.tolist() == [-1, 0, 1, 1] and actions.dtype == np.int64
    assert tevrin_gym.first_env_actions([2, 0], 2, 5, 10).tolist() == [12, 10]
    with pytest.raises(TypeError) as raised:
        tevrin_gym.first_env_actions(np.array([0, 1]), 4, 3, -1)
    assert str(raised.value) == (
        "actions array([0, 1]) are not 4 actions of Discrete(3): "
        "expected one action for each of the 4 environments, got an array of int64 with shape (2,)"
    )


@pytest.mark.parametrize(
    ("n", "offset"),
    [(0, 0), (-1, 0), (2, 2**31 - 1), (1, -(2**31) - 1), (2**32 + 1, -(2**31))],
    ids=["empty", "negative-n", "past-int32-top", "below-int32-bottom", "wider-than-int32"],
)
def test_constructor_refuses_spaces_that_firstenv_cannot_take(n, offset):
    with pytest.raises(ValueError):
        tevrin_gym.FirstEnvGym(n, offset)


# (n, offset, bound): the largest action magnitude m, as float32 rounds it,
# gives 2**(24 + ceil(log2(m))).
BOUNDS = [
    (3, -1, 2**24),
    (1, 0, 2**24),
    (4, -1, 2**25),
    (7, -3, 2**26),
    (2, 2**20, 2**45),
    (2, -(2**31), 2**55),
]


@pytest.mark.parametrize(("n", "offset", "bound"), BOUNDS, ids=[f"{n}-from-{o}" for n, o, _ in BOUNDS])
def test_the_sum_reaches_its_bound_and_never_passes_it(n, offset, bound):
    observation_space, _ = tevrin_gym.first_env_spaces(n, offset)
    assert observation_space.high.tolist() == [bound] and observation_space.low.tolist() == [-bound]
    assert np.all(np.isfinite(observation_space.low)) and np.all(np.isfinite(observation_space.high))
    largest = max(offset + n - 1, -offset, 1)
    # From the float32 just inside each bound, the largest action of that sign.
    for sign in (1, -1):
        action = max(offset + n - 1, 0) if sign > 0 else min(offset, 0)
        if action == 0:
            continue
        below = float(np.nextafter(np.float32(sign * bound), np.float32(0)))
        env = native_env_at(below)
        sums = [env.step(action)[0] for _ in range(3)]
        if abs(action) == largest or np.float32(abs(action)) == np.float32(largest):
            assert sums == [sign * bound] * 3
        assert all(-bound <= s <= bound for s in sums)
        assert np.array(sums[-1:], dtype=np.float32) in observation_space


# Gymnasium 1.x's wrappers that need a bounded Box: they refuse infinite bounds.
BOUNDED_WRAPPERS = {}
if hasattr(gymnasium.wrappers, "RescaleObservation"):
    BOUNDED_WRAPPERS["rescale"] = (
        lambda env: gymnasium.wrappers.RescaleObservation(env, np.float32(-1), np.float32(1)),
        [np.float32(0), np.float32(2**-24)],
    )
if hasattr(gymnasium.wrappers, "DiscretizeObservation"):
    BOUNDED_WRAPPERS["discretize"] = (lambda env: gymnasium.wrappers.DiscretizeObservation(env, bins=8), [4, 4])

if BOUNDED_WRAPPERS:

    @pytest.mark.parametrize("wrapper", list(BOUNDED_WRAPPERS))
    def test_wrappers_that_need_finite_bounds_accept_the_space(wrapper):
        wrap, expected = BOUNDED_WRAPPERS[wrapper]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            env = wrap(made_env())
            observations = [env.reset(seed=0)[0], env.step(2)[0]]
        assert [np.asarray(o).reshape(()).item() for o in observations] == expected
        assert all(o in env.observation_space for o in observations)


@pytest.mark.parametrize(
    "target",
    [0.0, 5.0, -(2**24), 2**24 + 2, 2**31, -(2**31 + 2**8), 2**40 + 2**17, -(2**50)],
    ids=["zero", "small", "minus-2**24", "past-2**24", "2**31", "past-minus-2**31", "past-2**40", "minus-2**50"],
)  # fmt: skip
def test_a_native_env_is_rebuilt_at_an_exact_sum(target):
    env = native_env_at(float(target))
    assert env.step(0)[0] == target


@pytest.mark.parametrize("target", [0.5, 2**24 + 1, 2.0**56, float("inf"), float("nan")])
def test_a_native_env_is_not_rebuilt_at_a_sum_it_cannot_reach(target):
    with pytest.raises(ValueError, match="is not a sum that FirstEnv can reach"):
        native_env_at(target)


def pickled(env):
    return pickle.loads(pickle.dumps(env))


COPIERS = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickled}
# (n, offset, steps of index 1): sums below 2**24, past it, and past 2**31.
STATES = {"small": (3, -1, 0, 7), "past-2**24": (2, 2**20, 1, 20), "past-2**31": (2, 2**31 - 2, 1, 5)}


# copy.copy of a made env copies Gymnasium's wrappers, which are shallow by
# design: only the adapter itself is tried with it.
COPY_CASES = [
    pytest.param(copier, state, made, id=f"{copier}-{state}-{'made' if made else 'adapter'}")
    for copier in COPIERS
    for state in STATES
    for made in (False, True)
    if not (made and copier == "copy")
]


@pytest.mark.parametrize(("copier", "state", "made"), COPY_CASES)
def test_a_copy_is_independent_and_in_exactly_the_same_state(copier, state, made):
    n, offset, index, steps = STATES[state]
    env = made_env(n=n, offset=offset) if made else tevrin_gym.FirstEnvGym(n, offset)
    env.reset(seed=5)
    for _ in range(steps):
        observation, *_ = env.step(index)
    env.action_space.seed(9)
    env.action_space.sample()

    twin = COPIERS[copier](env)
    assert twin is not env and twin.unwrapped is not env.unwrapped
    assert twin.unwrapped._env is not env.unwrapped._env
    assert twin.unwrapped._steps == env.unwrapped._steps == steps
    if made:
        assert twin._elapsed_steps == env._elapsed_steps == steps
    # The same generator states: the env's own and the action space's.
    assert twin.unwrapped.np_random.integers(1 << 62) == env.unwrapped.np_random.integers(1 << 62)
    assert twin.action_space.sample() == env.action_space.sample()
    # The same native sum, exactly, then independent runs.
    assert twin.step(index)[0] == env.step(index)[0]
    assert abs(observation[0]) >= {"small": 7, "past-2**24": 2**24, "past-2**31": 2**31}[state]
    for _ in range(3):
        twin.step(index)
    assert env.step(0)[0][0] == np.float32(native_run([index + offset] * (steps + 1) + [offset])[-1][0])
    assert twin.step(0)[0][0] == np.float32(native_run([index + offset] * (steps + 4) + [offset])[-1][0])


def test_a_pickle_is_loaded_in_an_interpreter_that_never_imported_the_adapter(fresh_python):
    env = made_env(n=2, offset=2**31 - 2)
    env.reset(seed=3)
    for _ in range(6):
        env.step(1)
    result = fresh_python(
        f"""
        import pickle, sys
        env = pickle.loads({pickle.dumps(env)!r})
        assert "tevrin_gym" in sys.modules
        print(env._elapsed_steps, env.unwrapped.np_random.integers(1 << 62), env.step(1)[0][0])
        """
    )
    assert result.returncode == 0, result.stderr
    expected = [6, env.unwrapped.np_random.integers(1 << 62), env.step(1)[0][0]]
    assert result.stdout.split() == [str(v) for v in expected]
    assert expected[2] == 7 * 2**31


def crafted_pickle(env, **fields):
    """A pickle of ``env`` whose state has the given fields changed (a value
    of ``None`` under the name ``"drop"`` drops the field named by it)."""
    state = env.__getstate__()
    state.update(fields)
    if "drop" in fields:
        del state["drop"], state[fields["drop"]]

    class Crafted:
        def __reduce__(self):
            return (copyreg._reconstructor, (type(env), object, None), state)

    return pickle.dumps(Crafted())


def stepped_env(n=3, offset=-1, index=2, steps=3, **kwargs):
    env = tevrin_gym.FirstEnvGym(n, offset, **kwargs)
    env.reset(seed=4)
    for _ in range(steps):
        env.step(index)
    return env


# (fields changed, the refusal's words): each a state that no run reaches.
CRAFTED_STATES = {
    "sum-past-the-bound": ({"_sum": 2.0**24 + 2, "_steps": 2**25}, "_sum 16777218.0 is not a sum that 33554432 steps"),
    # Took 3.8 s to step a native FirstEnv to, before it was refused.
    "sum-2**55": ({"_sum": 2.0**55}, "_sum 3.602879701896397e+16 is not a sum that 3 steps of the actions -1 to 1 reach"),
    "sum-beyond-its-steps": ({"_sum": 5.0}, "_sum 5.0 is not a sum that 3 steps of the actions -1 to 1 reach: "
                             "theirs run from -3.0 to 3.0"),
    "sum-not-float32": ({"_sum": 2.0**24 + 1, "_steps": 2**25}, "_sum 16777217.0 is not a sum that FirstEnv can reach"),
    "sum-half": ({"_sum": 0.5}, "_sum 0.5 is not a sum that FirstEnv can reach"),
    "sum-nan": ({"_sum": float("nan")}, "_sum nan is not a sum that FirstEnv can reach"),
    "sum-str": ({"_sum": "1.0"}, "_sum '1.0' is not a sum that FirstEnv can reach"),
    "sum-past-float32": ({"_sum": 1e300}, "_sum 1e+300 is not a sum that FirstEnv can reach"),
    "steps-negative": ({"_steps": -5}, "_steps -5 is negative"),
    "steps-float": ({"_steps": 2.5}, "_steps 2.5 is not an int"),
    "steps-bool": ({"_steps": True}, "_steps True is not an int"),
    # n=10**9 fits FirstEnv's range: only the space says it is not the env's.
    "n-not-the-spaces": ({"_n": 10**9}, "action_space Discrete(3) is not Discrete(1000000000)"),
    "n-zero": ({"_n": 0}, "n=0, offset=-1: the action space needs at least one action"),
    "offset-past-int32": ({"_offset": 2**31}, "n=3, offset=2147483648: actions 2147483648 to 2147483650 do not all fit"),
    "offset-str": ({"_offset": "-1"}, "_offset '-1' is not an int"),
    "render-mode": ({"render_mode": "bogus"}, "render_mode 'bogus' is not one of [None, 'ansi', 'rgb_array']"),
    "generator": ({"_np_random": 42}, "_np_random 42 is not a numpy.random.Generator"),
    "seed": ({"_np_random_seed": -7}, "_np_random_seed -7 is not a seed"),
    "observation-space": ({"observation_space": gymnasium.spaces.Box(-np.inf, np.inf, (1,), np.float32)},
                          "observation_space Box(-inf, inf, (1,), float32) is not Box(-1.6777216e+07, 1.6777216e+07, "
                          "(1,), float32), the space of n=3, offset=-1"),
    "spec": ({"spec": "tevrin/FirstEnv-v0"}, "spec 'tevrin/FirstEnv-v0' is not a gymnasium EnvSpec"),
    "missing-sum": ({"drop": "_sum"}, "it has no _sum"),
    "private-field": ({"_env_sum": 3.0}, "a FirstEnvGym has no field '_env_sum'"),
    "hides-a-method": ({"step": print}, "a FirstEnvGym has no field 'step'"),
}  # fmt: skip


@pytest.mark.parametrize(("fields", "words"), list(CRAFTED_STATES.values()), ids=list(CRAFTED_STATES))
def test_a_crafted_pickle_is_refused_with_what_is_wrong(fields, words):
    env = stepped_env()
    with pytest.raises(ValueError) as refused:
        pickle.loads(crafted_pickle(env, **fields))
    assert str(refused.value).startswith("not the state of a FirstEnvGym: ")
    assert words in str(refused.value)


def test_a_state_that_is_not_a_dict_is_refused():
    blank = tevrin_gym.FirstEnvGym.__new__(tevrin_gym.FirstEnvGym)
    with pytest.raises(ValueError, match="^not the state of a FirstEnvGym: expected a dict of its fields, got list$"):
        blank.__setstate__([("_sum", 0.0)])
    assert blank.__dict__ == {}


# States at the edge of what runs reach, which must load: (n, offset, steps,
# sum). A run of one action has one sum; the bound is reached, never passed.
EDGE_STATES = {
    "at-the-bound": (3, -1, 2**24, 2.0**24),
    "below-minus-the-bound": (3, -1, 2**30, -(2.0**24)),
    "its-steps-exactly": (3, -1, 5, -5.0),
    "no-steps": (2, 5, 0, 0.0),
    "one-action-past-2**24": (1, 2**20 + 1, 40, 41943056.0),
    "one-action-2**31": (1, 2**31 - 1, 3, 3 * 2.0**31),
    "steps-past-the-time-limit": (3, -1, 10**30, 7.0),
}


@pytest.mark.parametrize(("n", "offset", "steps", "total"), list(EDGE_STATES.values()), ids=list(EDGE_STATES))
def test_a_state_at_the_edge_of_what_runs_reach_loads(n, offset, steps, total):
    env = tevrin_gym.FirstEnvGym(n, offset)
    env.reset(seed=0)
    loaded = pickle.loads(crafted_pickle(env, _sum=total, _steps=steps))
    assert (loaded._sum, loaded._steps) == (total, steps)
    assert loaded.step(0)[0][0] == np.float32(native_env_at(total).step(offset)[0])


@pytest.mark.parametrize(
    ("offset", "steps"),
    [
        (2**20 + 1, 40),
        (3 * 2**21 + 1, 64),
        (2**24 + 3, 300),
        (2**31 - 1, 2**10),
        (-(2**31), 2**12),
        (-(2**22 + 3), 700),
    ],
)
def test_a_run_of_one_action_has_one_sum_that_loads(offset, steps):
    # Sums past 2**24 round at every step, differently in each power of two:
    # the sum the native run reaches loads, its float32 neighbours do not.
    reached = native_run([offset] * steps)[-1][0]
    env = tevrin_gym.FirstEnvGym(1, offset)
    assert pickle.loads(crafted_pickle(env, _sum=reached, _steps=steps))._sum == reached
    for neighbour in (
        np.nextafter(np.float32(reached), np.float32(np.inf)),
        np.nextafter(np.float32(reached), np.float32(-np.inf)),
    ):
        with pytest.raises(
            ValueError, match=f"theirs run from {re.escape(repr(reached))} to {re.escape(repr(reached))}"
        ):
            pickle.loads(crafted_pickle(env, _sum=float(neighbour), _steps=steps))


def strip_marker_columns(image):
    """The columns of the red sum marker in an rgb_array frame."""
    return sorted(set(np.nonzero((image == (200, 30, 30)).all(axis=2))[1].tolist()))


@pytest.mark.parametrize("render_mode", [None, "ansi", "rgb_array"], ids=["none", "ansi", "rgb-array"])
def test_render_modes(render_mode):
    env = made_env(render_mode=render_mode)
    assert env.unwrapped.render_mode == render_mode
    assert env.metadata["render_modes"] == ["ansi", "rgb_array"] and env.metadata["render_fps"] > 0
    env.reset(seed=0)
    frames = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames.append(env.render())
        for action in (2, 2, 1, 0):
            env.step(action)
        frames.append(env.render())
    said = [str(w.message) for w in caught]
    assert (render_mode is None) == any("without specifying any render mode" in m for m in said), said
    if render_mode is None:
        assert frames == [None, None]
    elif render_mode == "ansi":
        assert frames == ["step 0: sum 0.0", "step 4: sum 1.0"]
    else:
        assert all(f.shape == (16, 256, 3) and f.dtype == np.uint8 for f in frames)
        # The marker sits on zero, then to its right, for a sum of 1.
        assert strip_marker_columns(frames[0]) == [127, 128, 129]
        assert min(strip_marker_columns(frames[1])) > 128


def test_an_unknown_render_mode_is_refused():
    with pytest.raises(ValueError, match=re.escape("render_mode 'human' is not one of [None, 'ansi', 'rgb_array']")):
        tevrin_gym.FirstEnvGym(render_mode="human")


def test_repr_shows_the_constructor_arguments():
    assert repr(tevrin_gym.FirstEnvGym()) == "FirstEnvGym(n=3, offset=-1, render_mode=None)"
    assert (
        repr(tevrin_gym.FirstEnvGym(7, offset=-3, render_mode="ansi"))
        == "FirstEnvGym(n=7, offset=-3, render_mode='ansi')"
    )
    assert "FirstEnvGym" in repr(made_env())


def test_seeded_runs_of_random_actions_repeat():
    def run(seed):
        env = made_env()
        first, _ = env.reset(seed=seed)
        env.action_space.seed(seed)
        # The env's own generator is seeded through Env.reset as well.
        draws = env.unwrapped.np_random.integers(1 << 30, size=4).tolist()
        trajectory = [first[0]]
        for _ in range(150):
            action = env.action_space.sample()
            observation, reward, *_ = env.step(action)
            trajectory.append((int(action), float(observation[0]), reward))
        return draws, trajectory

    assert run(123) == run(123)
    assert run(123) != run(124)


def test_made_env_is_truncated_after_200_steps_and_never_terminated():
    env = made_env()
    assert env.spec.id == "tevrin/FirstEnv-v0" and env.spec.max_episode_steps == 200
    env.reset(seed=0)
    ends = [env.step(2)[2:4] for _ in range(200)]
    assert ends[:-1] == [(False, False)] * 199
    assert ends[-1] == (False, True)


def vector_envs():
    fns = [tevrin_gym.FirstEnvGym] * 8
    yield pytest.param(lambda: gymnasium.vector.SyncVectorEnv(fns), id="sync")
    # The class itself is the env factory: it pickles by name, so spawned
    # workers, which share nothing with this process, can build it too.
    for context in ("fork", "spawn"):
        yield pytest.param(lambda c=context: gymnasium.vector.AsyncVectorEnv(fns, context=c), id=f"async-{context}")


@pytest.mark.parametrize("make_vector", list(vector_envs()))
def test_vector_envs_give_the_sums_of_eight_native_runs(make_vector):
    steps, copies = 300, 8
    indices = np.random.default_rng(7).integers(0, 3, size=(steps, copies))
    expected = np.array([[obs for obs, _ in native_run(indices[:, k] - 1)] for k in range(copies)], dtype=np.float32).T

    envs = make_vector()
    try:
        observations, _ = envs.reset(seed=1)
        assert observations.shape == (copies, 1) and not observations.any()
        for t in range(steps):
            observations, rewards, terminations, truncations, _ = envs.step(indices[t])
            assert np.array_equal(observations[:, 0], expected[t]), f"step {t}"
            assert np.all(rewards == 1.0) and not terminations.any() and not truncations.any()
    finally:
        envs.close()
    assert expected[-1].tolist() == (indices - 1).sum(axis=0).tolist()


def test_the_installed_entry_point_names_the_registration_function(fresh_python):
    result = fresh_python(
        """
        from importlib.metadata import entry_points
        (ep,) = [ep for ep in entry_points(group="gymnasium.envs") if ep.value.startswith("tevrin_gym")]
        print(ep.name, ep.value, callable(ep.load()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["tevrin", "tevrin_gym:register_envs", "True"]


@pytest.mark.skipif(GYMNASIUM_1, reason="Gymnasium 1.0 and later no longer load the gymnasium.envs entry point")
def test_make_needs_no_import_of_ours_where_gymnasium_loads_entry_points(fresh_python):
    result = fresh_python(
        """
        import sys
        import gymnasium
        env = gymnasium.make("tevrin/FirstEnv-v0")
        print(type(env.unwrapped).__name__, env.spec.max_episode_steps, env.reset(seed=0)[0].tolist())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["FirstEnvGym", "200", "[0.0]"]


MAKES = {
    "module-prefix": f'import gymnasium\nenv = gymnasium.make("{MODULE_ID}")',
    "after-import": 'import gymnasium, tevrin_gym\nenv = gymnasium.make("tevrin/FirstEnv-v0")',
    "registered-once": 'import tevrin_gym, gymnasium, importlib\nimportlib.reload(tevrin_gym)\nenv = gymnasium.make("tevrin/FirstEnv-v0")',
    "render-mode-none": f'import gymnasium\nenv = gymnasium.make("{MODULE_ID}", render_mode=None)',
}
if GYMNASIUM_1:
    MAKES["register-envs"] = (
        'import gymnasium, tevrin_gym\ngymnasium.register_envs(tevrin_gym)\nenv = gymnasium.make("tevrin/FirstEnv-v0")'
    )


@pytest.mark.parametrize("code", list(MAKES.values()), ids=list(MAKES))
def test_make_after_importing_the_adapter(fresh_python, code):
    result = fresh_python(
        code + "\nenv.reset(seed=0)"
        "\nprint(type(env.unwrapped).__name__, env.spec.max_episode_steps, env.step(2)[0].tolist())"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["FirstEnvGym", "200", "[1.0]"]
    # Registering twice would make Gymnasium warn that it overrides the env.
    assert "Overriding" not in result.stderr


@pytest.mark.parametrize("missing", ["gymnasium", "numpy"])
def test_importing_without_the_gym_extra_says_what_to_install(fresh_python, missing):
    result = fresh_python(
        f"""
        import sys
        sys.modules[{missing!r}] = None  # as if it were not installed
        try:
            import tevrin_gym
        except ImportError as e:
            print(type(e).__name__, e.name, "|", e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        f"ImportError {missing} | tevrin_gym needs Gymnasium and NumPy, and {missing} is not installed: "
        "install tevrin-envs[gym] (pip install 'tevrin-envs[gym]')"
    )
