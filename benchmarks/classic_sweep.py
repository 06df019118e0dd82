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

import ctypes  # noqa: E402
import functools  # noqa: E402
import gc  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import sweeps  # noqa: E402
from build import ROOT  # noqa: E402
from sweeps import BASE, EnvResult, FloorRunner, Runner, thread_label, times  # noqa: E402

IDS = ["CartPole-v1", "MountainCar-v0", "MountainCarContinuous-v0", "Pendulum-v1", "Acrobot-v1"]
SIZES = [1, 8, 64, 512, 4096, 65536]
QUICK_SIZES = [1, 64, 512]
# SyncVectorEnv costs some 10 µs and more an environment step, and 65536
# gymnasium.make() environments take a minute to make: 4096 is its last N.
SYNC_LIMIT = 4096
ENGINE_THREADS = (1, 2, 4)
ENVPOOL_THREADS = (1, 4)
MEMORY_N = 65536
FLOOR_LIBRARY = "libclassic_floor.so"


def action_pool(space, n: int, seed: int) -> list[np.ndarray]:
    """ACTION_BATCHES batches of n random actions in `space`, drawn once."""
    rng = np.random.default_rng(seed)
    if hasattr(space, "n"):
        return [rng.integers(0, int(space.n), n, dtype=np.int64) for _ in range(sweeps.ACTION_BATCHES)]
    low, high = float(space.low[0]), float(space.high[0])
    return [rng.uniform(low, high, (n, *space.shape)).astype(np.float32) for _ in range(sweeps.ACTION_BATCHES)]


# ---- runners -------------------------------------------------------------------

FLOOR = None


def load_floor() -> None:
    global FLOOR
    FLOOR = ctypes.CDLL(str(sweeps.FLOOR_BUILD / FLOOR_LIBRARY))
    FLOOR.classic_floor_new.restype = ctypes.c_void_p
    FLOOR.classic_floor_new.argtypes = [ctypes.c_char_p, ctypes.c_long]
    FLOOR.classic_floor_run.restype = ctypes.c_double
    FLOOR.classic_floor_run.argtypes = [ctypes.c_void_p, ctypes.c_long]
    FLOOR.classic_floor_free.restype = None
    FLOOR.classic_floor_free.argtypes = [ctypes.c_void_p]


def floor_runner(env_id: str, n: int) -> FloorRunner:
    batch = FLOOR.classic_floor_new(env_id.encode(), n)
    if not batch:
        raise SystemExit(f"the floor has no batch of {n} {env_id}")
    return FloorRunner(
        "C++ floor",
        n,
        run=lambda calls: FLOOR.classic_floor_run(batch, calls),
        free=lambda: FLOOR.classic_floor_free(batch),
    )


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


def runners_for(env_id: str, n: int, ctx: Setup) -> list[Runner | FloorRunner]:
    import gymnasium as gym

    space = gym.make(env_id).action_space
    pool = action_pool(space, n, seed=n)
    made: list[Runner | FloorRunner] = [sweeps.engine_runner(ctx.tc, env_id, n, k, pool) for k in ctx.engine_threads]
    if ctx.tevrin_id.get(env_id):
        for k in ctx.engine_threads:
            runner = sweeps.make_vec_runner(gym, ctx.tevrin_id[env_id], n, k, pool)
            if runner is not None:
                made.append(runner)
    if n <= ctx.sync_limit:
        made.append(sweeps.sync_runner(gym, env_id, n, pool))
    if env_id == "CartPole-v1":
        envs = gym.make_vec(env_id, num_envs=n, vectorization_mode="vector_entry_point")
        made.append(sweeps.vector_runner("CartPoleVectorEnv", envs, n, pool))
    if ctx.envpool is not None:
        made += [sweeps.envpool_runner(ctx.envpool, env_id, n, k, pool) for k in ctx.envpool_threads]
    made.append(floor_runner(env_id, n))
    return made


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
    tevrin_id = sweeps.tevrin_gym_id(gym, env_id)
    pool = action_pool(gym.make(env_id).action_space, n, seed=n)[:1]
    gc.collect()
    before = rss_kib()
    generators = 0
    if label == "engine":
        cls = getattr(tc, sweeps.class_name(env_id))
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


def ratio_rows(results: dict[str, EnvResult], sizes: list[int]) -> list[tuple[str, str]]:
    """(what, figure) for every ratio the targets name that this run measured."""
    rows: list[tuple[str, str]] = []

    def ratio(env_id: str, n: int, slower: str, faster: str = BASE) -> float | None:
        return results[env_id].ratio(n, slower, faster) if env_id in results else None

    def add(what: str, value: float | None) -> None:
        if value is not None:
            rows.append((what, times(value)))

    cp = "CartPole-v1"
    for n in (64, 4096):
        add(f"CartPole, N = {n}: CartPoleVectorEnv / engine (1 thread)", ratio(cp, n, "CartPoleVectorEnv"))
    for threads in ENVPOOL_THREADS:
        for n in sizes:
            if n >= 8:
                label = thread_label("envpool", threads)
                add(f"CartPole, N = {n}: {label} / engine (1 thread)", ratio(cp, n, label))
    add("CartPole, N = 4096: SyncVectorEnv / engine (1 thread)", ratio(cp, 4096, "SyncVectorEnv"))
    for env_id in results:
        for n in sizes:
            if n >= 512:
                add(f"{env_id}, N = {n}: engine (1 thread) / C++ floor", ratio(env_id, n, BASE, "C++ floor"))
    for env_id in results:
        for threads in ENGINE_THREADS[1:]:
            label = f"engine, {threads} threads"
            # The inverse of the median of per-round ratios, not the median of
            # the inverses: with an even number of rounds the two differ.
            value = ratio(env_id, max(sizes), label)
            add(f"{env_id}, N = {max(sizes)}: speed-up of {label} over 1", None if value is None else 1 / value)
    for env_id in results:
        add(f"{env_id}, N = 512: SyncVectorEnv / engine (1 thread)", ratio(env_id, 512, "SyncVectorEnv"))
    for env_id in results:
        for threads in ENGINE_THREADS:
            for n in sorted({512, max(sizes)}):
                label = thread_label("make_vec (tevrin_gym)", threads)
                add(f"{env_id}, N = {n}: {label} / engine (1 thread)", ratio(env_id, n, label))
    return rows


def memory_lines(memory: dict[str, dict[str, tuple[int, float]]]) -> list[str]:
    labels = [label for label in MEMORY_LABELS if any(label in by for by in memory.values())]
    lines = ["| environment | " + " | ".join(labels) + " |", "|---|" + "---:|" * len(labels)]
    for env_id, by in memory.items():
        cells = [f"{by[label][1]:,.0f} B (N = {by[label][0]})" if label in by else "—" for label in labels]
        lines.append(f"| {env_id} | " + " | ".join(cells) + " |")
    return lines


def report(results, memory, sizes, about: dict[str, str]) -> list[str]:
    lines = sweeps.report_head("Classic-control sweep: ns per environment step", about, results, sizes, LABELS)
    lines += ["", "## Ratios (median of per-round ratios; above 1: the engine is ahead)", ""]
    lines += sweeps.figure_table(ratio_rows(results, sizes))
    if memory:
        lines += ["", "## Memory per environment held (resident set growth / N, a fresh interpreter each)", ""]
        lines += memory_lines(memory)
    return lines


# The engine in blues, its Gymnasium front end in greens, the peers in warm
# colours, the floor black.
STYLES = dict(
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
# One figure of the five environments and the legend, whatever --ids names.
GRID = (2, 3)


# ---- main ----------------------------------------------------------------------


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--memory-driver":
        memory_driver(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    args = sweeps.arguments(
        __doc__, IDS, 0.05, f"one short round of N = {QUICK_SIZES}, small batches", "tevrin_classic"
    )
    sizes = QUICK_SIZES if args.quick else SIZES
    rounds, seconds = (1, 0.005) if args.quick else (args.rounds, args.seconds)
    cores, load_at_start = sweeps.machine_at_start()

    path = sweeps.built_path(args.no_build, FLOOR_LIBRARY, lambda: {})
    load_floor()
    import gymnasium as gym

    tc = sweeps.import_engine("tevrin_classic", built=not args.no_build)
    envpool = sweeps.import_envpool(args.no_envpool)
    ctx = Setup(
        tc=tc,
        envpool=envpool,
        engine_threads=tuple(k for k in ENGINE_THREADS if k <= cores),
        envpool_threads=tuple(k for k in ENVPOOL_THREADS if k <= cores),
        sync_limit=min(SYNC_LIMIT, max(sizes)),
        path=path,
    )
    ctx.tevrin_id = sweeps.tevrin_gym_ids(gym, args.ids)
    about = sweeps.about_run(cores, load_at_start, gym) | {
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
        results[env_id] = sweeps.sweep_env(env_id, sizes, rounds, seconds, functools.partial(runners_for, ctx=ctx))
    about["load average at the end of the timing"] = sweeps.load_average()
    print("memory per environment ...", flush=True)
    memory_ids = args.ids[:1] if args.quick else args.ids
    memory = memory_table(memory_ids, max(sizes) if args.quick else MEMORY_N, ctx)
    about["load average at the end"] = sweeps.load_average()

    lines = report(results, memory, sizes, about)
    if args.markdown:
        print("\n" + "\n".join(lines))
    else:
        sweeps.print_env_tables(results, sizes, LABELS)
        print("\nratios (median of per-round ratios; above 1: the engine is ahead)")
        for what, value in ratio_rows(results, sizes):
            print(f"  {what}: {value}")
        print("\nmemory per environment held")
        for env_id, by in memory.items():
            print(f"  {env_id}: " + ", ".join(f"{label} {b:,.0f} B (N = {n})" for label, (n, b) in by.items()))
        sweeps.print_about(about)
    title = "Classic control: cost per environment step, one process, interleaved rounds (median)"
    sweeps.chart(
        results, sizes, LABELS, STYLES, title, sweeps.write_table("classic_sweep", lines, args.refresh_results), GRID
    )


if __name__ == "__main__":
    main()
