"""tevrin_gym: FirstEnv behind Gymnasium's Env API, its registration, and
Gymnasium's vector engines running it in one process and across processes."""

from __future__ import annotations

import random
import re
import warnings

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the Gymnasium adapter needs the gym extra: pip install '.[gym]'")
np = pytest.importorskip("numpy", reason="the Gymnasium adapter needs the gym extra: pip install '.[gym]'")

from gymnasium.utils.env_checker import check_env  # noqa: E402

import tevrin_envs  # noqa: E402
import tevrin_gym  # noqa: E402

GYMNASIUM_1 = int(gymnasium.__version__.split(".")[0]) >= 1

# What check_env may say about this environment and still call it sound: the
# observation space is unbounded by design, and a made env carries wrappers
# (which Gymnasium 0.29's checker reaches through in a way it deprecates).
EXPECTED_WARNINGS = re.compile(
    r"A Box observation space (minimum|maximum) value is -?infinity"
    r"|is different from the unwrapped version"
    r"|to get variables from other wrappers is deprecated"
)


def native_run(actions):
    """The observations and rewards of a direct FirstEnv run."""
    env = tevrin_envs.FirstEnv()
    env.reset()
    return [env.step(int(a)) for a in actions]


def made_env():
    return gymnasium.make(tevrin_gym.ENV_ID)


@pytest.mark.parametrize(
    ("make", "has_spec"),
    [(tevrin_gym.FirstEnvGym, False), (lambda: made_env().unwrapped, True), (made_env, True)],
    ids=["direct", "made-unwrapped", "made"],
)
def test_check_env_passes_without_unexpected_warnings(make, has_spec):
    env = make()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # Without a spec the render check can only warn that it cannot run.
        check_env(env, skip_render_check=not has_spec)
    unexpected = [str(w.message) for w in caught if not EXPECTED_WARNINGS.search(str(w.message))]
    assert unexpected == []


def test_spaces_and_the_shape_of_reset_and_step():
    env = tevrin_gym.FirstEnvGym()
    assert env.observation_space == gymnasium.spaces.Box(-np.inf, np.inf, shape=(1,), dtype=np.float32)
    assert env.action_space == gymnasium.spaces.Discrete(3, start=-1)

    observation, info = env.reset()
    assert observation.dtype == np.float32 and observation.shape == (1,)
    assert observation[0] == 0.0 and info == {}

    observation, reward, terminated, truncated, info = env.step(1)
    assert observation.dtype == np.float32 and observation.shape == (1,)
    assert observation in env.observation_space
    assert type(reward) is float and reward == 1.0
    assert terminated is False and truncated is False and info == {}


@pytest.mark.parametrize(
    ("n", "start"),
    [(3, -1), (7, -3), (2, 2**31 - 2), (2, -(2**31))],
    ids=["default", "wider", "top-of-int32", "bottom-of-int32"],
)
def test_agrees_with_a_direct_native_run(n, start):
    rng = random.Random(n * 1000 + start)
    actions = [rng.randrange(start, start + n) for _ in range(500)]
    expected = native_run(actions)

    env = tevrin_gym.FirstEnvGym(n, start=start)
    env.reset(seed=0)
    for i, (action, (action_sum, native_reward)) in enumerate(zip(actions, expected, strict=True)):
        # Alternate Python ints with the NumPy integers that space.sample() gives.
        observation, reward, *_ = env.step(action if i % 2 else np.int64(action))
        assert (observation[0], reward) == (np.float32(action_sum), native_reward), f"step {i}"

    observation, _ = env.reset()
    assert observation[0] == 0.0
    assert env.step(start)[0][0] == np.float32(start)


@pytest.mark.parametrize(
    "action",
    [2, -2, 10**30, 1.0, "1", None, np.array([1]), np.float64(0.0)],
    ids=["above", "below", "huge", "float", "str", "none", "array", "numpy-float"],
)
def test_refuses_an_action_outside_the_space_before_the_native_call(action):
    env = tevrin_gym.FirstEnvGym()
    env.reset()
    env.step(1)
    with pytest.raises(ValueError, match=re.escape("is not in Discrete(3, start=-1)")):
        env.step(action)
    # The native sum did not move: the next step continues from 1.
    assert env.step(1)[0][0] == 2.0


@pytest.mark.parametrize(
    ("n", "start"),
    [(0, 0), (-1, 0), (2, 2**31 - 1), (1, -(2**31) - 1), (2**32 + 1, -(2**31))],
    ids=["empty", "negative-n", "past-int32-top", "below-int32-bottom", "wider-than-int32"],
)
def test_constructor_refuses_spaces_that_firstenv_cannot_take(n, start):
    with pytest.raises(ValueError):
        tevrin_gym.FirstEnvGym(n, start=start)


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
    ends = [env.step(1)[2:4] for _ in range(200)]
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
    actions = np.random.default_rng(7).integers(-1, 2, size=(steps, copies))
    expected = np.array([[obs for obs, _ in native_run(actions[:, k])] for k in range(copies)], dtype=np.float32).T

    envs = make_vector()
    try:
        observations, _ = envs.reset(seed=1)
        assert observations.shape == (copies, 1) and not observations.any()
        for t in range(steps):
            observations, rewards, terminations, truncations, _ = envs.step(actions[t])
            assert np.array_equal(observations[:, 0], expected[t]), f"step {t}"
            assert np.all(rewards == 1.0) and not terminations.any() and not truncations.any()
    finally:
        envs.close()
    assert expected[-1].tolist() == actions.sum(axis=0).tolist()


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


@pytest.mark.parametrize(
    "code",
    [
        'import gymnasium\nenv = gymnasium.make("tevrin_gym:tevrin/FirstEnv-v0")',
        'import gymnasium, tevrin_gym\nenv = gymnasium.make("tevrin/FirstEnv-v0")',
        'import tevrin_gym, gymnasium, importlib\nimportlib.reload(tevrin_gym)\nenv = gymnasium.make("tevrin/FirstEnv-v0")',
    ],
    ids=["module-prefix", "after-import", "registered-once"],
)
def test_make_after_importing_the_adapter(fresh_python, code):
    result = fresh_python(
        code + "\nenv.reset(seed=0)"
        "\nprint(type(env.unwrapped).__name__, env.spec.max_episode_steps, env.step(1)[0].tolist())"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["FirstEnvGym", "200", "[1.0]"]
    # Registering twice would make Gymnasium warn that it overrides the env.
    assert "Overriding" not in result.stderr
