"""What user code reads and writes on Gymnasium's environments, on the
engine's ids: every attribute of the unwrapped env against Gymnasium's own
(value and type, found by introspecting Gymnasium's env), writes that take
effect in the next step as they do there, and the vector envs' get_attr,
set_attr and call against SyncVectorEnv's."""

from __future__ import annotations

import warnings

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the drop-in attributes need the gym extra")
np = pytest.importorskip("numpy")
if not hasattr(gymnasium.vector, "AutoresetMode"):
    pytest.skip("the engine's vector envs need Gymnasium 1.x", allow_module_level=True)

import tevrin_gym  # noqa: E402, F401

CLASSIC_IDS = ["CartPole-v1", "MountainCar-v0", "MountainCarContinuous-v0", "Pendulum-v1", "Acrobot-v1"]
# Held out from the equivalence tables' seeds (0-19).
SEEDS = [101, 202]
# What both answer by construction, or what differs by design: the class and
# its wrappers' bookkeeping, the generator objects (compared by their draws).
SKIPPED = {"spec", "_np_random", "np_random", "metadata", "render_mode", "unwrapped"}


def pair(env_id, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return gymnasium.make(f"tevrin_gym:tevrin/{env_id}", **kwargs), gymnasium.make(env_id, **kwargs)


def reference_names(reference):
    """Every attribute Gymnasium's env has beyond gymnasium.Env's own."""
    unwrapped = reference.unwrapped
    names = (set(vars(unwrapped)) | set(dir(type(unwrapped)))) - set(dir(gymnasium.Env))
    return sorted(n for n in names - SKIPPED if not n.startswith("__"))


def same(a, b):
    """Equal values of the same type, arrays with their dtype, containers
    element by element."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and a != a:
        return b != b
    return bool(a == b)


# The arguments of the reference methods that take some.
METHOD_ARGUMENTS = {"_height": (np.linspace(-1.2, 0.6, 7),), "_dsdt": (np.array([0.1, -0.2, 0.3, 0.4, 1.0]),)}


def answer(env, name):
    """What ``name`` gives: a method's result, an attribute's value, or the
    type of what either raised (Pendulum's state before its first reset)."""
    try:
        value = getattr(env.unwrapped, name)
        if callable(value) and not isinstance(value, (np.ndarray, gymnasium.spaces.Space)):
            return value(*METHOD_ARGUMENTS.get(name, ()))
        return value
    except (AttributeError, AssertionError) as raised:
        return type(raised)


def assert_attributes_equal(env, reference, where):
    names = reference_names(reference)
    assert names, "Gymnasium's env has no attributes to compare"
    for name in names:
        expected = answer(reference, name)
        got = answer(env, name)
        assert same(got, expected), f"{where}: {name} is {got!r}, Gymnasium's {expected!r}"
    return len(names)


def actions_of(space, seed, count):
    space = gymnasium.spaces.utils.flatten_space(space) if False else space
    space.seed(seed)
    return [space.sample() for _ in range(count)]


def assert_same_steps(env, reference, actions):
    for action in actions:
        got, expected = env.step(action), reference.step(action)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert same(g, e) or (isinstance(e, np.ndarray) and np.array_equal(g, e)), (got, expected)
        if got[2] or got[3]:
            break


# ---- classic control: attributes after seeds and steps, then writes -----------


# Make keywords that change a constant, beside the defaults.
CLASSIC_CASES = [(env_id, {}) for env_id in CLASSIC_IDS] + [
    ("CartPole-v1", {"sutton_barto_reward": True}),
    ("MountainCar-v0", {"goal_velocity": 0.01}),
    ("MountainCarContinuous-v0", {"goal_velocity": 0.01}),
    ("Pendulum-v1", {"g": 9.81}),
]


@pytest.mark.parametrize(("env_id", "keywords"), CLASSIC_CASES, ids=lambda c: c if isinstance(c, str) else str(c))
def test_classic_attributes_equal_gymnasium(env_id, keywords):
    compared = 0
    for seed in SEEDS:
        env, reference = pair(env_id, **keywords)
        # Before the first reset: what Gymnasium's __init__ leaves.
        compared += assert_attributes_equal(env, reference, "before reset")
        env.reset(seed=seed)
        reference.reset(seed=seed)
        compared += assert_attributes_equal(env, reference, f"seed {seed}, after reset")
        for step, action in enumerate(actions_of(reference.action_space, seed, 60)):
            env.step(action)
            _, _, terminated, truncated, _ = reference.step(action)
            if step % 20 == 0 or terminated or truncated:
                compared += assert_attributes_equal(env, reference, f"seed {seed}, step {step}")
            if terminated or truncated:
                break
    assert compared > 0


# A state written, as user code writes it, then the next steps.
WRITES = {
    "CartPole-v1": np.array([0.5, -0.2, 0.15, 0.3]),
    "MountainCar-v0": np.array([-1.19, -0.06]),
    "MountainCarContinuous-v0": np.array([0.4, 0.05]),
    "Pendulum-v1": np.array([3.0, -7.5]),
    "Acrobot-v1": np.array([2.9, -3.0, 10.0, -20.0]),
}


def written_as(how, written):
    """A state as user code writes it: NumPy's float32 or float16, a list
    of Python floats, a tuple of NumPy float32 scalars."""
    if how == "float32":
        return written.astype(np.float32)
    if how == "float16":
        return written.astype(np.float16)
    if how == "list":
        return written.tolist()
    if how == "tuple-float32":
        return tuple(np.float32(v) for v in written)
    return written.copy()


def python_int_actions(env_id, actions):
    # MountainCar's arithmetic keeps a float32 state with a Python int
    # action, and makes it float64 with a NumPy one.
    return [int(a) for a in actions] if isinstance(actions[0], np.integer) else actions


@pytest.mark.parametrize("env_id", CLASSIC_IDS)
@pytest.mark.parametrize(
    "how", ["assigned", "in-place", "float32", "float32, Python actions", "float16", "list", "tuple-float32"]
)
def test_classic_state_written_takes_effect(env_id, how):
    for seed in SEEDS:
        env, reference = pair(env_id)
        env.reset(seed=seed)
        reference.reset(seed=seed)
        actions = actions_of(reference.action_space, seed, 40)
        if how.endswith("Python actions"):
            actions = python_int_actions(env_id, actions)
        assert_same_steps(env, reference, actions[:5])
        written = written_as(how.partition(",")[0], WRITES[env_id])
        for e in (env, reference):
            if how == "in-place":
                state = e.unwrapped.state
                if not isinstance(state, np.ndarray):  # MountainCar's tuple
                    e.unwrapped.state = np.array(written)
                else:
                    state[:] = written
            else:
                e.unwrapped.state = written_as("copy", written) if isinstance(written, np.ndarray) else written
        assert same(env.unwrapped.state, reference.unwrapped.state)
        for step, action in enumerate(actions[5:]):
            assert_same_steps(env, reference, [action])
            # The state read between steps, in Gymnasium's type and dtype.
            assert same(env.unwrapped.state, reference.unwrapped.state), (step, env.unwrapped.state)
        assert_attributes_equal(env, reference, f"{how} write, seed {seed}")


def test_cart_pole_steps_beyond_terminated_written():
    env, reference = pair("CartPole-v1")
    for e in (env, reference):
        e.reset(seed=3)
        e.unwrapped.state = np.array([0.0, 0.0, 0.5, 0.0])  # past the threshold: the next step terminates
    for action in (0, 1):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Gymnasium's step-after-terminated warning
            assert same(env.unwrapped.step(action)[1], reference.unwrapped.step(action)[1])
        assert same(env.unwrapped.steps_beyond_terminated, reference.unwrapped.steps_beyond_terminated)
    for e in (env, reference):
        e.unwrapped.steps_beyond_terminated = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert same(env.unwrapped.step(0)[1], reference.unwrapped.step(0)[1])
    assert env.unwrapped.steps_beyond_terminated == reference.unwrapped.steps_beyond_terminated == 0


@pytest.mark.parametrize(
    ("value", "error", "words"),
    [
        (np.zeros(3), ValueError, "could not broadcast input array from shape (3,) into shape (4,)"),
        (np.zeros((2, 2)), ValueError, "could not broadcast input array from shape (2, 2) into shape (4,)"),
        (0.5, ValueError, "could not broadcast input array from shape () into shape (4,)"),
        (["a", "b", "c", "d"], ValueError, "could not convert string to float: 'a'"),
        ([object()] * 4, TypeError, "float() argument must be a string or a real number, not 'object'"),
    ],
    ids=["short", "2-d", "scalar", "strings", "objects"],
)
def test_classic_state_write_refused_in_numpys_words(value, error, words):
    env, _ = pair("CartPole-v1")
    env.reset(seed=0)
    before = env.unwrapped.state.copy()
    with pytest.raises(error) as raised:
        env.unwrapped.state = value
    assert str(raised.value) == words
    assert np.array_equal(env.unwrapped.state, before)
    env.step(0)


def test_classic_constant_write_refused():
    env, _ = pair("Pendulum-v1")
    env.reset(seed=0)
    with pytest.raises(AttributeError, match="max_torque is a constant of the engine's Pendulum"):
        env.unwrapped.max_torque = 3.0
    assert env.unwrapped.max_torque == 2.0


def test_mountain_car_play_key_mapping_equals_gymnasium():
    """gymnasium.utils.play's key mapping of MountainCar, and a fixed-seed
    run of the actions it maps keys to (as play() steps them)."""
    from gymnasium.utils.play import play  # noqa: F401  (what user code imports)

    env, reference = pair("MountainCar-v0", render_mode="rgb_array")
    mapping = env.unwrapped.get_keys_to_action()
    assert same(mapping, reference.unwrapped.get_keys_to_action())
    noop = 1
    keys = list(mapping) + [()] * 3
    rng = np.random.default_rng(7)
    env.reset(seed=7)
    reference.reset(seed=7)
    for _ in range(200):
        pressed = keys[rng.integers(len(keys))]
        action = mapping.get(tuple(sorted(pressed)), noop)
        got, expected = env.step(action), reference.step(action)
        assert same(got[0], expected[0]) and got[1:4] == expected[1:4]
        if got[2] or got[3]:
            break
    assert np.array_equal(env.render(), reference.render())


# ---- vector envs: per environment, as SyncVectorEnv answers ---------------------

# What SyncVectorEnv's environments answer beyond the reference's own
# attributes: their wrappers' and Gymnasium's Env's.
# (metadata left out: SyncVectorEnv up to Gymnasium 1.2 writes its autoreset
# mode into its environments' metadata dict, from 1.3 into a copy.)
VECTOR_NAMES = [
    "np_random_seed",
    "action_space",
    "observation_space",
    "_elapsed_steps",
    "_max_episode_steps",
    "render_mode",
]


def vector_pair(env_id, num_envs=3, mode="NextStep", **kwargs):
    vector_kwargs = {"autoreset_mode": gymnasium.vector.AutoresetMode(mode)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = tevrin_gym.make_vec(
            f"tevrin_gym:tevrin/{env_id}", num_envs, "vector_entry_point", vector_kwargs=vector_kwargs, **kwargs
        )
        theirs = gymnasium.make_vec(env_id, num_envs, "sync", vector_kwargs=vector_kwargs, **kwargs)
    return ours, theirs


def vector_answer(envs, name, *args):
    try:
        return envs.call(name, *args) if args else envs.get_attr(name)
    except (AttributeError, AssertionError) as raised:
        return type(raised)


def assert_vector_attributes_equal(envs, reference, where):
    single = reference.envs[0]
    names = reference_names(single) + VECTOR_NAMES
    if where == "before reset":
        names.remove("np_random_seed")  # drawn from the OS's entropy until the first reset
    for name in names:
        arguments = METHOD_ARGUMENTS.get(name, ())
        expected, got = vector_answer(reference, name, *arguments), vector_answer(envs, name, *arguments)
        assert same(got, expected), f"{where}: {name} is {got!r}, SyncVectorEnv's {expected!r}"
    return len(names)


@pytest.mark.parametrize("mode", ["NextStep", "SameStep", "Disabled"])
@pytest.mark.parametrize("env_id", CLASSIC_IDS)
def test_vector_get_attr_and_call_equal_sync_vector_env(env_id, mode):
    envs, reference = vector_pair(env_id, mode=mode)
    assert_vector_attributes_equal(envs, reference, "before reset")
    envs.reset(seed=SEEDS[0])
    reference.reset(seed=SEEDS[0])
    assert_vector_attributes_equal(envs, reference, "after reset")
    reference.action_space.seed(SEEDS[0])
    # Long enough for CartPole's lanes to end and reset within it.
    for step in range(120):
        actions = reference.action_space.sample()
        _, _, terminated, truncated, _ = envs.step(actions)
        reference.step(actions)
        if mode == "Disabled" and (terminated | truncated).any():
            # The engine refuses a step of an ended lane in this mode.
            assert_vector_attributes_equal(envs, reference, f"step {step}, ended")
            for e in (envs, reference):
                e.reset(options={"reset_mask": terminated | truncated})
        if step % 30 == 0 or step == 119:
            assert_vector_attributes_equal(envs, reference, f"step {step}")


@pytest.mark.parametrize("env_id", CLASSIC_IDS)
def test_vector_set_attr_state_takes_effect(env_id):
    envs, reference = vector_pair(env_id)
    for e in (envs, reference):
        e.reset(seed=SEEDS[1])
    written = WRITES[env_id]
    values = [written, written * 0.5, None]
    # One value for all, then one each (the last lane in place, as user code
    # does it to the array get_attr handed out).
    for e in (envs, reference):
        e.set_attr("state", written.copy())
        e.set_attr("state", [v.copy() for v in values[:2]] + [e.get_attr("state")[2]])
        state = e.get_attr("state")[2]
        if isinstance(state, np.ndarray):
            state[0] = written[0] * 0.25
    assert same(envs.get_attr("state"), reference.get_attr("state"))
    reference.action_space.seed(SEEDS[1])
    for _ in range(30):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, e), (got, expected)
    assert_vector_attributes_equal(envs, reference, "after a write")


def test_vector_set_attr_refusals():
    envs, reference = vector_pair("CartPole-v1")
    envs.reset(seed=0)
    with pytest.raises(ValueError) as raised:
        envs.set_attr("state", [np.zeros(4)] * 2)
    assert str(raised.value) == (
        "Values must be a list or tuple with length equal to the number of environments. "
        "Got `2` values for 3 environments."
    )
    with pytest.raises(AttributeError, match="gravity is a constant of the engine's CartPole"):
        envs.set_attr("gravity", 3.0)
    with pytest.raises(ValueError, match=r"could not broadcast input array from shape \(3,\) into shape \(4,\)"):
        envs.set_attr("state", np.zeros(3))


# ---- the SB3 VecEnv, against DummyVecEnv -----------------------------------------


def sb3_pair(env_id, num_envs=3, seed=0):
    pytest.importorskip("stable_baselines3", reason="the SB3 VecEnv needs the train extra")
    from stable_baselines3.common.env_util import make_vec_env

    from tevrin_gym.engine_sb3 import EngineVecEnv

    return EngineVecEnv(env_id, num_envs, seed=seed), make_vec_env(env_id, n_envs=num_envs, seed=seed)


def sb3_answer(envs, name, indices):
    try:
        values = envs.get_attr(name, indices=indices)
    except (AttributeError, AssertionError) as raised:
        return type(raised)
    # DummyVecEnv hands out a method bound to each environment: compared by
    # what it answers.
    return [
        v(*METHOD_ARGUMENTS.get(name, ())) if callable(v) and not isinstance(v, gymnasium.spaces.Space) else v
        for v in values
    ]


SB3_NAMES = ["np_random_seed", "action_space", "observation_space", "_elapsed_steps", "_max_episode_steps"]
INDICES = [None, 1, [0, 2]]


def assert_sb3_attributes_equal(envs, reference, where):
    names = reference_names(reference.envs[0]) + SB3_NAMES
    for name in names:
        for indices in INDICES:
            expected, got = sb3_answer(reference, name, indices), sb3_answer(envs, name, indices)
            assert same(got, expected), f"{where}: {name}[{indices}] is {got!r}, DummyVecEnv's {expected!r}"


@pytest.mark.parametrize("env_id", CLASSIC_IDS)
def test_sb3_get_attr_env_method_set_attr_equal_dummy_vec_env(env_id):
    envs, reference = sb3_pair(env_id, seed=SEEDS[0])
    envs.reset()
    reference.reset()
    assert_sb3_attributes_equal(envs, reference, "after reset")
    space = reference.action_space
    space.seed(SEEDS[0])
    for step in range(90):
        actions = np.stack([space.sample() for _ in range(3)])
        got, expected = envs.step(actions), reference.step(actions)
        assert np.array_equal(got[0], expected[0]) and np.array_equal(got[2], expected[2])
        if step % 30 == 0:
            assert_sb3_attributes_equal(envs, reference, f"step {step}")
        if step == 45:
            # An in-place change of the state get_attr handed out takes
            # effect in the next step, as on Gymnasium's env.
            for e in (envs, reference):
                state = e.get_attr("state", indices=[1])[0]
                if isinstance(state, np.ndarray):
                    state[0] = WRITES[env_id][0]
    # env_method with indices, and set_attr as DummyVecEnv sets (on the
    # outermost wrapper: get_attr answers it, the dynamics do not see it).
    for name in ("get_keys_to_action", "_get_obs", "_terminal", "_get_ob"):
        if name in reference_names(reference.envs[0]):
            assert same(envs.env_method(name, indices=[0, 2]), reference.env_method(name, indices=[0, 2]))
    for e in (envs, reference):
        e.set_attr("custom_tag", "lane", indices=[1])
    assert envs.get_attr("custom_tag", indices=[1]) == reference.get_attr("custom_tag", indices=[1]) == ["lane"]


# ---- one autoreset keyword for every vectorization ------------------------------


@pytest.mark.parametrize("mode", ["NextStep", "SameStep", "Disabled"])
@pytest.mark.parametrize("vectorization", ["sync", "async", "vector_entry_point"])
def test_one_factory_switches_autoreset_modes(mode, vectorization):
    """tevrin_gym.make_vec with vector_kwargs={"autoreset_mode": ...} in
    every vectorization mode, each against SyncVectorEnv of Gymnasium's id."""
    from gymnasium.vector import AutoresetMode

    kwargs = {"vector_kwargs": {"autoreset_mode": AutoresetMode(mode)}}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        envs = tevrin_gym.make_vec("tevrin/CartPole-v1", 3, vectorization, **kwargs)
        reference = gymnasium.make_vec("CartPole-v1", 3, "sync", **kwargs)
    assert envs.metadata["autoreset_mode"] == reference.metadata["autoreset_mode"] == AutoresetMode(mode)
    got, expected = envs.reset(seed=5), reference.reset(seed=5)
    assert np.array_equal(got[0], expected[0])
    reference.action_space.seed(5)
    for _ in range(60):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, e)
        if mode == "Disabled" and (got[2] | got[3]).any():
            mask = got[2] | got[3]
            got, expected = envs.reset(options={"reset_mask": mask}), reference.reset(options={"reset_mask": mask})
            assert np.array_equal(got[0], expected[0])
    envs.close()


def test_vector_kwargs_taken_by_the_vector_env_itself():
    from gymnasium.vector import AutoresetMode

    from tevrin_gym.classic import CartPoleVectorEnv

    envs = CartPoleVectorEnv(2, vector_kwargs={"autoreset_mode": "SameStep", "copy": False})
    assert envs.autoreset_mode == AutoresetMode.SAME_STEP and envs.copy is False
    assert CartPoleVectorEnv(2, autoreset_mode="SameStep", vector_kwargs={"autoreset_mode": "SameStep"}).copy
    with pytest.raises(ValueError, match="disagree"):
        CartPoleVectorEnv(2, autoreset_mode="NextStep", vector_kwargs={"autoreset_mode": "SameStep"})
    with pytest.raises(TypeError, match=r"vector_kwargs \['context'\] are SyncVectorEnv's or AsyncVectorEnv's own"):
        CartPoleVectorEnv(2, vector_kwargs={"context": "spawn"})


# ---- registrations from the installed Gymnasium --------------------------------


def test_registrations_are_gymnasiums_own():
    from gymnasium.envs.registration import registry

    ids = {**tevrin_gym.CLASSIC_IDS, **tevrin_gym.MUJOCO_IDS}
    assert len(ids) == 16
    for env_id in ids:
        ours, theirs = registry[env_id], registry[env_id.removeprefix("tevrin/")]
        for field in ("max_episode_steps", "reward_threshold", "nondeterministic", "order_enforce", "kwargs"):
            assert getattr(ours, field) == getattr(theirs, field), (env_id, field)


def run_python(code, python=None):
    import os
    import subprocess
    import sys

    return subprocess.run(
        [python or sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=120
    )


def test_newer_gymnasium_warned_once_naming_both_versions():
    run = run_python(
        "import warnings, gymnasium\n"
        "gymnasium.__version__ = '1.5.0'\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    import tevrin_gym\n"
        "    tevrin_gym.register_envs()\n"
        "print([str(w.message) for w in caught if 'Gymnasium up to' in str(w.message)])\n"
    )
    assert run.returncode == 0, run.stderr
    (message,) = eval(run.stdout)
    assert "Gymnasium up to 1.4.x" in message and "the installed Gymnasium is 1.5.0" in message
    assert "install gymnasium<1.5" in message


def test_only_the_versions_gymnasium_has_are_registered():
    run = run_python(
        "from gymnasium.envs.registration import registry\n"
        "registry.pop('Pendulum-v1')\n"
        "import tevrin_gym\n"
        "print('tevrin/Pendulum-v1' in registry, 'tevrin/CartPole-v1' in registry)\n"
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False", "True"]


def test_mujoco_mismatch_names_both_versions_and_the_remedy():
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    run = run_python(
        "import mujoco\n"
        "built = mujoco.__version__\n"
        "mujoco.__version__ = '4.1.3'\n"
        "try:\n"
        "    import tevrin_mujoco\n"
        "except ImportError as error:\n"
        "    print(built, '|', error)\n"
    )
    assert run.returncode == 0, run.stderr
    built, _, message = run.stdout.strip().partition(" | ")
    assert message == (
        f"tevrin_mujoco was built for MuJoCo {built}, but the installed mujoco package is 4.1.3 and its library "
        f"{built}: install the MuJoCo it was built for: pip install 'mujoco=={built}'"
    )


# ---- MuJoCo: the unwrapped env is Gymnasium's, over the lane's own MjData -------

MUJOCO_IDS = [
    "InvertedPendulum-v5",
    "InvertedDoublePendulum-v5",
    "Reacher-v5",
    "Pusher-v5",
    "Swimmer-v5",
    "HalfCheetah-v5",
    "Hopper-v5",
    "Walker2d-v5",
    "Ant-v5",
    "Humanoid-v5",
    "HumanoidStandup-v5",
]
# Methods that change the simulation or make it anew (tested on their own
# below), the renderer (compared by type), what wrappers pickle with.
MUJOCO_UNCALLED = {
    "reset_model",
    "set_state",
    "do_simulation",
    "_step_mujoco_simulation",
    "_initialize_simulation",
    "_set_action_space",
    "_get_rew",
    "__setstate__",
    "render",
    "close",
}
# The MjData fields a step writes and the observations, rewards and infos read.
DATA_FIELDS = [
    "time",
    "qpos",
    "qvel",
    "qacc",
    "ctrl",
    "act",
    "xpos",
    "xquat",
    "cinert",
    "cvel",
    "cfrc_ext",
    "qfrc_actuator",
    "sensordata",
    "ten_length",
    "ten_velocity",
    "subtree_com",
]


def mujoco_pair(env_id, **kwargs):
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    return pair(env_id, **kwargs)


def mujoco_answer(env, name, action):
    import mujoco

    unwrapped = env.unwrapped
    try:
        value = getattr(unwrapped, name)
        if name == "control_cost":
            return value(action)
        if name == "get_body_com":
            return value(mujoco.mj_id2name(unwrapped.model, mujoco.mjtObj.mjOBJ_BODY, 1))
        if callable(value) and not isinstance(value, (np.ndarray, gymnasium.spaces.Space)):
            return value()
    except (AttributeError, AssertionError) as raised:
        return type(raised)
    if isinstance(value, mujoco.MjData):
        return ("MjData", *(np.array(getattr(value, f)) for f in DATA_FIELDS))
    if isinstance(value, mujoco.MjModel):
        return ("MjModel", value.nq, value.nv, value.nu, value.opt.timestep, value.body_mass.copy())
    if name == "mujoco_renderer":
        return type(value).__name__
    return value


def assert_mujoco_attributes_equal(env, reference, action, where):
    names = [n for n in reference_names(reference) if n not in MUJOCO_UNCALLED]
    for name in names:
        expected, got = mujoco_answer(reference, name, action), mujoco_answer(env, name, action)
        assert same(got, expected), f"{where}: {name} is {got!r}, Gymnasium's {expected!r}"
    return len(names)


@pytest.mark.parametrize("env_id", MUJOCO_IDS)
def test_mujoco_attributes_equal_gymnasium(env_id):
    for seed in SEEDS:
        env, reference = mujoco_pair(env_id)
        env.reset(seed=seed)
        reference.reset(seed=seed)
        actions = actions_of(reference.action_space, seed, 30)
        # get_wrapper_attr reaches them through the wrappers, as on Gymnasium's.
        assert same(env.get_wrapper_attr("dt"), reference.get_wrapper_attr("dt"))
        assert_mujoco_attributes_equal(env, reference, actions[0], f"seed {seed}, after reset")
        for step, action in enumerate(actions):
            got, expected = env.step(action), reference.step(action)
            assert np.array_equal(got[0], expected[0]) and got[1:4] == expected[1:4]
            if step % 10 == 9:
                assert_mujoco_attributes_equal(env, reference, action, f"seed {seed}, step {step}")
            if got[2]:
                break
        assert type(env.unwrapped.data) is type(reference.unwrapped.data)
        # The MjData user code reads is the one the lane steps.
        data = env.unwrapped.data
        env.step(actions[0])
        assert data is env.unwrapped.data and np.array_equal(data.qpos, env.unwrapped.state_vector()[: data.qpos.size])


def assert_steps_equal(env, reference, actions):
    for action in actions:
        got, expected = env.step(action), reference.step(action)
        assert np.array_equal(got[0], expected[0]) and got[1:4] == expected[1:4], (got[1:4], expected[1:4])
        assert same(got[4], expected[4])
        if got[2]:
            break


@pytest.mark.parametrize("env_id", MUJOCO_IDS)
@pytest.mark.parametrize("how", ["data.qpos", "data.qvel", "set_state", "do_simulation"])
def test_mujoco_writes_take_effect_in_the_next_step(env_id, how):
    env, reference = mujoco_pair(env_id)
    env.reset(seed=SEEDS[1])
    reference.reset(seed=SEEDS[1])
    actions = actions_of(reference.action_space, SEEDS[1], 25)
    assert_steps_equal(env, reference, actions[:5])
    for e in (env, reference):
        unwrapped = e.unwrapped
        if how == "data.qpos":
            unwrapped.data.qpos[0] += 0.5
        elif how == "data.qvel":
            unwrapped.data.qvel[:] *= -1.5
        elif how == "set_state":
            unwrapped.set_state(unwrapped.init_qpos + 0.01, unwrapped.init_qvel - 0.02)
        else:
            unwrapped.do_simulation(np.asarray(actions[5], dtype=np.float64), 3)
    assert_steps_equal(env, reference, actions[5:])


# Domain randomisation as user code writes it into env.unwrapped.model: what
# the step reads (masses: Humanoid's mass centre; the timestep: dt, which the
# rewards divide by), the contacts' friction, the actuators' gears.
def write_masses(model):
    model.body_mass[1:] *= 1.3


def write_timestep(model):
    model.opt.timestep *= 0.8


def write_friction(model):
    model.geom_friction[:, 0] *= 0.5


def write_gear(model):
    model.actuator_gear[:, 0] *= 1.5


MODEL_WRITES = {"body_mass": write_masses, "opt.timestep": write_timestep, "friction": write_friction}


@pytest.mark.parametrize("env_id", MUJOCO_IDS)
@pytest.mark.parametrize("write", [*MODEL_WRITES, "all, before the first reset"])
def test_mujoco_model_writes_take_effect_in_the_next_step(env_id, write):
    env, reference = mujoco_pair(env_id)
    actions = actions_of(reference.action_space, SEEDS[0], 30)
    writes = [*MODEL_WRITES.values(), write_gear] if write.startswith("all") else [MODEL_WRITES[write]]
    for e in (env, reference):
        if write.startswith("all"):
            for written in writes:
                written(e.unwrapped.model)
        e.reset(seed=SEEDS[0])
    assert_steps_equal(env, reference, actions[:5])
    if not write.startswith("all"):
        for e in (env, reference):
            writes[0](e.unwrapped.model)
    assert same(env.unwrapped.dt, reference.unwrapped.dt)
    assert_steps_equal(env, reference, actions[5:])
    # The next episode resets with the written model too (mj_resetData).
    for e in (env, reference):
        e.reset(seed=SEEDS[1])
    assert_steps_equal(env, reference, actions[:10])


def test_mujoco_model_write_of_one_env_leaves_the_others():
    """Two envs of one id: a write to the first's model changes only its
    steps, as two Gymnasium envs each have their own MjModel."""
    (first, reference), (second, untouched) = mujoco_pair("Hopper-v5"), mujoco_pair("Hopper-v5")
    for e in (first, reference, second, untouched):
        e.reset(seed=SEEDS[0])
    for e in (first, reference):
        e.unwrapped.model.body_mass[1:] *= 2.0
    assert second.unwrapped.model.nq == untouched.unwrapped.model.nq  # handed out, not written
    actions = actions_of(reference.action_space, SEEDS[0], 20)
    assert_steps_equal(first, reference, actions)
    assert_steps_equal(second, untouched, actions)
    assert not np.array_equal(first.unwrapped.data.qpos, second.unwrapped.data.qpos)


@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
@pytest.mark.parametrize("how", ["get_attr", "call"])
@pytest.mark.parametrize("env_id", ["HalfCheetah-v5", "Humanoid-v5"])
def test_mujoco_vector_model_writes_reach_their_lane_alone(env_id, how, mode):
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    envs, reference = vector_pair(env_id, num_envs=3, mode=mode, max_episode_steps=15)
    for e in (envs, reference):
        e.reset(seed=SEEDS[1])
    for e in (envs, reference):
        models = e.get_attr("model") if how == "get_attr" else e.call("model")
        write_masses(models[1])
        write_timestep(models[1])
        write_friction(models[2])
    assert same(envs.get_attr("dt"), reference.get_attr("dt"))
    reference.action_space.seed(SEEDS[1])
    # Past the time limit: the lanes reset with their own models.
    for _ in range(40):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, e)
        assert got[4].keys() == expected[4].keys()
        for key in got[4].keys() - {"final_obs", "final_info"}:
            assert same(got[4][key], expected[4][key]), key
    with pytest.raises(AttributeError, match="can be set, not 'model'"):
        envs.set_attr("model", envs.get_attr("model"))


def test_mujoco_threaded_lanes_step_their_own_models():
    """Lanes stepped on the engine's threads, each with its own written
    model, against SyncVectorEnv."""
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    import os

    threads = min(4, len(os.sched_getaffinity(0)))
    _, reference = vector_pair("Ant-v5", num_envs=8)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        envs = tevrin_gym.make_vec("tevrin/Ant-v5", 8, "vector_entry_point", num_threads=threads)
    for e in (envs, reference):
        e.reset(seed=SEEDS[0])
        for lane, model in enumerate(e.get_attr("model")):
            model.body_mass[1:] *= 1.0 + 0.1 * lane
            model.opt.timestep *= 1.0 - 0.05 * lane
    reference.action_space.seed(SEEDS[0])
    for _ in range(30):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, e)


def test_mujoco_sb3_model_write_reaches_its_lane_alone():
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    envs, reference = sb3_pair("Walker2d-v5", num_envs=2, seed=SEEDS[0])
    envs.reset(), reference.reset()
    for e in (envs, reference):
        (model,) = e.get_attr("model", indices=[1])
        write_masses(model)
        write_timestep(model)
    assert same(envs.get_attr("dt"), reference.get_attr("dt"))
    space = reference.action_space
    space.seed(SEEDS[0])
    for _ in range(20):
        actions = np.stack([space.sample() for _ in range(2)])
        got, expected = envs.step(actions), reference.step(actions)
        assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1])


@pytest.mark.parametrize(
    ("qpos_extra", "qvel_extra"), [(1, 0), (0, -1), (0, 0)], ids=["long-qpos", "short-qvel", "2-d"]
)
def test_mujoco_set_state_of_wrong_sizes_gets_gymnasiums_error(qpos_extra, qvel_extra):
    env, reference = mujoco_pair("Hopper-v5")
    errors = []
    for e in (env, reference):
        e.reset(seed=0)
        unwrapped = e.unwrapped
        qpos = np.zeros(unwrapped.model.nq + qpos_extra)
        qvel = np.zeros(unwrapped.model.nv + qvel_extra)
        if qpos_extra == qvel_extra == 0:
            qpos = qpos.reshape(1, -1)
        with pytest.raises(Exception) as raised:
            unwrapped.set_state(qpos, qvel)
        errors.append((type(raised.value), str(raised.value)))
    assert errors[0] == errors[1]
    assert_steps_equal(env, reference, actions_of(reference.action_space, 0, 5))


class XPositionLogger(gymnasium.Wrapper):
    """What user code writes: the torso's x position from the unwrapped
    env's MjData after every step."""

    def __init__(self, env):
        super().__init__(env)
        self.positions = []

    def step(self, action):
        result = self.env.step(action)
        self.positions.append(float(self.env.unwrapped.data.qpos[0]))
        return result


def test_x_position_logger_equals_gymnasiums():
    env, reference = mujoco_pair("HalfCheetah-v5")
    env, reference = XPositionLogger(env), XPositionLogger(reference)
    env.reset(seed=11)
    reference.reset(seed=11)
    for action in actions_of(reference.action_space, 11, 300):
        env.step(action)
        reference.step(action)
    assert env.positions == reference.positions and len(set(env.positions)) > 100


def mujoco_vector_answer(envs, name, action):
    import mujoco

    try:
        if name == "control_cost":
            values = envs.call(name, action)
        elif name == "get_body_com":
            values = envs.call(name, "torso")
        else:
            values = envs.get_attr(name)
    except (AttributeError, AssertionError, KeyError) as raised:
        return type(raised)
    answers = []
    for value in values:
        if isinstance(value, mujoco.MjData):
            value = ("MjData", *(np.array(getattr(value, f)) for f in DATA_FIELDS))
        elif isinstance(value, mujoco.MjModel):
            value = ("MjModel", value.nq, value.nv, value.opt.timestep, value.body_mass.copy())
        elif name == "mujoco_renderer":
            value = type(value).__name__
        answers.append(value)
    return tuple(answers)


@pytest.mark.parametrize("env_id", ["HalfCheetah-v5", "Hopper-v5", "Ant-v5", "Humanoid-v5"])
def test_mujoco_vector_get_attr_call_equal_sync_vector_env(env_id):
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    envs, reference = vector_pair(env_id, num_envs=2)
    for e in (envs, reference):
        e.reset(seed=SEEDS[0])
    reference.action_space.seed(SEEDS[0])
    single = reference.envs[0]
    names = [n for n in reference_names(single) if n not in MUJOCO_UNCALLED | {"get_body_com"}] + VECTOR_NAMES
    for step in range(40):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, e)
        if step in (0, 39):
            for name in names:
                expected_answer = mujoco_vector_answer(reference, name, actions[0])
                got_answer = mujoco_vector_answer(envs, name, actions[0])
                assert same(got_answer, expected_answer), f"step {step}: {name} is {got_answer!r}"
            assert same(envs.call("get_body_com", "torso"), reference.call("get_body_com", "torso"))
    # A call that writes each lane's simulation, then the next steps.
    for e in (envs, reference):
        e.call("set_state", e.get_attr("init_qpos")[0] + 0.02, e.get_attr("init_qvel")[0])
        e.get_attr("data")[1].qvel[0] += 1.0
    for _ in range(10):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, e in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, e)


@pytest.mark.parametrize("env_id", ["HalfCheetah-v5", "Ant-v5"])
def test_mujoco_sb3_get_attr_env_method_equal_dummy_vec_env(env_id):
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    envs, reference = sb3_pair(env_id, num_envs=2, seed=SEEDS[1])
    envs.reset(), reference.reset()
    space = reference.action_space
    space.seed(SEEDS[1])
    for _ in range(20):
        actions = np.stack([space.sample() for _ in range(2)])
        got, expected = envs.step(actions), reference.step(actions)
        assert np.array_equal(got[0], expected[0])
    for indices in (None, 1, [1, 0]):
        for name in ("dt", "frame_skip", "init_qpos", "_ctrl_cost_weight", "np_random_seed"):
            assert same(envs.get_attr(name, indices), reference.get_attr(name, indices)), name
        for name in ("state_vector", "_get_obs"):
            assert same(envs.env_method(name, indices=indices), reference.env_method(name, indices=indices)), name
        got = [d.qpos.copy() for d in envs.get_attr("data", indices)]
        assert same(got, [d.qpos.copy() for d in reference.get_attr("data", indices)])
    assert same(
        envs.env_method("control_cost", actions[0], indices=[1]),
        reference.env_method("control_cost", actions[0], indices=[1]),
    )
    for e in (envs, reference):
        e.env_method("set_state", e.get_attr("init_qpos")[0] + 0.03, e.get_attr("init_qvel")[0], indices=[0])
    for _ in range(5):
        actions = np.stack([space.sample() for _ in range(2)])
        got, expected = envs.step(actions), reference.step(actions)
        assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1])


@pytest.mark.parametrize("env_id", ["Reacher-v5", "Pusher-v5"])
def test_mujoco_reset_attributes_survive_a_copy(env_id):
    import copy
    import pickle

    env, reference = mujoco_pair(env_id)
    env.reset(seed=4)
    reference.reset(seed=4)
    for e in (env, reference):
        e.step(e.action_space.sample() * 0)
    names = ["goal"] if env_id == "Reacher-v5" else ["cylinder_pos", "goal_pos", "init_qpos"]
    for made in (copy.deepcopy(env), pickle.loads(pickle.dumps(env))):
        for name in names:
            assert same(getattr(made.unwrapped, name), getattr(reference.unwrapped, name)), name


# What each env's reset_model keeps beside the simulation.
RESET_KEPT = {"Reacher-v5": ["goal"], "Pusher-v5": ["cylinder_pos", "goal_pos", "init_qpos"]}


@pytest.mark.parametrize("mode", ["NextStep", "SameStep", "Disabled"])
@pytest.mark.parametrize("env_id", list(RESET_KEPT))
def test_mujoco_vector_reset_attributes_per_lane(env_id, mode):
    """Reacher's goal and Pusher's cylinder per environment, as
    SyncVectorEnv answers them: before the first reset, after it, and after
    each environment's own resets (the time limit, a masked reset)."""
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    envs, reference = vector_pair(env_id, num_envs=3, mode=mode, max_episode_steps=13)
    names = RESET_KEPT[env_id]

    def assert_equal(where):
        for name in names:
            got, expected = vector_answer(envs, name), vector_answer(reference, name)
            assert same(got, expected), f"{where}: {name} is {got!r}, SyncVectorEnv's {expected!r}"

    assert_equal("before reset")
    for e in (envs, reference):
        e.reset(seed=SEEDS[0])
    assert_equal("after reset")
    reference.action_space.seed(SEEDS[0])
    for step in range(40):
        actions = reference.action_space.sample()
        _, _, terminated, truncated, _ = envs.step(actions)
        reference.step(actions)
        if mode == "Disabled" and (terminated | truncated).any():
            for e in (envs, reference):
                e.reset(options={"reset_mask": terminated | truncated})
        assert_equal(f"step {step}")
    for e in (envs, reference):
        e.reset(options={"reset_mask": np.array([False, True, False])})
    assert_equal("a masked reset")
    # A lane's own Gymnasium env, made for its data, keeps them too.
    assert same(envs.get_attr("data")[1].qpos.copy(), reference.get_attr("data")[1].qpos.copy())
    assert_equal("after data")
    import copy

    assert same(vector_answer(copy.deepcopy(envs), names[0]), vector_answer(reference, names[0]))


def test_mujoco_partial_batch_reset_attributes_per_lane():
    """Reacher's goal through send and recv: each environment's own, after
    the resets that its results received."""
    pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built where mujoco-core is installed")
    from gymnasium.vector import AutoresetMode

    _, reference = vector_pair("Reacher-v5", num_envs=3, max_episode_steps=9)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        envs = tevrin_gym.make_vec(
            "tevrin/Reacher-v5",
            3,
            "vector_entry_point",
            batch_size=3,
            max_episode_steps=9,
            vector_kwargs={"autoreset_mode": AutoresetMode.NEXT_STEP},
        )
    for e in (envs, reference):
        e.reset(seed=SEEDS[1])
    reference.action_space.seed(SEEDS[1])
    for _ in range(25):
        actions = reference.action_space.sample()
        envs.send(actions)
        envs.recv()
        reference.step(actions)
        assert same(envs.get_attr("goal"), reference.get_attr("goal"))


@pytest.mark.parametrize("env_id", list(RESET_KEPT))
def test_mujoco_sb3_reset_attributes_per_lane(env_id):
    envs, reference = sb3_pair(env_id, num_envs=3, seed=SEEDS[1])
    envs.reset(), reference.reset()
    space = reference.action_space
    space.seed(SEEDS[1])
    for step in range(120):
        actions = np.stack([space.sample() for _ in range(3)])
        envs.step(actions), reference.step(actions)
        if step % 10 == 0:
            for name in RESET_KEPT[env_id]:
                for indices in INDICES:
                    assert same(envs.get_attr(name, indices), reference.get_attr(name, indices)), (step, name)


@pytest.mark.parametrize(
    "action",
    [np.array([3.5], dtype=np.float32), np.array([-0.25]), [1], np.array([2.0], dtype=np.float32)],
    ids=["float32-clipped", "float64", "list-of-int", "at-the-bound"],
)
def test_pendulum_last_u_as_gymnasiums(action):
    env, reference = pair("Pendulum-v1")
    for e in (env, reference):
        e.reset(seed=2)
    assert env.unwrapped.last_u is reference.unwrapped.last_u is None
    env.step(action), reference.step(action)
    assert same(env.unwrapped.last_u, reference.unwrapped.last_u)
    for e in (env, reference):
        e.unwrapped.last_u = "written"
    assert env.unwrapped.last_u == reference.unwrapped.last_u == "written"
    env.step(np.array([0.5], dtype=np.float32)), reference.step(np.array([0.5], dtype=np.float32))
    assert same(env.unwrapped.last_u, reference.unwrapped.last_u)


@pytest.mark.parametrize("front_end", ["env", "vector", "sb3"])
def test_a_state_changed_in_place_travels_with_a_copy(front_end):
    import copy

    if front_end == "env":
        env, _ = pair("CartPole-v1")
        env.reset(seed=0)
        env.unwrapped.state[2] = 0.1
        assert copy.deepcopy(env).unwrapped.state[2] == 0.1
        return
    if front_end == "vector":
        envs, _ = vector_pair("CartPole-v1")
        envs.reset(seed=0)
    else:
        envs, _ = sb3_pair("CartPole-v1")
        envs.reset()
    envs.get_attr("state")[1][2] = 0.1
    assert copy.deepcopy(envs).get_attr("state")[1][2] == 0.1


# ---- toy text: the tables and the hands, live ------------------------------------


def toy_ids():
    from gymnasium.envs.registration import registry

    return [i for i in tevrin_gym.TOY_TEXT_IDS if i in registry]


def taxi_id():
    """The Taxi the installed Gymnasium registers: v3 up to 1.2, v4 from 1.3."""
    return next(i for i in toy_ids() if i.startswith("Taxi-"))


TAXI = taxi_id()


# Keywords beside the defaults that change what the constants are.
TOY_CASES = [(i, {}) for i in toy_ids()] + [
    ("FrozenLake-v1", {"is_slippery": False, "map_name": "8x8"}),
    (TAXI, {"is_rainy": True, "fickle_passenger": True}),
    ("Blackjack-v1", {"natural": True}),
]


# Methods that read only what the env holds: compared by their results.
TOY_CALLED = {"_get_obs"}


def toy_answer(env, name):
    """``name`` of the unwrapped env: an attribute's value; a method of
    Gymnasium's class by its function (those of TOY_CALLED by their
    results); the type of what either raised."""
    try:
        value = getattr(env.unwrapped, name)
        if name in TOY_CALLED:
            return ("called", value())
    except (AttributeError, AssertionError) as raised:
        return type(raised)
    if callable(value) and not isinstance(value, (gymnasium.spaces.Space, np.ndarray, dict)):
        return ("method", getattr(value, "__func__", value))
    return value


def hand_not_listed(got, expected):
    """The engine's Blackjack keeps a hand's sum, first card, ace and count:
    until its hands are first read or written (from then on it lists them
    as Gymnasium does), it lists a hand of one or two cards only."""
    return got is AttributeError and isinstance(expected, list) and len(expected) > 2


def assert_toy_attributes_equal(env, reference, where, hands_listed=True):
    names = reference_names(reference)
    for name in names:
        expected, got = toy_answer(reference, name), toy_answer(env, name)
        if not hands_listed and name in ("player", "dealer") and hand_not_listed(got, expected):
            continue
        assert same(got, expected), f"{where}: {name} is {got!r}, Gymnasium's {expected!r}"
    return len(names)


@pytest.mark.parametrize(("env_id", "keywords"), TOY_CASES, ids=lambda c: c if isinstance(c, str) else str(c))
def test_toy_text_attributes_equal_gymnasium(env_id, keywords):
    for seed in SEEDS:
        env, reference = pair(env_id, **keywords)
        if not keywords.get("fickle_passenger"):  # drawn from the OS's entropy at its making
            assert_toy_attributes_equal(env, reference, "before reset")
        for e in (env, reference):
            e.reset(seed=seed)
        assert_toy_attributes_equal(env, reference, f"seed {seed}, after reset")
        for step, action in enumerate(actions_of(reference.action_space, seed, 40)):
            got, expected = env.step(action), reference.step(action)
            assert same(got, expected), (got, expected)
            if step % 7 == 0 or got[2]:
                assert_toy_attributes_equal(env, reference, f"seed {seed}, step {step}")
            if got[2] or got[3]:
                for e in (env, reference):
                    e.reset()
                assert_toy_attributes_equal(env, reference, f"seed {seed}, reset after step {step}")


# A write per environment as user code makes it, then the next steps.
TOY_WRITES = {
    "FrozenLake-v1": {"s": 6, "lastaction": 2},
    "FrozenLake8x8-v1": {"s": np.int64(19)},
    "CliffWalking-v1": {"s": 25, "lastaction": None},
    "CliffWalkingSlippery-v1": {"s": 13.0},
    "Taxi-v3": {"s": 328, "fickle_step": True},
    "Taxi-v4": {"s": 97, "lastaction": 4},
    "Blackjack-v1": {"player": [1, 5], "dealer": [10, 6], "dealer_top_card_suit": "H"},
}


@pytest.mark.parametrize("env_id", toy_ids())
def test_toy_text_writes_take_effect_in_the_next_step(env_id):
    for seed in SEEDS:
        env, reference = pair(env_id)
        for e in (env, reference):
            e.reset(seed=seed)
        actions = actions_of(reference.action_space, seed, 30)
        for e in (env, reference):
            e.step(actions[0])
        for e in (env, reference):
            for name, value in TOY_WRITES[env_id].items():
                setattr(e.unwrapped, name, list(value) if isinstance(value, list) else value)
            if env_id == "Blackjack-v1":
                e.unwrapped.player.append(3)  # in place, as on Gymnasium's env
        # The dealer's hand, played out by the first step's stick, was dealt
        # before any read: it may be too long to list.
        assert_toy_attributes_equal(env, reference, f"seed {seed}, written", hands_listed=False)
        for action in actions[1:]:
            got, expected = env.step(action), reference.step(action)
            assert same(got, expected), (got, expected)
            if got[2] or got[3]:
                break
        assert_toy_attributes_equal(env, reference, f"seed {seed}, stepped after the write", hands_listed=False)
        for e in (env, reference):
            e.reset()
        for action in actions[1:]:
            got, expected = env.step(action), reference.step(action)
            assert same(got, expected), (got, expected)
            assert_toy_attributes_equal(env, reference, f"seed {seed}, a new episode")
            if got[2] or got[3]:
                break


@pytest.mark.parametrize(
    ("env_id", "name", "value", "error"),
    [
        ("FrozenLake-v1", "s", 16, ValueError),
        ("FrozenLake-v1", "s", -1, ValueError),
        (TAXI, "s", 2.5, TypeError),
        (TAXI, "s", "3", TypeError),
        ("CliffWalking-v1", "lastaction", 4, ValueError),
        ("Blackjack-v1", "player", [11, 2], ValueError),
        ("Blackjack-v1", "dealer", [], ValueError),
        ("Blackjack-v1", "dealer", [10, 10, 10], ValueError),
        ("Blackjack-v1", "player", [7], ValueError),
        ("Blackjack-v1", "player", [1, "a"], TypeError),
        ("FrozenLake-v1", "P", {}, AttributeError),
        (TAXI, "desc", None, AttributeError),
    ],
    ids=lambda c: c if isinstance(c, str) else repr(c),
)
def test_toy_text_writes_no_lane_can_hold_are_refused(env_id, name, value, error):
    env, _ = pair(env_id)
    env.reset(seed=0)
    before = env.unwrapped._batch.get_state()
    with pytest.raises(error):
        setattr(env.unwrapped, name, value)
    assert env.unwrapped._batch.get_state() == before
    env.step(0)


@pytest.mark.parametrize("mode", ["NextStep", "SameStep"])
@pytest.mark.parametrize("env_id", ["FrozenLake-v1", TAXI, "Blackjack-v1"])
def test_toy_text_vector_get_attr_set_attr_call_equal_sync_vector_env(env_id, mode):
    envs, reference = vector_pair(env_id, mode=mode)
    single = reference.envs[0]
    names = [*reference_names(single), *VECTOR_NAMES]

    # Methods that take arguments are called below.
    methods = {n for n in names if callable(getattr(type(single.unwrapped), n, None))} - TOY_CALLED

    def assert_equal(where):
        for name in names:
            if name not in methods:
                got, expected = vector_answer(envs, name), vector_answer(reference, name)
                if name in ("player", "dealer") and got is AttributeError:
                    assert any(len(hand) > 2 for hand in expected), (where, name, expected)
                    continue
                assert same(got, expected), f"{where}: {name} is {got!r}, SyncVectorEnv's {expected!r}"

    for e in (envs, reference):
        e.reset(seed=SEEDS[0])
    assert_equal("after reset")
    if env_id == TAXI:
        assert same([list(d) for d in envs.call("decode", 328)], [list(d) for d in reference.call("decode", 328)])
        assert same(envs.call("action_mask", 97), reference.call("action_mask", 97))
    written = {"FrozenLake-v1": ("s", [6, 9, 14]), TAXI: ("s", [328, 97, 1]), "Blackjack-v1": ("player", [5, 6])}
    name, values = written[env_id]
    for e in (envs, reference):
        # One list each: SyncVectorEnv's environments would share one.
        e.set_attr(name, [list(values) for _ in range(3)] if env_id == "Blackjack-v1" else values)
    reference.action_space.seed(SEEDS[0])
    for step in range(25):
        actions = reference.action_space.sample()
        got, expected = envs.step(actions), reference.step(actions)
        for g, x in zip(got[:4], expected[:4], strict=True):
            assert np.array_equal(g, x)
        assert_equal(f"step {step}")
    with pytest.raises(AttributeError, match="constant"):
        envs.set_attr({"FrozenLake-v1": "desc", TAXI: "P", "Blackjack-v1": "natural"}[env_id], None)
