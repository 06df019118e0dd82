"""The native batch engine behind stable-baselines3's VecEnv
(tevrin_gym.engine_sb3.EngineVecEnv): the same answers, bit for bit, as
DummyVecEnv over gymnasium.make(id) for each of the engine's environments,
and SB3's own checks of what a VecEnv must be.

The MuJoCo rows (ids "mujoco-...") need tevrin_mujoco, which a build makes
only beside mujoco-core, and the mujoco package; their frames need an OpenGL
context (MUJOCO_GL as set, else EGL or OSMesa, whichever works here)."""

from __future__ import annotations

import os
import subprocess
import sys
import warnings

import pytest

gym = pytest.importorskip("gymnasium", reason="EngineVecEnv needs the gym extra: .venv/bin/pip install '.[gym]'")
np = pytest.importorskip("numpy")
pytest.importorskip("stable_baselines3", reason="EngineVecEnv needs stable-baselines3 (the train extra)")

import tevrin_classic  # noqa: E402
from stable_baselines3.common.vec_env import DummyVecEnv, VecCheckNan, VecMonitor, VecNormalize  # noqa: E402

from tevrin_gym.engine_sb3 import EngineVecEnv  # noqa: E402

# Every environment of the engine, by its Gymnasium id.
IDS = [
    getattr(tevrin_classic, name).description["gymnasium_id"]
    for name in tevrin_classic.__all__
    if name.endswith("Batch")
]
try:
    import tevrin_mujoco
except ImportError as missing:
    MUJOCO_IDS: list[str] = []
    MUJOCO_MISSING = f"the MuJoCo rows need tevrin_mujoco (built beside mujoco-core) and mujoco: {missing}"
else:
    MUJOCO_IDS = [
        getattr(tevrin_mujoco, name).description["gymnasium_id"]
        for name in tevrin_mujoco.__all__
        if name.endswith("Batch")
    ]


def mujoco_rows(values_of=lambda env_id: (env_id,), suffix=""):
    """A row for each MuJoCo environment, ``values_of(env_id)`` its values,
    or one skipped row where there are none."""
    if not MUJOCO_IDS:
        count = len(values_of("HalfCheetah-v5"))
        return [pytest.param(*[None] * count, marks=pytest.mark.skip(reason=MUJOCO_MISSING), id=f"mujoco{suffix}")]
    return [
        pytest.param(*values_of(env_id), id=f"mujoco-{env_id}{suffix}", marks=UNSETTLED.get(env_id, ()))
        for env_id in MUJOCO_IDS
    ]


UNSETTLED: dict[str, pytest.MarkDecorator] = {}

try:
    import Box2D  # noqa: F401  (Gymnasium's LunarLander, the reference)
    import tevrin_box2d  # noqa: F401
except ImportError as missing:
    BOX2D_ROWS = [
        pytest.param(
            None,
            None,
            marks=pytest.mark.skip(reason=f"the Box2D rows need tevrin_box2d and the box2d extra: {missing}"),
            id="box2d",
        )
    ]
    BOX2D_FRAME_ROWS = [
        pytest.param(
            None, marks=pytest.mark.skip(reason=f"the Box2D rows need tevrin_box2d and the box2d extra: {missing}")
        )
    ]
else:
    # LunarLander as registered, and continuous (the keyword picks the batch
    # class) with wind and a shorter limit, so that episodes are truncated too.
    BOX2D_ROWS = [
        pytest.param("LunarLander-v3", {}, id="LunarLander-v3"),
        pytest.param("LunarLanderContinuous-v3", {}, id="LunarLanderContinuous-v3"),
        pytest.param(
            "LunarLander-v3",
            {"continuous": True, "enable_wind": True, "max_episode_steps": 150},
            id="LunarLander-continuous-wind-150-steps",
        ),
        pytest.param("BipedalWalker-v3", {"max_episode_steps": 200}, id="BipedalWalker-200-steps"),
        pytest.param(
            "BipedalWalker-v3", {"hardcore": True, "max_episode_steps": 200}, id="BipedalWalker-hardcore-200-steps"
        ),
    ]
    # Their frames: LunarLander's exhaust, BipedalWalker's hardcore terrain.
    BOX2D_FRAME_ROWS = ["LunarLander-v3", "LunarLanderContinuous-v3", "BipedalWalkerHardcore-v3"]


NUM_ENVS = 4
# Past MountainCarContinuous's 999-step limit before the seeds change.
STEPS = 1200
RESEED_AT = 1000

# Each environment as registered, and with its own keywords and a shorter
# time limit, so that episodes end by both truncation and termination.
CASES = [pytest.param(env_id, {}, id=env_id) for env_id in IDS] + [
    pytest.param("CartPole-v1", {"sutton_barto_reward": True}, id="CartPole-sutton-barto"),
    pytest.param("MountainCar-v0", {"goal_velocity": 0.01, "max_episode_steps": 60}, id="MountainCar-60-steps"),
    pytest.param("MountainCarContinuous-v0", {"max_episode_steps": 150}, id="MountainCarContinuous-150-steps"),
    pytest.param("Pendulum-v1", {"g": 9.81, "max_episode_steps": 70}, id="Pendulum-g-70-steps"),
    pytest.param("Acrobot-v1", {"max_episode_steps": 90}, id="Acrobot-90-steps"),
    *mujoco_rows(lambda env_id: (env_id, {})),
    # Shorter episodes, so that both reseeds fall mid-episode and truncations
    # come every 60 steps; those that can fall (Hopper) end by termination too.
    *mujoco_rows(lambda env_id: (env_id, {"max_episode_steps": 60}), "-60-steps"),
    *BOX2D_ROWS,
]
if "HalfCheetah-v5" in MUJOCO_IDS:
    CASES.append(
        pytest.param(
            "HalfCheetah-v5",
            {
                "forward_reward_weight": 0.5,
                "ctrl_cost_weight": 0.3,
                "reset_noise_scale": 0.4,
                "exclude_current_positions_from_observation": False,
                "max_episode_steps": 70,
            },
            id="mujoco-HalfCheetah-keywords-70-steps",
        )
    )


def make_both(env_id, num_envs=NUM_ENVS, **keywords):
    ours = EngineVecEnv(env_id, num_envs, **keywords)
    dummy = DummyVecEnv([lambda: gym.make(env_id, **keywords) for _ in range(num_envs)])
    return ours, dummy


def random_actions(space, rng, num_envs, dtype=np.float32):
    if isinstance(space, gym.spaces.Discrete):
        return rng.integers(0, space.n, size=num_envs)
    # Beyond the bounds too: the environment clips, as Gymnasium's does.
    return rng.uniform(1.5 * space.low, 1.5 * space.high, size=(num_envs, *space.shape)).astype(dtype)


def same_array(mine, theirs):
    assert (mine.dtype, mine.shape, mine.tobytes()) == (theirs.dtype, theirs.shape, theirs.tobytes())


def same_infos(mine, theirs):
    """Every entry of every info, in the same order, of the same type, bit for
    bit; but for the arrays in the info of a step that ended an episode:
    Gymnasium's are views of the simulation's own (Humanoid's tendon_length is
    data.ten_length), which DummyVecEnv's reset of that environment rewrites
    before it copies the infos out. The engine's are copies taken when the
    step was, of the same dtype and shape."""
    for my_info, their_info in zip(mine, theirs, strict=True):
        assert list(my_info) == list(their_info)
        for key, value in their_info.items():
            assert type(my_info[key]) is type(value), key
            if isinstance(value, np.ndarray) and "terminal_observation" in their_info and key != "terminal_observation":
                assert (my_info[key].dtype, my_info[key].shape) == (value.dtype, value.shape), key
                continue
            same_array(np.asarray(my_info[key]), np.asarray(value))


def same_step(mine, theirs):
    for a, b in zip(mine[:3], theirs[:3], strict=True):
        same_array(a, b)
    same_infos(mine[3], theirs[3])
    assert all(type(i["TimeLimit.truncated"]) is bool for i in mine[3])


@pytest.mark.filterwarnings("ignore::UserWarning")  # the passive checker's, of actions beyond the bounds
@pytest.mark.parametrize("seed", [0, 1, 2024])
@pytest.mark.parametrize(("env_id", "keywords"), CASES)
def test_steps_as_dummy_vec_env_over_gymnasium_make(env_id, keywords, seed):
    ours, dummy = make_both(env_id, **keywords)
    assert (ours.observation_space, ours.action_space) == (dummy.observation_space, dummy.action_space)
    assert ours.get_attr("spec") == dummy.get_attr("spec")
    ours.seed(seed), dummy.seed(seed)
    same_array(ours.reset(), dummy.reset())
    same_infos(ours.reset_infos, dummy.reset_infos)
    rng = np.random.default_rng(seed)
    truncated = terminated = 0
    for step in range(STEPS):
        if step == RESEED_AT:
            # Seeded again mid-episode: lane i from seed + 100 + i.
            ours.seed(seed + 100), dummy.seed(seed + 100)
            same_array(ours.reset(), dummy.reset())
        actions = random_actions(ours.action_space, rng, NUM_ENVS)
        mine, theirs = ours.step(actions), dummy.step(actions)
        same_step(mine, theirs)
        # The info of the reset in the step that ended an episode. Only
        # those: Gymnasium's MuJoCo infos hold views of the simulation's own
        # arrays (Humanoid's tendon_length is data.ten_length), which later
        # steps rewrite in an info kept from an earlier reset; the engine's
        # infos are copies made when the reset was.
        ended = np.flatnonzero(theirs[2])
        same_infos([ours.reset_infos[i] for i in ended], [dummy.reset_infos[i] for i in ended])
        truncated += sum(i["TimeLimit.truncated"] for i in theirs[3])
        terminated += sum("terminal_observation" in i and not i["TimeLimit.truncated"] for i in theirs[3])
    # The lanes drew as much as Gymnasium's environments did.
    assert [g.bit_generator.state for g in ours.get_attr("np_random")] == [
        g.bit_generator.state for g in dummy.get_attr("np_random")
    ]
    assert ours.get_attr("np_random_seed") == dummy.get_attr("np_random_seed")
    assert truncated + terminated > 0


@pytest.mark.parametrize(
    ("env_id", "options"),
    [
        ("CartPole-v1", [{"low": -0.2, "high": 0.3}]),
        ("Acrobot-v1", [{"low": -0.5}, {}, {"high": 0.4}, {"low": -0.01, "high": 0.01}]),
        ("MountainCar-v0", [{"low": -1.0, "high": -0.9}]),
        ("Pendulum-v1", [{"x_init": 0.5, "y_init": 0.25}, {"y_init": 4.0}, {}, {}]),
        ("MountainCarContinuous-v0", [{"high": -0.59}]),
        # Taken and left unread, as MujocoEnv's reset leaves them.
        *mujoco_rows(lambda env_id: (env_id, [{"low": -0.2}, {}, {"x_init": 3.0}, {}])),
    ],
)
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_reset_options_apply_to_that_reset_alone(env_id, options):
    ours, dummy = make_both(env_id)
    for envs in ours, dummy:
        envs.seed(5)
        envs.set_options(options[0] if len(options) == 1 else options)
    same_array(ours.reset(), dummy.reset())
    rng = np.random.default_rng(5)
    for _ in range(300):
        actions = random_actions(ours.action_space, rng, NUM_ENVS)
        same_step(ours.step(actions), dummy.step(actions))
    # Used up: the next reset draws within the defaults.
    same_array(ours.reset(), dummy.reset())


@pytest.mark.parametrize(
    ("env_id", "options", "error"),
    [
        ("CartPole-v1", {"low": 0.3, "high": 0.2}, ValueError),
        ("MountainCar-v0", {"low": "wide"}, ValueError),
        ("Pendulum-v1", {"x_init": "wide"}, ValueError),
        ("Acrobot-v1", {"low": -1e308, "high": 1e308}, OverflowError),
        ("MountainCarContinuous-v0", {"low": float("-inf")}, OverflowError),
        ("Pendulum-v1", {"y_init": float("nan")}, OverflowError),
    ],
)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # NumPy's, of the overflowing subtraction
def test_reset_options_are_refused_as_gymnasium_refuses_them(env_id, options, error):
    errors = []
    for envs in make_both(env_id, num_envs=1):
        envs.set_options(options)
        with pytest.raises(error) as raised:
            envs.reset()
        errors.append((type(raised.value), str(raised.value)))
    assert errors[0] == errors[1]


@pytest.mark.parametrize(
    "form",
    [
        lambda a: a.astype(np.int32).reshape(-1, 1),
        lambda a: np.repeat(a.astype(np.uint8), 3)[::3],
        lambda a: np.stack([a, a], axis=1)[:, :1],
        lambda a: a.tolist(),
    ],
    ids=["column-int32", "strided-uint8", "strided-column", "list"],
)
def test_discrete_actions_in_other_forms_step_as_int64(form):
    ours, reference = EngineVecEnv("Acrobot-v1", NUM_ENVS, seed=3), EngineVecEnv("Acrobot-v1", NUM_ENVS, seed=3)
    same_array(ours.reset(), reference.reset())
    rng = np.random.default_rng(3)
    for _ in range(200):
        actions = rng.integers(0, 3, size=NUM_ENVS)
        same_step(ours.step(form(actions)), reference.step(actions))


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    ("env_id", "dtype"),
    [
        ("Pendulum-v1", np.float64),
        *mujoco_rows(lambda env_id: (env_id, np.float64), "-float64"),
        # Other numbers step as float64 ones, as NumPy promotes them in
        # HalfCheetah's control cost.
        *[pytest.param("HalfCheetah-v5", np.int16, id="mujoco-HalfCheetah-v5-int16")]
        * ("HalfCheetah-v5" in MUJOCO_IDS),
    ],
)
def test_float64_box_actions_step_as_gymnasium_steps_them(env_id, dtype):
    # NumPy 2 keeps a float32 torque float32 and a float64 one float64, so
    # each gives its own trajectory (and a MuJoCo env its control cost's
    # type in the info): both must be Gymnasium's.
    ours, dummy = make_both(env_id, max_episode_steps=120)
    ours.seed(8), dummy.seed(8)
    same_array(ours.reset(), dummy.reset())
    rng = np.random.default_rng(8)
    for _ in range(300):
        actions = random_actions(ours.action_space, rng, NUM_ENVS, dtype=np.float64).astype(dtype)
        same_step(ours.step(np.asfortranarray(actions)), dummy.step(actions))


def test_a_refused_action_moves_no_lane():
    envs = EngineVecEnv("CartPole-v1", 3, seed=0)
    first = envs.reset()
    with pytest.raises(ValueError, match=r"^actions\[2\] = 2 is not in Discrete\(2\): actions run from 0 to 1$"):
        envs.step(np.array([0, 1, 2]))
    with pytest.raises(TypeError, match=r"actions must be integers"):
        envs.step(np.zeros(3, dtype=np.float32))
    assert np.array_equal(np.array(envs.get_attr("state"), dtype=np.float32), first)
    assert envs.step(np.array([0, 1, 1]))[0].shape == (3, 4)


def test_unseeded_lanes_draw_from_generators_of_their_own():
    envs = EngineVecEnv("CartPole-v1", 4)
    observations = envs.reset()
    assert len({row.tobytes() for row in observations}) == 4
    generators = envs.get_attr("np_random")
    assert len({id(g) for g in generators}) == 4
    assert all(isinstance(s, int) and s >= 0 for s in envs.get_attr("np_random_seed"))


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        ("CartPole-v1", tevrin_classic.CartPoleBatch),
        ("tevrin/Pendulum-v1", tevrin_classic.PendulumBatch),
        ("tevrin_gym:tevrin/Acrobot-v1", tevrin_classic.AcrobotBatch),
        (tevrin_classic.MountainCarContinuousBatch, tevrin_classic.MountainCarContinuousBatch),
    ],
)
def test_an_id_or_a_batch_class_names_the_environment(given, expected):
    envs = EngineVecEnv(given, 2, seed=0)
    assert envs.get_attr("spec")[0].id == expected.description["gymnasium_id"]
    assert envs.observation_space.shape == (expected.description["observation_size"],)


@pytest.mark.parametrize(
    ("given", "keywords", "error", "message"),
    [
        (
            "CarRacing-v3",
            {},
            ValueError,
            r"^the engine has no environment 'CarRacing-v3': tevrin_classic has Acrobot-v1, CartPole-v1, ",
        ),
        (object, {}, TypeError, r"^expected a Gymnasium id or a tevrin_classic batch class"),
        ("CartPole-v1", {"render_mode": "human"}, ValueError, r"render_mode='rgb_array' or not at all"),
        ("CartPole-v1", {"gravity": 3.0}, TypeError, r"gravity"),
    ],
)
def test_what_it_cannot_make_is_refused(given, keywords, error, message):
    with pytest.raises(error, match=message):
        EngineVecEnv(given, 2, **keywords)


@pytest.mark.parametrize("env_id", [*IDS, *mujoco_rows()])
def test_sb3_checks_pass(env_id):
    from stable_baselines3.common.env_checker import _check_box_obs, _check_unsupported_spaces
    from stable_baselines3.common.utils import check_for_correct_spaces

    envs = EngineVecEnv(env_id, NUM_ENVS, seed=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not _check_unsupported_spaces(envs, envs.observation_space, envs.action_space)
        _check_box_obs(envs.observation_space)
    check_for_correct_spaces(envs, gym.make(env_id).observation_space, gym.make(env_id).action_space)
    # No NaN nor inf in a run of random actions, through SB3's own wrappers.
    wrapped = VecNormalize(VecMonitor(VecCheckNan(envs, raise_exception=True)))
    wrapped.reset()
    ended = 0
    for _ in range(1100):
        _, _, dones, infos = wrapped.step(np.array([envs.action_space.sample() for _ in range(NUM_ENVS)]))
        ended += int(dones.sum())
        assert all("episode" in i for i, d in zip(infos, dones, strict=True) if d)
    assert ended > 0
    assert envs.env_is_wrapped(gym.wrappers.TimeLimit) == [True] * NUM_ENVS
    assert envs.env_is_wrapped(gym.Wrapper, indices=[1]) == [True]
    from stable_baselines3.common.monitor import Monitor

    assert envs.env_is_wrapped(Monitor) == [False] * NUM_ENVS


def test_attributes_and_methods_the_lanes_answer():
    ours, dummy = make_both("CartPole-v1", num_envs=3)
    ours.seed(1), dummy.seed(1)
    ours.reset(), dummy.reset()
    for name in ["spec", "metadata", "render_mode", "gravity", "x_threshold", "np_random_seed"]:
        assert ours.get_attr(name) == dummy.get_attr(name), name
    assert ours.get_attr("render_mode", indices=[2]) == [None]
    for _ in range(30):
        ours.step(np.ones(3, dtype=np.int64)), dummy.step(np.ones(3, dtype=np.int64))
    states = dummy.get_attr("state")
    assert [s.tolist() for s in ours.get_attr("state")] == [s.tolist() for s in states]
    assert ours.env_method("get_wrapper_attr", "gravity", indices=1) == [9.8]
    with pytest.raises(AttributeError, match=r"no method 'step' to call"):
        ours.env_method("step", 0)
    # Set on each environment's outermost wrapper, as DummyVecEnv sets it:
    # answered from then on, never seen by the dynamics.
    ours.set_attr("gravity", 1.0, indices=[1]), dummy.set_attr("gravity", 1.0, indices=[1])
    assert ours.get_attr("gravity") == dummy.get_attr("gravity") == [9.8, 1.0, 9.8]

    # A generator given to one lane is the one that lane draws its next reset from.
    generator = np.random.default_rng(9)
    twin = np.random.default_rng(9)
    ours.set_attr("np_random", generator, indices=[0])
    dummy.set_attr("np_random", twin, indices=[0])
    assert ours.get_attr("np_random")[0] is generator
    assert ours.get_attr("np_random_seed", indices=0) == [-1] == dummy.get_attr("np_random_seed", indices=0)
    same_array(ours.reset(), dummy.reset())


def opengl_for_mujoco(monkeypatch):
    """Sets MUJOCO_GL to the first of EGL and OSMesa that makes a context
    here, each tried in a fresh interpreter, unless it is set already; skips
    the test where none can be made."""
    if os.environ.get("MUJOCO_GL"):
        return
    failures = []
    for backend in ("egl", "osmesa"):
        probe = subprocess.run(
            [sys.executable, "-c", "import mujoco; context = mujoco.GLContext(8, 8); context.make_current()"],
            env={**os.environ, "MUJOCO_GL": backend},
            capture_output=True,
            text=True,
            timeout=120,
        )
        if probe.returncode == 0:
            monkeypatch.setenv("MUJOCO_GL", backend)
            return
        said = probe.stderr.strip().splitlines()
        failures.append(f"{backend}: {said[-1] if said else f'exit status {probe.returncode}'}")
    pytest.skip(f"no OpenGL context for MuJoCo's renderer here ({'; '.join(failures)})")


@pytest.mark.parametrize("env_id", [*IDS, *mujoco_rows(), *BOX2D_FRAME_ROWS])
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_frames_are_gymnasium_own_renderer_frames(env_id, monkeypatch):
    model = env_id in MUJOCO_IDS
    if model:
        opengl_for_mujoco(monkeypatch)
        # The renderer's own keywords, which the native batch never sees.
        keywords = {"width": 96, "height": 64}
    else:
        pytest.importorskip("pygame", reason="Gymnasium's renderers need pygame (gymnasium[classic-control])")
        keywords = {}
    ours = EngineVecEnv(env_id, 2, render_mode="rgb_array", **keywords)
    dummy = DummyVecEnv([lambda: gym.make(env_id, render_mode="rgb_array", **keywords) for _ in range(2)])
    assert ours.render_mode == dummy.render_mode == "rgb_array"
    with pytest.raises(gym.error.ResetNeeded):
        ours.get_images()

    ours.seed(4), dummy.seed(4)
    ours.reset(), dummy.reset()
    rng = np.random.default_rng(4)
    compared = 0
    for step in range(120):
        if step % 20 == 0:
            mine, theirs = ours.get_images(), dummy.get_images()
            for a, b in zip(mine, theirs, strict=True):
                same_array(a, b)
            compared += 1
        actions = random_actions(ours.action_space, rng, 2)
        same_step(ours.step(actions), dummy.step(actions))
    same_array(ours.env_method("render", indices=[1])[0], dummy.env_method("render", indices=[1])[0])
    same_array(ours.render(), dummy.render())
    assert compared == 6
    if model:
        assert ours.get_images()[0].shape == (64, 96, 3)
    ours.close(), dummy.close()


def test_without_a_render_mode_there_are_no_images():
    envs = EngineVecEnv("CartPole-v1", 2, seed=0)
    envs.reset()
    with pytest.warns(UserWarning, match="render mode is None"):
        assert envs.get_images() == [None, None]


@pytest.mark.parametrize("env_id", ["CartPole-v1", "Pendulum-v1", "tevrin/FirstEnv-v0", *mujoco_rows()[:1]])
@pytest.mark.parametrize("copier", ["copy", "deepcopy", "pickle"])
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_copies_and_pickles_step_on_as_dummy_vec_env_deep_copies(env_id, copier):
    import copy
    import pickle

    copiers = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda envs: pickle.loads(pickle.dumps(envs))}
    ours, dummy = make_both(env_id, 3, max_episode_steps=20)
    for envs in (ours, dummy):
        with pytest.raises(gym.error.ResetNeeded, match=r"^Cannot call env\.step\(\) before calling env\.reset\(\)$"):
            envs.step(random_actions(envs.action_space, np.random.default_rng(0), 3))
    ours.seed(6), dummy.seed(6)
    same_array(ours.reset(), dummy.reset())
    rng = np.random.default_rng(6)
    for _ in range(15):
        actions = random_actions(ours.action_space, rng, 3)
        same_step(ours.step(actions), dummy.step(actions))
    twin = copiers[copier](ours)
    # Past the time limit, where each resets in the step that ends it, twin
    # and original alike, from lanes and generators of their own. (Against
    # DummyVecEnv itself: a deep copy of Gymnasium's MuJoCo env does not step
    # as the env it copies.)
    for _ in range(10):
        actions = random_actions(ours.action_space, rng, 3)
        theirs = dummy.step(actions)
        same_step(twin.step(actions), theirs)
        same_step(ours.step(actions), theirs)
    # The twin alone: the original is left where it was.
    for _ in range(5):
        twin.step(random_actions(ours.action_space, rng, 3))
    for _ in range(10):
        actions = random_actions(ours.action_space, rng, 3)
        same_step(ours.step(actions), dummy.step(actions))
