"""Cost per environment step of N FirstEnvs stepped together, N = 1 … 65536,
in one process, and PPO's environment steps per second on each vector env.

    python benchmarks/vector_sweep.py [--rounds R] [--seconds S] [--quick] [--no-ppo] [--refresh-chart]
    python benchmarks/vector_sweep.py --callgrind [N ...]

Needs the project installed with the gym and train extras (or the build on
PYTHONPATH: PYTHONPATH=build/dev:python), NumPy and matplotlib; stable-baselines3
and torch for the PPO part. Runners, each stepping N environments once per call:

- engine: tevrin_vector.FirstEnvBatch.step over an int64 action array;
- engine, GIL released: the same with the interpreter lock released in the step;
- engine, 2 threads: two batches of N/2, each stepped by its own thread, both
  threads meeting at a barrier after every step;
- make_vec: the engine through gym.make_vec(..., vectorization_mode="vector_entry_point"),
  with fresh result arrays each step (copy=True, the default) and with views (copy=False);
- SyncVectorEnv and AsyncVectorEnv (N <= 64) over the adapter, through make_vec;
- Python loop: N tevrin_envs.FirstEnv objects, step() each;
- NumPy add: np.add(sums, actions, out=sums) over float32, the lower bound;
- gym.make (N = 1 only): the single adapter as gym.make gives it.

Rounds are interleaved: within a round every runner runs at every N, in
turn, each for about S seconds; the figures are the medians over rounds, the
ratios the medians of per-round ratios. Prints the table (also as Markdown) and
writes a log-log chart to build/vector_sweep.png; --refresh-chart writes
docs/results/vector_sweep.png instead, the chart of docs/binding-layer.md
(docs/figures.py vector_sweep writes it there too, beside its table).

--callgrind counts instructions instead of timing, for the small batches where
wall time swings most: the instructions of one step of make_vec (copy=True and
copy=False) at each N given (default 1), and of gym.make's single adapter,
each an interpreter run of 20,000 steps under valgrind less one of none.
"""

from __future__ import annotations

import os

# NumPy's OpenBLAS starts a pool of threads that spin for work on import; on a
# busy machine they take cores from the loops being timed, and no runner here
# calls BLAS. PyTorch, for the PPO part, has its own thread setting (1, below).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import itertools  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

import tevrin_envs  # noqa: E402
import tevrin_gym  # noqa: E402
import tevrin_vector  # noqa: E402
from instructions import count_instructions  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
COMMITTED_CHART = ROOT / "docs" / "results" / "vector_sweep.png"
ENV = f"tevrin_gym:{tevrin_gym.ENV_ID}"
SIZES = [1, 8, 64, 512, 4096, 65536]
ASYNC_LIMIT = 64


def actions_for(n: int) -> np.ndarray:
    # Index 2 of Discrete(3) applies +1: the sums grow by one a step.
    return np.full(n, 2, dtype=np.int64)


class Runner:
    """One way of stepping N environments; `step` does it once."""

    def __init__(self, label: str, step, close=None, per_call: int = 1) -> None:
        self.label, self.step, self.close, self.per_call = label, step, close, per_call


def engine(n: int, release_gil_at: int) -> Runner:
    batch = tevrin_vector.FirstEnvBatch(n, low=0, high=2, offset=-1, release_gil_at=release_gil_at)
    actions = actions_for(n)
    step = batch.step
    return Runner("", lambda: step(actions))


def engine_two_threads(n: int) -> Runner:
    halves = [tevrin_vector.FirstEnvBatch(n // 2, low=0, high=2, offset=-1, release_gil_at=1) for _ in range(2)]
    actions = actions_for(n // 2)
    start, finish = threading.Barrier(2), threading.Barrier(2)
    stop = [False]

    def worker() -> None:
        step = halves[1].step
        while True:
            start.wait()
            if stop[0]:
                return
            step(actions)
            finish.wait()

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    own = halves[0].step

    def step() -> None:
        start.wait()
        own(actions)
        finish.wait()

    def close() -> None:
        stop[0] = True
        start.wait()
        thread.join()

    return Runner("", step, close)


def vector_env(n: int, mode: str, **kwargs) -> Runner:
    envs = gym.make_vec(ENV, num_envs=n, vectorization_mode=mode, **kwargs)
    envs.reset(seed=0)
    actions = actions_for(n)
    step = envs.step
    return Runner("", lambda: step(actions), envs.close)


def python_loop(n: int) -> Runner:
    steps = [tevrin_envs.FirstEnv().step for _ in range(n)]
    actions = [1] * n

    def step() -> None:
        for env_step, action in zip(steps, actions, strict=True):
            env_step(action)

    return Runner("", step)


def numpy_add(n: int) -> Runner:
    sums = np.zeros(n, dtype=np.float32)
    addend = np.ones(n, dtype=np.float32)
    add = np.add
    return Runner("", lambda: add(sums, addend, out=sums))


def single_adapter() -> Runner:
    env = gym.make(ENV)
    env.reset(seed=0)
    step = env.step
    # The time limit truncates after 200 steps; stepping on past it is what
    # a loop without resets does, and costs the same.
    return Runner("", lambda: step(2), env.close)


LABELS = [
    "engine",
    "engine, GIL released",
    "engine, 2 threads",
    "make_vec (engine)",
    "make_vec (engine), copy=False",
    "SyncVectorEnv",
    "AsyncVectorEnv",
    "Python loop of FirstEnv.step",
    "NumPy float32 add",
    "gym.make (single adapter)",
]


def runners_for(n: int) -> dict[str, Runner]:
    made = {
        "engine": engine(n, 0),
        "engine, GIL released": engine(n, 1),
        "make_vec (engine)": vector_env(n, "vector_entry_point"),
        "make_vec (engine), copy=False": vector_env(n, "vector_entry_point", copy=False),
        "SyncVectorEnv": vector_env(n, "sync"),
        "Python loop of FirstEnv.step": python_loop(n),
        "NumPy float32 add": numpy_add(n),
    }
    if n >= 2:
        made["engine, 2 threads"] = engine_two_threads(n)
    if n <= ASYNC_LIMIT:
        made["AsyncVectorEnv"] = vector_env(n, "async")
    if n == 1:
        made["gym.make (single adapter)"] = single_adapter()
    return made


def calibrate(step, seconds: float) -> int:
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            step()
        took = time.perf_counter() - start
        if took > seconds / 4 or calls >= 1 << 22:
            return max(1, int(calls * seconds / max(took, 1e-9)))
        calls *= 4


def timed(step, calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        step()
    return time.perf_counter_ns() - start


def sweep(sizes, rounds: int, seconds: float):
    """{n: {label: median ns per environment step}}, and the per-round ratios."""
    setups = {n: runners_for(n) for n in sizes}
    calls = {n: {label: calibrate(r.step, seconds) for label, r in made.items()} for n, made in setups.items()}
    costs: dict[int, dict[str, list[float]]] = {n: {label: [] for label in made} for n, made in setups.items()}
    ratios: dict[str, list[float]] = {"engine / NumPy add at 4096": [], "SyncVectorEnv / make_vec at 512": []}
    ratios["make_vec / gym.make at 1"] = []
    ratios["make_vec copy=False / gym.make at 1"] = []
    for _ in range(rounds):
        for n, made in setups.items():
            this_round = {}
            for label, runner in made.items():
                this_round[label] = timed(runner.step, calls[n][label]) / calls[n][label] / n
                costs[n][label].append(this_round[label])
            if n == 4096:
                ratios["engine / NumPy add at 4096"].append(this_round["engine"] / this_round["NumPy float32 add"])
            if n == 512:
                ratios["SyncVectorEnv / make_vec at 512"].append(
                    this_round["SyncVectorEnv"] / this_round["make_vec (engine)"]
                )
            if n == 1:
                for label, name in (
                    ("make_vec (engine)", "make_vec"),
                    ("make_vec (engine), copy=False", "make_vec copy=False"),
                ):
                    ratios[f"{name} / gym.make at 1"].append(
                        this_round[label] / this_round["gym.make (single adapter)"]
                    )
    for made in setups.values():
        for runner in made.values():
            if runner.close:
                runner.close()
    table = {
        n: {label: statistics.median(values) for label, values in by_label.items()} for n, by_label in costs.items()
    }
    return table, {name: statistics.median(values) for name, values in ratios.items() if values}


def threads_check(sizes, rounds: int, seconds: float) -> None:
    """Past the sweep: does splitting a batch over two threads pay for a
    large enough N? One engine of N lanes against two of N/2, each stepped by
    its own thread with the lock released, meeting after every step."""
    print("\none batch against two halves on two threads (ns per environment step, median over rounds)")
    for n in sizes:
        runners = {"one thread": engine(n, 0), "two threads": engine_two_threads(n)}
        calls = {label: calibrate(r.step, seconds) for label, r in runners.items()}
        costs: dict[str, list[float]] = {label: [] for label in runners}
        for _ in range(rounds):
            for label, runner in runners.items():
                costs[label].append(timed(runner.step, calls[label]) / calls[label] / n)
        for runner in runners.values():
            if runner.close:
                runner.close()
        one, two = (statistics.median(costs[label]) for label in runners)
        print(f"  N = {n:>8}: one thread {cell(one):>10}, two threads {cell(two):>10}, ratio {two / one:.2f}")


def cell(ns: float | None) -> str:
    if ns is None:
        return "—"
    if ns >= 1000:
        return f"{ns / 1000:.2f} µs"
    return f"{ns:.2f} ns"


def print_tables(table, sizes) -> None:
    labels = [label for label in LABELS if any(label in table[n] for n in sizes)]
    width = max(len(label) for label in labels)
    print(f"\ncost per environment step (median over rounds)\n{'N':>{width}} " + "".join(f"{n:>12}" for n in sizes))
    for label in labels:
        print(f"{label:>{width}} " + "".join(f"{cell(table[n].get(label)):>12}" for n in sizes))
    print("\n| runner | " + " | ".join(f"N = {n}" for n in sizes) + " |")
    print("|---|" + "---:|" * len(sizes))
    for label in labels:
        print(f"| {label} | " + " | ".join(cell(table[n].get(label)) for n in sizes) + " |")


def chart(table, sizes, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(10, 5))
    for label in LABELS:
        points = [(n, table[n][label]) for n in sizes if label in table[n]]
        if not points:
            continue
        xs, ys = zip(*points, strict=True)
        ax.plot(xs, ys, marker="o", linestyle="-" if len(points) > 1 else "none", label=label)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("environments stepped together (N)")
    ax.set_ylabel("ns per environment step")
    ax.set_title("FirstEnv: cost per environment step, one process")
    ax.grid(True, which="both", alpha=0.3)
    # Beside the plot, not over it: the lines fill the whole frame.
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"chart: {path}")


def ppo_rates(sizes, timesteps_per_env: int) -> dict[tuple[str, int], float]:
    """Environment steps per second during PPO.learn, by vector env and N."""
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv

    from tevrin_gym.sb3 import FirstEnvVecEnv

    torch.set_num_threads(1)

    def make_one():
        return gym.make(tevrin_gym.ENV_ID)

    makers = {
        "FirstEnvVecEnv (engine)": lambda n: FirstEnvVecEnv(n),
        "DummyVecEnv": lambda n: DummyVecEnv([make_one] * n),
        "SubprocVecEnv": lambda n: SubprocVecEnv([make_one] * n),
    }
    rates = {}
    for n in sizes:
        for label, make in makers.items():
            env = make(n)
            model = PPO("MlpPolicy", env, n_steps=256, batch_size=256, n_epochs=4, seed=0, device="cpu")
            total = n * timesteps_per_env
            start = time.perf_counter()
            model.learn(total_timesteps=total)
            rates[(label, n)] = model.num_timesteps / (time.perf_counter() - start)
            env.close()
            print(f"PPO {label:>24}, {n:>3} envs: {rates[(label, n)]:>10.0f} env steps/s", flush=True)
    return rates


CALLGRIND_STEPS = 20000


def callgrind_driver(which: str, n: int, steps: int) -> None:
    """Runs inside valgrind: one loop of steps, nothing else that depends on `steps`."""
    if which == "gym.make":
        env = gym.make(ENV)
        env.reset(seed=0)
        step, action = env.step, 2
    else:
        env = gym.make_vec(ENV, num_envs=n, vectorization_mode="vector_entry_point", copy=which == "make_vec")
        env.reset(seed=0)
        step, action = env.step, actions_for(n)
    for _ in itertools.repeat(None, steps):
        step(action)


def callgrind_count(which: str, n: int, steps: int, scratch: Path) -> int:
    out = scratch / f"{which}-{n}-{steps}.out"
    return count_instructions([sys.executable, __file__, "--callgrind-driver", which, str(n), str(steps)], out)


def callgrind_table(sizes: list[int]) -> None:
    import tempfile
    from concurrent.futures import ThreadPoolExecutor

    runs = [("gym.make", 1)] + [(which, n) for n in sizes for which in ("make_vec", "make_vec copy=False")]
    with tempfile.TemporaryDirectory() as scratch, ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        counts = {
            (which, n, steps): pool.submit(callgrind_count, which, n, steps, Path(scratch))
            for which, n in runs
            for steps in (0, CALLGRIND_STEPS)
        }
        print(f"instructions per step (callgrind, {CALLGRIND_STEPS} steps less none)")
        for which, n in runs:
            per_step = (counts[(which, n, CALLGRIND_STEPS)].result() - counts[(which, n, 0)].result()) / CALLGRIND_STEPS
            print(f"  {which:>20}, N = {n:>5}: {per_step:>9,.0f}")


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--callgrind-driver":
        callgrind_driver(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.05, help="length of one timed run of one runner")
    parser.add_argument("--quick", action="store_true", help="one short round of N = 1, 8, 64 and a tiny PPO run")
    parser.add_argument("--no-ppo", action="store_true", help="leave out the PPO figures")
    parser.add_argument("--chart", type=Path, default=ROOT / "build" / "vector_sweep.png", help="where the chart goes")
    parser.add_argument("--refresh-chart", action="store_true", help=f"write the chart to {COMMITTED_CHART}")
    parser.add_argument(
        "--callgrind", type=int, nargs="*", metavar="N", help="count instructions per step at these N (default 1)"
    )
    args = parser.parse_args()
    if args.callgrind is not None:
        callgrind_table(args.callgrind or [1])
        return
    sizes = [1, 8, 64] if args.quick else SIZES
    rounds, seconds = (1, 0.005) if args.quick else (args.rounds, args.seconds)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, gymnasium {gym.__version__}")
    print(f"tevrin_vector from {tevrin_vector.__file__}, {tevrin_vector.FirstEnvBatch(1).kernels} kernels")
    table, ratios = sweep(sizes, rounds, seconds)
    print_tables(table, sizes)
    print("\nper-round ratios (median):")
    for name, value in ratios.items():
        print(f"  {name}: {value:.2f}")
    chart(table, sizes, COMMITTED_CHART if args.refresh_chart else args.chart)
    threads_check([1 << 16] if args.quick else [1 << 16, 1 << 20, 1 << 22], rounds, seconds)
    if not args.no_ppo:
        print()
        ppo_rates([8] if args.quick else [8, 64], 256 if args.quick else 2048)


if __name__ == "__main__":
    main()
