"""FirstEnvVecEnv: the native vector engine behind stable-baselines3's
``VecEnv`` API, for trainers that step many FirstEnvs at once.

    from stable_baselines3 import PPO
    from tevrin_gym.sb3 import FirstEnvVecEnv

    model = PPO("MlpPolicy", FirstEnvVecEnv(num_envs=64), seed=0).learn(100_000)

It answers what ``DummyVecEnv`` over ``gymnasium.make("tevrin/FirstEnv-v0")``
answers for the same actions: float32 observations of shape (num_envs, 1),
float32 rewards, ``dones`` as terminations or truncations, a reset in the step
that ends an episode, and in that environment's info the last observation
(``"terminal_observation"``) and ``"TimeLimit.truncated"``. Needs
stable-baselines3 (the ``train`` extra or any install of it).
"""

from __future__ import annotations

import operator
from collections.abc import Iterable, Sequence
from typing import Any

import gymnasium
import numpy as np
from stable_baselines3.common.vec_env.base_vec_env import VecEnv, VecEnvIndices, VecEnvObs, VecEnvStepReturn

import tevrin_vector
from tevrin_gym.first_env import (
    FirstEnvGym,
    LaneGenerators,
    engine_batch,
    first_env_indices,
    first_env_spaces,
    reset_needed,
)

__all__ = ["FirstEnvVecEnv"]


class FirstEnvVecEnv(VecEnv):
    """``num_envs`` FirstEnvs in one ``tevrin_vector.FirstEnvBatch``, reset in
    the step that truncates them after ``max_episode_steps`` (200, the
    registered limit, by default; None for none). ``n`` and ``offset`` are
    FirstEnvGym's: index i of ``Discrete(n)`` applies the action i + offset.

    As DummyVecEnv over ``gymnasium.make``'s environments: a step before the
    first ``reset`` raises ``ResetNeeded``; a step takes every batch that its
    environments would each take an action of (``first_env_indices``); each
    environment has a generator of its own, seeded at ``reset`` by the seeds
    that ``seed()`` gave (``get_attr("np_random")``). Other attributes asked
    of the environments (``get_attr``) are those of a FirstEnvGym made with
    the same arguments, the same for every index.

    It is neither copied nor pickled (``TypeError``): its environments are
    lanes of one native batch, whose elapsed steps a copy could not read back.
    """

    def __init__(self, num_envs: int = 1, n: int = 3, offset: int = -1, *, max_episode_steps: int | None = 200) -> None:
        num_envs = operator.index(num_envs)
        observation_space, action_space = first_env_spaces(n, offset)
        # What get_attr reads: one environment as the batch's lanes are.
        self._prototype = FirstEnvGym(n, offset)
        super().__init__(num_envs, observation_space, action_space)
        self._n = int(action_space.n)
        self._offset = operator.index(offset)
        self._batch = tevrin_vector.FirstEnvBatch(
            num_envs,
            max_episode_steps=0 if max_episode_steps is None else operator.index(max_episode_steps),
            autoreset="same_step",
            low=0,
            high=self._n - 1,
            offset=self._offset,
        )
        # float32 rewards, as DummyVecEnv keeps them: the engine writes them
        # into this array of ours instead of its own float64 one.
        self._rewards = np.zeros(num_envs, dtype=np.float32)
        self._observations = np.asarray(self._batch.observations)
        self._terminations = np.asarray(self._batch.terminations)
        self._truncations = np.asarray(self._batch.truncations)
        self._final_observations = np.asarray(self._batch.final_observations)
        self._actions: Any = None
        # The engine's step from the first reset on.
        self._step = reset_needed
        self._generators = LaneGenerators(num_envs)

    def reset(self) -> VecEnvObs:
        # FirstEnv draws no random numbers, but each environment's generator
        # takes its seed; the seeds and options given through seed() and
        # set_options() are used up, as DummyVecEnv does.
        self._generators.seed(self._seeds)
        self._batch.reset()
        self._step = self._batch.step
        self._reset_seeds()
        self._reset_options()
        self.reset_infos = [{} for _ in range(self.num_envs)]
        return self._observations.copy()

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self) -> VecEnvStepReturn:
        actions = self._actions
        batch = actions if type(actions) is np.ndarray else engine_batch(actions)
        try:
            truncated = self._step(batch, rewards=self._rewards)
        except (TypeError, ValueError):
            # Off the common path: a batch of another layout, type or shape,
            # or one that is refused, read as DummyVecEnv reads it.
            indices = first_env_indices(actions, self.num_envs, self._n)
            truncated = self._step(indices, rewards=self._rewards)
        # FirstEnv never terminates: done is truncated.
        dones = self._truncations | self._terminations
        if truncated:
            infos: list[dict[str, Any]] = [{"TimeLimit.truncated": bool(done)} for done in dones]
            for i in np.flatnonzero(dones):
                infos[i]["terminal_observation"] = self._final_observations[i].copy()
        else:
            infos = [{"TimeLimit.truncated": False} for _ in range(self.num_envs)]
        return self._observations.copy(), self._rewards.copy(), dones, infos

    def close(self) -> None:
        pass

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        lanes = self._get_indices(indices)
        if attr_name == "np_random":
            generators = self._generators.generators()
            return [generators[i] for i in lanes]
        if attr_name == "np_random_seed":
            seeds = self._generators.seeds()
            return [seeds[i] for i in lanes]
        value = getattr(self._prototype, attr_name)
        return [value for _ in lanes]

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        raise AttributeError(
            f"FirstEnvVecEnv's environments are lanes of one native batch: they have no attribute {attr_name!r} to set"
        )

    def env_method(
        self, method_name: str, *method_args: Any, indices: VecEnvIndices = None, **method_kwargs: Any
    ) -> list[Any]:
        raise AttributeError(
            f"FirstEnvVecEnv's environments are lanes of one native batch: they have no method {method_name!r} to call"
        )

    def env_is_wrapped(self, wrapper_class: type[gymnasium.Wrapper], indices: VecEnvIndices = None) -> list[bool]:
        return [False for _ in self._get_indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        return [None for _ in range(self.num_envs)]

    def _get_indices(self, indices: VecEnvIndices) -> Iterable[int]:
        return super()._get_indices(indices)

    def _uncopyable(self) -> TypeError:
        return TypeError(
            f"FirstEnvVecEnv(num_envs={self.num_envs}, n={self._n}, offset={self._offset}) cannot be copied or "
            "pickled: its environments are lanes of one native batch, whose elapsed steps a copy cannot read "
            "back. Make another with the same arguments and step it instead"
        )

    def __copy__(self) -> FirstEnvVecEnv:
        raise self._uncopyable()

    def __deepcopy__(self, memo: dict[int, Any]) -> FirstEnvVecEnv:
        raise self._uncopyable()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise self._uncopyable()
