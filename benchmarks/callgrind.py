"""Instructions per call of tevrin_envs and its peers, counted by callgrind.

    python benchmarks/callgrind.py [--calls N] [--quick] [--no-build] [--jobs J] [--only LABEL] [--op OP] [--no-gym]

Instruction counts repeat exactly from run to run whatever else the machine
does, where wall times swing by half. For every implementation and operation
the interpreter runs under `valgrind --tool=callgrind` twice, the same script
with N calls and with 0 calls; the difference divided by N is the cost of one
trip round the loop. The same is counted for an empty loop and subtracted, so
the figure is the call alone: the interpreter's dispatch, the binding, the
work and the freeing of the result. The error paths are counted the same way,
each call raising and the loop catching it. The import is an interpreter run
that imports the module less one that imports nothing. Prints the table and
the ratio of each implementation to the C-API limit.
"""

from __future__ import annotations

import argparse
import importlib
import os
import shutil
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import implementations as impl  # noqa: E402
from build import build_all  # noqa: E402
from instructions import count_instructions  # noqa: E402

GYM = "FirstEnvGym.step(1)"
NATIVE_FOR_GYM = "step(1)"
IMPORT = "import"
NOTHING = "nothing"


def driver(module_name: str, op_name: str, calls: int) -> None:
    """Runs inside valgrind: one loop, nothing else that depends on `calls`."""
    impl.put_builds_on_path()
    if op_name == NOTHING:
        return
    if op_name == IMPORT:
        # The import alone: load()'s check of where the module came from
        # (a path resolved, for tevrin_envs only) runs in the parent.
        importlib.import_module(module_name)
        return
    if op_name == "empty":
        loop, target = impl.make_loop(impl.EMPTY), None
    elif op_name == GYM:
        env = impl.load_gym().FirstEnvGym()
        env.reset()
        loop, target = impl.make_loop(impl.Operation(GYM, lambda m: None, "f(1)")), env.step
    elif op_name == NATIVE_FOR_GYM:
        step_one = impl.Operation(NATIVE_FOR_GYM, lambda m: None, "f(1)")
        loop, target = impl.make_loop(step_one), impl.load(module_name).FirstEnv().step
    else:
        op = next(op for op in impl.ALL_OPERATIONS if op.name == op_name)
        loop, target = impl.make_loop(op), op.target(impl.load(module_name))
    loop(target, calls)


def count(module_name: str, op_name: str, calls: int, scratch: Path) -> int:
    """Instructions of a whole interpreter run of the driver."""
    out = scratch / f"{module_name}-{abs(hash((op_name, calls)))}.out"
    driver = [sys.executable, str(Path(__file__).resolve()), "--driver", module_name, op_name, str(calls)]
    return count_instructions(driver, out)


def print_markdown(rows: list[str], labels: list[str], cost: dict[tuple[str, str], float]) -> None:
    """One row per operation, one column per implementation, the project in bold."""
    print(
        "| instructions | " + " | ".join(f"**{label}**" if label == "tevrin_envs" else label for label in labels) + " |"
    )
    print("|---" * (len(labels) + 1) + "|")
    for row in rows:
        limit = cost[(impl.LIMIT, row)]
        cells = []
        for label in labels:
            cell = f"{cost[(label, row)]:,.0f} ({cost[(label, row)] / limit:.2f}x)"
            cells.append(f"**{cell}**" if label == "tevrin_envs" else cell)
        print(f"| `{row}` | " + " | ".join(cells) + " |")


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--driver":
        driver(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--quick", action="store_true", help="few calls, to see that it all runs")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--only", action="append", help="limit to these implementation labels")
    parser.add_argument("--op", action="append", help="limit to these operations, e.g. 'step(3)'")
    parser.add_argument("--no-gym", action="store_true", help="leave out the Gymnasium adapter's row")
    parser.add_argument(
        "--markdown", action="store_true", help="also print the table as Markdown, as the README has it"
    )
    args = parser.parse_args()
    if args.quick:
        args.calls = 200
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is needed (apt-get install valgrind)")

    if not args.no_build:
        build_all()
    impl.put_builds_on_path()
    chosen = [
        (label, name)
        for label, name in impl.IMPLEMENTATIONS
        if not args.only or label in args.only or label == impl.LIMIT
    ]
    for label, name in chosen:
        impl.check(label, impl.load(name))
    has_gym = not args.no_gym and impl.load_gym() is not None
    operations = [op for op in impl.ALL_OPERATIONS if not args.op or op.name in args.op]
    with_import = not args.op or IMPORT in args.op
    if not operations and not with_import:
        choices = [op.name for op in impl.ALL_OPERATIONS] + [IMPORT]
        raise SystemExit(f"no such operation; choose from {choices}")

    runs = [("empty", "capi_limit", "empty")]
    runs += [(label, name, op.name) for label, name in chosen for op in operations]
    if has_gym:
        runs += [("tevrin_envs", "tevrin_envs", NATIVE_FOR_GYM), ("tevrin_gym", "tevrin_envs", GYM)]
    total = 2 * len(runs) + (len(chosen) if with_import else 0) + 1
    print(f"counting instructions: {total} interpreter runs under valgrind, {args.jobs} at a time ...", flush=True)
    with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(args.jobs) as pool:
        scratch = Path(folder)
        futures = {
            (label, op, calls): pool.submit(count, name, op, calls, scratch)
            for label, name, op in runs
            for calls in (args.calls, 0)
        }
        imports = {label: pool.submit(count, name, IMPORT, 0, scratch) for label, name in chosen} if with_import else {}
        nothing = pool.submit(count, "capi_limit", NOTHING, 0, scratch)
        trips = {
            (label, op): (futures[(label, op, args.calls)].result() - futures[(label, op, 0)].result()) / args.calls
            for label, _, op in runs
        }
        imported = {label: future.result() - nothing.result() for label, future in imports.items()}
    # The empty loop is the same for every module: counted once.
    empty = trips.pop(("empty", "empty"))
    cost = {key: value - empty for key, value in trips.items()}
    cost.update(((label, IMPORT), value) for label, value in imported.items())

    rows = [op.name for op in operations] + ([IMPORT] if with_import else [])
    labels = [label for label, _ in chosen]
    print(
        f"Python {sys.version.split()[0]}, callgrind, {args.calls} calls minus 0 calls, per call, "
        f"empty loop ({empty:.1f} instructions a trip) subtracted; the import is a run that imports the "
        f"module less one that imports nothing; ratio to the {impl.LIMIT} in brackets"
    )
    width = max(len(row) for row in rows + ["instructions"])
    print(f"{'instructions':<{width}}  " + "  ".join(f"{label:>19}" for label in labels))
    for row in rows:
        limit = cost[(impl.LIMIT, row)]
        cells = [f"{cost[(label, row)]:>10.1f} ({cost[(label, row)] / limit:5.3f}x)" for label in labels]
        print(f"{row:<{width}}  " + "  ".join(f"{cell:>19}" for cell in cells))
    if args.markdown:
        print()
        print_markdown(rows, labels, cost)
    if has_gym:
        native, gym = cost[("tevrin_envs", NATIVE_FOR_GYM)], cost[("tevrin_gym", GYM)]
        print(
            f"\nGymnasium adapter: tevrin_envs step(1) {native:.1f}, FirstEnvGym.step(1) {gym:.1f} "
            f"instructions per step ({gym / native:.2f}x)"
        )


if __name__ == "__main__":
    main()
