"""Env-steps per second of tevrin_box2d's LunarLander and BipedalWalker
against Gymnasium's SyncVectorEnv over its own env: at N = 64 on one thread
(the batch itself, and make_vec's vector env over it), and the batches'
thread scaling at N = 256 on 1, 2 and 4 threads. Interleaved rounds, medians, and the ratio of
each round taken within that round, so that a shared machine's load moves
both sides of a ratio alike.

    python benchmarks/box2d_sweep.py [--rounds 5] [--steps 400]

Needs tevrin_box2d and the box2d extra (pybox2d, for Gymnasium's env).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import gymnasium
import numpy as np
import tevrin_box2d

import tevrin_gym  # noqa: F401  (registers tevrin/LunarLander-v3)

BATCHES = {
    "LunarLander-v3": tevrin_box2d.LunarLanderBatch,
    "LunarLanderContinuous-v3": tevrin_box2d.LunarLanderContinuousBatch,
    "BipedalWalker-v3": tevrin_box2d.BipedalWalkerBatch,
}


def actions_for(env_id: str, n: int, steps: int) -> np.ndarray:
    rng = np.random.default_rng(0)
    description = BATCHES[env_id].description
    if not description["discrete"]:
        return rng.uniform(-1, 1, size=(steps, n, description["action_size"])).astype(np.float32)
    return rng.integers(4, size=(steps, n)).astype(np.int64)


def time_batch(env_id: str, n: int, threads: int, steps: int) -> float:
    cls = BATCHES[env_id]
    batch = cls(n, num_threads=threads, max_episode_steps=cls.description["max_episode_steps"])
    batch.set_generators([np.random.default_rng(s) for s in range(n)])
    batch.reset()
    actions = actions_for(env_id, n, steps)
    start = time.perf_counter()
    for a in actions:
        batch.step(a)
    return n * steps / (time.perf_counter() - start)


def time_vector(make, env_id: str, n: int, steps: int) -> float:
    envs = make()
    envs.reset(seed=0)
    actions = actions_for(env_id, n, steps)
    start = time.perf_counter()
    for a in actions:
        envs.step(a)
    rate = n * steps / (time.perf_counter() - start)
    envs.close()
    return rate


def resident() -> int:
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmRSS")).split()[1]) * 1024


def resident_per_environment(side: str, n: int = 256, steps: int = 200) -> float:
    """Resident bytes each environment adds, after a reset and some steps:
    n lanes of a batch ("ours"), or n of Gymnasium's envs ("theirs"). Run in
    a fresh interpreter of its own (memory_per_environment)."""
    gymnasium.make("LunarLander-v3").reset(seed=0)  # the imports, before the first reading
    before = resident()
    if side == "ours":
        batch = tevrin_box2d.LunarLanderBatch(n, num_threads=1)
        batch.set_generators([np.random.default_rng(s) for s in range(n)])
        batch.reset()
        for _ in range(steps):
            batch.step(np.zeros(n, np.int64))
    else:
        envs = [gymnasium.make("LunarLander-v3") for _ in range(n)]
        for seed, env in enumerate(envs):
            env.reset(seed=seed)
        for _ in range(steps):
            for env in envs:
                env.step(0)
    return (resident() - before) / n


def memory_per_environment() -> tuple[float, float]:
    def measured(side: str) -> float:
        done = subprocess.run([sys.executable, __file__, "--memory", side], capture_output=True, text=True, check=True)
        return float(done.stdout.split()[-1])

    return measured("ours"), measured("theirs")


def import_envpool() -> Any:
    """envpool (the field's batched C++ engine, which has these ids), where
    the venv that runs this has it: `pip install envpool==1.2.5`; no
    dependency of the project. None, with a line saying so, where not."""
    try:
        import envpool
    except ImportError as missing:
        print(f"envpool is not installed ({missing}): its rows are left out")
        return None
    return envpool


def time_envpool(envpool: Any, env_id: str, n: int, threads: int, steps: int) -> float:
    envs = envpool.make_gymnasium(env_id, num_envs=n, batch_size=n, num_threads=threads, seed=0)
    envs.reset()
    actions = actions_for(env_id, n, steps)
    start = time.perf_counter()
    for a in actions:
        envs.step(a)
    rate = n * steps / (time.perf_counter() - start)
    envs.close()
    return rate


def box2d_runners(env_id: str, n: int, steps: int, envpool: Any = None) -> dict[str, Callable[[], float]]:
    def engine_vector() -> Any:
        return gymnasium.make_vec(f"tevrin/{env_id}", n, vectorization_mode="vector_entry_point", num_threads=1)

    def sync_vector() -> Any:
        return gymnasium.make_vec(env_id, n, vectorization_mode="sync")

    runners = {
        "batch, 1 thread": lambda: time_batch(env_id, n, 1, steps),
        "make_vec (engine), 1 thread": lambda: time_vector(engine_vector, env_id, n, steps),
        # A quarter of the steps: each costs some four times as much.
        "SyncVectorEnv (Gymnasium)": lambda: time_vector(sync_vector, env_id, n, steps // 4),
    }
    if envpool is not None:
        runners["envpool, 1 thread"] = lambda: time_envpool(envpool, env_id, n, 1, steps)
    return runners


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=400)
    parser.add_argument("--memory", choices=["ours", "theirs"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        print(resident_per_environment(args.memory))
        return
    cores = len(os.sched_getaffinity(0))
    print(f"cores usable: {cores}; load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    envpool = import_envpool()
    table = [
        "| id | N | runner | env-steps/s | x SyncVectorEnv (median of the rounds' ratios) |",
        "|---|---:|---|---:|---:|",
    ]
    for env_id in BATCHES:
        n = 64
        # BipedalWalker's step costs some four times LunarLander's.
        runners = box2d_runners(env_id, n, args.steps if env_id.startswith("Lunar") else args.steps // 4, envpool)
        rates: dict[str, list[float]] = {name: [] for name in runners}
        for _ in range(args.rounds):
            for name, run in runners.items():
                rates[name].append(run())
        base = rates["SyncVectorEnv (Gymnasium)"]
        for name, values in rates.items():
            ratio = statistics.median(v / b for v, b in zip(values, base, strict=True))
            table.append(f"| {env_id} | {n} | {name} | {statistics.median(values):,.0f} | {ratio:.2f} |")
    print(f"\nOne thread, medians of {args.rounds} interleaved rounds:\n")
    print("\n".join(table))
    n = 256
    counts = [k for k in (1, 2, 4) if k <= cores]
    print(f"\nThread scaling of the batches, medians of {args.rounds} interleaved rounds:\n")
    head = "| id | N | threads | env-steps/s | x one thread | of k x one thread |"
    rule = "|---|---:|---:|---:|---:|---:|"
    if envpool is not None:
        head, rule = head + " envpool, k threads | x envpool |", rule + "---:|---:|"
    print(head)
    print(rule)
    for env_id, steps in (("LunarLander-v3", args.steps // 2), ("BipedalWalker-v3", args.steps // 8)):
        scaling: dict[int, list[float]] = {k: [] for k in counts}
        peer: dict[int, list[float]] = {k: [] for k in counts}
        for _ in range(args.rounds):
            for k in counts:
                scaling[k].append(time_batch(env_id, n, k, steps))
                if envpool is not None:
                    peer[k].append(time_envpool(envpool, env_id, n, k, steps))
        for k in counts:
            ratio = statistics.median(v / b for v, b in zip(scaling[k], scaling[1], strict=True))
            rate = statistics.median(scaling[k])
            line = f"| {env_id} | {n} | {k} | {rate:,.0f} | {ratio:.2f} | {ratio / k:.2f} |"
            if envpool is not None:
                ahead = statistics.median(v / e for v, e in zip(scaling[k], peer[k], strict=True))
                line += f" {statistics.median(peer[k]):,.0f} | {ahead:.2f} |"
            print(line)

    ours, theirs = memory_per_environment()
    print("\nResident memory per environment (256 environments, after a reset and 200 steps):\n")
    print("| id | tevrin_box2d lane | Gymnasium's env |")
    print("|---|---:|---:|")
    print(f"| LunarLander-v3 | {ours / 1024:,.0f} KiB | {theirs / 1024:,.0f} KiB |")


if __name__ == "__main__":
    main()
