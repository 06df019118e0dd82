"""The registered environment trained by stable-baselines3 as a user would:
PPO, A2C and DQN on the id, in one process and in worker processes started
by forkserver and by spawn, and SB3's own environment checker.

These need the `train` extra (and torch==2.13.0, installed first); they are
marked `trainers`, which the plain test command leaves out: run them with
`pytest -m trainers tests/test_trainers.py`."""

from __future__ import annotations

import importlib.util
import warnings

import pytest

pytestmark = pytest.mark.trainers

sb3 = pytest.importorskip(
    "stable_baselines3", reason="the trainer tests need the train extra: .venv/bin/pip install '.[train]'"
)
torch = pytest.importorskip("torch")
np = pytest.importorskip("numpy")

import gymnasium  # noqa: E402
import tevrin_classic  # noqa: E402
from stable_baselines3.common.env_checker import check_env  # noqa: E402
from stable_baselines3.common.env_util import make_vec_env  # noqa: E402
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv  # noqa: E402

import tevrin_gym  # noqa: E402

# The id that imports tevrin_gym by itself, as a worker that never imported
# it needs on Gymnasium 1.x.
ENV_ID = "tevrin_gym:tevrin/FirstEnv-v0"
N_ENVS = 4
STEPS = 2000

# Tiny networks learn on one thread faster than on many that contend.
torch.set_num_threads(1)

SMALL = {"net_arch": [32]}
ALGORITHMS = {
    "PPO": (sb3.PPO, {"n_steps": 128, "batch_size": 128, "n_epochs": 2}),
    "A2C": (sb3.A2C, {"n_steps": 8}),
    "DQN": (sb3.DQN, {"learning_starts": 500, "buffer_size": 4000, "train_freq": 2}),
}


def contrib_algorithms():
    """sb3-contrib's, which failed on a space that did not start at 0 too."""
    try:
        import sb3_contrib
    except ImportError:
        return [pytest.param(None, marks=pytest.mark.skip(reason="sb3-contrib is not installed"))]
    return [
        pytest.param((sb3_contrib.TRPO, "MlpPolicy", {"n_steps": 256, "batch_size": 256}, {}), id="TRPO"),
        pytest.param(
            (
                sb3_contrib.QRDQN,
                "MlpPolicy",
                {"learning_starts": 1000, "buffer_size": 4000, "train_freq": 4},
                {"n_quantiles": 16},
            ),
            id="QR-DQN",
        ),
        pytest.param(
            (
                sb3_contrib.RecurrentPPO,
                "MlpLstmPolicy",
                {"n_steps": 128, "batch_size": 512, "n_epochs": 1},
                {"lstm_hidden_size": 16},
            ),
            id="RecurrentPPO",
        ),
    ]


@pytest.fixture(scope="module", params=["dummy", "forkserver", "spawn"])
def vec_env(request):
    """N_ENVS copies of the registered env, made from the id by SB3's own
    factory: in this process, or each in a worker started the given way. One
    set of workers serves every algorithm, as their start-up is the slow part."""
    if request.param == "dummy":
        envs = make_vec_env(ENV_ID, n_envs=N_ENVS, seed=0, vec_env_cls=DummyVecEnv)
    else:
        envs = make_vec_env(
            ENV_ID, n_envs=N_ENVS, seed=0, vec_env_cls=SubprocVecEnv, vec_env_kwargs={"start_method": request.param}
        )
    yield envs
    envs.close()


@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
def test_sb3_learns_on_the_registered_id(vec_env, algorithm):
    cls, kwargs = ALGORITHMS[algorithm]
    learns_with_whole_episodes(cls("MlpPolicy", vec_env, seed=0, device="cpu", policy_kwargs=SMALL, **kwargs))


@pytest.mark.parametrize("algorithm", contrib_algorithms())
def test_sb3_contrib_learns_on_the_registered_id(algorithm):
    cls, policy, kwargs, policy_kwargs = algorithm
    envs = make_vec_env(ENV_ID, n_envs=N_ENVS, seed=0)
    try:
        model = cls(policy, envs, seed=0, device="cpu", policy_kwargs=SMALL | policy_kwargs, **kwargs)
        learns_with_whole_episodes(model)
    finally:
        envs.close()


def learns_with_whole_episodes(model):
    before = [p.detach().clone() for p in model.policy.parameters()]
    model.learn(total_timesteps=STEPS)

    assert model.num_timesteps >= STEPS
    assert model._n_updates > 0
    assert any(not torch.equal(a, b) for a, b in zip(before, model.policy.parameters(), strict=True))
    # SB3's Monitor saw whole episodes: the 200-step time limit, 1.0 a step.
    episodes = list(model.ep_info_buffer)
    assert len(episodes) >= N_ENVS * (STEPS // N_ENVS // 200)
    assert {(e["l"], e["r"]) for e in episodes} == {(200, 200.0)}


def test_a_trained_policy_acts_in_the_space_and_the_sum_follows_its_actions():
    envs = make_vec_env(ENV_ID, n_envs=2, seed=1)
    model = sb3.A2C("MlpPolicy", envs, seed=1, device="cpu", n_steps=8).learn(200)
    env = gymnasium.make(ENV_ID)
    observation, _ = env.reset(seed=2)
    total = 0
    for _ in range(50):
        action, _ = model.predict(observation, deterministic=False)
        assert env.action_space.contains(int(action))
        total += int(action) - 1
        observation, *_ = env.step(action)
    assert observation[0] == total
    envs.close()


@pytest.mark.parametrize(
    "make",
    [lambda: gymnasium.make(ENV_ID).unwrapped, lambda: tevrin_gym.FirstEnvGym(render_mode="ansi")],
    ids=["made", "direct-ansi"],
)
def test_sb3_check_env_gives_no_warning(make):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_env(make(), warn=True)


@pytest.mark.parametrize(
    "action",
    [torch.tensor(2), torch.tensor([2]), torch.tensor([[2]], dtype=torch.int32), torch.tensor(2, dtype=torch.uint8)],
    ids=["0-d", "one-element", "one-by-one-int32", "uint8"],
)
def test_one_element_integer_tensors_are_actions(action):
    env = tevrin_gym.FirstEnvGym()
    env.reset()
    assert env.step(action)[0][0] == 1.0


@pytest.mark.parametrize(
    ("action", "error", "got"),
    [
        (torch.tensor(True), TypeError, "an array of torch.bool with shape ()"),
        (torch.tensor([1.0]), TypeError, "an array of torch.float32 with shape (1,)"),
        (torch.tensor([1, 2]), TypeError, "an array of torch.int64 with shape (2,)"),
    ],
    ids=["bool", "float", "two-elements"],
)
def test_other_tensors_are_refused_and_leave_the_sum(action, error, got):
    env = tevrin_gym.FirstEnvGym()
    env.reset()
    with pytest.raises(error) as raised:
        env.step(action)
    assert str(raised.value) == f"action {action!r} is not in Discrete(3): actions are integers, got {got}"
    assert env.step(2)[0][0] == 1.0
    out_of_space = torch.tensor([3])
    with pytest.raises(ValueError, match=r"^action 3 is not in Discrete\(3\): actions run from 0 to 2$"):
        env.step(out_of_space)
    assert env.step(2)[0][0] == 2.0


# Every environment of the native batch engine, by its Gymnasium id.
CLASSIC_IDS = [
    getattr(tevrin_classic, name).description["gymnasium_id"]
    for name in tevrin_classic.__all__
    if name.endswith("Batch")
]


@pytest.mark.parametrize("env_id", CLASSIC_IDS)
def test_ppo_learns_the_same_policy_on_engine_vec_env_as_on_dummy_vec_env(env_id):
    from stable_baselines3.common.vec_env import VecMonitor

    from tevrin_gym.engine_sb3 import EngineVecEnv

    # A time limit short enough that every environment ends episodes within
    # the run, by truncation at least.
    limit = 100
    parameters = []
    for envs in (
        EngineVecEnv(env_id, N_ENVS, max_episode_steps=limit),
        DummyVecEnv([lambda: gymnasium.make(env_id, max_episode_steps=limit) for _ in range(N_ENVS)]),
    ):
        model = sb3.PPO(
            "MlpPolicy",
            VecMonitor(envs),
            n_steps=64,
            batch_size=64,
            n_epochs=2,
            seed=0,
            device="cpu",
            policy_kwargs=SMALL,
        )
        model.learn(total_timesteps=3 * 64 * N_ENVS)
        assert len(model.ep_info_buffer) >= N_ENVS
        parameters.append([p.detach().clone() for p in model.policy.parameters()])
    assert all(torch.equal(a, b) for a, b in zip(*parameters, strict=True))


# PPO's settings for the learning test: short rollouts of 8 environments, ten
# epochs over each, learning rate and clip range falling to 0 by the end.
LEARNING_STEPS = 12_000
LEARNING_PPO = {
    "n_steps": 32,
    "batch_size": 256,
    "gae_lambda": 0.8,
    "gamma": 0.98,
    "n_epochs": 10,
    "ent_coef": 0.0,
    "learning_rate": lambda progress: progress * 1e-3,
    "clip_range": lambda progress: progress * 0.2,
}


def test_ppo_learns_cart_pole_on_engine_vec_env():
    from stable_baselines3.common.evaluation import evaluate_policy
    from stable_baselines3.common.vec_env import VecMonitor

    from tevrin_gym.engine_sb3 import EngineVecEnv

    envs = VecMonitor(EngineVecEnv("CartPole-v1", 8, num_threads=1))
    model = sb3.PPO("MlpPolicy", envs, seed=0, device="cpu", **LEARNING_PPO).learn(LEARNING_STEPS)
    evaluation = VecMonitor(EngineVecEnv("CartPole-v1", 1, seed=1000))
    returns, _ = evaluate_policy(model, evaluation, n_eval_episodes=20, deterministic=True, return_episode_rewards=True)
    # A random policy's mean return over 20 episodes is 20 to 26 (seeds 0 to
    # 4; its longest episode, 72). These settings, seeds 0 to 19, evaluated to
    # means of 131 to 499 (median 274; seed 0: 386), no episode shorter than
    # 110: 100 holds on every seed tried with a third to spare, so a platform
    # whose arithmetic moves the trajectory does not fail it, while a policy
    # that learned nothing stays far below it.
    assert np.mean(returns) >= 100


def run_example(name, arguments):
    """Runs examples/NAME with arguments as a user runs it; answers its output
    and the rows of its table, each a run's words by the run's name."""
    import subprocess
    import sys
    from pathlib import Path

    example = Path(__file__).resolve().parent.parent / "examples" / name
    run = subprocess.run([sys.executable, str(example), *arguments], capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr
    # The table's rows: a run's name, then its step count.
    rows = {
        words[0]: words
        for words in map(str.split, run.stdout.splitlines())
        if words[:1] in (["engine"], ["gymnasium"]) and words[1].isdigit()
    }
    assert rows.keys() == {"engine", "gymnasium"}
    return run.stdout, rows


def test_the_mujoco_example_learns_the_same_sac_policy_on_the_engine_as_on_gymnasium():
    pytest.importorskip("tevrin_mujoco", reason="examples/train_mujoco.py needs the mujoco extra")
    # A few hundred steps, a hundred of them SAC's updates: as a user runs it.
    arguments = ["--steps", "300", "--learning-starts", "200", "--eval-episodes", "1"]
    stdout, rows = run_example("train_mujoco.py", arguments)
    # Steps, then the returns of the deterministic evaluation: the same on both.
    assert rows["engine"][1] == rows["gymnasium"][1] == "300"
    assert rows["engine"][5:] == rows["gymnasium"][5:]
    assert "same policy parameters after training: yes" in stdout
    assert "engine   : steps 300/300 (100%)" in stdout


@pytest.mark.parametrize(
    ("env_id", "steps"),
    [
        # Two rollouts of 8 copies.
        ("CartPole-v1", 512),
        # Two rollouts of 16 copies, observations and rewards normalised: the
        # evaluation takes the observation statistics the training learned.
        ("MountainCar-v0", 512),
        # One rollout of 16 copies of 1,024 steps, over Box2D's worlds.
        pytest.param(
            "LunarLander-v3",
            16384,
            marks=pytest.mark.skipif(
                importlib.util.find_spec("tevrin_box2d") is None or importlib.util.find_spec("Box2D") is None,
                reason="LunarLander needs tevrin_box2d and the box2d extra",
            ),
        ),
    ],
)
def test_the_classic_example_learns_the_same_ppo_policy_on_the_engine_as_on_gymnasium(env_id, steps):
    stdout, rows = run_example("train_classic.py", ["--env", env_id, "--steps", str(steps)])
    assert rows["engine"][1] == rows["gymnasium"][1] == str(steps)
    assert rows["engine"][5:] == rows["gymnasium"][5:]
    assert "same policy parameters after training: yes" in stdout
    assert f"engine   : steps {steps}/{steps} (100%)" in stdout
    # The line after the table, from the id's registration.
    threshold = gymnasium.spec(env_id).reward_threshold
    assert f"reward threshold of {env_id}: {threshold}, " in stdout
