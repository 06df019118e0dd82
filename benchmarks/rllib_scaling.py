"""Sampled env steps per second of RLlib's PPO env runners on tevrin/FirstEnv-v0,
with 1, 2 and 4 runners, each stepping the native vector engine or Gymnasium's
loop over single environments (the adapter).

    python benchmarks/rllib_scaling.py [--runners 1 2 4] [--envs-per-runner 8]
                                       [--steps 4000] [--rounds 5]

Starts a local Ray instance on 127.0.0.1 with a logical CPU for every runner,
builds one PPO algorithm per configuration up front (all runners warmed up by a
first sample), then measures in interleaved rounds: within a round each
configuration in turn has all its runners sample ``--steps`` env steps at
once, with the policy's forward pass as in training, and the wall time from
the request to the last runner's answer gives env steps per second. No
training step runs: this is the sampling side alone. The clock of a shared
machine swings within seconds, so the table gives the median of the rounds and,
beside it, the median of each round's ratio to the one-runner adapter of the
same round. Needs the rllib extra.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

# Before Ray is imported (see examples/rllib_ppo.py): loopback only, nothing
# sent off the machine.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

import ray  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import rllib_ppo  # noqa: E402

ENGINES = {"vector engine": "vector_entry_point", "adapter": "sync"}


def sample_round(algo, steps: int) -> tuple[int, float]:
    """All runners of ``algo`` sample ``steps`` env steps at once: (steps, seconds)."""
    started = time.perf_counter()
    counts = algo.env_runner_group.foreach_env_runner(
        lambda runner: sum(len(episode) for episode in runner.sample(num_timesteps=steps)),
        local_env_runner=False,
    )
    return sum(counts), time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description="Sampled env steps/s of RLlib env runners on tevrin/FirstEnv-v0.")
    parser.add_argument("--runners", type=int, nargs="+", default=[1, 2, 4], help="env-runner counts (default 1 2 4)")
    parser.add_argument("--envs-per-runner", type=int, default=8, help="environments in each runner (default 8)")
    parser.add_argument("--steps", type=int, default=4000, help="env steps each runner samples a round (default 4000)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    args = parser.parse_args()

    engines = dict(ENGINES)
    if rllib_ppo.vectorize_mode() != "vector_entry_point":
        print("no vector engine registered for the id: the adapter alone")
        del engines["vector engine"]

    ray.init(address="local", num_cpus=max(os.cpu_count() or 1, max(args.runners) + 1), include_dashboard=False)
    configs = [(engine, runners) for engine in engines for runners in args.runners]
    algos = {}
    try:
        for engine, runners in configs:
            config = rllib_ppo.ppo_config(
                env_runners=runners,
                envs_per_runner=args.envs_per_runner,
                batch_size=args.steps * runners,
                vectorize=engines[engine],
            )
            algos[engine, runners] = algo = config.build_algo()
            sample_round(algo, args.steps)  # first reset, first forward pass
        rates: dict[tuple[str, int], list[float]] = {key: [] for key in configs}
        ratios: dict[tuple[str, int], list[float]] = {key: [] for key in configs}
        reference = ("adapter", args.runners[0])
        for _ in range(args.rounds):
            this_round = {}
            for key in configs:
                steps, seconds = sample_round(algos[key], args.steps)
                this_round[key] = steps / seconds
                rates[key].append(steps / seconds)
            for key in configs:
                ratios[key].append(this_round[key] / this_round[reference])
    finally:
        for algo in algos.values():
            algo.stop()
        ray.shutdown()

    print(
        f"\nRLlib {ray.__version__}, PPO env runners sampling tevrin/FirstEnv-v0, "
        f"{args.envs_per_runner} envs per runner, {args.steps} env steps per runner a round, "
        f"median of {args.rounds} rounds, {os.cpu_count()} CPUs\n"
    )
    print(f"| environments | env runners | env steps/s | vs {reference[1]} runner(s), adapter |")
    print("| --- | ---: | ---: | ---: |")
    for engine, runners in configs:
        rate = statistics.median(rates[engine, runners])
        ratio = statistics.median(ratios[engine, runners])
        print(f"| {engine} | {runners} | {rate:,.0f} | {ratio:.2f}x |")


if __name__ == "__main__":
    main()
