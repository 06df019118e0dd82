"""The equivalence table of tevrin_box2d's environments against Gymnasium's:
every step of ours against Gymnasium's under the same seeds and actions,
observation bits and dtype, reward value and type, terminated, truncated,
infos and each environment's np_random state, stopping at the first bit
that differs. Single envs (gymnasium.make) and vector envs (make_vec against
SyncVectorEnv) in every autoreset mode, on one thread and four, calm and
windy, under Gymnasium's heuristic pilot with noise (continuous values at and
past their bounds, NaN and infinities among them); BipedalWalker under noise
in float32, float64 and lists of floats.

    python benchmarks/box2d_equivalence.py [--seeds 20] [--steps 5000]

Needs tevrin_box2d and the box2d extra. Prints one Markdown table.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from gymnasium.vector import AutoresetMode  # noqa: E402

import tevrin_gym  # noqa: E402,F401  (registers tevrin/LunarLander-v3)
from box2d_runs import single_run, vector_run  # noqa: E402

IDS = ["LunarLander-v3", "LunarLanderContinuous-v3"]
WALKER_IDS = ["BipedalWalker-v3", "BipedalWalkerHardcore-v3"]
WIND = {"enable_wind": True, "wind_power": 18.0, "turbulence_power": 1.9}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--steps", type=int, default=5000)
    args = parser.parse_args()
    print(
        "| front end | id | wind | autoreset | threads | seeds (lanes) x steps | env-steps | landed | crashed (fell) | "
        "finished | truncated | s | result |"
    )
    print("|---|---|---|---|---:|---|---:|---:|---:|---:|---:|---:|---|")

    def row(front, env_id, wind, mode, threads, counts, seconds):
        print(
            f"| {front} | {env_id} | {'-' if wind is None else 'on' if wind else 'off'} | {mode} | {threads} | "
            f"{args.seeds} x {args.steps} | "
            f"{counts['steps']:,} | {counts['landed']} | {counts['crashed']} | {counts['finished']} | "
            f"{counts['truncated']} | "
            f"{seconds:.0f} | identical |",
            flush=True,
        )

    for env_id in IDS:
        for wind in (False, True):
            started = time.monotonic()
            counts = single_run(env_id, range(args.seeds), args.steps, **(WIND if wind else {}))
            row("gymnasium.make", env_id, wind, "-", 1, counts, time.monotonic() - started)
    for env_id in WALKER_IDS:
        started = time.monotonic()
        counts = single_run(env_id, range(args.seeds), args.steps)
        row("gymnasium.make", env_id, None, "-", 1, counts, time.monotonic() - started)
    for env_id in IDS + WALKER_IDS:
        for mode in (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED):
            for threads in (1, 4):
                started = time.monotonic()
                keywords = {} if env_id in WALKER_IDS else WIND
                counts = vector_run(env_id, args.seeds, args.steps, mode, threads, 17, **keywords)
                wind = None if env_id in WALKER_IDS else True
                row("make_vec / SyncVectorEnv", env_id, wind, mode.name, threads, counts, time.monotonic() - started)


if __name__ == "__main__":
    main()
