"""Trains stable-baselines3's PPO on tevrin/FirstEnv-v0, with a progress line.

    .venv/bin/pip install torch==2.13.0 --index-url https://download.pytorch.org/whl/cpu
    .venv/bin/pip install '.[gym,train]'
    .venv/bin/python examples/sb3_ppo.py --steps 20000 --envs 4 --vec subproc

The id names the module ("tevrin_gym:tevrin/FirstEnv-v0"), so that worker
processes, which never imported tevrin_gym, can make the environment too. The
reward is 1.0 on every step, so there is nothing for PPO to get better at: this
shows the plumbing a training run needs, and what it costs.
"""

from __future__ import annotations

import argparse
import time
from contextlib import AbstractContextManager, nullcontext
from typing import Any

from _progress import LiveLine, announced, steps_done

importing: AbstractContextManager[None] = nullcontext()
if __name__ == "__main__":
    importing = announced("sb3_ppo: importing PyTorch and stable-baselines3")

with importing:
    import torch  # type: ignore[import-not-found, unused-ignore]
    from stable_baselines3 import PPO  # type: ignore[import-not-found, unused-ignore]
    from stable_baselines3.common.callbacks import BaseCallback  # type: ignore[import-not-found, unused-ignore]
    from stable_baselines3.common.env_util import make_vec_env  # type: ignore[import-not-found, unused-ignore]
    from stable_baselines3.common.vec_env import DummyVecEnv, SubprocVecEnv  # type: ignore[import-not-found, unused-ignore]

ENV_ID = "tevrin_gym:tevrin/FirstEnv-v0"


class Progress(BaseCallback):  # type: ignore[misc, unused-ignore]
    """A live line on a terminal (whole lines into a pipe): steps done, the
    rate so far, and the mean return of the episodes finished lately."""

    def __init__(self, total: int) -> None:
        super().__init__()
        self.total = total
        self.started = self.last = 0.0
        self.line = LiveLine()

    def _on_training_start(self) -> None:
        self.started = self.last = time.perf_counter()

    def _on_step(self) -> bool:
        now = time.perf_counter()
        if now - self.last >= 0.5:
            self.last = now
            self.report(now)
        return True

    def _on_training_end(self) -> None:
        self.report(time.perf_counter())
        self.line.end()

    def report(self, now: float) -> None:
        steps = self.model.num_timesteps
        episodes = self.model.ep_info_buffer
        # An episode lasts 200 steps (the registered time limit), so the first
        # lines come before any has finished.
        returns = "no episode finished yet"
        if episodes:
            returns = f"mean return {sum(e['r'] for e in episodes) / len(episodes):.1f}"
        rate = steps / max(now - self.started, 1e-9)
        self.line.show(f"{steps_done(steps, self.total)}  {rate:,.0f} steps/s  {returns}")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--steps", type=int, default=20_000, help="environment steps to learn for")
    parser.add_argument("--envs", type=int, default=4, help="copies of the environment")
    parser.add_argument("--vec", choices=["dummy", "subproc"], default="dummy", help="one process, or one per copy")
    parser.add_argument("--start-method", default="forkserver", help="how subproc starts its workers")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    # Networks this small train faster on one thread than on many.
    torch.set_num_threads(1)
    vec_kwargs: dict[str, Any] = {"vec_env_cls": DummyVecEnv}
    if args.vec == "subproc":
        vec_kwargs = {"vec_env_cls": SubprocVecEnv, "vec_env_kwargs": {"start_method": args.start_method}}
    workers = f"{args.envs} worker processes ({args.start_method})" if args.vec == "subproc" else "one process"
    with announced(f"making {args.envs} copies of {ENV_ID} in {workers}"):
        envs = make_vec_env(ENV_ID, n_envs=args.envs, seed=args.seed, **vec_kwargs)
        model = PPO("MlpPolicy", envs, n_steps=256, batch_size=256, seed=args.seed, device="cpu")
    started = time.perf_counter()
    model.learn(total_timesteps=args.steps, callback=Progress(args.steps))
    elapsed = time.perf_counter() - started

    observations = envs.reset()
    for _ in range(10):
        actions, _ = model.predict(observations)
        observations, _, _, _ = envs.step(actions)
    envs.close()
    print(f"learned: {model.num_timesteps} steps in {elapsed:.1f} s, {model.num_timesteps / elapsed:,.0f} steps/s")
    print(f"action sums after 10 more steps of the policy: {observations[:, 0].tolist()}")


if __name__ == "__main__":
    main()
