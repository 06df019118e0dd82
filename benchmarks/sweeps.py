"""What the batch sweeps (classic_sweep.py, mujoco_sweep.py) share: their
runners and the interleaved rounds that time them, the medians and per-round
ratios of those rounds, the tables and the chart they print and write, and
the run's description (machine, load, versions) that goes with the figures.

Each sweep keeps what is its own: its environments, its peers and floor, the
ratios it reports and the colours of its chart.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import itertools
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from build import BUILD, PROJECT, ROOT, SOURCE, _build

RESULTS = Path(__file__).resolve().parent / "results"
FLOOR_SOURCE = Path(__file__).resolve().parent / "floor"
FLOOR_BUILD = BUILD / PROJECT.name.replace("project", "floor", 1)
ACTION_BATCHES = 8
# What every ratio is taken against.
BASE = "engine, 1 thread"


def class_name(env_id: str) -> str:
    return env_id.split("-v")[0] + "Batch"


def thread_label(what: str, threads: int) -> str:
    return f"{what}, {threads} thread{'s' * (threads > 1)}"


def usable_cores() -> int:
    return len(os.sched_getaffinity(0))


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.1f} / {five:.1f} / {fifteen:.1f}"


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


# ---- runners -------------------------------------------------------------------


@dataclass
class Runner:
    """One way of stepping N environments. `measure(calls)` times `calls`
    steps of the whole batch and answers ns per environment step."""

    label: str
    n: int
    step: Callable[[], object]
    close: Callable[[], object] | None = None

    def calibrate(self, seconds: float) -> int:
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
        step = self.step
        start = time.perf_counter_ns()
        for _ in itertools.repeat(None, calls):
            step()
        return (time.perf_counter_ns() - start) / calls / self.n

    def shut(self) -> None:
        if self.close is not None:
            self.close()


@dataclass
class FloorRunner:
    """A batch of a C++ floor, which times itself: `run(calls)` steps it
    `calls` times in C++ and answers ns per environment step, `free()` gives
    the batch back to the library."""

    label: str
    n: int
    run: Callable[[int], float]
    free: Callable[[], None]

    def calibrate(self, seconds: float) -> int:
        per_env_step = self.measure(1)
        return max(1, int(seconds * 1e9 / max(per_env_step * self.n, 1.0)))

    def measure(self, calls: int) -> float:
        return self.run(calls)

    def shut(self) -> None:
        self.free()


def cycled(step: Callable[[Any], object], pool: list[Any]) -> Callable[[], object]:
    following = itertools.cycle(pool).__next__
    return lambda: step(following())


def vector_runner(label: str, envs: Any, n: int, pool: list[Any]) -> Runner:
    envs.reset(seed=0)
    return Runner(label, n, cycled(envs.step, pool), envs.close)


def engine_runner(module: Any, env_id: str, n: int, threads: int, pool: list[Any], **settings: Any) -> Runner:
    """The engine's batch class of env_id, each lane seeded as Gymnasium seeds
    an environment, with the registration's time limit and `settings`."""
    from gymnasium.utils import seeding

    cls = getattr(module, class_name(env_id))
    batch = cls(n, max_episode_steps=cls.description["max_episode_steps"], **settings, num_threads=threads)
    batch.set_generators([seeding.np_random(seed)[0] for seed in range(n)])
    batch.reset()
    return Runner(thread_label("engine", threads), n, cycled(batch.step, pool))


def make_vec_runner(gym: Any, tevrin_id: str, n: int, threads: int, pool: list[Any]) -> Runner | None:
    """The engine as Gymnasium's VectorEnv, made by make_vec; None, and a line
    that says why, where the front end fails to make it."""
    label = thread_label("make_vec (tevrin_gym)", threads)
    try:
        envs = gym.make_vec(tevrin_id, num_envs=n, vectorization_mode="vector_entry_point", num_threads=threads)
    except Exception as failure:  # a front end still in the making: its rows are left out
        print(f"  {label} at N = {n} skipped: {type(failure).__name__}: {failure}", flush=True)
        return None
    return vector_runner(label, envs, n, pool)


def sync_runner(gym: Any, env_id: str, n: int, pool: list[Any]) -> Runner:
    sync = gym.vector.SyncVectorEnv([lambda: gym.make(env_id) for _ in range(n)])
    return vector_runner("SyncVectorEnv", sync, n, pool)


def envpool_runner(envpool: Any, envpool_id: str, n: int, threads: int, pool: list[Any]) -> Runner:
    with warnings.catch_warnings():
        # Its Box spaces are made from float64 bounds, which Gymnasium warns about.
        warnings.simplefilter("ignore", UserWarning)
        envs = envpool.make(envpool_id, env_type="gymnasium", num_envs=n, batch_size=n, num_threads=threads, seed=0)
        envs.reset()
    return Runner(thread_label("envpool", threads), n, cycled(envs.step, pool), envs.close)


def tevrin_gym_id(gym: Any, env_id: str) -> str | None:
    """The package's registration of the engine's VectorEnv for env_id, if it has one."""
    try:
        import tevrin_gym  # noqa: F401
    except ImportError:
        return None
    registered = f"tevrin/{env_id}"
    spec = gym.registry.get(registered)
    return f"tevrin_gym:{registered}" if spec is not None and spec.vector_entry_point is not None else None


def tevrin_gym_ids(gym: Any, ids: list[str]) -> dict[str, str | None]:
    """tevrin_gym_id of each id, and a line where none of them has one."""
    found = {env_id: tevrin_gym_id(gym, env_id) for env_id in ids}
    if not any(found.values()):
        print("tevrin_gym registers no vector entry point for these ids: its make_vec rows are left out", flush=True)
    return found


# ---- the sweep -----------------------------------------------------------------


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


def sweep_env(
    env_id: str, sizes: list[int], rounds: int, seconds: float, runners_for: Callable[[str, int], list[Any]]
) -> EnvResult:
    """Every runner that `runners_for(env_id, n)` makes, at every N of `sizes`, each
    for about `seconds` a round: the rounds interleaved, the runners dropped
    at the end."""
    started = time.monotonic()
    setups = {}
    for n in sizes:
        setups[n] = runners_for(env_id, n)
        print(f"  {env_id}: N = {n} built ({time.monotonic() - started:.0f} s)", flush=True)
    # Everything built so far (up to some 10^5 generators and environments)
    # stays out of the collector's full passes, which would otherwise land in
    # whichever runner happens to allocate at the time.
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


# ---- the run -------------------------------------------------------------------


def arguments(doc: str | None, ids: list[str], seconds: float, quick: str, engine: str) -> argparse.Namespace:
    """The command line every sweep takes; `quick` says what --quick runs,
    `engine` names the module that --no-build takes from the path."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=seconds, help="length of one timed run of one runner")
    parser.add_argument("--quick", action="store_true", help=quick)
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--no-build", action="store_true", help=f"take {engine} from the path as it is")
    parser.add_argument("--no-envpool", action="store_true", help="leave envpool out even where it is installed")
    parser.add_argument("--ids", nargs="+", default=ids, choices=ids, metavar="ID", help="the environments to run")
    parser.add_argument("--refresh-results", action="store_true", help=f"write the table and chart into {RESULTS}")
    return parser.parse_args()


def machine_at_start() -> tuple[int, str]:
    """The cores this process may run on and the load average, both printed."""
    cores = usable_cores()
    load = load_average()
    print(f"{cores} usable cores ({os.cpu_count()} on the machine), load average {load}", flush=True)
    return cores, load


def build(floor_settings: dict[str, str], quiet: bool = True) -> None:
    started = time.monotonic()
    print(f"building the project and the floor into {BUILD.relative_to(ROOT)}/ ...", flush=True)
    _build(SOURCE, PROJECT, {}, quiet)
    _build(FLOOR_SOURCE, FLOOR_BUILD, {"TEVRIN_SOURCE_DIR": str(SOURCE / "src"), **floor_settings}, quiet)
    print(f"built in {time.monotonic() - started:.0f} s", flush=True)


def built_path(no_build: bool, floor_library: str, floor_settings: Callable[[], dict[str, str]]) -> list[str]:
    """Builds the project and the floor (`floor_settings()`, its CMake
    settings beyond the project's sources, asked for only then) and puts the
    project in front of sys.path; answers the folders it put there, which a
    fresh interpreter of the sweep needs too. With --no-build, none: the
    engine comes from the path as it is, the floor from an earlier build."""
    if no_build:
        if not (FLOOR_BUILD / floor_library).exists():
            sys.exit(f"--no-build, but no {floor_library} in {FLOOR_BUILD}: run once without it")
        return []
    build(floor_settings())
    path = [str(PROJECT), str(SOURCE / "python")]
    sys.path[:0] = path
    return path


def import_engine(name: str, built: bool) -> Any:
    """The engine module; the one just built, when it was."""
    module = importlib.import_module(name)
    if built and Path(module.__file__).resolve().parent != PROJECT:
        sys.exit(f"{name} came from {module.__file__}, not from {PROJECT}")
    return module


def import_envpool(leave_out: bool) -> Any:
    """envpool, unless left out or not installed (which a line says); None then."""
    if leave_out:
        return None
    try:
        import envpool
    except ImportError as missing:
        print(
            f"envpool is not installed ({missing}): its rows are left out. "
            "`pip install envpool==1.2.5` into the venv that runs this adds them.",
            flush=True,
        )
        return None
    return envpool


def about_run(cores: int, load_at_start: str, gym: Any) -> dict[str, str]:
    """What the report says first of every run: when, which commit, on what,
    at what load, with which interpreter, NumPy and Gymnasium."""
    import numpy as np

    return {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit(),
        "machine": f"{cpu_model()}, {cores} usable cores of {os.cpu_count()}",
        "load average (1 / 5 / 15 min) at the start": load_at_start,
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "gymnasium": gym.__version__,
    }


# ---- report --------------------------------------------------------------------


def cell(ns: float | None) -> str:
    if ns is None:
        return "—"
    if ns >= 1000:
        return f"{ns / 1000:.2f} µs"
    return f"{ns:.1f} ns"


def times(ratio: float | None) -> str:
    return "—" if ratio is None else f"{ratio:.2f}x"


def env_table(result: EnvResult, sizes: list[int], labels: list[str]) -> list[str]:
    shown = [label for label in labels if any(result.ns(n, label) is not None for n in sizes)]
    lines = ["| runner | " + " | ".join(f"N = {n}" for n in sizes) + " |", "|---|" + "---:|" * len(sizes)]
    for label in shown:
        lines.append(f"| {label} | " + " | ".join(cell(result.ns(n, label)) for n in sizes) + " |")
    return lines


def figure_table(rows: list[tuple[str, str]]) -> list[str]:
    """(what, figure) rows as a Markdown table of ratios."""
    return ["| ratio | figure |", "|---|---:|"] + [f"| {what} | {value} |" for what, value in rows]


def report_head(
    title: str, about: dict[str, str], results: dict[str, EnvResult], sizes: list[int], labels: list[str]
) -> list[str]:
    """The Markdown report up to its ratios: the title, the run's description
    and each environment's table."""
    lines = [f"# {title}", ""]
    lines += [f"- {key}: {value}" for key, value in about.items()]
    for env_id, result in results.items():
        lines += ["", f"## {env_id}", "", *env_table(result, sizes, labels)]
    return lines


def print_env_tables(results: dict[str, EnvResult], sizes: list[int], labels: list[str]) -> None:
    """Each environment's table as plain text, labels right-aligned."""
    width = max(len(label) for label in labels)
    for env_id, result in results.items():
        print(f"\n{env_id}: ns per environment step (median over rounds)")
        print(f"{'N':>{width}} " + "".join(f"{n:>12}" for n in sizes))
        for label in labels:
            if any(result.ns(n, label) is not None for n in sizes):
                print(f"{label:>{width}} " + "".join(f"{cell(result.ns(n, label)):>12}" for n in sizes))


def print_about(about: dict[str, str]) -> None:
    print("\n" + "\n".join(f"{key}: {value}" for key, value in about.items()))


def write_table(name: str, lines: list[str], refresh: bool) -> Path:
    """Writes the report as NAME.md (into benchmarks/results/ with
    --refresh-results, build/bench/ otherwise); answers the path of its chart."""
    folder = RESULTS if refresh else BUILD
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.md").write_text("\n".join(lines) + "\n")
    print(f"table: {folder / f'{name}.md'}")
    return folder / f"{name}.png"


def chart(
    results: dict[str, EnvResult],
    sizes: list[int],
    labels: list[str],
    styles: dict[str, tuple[str, str]],
    title: str,
    path: Path,
    grid: tuple[int, int] | None = None,
) -> None:
    """One log-log panel of each environment's runners, `styles` giving each
    label's colour and line, and the legend in a panel of its own: the one
    after the last environment's, the rest left blank, or with `grid` (rows,
    columns), a figure of that size whatever the run measured, the last."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if grid is None:
        cells = max(len(results), 1) + 1
        columns = min(cells, 3)
        rows = -(-cells // columns)
    else:
        rows, columns = grid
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
    legend = axes.flat[len(results)] if grid is None else axes.flat[-1]
    for ax in axes.flat[len(results) :] if grid is None else [legend]:
        ax.axis("off")
    legend.legend(handles.values(), handles.keys(), loc="center", fontsize=10)
    fig.suptitle(title)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"chart: {path}")
