"""FirstEnvVecEnv: FirstEnv in the native batch engine behind
stable-baselines3's ``VecEnv`` API, for trainers that step many FirstEnvs at
once.

    from stable_baselines3 import PPO
    from tevrin_gym.sb3 import FirstEnvVecEnv

    model = PPO("MlpPolicy", FirstEnvVecEnv(num_envs=64), seed=0).learn(100_000)

It answers what ``DummyVecEnv`` over ``gymnasium.make("tevrin/FirstEnv-v0")``
answers for the same actions: float32 observations of shape (num_envs, 1),
float32 rewards, ``dones`` as terminations or truncations, a reset in the step
that ends an episode, and in that environment's info the last observation
(``"terminal_observation"``) and ``"TimeLimit.truncated"``. It is the
engine's VecEnv (``EngineVecEnv``) over ``tevrin_classic.FirstEnvBatch``,
with FirstEnvGym's rules where they are FirstEnv's own: the actions it takes
and its words for those it refuses, and its frames. Needs stable-baselines3
(the ``train`` extra or any install of it).
"""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
import tevrin_classic

from tevrin_gym.engine_sb3 import EngineVecEnv
from tevrin_gym.first_env import UNSET, first_env_spaces, offset_or_start, step_lanes

__all__ = ["FirstEnvVecEnv"]


class FirstEnvVecEnv(EngineVecEnv):
    """``num_envs`` FirstEnvs in one ``tevrin_classic.FirstEnvBatch``, reset in
    the step that truncates them after ``max_episode_steps`` (200, the
    registered limit, by default; None for none). ``n`` and ``offset`` are
    FirstEnvGym's (``start`` the deprecated name of ``offset``): index i of
    ``Discrete(n)`` applies the action i + offset. ``seed``, ``num_threads``
    and ``render_mode`` (``"rgb_array"``: FirstEnvGym's frames, from
    ``get_images()``) are EngineVecEnv's.

    As DummyVecEnv over ``gymnasium.make``'s environments: a step before the
    first ``reset`` raises ``ResetNeeded``; a step takes every batch that its
    environments would each take an action of (``first_env_indices``); each
    environment has a generator of its own, seeded at ``reset`` by the seeds
    that ``seed()`` gave (``get_attr("np_random")``). Other attributes asked
    of the environments (``get_attr``) are those of ``gymnasium.make``'s
    FirstEnv with the same arguments, the same for every index.
    """

    def __init__(
        self,
        num_envs: int = 1,
        n: int = 3,
        offset: int = -1,
        *,
        max_episode_steps: int | None = 200,
        seed: int | None = None,
        num_threads: int | None = None,
        render_mode: str | None = None,
        start: int = UNSET,
    ) -> None:
        offset = offset_or_start(offset, start, "FirstEnvVecEnv")
        # FirstEnvGym's refusals, in its words, before a batch is made.
        first_env_spaces(n, offset)
        super().__init__(
            tevrin_classic.FirstEnvBatch,
            operator.index(num_envs),
            seed=seed,
            num_threads=num_threads,
            render_mode=render_mode,
            # None is no limit here, as FirstEnvGym without gymnasium.make's.
            max_episode_steps=0 if max_episode_steps is None else operator.index(max_episode_steps),
            n=operator.index(n),
            offset=operator.index(offset),
        )

    def _step_lanes(self, actions: Any) -> tuple[np.ndarray, int]:
        return step_lanes(self._batch, actions, self.num_envs, int(self.action_space.n))  # type: ignore[attr-defined]

    @property
    def offset(self) -> int:
        """The FirstEnv action that index 0 applies."""
        return int(self._made_with[4]["offset"])

    def __repr__(self) -> str:
        return f"FirstEnvVecEnv(num_envs={self.num_envs}, n={int(self.action_space.n)}, offset={self.offset})"
