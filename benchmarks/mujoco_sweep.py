"""Cost per environment step of Gymnasium's MuJoCo locomotion environments
(HalfCheetah-v5, Hopper-v5, Ant-v5, Humanoid-v5: those of them that
tevrin_mujoco has) stepped N at a time, N = 1, 8, 64, 512: tevrin_mujoco's
batch engine against Gymnasium's own vector envs, envpool and a plain C++
loop over the same model.

    python benchmarks/mujoco_sweep.py [--rounds R] [--seconds S] [--quick] [--markdown]
                                      [--no-build] [--no-envpool] [--ids ID ...] [--refresh-results]

Needs NumPy, Gymnasium 1.x with its MuJoCo extra (`pip install
"gymnasium[mujoco]"`, which brings mujoco and mujoco-core) and matplotlib
(and cmake and ninja, to build); envpool only for its rows (`pip install
envpool==1.2.5` into the venv that runs this: it is no dependency of the
project). Builds the project as a wheel is built (Release) into
build/bench/project and the floor into build/bench/floor, unless
--no-build, which takes tevrin_mujoco from the path
(PYTHONPATH=build/dev:python). Runners, each stepping N environments of one
id once per call, with random valid actions (a pool of eight float32
batches drawn once, cycled) and episodes ending and resetting (the
registration's time limit of 1000 steps, termination where the environment
has it, next-step autoreset):

- engine, k threads: tevrin_mujoco.<Name>Batch(N, num_threads=k).step, for
  k = 1, 2, 4 and every core the process may run on
  (os.sched_getaffinity), as far as those go;
- make_vec (tevrin_gym), 1 thread: the engine as Gymnasium's VectorEnv,
  gymnasium.make_vec("tevrin_gym:tevrin/<id>", vectorization_mode="vector_entry_point");
- SyncVectorEnv and AsyncVectorEnv: Gymnasium's, over gymnasium.make(id);
  AsyncVectorEnv only up to N = 64, as it runs one worker process for each
  environment (512 interpreters with MuJoCo loaded would take many GiB and
  measure the scheduler of an oversubscribed machine rather than the envs);
- envpool, 1, 2 and 4 threads: envpool.make(<id as -v4>, env_type="gymnasium",
  batch_size=N). envpool 1.2.5 has only the -v4 versions of these
  environments and steps them with the MuJoCo it bundles, not the one the
  others share: its observations differ too (Ant-v4 leaves out the contact
  forces), so its rows are a peer's cost for the nearest task it offers;
- C++ floor: benchmarks/floor/mujoco_floor.cpp, N mjData of the model in
  Gymnasium's own XML file stepped in a plain loop on one thread (ctrl, mj_step
  frame_skip times, mj_rnePostConstraint, reward terms, health, the
  observation copied out, resets), linked against the libmujoco of the
  installed mujoco package, the engine's and Gymnasium's own; a library
  that the sweep calls through ctypes from its own thread, so that it runs
  on the core the other runners of the round run on;
- C++ floor, no mjcb_time: the same, with MuJoCo's timer callback unset while
  it runs. Importing the `mujoco` package points mjcb_time at a clock that
  every mj_step then reads for MuJoCo's profiling timers, which the engine,
  Gymnasium and the floor above all pay in this process; this row is what
  the physics costs without it.

The rounds are interleaved: within a round every runner of an environment
runs at every N, in turn, each for about S seconds; the environments follow
one another. Figures are medians over rounds; ratios the medians of
per-round ratios. The ratios that the engine's targets name are printed
beside their target (none of them is a test: this machine is shared and
its load is printed with them).

Prints the tables (also as Markdown with --markdown) and writes them with
the machine's cores and load to build/bench/mujoco_sweep.md, the chart to
build/bench/mujoco_sweep.png; --refresh-results writes both into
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
import importlib.util  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from build import BUILD, PROJECT, ROOT, SOURCE, _build  # noqa: E402
from classic_sweep import (  # noqa: E402
    ACTION_BATCHES,
    FLOOR_BUILD,
    FLOOR_SOURCE,
    RESULTS,
    Runner,
    cell,
    commit,
    cpu_model,
    cycled,
    load_average,
    tevrin_gym_id,
    times,
    usable_cores,
    vector_runner,
)

IDS = ["HalfCheetah-v5", "Hopper-v5", "Ant-v5", "Humanoid-v5"]
SIZES = [1, 8, 64, 512]
QUICK_SIZES = [1, 8]
# One worker process for each environment: see the module's docstring.
ASYNC_LIMIT = 64
ENVPOOL_THREADS = (1, 2, 4)
FLOOR_LIBRARY = "libmujoco_floor.so"
FLOOR_LABEL = "C++ floor"
# The `mujoco` package, once imported, points MuJoCo's mjcb_time at a clock
# that every mj_step reads for its profiling timers: the engine, Gymnasium
# and the floor all pay it in this process. This row is the floor without it.
UNTIMED_FLOOR = "C++ floor, no mjcb_time"


def class_name(env_id: str) -> str:
    return env_id.split("-v")[0] + "Batch"


def envpool_id(env_id: str) -> str:
    return env_id.replace("-v5", "-v4")


def thread_label(what: str, threads: int) -> str:
    return f"{what}, {threads} thread{'s' * (threads > 1)}"


def engine_threads(cores: int) -> tuple[int, ...]:
    return tuple(sorted({k for k in (1, 2, 4, cores) if k <= cores}))


def action_pool(space, n: int, seed: int) -> list[np.ndarray]:
    """ACTION_BATCHES float32 batches of n random actions in the Box `space`, drawn once."""
    rng = np.random.default_rng(seed)
    low, high = space.low.astype(np.float64), space.high.astype(np.float64)
    return [rng.uniform(low, high, (n, *space.shape)).astype(np.float32) for _ in range(ACTION_BATCHES)]


def mujoco_package() -> Path:
    found = importlib.util.find_spec("mujoco")
    if found is None or found.origin is None:
        sys.exit('the mujoco package is needed: pip install "gymnasium[mujoco]"')
    return Path(found.origin).parent


# MuJoCo's warnings, each with the number of times it came: its default
# handler prints one (and appends it to MUJOCO_LOG.TXT) at every model load,
# hundreds of times a sweep for a deprecation in Gymnasium's XML files.
WARNED: dict[str, int] = {}


def gather_warnings() -> None:
    import mujoco

    def warned(message: str) -> None:
        WARNED[message] = WARNED.get(message, 0) + 1

    mujoco.set_mju_user_warning(warned)


def model_file(env_id: str) -> Path:
    """Gymnasium's own XML file of env_id, as installed."""
    import gymnasium as gym

    env = gym.make(env_id)
    try:
        return Path(env.unwrapped.fullpath)
    finally:
        env.close()


# ---- runners -------------------------------------------------------------------

FLOOR = None


def load_floor() -> None:
    global FLOOR
    FLOOR = ctypes.CDLL(str(FLOOR_BUILD / FLOOR_LIBRARY))
    FLOOR.mujoco_floor_new.restype = ctypes.c_void_p
    FLOOR.mujoco_floor_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long]
    FLOOR.mujoco_floor_run.restype = ctypes.c_double
    FLOOR.mujoco_floor_run.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    FLOOR.mujoco_floor_free.restype = None
    FLOOR.mujoco_floor_free.argtypes = [ctypes.c_void_p]


@dataclass
class FloorRunner(Runner):
    """The floor's batch, which times itself in C++, with MuJoCo's timer
    callback as the `mujoco` package sets it or without it."""

    timers: bool = True

    def measure(self, calls: int) -> float:
        return FLOOR.mujoco_floor_run(self.floor, calls, int(self.timers))

    def shut(self) -> None:
        FLOOR.mujoco_floor_free(self.floor)


def floor_runner(env_id: str, n: int, timers: bool) -> Runner:
    batch = FLOOR.mujoco_floor_new(str(model_file(env_id)).encode(), env_id.encode(), n)
    if not batch:
        raise SystemExit(f"the floor has no batch of {n} {env_id}")
    return FloorRunner(FLOOR_LABEL if timers else UNTIMED_FLOOR, n, floor=batch, timers=timers)


def engine_runner(tm, env_id: str, n: int, threads: int, pool) -> Runner:
    from gymnasium.utils import seeding

    cls = getattr(tm, class_name(env_id))
    batch = cls(n, max_episode_steps=cls.description["max_episode_steps"], autoreset="next_step", num_threads=threads)
    batch.set_generators([seeding.np_random(seed)[0] for seed in range(n)])
    batch.reset()
    return Runner(thread_label("engine", threads), n, cycled(batch.step, pool))


def envpool_runner(envpool, env_id: str, n: int, threads: int, pool) -> Runner:
    with warnings.catch_warnings():
        # Its Box spaces are made from float64 bounds, which Gymnasium warns about.
        warnings.simplefilter("ignore", UserWarning)
        envs = envpool.make(
            envpool_id(env_id), env_type="gymnasium", num_envs=n, batch_size=n, num_threads=threads, seed=0
        )
        envs.reset()
    return Runner(thread_label("envpool", threads), n, cycled(envs.step, pool), envs.close)


def labels_for(ctx: Setup) -> list[str]:
    return [
        *(thread_label("engine", k) for k in ctx.engine_threads),
        "make_vec (tevrin_gym), 1 thread",
        "SyncVectorEnv",
        "AsyncVectorEnv",
        *(thread_label("envpool", k) for k in ENVPOOL_THREADS),
        FLOOR_LABEL,
        UNTIMED_FLOOR,
    ]


BASE = "engine, 1 thread"


def runners_for(env_id: str, n: int, ctx: Setup) -> list[Runner]:
    import gymnasium as gym

    probe = gym.make(env_id)
    pool = action_pool(probe.action_space, n, seed=n)
    probe.close()
    made = [engine_runner(ctx.tm, env_id, n, k, pool) for k in ctx.engine_threads]
    if ctx.tevrin_id.get(env_id):
        label = "make_vec (tevrin_gym), 1 thread"
        try:
            envs = gym.make_vec(
                ctx.tevrin_id[env_id], num_envs=n, vectorization_mode="vector_entry_point", num_threads=1
            )
        except Exception as failure:  # a front end still in the making: its row is left out
            print(f"  {label} at N = {n} skipped: {type(failure).__name__}: {failure}", flush=True)
        else:
            made.append(vector_runner(label, envs, n, pool))
    sync = gym.vector.SyncVectorEnv([lambda: gym.make(env_id) for _ in range(n)])
    made.append(vector_runner("SyncVectorEnv", sync, n, pool))
    if n <= ctx.async_limit:
        # Its workers come from a fork server, not from this process: by the
        # second environment the sweep's address space (envpool's and the
        # threads' arenas) is larger than the kernel lets a fork commit.
        asynchronous = gym.vector.AsyncVectorEnv([lambda: gym.make(env_id) for _ in range(n)], context="forkserver")
        made.append(vector_runner("AsyncVectorEnv", asynchronous, n, pool))
    if ctx.envpool is not None and envpool_id(env_id) in ctx.envpool_ids:
        made += [envpool_runner(ctx.envpool, env_id, n, k, pool) for k in ctx.envpool_threads]
    made += [floor_runner(env_id, n, timers=True), floor_runner(env_id, n, timers=False)]
    return made


# ---- the sweep -----------------------------------------------------------------


@dataclass
class Setup:
    tm: object
    envpool: object
    engine_threads: tuple[int, ...]
    envpool_threads: tuple[int, ...]
    async_limit: int
    envpool_ids: frozenset[str] = frozenset()
    tevrin_id: dict[str, str | None] = field(default_factory=dict)


@dataclass
class EnvResult:
    # {n: {label: [ns per environment step, one a round]}}
    rounds: dict[int, dict[str, list[float]]]

    def ns(self, n: int, label: str) -> float | None:
        values = self.rounds.get(n, {}).get(label)
        return statistics.median(values) if values else None

    def ratio(self, n: int, slower: str, faster: str) -> float | None:
        """Median over rounds of slower's cost / faster's, both measured in the round."""
        by = self.rounds.get(n, {})
        if not by.get(slower) or not by.get(faster):
            return None
        return statistics.median(a / b for a, b in zip(by[slower], by[faster], strict=True))


def sweep_env(env_id: str, sizes: list[int], rounds: int, seconds: float, ctx: Setup) -> EnvResult:
    started = time.monotonic()
    setups = {}
    for n in sizes:
        setups[n] = runners_for(env_id, n, ctx)
        print(f"  {env_id}: N = {n} built ({time.monotonic() - started:.0f} s)", flush=True)
    # What was built stays out of the collector's full passes, which would
    # otherwise land in whichever runner happens to allocate at the time.
    gc.collect()
    gc.freeze()
    calls = {n: {r.label: r.calibrate(seconds) for r in made} for n, made in setups.items()}
    costs: dict[int, dict[str, list[float]]] = {n: {r.label: [] for r in made} for n, made in setups.items()}
    for done in range(rounds):
        for n, made in setups.items():
            for runner in made:
                costs[n][runner.label].append(runner.measure(calls[n][runner.label]))
        print(f"  {env_id}: round {done + 1} of {rounds} ({time.monotonic() - started:.0f} s)", flush=True)
    for made in setups.values():
        for runner in made:
            runner.shut()
    setups.clear()
    gc.unfreeze()
    gc.collect()
    return EnvResult(costs)


# ---- report --------------------------------------------------------------------


def env_table(result: EnvResult, sizes: list[int], labels: list[str]) -> list[str]:
    shown = [label for label in labels if any(result.ns(n, label) is not None for n in sizes)]
    lines = ["| runner | " + " | ".join(f"N = {n}" for n in sizes) + " |", "|---|" + "---:|" * len(sizes)]
    for label in shown:
        lines.append(f"| {label} | " + " | ".join(cell(result.ns(n, label)) for n in sizes) + " |")
    return lines


def target_rows(results: dict[str, EnvResult], sizes: list[int], ctx: Setup) -> list[tuple[str, str, str, str]]:
    """(what, figure, target, met) for every ratio a target names that this run measured."""
    rows: list[tuple[str, str, str, str]] = []

    def add(what: str, value: float | None, target: float, at_most: bool = False) -> None:
        if value is None:
            return
        met = value <= target if at_most else value >= target
        rows.append((what, times(value), f"{'≤' if at_most else '≥'} {target:.2f}x", "yes" if met else "no"))

    for env_id, result in results.items():
        for n in sizes:
            if n >= 8:
                add(f"{env_id}, N = {n}: engine (1 thread) / C++ floor", result.ratio(n, BASE, FLOOR_LABEL), 1.10, True)
    if "HalfCheetah-v5" in results:
        result = results["HalfCheetah-v5"]
        for n in sizes:
            for k in sorted({1, max(ctx.engine_threads)}):
                add(
                    f"HalfCheetah-v5, N = {n}: SyncVectorEnv / engine, {k} thread{'s' * (k > 1)}",
                    result.ratio(n, "SyncVectorEnv", thread_label("engine", k)),
                    5.0,
                )
    for env_id, result in results.items():
        for k in ctx.engine_threads[1:]:
            if k in (2, 4):
                speed_up = result.ratio(64, BASE, thread_label("engine", k))
                add(f"{env_id}, N = 64: speed-up of engine, {k} threads, over 1", speed_up, 0.8 * k)
    for env_id, result in results.items():
        for k in ctx.envpool_threads:
            for n in sizes:
                envpool = thread_label("envpool", k)
                add(
                    f"{env_id}, N = {n}: {envpool} / engine, {k} thread{'s' * (k > 1)}",
                    result.ratio(n, envpool, thread_label("engine", k)),
                    1.0,
                )
    return rows


def other_rows(results: dict[str, EnvResult], sizes: list[int], ctx: Setup) -> list[tuple[str, str]]:
    """Ratios no target names, for the reader: the front end's cost, all threads."""
    rows: list[tuple[str, str]] = []
    for env_id, result in results.items():
        for n in sizes:
            value = result.ratio(n, BASE, UNTIMED_FLOOR)
            if value is not None:
                rows.append((f"{env_id}, N = {n}: engine, 1 thread / {UNTIMED_FLOOR}", times(value)))
        for n in sizes:
            value = result.ratio(n, "make_vec (tevrin_gym), 1 thread", BASE)
            if value is not None:
                rows.append((f"{env_id}, N = {n}: make_vec (tevrin_gym), 1 thread / engine, 1 thread", times(value)))
        for k in ctx.engine_threads[1:]:
            value = result.ratio(max(sizes), BASE, thread_label("engine", k))
            if value is not None:
                rows.append((f"{env_id}, N = {max(sizes)}: speed-up of engine, {k} threads, over 1", times(value)))
    return rows


def report(results, sizes, about: dict[str, str], ctx: Setup) -> list[str]:
    labels = labels_for(ctx)
    lines = ["# MuJoCo sweep: cost per environment step", ""]
    lines += [f"- {key}: {value}" for key, value in about.items()]
    for env_id, result in results.items():
        lines += ["", f"## {env_id}", "", *env_table(result, sizes, labels)]
    lines += ["", "## Against the targets (median of per-round ratios; none of them is a test)", ""]
    lines += ["| ratio | figure | target | met |", "|---|---:|---:|:---:|"]
    lines += [
        f"| {what} | {value} | {target} | {met} |" for what, value, target, met in target_rows(results, sizes, ctx)
    ]
    lines += ["", "## Other ratios", "", "| ratio | figure |", "|---|---:|"]
    lines += [f"| {what} | {value} |" for what, value in other_rows(results, sizes, ctx)]
    return lines


def chart(results: dict[str, EnvResult], sizes: list[int], path: Path, ctx: Setup) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = labels_for(ctx)
    # The engine in blues, its Gymnasium front end green, Gymnasium's vector
    # envs pink, envpool orange, the floor black.
    blues = ["#08306b", "#2171b5", "#6baed6", "#9ecae1"]
    oranges = ["#a63603", "#e6550d", "#fdae6b"]
    styles: dict[str, tuple[str, str]] = {}
    for k, threads in enumerate(ctx.engine_threads):
        styles[thread_label("engine", threads)] = (blues[min(k, len(blues) - 1)], "-")
    styles["make_vec (tevrin_gym), 1 thread"] = ("#238b45", "-.")
    styles["SyncVectorEnv"] = ("#e7298a", "-")
    styles["AsyncVectorEnv"] = ("#c994c7", "-")
    for k, threads in enumerate(ENVPOOL_THREADS):
        styles[thread_label("envpool", threads)] = (oranges[k], "-")
    styles[FLOOR_LABEL] = ("#000000", "--")
    styles[UNTIMED_FLOOR] = ("#7f7f7f", ":")
    panels = max(len(results), 1)
    columns = min(panels + 1, 3)
    rows = -(-(panels + 1) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(5 * columns, 4.25 * rows), squeeze=False)
    for ax, (env_id, result) in zip(axes.flat, results.items(), strict=False):
        for label in labels:
            points = [(n, result.ns(n, label)) for n in sizes if result.ns(n, label) is not None]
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
    handles: dict[str, object] = {}
    for ax in axes.flat[: len(results)]:
        for handle, label in zip(*ax.get_legend_handles_labels(), strict=True):
            handles.setdefault(label, handle)
    for ax in axes.flat[len(results) :]:
        ax.axis("off")
    axes.flat[len(results)].legend(handles.values(), handles.keys(), loc="center", fontsize=10)
    fig.suptitle("MuJoCo: cost per environment step, one process, interleaved rounds (median)")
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
    _build(
        FLOOR_SOURCE,
        FLOOR_BUILD,
        {"TEVRIN_SOURCE_DIR": str(SOURCE / "src"), "TEVRIN_MUJOCO_PACKAGE": str(mujoco_package())},
        quiet,
    )
    print(f"built in {time.monotonic() - started:.0f} s", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.25, help="length of one timed run of one runner")
    parser.add_argument("--quick", action="store_true", help=f"one short round of N = {QUICK_SIZES}")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--no-build", action="store_true", help="take tevrin_mujoco from the path as it is")
    parser.add_argument("--no-envpool", action="store_true", help="leave envpool out even where it is installed")
    parser.add_argument("--ids", nargs="+", default=IDS, choices=IDS, metavar="ID", help="the environments to run")
    parser.add_argument("--refresh-results", action="store_true", help=f"write the table and chart into {RESULTS}")
    args = parser.parse_args()
    sizes = QUICK_SIZES if args.quick else SIZES
    rounds, seconds = (1, 0.01) if args.quick else (args.rounds, args.seconds)
    cores = usable_cores()
    load_at_start = load_average()
    print(f"{cores} usable cores ({os.cpu_count()} on the machine), load average {load_at_start}", flush=True)

    if not args.no_build:
        build()
        sys.path[:0] = [str(PROJECT), str(SOURCE / "python")]
    elif not (FLOOR_BUILD / FLOOR_LIBRARY).exists():
        sys.exit(f"--no-build, but no {FLOOR_LIBRARY} in {FLOOR_BUILD}: run once without it")
    load_floor()
    gather_warnings()
    import gymnasium as gym
    import tevrin_mujoco as tm

    if not args.no_build and Path(tm.__file__).resolve().parent != PROJECT:
        sys.exit(f"tevrin_mujoco came from {tm.__file__}, not from {PROJECT}")
    ids = [env_id for env_id in args.ids if hasattr(tm, class_name(env_id))]
    left_out = [env_id for env_id in args.ids if env_id not in ids]
    if left_out:
        print(f"tevrin_mujoco has no batch class for {', '.join(left_out)}: left out", flush=True)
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
        tm=tm,
        envpool=envpool,
        engine_threads=engine_threads(cores),
        envpool_threads=tuple(k for k in ENVPOOL_THREADS if k <= cores),
        async_limit=ASYNC_LIMIT,
        envpool_ids=frozenset(envpool.list_all_envs()) if envpool is not None else frozenset(),
    )
    ctx.tevrin_id = {env_id: tevrin_gym_id(gym, env_id) for env_id in ids}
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
        "mujoco (engine, Gymnasium, floor)": tm.mujoco_version,
        "envpool": f"{envpool.__version__}: the -v4 ids, on the MuJoCo it bundles" if envpool else "not run",
        "tevrin_mujoco": os.path.relpath(Path(tm.__file__).resolve(), ROOT),
        "method": f"{rounds} interleaved rounds of about {seconds} s a runner, medians; random valid float32 "
        "actions, the registration's time limit, next-step autoreset",
        "AsyncVectorEnv": f"up to N = {ASYNC_LIMIT} only: a worker process for each environment",
        "note": "the machine is shared: the load above is other work's as much as this run's, and the speed-ups "
        "of more threads depend on how many cores are idle meanwhile",
    }
    print(f"tevrin_mujoco from {tm.__file__}; gymnasium {gym.__version__}, numpy {np.__version__}", flush=True)

    results: dict[str, EnvResult] = {}
    for env_id in ids:
        results[env_id] = sweep_env(env_id, sizes, rounds, seconds, ctx)
    about["load average at the end"] = load_average()
    for message, count in WARNED.items():
        print(f"MuJoCo warned {count} time{'s' * (count > 1)} in this process: {message}", flush=True)

    lines = report(results, sizes, about, ctx)
    if args.markdown:
        print("\n" + "\n".join(lines))
    else:
        labels = labels_for(ctx)
        width = max(len(label) for label in labels)
        for env_id, result in results.items():
            print(f"\n{env_id}: ns per environment step (median over rounds)")
            print(f"{'N':>{width}} " + "".join(f"{n:>12}" for n in sizes))
            for label in labels:
                if any(result.ns(n, label) is not None for n in sizes):
                    print(f"{label:>{width}} " + "".join(f"{cell(result.ns(n, label)):>12}" for n in sizes))
        print("\nagainst the targets (median of per-round ratios; none of them is a test)")
        for what, value, target, met in target_rows(results, sizes, ctx):
            print(f"  {what}: {value} (target {target}: {'met' if met == 'yes' else 'not met'})")
        print("\nother ratios")
        for what, value in other_rows(results, sizes, ctx):
            print(f"  {what}: {value}")
        print("\n" + "\n".join(f"{key}: {value}" for key, value in about.items()))
    folder = RESULTS if args.refresh_results else BUILD
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "mujoco_sweep.md").write_text("\n".join(lines) + "\n")
    print(f"table: {folder / 'mujoco_sweep.md'}")
    chart(results, sizes, folder / "mujoco_sweep.png", ctx)


if __name__ == "__main__":
    main()
