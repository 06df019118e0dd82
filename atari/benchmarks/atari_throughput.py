"""Frames per second of tevrin/Pong-v5 with the standard pipeline (84x84
grayscale, frame_skip 4, stack 4) against Gymnasium's wrapped ale-py env, one
env on one thread, and of the vector env on 1, 2 and 4 threads; interleaved
rounds, the median printed. Prints the machine's load average beside them."""

from __future__ import annotations

import os
import statistics
import time

import ale_py
import gymnasium as gym
import numpy as np
import tevrin_atari  # noqa: F401
from gymnasium.wrappers import AtariPreprocessing, FrameStackObservation

gym.register_envs(ale_py)
STEPS = 1500
PRE = dict(noop_max=30, frame_skip=4, screen_size=84, grayscale_obs=True)


def single(make):
    env = make()
    env.reset(seed=0)
    actions = np.random.default_rng(0).integers(env.action_space.n, size=STEPS)
    start = time.perf_counter()
    for a in actions:
        if any(env.step(int(a))[2:4]):
            env.reset()
    return STEPS * 4 / (time.perf_counter() - start)


def vector(num_envs, threads):
    envs = gym.make_vec(
        "tevrin/Pong-v5",
        num_envs=num_envs,
        vectorization_mode="vector_entry_point",
        frameskip=1,
        preprocessing=PRE,
        stack_size=4,
        threads=threads,
    )
    envs.reset(seed=0)
    rng = np.random.default_rng(0)
    steps = STEPS // num_envs * 2
    start = time.perf_counter()
    for _ in range(steps):
        envs.step(rng.integers(6, size=num_envs))
    return steps * num_envs * 4 / (time.perf_counter() - start)


rows = {
    "gymnasium wrapped ale-py env": lambda: single(
        lambda: FrameStackObservation(AtariPreprocessing(gym.make("ALE/Pong-v5", frameskip=1), **PRE), 4)
    ),
    "tevrin/Pong-v5 env": lambda: single(
        lambda: gym.make("tevrin/Pong-v5", frameskip=1, preprocessing=PRE, stack_size=4)
    ),
    "tevrin vector, 8 envs, 1 thread": lambda: vector(8, 1),
    "tevrin vector, 8 envs, 2 threads": lambda: vector(8, 2),
    "tevrin vector, 8 envs, 4 threads": lambda: vector(8, 4),
}
figures = {name: [] for name in rows}
for _ in range(3):
    for name, run in rows.items():
        figures[name].append(run())
print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; usable {len(os.sched_getaffinity(0))}")
for name, values in figures.items():
    print(f"{name:36s} {statistics.median(values):9.0f} frames/s")
