"""Wall-clock cost per call of tevrin_envs and its peers, in one process.

    python benchmarks/wallclock.py [--rounds R] [--seconds S] [--quick] [--no-build] [--refresh-chart]

Builds the peers and the project (build/bench/), checks every implementation's
results, then times each operation, the error paths included, in interleaved
rounds: within a round every implementation runs the same tight loop once, in
turn, and an empty loop of the same length is timed beside them and
subtracted. The clock of a shared machine swings within seconds, so what is
reported is the median over rounds of each implementation's ratio to the
C-API limit in the same round, beside the median ns per call. The import is
timed the same way, one fresh interpreter per implementation and round, which
also reports how much the import grew its resident set. Prints the tables and
writes the chart to build/bench/wallclock.png; --refresh-chart writes the
committed benchmarks/results/wallclock.png instead.
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import implementations as impl  # noqa: E402
from build import BUILD, build_all  # noqa: E402

COMMITTED_CHART = Path(__file__).resolve().parent / "results" / "wallclock.png"


def calibrate(loop, target, seconds: float) -> int:
    n = 1000
    while True:
        start = time.perf_counter()
        loop(target, n)
        took = time.perf_counter() - start
        if took > seconds / 4:
            return max(1000, int(n * seconds / took))
        n *= 4


def timed(loop, target, n: int) -> float:
    start = time.perf_counter_ns()
    loop(target, n)
    return time.perf_counter_ns() - start


def measure(modules, rounds: int, seconds: float):
    """{operation: {label: (median ns, median ratio)}}"""
    empty = impl.make_loop(impl.EMPTY)
    rows: dict[str, dict[str, tuple[float, float]]] = {}
    for op in impl.ALL_OPERATIONS:
        loop = impl.make_loop(op)
        targets = {label: op.target(module) for label, module in modules.items()}
        # One loop length for all, sized on the limit so each run takes about `seconds`.
        n = calibrate(loop, targets[impl.LIMIT], seconds)
        ns: dict[str, list[float]] = {label: [] for label in targets}
        ratios: dict[str, list[float]] = {label: [] for label in targets}
        for _ in range(rounds):
            before = timed(empty, None, n)
            raw = {label: timed(loop, target, n) for label, target in targets.items()}
            # The empty loop on either side of the round; the faster is the less disturbed.
            base = min(before, timed(empty, None, n))
            this_round = {label: (took - base) / n for label, took in raw.items()}
            for label, cost in this_round.items():
                ns[label].append(cost)
                ratios[label].append(cost / this_round[impl.LIMIT])
        rows[op.name] = {label: (statistics.median(ns[label]), statistics.median(ratios[label])) for label in targets}
    return rows


def measure_gym(modules, gym_step, rounds: int, seconds: float):
    """Native step(1) against the adapter's step(1), same method."""
    loop = impl.make_loop(impl.Operation("step(1)", lambda m: None, "f(1)"))
    targets = {"tevrin_envs step(1)": modules["tevrin_envs"].FirstEnv().step, "FirstEnvGym.step(1)": gym_step}
    n = calibrate(loop, gym_step, seconds)
    empty = impl.make_loop(impl.EMPTY)
    ns = {label: [] for label in targets}
    for _ in range(rounds):
        base = timed(empty, None, n)
        for label, target in targets.items():
            ns[label].append((timed(loop, target, n) - base) / n)
    return {label: statistics.median(values) for label, values in ns.items()}


IMPORT_PROBE = """
import importlib, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import implementations as impl
impl.put_builds_on_path()

def rss_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

before = rss_kib()
start = time.perf_counter_ns()
importlib.import_module(sys.argv[2])
took = time.perf_counter_ns() - start
grown = rss_kib() - before
impl.load(sys.argv[2])  # where it came from, checked once it is timed
print(took, grown)
"""


def measure_imports(names: dict[str, str], rounds: int) -> dict[str, tuple[float, float, float]]:
    """{label: (median ns, median ratio, median KiB of resident set added)}, one fresh interpreter a sample."""
    here = str(Path(__file__).resolve().parent)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    ns: dict[str, list[float]] = {label: [] for label in names}
    ratios: dict[str, list[float]] = {label: [] for label in names}
    kib: dict[str, list[float]] = {label: [] for label in names}
    for _ in range(rounds):
        this_round = {}
        for label, name in names.items():
            out = subprocess.run(
                [sys.executable, "-c", IMPORT_PROBE, here, name], env=env, check=True, capture_output=True, text=True
            )
            took, grown = (int(field) for field in out.stdout.split())
            this_round[label] = took
            kib[label].append(grown)
        for label, took in this_round.items():
            ns[label].append(took)
            ratios[label].append(took / this_round[impl.LIMIT])
    return {
        label: (statistics.median(ns[label]), statistics.median(ratios[label]), statistics.median(kib[label]))
        for label in names
    }


def print_table(rows, labels, imports=None) -> None:
    ops = list(rows) + (["import"] if imports else [])
    width = max(len(op) for op in ops + ["ns per call (x limit)"])
    print(f"{'ns per call (x limit)':<{width}}  " + "  ".join(f"{label:>17}" for label in labels))
    for op in ops:
        cells = []
        for label in labels:
            if op in rows:
                cost, ratio = rows[op][label]
                cells.append(f"{cost:>9.1f} ({ratio:4.2f}x)")
            else:
                cost, ratio, _ = imports[label]
                cells.append(f"{cost / 1000:>6.0f} us ({ratio:4.2f}x)")
        print(f"{op:<{width}}  " + "  ".join(f"{cell:>17}" for cell in cells))
    if imports:
        print(f"{'import: KiB resident':<{width}}  " + "  ".join(f"{imports[label][2]:>17.0f}" for label in labels))


def print_markdown(rows, labels, imports) -> None:
    """One row per operation, one column per implementation, the project in bold; then the import."""

    def bold(label: str, cell: str) -> str:
        return f"**{cell}**" if label == "tevrin_envs" else cell

    heads = " | ".join(bold(label, label) for label in labels)
    print(f"| ns per call | {heads} |")
    print("|---" * (len(labels) + 1) + "|")
    for op, cells in rows.items():
        print(
            f"| `{op}` | "
            + " | ".join(bold(label, f"{cells[label][0]:,.0f} ({cells[label][1]:.2f}x)") for label in labels)
            + " |"
        )
    cells = " | ".join(
        bold(label, f"{imports[label][0] / 1000:,.0f} us ({imports[label][1]:.2f}x)") for label in labels
    )
    print(f"| `import` | {cells} |")
    print(
        "| resident set added by the import | "
        + " | ".join(bold(label, f"{imports[label][2]:,.0f} KiB") for label in labels)
        + " |"
    )


def chart(rows, labels, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ops = list(rows)
    fig, ax = plt.subplots(figsize=(11, 5.2))
    width = 0.8 / len(labels)
    for i, label in enumerate(labels):
        xs = [j + (i - (len(labels) - 1) / 2) * width for j in range(len(ops))]
        values = [rows[op][label][0] for op in ops]
        bars = ax.bar(xs, values, width, label=label)
        for bar, value in zip(bars, values, strict=True):
            ax.annotate(
                f"{value:.0f}",
                (bar.get_x() + bar.get_width() / 2, value),
                ha="center",
                va="bottom",
                fontsize=6.5,
                xytext=(0, 1),
                textcoords="offset points",
            )
    ax.set_xticks(range(len(ops)), ops, fontsize=9)
    ax.set_ylabel("ns per call (median of rounds, empty loop subtracted)")
    ax.set_title("Call cost by implementation and operation (CPython 3.11, one process, interleaved rounds)")
    ax.legend(fontsize=8, ncols=3)
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--seconds", type=float, default=0.03, help="length of one timed loop")
    parser.add_argument("--quick", action="store_true", help="a tiny round, to see that it all runs")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--chart", type=Path, default=BUILD / "wallclock.png", help="where the chart goes")
    parser.add_argument(
        "--refresh-chart", action="store_true", help=f"write the committed chart, {COMMITTED_CHART.name}, instead"
    )
    parser.add_argument(
        "--markdown", action="store_true", help="also print the tables as Markdown, as the README has it"
    )
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.seconds = 3, 0.002
    if args.refresh_chart:
        args.chart = COMMITTED_CHART

    if not args.no_build:
        build_all()
    impl.put_builds_on_path()
    modules = {label: impl.load(name) for label, name in impl.IMPLEMENTATIONS}
    for label, module in modules.items():
        impl.check(label, module)
    gym = impl.load_gym()
    gym_step = impl.check_gym(gym) if gym is not None else None
    print(f"results checked: {', '.join(modules)}" + (", tevrin_gym" if gym_step else " (tevrin_gym not installed)"))

    print(f"timing {len(modules)} implementations in {args.rounds} interleaved rounds ...", flush=True)
    gc.disable()
    try:
        rows = measure(modules, args.rounds, args.seconds)
        gym_rows = measure_gym(modules, gym_step, args.rounds, args.seconds) if gym_step else None
    finally:
        gc.enable()
    imports = measure_imports(dict(impl.IMPLEMENTATIONS), args.rounds)

    labels = list(modules)
    print(
        f"\nPython {sys.version.split()[0]}, {args.rounds} interleaved rounds; ns per call, median ratio to the "
        f"{impl.LIMIT} in brackets; the import in a fresh interpreter each round"
    )
    print_table(rows, labels, imports)
    if args.markdown:
        print()
        print_markdown(rows, labels, imports)
    if gym_rows:
        print("\nGymnasium adapter, ns per step:")
        for label, cost in gym_rows.items():
            print(f"  {label:<22} {cost:8.1f}")
    chart({op.name: rows[op.name] for op in impl.OPERATIONS}, labels, args.chart)
    print(f"\nchart: {args.chart}")


if __name__ == "__main__":
    main()
