"""Trains PPO from Ray RLlib on tevrin/FirstEnv-v0, on one machine or a cluster.

    .venv/bin/python examples/rllib_ppo.py                                  # a local Ray instance
    .venv/bin/python examples/rllib_ppo.py --env-runners 4 --envs-per-runner 8
    .venv/bin/python examples/rllib_ppo.py --address HEAD:6379              # a running cluster

RLlib's env runners are actors that Ray places on the cluster's nodes; each one
makes its own environments from the id "tevrin_gym:tevrin/FirstEnv-v0" (the
module part imports tevrin_gym there, which registers the id), so no
environment is ever pickled or shipped. When the id has a native vector engine
registered, the runners step it in place of a loop of single environments.

Prints one line per training iteration and a summary that says how many env
steps each node sampled, and what it waits for before (a line every ten
seconds while it starts Ray and builds the env runners). Ray's and RLlib's own
log lines are kept to errors; one stays on standard error, Ray's
``core_worker.cc ... has constructor arguments in the object store and
max_restarts > 0``: RLlib makes its env runners restartable actors, and Ray
says that a restart would fail if it lost their arguments. It is a caution,
not a failure. Needs the ``rllib`` extra (Ray RLlib and PyTorch).
"""

# Where the type stubs are checked, the rllib extra is not installed: these
# imports then stay untyped rather than failing the check.
# mypy: disable-error-code="import-not-found, import-untyped"
# pyright: reportMissingImports=false

from __future__ import annotations

import argparse
import logging
import math
import os
import sys
import time
from collections.abc import Mapping
from contextlib import AbstractContextManager, nullcontext
from typing import Any

from _progress import announced

LOOPBACK_HOSTS = ("127.", "localhost", "[::1]", "::1")


def address_argument(argv: list[str]) -> str | None:
    """The value of --address in the command line, if there is one."""
    for index, arg in enumerate(argv):
        name, equals, value = arg.partition("=")
        if name == "--address":
            return value if equals else (argv[index + 1] if index + 1 < len(argv) else "")
    return None


# Ray reports usage statistics to its developers unless told not to; an
# example has no business sending anything off the machine.
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# A local instance (no --address) serves this machine alone, and so does a
# head on a loopback address: both stay on 127.0.0.1. Ray otherwise turns a
# loopback address into the machine's own, and with clusters "disabled" (a
# switch named for macOS and Windows, read when Ray is imported) it does not.
# Never with the address of another machine: the other machines of a real
# cluster must reach this driver.
importing: AbstractContextManager[None] = nullcontext()
if __name__ == "__main__":
    address = address_argument(sys.argv[1:])
    if address is None or address.startswith(LOOPBACK_HOSTS):
        os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
    # Importing Ray and RLlib (and PyTorch beneath) takes ten seconds and more.
    importing = announced("rllib_ppo: importing Ray RLlib")

with importing:
    import gymnasium
    import ray
    from ray.rllib.algorithms.ppo import PPOConfig

    import tevrin_gym

ENV = f"tevrin_gym:{tevrin_gym.ENV_ID}"

# The env runners import tevrin_gym on every node, but not this file: when it
# is imported as a module (by the tests, the benchmark), its callback must
# travel by value, as it does when the file runs as __main__.
if __name__ != "__main__":
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])

# The key under which every env runner adds up what it sampled, by node and
# by process: the per-node totals of the summary, and the evidence the tests
# read to see where samples came from.
SAMPLED_BY = "tevrin_sampled_by"


def count_samples(*, env_runner: Any, metrics_logger: Any, samples: list[Any], **_: Any) -> None:
    """RLlib ``on_sample_end`` callback: runs inside the env runner that sampled."""
    context = ray.get_runtime_context()
    steps = sum(len(episode) for episode in samples)
    metrics_logger.log_value((SAMPLED_BY, context.get_node_id(), str(os.getpid())), steps, reduce="sum")


def quiet_rllib() -> None:
    """Runs first in every Ray worker, the env runners too: RLlib's warnings
    about its own deprecated parts, which its modules still call, say
    nothing about this run. Errors still show."""
    for name in ("ray.rllib", "ray._common.deprecation"):
        logging.getLogger(name).setLevel(logging.ERROR)


def vectorize_mode(requested: str = "auto") -> str:
    """The ``gym_env_vectorize_mode`` for the env runners.

    "auto" takes the registered vector engine when there is one and falls back
    to Gymnasium's loop over single environments ("sync") otherwise.
    """
    if requested != "auto":
        return requested
    return "vector_entry_point" if gymnasium.spec(tevrin_gym.ENV_ID).vector_entry_point else "sync"


def ppo_config(
    *,
    env_runners: int,
    envs_per_runner: int,
    batch_size: int = 2000,
    minibatch_size: int = 500,
    epochs: int = 2,
    hidden: tuple[int, ...] = (32, 32),
    vectorize: str = "auto",
) -> PPOConfig:
    """PPO on the registered id, sized by the arguments.

    Each iteration samples ``batch_size`` env steps, split evenly over the
    runners and their environments, then trains on them.
    """
    fragment = max(1, math.ceil(batch_size / max(1, env_runners) / envs_per_runner))
    return (
        PPOConfig()
        .environment(ENV)
        .env_runners(
            num_env_runners=env_runners,
            num_envs_per_env_runner=envs_per_runner,
            rollout_fragment_length=fragment,
            gym_env_vectorize_mode=vectorize_mode(vectorize),
        )
        .training(
            train_batch_size_per_learner=batch_size,
            minibatch_size=min(minibatch_size, batch_size),
            num_epochs=epochs,
        )
        .rl_module(model_config={"fcnet_hiddens": list(hidden), "vf_share_layers": True})
        .callbacks(on_sample_end=count_samples)
    )


def sampled_by_runner(result: Mapping[str, Any]) -> dict[tuple[str, int], int]:
    """Env steps that each runner sampled in this iteration, by (node id, pid).

    RLlib keeps reporting a key once it has been logged: a runner that sampled
    nothing this time (one that died, say) shows as NaN, and is left out here.
    """
    by_node = result.get("env_runners", {}).get(SAMPLED_BY, {})
    return {
        (node, int(pid)): int(steps)
        for node, pids in by_node.items()
        for pid, steps in pids.items()
        if math.isfinite(steps) and steps > 0
    }


def progress_line(result: Mapping[str, Any]) -> str:
    runners = result["env_runners"]
    sampled = int(runners.get("num_env_steps_sampled", 0))
    seconds = result["time_this_iter_s"]
    mean_return = runners.get("episode_return_mean", math.nan)
    return (
        f"iter {result['training_iteration']:3d}  env steps {sampled:6d}"
        f"  ({int(runners.get('num_env_steps_sampled_lifetime', 0)):7d} total)"
        f"  {sampled / seconds:8.0f} env steps/s  mean return {mean_return:6.1f}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description="Trains PPO from Ray RLlib on tevrin/FirstEnv-v0.")
    parser.add_argument("--address", help="a running Ray cluster (HOST:PORT); without it a local one starts")
    parser.add_argument("--env-runners", type=int, default=2, help="env-runner actors (default 2)")
    parser.add_argument("--envs-per-runner", type=int, default=4, help="environments in each runner (default 4)")
    parser.add_argument("--iterations", type=int, default=5, help="training iterations (default 5)")
    parser.add_argument("--batch-size", type=int, default=2000, help="env steps sampled per iteration (default 2000)")
    parser.add_argument(
        "--vectorize",
        choices=["auto", "vector_entry_point", "sync"],
        default="auto",
        help="how each runner steps its environments: the registered vector engine, Gymnasium's loop, "
        "or the engine when there is one (default)",
    )
    args = parser.parse_args()

    # Ray's INFO lines and RLlib's deprecation warnings (its own modules call
    # deprecated parts of it) say nothing about this run; errors still show,
    # in the driver and in the env runners alike.
    quiet = {"logging_level": logging.ERROR, "runtime_env": {"worker_process_setup_hook": quiet_rllib}}
    if args.address:
        with announced(f"connecting to the Ray cluster at {args.address}"):
            ray.init(address=args.address, **quiet)
    else:
        # A new instance, even when one already runs here. One logical CPU per
        # runner and one for this driver, which also runs the learner, even on
        # a smaller machine: the runners then share cores.
        with announced("starting a local Ray instance on 127.0.0.1"):
            ray.init(address="local", num_cpus=max(os.cpu_count() or 1, args.env_runners + 1), **quiet)
    quiet_rllib()

    config = ppo_config(
        env_runners=args.env_runners,
        envs_per_runner=args.envs_per_runner,
        batch_size=args.batch_size,
        vectorize=args.vectorize,
    )
    nodes = sum(1 for node in ray.nodes() if node["Alive"])
    print(
        f"PPO on {ENV}: {args.env_runners} env runners x {args.envs_per_runner} envs "
        f"({config.gym_env_vectorize_mode}), {nodes} node(s)",
        flush=True,
    )
    # Each env runner is a process that imports PyTorch and RLlib: seconds.
    with announced(f"building PPO: its learner and {args.env_runners} env runners"):
        algo = config.build_algo()
    totals: dict[str, int] = {}
    result: Mapping[str, Any] = {}
    started = time.perf_counter()
    try:
        for _ in range(args.iterations):
            result = algo.train()
            for (node, _pid), steps in sampled_by_runner(result).items():
                totals[node] = totals.get(node, 0) + steps
            print(progress_line(result), flush=True)
    finally:
        algo.stop()
    took = time.perf_counter() - started

    sampled = int(result["env_runners"]["num_env_steps_sampled_lifetime"])
    mean_return = result["env_runners"].get("episode_return_mean", math.nan)
    print(
        f"done: {args.iterations} iterations, {sampled} env steps in {took:.1f} s "
        f"({sampled / took:.0f} env steps/s with training), last mean return {mean_return:.1f}"
    )
    print("env steps by node: " + ", ".join(f"{node[:12]} {steps}" for node, steps in sorted(totals.items())))
    ray.shutdown()


if __name__ == "__main__":
    main()
