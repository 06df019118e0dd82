"""Instructions per call of the batch engine's common calls, counted by callgrind.

    python benchmarks/engine_instructions.py [--calls N] [--build build/dev]

Each operation runs under `valgrind --tool=callgrind` twice, the same driver
with N calls and with 0 calls; the difference divided by N is one call. The
operations: a CartPole batch's step of 64 lanes whose poles a feedback push
keeps up (the step alone), one whose lanes end and reset every few steps (the reset
inside a step), a reset() of every lane (the draws with each generator's
lock), and tevrin_envs.FirstEnv.step(3). One thread, so that the count
repeats exactly.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from instructions import count_instructions  # noqa: E402

LANES = 64
OPERATIONS = ("CartPole step", "CartPole step with resets", "CartPole reset()", "FirstEnv.step(3)")


def driver(operation: str, calls: int) -> None:
    """Runs inside valgrind: everything but the loop is the same for any `calls`."""
    import numpy as np
    import tevrin_classic

    import tevrin_envs

    if operation == "FirstEnv.step(3)":
        step = tevrin_envs.FirstEnv().step
        for _ in range(calls):
            step(3)
        return
    batch = tevrin_classic.CartPoleBatch(LANES, num_threads=1, max_episode_steps=0)
    batch.set_generators([np.random.Generator(np.random.PCG64(seed)) for seed in range(LANES)])
    batch.reset()
    if operation == "CartPole reset()":
        for _ in range(calls):
            batch.reset()
        return
    if operation == "CartPole step":
        # A feedback push that keeps every pole up and every cart within its
        # track (no lane of these seeds ends in 10,000 steps): the step
        # alone, no reset in its count. The gains cost the same NumPy calls
        # whatever build is counted.
        gains = np.array([0.1, 0.5, 10.0, 1.0], dtype=np.float32)
        observations = np.asarray(batch.observations)
        for _ in range(calls):
            batch.step((observations @ gains > 0).astype(np.int64))
        return
    # Always pushing right ends an episode within a dozen steps.
    push = np.ones(LANES, dtype=np.int64)
    for _ in range(calls):
        batch.step(push)


def count(build: Path, operation: str, calls: int, scratch: Path) -> int:
    out = scratch / f"{abs(hash((operation, calls)))}.out"
    command = [sys.executable, str(Path(__file__).resolve()), "--driver", str(build), operation, str(calls)]
    return count_instructions(command, out)


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--driver":
        sys.path[:0] = [sys.argv[2], str(HERE.parent / "python")]
        driver(sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--build", type=Path, default=HERE.parent / "build" / "dev")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        scratch = Path(folder)
        for operation in OPERATIONS:
            many = count(args.build.resolve(), operation, args.calls, scratch)
            none = count(args.build.resolve(), operation, 0, scratch)
            print(f"{operation:<28} {(many - none) / args.calls:12.1f} instructions a call", flush=True)


if __name__ == "__main__":
    main()
