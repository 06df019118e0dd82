"""Steps per second of the toy-text environments: make_vec of the tevrin ids
(the engine, one thread and all the cores this process may use) against
Gymnasium's SyncVectorEnv over its own environments, in interleaved rounds.

    python benchmarks/toy_text_sweep.py [--num-envs 512] [--rounds 5] [--seconds 0.3] [--ids FrozenLake-v1 ...]

Run it where tevrin_gym and tevrin_toy_text import (the installed package, or
PYTHONPATH=build/dev:python after scripts/dev-test.sh). Each round times every
runner once, for about --seconds each; the table gives each runner's median
rate and the median over rounds of the engine's ratio to SyncVectorEnv, taken
within each round, so that a busy machine slows both sides of a ratio alike.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable

import gymnasium
import numpy as np

import tevrin_gym

DEFAULT_IDS = [i for i in tevrin_gym.TOY_TEXT_IDS if i in gymnasium.envs.registry]


def runner(env_id: str, num_envs: int, kind: str) -> Callable[[int], None]:
    if kind == "SyncVectorEnv":
        envs = gymnasium.make_vec(env_id, num_envs=num_envs, vectorization_mode="sync")
    else:
        threads = 1 if kind == "engine, 1 thread" else len(os.sched_getaffinity(0))
        envs = gymnasium.make_vec(
            f"tevrin/{env_id}", num_envs=num_envs, vectorization_mode="vector_entry_point", num_threads=threads
        )
    envs.reset(seed=0)
    rng = np.random.default_rng(0)
    batches = [rng.integers(envs.single_action_space.n, size=num_envs) for _ in range(8)]

    def run(steps: int) -> None:
        for k in range(steps):
            envs.step(batches[k & 7])

    return run


def timed(run: Callable[[int], None], seconds: float) -> float:
    """Steps per second of one runner, over about `seconds`."""
    steps = 1
    while True:
        start = time.perf_counter()
        run(steps)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps / elapsed
        steps = max(steps * 2, int(steps * seconds / max(elapsed, 1e-9)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--num-envs", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.3)
    parser.add_argument("--ids", nargs="*", default=DEFAULT_IDS)
    args = parser.parse_args()
    kinds = ["SyncVectorEnv", "engine, 1 thread", "engine, all threads"]
    cores = len(os.sched_getaffinity(0))
    print(
        f"N = {args.num_envs}, {args.rounds} interleaved rounds, {cores} cores usable, "
        f"load average {os.getloadavg()[0]:.1f}, Gymnasium {gymnasium.__version__}"
    )
    print()
    print("| id | SyncVectorEnv env-steps/s | engine 1 thread | engine all threads | ratio 1 thread | ratio all |")
    print("|---|---|---|---|---|---|")
    for env_id in args.ids:
        runners = {kind: runner(env_id, args.num_envs, kind) for kind in kinds}
        rates: dict[str, list[float]] = {kind: [] for kind in kinds}
        for _ in range(args.rounds):
            for kind in kinds:
                rates[kind].append(timed(runners[kind], args.seconds) * args.num_envs)
        ratio = {
            kind: statistics.median(r / s for r, s in zip(rates[kind], rates["SyncVectorEnv"], strict=True))
            for kind in kinds[1:]
        }
        medians = {kind: statistics.median(rates[kind]) for kind in kinds}
        print(
            f"| {env_id} | {medians['SyncVectorEnv']:,.0f} | {medians['engine, 1 thread']:,.0f} | "
            f"{medians['engine, all threads']:,.0f} | {ratio['engine, 1 thread']:.0f}x | "
            f"{ratio['engine, all threads']:.0f}x |"
        )


if __name__ == "__main__":
    main()
