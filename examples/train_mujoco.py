"""Trains stable-baselines3's SAC on tevrin/HalfCheetah-v5, the native engine's
MuJoCo environment, evaluates it, and runs the same training on Gymnasium's own
HalfCheetah-v5.

    pip install torch==2.13.0 && pip install '.[gym,train]' 'gymnasium[mujoco]'
    python examples/train_mujoco.py --steps 20000 --num-envs 1

The engine's run uses ``EngineVecEnv``, Gymnasium's ``DummyVecEnv`` over
``gymnasium.make("HalfCheetah-v5")``. Both start from the same seed with the
same settings, and the engine answers what Gymnasium answers bit for bit, so
the two runs learn the same policy: what differs is the time they take, and
the share of it spent in the environments. The defaults finish in a few
minutes on two cores, far from the 4800 that the environment's threshold
asks (SAC takes about a million steps to reach it); ``--engine-only`` skips
the second run.
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass

import gymnasium  # type: ignore[import-not-found, unused-ignore]
import torch  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3 import SAC  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.evaluation import evaluate_policy  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.vec_env import DummyVecEnv, VecEnv, VecMonitor  # type: ignore[import-not-found, unused-ignore]
from train_classic import Progress, Timed

from tevrin_gym.engine_sb3 import EngineVecEnv  # type: ignore[import-untyped, unused-ignore]

ENV_ID = "HalfCheetah-v5"


def make_envs(engine: bool, num_envs: int, seed: int) -> Timed:
    if engine:
        envs: VecEnv = EngineVecEnv(f"tevrin/{ENV_ID}", num_envs, num_threads=1)
    else:
        envs = DummyVecEnv([lambda: gymnasium.make(ENV_ID) for _ in range(num_envs)])
    envs.seed(seed)
    return Timed(envs)


@dataclass
class Run:
    """One training and its evaluation."""

    model: SAC
    seconds: float
    environment_seconds: float
    mean: float
    spread: float


def train(engine: bool, args: argparse.Namespace) -> Run:
    label = "engine   " if engine else "gymnasium"
    timed = make_envs(engine, args.num_envs, args.seed)
    # SB3's episode statistics, for the progress line.
    envs = VecMonitor(timed)
    # The RL Zoo's settings for HalfCheetah: SB3's defaults, after 10,000
    # random steps.
    model = SAC("MlpPolicy", envs, seed=args.seed, device="cpu", learning_starts=args.learning_starts)
    started = time.perf_counter()
    model.learn(total_timesteps=args.steps, callback=Progress(label, args.steps))
    seconds = time.perf_counter() - started

    evaluation = VecMonitor(make_envs(engine, 1, args.seed + 1000))
    returns, _ = evaluate_policy(
        model, evaluation, n_eval_episodes=args.eval_episodes, deterministic=True, return_episode_rewards=True
    )
    mean = sum(returns) / len(returns)
    spread = (sum((r - mean) ** 2 for r in returns) / len(returns)) ** 0.5
    envs.close()
    evaluation.close()
    return Run(model, seconds, timed.seconds, mean, spread)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--steps", type=int, default=20_000, help="environment steps to learn for")
    parser.add_argument("--num-envs", type=int, default=1, help="copies of the environment")
    parser.add_argument("--learning-starts", type=int, default=10_000, help="random steps before SAC's first update")
    parser.add_argument("--eval-episodes", type=int, default=5, help="episodes of 1000 steps to evaluate on")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--engine-only", action="store_true", help="skip the run on Gymnasium's own environment")
    args = parser.parse_args()

    # Both runs' networks on one thread each, as the engine's env steps on one.
    torch.set_num_threads(1)
    print(
        f"SAC on {ENV_ID}: {args.steps} steps, {args.num_envs} envs, "
        f"{args.learning_starts} before learning starts, seed {args.seed}",
        flush=True,
    )
    names = ["engine"] if args.engine_only else ["engine", "gymnasium"]
    runs = {name: train(name == "engine", args) for name in names}

    print(
        f"\n{'':10} {'steps':>7} {'seconds':>8} {'steps/s':>8} {'env s':>7}  "
        f"mean return over {args.eval_episodes} episodes (deterministic)"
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


if __name__ == "__main__":
    main()
