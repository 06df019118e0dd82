"""Trains stable-baselines3's PPO on a classic-control environment of the native
engine, evaluates it, and runs the same training on Gymnasium's own environment.

    pip install torch==2.13.0 && pip install '.[gym,train]'
    python examples/train_classic.py --env CartPole-v1

The engine's run uses ``EngineVecEnv``, Gymnasium's ``DummyVecEnv`` over
``gymnasium.make``. Both start from the same seed and the engine answers
what Gymnasium answers bit for bit, so the two runs learn the same policy and
evaluate to the same return: what differs is the time they take. Each
environment id has its settings below (CartPole-v1's reach its 475 threshold);
``--steps`` and ``--envs`` override them, ``--engine-only`` skips the second run.
"""

from __future__ import annotations

import argparse
import threading
import time
from dataclasses import dataclass, field
from typing import Any

import gymnasium  # type: ignore[import-not-found, unused-ignore]
import torch  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3 import PPO  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.callbacks import BaseCallback  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.evaluation import evaluate_policy  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.vec_env import (  # type: ignore[import-not-found, unused-ignore]
    DummyVecEnv,
    VecEnv,
    VecEnvWrapper,
    VecMonitor,
    VecNormalize,
)

from tevrin_gym.engine_sb3 import EngineVecEnv  # type: ignore[import-untyped, unused-ignore]

from _progress import steps_done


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

EVALUATION_EPISODES = 20


class Progress(BaseCallback):  # type: ignore[misc, unused-ignore]
    """A line every few seconds, from a thread of its own so that PPO's
    updates between two rollouts do not hold it back: steps done, the time
    and rate so far, and the mean return of the episodes finished lately."""

    def __init__(self, label: str, total: int, every: float = 5.0) -> None:
        super().__init__()
        self.label, self.total, self.every = label, total, every
        self.started = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def _on_training_start(self) -> None:
        self.started = time.perf_counter()
        self.thread.start()

    def _on_step(self) -> bool:
        return True

    def _on_training_end(self) -> None:
        self.stop.set()
        self.thread.join()
        self.report()

    def run(self) -> None:
        while not self.stop.wait(self.every):
            self.report()

    def report(self) -> None:
        elapsed = time.perf_counter() - self.started
        steps = self.model.num_timesteps
        # A copy first: the training thread appends to the buffer meanwhile.
        episodes = list(self.model.ep_info_buffer)
        mean = sum(e["r"] for e in episodes) / len(episodes) if episodes else float("nan")
        print(
            f"{self.label}: {steps_done(steps, self.total)}  "
            f"{elapsed:6.1f} s  {steps / max(elapsed, 1e-9):7,.0f} steps/s  mean return {mean:8.2f}",
            flush=True,
        )


class Timed(VecEnvWrapper):  # type: ignore[misc, unused-ignore]
    """Adds up the seconds the environments take to reset and step, apart
    from the policy's and PPO's own."""

    def __init__(self, venv: VecEnv) -> None:
        super().__init__(venv)
        self.seconds = 0.0

    def reset(self) -> Any:
        started = time.perf_counter()
        observations = self.venv.reset()
        self.seconds += time.perf_counter() - started
        return observations

    def step_wait(self) -> Any:
        started = time.perf_counter()
        result = self.venv.step_wait()
        self.seconds += time.perf_counter() - started
        return result


def make_envs(engine: bool, env_id: str, num_envs: int, seed: int) -> Timed:
    if engine:
        envs: VecEnv = EngineVecEnv(env_id, num_envs, num_threads=1)
    else:
        envs = DummyVecEnv([lambda: gymnasium.make(env_id) for _ in range(num_envs)])
    envs.seed(seed)
    return Timed(envs)


@dataclass
class Run:
    """One training and its evaluation."""

    model: PPO
    seconds: float
    environment_seconds: float
    mean: float
    spread: float


def train(engine: bool, env_id: str, settings: Settings, seed: int) -> Run:
    label = "engine   " if engine else "gymnasium"
    timed = make_envs(engine, env_id, settings.envs, seed)
    # SB3's episode statistics, for the progress line.
    envs: VecEnv = VecMonitor(timed)
    if settings.normalize:
        envs = VecNormalize(envs)
    model = PPO("MlpPolicy", envs, seed=seed, device="cpu", **settings.ppo)
    started = time.perf_counter()
    model.learn(total_timesteps=settings.steps, callback=Progress(label, settings.steps))
    seconds = time.perf_counter() - started

    evaluation: VecEnv = VecMonitor(make_envs(engine, env_id, 1, seed + 1000))
    if settings.normalize:
        # The statistics learned, frozen; returns as the environment gives them.
        evaluation = VecNormalize(evaluation, training=False, norm_reward=False)
        evaluation.obs_rms = envs.obs_rms
    returns, _ = evaluate_policy(
        model, evaluation, n_eval_episodes=EVALUATION_EPISODES, deterministic=True, return_episode_rewards=True
    )
    mean = sum(returns) / len(returns)
    spread = (sum((r - mean) ** 2 for r in returns) / len(returns)) ** 0.5
    envs.close()
    evaluation.close()
    return Run(model, seconds, timed.seconds, mean, spread)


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

    print(
        f"\n{'':10} {'steps':>7} {'seconds':>8} {'steps/s':>8} {'env s':>7}  "
        f"mean return over {EVALUATION_EPISODES} episodes (deterministic)"
    )
    for name, run in runs.items():
        steps = run.model.num_timesteps
        print(
            f"{name:10} {steps:7d} {run.seconds:8.1f} {steps / run.seconds:8,.0f} {run.environment_seconds:7.2f}  "
            f"{run.mean:.2f} ± {run.spread:.2f}"
        )
    print("(env s: the seconds of those spent in the environments' resets and steps)")
    if len(runs) == 2:
        engine, other = runs["engine"].model, runs["gymnasium"].model
        same = all(
            torch.equal(a, b) for a, b in zip(engine.policy.parameters(), other.policy.parameters(), strict=True)
        )
        print(f"same policy parameters after training: {'yes' if same else 'no'}")
        ours, theirs = runs["engine"], runs["gymnasium"]
        print(
            f"engine / gymnasium: {ours.seconds / theirs.seconds:.2f} of the time, "
            f"{ours.environment_seconds / theirs.environment_seconds:.3f} of the environments' time"
        )
    threshold = gymnasium.spec(args.env).reward_threshold
    if threshold is not None:
        reached = runs["engine"].mean >= threshold
        print(f"reward threshold of {args.env}: {threshold}, {'reached' if reached else 'not reached'} on the engine")


if __name__ == "__main__":
    main()
