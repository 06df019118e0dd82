"""Instructions of one batch step of tevrin_mujoco, counted by callgrind.

    python benchmarks/mujoco_callgrind.py [--build DIR] [--env HalfCheetahBatch] [--lanes 16] [--steps 200]

The driver makes a batch of `lanes` lanes on one thread, resets it and steps
it a few times, then `steps` more; it runs under callgrind with `steps` and
with 0, and the difference over `steps` is one batch step (the physics of
every lane included). `--build` is the folder with the built module (the dev
loop's build/dev by default), so that two builds compare one to the other.

The model is the environment's own with contacts switched off
(`<flag contact="disable"/>`): valgrind 3.19 stops with SIGILL at an
instruction of libmujoco 4.2's collision code that it does not decode, and
without contacts MuJoCo never runs it. Everything else of a step (the
engine, the integrator, the constraint-free dynamics) is counted.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from instructions import count_instructions  # noqa: E402

DRIVER = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import tevrin_mujoco
from gymnasium.utils import seeding
cls = getattr(tevrin_mujoco, sys.argv[2])
lanes, steps = int(sys.argv[3]), int(sys.argv[4])
batch = cls(lanes, num_threads=1, xml_file=sys.argv[5])
batch.set_generators([seeding.np_random(seed)[0] for seed in range(lanes)])
batch.reset()
actions = np.full((lanes, batch.layout["action_size"]), 0.25, dtype=np.float32)
for _ in range(5):
    batch.step(actions)
for _ in range(steps):
    batch.step(actions)
"""


def contact_free_model(build: str, env: str) -> str:
    """The environment's Gymnasium model (a file of its assets folder, which
    holds no meshes), its contacts switched off."""
    finder = (
        "import sys, importlib.util, os; sys.path.insert(0, sys.argv[1]); import tevrin_mujoco; "
        "spec = importlib.util.find_spec('gymnasium'); "
        "print(os.path.join(os.path.dirname(spec.origin), 'envs', 'mujoco', 'assets', "
        "getattr(tevrin_mujoco, sys.argv[2]).description['xml_file']))"
    )
    path = subprocess.run(
        [sys.executable, "-c", finder, build, env], capture_output=True, text=True, check=True
    ).stdout.strip()
    return Path(path).read_text().replace("<worldbody>", '<option><flag contact="disable"/></option><worldbody>', 1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(HERE.parent / "build" / "dev"))
    parser.add_argument("--env", default="HalfCheetahBatch")
    parser.add_argument("--lanes", type=int, default=16)
    parser.add_argument("--steps", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        driver = Path(folder) / "driver.py"
        driver.write_text(DRIVER)
        model = Path(folder) / "model.xml"
        model.write_text(contact_free_model(args.build, args.env))
        python = subprocess.run(
            [sys.executable, "-c", "import sys; print(sys.executable)"], capture_output=True, text=True, check=True
        ).stdout.strip()
        counts = []
        for steps in (args.steps, 0):
            command = [python, str(driver), args.build, args.env, str(args.lanes), str(steps), str(model)]
            counts.append(count_instructions(command, Path(folder) / f"callgrind.{steps}"))
    per_step = (counts[0] - counts[1]) / args.steps
    print(f"{args.env}({args.lanes}).step: {per_step:,.0f} instructions, {per_step / args.lanes:,.0f} a lane")


if __name__ == "__main__":
    main()
