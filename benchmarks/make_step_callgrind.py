"""Instructions of one step of ``gymnasium.make(id)``, wrappers and all,
counted by callgrind: the cost a front-end change adds to (or takes from)
the step user code calls.

    python benchmarks/make_step_callgrind.py [--calls N] [ID ...]

Runs against whatever ``tevrin_gym`` and native modules the interpreter
finds (set PYTHONPATH to a build, e.g. ``build/dev:python``), so that two
trees can be compared by running it twice. Each id is counted as a run of N
steps less a run of none, divided by N; the action is the same every step
(1 for a discrete space, zeros for a box).
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from instructions import count_instructions  # noqa: E402

DEFAULT_IDS = ["tevrin/CartPole-v1", "tevrin/Pendulum-v1", "tevrin/HalfCheetah-v5"]


def driver(env_id: str, calls: int) -> None:
    import gymnasium
    import numpy as np

    import tevrin_gym  # noqa: F401

    env = gymnasium.make(env_id)
    env.reset(seed=0)
    space = env.action_space
    action = 1 if isinstance(space, gymnasium.spaces.Discrete) else np.zeros(space.shape, dtype=space.dtype)
    step = env.step
    for _ in range(calls):
        step(action)


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--driver":
        driver(sys.argv[2], int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("ids", nargs="*", default=DEFAULT_IDS)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(2 * len(args.ids)) as pool:
        runs = {
            (env_id, calls): pool.submit(
                count_instructions,
                [sys.executable, str(Path(__file__).resolve()), "--driver", env_id, str(calls)],
                Path(folder) / f"{env_id.replace('/', '_')}-{calls}.out",
            )
            for env_id in args.ids
            for calls in (args.calls, 0)
        }
        for env_id in args.ids:
            per_step = (runs[(env_id, args.calls)].result() - runs[(env_id, 0)].result()) / args.calls
            print(f"{env_id:<28} {per_step:>10,.0f} instructions a step")


if __name__ == "__main__":
    main()
