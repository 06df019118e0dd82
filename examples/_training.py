"""What the training examples share: the two sets of environments they train
on (the engine's EngineVecEnv, Gymnasium's own under DummyVecEnv), the clock
of the time spent in them, the progress line, the evaluation of a trained
model and the table that compares the runs. Imported by its bare name: a
script's own folder is on its path."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import gymnasium  # type: ignore[import-not-found, unused-ignore]
import torch  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.base_class import BaseAlgorithm  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.callbacks import BaseCallback  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.evaluation import evaluate_policy  # type: ignore[import-not-found, unused-ignore]
from stable_baselines3.common.vec_env import (  # type: ignore[import-not-found, unused-ignore]
    DummyVecEnv,
    VecEnv,
    VecEnvWrapper,
)

from tevrin_gym.engine_sb3 import EngineVecEnv  # type: ignore[import-untyped, unused-ignore]

from _progress import steps_done


class Progress(BaseCallback):  # type: ignore[misc, unused-ignore]
    """A line every few seconds, from a thread of its own so that PPO's
    updates between two rollouts do not hold it back: steps done, the time
    and rate so far, and the mean return of the episodes finished lately."""

    def __init__(self, label: str, total: int, every: float = 5.0) -> None:
        super().__init__()
        self.label, self.total, self.every = label, total, every
        self.started = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def _on_training_start(self) -> None:
        self.started = time.perf_counter()
        self.thread.start()

    def _on_step(self) -> bool:
        return True

    def _on_training_end(self) -> None:
        self.stop.set()
        self.thread.join()
        self.report()

    def run(self) -> None:
        while not self.stop.wait(self.every):
            self.report()

    def report(self) -> None:
        elapsed = time.perf_counter() - self.started
        steps = self.model.num_timesteps
        # A copy first: the training thread appends to the buffer meanwhile.
        episodes = list(self.model.ep_info_buffer)
        mean = sum(e["r"] for e in episodes) / len(episodes) if episodes else float("nan")
        print(
            f"{self.label}: {steps_done(steps, self.total)}  "
            f"{elapsed:6.1f} s  {steps / max(elapsed, 1e-9):7,.0f} steps/s  mean return {mean:8.2f}",
            flush=True,
        )


class Timed(VecEnvWrapper):  # type: ignore[misc, unused-ignore]
    """Adds up the seconds the environments take to reset and step, apart
    from the policy's and PPO's own."""

    def __init__(self, venv: VecEnv) -> None:
        super().__init__(venv)
        self.seconds = 0.0

    def reset(self) -> Any:
        started = time.perf_counter()
        observations = self.venv.reset()
        self.seconds += time.perf_counter() - started
        return observations

    def step_wait(self) -> Any:
        started = time.perf_counter()
        result = self.venv.step_wait()
        self.seconds += time.perf_counter() - started
        return result


def make_envs(engine: bool, env_id: str, num_envs: int, seed: int, engine_id: str | None = None) -> Timed:
    """num_envs copies of env_id, seeded from seed: the engine's
    (EngineVecEnv of engine_id, where it names the engine's id of env_id
    otherwise), or Gymnasium's own."""
    if engine:
        envs: VecEnv = EngineVecEnv(engine_id or env_id, num_envs, num_threads=1)
    else:
        envs = DummyVecEnv([lambda: gymnasium.make(env_id) for _ in range(num_envs)])
    envs.seed(seed)
    return Timed(envs)


@dataclass
class Run:
    """One training and its evaluation."""

    model: BaseAlgorithm
    seconds: float
    environment_seconds: float
    mean: float
    spread: float


def trained(
    model: BaseAlgorithm,
    envs: VecEnv,
    timed: Timed,
    *,
    engine: bool,
    steps: int,
    evaluation: Callable[[], VecEnv],
    episodes: int,
) -> Run:
    """Trains the model on envs for steps, with the progress line, then
    evaluates it over episodes, deterministic, on what evaluation() makes once
    the training is done; closes both. timed is the clock among envs' wrappers."""
    # Both names as wide, so that the two runs' progress lines align.
    label = "engine   " if engine else "gymnasium"
    started = time.perf_counter()
    model.learn(total_timesteps=steps, callback=Progress(label, steps))
    seconds = time.perf_counter() - started

    evaluating = evaluation()
    returns, _ = evaluate_policy(
        model, evaluating, n_eval_episodes=episodes, deterministic=True, return_episode_rewards=True
    )
    mean = sum(returns) / len(returns)
    spread = (sum((r - mean) ** 2 for r in returns) / len(returns)) ** 0.5
    envs.close()
    evaluating.close()
    return Run(model, seconds, timed.seconds, mean, spread)


def print_runs(runs: dict[str, Run], episodes: int) -> None:
    """The table of the runs and, with both, whether they learned the same
    policy and how their times compare."""
    print(
        f"\n{'':10} {'steps':>7} {'seconds':>8} {'steps/s':>8} {'env s':>7}  "
        f"mean return over {episodes} episodes (deterministic)"
    )
    for name, run in runs.items():
        steps = run.model.num_timesteps
        print(
            f"{name:10} {steps:7d} {run.seconds:8.1f} {steps / run.seconds:8,.0f} {run.environment_seconds:7.2f}  "
            f"{run.mean:.2f} ± {run.spread:.2f}"
        )
    print("(env s: the seconds of those spent in the environments' resets and steps)")
    if len(runs) == 2:
        engine, other = runs["engine"].model, runs["gymnasium"].model
        same = all(
            torch.equal(a, b) for a, b in zip(engine.policy.parameters(), other.policy.parameters(), strict=True)
        )
        print(f"same policy parameters after training: {'yes' if same else 'no'}")
        ours, theirs = runs["engine"], runs["gymnasium"]
        print(
            f"engine / gymnasium: {ours.seconds / theirs.seconds:.2f} of the time, "
            f"{ours.environment_seconds / theirs.environment_seconds:.3f} of the environments' time"
        )
