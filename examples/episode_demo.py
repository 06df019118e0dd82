"""Runs thousands of FirstEnv episodes of random integer actions.

The main job a user first runs: it shows the loop a trainer writes, with a
live progress line, and ends with the step count, the rate and a sample
observation.
"""

from __future__ import annotations

import argparse
import random
import time

import tevrin_envs

from _progress import LiveLine


def run(episodes: int, steps_per_episode: int, seed: int) -> None:
    rng = random.Random(seed)
    env = tevrin_envs.FirstEnv()
    total_steps = 0
    observation: list[float] = env.reset()
    started = time.perf_counter()
    last_report = started
    progress = LiveLine()
    for episode in range(1, episodes + 1):
        observation = env.reset()
        for _ in range(steps_per_episode):
            observation = env.step(rng.randint(-1, 1))
        total_steps += steps_per_episode
        now = time.perf_counter()
        if now - last_report >= 0.2 or episode == episodes:
            last_report = now
            progress.show(f"episode {episode}/{episodes}  steps {total_steps}  action_sum {observation[0]:+.0f}")
    elapsed = time.perf_counter() - started
    progress.end()
    print(f"steps: {total_steps}")
    print(f"steps per second: {total_steps / elapsed:,.0f}")
    print(f"sample observation (last step): {observation}")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--episodes", type=int, default=5000)
    parser.add_argument("--steps", type=int, default=200, help="steps per episode")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    run(args.episodes, args.steps, args.seed)


if __name__ == "__main__":
    main()
