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
  batch_size=N). envpool 1.2.5 registers -v4 and -v5 ids (and older) of these
  environments; the sweep takes its -v4 ones, which it steps with the MuJoCo
  it bundles, not the one the others share: their observations differ too
  (Ant-v4 leaves out the contact forces), so its rows are a peer's cost for
  a near task, not for the same one;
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

import ctypes  # noqa: E402
import functools  # noqa: E402
import importlib.util  # noqa: E402
import sys  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import sweeps  # noqa: E402
from build import ROOT  # noqa: E402
from sweeps import BASE, EnvResult, FloorRunner, Runner, thread_label, times  # noqa: E402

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


def envpool_id(env_id: str) -> str:
    return env_id.replace("-v5", "-v4")


def engine_threads(cores: int) -> tuple[int, ...]:
    return tuple(sorted({k for k in (1, 2, 4, cores) if k <= cores}))


def action_pool(space, n: int, seed: int) -> list[np.ndarray]:
    """ACTION_BATCHES float32 batches of n random actions in the Box `space`, drawn once."""
    rng = np.random.default_rng(seed)
    low, high = space.low.astype(np.float64), space.high.astype(np.float64)
    return [rng.uniform(low, high, (n, *space.shape)).astype(np.float32) for _ in range(sweeps.ACTION_BATCHES)]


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
    FLOOR = ctypes.CDLL(str(sweeps.FLOOR_BUILD / FLOOR_LIBRARY))
    FLOOR.mujoco_floor_new.restype = ctypes.c_void_p
    FLOOR.mujoco_floor_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long]
    FLOOR.mujoco_floor_run.restype = ctypes.c_double
    FLOOR.mujoco_floor_run.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int]
    FLOOR.mujoco_floor_free.restype = None
    FLOOR.mujoco_floor_free.argtypes = [ctypes.c_void_p]


def floor_runner(env_id: str, n: int, timers: bool) -> FloorRunner:
    """The floor's batch, with MuJoCo's timer callback as the `mujoco` package
    sets it or without it."""
    batch = FLOOR.mujoco_floor_new(str(model_file(env_id)).encode(), env_id.encode(), n)
    if not batch:
        raise SystemExit(f"the floor has no batch of {n} {env_id}")
    return FloorRunner(
        FLOOR_LABEL if timers else UNTIMED_FLOOR,
        n,
        run=lambda calls: FLOOR.mujoco_floor_run(batch, calls, int(timers)),
        free=lambda: FLOOR.mujoco_floor_free(batch),
    )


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


def runners_for(env_id: str, n: int, ctx: Setup) -> list[Runner | FloorRunner]:
    import gymnasium as gym

    probe = gym.make(env_id)
    pool = action_pool(probe.action_space, n, seed=n)
    probe.close()
    made: list[Runner | FloorRunner] = [
        sweeps.engine_runner(ctx.tm, env_id, n, k, pool, autoreset="next_step") for k in ctx.engine_threads
    ]
    if ctx.tevrin_id.get(env_id):
        runner = sweeps.make_vec_runner(gym, ctx.tevrin_id[env_id], n, 1, pool)
        if runner is not None:
            made.append(runner)
    made.append(sweeps.sync_runner(gym, env_id, n, pool))
    if n <= ctx.async_limit:
        # Its workers come from a fork server, not from this process: by the
        # second environment the sweep's address space (envpool's and the
        # threads' arenas) is larger than the kernel lets a fork commit.
        asynchronous = gym.vector.AsyncVectorEnv([lambda: gym.make(env_id) for _ in range(n)], context="forkserver")
        made.append(sweeps.vector_runner("AsyncVectorEnv", asynchronous, n, pool))
    if ctx.envpool is not None and envpool_id(env_id) in ctx.envpool_ids:
        made += [sweeps.envpool_runner(ctx.envpool, envpool_id(env_id), n, k, pool) for k in ctx.envpool_threads]
    made += [floor_runner(env_id, n, timers=True), floor_runner(env_id, n, timers=False)]
    return made


@dataclass
class Setup:
    tm: object
    envpool: object
    engine_threads: tuple[int, ...]
    envpool_threads: tuple[int, ...]
    async_limit: int
    envpool_ids: frozenset[str] = frozenset()
    tevrin_id: dict[str, str | None] = field(default_factory=dict)


# ---- report --------------------------------------------------------------------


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
                    f"HalfCheetah-v5, N = {n}: SyncVectorEnv / {thread_label('engine', k)}",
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
                    f"{env_id}, N = {n}: {envpool} / {thread_label('engine', k)}",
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
    lines = sweeps.report_head("MuJoCo sweep: cost per environment step", about, results, sizes, labels_for(ctx))
    lines += ["", "## Against the targets (median of per-round ratios; none of them is a test)", ""]
    lines += ["| ratio | figure | target | met |", "|---|---:|---:|:---:|"]
    lines += [
        f"| {what} | {value} | {target} | {met} |" for what, value, target, met in target_rows(results, sizes, ctx)
    ]
    lines += ["", "## Other ratios", "", *sweeps.figure_table(other_rows(results, sizes, ctx))]
    return lines


def styles_for(ctx: Setup) -> dict[str, tuple[str, str]]:
    """The engine in blues, its Gymnasium front end green, Gymnasium's vector
    envs pink, envpool orange, the floor black."""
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
    return styles


# ---- main ----------------------------------------------------------------------


def main() -> None:
    args = sweeps.arguments(__doc__, IDS, 0.25, f"one short round of N = {QUICK_SIZES}", "tevrin_mujoco")
    sizes = QUICK_SIZES if args.quick else SIZES
    rounds, seconds = (1, 0.01) if args.quick else (args.rounds, args.seconds)
    cores, load_at_start = sweeps.machine_at_start()

    sweeps.built_path(args.no_build, FLOOR_LIBRARY, lambda: {"TEVRIN_MUJOCO_PACKAGE": str(mujoco_package())})
    load_floor()
    gather_warnings()
    import gymnasium as gym

    tm = sweeps.import_engine("tevrin_mujoco", built=not args.no_build)
    ids = [env_id for env_id in args.ids if hasattr(tm, sweeps.class_name(env_id))]
    left_out = [env_id for env_id in args.ids if env_id not in ids]
    if left_out:
        print(f"tevrin_mujoco has no batch class for {', '.join(left_out)}: left out", flush=True)
    envpool = sweeps.import_envpool(args.no_envpool)
    ctx = Setup(
        tm=tm,
        envpool=envpool,
        engine_threads=engine_threads(cores),
        envpool_threads=tuple(k for k in ENVPOOL_THREADS if k <= cores),
        async_limit=ASYNC_LIMIT,
        envpool_ids=frozenset(envpool.list_all_envs()) if envpool is not None else frozenset(),
    )
    ctx.tevrin_id = sweeps.tevrin_gym_ids(gym, ids)
    about = sweeps.about_run(cores, load_at_start, gym) | {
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
        results[env_id] = sweeps.sweep_env(env_id, sizes, rounds, seconds, functools.partial(runners_for, ctx=ctx))
    about["load average at the end"] = sweeps.load_average()
    for message, count in WARNED.items():
        print(f"MuJoCo warned {count} time{'s' * (count > 1)} in this process: {message}", flush=True)

    lines = report(results, sizes, about, ctx)
    if args.markdown:
        print("\n" + "\n".join(lines))
    else:
        sweeps.print_env_tables(results, sizes, labels_for(ctx))
        print("\nagainst the targets (median of per-round ratios; none of them is a test)")
        for what, value, target, met in target_rows(results, sizes, ctx):
            print(f"  {what}: {value} (target {target}: {'met' if met == 'yes' else 'not met'})")
        print("\nother ratios")
        for what, value in other_rows(results, sizes, ctx):
            print(f"  {what}: {value}")
        sweeps.print_about(about)
    title = "MuJoCo: cost per environment step, one process, interleaved rounds (median)"
    sweeps.chart(
        results,
        sizes,
        labels_for(ctx),
        styles_for(ctx),
        title,
        sweeps.write_table("mujoco_sweep", lines, args.refresh_results),
    )


if __name__ == "__main__":
    main()
