"""Instructions of one step of ``gymnasium.make(id)``, wrappers and all,
counted by callgrind: the cost a front-end change adds to (or takes from)
the step user code calls.

    python benchmarks/make_step_callgrind.py [--calls N] [ID ...]

Runs against whatever ``tevrin_gym`` and native modules the interpreter
finds (set PYTHONPATH to a build, e.g. ``build/dev:python``), so that two
trees can be compared by running it twice. Each id is counted as a run of N
steps less a run of none, divided by N; the action is the same every step
(1 for a discrete space, zeros for a box). A MuJoCo id steps its own model
with contacts switched off, as benchmarks/mujoco_callgrind.py does: valgrind
3.19 stops at an instruction of libmujoco 4.2's collision code. Its counts
did not repeat here (HalfCheetah's from 109,000 to 188,000 a step over four
runs of one tree), so a front-end change is judged on the classic ids.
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

    keywords = {}
    if "-v5" in env_id:
        keywords["xml_file"] = contact_free_model(env_id)
    env = gymnasium.make(env_id, **keywords)
    env.reset(seed=0)
    space = env.action_space
    action = 1 if isinstance(space, gymnasium.spaces.Discrete) else np.zeros(space.shape, dtype=space.dtype)
    step = env.step
    for _ in range(calls):
        step(action)


def contact_free_model(env_id: str) -> str:
    """A copy of the environment's own model file (Gymnasium's assets,
    none with meshes) with contacts switched off, in a temporary folder."""
    import tempfile

    import gymnasium

    made = gymnasium.make(env_id.removeprefix("tevrin/")).unwrapped
    text = Path(made.fullpath).read_text()  # type: ignore[attr-defined]
    text = text.replace("<worldbody>", '<option><flag contact="disable"/></option><worldbody>', 1)
    folder = Path(tempfile.mkdtemp(prefix="tevrin-callgrind-"))
    (folder / "model.xml").write_text(text)
    return str(folder / "model.xml")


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
