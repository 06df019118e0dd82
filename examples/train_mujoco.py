"""Trains stable-baselines3's SAC on tevrin/HalfCheetah-v5, the native engine's
MuJoCo environment, evaluates it, and runs the same training on Gymnasium's own
HalfCheetah-v5.

    .venv/bin/pip install torch==2.13.0 --index-url https://download.pytorch.org/whl/cpu
    .venv/bin/pip install '.[gym,train,mujoco]'
    .venv/bin/python examples/train_mujoco.py --steps 20000 --num-envs 1

The engine's run uses ``EngineVecEnv``, Gymnasium's ``DummyVecEnv`` over
``gymnasium.make("HalfCheetah-v5")``. Both start from the same seed with the
same settings, and the engine answers what Gymnasium answers bit for bit, so
the two runs learn the same policy: what differs is the time they take, and
the share of it spent in the environments. The defaults (20,000 steps, both
runs) took 5 min 17 s in one run here, on a shared machine at load 10 to 15,
and print a progress line every few seconds; they stay far from the 4800
that the environment's threshold asks (SAC takes about a million steps to
reach it). ``--engine-only`` skips the second run; ``--steps 2000`` (no
update of SAC's before its 10,000 learning-starts) took 10 s.
"""

from __future__ import annotations

import argparse

import torch  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3 import SAC  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.vec_env import VecMonitor  # type: ignore[import-not-found, unused-ignore]

from _training import Run, make_envs, print_runs, trained

ENV_ID = "HalfCheetah-v5"
# The engine's registration of it, which EngineVecEnv takes.
ENGINE_ID = f"tevrin/{ENV_ID}"


def train(engine: bool, args: argparse.Namespace) -> Run:
    timed = make_envs(engine, ENV_ID, args.num_envs, args.seed, ENGINE_ID)
    # SB3's episode statistics, for the progress line.
    envs = VecMonitor(timed)
    # The RL Zoo's settings for HalfCheetah: SB3's defaults, after 10,000
    # random steps.
    model = SAC("MlpPolicy", envs, seed=args.seed, device="cpu", learning_starts=args.learning_starts)
    return trained(
        model,
        envs,
        timed,
        engine=engine,
        steps=args.steps,
        evaluation=lambda: VecMonitor(make_envs(engine, ENV_ID, 1, args.seed + 1000, ENGINE_ID)),
        episodes=args.eval_episodes,
    )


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

    print_runs(runs, args.eval_episodes)


if __name__ == "__main__":
    main()
