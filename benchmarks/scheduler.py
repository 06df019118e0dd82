"""The engine's scheduler in figures: thread scaling, two batches stepped from
two Python threads, partial batches against sync mode, and callgrind counts
of the per-call paths.

    python benchmarks/scheduler.py threads     [--rounds R]   # k = 1, 2, 4
    python benchmarks/scheduler.py concurrent  [--rounds R]   # two batches, two threads, vs one
    python benchmarks/scheduler.py partial     [--rounds R]   # batch_size = N/2 vs sync
    python benchmarks/scheduler.py threshold                  # the threads a batch takes, by N
    python benchmarks/scheduler.py callgrind   [--build DIR --python DIR]

Every figure comes from interleaved rounds (each configuration once per
round, in turn) and is the median over the rounds, with the ratios taken
within each round: a shared machine's load moves every configuration of a
round alike. It prints the machine's usable cores and load average before
and after. It imports the engine as the environment has it (PYTHONPATH=
build/dev:python for a dev build). MuJoCo rows need the mujoco extra.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def cores() -> int:
    return len(os.sched_getaffinity(0))


def load() -> str:
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def batch_class(env_id: str):
    name = env_id.split("-v")[0] + "Batch"
    import tevrin_classic

    if hasattr(tevrin_classic, name):
        return getattr(tevrin_classic, name)
    import tevrin_mujoco

    return getattr(tevrin_mujoco, name)


def seeded_batch(env_id: str, n: int, threads: int):
    batch = batch_class(env_id)(n, max_episode_steps=1000, num_threads=threads)
    batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(0).spawn(n)])
    batch.reset()
    return batch


def actions_of(batch, n: int, rng):
    description = type(batch).description
    if description.get("discrete"):
        return rng.integers(description["action_count"], size=n)
    layout = getattr(batch, "layout", None)
    width = layout["action_size"] if layout else description["action_size"]
    return rng.uniform(-0.4, 0.4, size=(n, width))


def steps_per_second(batch, n: int, seconds: float) -> float:
    rng = np.random.default_rng(1)
    actions = actions_of(batch, n, rng)
    batch.step(actions)
    steps, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        batch.step(actions)
        steps += 1
    return steps * n / elapsed


def interleaved(configs: dict, rounds: int) -> dict:
    """Each config's callable once per round, in turn; the figures by config."""
    figures: dict = {key: [] for key in configs}
    for _ in range(rounds):
        for key, run in configs.items():
            figures[key].append(run())
    return figures


def header(what: str) -> None:
    print(f"== {what}: {cores()} usable cores, load average {load()} (1/5/15 min)")


def threads_table(rounds: int, seconds: float) -> None:
    header("thread scaling")
    cases = [("CartPole-v1", 4096), ("CartPole-v1", 16384), ("Pendulum-v1", 4096), ("Acrobot-v1", 4096)]
    if mujoco_available():
        cases += [("Hopper-v5", 64), ("HalfCheetah-v5", 64), ("Humanoid-v5", 64)]
    print(f"{'env':16} {'N':>6} {'k=1 steps/s':>13} {'k=2':>8} {'k=4':>8} {'k=2/(2*k1)':>11} {'k=4/(4*k1)':>11}")
    for env_id, n in cases:
        batches = {k: seeded_batch(env_id, n, k) for k in (1, 2, 4)}
        figures = interleaved(
            {k: (lambda b=b, n=n: steps_per_second(b, n, seconds)) for k, b in batches.items()}, rounds
        )
        one = statistics.median(figures[1])
        eff = {k: statistics.median(f / o / k for f, o in zip(figures[k], figures[1], strict=True)) for k in (2, 4)}
        print(
            f"{env_id:16} {n:>6} {one:>13,.0f} {statistics.median(figures[2]) / one:>7.2f}x "
            f"{statistics.median(figures[4]) / one:>7.2f}x {eff[2]:>11.2f} {eff[4]:>11.2f}"
        )
    print(f"   load average after: {load()}")


def together(batches: list, n: int, seconds: float) -> float:
    """Env-steps per second of all `batches`, each stepped by a thread of its own."""
    results = [0.0] * len(batches)
    start = threading.Barrier(len(batches))

    def work(k: int) -> None:
        start.wait()
        results[k] = steps_per_second(batches[k], n, seconds)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(results)


def concurrent_table(rounds: int, seconds: float) -> None:
    header("two batches from two Python threads")
    cases = [("CartPole-v1", 8192, 2), ("CartPole-v1", 65536, 4)]
    if mujoco_available():
        cases += [("Hopper-v5", 16, 2), ("Hopper-v5", 64, 4), ("HalfCheetah-v5", 64, 4)]
    print(f"{'env':16} {'N':>6} {'threads each':>12} {'one alone':>13} {'two at once':>13} {'ratio':>7}")
    for env_id, n, k in cases:
        a, b = seeded_batch(env_id, n, k), seeded_batch(env_id, n, k)
        figures = interleaved(
            {
                "one": lambda a=a, n=n: steps_per_second(a, n, seconds),
                "two": lambda a=a, b=b, n=n: together([a, b], n, seconds),
            },
            rounds,
        )
        ratio = statistics.median(t / o for t, o in zip(figures["two"], figures["one"], strict=True))
        print(
            f"{env_id:16} {n:>6} {k:>12} {statistics.median(figures['one']):>13,.0f} "
            f"{statistics.median(figures['two']):>13,.0f} {ratio:>6.2f}x"
        )
    print(f"   load average after: {load()}")


def vector_env(env_id: str, n: int, threads: int, batch_size: int | None):
    import gymnasium

    import tevrin_gym  # noqa: F401

    kwargs = {} if batch_size is None else {"batch_size": batch_size}
    return gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}", n, vectorization_mode="vector_entry_point", num_threads=threads, **kwargs
    )


def sync_rate(envs, n: int, seconds: float) -> float:
    rng = np.random.default_rng(2)
    actions = rng.uniform(-0.4, 0.4, size=(n, envs.single_action_space.shape[0]))
    envs.reset(seed=0)
    steps, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        envs.step(actions)
        steps += n
    return steps / elapsed


def partial_rate(envs, batch_size: int, seconds: float) -> float:
    rng = np.random.default_rng(2)
    actions = rng.uniform(-0.4, 0.4, size=(batch_size, envs.single_action_space.shape[0]))
    envs.async_reset(seed=0)
    steps, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        _, _, _, _, infos = envs.recv()
        envs.send(actions, infos["env_id"])
        steps += batch_size
    envs.unwrapped._batch.settle()
    return steps / elapsed


def envpool_or_none():
    """envpool (the field's batched C++ engine), where the venv that runs this
    has it: `pip install envpool==1.2.5`, no dependency of the project."""
    try:
        import envpool
    except ImportError as missing:
        print(f"   envpool is not installed ({missing}): its columns are left out")
        return None
    return envpool


def envpool_env(envpool, env_id: str, n: int, threads: int, batch_size: int):
    return envpool.make_gymnasium(env_id, num_envs=n, batch_size=batch_size, num_threads=threads, seed=0)


def envpool_sync_rate(envs, n: int, seconds: float) -> float:
    rng = np.random.default_rng(2)
    actions = rng.uniform(-0.4, 0.4, size=(n, envs.action_space.shape[0]))
    envs.reset()
    steps, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        envs.step(actions)
        steps += n
    return steps / elapsed


def envpool_partial_rate(envs, batch_size: int, seconds: float) -> float:
    rng = np.random.default_rng(2)
    actions = rng.uniform(-0.4, 0.4, size=(batch_size, envs.action_space.shape[0]))
    envs.async_reset()
    steps, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        *_, infos = envs.recv()
        envs.send(actions, infos["env_id"])
        steps += batch_size
    for _ in range(2):  # every environment is in flight again: both halves back
        envs.recv()
    return steps / elapsed


def partial_table(rounds: int, seconds: float) -> None:
    header("partial batches (batch_size = N/2) against sync mode, through make_vec, beside envpool's")
    if not mujoco_available():
        print("   (needs the mujoco extra)")
        return
    envpool = envpool_or_none()
    columns = f"{'env':14} {'N':>5} {'threads':>7} {'sync steps/s':>13} {'partial':>13} {'ratio':>7}"
    if envpool is not None:
        columns += f" {'envpool sync':>13} {'envpool async':>13} {'ours/async':>10}"
    print(columns)
    for env_id in ("Hopper-v5", "Humanoid-v5"):
        for n in (64, 256):
            for k in sorted({2, 4, cores()}):
                envs = {"sync": vector_env(env_id, n, k, None), "partial": vector_env(env_id, n, k, n // 2)}
                runners = {
                    "sync": lambda s=envs["sync"], n=n: sync_rate(s, n, seconds),
                    "partial": lambda p=envs["partial"], n=n: partial_rate(p, n // 2, seconds),
                }
                if envpool is not None:
                    envs["envpool sync"] = envpool_env(envpool, env_id, n, k, n)
                    envs["envpool async"] = envpool_env(envpool, env_id, n, k, n // 2)
                    runners["envpool sync"] = lambda e=envs["envpool sync"], n=n: envpool_sync_rate(e, n, seconds)
                    runners["envpool async"] = lambda e=envs["envpool async"], n=n: envpool_partial_rate(
                        e, n // 2, seconds
                    )
                figures = interleaved(runners, rounds)

                def ratio(a: str, b: str, figures: dict = figures) -> float:
                    return statistics.median(x / y for x, y in zip(figures[a], figures[b], strict=True))

                line = (
                    f"{env_id:14} {n:>5} {k:>7} {statistics.median(figures['sync']):>13,.0f} "
                    f"{statistics.median(figures['partial']):>13,.0f} {ratio('partial', 'sync'):>6.2f}x"
                )
                if envpool is not None:
                    line += (
                        f" {statistics.median(figures['envpool sync']):>13,.0f}"
                        f" {statistics.median(figures['envpool async']):>13,.0f}"
                        f" {ratio('partial', 'envpool async'):>9.2f}x"
                    )
                print(line, flush=True)
                for env in envs.values():
                    env.close()
    print(f"   load average after: {load()}")


def threshold_table() -> None:
    header("threads a classic batch's step takes, from its measured lane cost")
    import tevrin_classic  # noqa: F401

    print(f"{'env':14} {'N':>6} {'lane ns':>8} {'threads worth':>13}")
    for env_id in ("CartPole-v1", "Pendulum-v1", "Acrobot-v1"):
        for n in (512, 1024, 2048, 4096):
            batch = seeded_batch(env_id, n, cores())
            steps_per_second(batch, n, 0.3)
            cost = batch.lane_cost_ns
            print(f"{env_id:14} {n:>6} {cost:>8.1f} {max(1, min(cores(), int(n * cost / 12000.0))):>13}")


def mujoco_available() -> bool:
    try:
        import tevrin_mujoco  # noqa: F401
    except ImportError:
        return False
    return True


CALLGRIND_CASES = {
    "CartPoleBatch(64).step": "cartpole",
    "HalfCheetahBatch(64, num_threads=1).step": "halfcheetah",
    "gym.make('tevrin/CartPole-v1').step": "gym",
}


def callgrind_driver(case: str, steps: int) -> None:
    if case == "gym":
        import gymnasium

        import tevrin_gym  # noqa: F401

        env = gymnasium.make("tevrin_gym:tevrin/CartPole-v1")
        env.reset(seed=0)
        step = env.step
        for _ in range(steps):
            _, _, terminated, truncated, _ = step(0)
            if terminated or truncated:
                env.reset()
        return
    env_id, threads = ("CartPole-v1", None) if case == "cartpole" else ("HalfCheetah-v5", 1)
    batch = batch_class(env_id)(64, max_episode_steps=1000, num_threads=threads or cores())
    batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in np.random.SeedSequence(0).spawn(64)])
    batch.reset()
    actions = actions_of(batch, 64, np.random.default_rng(0))
    step = batch.step
    for _ in range(steps):
        step(actions)


def callgrind_table(build: str | None, python_dir: str | None, steps: int) -> None:
    from instructions import count_instructions

    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build, python_dir or str(HERE.parent / "python")])
    print(f"== instructions per call (callgrind, {steps} calls less none), PYTHONPATH={env.get('PYTHONPATH', '')}")
    with tempfile.TemporaryDirectory() as scratch:
        for label, case in CALLGRIND_CASES.items():
            if case == "halfcheetah" and not mujoco_available():
                continue
            counts = []
            if case == "halfcheetah" and not os.environ.get("TEVRIN_CALLGRIND_MUJOCO"):
                # valgrind stops at an instruction of libmujoco's that it does
                # not know (mujoco 4.2.0's wheel, this machine's valgrind).
                print(f"{label:44} {'not counted: valgrind cannot run libmujoco here':>12}")
                continue
            for calls in (steps, 0):
                command = [sys.executable, __file__, "--callgrind-driver", case, str(calls)]
                old = os.environ.copy()
                os.environ.clear()
                os.environ.update(env)
                try:
                    counts.append(count_instructions(command, Path(scratch) / f"{case}.{calls}.out"))
                finally:
                    os.environ.clear()
                    os.environ.update(old)
            print(f"{label:44} {(counts[0] - counts[1]) / steps:>12,.0f}")


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--callgrind-driver":
        callgrind_driver(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["threads", "concurrent", "partial", "threshold", "callgrind", "all"])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.5, help="each configuration's time in a round")
    parser.add_argument("--build", help="callgrind: the build folder to import the modules from")
    parser.add_argument("--python", help="callgrind: the python/ folder to import tevrin_gym from")
    parser.add_argument("--calls", type=int, default=2000, help="callgrind: calls counted")
    args = parser.parse_args()
    if args.what in ("threads", "all"):
        threads_table(args.rounds, args.seconds)
    if args.what in ("concurrent", "all"):
        concurrent_table(args.rounds, args.seconds)
    if args.what in ("partial", "all"):
        partial_table(args.rounds, args.seconds)
    if args.what in ("threshold", "all"):
        threshold_table()
    if args.what in ("callgrind", "all"):
        callgrind_table(args.build, args.python, args.calls)


if __name__ == "__main__":
    main()
