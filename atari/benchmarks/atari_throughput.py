"""Frames per second of Pong with the standard pipeline (84x84 grayscale,
frame_skip 4 max-pooled, up to 30 no-ops, stack 4, sticky actions 0.25):

- the floor: one ALE emulator stepped from C++ with the same per-step work
  (ale_floor.cpp, compiled here against the static ALE library of
  tevrin_atari's build folder; left out when that folder is not there);
- Gymnasium's wrapped ale-py env and tevrin/Pong-v5, one env each;
- ale-py's own vector env (its C++ threads and preprocessing, not identical
  to Gymnasium's wrappers) and tevrin's vector env, 8 envs, on 1, 2 and 4
  threads.

Every row runs once per round, rounds interleaved, the median printed with
the ratios; the load average is printed before and after (the machine may
be shared).

    python atari/benchmarks/atari_throughput.py [--rounds 3] [--steps 600]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import ale_py
import gymnasium as gym
import numpy as np
import tevrin_atari  # noqa: F401  (registers tevrin/<Game>-v5)
from ale_py import roms
from gymnasium.wrappers import AtariPreprocessing, FrameStackObservation

gym.register_envs(ale_py)
PRE = dict(noop_max=30, frame_skip=4, screen_size=84, grayscale_obs=True)
NUM_ENVS = 8
THREADS = (1, 2, 4)
HERE = Path(__file__).resolve().parent


def single(make, steps):
    env = make()
    env.reset(seed=0)
    actions = np.random.default_rng(0).integers(env.action_space.n, size=steps)
    start = time.perf_counter()
    for a in actions:
        if any(env.step(int(a))[2:4]):
            env.reset()
    return steps * 4 / (time.perf_counter() - start)


def vector(envs, steps):
    envs.reset(seed=0)
    rng = np.random.default_rng(0)
    actions = rng.integers(envs.single_action_space.n, size=(steps, envs.num_envs))
    for a in actions[:20]:
        envs.step(a)
    start = time.perf_counter()
    for a in actions:
        envs.step(a)
    seconds = time.perf_counter() - start
    envs.close()
    return steps * envs.num_envs * 4 / seconds


def tevrin_vector(threads, steps):
    envs = gym.make_vec(
        "tevrin/Pong-v5",
        num_envs=NUM_ENVS,
        vectorization_mode="vector_entry_point",
        frameskip=1,
        preprocessing=PRE,
        stack_size=4,
        threads=threads,
    )
    return vector(envs, steps)


def ale_py_vector(threads, steps):
    # Its defaults differ from v5's: sticky actions, reward clipping and the
    # fire reset set as the pipeline has them.
    envs = gym.make_vec(
        "ALE/Pong-v5",
        num_envs=NUM_ENVS,
        vectorization_mode="vector_entry_point",
        num_threads=threads,
        repeat_action_probability=0.25,
        reward_clipping=False,
        use_fire_reset=False,
    )
    return vector(envs, steps)


def build_floor(folder):
    """Compiles ale_floor.cpp against tevrin_atari's build folder, or None."""
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}-cp{sys.version_info.major}{sys.version_info.minor}-"
    tag += sysconfig.get_platform().replace("-", "_").replace(".", "_")
    build = HERE.parent / "build" / tag
    library = build / "libtevrin_ale.a"
    sources = sorted((build / "ale-src").glob("ale_py-*"))
    if not library.exists() or not sources:
        print(f"(no floor: {library} is not built; pip install ./atari builds it)")
        return None
    binary = Path(folder) / "ale_floor"
    # Flags as the module's: ALE's own at -O3, ours without FMA contraction.
    command = ["g++", "-std=c++20", "-O3", "-ffp-contract=off", f"-I{HERE.parent / 'src'}"]
    command += [f"-isystem{sources[-1] / 'src'}", f"-isystem{sources[-1] / 'src' / 'ale'}"]
    command += [f"-isystem{build / 'ale-version'}", str(HERE / "ale_floor.cpp"), str(library), "-lz", "-lpthread"]
    subprocess.run([*command, "-o", str(binary)], check=True)
    return binary


def floor(binary, steps):
    frames = steps * NUM_ENVS * 4
    out = subprocess.run([str(binary), roms.get_rom_path("pong"), str(frames)], check=True, capture_output=True)
    return float(out.stdout.split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--steps", type=int, default=600, help="vector steps a row (single envs: 8x as many)")
    args = parser.parse_args()
    steps = args.steps
    with tempfile.TemporaryDirectory() as folder:
        binary = build_floor(folder)
        rows = {}
        if binary is not None:
            rows["C++ floor: one ALE, same work, 1 thread"] = lambda: floor(binary, steps)
        rows["Gymnasium wrapped ale-py env, one env"] = lambda: single(
            lambda: FrameStackObservation(AtariPreprocessing(gym.make("ALE/Pong-v5", frameskip=1), **PRE), 4),
            steps * NUM_ENVS // 4,
        )
        rows["tevrin/Pong-v5, one env"] = lambda: single(
            lambda: gym.make("tevrin/Pong-v5", frameskip=1, preprocessing=PRE, stack_size=4), steps * NUM_ENVS // 4
        )
        for k in THREADS:
            rows[f"ale-py vector env, {NUM_ENVS} envs, {k} thr"] = lambda k=k: ale_py_vector(k, steps)
            rows[f"tevrin vector env, {NUM_ENVS} envs, {k} thr"] = lambda k=k: tevrin_vector(k, steps)
        load_before = os.getloadavg()
        figures = {name: [] for name in rows}
        for _ in range(args.rounds):
            for name, run in rows.items():
                figures[name].append(run())
        load_after = os.getloadavg()
    print(
        f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} cores "
        f"({len(os.sched_getaffinity(0))} usable); {args.rounds} interleaved rounds, medians"
    )
    median = {name: statistics.median(values) for name, values in figures.items()}
    for name, values in figures.items():
        spread = f"{min(values):8.0f} to {max(values):8.0f}"
        print(f"{name:42s} {median[name]:9.0f} frames/s   ({spread})")
    ours_1 = median[f"tevrin vector env, {NUM_ENVS} envs, 1 thr"]
    floor_name = "C++ floor: one ALE, same work, 1 thread"
    if floor_name in median:
        print(f"tevrin vector env on 1 thread / the floor: {ours_1 / median[floor_name]:.2f}")
    for k in THREADS:
        ours = median[f"tevrin vector env, {NUM_ENVS} envs, {k} thr"]
        theirs = median[f"ale-py vector env, {NUM_ENVS} envs, {k} thr"]
        print(
            f"{k} thr: tevrin / ale-py vector env {ours / theirs:.2f}; "
            f"tevrin {ours / ours_1:.2f}x its 1 thread, ale-py "
            f"{theirs / median[f'ale-py vector env, {NUM_ENVS} envs, 1 thr']:.2f}x"
        )


if __name__ == "__main__":
    main()
