"""PPO from Ray RLlib on the engine's environments, on the two nodes of a real
Ray cluster, each env runner stepping its environments as one native
``VectorEnv`` (``gym_env_vectorize_mode="vector_entry_point"``): PPO learns
CartPole there, and Pendulum's box actions and HalfCheetah's MuJoCo physics
take the same path."""

from __future__ import annotations

import math
import sys

import pytest

ray = pytest.importorskip("ray", reason="the cluster tests need the rllib extra: .venv/bin/pip install '.[rllib]'")
pytest.importorskip("ray.rllib", reason="the cluster tests need the rllib extra: .venv/bin/pip install '.[rllib]'")

import rllib_ppo  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402
from ray.rllib.algorithms.ppo import PPOConfig  # noqa: E402

pytestmark = pytest.mark.cluster

# The runners run this file's functions but cannot import it: they travel by
# value.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])

RUNNERS = 2
ENVS_PER_RUNNER = 4
# Every runner's engine steps on the calling thread: Ray gives each runner one
# CPU, and the engine's default is every core the process may use. RLlib hands
# env_config to make_vec as keywords, and make_vec to the vector entry point.
ENV_CONFIG = {"num_threads": 1}

# CartPole: 1000 env steps an iteration, 15 iterations. Over seeds 0..9 of
# this configuration (on one local Ray instance) the first iteration's
# episode_return_mean, RLlib's mean over the last 100 episodes of both
# runners, was 18 to 24, what a policy that picks at random gets; every seed
# stayed above 100 from the sixth iteration on, and the fifteenth gave 159 and
# 166 for the two weakest, 213 to 343 for the others. A run repeats under its
# seed: seed 0 gave the same figures twice there and again on this cluster.
# 100 leaves room below the weakest seed and is still four times chance.
SEED = 0
ITERATIONS = 15
BATCH = 1000
LEARNT_RETURN = 100.0
RANDOM_RETURN_AT_MOST = 40.0

# Pendulum: 200 steps of every environment in one iteration, its whole time
# limit, so that each environment ends exactly one episode, truncated. A
# step's cost is at most pi^2 + 0.1 * 8^2 + 0.001 * 2^2.
PENDULUM_LIMIT = 200
PENDULUM_WORST_REWARD = -(math.pi**2 + 0.1 * 8**2 + 0.001 * 2**2)


def ppo_config(env_id: str, *, batch: int, fragment: int) -> PPOConfig:
    return (
        PPOConfig()
        .environment(f"tevrin_gym:{env_id}", env_config=ENV_CONFIG)
        .env_runners(
            num_env_runners=RUNNERS,
            num_envs_per_env_runner=ENVS_PER_RUNNER,
            rollout_fragment_length=fragment,
            gym_env_vectorize_mode="vector_entry_point",
        )
        .training(
            train_batch_size_per_learner=batch,
            minibatch_size=128,
            num_epochs=6,
            lr=1e-3,
            lambda_=0.95,
            gamma=0.99,
        )
        .rl_module(model_config={"fcnet_hiddens": [64, 64]})
        .callbacks(on_sample_end=rllib_ppo.count_samples)
        .debugging(seed=SEED)
    )


def runner_engines(algo) -> list[tuple]:
    """What each remote runner's environment is, and the node it runs on."""

    def describe(runner):
        engine = runner.env.unwrapped
        return (
            ray.get_runtime_context().get_node_id(),
            type(engine).__name__,
            engine.spec.id,
            engine.num_envs,
            engine.num_threads,
            engine.metadata["autoreset_mode"],
        )

    return algo.env_runner_group.foreach_env_runner(describe, local_env_runner=False)


def check_engines(algo, name: str, env_id: str) -> None:
    engines = runner_engines(algo)
    # One runner on each node (one CPU each), each with the registered vector
    # engine, not Gymnasium's loop over single environments. RLlib records
    # an episode on the assumption of next-step autoreset: the step after an
    # end gives the reset observation.
    assert {node for node, *_ in engines} == {node["NodeID"] for node in ray.nodes() if node["Alive"]}
    assert [tuple(rest) for _, *rest in engines] == [
        (f"{name}VectorEnv", env_id, ENVS_PER_RUNNER, 1, AutoresetMode.NEXT_STEP)
    ] * RUNNERS


def pendulum_episodes(runner) -> list[tuple]:
    """Whole episodes from a reset, sampled in the runner with the actions its
    module chose, which RLlib maps onto the action bounds and clips to them on
    their way to the engine."""
    space = runner.env.unwrapped.single_observation_space
    return [
        (
            len(episode),
            bool(episode.is_truncated),
            bool(episode.is_terminated),
            all(space.contains(o) for o in episode.get_observations()),
            float(min(episode.get_rewards())),
            float(max(episode.get_rewards())),
        )
        for episode in runner.sample(num_episodes=ENVS_PER_RUNNER)
    ]


def test_ppo_learns_cartpole_and_samples_pendulum_and_halfcheetah_on_the_vector_engine(two_node_cluster):
    # Both on one cluster: a start of one costs some 20 s on two cores, and
    # each algorithm's runners bring up PyTorch and RLlib anew in any case.
    pendulum = ppo_config(
        "tevrin/Pendulum-v1", batch=RUNNERS * ENVS_PER_RUNNER * PENDULUM_LIMIT, fragment=PENDULUM_LIMIT
    ).build_algo()
    try:
        check_engines(pendulum, "Pendulum", "tevrin/Pendulum-v1")
        box = pendulum.train()
        episodes = pendulum.env_runner_group.foreach_env_runner(pendulum_episodes, local_env_runner=False)
    finally:
        pendulum.stop()

    runners = box["env_runners"]
    print(
        f"Pendulum: {runners['num_episodes']} episodes of {runners['episode_len_mean']:.0f} steps,"
        f" episode_return_mean {runners['episode_return_mean']:.1f}"
    )
    assert runners["num_env_steps_sampled"] == RUNNERS * ENVS_PER_RUNNER * PENDULUM_LIMIT
    assert runners["num_episodes"] == RUNNERS * ENVS_PER_RUNNER
    assert runners["episode_len_min"] == runners["episode_len_max"] == PENDULUM_LIMIT
    assert PENDULUM_WORST_REWARD * PENDULUM_LIMIT <= runners["episode_return_min"]
    assert runners["episode_return_max"] < 0
    assert box["learners"]["default_policy"]["num_module_steps_trained"] > 0
    assert len(episodes) == RUNNERS
    for by_runner in episodes:
        assert len(by_runner) == ENVS_PER_RUNNER
        for length, truncated, terminated, inside, lowest, highest in by_runner:
            assert (length, truncated, terminated, inside) == (PENDULUM_LIMIT, True, False, True)
            assert PENDULUM_WORST_REWARD <= lowest <= highest <= 0

    # HalfCheetah: MuJoCo's lanes in the runners, one iteration of 100 steps
    # of every environment, within its episodes of 1000.
    cheetah = ppo_config("tevrin/HalfCheetah-v5", batch=RUNNERS * ENVS_PER_RUNNER * 100, fragment=100).build_algo()
    try:
        check_engines(cheetah, "HalfCheetah", "tevrin/HalfCheetah-v5")
        moved = cheetah.train()
    finally:
        cheetah.stop()
    sampled = rllib_ppo.sampled_by_runner(moved)
    print("HalfCheetah: env steps sampled by runner", sampled)
    assert moved["env_runners"]["num_env_steps_sampled"] == RUNNERS * ENVS_PER_RUNNER * 100
    assert len(sampled) == RUNNERS and all(steps > 0 for steps in sampled.values())
    assert moved["learners"]["default_policy"]["num_module_steps_trained"] > 0

    cartpole = ppo_config("tevrin/CartPole-v1", batch=BATCH, fragment=BATCH // (RUNNERS * ENVS_PER_RUNNER)).build_algo()
    try:
        check_engines(cartpole, "CartPole", "tevrin/CartPole-v1")
        results = [cartpole.train() for _ in range(ITERATIONS)]
    finally:
        cartpole.stop()

    returns = [result["env_runners"]["episode_return_mean"] for result in results]
    print("CartPole episode_return_mean by iteration:", " ".join(f"{r:.1f}" for r in returns))
    for result in results:
        sampled = rllib_ppo.sampled_by_runner(result)
        assert len(sampled) == RUNNERS and all(steps > 0 for steps in sampled.values())
        assert sum(sampled.values()) == result["env_runners"]["num_env_steps_sampled"] >= BATCH
    assert returns[0] <= RANDOM_RETURN_AT_MOST
    assert returns[-1] >= LEARNT_RETURN, returns
