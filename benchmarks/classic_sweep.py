"""Cost per environment step of Gymnasium's five classic-control environments
stepped N at a time, N = 1 … 65536: tevrin_classic's batch engine against
Gymnasium's own vector envs, envpool and a plain C++ loop of the same dynamics.

    python benchmarks/classic_sweep.py [--rounds R] [--seconds S] [--quick] [--markdown]
                                       [--no-build] [--no-envpool] [--refresh-results]

Needs NumPy, Gymnasium 1.x and matplotlib (and cmake and ninja, to build);
envpool only for its rows (`pip install envpool==1.2.5` into a venv kept for
benchmarks: it is no dependency of the project). Builds the project as a
wheel is built (Release) into build/bench/project and the floor into
build/bench/floor, unless --no-build, which takes tevrin_classic from the path
(PYTHONPATH=build/dev:python). Runners, each stepping N environments of one
id once per call, with random valid actions (a pool of eight batches drawn
once, cycled) and episodes ending and resetting (the time limit of the id's
registration, next-step autoreset):

- engine, k threads: tevrin_classic.<Name>Batch(N, num_threads=k).step, for
  k = 1, 2, 4 as far as the process's cores go (a step splits over threads
  from 2 x 4096 lanes on);
- make_vec (tevrin_gym), k threads: the engine as Gymnasium's VectorEnv, through
  gymnasium.make_vec("tevrin_gym:tevrin/<id>", vectorization_mode="vector_entry_point"),
  where the package registers it;
- SyncVectorEnv: Gymnasium's, over gymnasium.make(id), up to N = 4096;
- CartPoleVectorEnv: Gymnasium's NumPy CartPole, gymnasium.make_vec("CartPole-v1",
  vectorization_mode="vector_entry_point");
- envpool, 1 and 4 threads: envpool.make(id, env_type="gymnasium", batch_size=N);
- C++ floor: benchmarks/floor/classic_floor.cpp, the project's own dynamics
  headers over a plain array of states, timed in C++; a library that the
  sweep calls through ctypes from its own thread, so that it runs on the core
  the other runners of the round run on (the machine's cores do not all run
  alike: on a busy machine the same step can take 1.5x as long on one as on
  another).

The rounds are interleaved: within a round every runner of an environment
runs at every N, in turn, each for about S seconds; the environments follow
one another (an envpool batch of 65536 holds about half a GiB, so the
runners of one environment are built, measured and dropped before the next).
Figures are medians over rounds; ratios the medians of per-round ratios.
Memory per environment is the growth of the resident set of a fresh
interpreter that builds, resets and steps one large batch, divided by N.

Prints the tables (also as Markdown with --markdown) and writes them with
the machine's cores and load to build/bench/classic_sweep.md, the chart to
build/bench/classic_sweep.png; --refresh-results writes both into
benchmarks/results/ instead.
"""

from __future__ import annotations

import os

# NumPy's OpenBLAS starts threads that spin for work on import and take cores
# from the loops being timed; no runner here calls BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import ctypes  # noqa: E402
import datetime  # noqa: E402
import gc  # noqa: E402
import itertools  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from build import BUILD, PROJECT, ROOT, SOURCE, _build  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
FLOOR_SOURCE = Path(__file__).resolve().parent / "floor"
FLOOR_BUILD = BUILD / PROJECT.name.replace("project", "floor", 1)
IDS = ["CartPole-v1", "MountainCar-v0", "MountainCarContinuous-v0", "Pendulum-v1", "Acrobot-v1"]
SIZES = [1, 8, 64, 512, 4096, 65536]
QUICK_SIZES = [1, 64, 512]
# SyncVectorEnv costs some 10 µs and more an environment step, and 65536
# gymnasium.make() environments take a minute to make: 4096 is its last N.
SYNC_LIMIT = 4096
ENGINE_THREADS = (1, 2, 4)
ENVPOOL_THREADS = (1, 4)
ACTION_BATCHES = 8
MEMORY_N = 65536


def class_name(env_id: str) -> str:
    return env_id.split("-v")[0] + "Batch"


def usable_cores() -> int:
    return len(os.sched_getaffinity(0))


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.1f} / {five:.1f} / {fifteen:.1f}"


def action_pool(space, n: int, seed: int) -> list[np.ndarray]:
    """ACTION_BATCHES batches of n random actions in `space`, drawn once."""
    rng = np.random.default_rng(seed)
    if hasattr(space, "n"):
        return [rng.integers(0, int(space.n), n, dtype=np.int64) for _ in range(ACTION_BATCHES)]
    low, high = float(space.low[0]), float(space.high[0])
    return [rng.uniform(low, high, (n, *space.shape)).astype(np.float32) for _ in range(ACTION_BATCHES)]


# ---- runners -------------------------------------------------------------------


@dataclass
class Runner:
    """One way of stepping N environments. `measure(calls)` times `calls`
    steps of the whole batch and answers ns per environment step."""

    label: str
    n: int
    step: object = None
    close: object = None
    # The floor's batch (a handle of the library): it times itself.
    floor: int | None = None

    def calibrate(self, seconds: float) -> int:
        if self.floor is not None:
            per_env_step = self.measure(1)
            return max(1, int(seconds * 1e9 / max(per_env_step * self.n, 1.0)))
        calls = 1
        while True:
            start = time.perf_counter()
            for _ in itertools.repeat(None, calls):
                self.step()
            took = time.perf_counter() - start
            if took > seconds / 4 or calls >= 1 << 22:
                return max(1, int(calls * seconds / max(took, 1e-9)))
            calls *= 4

    def measure(self, calls: int) -> float:
        if self.floor is not None:
            return FLOOR.classic_floor_run(self.floor, calls)
        step = self.step
        start = time.perf_counter_ns()
        for _ in itertools.repeat(None, calls):
            step()
        return (time.perf_counter_ns() - start) / calls / self.n

    def shut(self) -> None:
        if self.floor is not None:
            FLOOR.classic_floor_free(self.floor)
        elif self.close is not None:
            self.close()


def cycled(step, pool: list[np.ndarray]):
    following = itertools.cycle(pool).__next__
    return lambda: step(following())


def engine_runner(tc, env_id: str, n: int, threads: int, pool) -> Runner:
    from gymnasium.utils import seeding

    cls = getattr(tc, class_name(env_id))
    batch = cls(n, max_episode_steps=cls.description["max_episode_steps"], num_threads=threads)
    batch.set_generators([seeding.np_random(seed)[0] for seed in range(n)])
    batch.reset()
    return Runner(f"engine, {threads} thread{'s' * (threads > 1)}", n, cycled(batch.step, pool))


def vector_runner(label: str, envs, n: int, pool) -> Runner:
    envs.reset(seed=0)
    return Runner(label, n, cycled(envs.step, pool), envs.close)


def envpool_runner(envpool, env_id: str, n: int, threads: int, pool) -> Runner:
    with warnings.catch_warnings():
        # Its Box spaces are made from float64 bounds, which Gymnasium warns about.
        warnings.simplefilter("ignore", UserWarning)
        envs = envpool.make(env_id, env_type="gymnasium", num_envs=n, batch_size=n, num_threads=threads, seed=0)
        envs.reset()
    return Runner(f"envpool, {threads} thread{'s' * (threads > 1)}", n, cycled(envs.step, pool), envs.close)


FLOOR = None


def load_floor() -> None:
    global FLOOR
    FLOOR = ctypes.CDLL(str(FLOOR_BUILD / "libclassic_floor.so"))
    FLOOR.classic_floor_new.restype = ctypes.c_void_p
    FLOOR.classic_floor_new.argtypes = [ctypes.c_char_p, ctypes.c_long]
    FLOOR.classic_floor_run.restype = ctypes.c_double
    FLOOR.classic_floor_run.argtypes = [ctypes.c_void_p, ctypes.c_long]
    FLOOR.classic_floor_free.restype = None
    FLOOR.classic_floor_free.argtypes = [ctypes.c_void_p]


def floor_runner(env_id: str, n: int) -> Runner:
    batch = FLOOR.classic_floor_new(env_id.encode(), n)
    if not batch:
        raise SystemExit(f"the floor has no batch of {n} {env_id}")
    return Runner("C++ floor", n, floor=batch)


def tevrin_gym_id(gym, env_id: str) -> str | None:
    """The package's registration of the engine's VectorEnv for env_id, if it has one."""
    try:
        import tevrin_gym  # noqa: F401
    except ImportError:
        return None
    registered = f"tevrin/{env_id}"
    spec = gym.registry.get(registered)
    return f"tevrin_gym:{registered}" if spec is not None and spec.vector_entry_point is not None else None


LABELS = [
    "engine, 1 thread",
    "engine, 2 threads",
    "engine, 4 threads",
    "make_vec (tevrin_gym), 1 thread",
    "make_vec (tevrin_gym), 2 threads",
    "make_vec (tevrin_gym), 4 threads",
    "SyncVectorEnv",
    "CartPoleVectorEnv",
    "envpool, 1 thread",
    "envpool, 4 threads",
    "C++ floor",
]
BASE = "engine, 1 thread"


def runners_for(env_id: str, n: int, ctx: Setup) -> list[Runner]:
    import gymnasium as gym

    space = gym.make(env_id).action_space
    pool = action_pool(space, n, seed=n)
    made = [engine_runner(ctx.tc, env_id, n, k, pool) for k in ctx.engine_threads]
    if ctx.tevrin_id.get(env_id):
        for k in ctx.engine_threads:
            label = f"make_vec (tevrin_gym), {k} thread{'s' * (k > 1)}"
            try:
                envs = gym.make_vec(
                    ctx.tevrin_id[env_id], num_envs=n, vectorization_mode="vector_entry_point", num_threads=k
                )
            except Exception as failure:  # a front end still in the making: its rows are left out
                print(f"  {label} at N = {n} skipped: {type(failure).__name__}: {failure}", flush=True)
                continue
            made.append(vector_runner(label, envs, n, pool))
    if n <= ctx.sync_limit:
        sync = gym.vector.SyncVectorEnv([lambda: gym.make(env_id) for _ in range(n)])
        made.append(vector_runner("SyncVectorEnv", sync, n, pool))
    if env_id == "CartPole-v1":
        envs = gym.make_vec(env_id, num_envs=n, vectorization_mode="vector_entry_point")
        made.append(vector_runner("CartPoleVectorEnv", envs, n, pool))
    if ctx.envpool is not None:
        made += [envpool_runner(ctx.envpool, env_id, n, k, pool) for k in ctx.envpool_threads]
    made.append(floor_runner(env_id, n))
    return made


# ---- the sweep -----------------------------------------------------------------


@dataclass
class Setup:
    tc: object
    envpool: object
    engine_threads: tuple[int, ...]
    envpool_threads: tuple[int, ...]
    sync_limit: int
    tevrin_id: dict[str, str | None] = field(default_factory=dict)
    # Folders put in front of sys.path, which the memory drivers get too.
    path: list[str] = field(default_factory=list)


@dataclass
class EnvResult:
    # {n: {label: median ns per environment step}}
    ns: dict[int, dict[str, float]]
    # {n: {label: median over rounds of label / engine, 1 thread}}; for the
    # floor, engine, 1 thread / floor.
    ratios: dict[int, dict[str, float]]


def sweep_env(env_id: str, sizes: list[int], rounds: int, seconds: float, ctx: Setup) -> EnvResult:
    started = time.monotonic()
    setups = {}
    for n in sizes:
        setups[n] = runners_for(env_id, n, ctx)
        print(f"  {env_id}: N = {n} built ({time.monotonic() - started:.0f} s)", flush=True)
    # Everything built so far (some 10^5 generators and environments) stays
    # out of the collector's full passes, which would otherwise land in
    # whichever runner happens to allocate at the time.
    gc.collect()
    gc.freeze()
    calls = {n: {r.label: r.calibrate(seconds) for r in made} for n, made in setups.items()}
    costs: dict[int, dict[str, list[float]]] = {n: {r.label: [] for r in made} for n, made in setups.items()}
    ratios: dict[int, dict[str, list[float]]] = {n: {r.label: [] for r in made} for n, made in setups.items()}
    for done in range(rounds):
        for n, made in setups.items():
            this_round = {r.label: r.measure(calls[n][r.label]) for r in made}
            for label, ns in this_round.items():
                costs[n][label].append(ns)
                base = this_round[BASE]
                ratios[n][label].append(base / ns if label == "C++ floor" else ns / base)
        print(f"  {env_id}: round {done + 1} of {rounds} ({time.monotonic() - started:.0f} s)", flush=True)
    for made in setups.values():
        for runner in made:
            runner.shut()
    setups.clear()
    gc.unfreeze()
    gc.collect()
    return EnvResult(
        {n: {label: statistics.median(values) for label, values in by.items()} for n, by in costs.items()},
        {n: {label: statistics.median(values) for label, values in by.items()} for n, by in ratios.items()},
    )


# ---- memory --------------------------------------------------------------------

# The engine's figure includes the numpy Generator each lane draws from (one
# gymnasium.utils.seeding.np_random a lane, as SyncVectorEnv's environments
# have one each); GENERATORS is that share of it.
GENERATORS = "of it, the lanes' Generators"
MEMORY_LABELS = ["engine", GENERATORS, "make_vec (tevrin_gym)", "SyncVectorEnv", "CartPoleVectorEnv", "envpool"]


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise SystemExit("no VmRSS in /proc/self/status")


def memory_driver(label: str, env_id: str, n: int) -> None:
    """Runs in a fresh interpreter: the resident set a batch of n adds once
    it is made, reset and stepped, printed as bytes per environment (for the
    engine, then the share of it that the lanes' generators take)."""
    import gymnasium as gym
    import tevrin_classic as tc
    from gymnasium.utils import seeding

    envpool = None
    if label == "envpool":
        import envpool
    tevrin_id = tevrin_gym_id(gym, env_id)
    pool = action_pool(gym.make(env_id).action_space, n, seed=n)[:1]
    gc.collect()
    before = rss_kib()
    generators = 0
    if label == "engine":
        cls = getattr(tc, class_name(env_id))
        lanes = [seeding.np_random(seed)[0] for seed in range(n)]
        generators = rss_kib() - before
        held = cls(n, max_episode_steps=cls.description["max_episode_steps"], num_threads=1)
        held.set_generators(lanes)
        del lanes
        held.reset()
        step = held.step
    elif label == "envpool":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            held = envpool.make(env_id, env_type="gymnasium", num_envs=n, batch_size=n, num_threads=1, seed=0)
            held.reset()
        step = held.step
    else:
        if label == "SyncVectorEnv":
            held = gym.vector.SyncVectorEnv([lambda: gym.make(env_id) for _ in range(n)])
        elif label == "CartPoleVectorEnv":
            held = gym.make_vec(env_id, num_envs=n, vectorization_mode="vector_entry_point")
        else:
            held = gym.make_vec(tevrin_id, num_envs=n, vectorization_mode="vector_entry_point", num_threads=1)
        held.reset(seed=0)
        step = held.step
    for _ in range(3):
        step(pool[0])
    gc.collect()
    print((rss_kib() - before) * 1024 / n, generators * 1024 / n)


def memory_table(ids: list[str], n: int, ctx: Setup) -> dict[str, dict[str, tuple[int, float]]]:
    """{env_id: {label: (N, bytes per environment)}}, one fresh interpreter each."""
    table: dict[str, dict[str, tuple[int, float]]] = {}
    for env_id in ids:
        table[env_id] = {}
        for label in MEMORY_LABELS:
            size = min(n, ctx.sync_limit) if label == "SyncVectorEnv" else n
            if (
                label == GENERATORS
                or (label == "CartPoleVectorEnv" and env_id != "CartPole-v1")
                or (label == "envpool" and ctx.envpool is None)
                or (label == "make_vec (tevrin_gym)" and not ctx.tevrin_id.get(env_id))
            ):
                continue
            run = subprocess.run(
                [sys.executable, __file__, "--memory-driver", label, env_id, str(size)],
                capture_output=True,
                text=True,
                env=dict(os.environ, PYTHONPATH=os.pathsep.join([*ctx.path, os.environ.get("PYTHONPATH", "")])),
            )
            if run.returncode != 0:
                print(f"  memory of {label} for {env_id} failed:\n{run.stderr[-2000:]}", flush=True)
                continue
            total, generators = (float(figure) for figure in run.stdout.split()[-2:])
            table[env_id][label] = (size, total)
            if label == "engine":
                table[env_id][GENERATORS] = (size, generators)
            print(f"  memory: {env_id} {label}, N = {size}: {table[env_id][label][1]:,.0f} B", flush=True)
    return table


# ---- report --------------------------------------------------------------------


def cell(ns: float | None) -> str:
    if ns is None:
        return "—"
    if ns >= 1000:
        return f"{ns / 1000:.2f} µs"
    return f"{ns:.1f} ns"


def times(ratio: float | None) -> str:
    return "—" if ratio is None else f"{ratio:.2f}x"


def env_table(result: EnvResult, sizes: list[int]) -> list[str]:
    labels = [label for label in LABELS if any(label in result.ns[n] for n in sizes)]
    lines = ["| runner | " + " | ".join(f"N = {n}" for n in sizes) + " |", "|---|" + "---:|" * len(sizes)]
    for label in labels:
        lines.append(f"| {label} | " + " | ".join(cell(result.ns[n].get(label)) for n in sizes) + " |")
    return lines


def ratio_rows(results: dict[str, EnvResult], sizes: list[int]) -> list[tuple[str, str]]:
    """(what, figure) for every ratio the targets name that this run measured."""
    rows: list[tuple[str, str]] = []

    def ratio(env_id: str, n: int, label: str) -> float | None:
        return results[env_id].ratios.get(n, {}).get(label) if env_id in results else None

    def add(what: str, value: float | None) -> None:
        if value is not None:
            rows.append((what, times(value)))

    cp = "CartPole-v1"
    for n in (64, 4096):
        add(f"CartPole, N = {n}: CartPoleVectorEnv / engine (1 thread)", ratio(cp, n, "CartPoleVectorEnv"))
    for threads in ENVPOOL_THREADS:
        for n in sizes:
            if n >= 8:
                label = f"envpool, {threads} thread{'s' * (threads > 1)}"
                add(f"CartPole, N = {n}: {label} / engine (1 thread)", ratio(cp, n, label))
    add("CartPole, N = 4096: SyncVectorEnv / engine (1 thread)", ratio(cp, 4096, "SyncVectorEnv"))
    for env_id in results:
        for n in sizes:
            if n >= 512:
                add(f"{env_id}, N = {n}: engine (1 thread) / C++ floor", ratio(env_id, n, "C++ floor"))
    for env_id in results:
        for threads in ENGINE_THREADS[1:]:
            label = f"engine, {threads} threads"
            value = ratio(env_id, max(sizes), label)
            add(f"{env_id}, N = {max(sizes)}: speed-up of {label} over 1", None if value is None else 1 / value)
    for env_id in results:
        add(f"{env_id}, N = 512: SyncVectorEnv / engine (1 thread)", ratio(env_id, 512, "SyncVectorEnv"))
    for env_id in results:
        for threads in ENGINE_THREADS:
            for n in sorted({512, max(sizes)}):
                label = f"make_vec (tevrin_gym), {threads} thread{'s' * (threads > 1)}"
                add(f"{env_id}, N = {n}: {label} / engine (1 thread)", ratio(env_id, n, label))
    return rows


def memory_lines(memory: dict[str, dict[str, tuple[int, float]]]) -> list[str]:
    labels = [label for label in MEMORY_LABELS if any(label in by for by in memory.values())]
    lines = ["| environment | " + " | ".join(labels) + " |", "|---|" + "---:|" * len(labels)]
    for env_id, by in memory.items():
        cells = [f"{by[label][1]:,.0f} B (N = {by[label][0]})" if label in by else "—" for label in labels]
        lines.append(f"| {env_id} | " + " | ".join(cells) + " |")
    return lines


def commit() -> str:
    def git(*args: str) -> str:
        return subprocess.run(["git", *args], cwd=SOURCE, capture_output=True, text=True).stdout.strip()

    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + (" with uncommitted changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def report(results, memory, sizes, about: dict[str, str]) -> list[str]:
    lines = ["# Classic-control sweep: ns per environment step", ""]
    lines += [f"- {key}: {value}" for key, value in about.items()]
    for env_id, result in results.items():
        lines += ["", f"## {env_id}", "", *env_table(result, sizes)]
    lines += ["", "## Ratios (median of per-round ratios; above 1: the engine is ahead)", ""]
    lines += ["| ratio | figure |", "|---|---:|"] + [
        f"| {what} | {value} |" for what, value in ratio_rows(results, sizes)
    ]
    if memory:
        lines += ["", "## Memory per environment held (resident set growth / N, a fresh interpreter each)", ""]
        lines += memory_lines(memory)
    return lines


def chart(results: dict[str, EnvResult], sizes: list[int], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(15, 8.5))
    # The engine in blues, its Gymnasium front end in greens, the peers in
    # warm colours, the floor black.
    styles = dict(
        zip(
            LABELS,
            [
                ("#08306b", "-"),
                ("#2171b5", "-"),
                ("#6baed6", "-"),
                ("#00441b", "-."),
                ("#238b45", "-."),
                ("#74c476", "-."),
                ("#e7298a", "-"),
                ("#7f7f7f", "-"),
                ("#d94801", "-"),
                ("#fdae6b", "-"),
                ("#000000", "--"),
            ],
            strict=True,
        )
    )
    for ax, (env_id, result) in zip(axes.flat, results.items(), strict=False):
        for label in LABELS:
            points = [(n, result.ns[n][label]) for n in sizes if label in result.ns[n]]
            if not points:
                continue
            xs, ys = zip(*points, strict=True)
            color, line = styles[label]
            ax.plot(xs, ys, marker="o", markersize=3, color=color, linestyle=line, label=label)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_title(env_id)
        ax.set_xlabel("environments stepped together (N)")
        ax.set_ylabel("ns per environment step")
        ax.grid(True, which="both", alpha=0.3)
    legend = axes.flat[-1]
    handles, labels = {}, {}
    for ax in axes.flat[: len(results)]:
        for handle, label in zip(*ax.get_legend_handles_labels(), strict=True):
            handles.setdefault(label, handle)
            labels[label] = label
    legend.axis("off")
    legend.legend(handles.values(), labels.values(), loc="center", fontsize=10)
    fig.suptitle("Classic control: cost per environment step, one process, interleaved rounds (median)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"chart: {path}")


# ---- main ----------------------------------------------------------------------


def build(quiet: bool = True) -> None:
    started = time.monotonic()
    print(f"building the project and the floor into {BUILD.relative_to(ROOT)}/ ...", flush=True)
    _build(SOURCE, PROJECT, {}, quiet)
    _build(FLOOR_SOURCE, FLOOR_BUILD, {"TEVRIN_SOURCE_DIR": str(SOURCE / "src")}, quiet)
    print(f"built in {time.monotonic() - started:.0f} s", flush=True)


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--memory-driver":
        memory_driver(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.05, help="length of one timed run of one runner")
    parser.add_argument("--quick", action="store_true", help=f"one short round of N = {QUICK_SIZES}, small batches")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--no-build", action="store_true", help="take tevrin_classic from the path as it is")
    parser.add_argument("--no-envpool", action="store_true", help="leave envpool out even where it is installed")
    parser.add_argument("--ids", nargs="+", default=IDS, choices=IDS, metavar="ID", help="the environments to run")
    parser.add_argument("--refresh-results", action="store_true", help=f"write the table and chart into {RESULTS}")
    args = parser.parse_args()
    sizes = QUICK_SIZES if args.quick else SIZES
    rounds, seconds = (1, 0.005) if args.quick else (args.rounds, args.seconds)
    cores = usable_cores()
    load_at_start = load_average()
    print(f"{cores} usable cores ({os.cpu_count()} on the machine), load average {load_at_start}", flush=True)

    path = [] if args.no_build else [str(PROJECT), str(SOURCE / "python")]
    if not args.no_build:
        build()
        sys.path[:0] = path
    elif not (FLOOR_BUILD / "libclassic_floor.so").exists():
        sys.exit(f"--no-build, but no floor in {FLOOR_BUILD}: run once without it")
    load_floor()
    import gymnasium as gym
    import tevrin_classic as tc

    if not args.no_build and Path(tc.__file__).resolve().parent != PROJECT:
        sys.exit(f"tevrin_classic came from {tc.__file__}, not from {PROJECT}")
    envpool = None
    if not args.no_envpool:
        try:
            import envpool
        except ImportError as missing:
            print(
                f"envpool is not installed ({missing}): its rows are left out. "
                "`pip install envpool==1.2.5` into the venv that runs this adds them.",
                flush=True,
            )
    ctx = Setup(
        tc=tc,
        envpool=envpool,
        engine_threads=tuple(k for k in ENGINE_THREADS if k <= cores),
        envpool_threads=tuple(k for k in ENVPOOL_THREADS if k <= cores),
        sync_limit=min(SYNC_LIMIT, max(sizes)),
        path=path,
    )
    ctx.tevrin_id = {env_id: tevrin_gym_id(gym, env_id) for env_id in args.ids}
    if not any(ctx.tevrin_id.values()):
        print("tevrin_gym registers no vector entry point for these ids: its make_vec rows are left out", flush=True)
    about = {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(),
        "machine": f"{cpu_model()}, {cores} usable cores of {os.cpu_count()}",
        "load average (1 / 5 / 15 min) at the start": load_at_start,
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "gymnasium": gym.__version__,
        "envpool": envpool.__version__ if envpool is not None else "not run",
        "tevrin_classic": os.path.relpath(Path(tc.__file__).resolve(), ROOT),
        "method": f"{rounds} interleaved rounds of about {seconds} s a runner, medians; random valid actions, "
        "the registration's time limit, next-step autoreset",
        "note": "the machine is shared: the load above is other work's as much as this run's, and the speed-ups "
        "of 2 and 4 threads depend on how many cores are idle meanwhile",
    }
    print(f"tevrin_classic from {tc.__file__}; gymnasium {gym.__version__}, numpy {np.__version__}", flush=True)

    results: dict[str, EnvResult] = {}
    for env_id in args.ids:
        results[env_id] = sweep_env(env_id, sizes, rounds, seconds, ctx)
    about["load average at the end of the timing"] = load_average()
    print("memory per environment ...", flush=True)
    memory_ids = args.ids[:1] if args.quick else args.ids
    memory = memory_table(memory_ids, max(sizes) if args.quick else MEMORY_N, ctx)
    about["load average at the end"] = load_average()

    lines = report(results, memory, sizes, about)
    if args.markdown:
        print("\n" + "\n".join(lines))
    else:
        for env_id, result in results.items():
            print(f"\n{env_id}: ns per environment step (median over rounds)")
            width = max(len(label) for label in LABELS)
            print(f"{'N':>{width}} " + "".join(f"{n:>12}" for n in sizes))
            for label in LABELS:
                if any(label in result.ns[n] for n in sizes):
                    print(f"{label:>{width}} " + "".join(f"{cell(result.ns[n].get(label)):>12}" for n in sizes))
        print("\nratios (median of per-round ratios; above 1: the engine is ahead)")
        for what, value in ratio_rows(results, sizes):
            print(f"  {what}: {value}")
        print("\nmemory per environment held")
        for env_id, by in memory.items():
            print(f"  {env_id}: " + ", ".join(f"{label} {b:,.0f} B (N = {n})" for label, (n, b) in by.items()))
        print("\n" + "\n".join(f"{key}: {value}" for key, value in about.items()))
    folder = RESULTS if args.refresh_results else BUILD
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "classic_sweep.md").write_text("\n".join(lines) + "\n")
    print(f"table: {folder / 'classic_sweep.md'}")
    chart(results, sizes, folder / "classic_sweep.png")


if __name__ == "__main__":
    main()
