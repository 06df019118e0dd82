"""Environment steps per second of stable-baselines3's PPO during learn(),
on tevrin/FirstEnv-v0 beside CartPole-v1 in the same run.

    python benchmarks/sb3_ppo_rate.py [--rounds 5] [--steps 8192] [--envs 4] [--vec dummy|subproc]

The two run in interleaved rounds with the same PPO settings (the machine's
clock swings, so one absolute time means little); each figure is the median
over the rounds, and the ratio is the median of the per-round ratios. Beside
learn(), the same VecEnv stepped with random actions alone shows how much of
the time is the environment's own. Needs the gym and train extras.
"""

from __future__ import annotations

import argparse
import statistics
import time
from typing import Any

import numpy as np
import torch
from stable_baselines3 import PPO
from stable_baselines3.common.env_util import make_vec_env
from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv

ENVS = {"tevrin/FirstEnv-v0": "tevrin_gym:tevrin/FirstEnv-v0", "CartPole-v1": "CartPole-v1"}


def make(env_id: str, args: argparse.Namespace) -> Any:
    vec: dict[str, Any] = {"vec_env_cls": DummyVecEnv}
    if args.vec == "subproc":
        vec = {"vec_env_cls": SubprocVecEnv, "vec_env_kwargs": {"start_method": "forkserver"}}
    return make_vec_env(env_id, n_envs=args.envs, seed=0, **vec)


def learn_rate(envs: Any, args: argparse.Namespace) -> float:
    model = PPO("MlpPolicy", envs, n_steps=256, batch_size=256, n_epochs=4, seed=0, device="cpu")
    started = time.perf_counter()
    model.learn(total_timesteps=args.steps)
    return model.num_timesteps / (time.perf_counter() - started)


def step_rate(envs: Any, args: argparse.Namespace) -> float:
    rng = np.random.default_rng(0)
    actions = rng.integers(0, envs.action_space.n, size=(args.steps // args.envs, args.envs))
    envs.reset()
    started = time.perf_counter()
    for batch in actions:
        envs.step(batch)
    return actions.size / (time.perf_counter() - started)


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=8192, help="environment steps per learn() and per step run")
    parser.add_argument("--envs", type=int, default=4)
    parser.add_argument("--vec", choices=["dummy", "subproc"], default="dummy")
    args = parser.parse_args()
    torch.set_num_threads(1)

    envs = {name: make(env_id, args) for name, env_id in ENVS.items()}
    rates: dict[tuple[str, str], list[float]] = {}
    for round_number in range(1, args.rounds + 1):
        for kind, measure in (("learn", learn_rate), ("VecEnv.step", step_rate)):
            for name, vec_env in envs.items():
                rates.setdefault((kind, name), []).append(measure(vec_env, args))
        print(f"round {round_number}/{args.rounds} done", flush=True)
    for vec_env in envs.values():
        vec_env.close()

    ours, peer = ENVS
    print(f"\nSB3 PPO, {args.envs} envs in {args.vec}, {args.steps} steps a run, median of {args.rounds} rounds")
    print(f"{'':20}{ours:>20}{peer:>14}{'ratio':>8}")
    for kind in ("learn", "VecEnv.step"):
        ratio = statistics.median(a / b for a, b in zip(rates[kind, ours], rates[kind, peer], strict=True))
        print(
            f"{kind + ' steps/s':20}{statistics.median(rates[kind, ours]):>20,.0f}"
            f"{statistics.median(rates[kind, peer]):>14,.0f}{ratio:>8.2f}"
        )


if __name__ == "__main__":
    main()
