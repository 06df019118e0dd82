"""Runs CartPole-v1 episodes through gymnasium.make beside Gymnasium's own
CartPole-v1, steps 1,024 of them in one call, then thousands of episodes of
the native FirstEnv loop.

The main job a user first runs: it shows the loop a trainer writes, with a
live progress line, that the engine's CartPole answers what Gymnasium's
answers, step for step, and what each loop costs. The CartPole part needs the
gym extra (Gymnasium and NumPy); without it, the demo says so and runs the
native loop alone.
"""

from __future__ import annotations

import argparse
import random
import time
from typing import Any

import tevrin_envs

from _progress import LiveLine


def run_cart_pole(episodes: int, seed: int, num_envs: int, batch_steps: int) -> None:
    """CartPole-v1 through gymnasium.make, each step compared with Gymnasium's
    own environment under the same seed and actions; then make_vec's batch."""
    try:
        import gymnasium  # type: ignore[import-not-found, unused-ignore]
        import numpy as np  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        print("CartPole-v1 through gymnasium.make: needs the gym extra (.venv/bin/pip install '.[gym]'); skipped")
        return
    env: Any = gymnasium.make("tevrin_gym:tevrin/CartPole-v1")
    reference: Any = gymnasium.make("CartPole-v1")
    env.action_space.seed(seed)
    steps = 0
    differing = 0
    times = {"tevrin": 0.0, "gymnasium": 0.0}
    progress = LiveLine()
    last_report = time.perf_counter()
    for episode in range(1, episodes + 1):
        ours = env.reset(seed=seed + episode)
        theirs = reference.reset(seed=seed + episode)
        differing += not np.array_equal(ours[0], theirs[0])
        done = False
        while not done:
            action = env.action_space.sample()
            started = time.perf_counter()
            ours = env.step(action)
            middle = time.perf_counter()
            theirs = reference.step(action)
            times["tevrin"] += middle - started
            times["gymnasium"] += time.perf_counter() - middle
            steps += 1
            differing += not (np.array_equal(ours[0], theirs[0]) and ours[1:4] == theirs[1:4])
            done = ours[2] or ours[3]
        now = time.perf_counter()
        if now - last_report >= 0.2 or episode == episodes:
            last_report = now
            progress.show(f"CartPole-v1: episode {episode}/{episodes}  steps {steps}")
    progress.end()
    print(f"CartPole-v1 through gymnasium.make, {episodes} episodes of random actions, {steps} steps:")
    print(f"  identical to Gymnasium's CartPole-v1 at every step: {'yes' if differing == 0 else f'no ({differing})'}")
    for name, spent in times.items():
        print(f"  {name:<9} {steps / spent:>12,.0f} steps per second")

    envs: Any = gymnasium.make_vec(
        "tevrin_gym:tevrin/CartPole-v1", num_envs=num_envs, vectorization_mode="vector_entry_point"
    )
    envs.reset(seed=seed)
    actions = np.random.default_rng(seed).integers(0, 2, size=(batch_steps, num_envs))
    started = time.perf_counter()
    for row in actions:
        envs.step(row)
    elapsed = time.perf_counter() - started
    print(
        f"CartPole-v1 through gymnasium.make_vec, {num_envs} environments stepped together, {batch_steps} steps:"
        f" {num_envs * batch_steps / elapsed:,.0f} environment steps per second"
    )


def run(episodes: int, steps_per_episode: int, seed: int) -> None:
    """The native FirstEnv loop: plain lists of floats, no NumPy."""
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
    parser.add_argument("--cart-pole-episodes", type=int, default=100, help="CartPole-v1 episodes through gym.make")
    parser.add_argument("--num-envs", type=int, default=1024, help="CartPoles stepped together by make_vec")
    parser.add_argument("--batch-steps", type=int, default=1000, help="steps of make_vec's batch")
    parser.add_argument("--episodes", type=int, default=5000, help="FirstEnv episodes of the native loop")
    parser.add_argument("--steps", type=int, default=200, help="steps per FirstEnv episode")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    run_cart_pole(args.cart_pole_episodes, args.seed, args.num_envs, args.batch_steps)
    print("FirstEnv, the native loop (tevrin_envs, no NumPy):")
    run(args.episodes, args.steps, args.seed)


if __name__ == "__main__":
    main()
