"""Trains stable-baselines3's PPO on a classic-control environment of the native
engine, evaluates it, and runs the same training on Gymnasium's own environment.

    .venv/bin/pip install torch==2.13.0 --index-url https://download.pytorch.org/whl/cpu
    .venv/bin/pip install '.[gym,train]'
    .venv/bin/python examples/train_classic.py --env CartPole-v1
    .venv/bin/python examples/train_classic.py --env LunarLander-v3    # with the box2d extra

The engine's run uses ``EngineVecEnv``, Gymnasium's ``DummyVecEnv`` over
``gymnasium.make``. Both start from the same seed and the engine answers
what Gymnasium answers bit for bit, so the two runs learn the same policy and
evaluate to the same return: what differs is the time they take. Each
environment id has its settings below (CartPole-v1's reach its 475 threshold:
100,096 steps, both runs together 68 s in one run here, on a shared machine at
load 10 to 15, with a progress line every few seconds); ``--steps`` and
``--envs`` override them (``--steps 512``: a few seconds), ``--engine-only``
skips the second run.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field
from typing import Any

import gymnasium  # type: ignore[import-not-found, unused-ignore]
import torch  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3 import PPO  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.vec_env import (  # type: ignore[import-not-found, unused-ignore]
    VecEnv,
    VecMonitor,
    VecNormalize,
)

from _training import Run, make_envs, print_runs, trained


@dataclass
class Settings:
    """One environment's training: steps, copies, PPO's keywords, and whether
    observations and rewards are normalised (VecNormalize)."""

    steps: int
    envs: int
    ppo: dict[str, Any] = field(default_factory=dict)
    normalize: bool = False


def linear(start: float) -> Any:
    return lambda progress: progress * start


SETTINGS = {
    # Short rollouts, many epochs over them and a learning rate that falls to
    # 0: the policy settles on 500-step episodes and stays there.
    "CartPole-v1": Settings(
        steps=100_000,
        envs=8,
        ppo={
            "n_steps": 32,
            "batch_size": 256,
            "gae_lambda": 0.8,
            "gamma": 0.98,
            "n_epochs": 20,
            "ent_coef": 0.0,
            "learning_rate": linear(1e-3),
            "clip_range": linear(0.2),
        },
    ),
    "Acrobot-v1": Settings(
        steps=200_000,
        envs=16,
        ppo={"n_steps": 256, "gae_lambda": 0.94, "gamma": 0.99, "n_epochs": 4, "ent_coef": 0.0},
        normalize=True,
    ),
    "MountainCar-v0": Settings(
        steps=300_000,
        envs=16,
        ppo={"n_steps": 16, "gae_lambda": 0.98, "gamma": 0.99, "n_epochs": 4, "ent_coef": 0.0},
        normalize=True,
    ),
    "Pendulum-v1": Settings(
        steps=100_000,
        envs=4,
        ppo={
            "n_steps": 1024,
            "gae_lambda": 0.95,
            "gamma": 0.9,
            "n_epochs": 10,
            "ent_coef": 0.0,
            "learning_rate": 1e-3,
            "clip_range": 0.2,
            "use_sde": True,
            "sde_sample_freq": 4,
        },
    ),
    "MountainCarContinuous-v0": Settings(
        steps=50_000,
        envs=1,
        ppo={
            "batch_size": 256,
            "n_steps": 8,
            "gamma": 0.9999,
            "learning_rate": 7.77e-05,
            "ent_coef": 0.00429,
            "clip_range": 0.1,
            "n_epochs": 10,
            "gae_lambda": 0.9,
            "max_grad_norm": 5,
            "vf_coef": 0.19,
            "use_sde": True,
            "policy_kwargs": {"log_std_init": -3.29, "ortho_init": False},
        },
        normalize=True,
    ),
}

# Gymnasium's LunarLander (tevrin_box2d, the box2d extra): RL Zoo's PPO
# settings for it, which reach its 200 threshold within a million steps.
SETTINGS["LunarLander-v3"] = Settings(
    steps=1_000_000,
    envs=16,
    ppo={"n_steps": 1024, "batch_size": 64, "gae_lambda": 0.98, "gamma": 0.999, "n_epochs": 4, "ent_coef": 0.01},
)

EVALUATION_EPISODES = 20


def train(engine: bool, env_id: str, settings: Settings, seed: int) -> Run:
    timed = make_envs(engine, env_id, settings.envs, seed)
    # SB3's episode statistics, for the progress line.
    envs: VecEnv = VecMonitor(timed)
    if settings.normalize:
        envs = VecNormalize(envs)
    model = PPO("MlpPolicy", envs, seed=seed, device="cpu", **settings.ppo)

    def evaluation() -> VecEnv:
        made: VecEnv = VecMonitor(make_envs(engine, env_id, 1, seed + 1000))
        if settings.normalize:
            # The statistics learned, frozen; returns as the environment gives them.
            made = VecNormalize(made, training=False, norm_reward=False)
            made.obs_rms = envs.obs_rms
        return made

    return trained(
        model, envs, timed, engine=engine, steps=settings.steps, evaluation=evaluation, episodes=EVALUATION_EPISODES
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--env", choices=sorted(SETTINGS), default="CartPole-v1", help="the environment's Gymnasium id")
    parser.add_argument("--steps", type=int, help="environment steps to learn for (default: the id's own)")
    parser.add_argument("--envs", type=int, help="copies of the environment (default: the id's own)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--engine-only", action="store_true", help="skip the run on Gymnasium's own environment")
    args = parser.parse_args()

    # Networks this small train faster on one thread than on many.
    torch.set_num_threads(1)
    settings = SETTINGS[args.env]
    settings.steps = args.steps or settings.steps
    settings.envs = args.envs or settings.envs
    print(f"PPO on {args.env}: {settings.steps} steps, {settings.envs} envs, seed {args.seed}", flush=True)

    names = ["engine"] if args.engine_only else ["engine", "gymnasium"]
    runs = {name: train(name == "engine", args.env, settings, args.seed) for name in names}

    print_runs(runs, EVALUATION_EPISODES)
    threshold = gymnasium.spec(args.env).reward_threshold
    if threshold is not None:
        reached = runs["engine"].mean >= threshold
        print(f"reward threshold of {args.env}: {threshold}, {'reached' if reached else 'not reached'} on the engine")


if __name__ == "__main__":
    main()
