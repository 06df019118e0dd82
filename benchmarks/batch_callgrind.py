"""Instructions of one batch step of the engine, counted by callgrind: a
CartPole and a HalfCheetah batch of 64 lanes and a FrozenLake batch of 64,
each build given by the folder its modules were built into.

    python benchmarks/batch_callgrind.py [--calls 200] [LABEL=]BUILD_DIR [[LABEL=]BUILD_DIR...]

For each build and batch the interpreter runs under callgrind twice, with
--calls steps and with none; the difference over the calls is one step. Two
builds side by side (the engine before and after a change) show what the
change cost each family, exactly: counts repeat from run to run.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from instructions import count_instructions  # noqa: E402

BATCHES = {
    "CartPole, 64 lanes": ("tevrin_classic", "CartPoleBatch", "discrete"),
    "HalfCheetah, 64 lanes": ("tevrin_mujoco", "HalfCheetahBatch", "box"),
    "FrozenLake, 64 lanes": ("tevrin_toy_text", "FrozenLakeBatch", "discrete"),
}


WARM_UP = 50


def driver(module_name: str, class_name: str, kind: str, calls: int) -> None:
    """Runs inside valgrind: a batch made, reset, then `calls` steps."""
    import importlib

    import numpy as np

    module = importlib.import_module(module_name)
    batch = getattr(module, class_name)(64, num_threads=1)
    batch.set_generators([np.random.default_rng(i) for i in range(64)])
    batch.reset()
    if kind == "discrete":
        actions = np.ones(64, dtype=np.int64)
    else:
        actions = np.zeros((64, batch.layout["action_size"]), dtype=np.float32)
    step = batch.step
    # Steps that both runs take: what a first step does once (a lazily made
    # cell, a first reset) cancels out of the difference.
    for _ in range(WARM_UP + calls):
        step(actions)


def has_module(build: Path, module_name: str) -> bool:
    return any(build.glob(f"{module_name}.*.so"))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--driver":
        _, _, build, module_name, class_name, kind, calls = sys.argv
        sys.path.insert(0, build)
        driver(module_name, class_name, kind, int(calls))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("builds", nargs="+", help="a build folder, or LABEL=FOLDER")
    args = parser.parse_args()
    labels = [b.partition("=")[0] if "=" in b else b for b in args.builds]
    args.builds = [Path(b.partition("=")[2] if "=" in b else b) for b in args.builds]
    print("| instructions per step | " + " | ".join(labels) + " |")
    print("|---" * (len(args.builds) + 1) + "|")
    with tempfile.TemporaryDirectory() as scratch:
        for label, (module_name, class_name, kind) in BATCHES.items():
            cells = []
            for build in args.builds:
                if not has_module(build, module_name):
                    cells.append("n/a")
                    continue
                totals = []
                try:
                    for calls in (args.calls, 0):
                        command = [
                            sys.executable,
                            __file__,
                            "--driver",
                            str(build.resolve()),
                            module_name,
                            class_name,
                            kind,
                            str(calls),
                        ]
                        totals.append(count_instructions(command, Path(scratch) / f"{module_name}-{calls}.out"))
                except SystemExit:
                    # valgrind stops at instructions it does not know (the
                    # AVX-512 of MuJoCo's own library on some machines).
                    cells.append("valgrind cannot run it")
                    continue
                cells.append(f"{(totals[0] - totals[1]) / args.calls:,.0f}")
            print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
