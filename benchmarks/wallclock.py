"""Wall-clock cost per call of tevrin_envs and its peers, in one process.

    python benchmarks/wallclock.py [--rounds R] [--seconds S] [--quick] [--no-build]

Builds the peers and the project (build/bench/), checks every implementation's
results, then times each operation in interleaved rounds: within a round every
implementation runs the same tight loop once, in turn, and an empty loop of the
same length is timed beside them and subtracted. The clock of a shared machine
swings within seconds, so what is reported is the median over rounds of each
implementation's ratio to the C-API limit in the same round, beside the median
ns per call. Prints a table and writes results/wallclock.png.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import implementations as impl  # noqa: E402
from build import build_all  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"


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
    for op in impl.OPERATIONS:
        loop = impl.make_loop(op.call)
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
    loop = impl.make_loop("f(1)")
    targets = {"tevrin_envs step(1)": modules["tevrin_envs"].FirstEnv().step, "FirstEnvGym.step(1)": gym_step}
    n = calibrate(loop, gym_step, seconds)
    empty = impl.make_loop(impl.EMPTY)
    ns = {label: [] for label in targets}
    for _ in range(rounds):
        base = timed(empty, None, n)
        for label, target in targets.items():
            ns[label].append((timed(loop, target, n) - base) / n)
    return {label: statistics.median(values) for label, values in ns.items()}


def print_table(rows, labels) -> None:
    width = max(len(label) for label in labels)
    ops = list(rows)
    print(f"{'ns per call (x limit)':<{width}}  " + "  ".join(f"{op:>24}" for op in ops))
    for label in labels:
        cells = []
        for op in ops:
            cost, ratio = rows[op][label]
            cells.append(f"{cost:>15.1f} ({ratio:5.2f}x)")
        print(f"{label:<{width}}  " + "  ".join(f"{cell:>24}" for cell in cells))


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
    parser.add_argument("--chart", type=Path, default=RESULTS / "wallclock.png")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.seconds = 3, 0.002

    if not args.no_build:
        build_all()
    impl.put_builds_on_path()
    modules = {label: impl.load(name) for label, name in impl.IMPLEMENTATIONS}
    for label, module in modules.items():
        impl.check(label, module)
    gym = impl.load_gym()
    gym_step = impl.check_gym(gym) if gym is not None else None
    print(f"results checked: {', '.join(modules)}" + (", tevrin_gym" if gym_step else " (tevrin_gym not installed)"))

    gc.disable()
    try:
        rows = measure(modules, args.rounds, args.seconds)
        gym_rows = measure_gym(modules, gym_step, args.rounds, args.seconds) if gym_step else None
    finally:
        gc.enable()

    labels = list(modules)
    print(
        f"\nPython {sys.version.split()[0]}, {args.rounds} interleaved rounds; ns per call, median ratio to the "
        f"{impl.LIMIT} in brackets"
    )
    print_table(rows, labels)
    if gym_rows:
        print("\nGymnasium adapter, ns per step:")
        for label, cost in gym_rows.items():
            print(f"  {label:<22} {cost:8.1f}")
    chart(rows, labels, args.chart)
    print(f"\nchart: {args.chart}")


if __name__ == "__main__":
    main()
