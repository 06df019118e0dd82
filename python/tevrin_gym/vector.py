"""FirstEnvVector: ``num_envs`` FirstEnvs in the native vector engine
(``tevrin_vector.FirstEnvBatch``) behind Gymnasium's ``VectorEnv`` API.

    envs = gymnasium.make_vec("tevrin_gym:tevrin/FirstEnv-v0", num_envs=512,
                              vectorization_mode="vector_entry_point")
    observations, infos = envs.reset(seed=0)          # float32, shape (512, 1)
    observations, rewards, terminations, truncations, infos = envs.step(envs.action_space.sample())

For the same seeds and actions it answers what ``SyncVectorEnv`` over
``FirstEnvGym`` (through ``gymnasium.make``, with the registered time limit)
answers, in either autoreset mode, but one step of every environment is one
native call over contiguous arrays. Needs a Gymnasium 1.x with autoreset
modes (``gymnasium.vector.AutoresetMode``).
"""

from __future__ import annotations

import operator
from typing import Any

import gymnasium
import numpy as np
from gymnasium.error import ResetNeeded
from gymnasium.utils import seeding
from gymnasium.vector.utils import batch_space

import tevrin_envs
import tevrin_vector
from tevrin_gym.first_env import (
    FirstEnvGym,
    LaneGenerators,
    engine_batch,
    first_env_frame,
    first_env_indices,
    first_env_spaces,
    reset_needed,
)

try:
    from gymnasium.vector import AutoresetMode
except ImportError:  # Gymnasium 0.29 and before: its VectorEnv is another API
    AutoresetMode = None

__all__ = ["FirstEnvVector"]

_ENGINE_MODES = {"NextStep": "next_step", "SameStep": "same_step"}

# FirstEnv's reward, from the native dynamics themselves: the prepared rewards
# below carry it, and a Python copy of the arithmetic could drift from it.
_REWARD = tevrin_envs.FirstEnv().step(0)[1]
# At a few environments each new array of a step costs about as much as the
# engine's whole step; rows of blocks made beforehand cost less. The blocks
# shrink as the batch grows, and from 64 environments on a new block every
# 16 steps or fewer costs what the rows save (benchmarks/vector_sweep.py
# --callgrind: at 64, 11,356 instructions a step with rows against 11,336
# with new arrays; at 32, 9,901 against 10,925).
_PREPARED_UP_TO = 32
# Values in one block of each result: a float64 reward row kept alone keeps
# at most 8 KiB of its block alive.
_BLOCK_VALUES = 1024


def _needs_gymnasium_1() -> ImportError:
    return ImportError(
        f"FirstEnvVector needs Gymnasium 1.x with autoreset modes (gymnasium.vector.AutoresetMode); "
        f"Gymnasium {gymnasium.__version__} is installed. Use gymnasium.make_vec(..., vectorization_mode='sync') there."
    )


class FirstEnvVector(gymnasium.vector.VectorEnv):
    """``num_envs`` FirstEnvs stepped together by the native engine.

    The spaces are FirstEnvGym's (``first_env_spaces``): each environment
    takes an index of ``Discrete(n)`` that applies the FirstEnv action
    ``index + offset``; batched, ``MultiDiscrete`` actions and float32
    observations of shape (num_envs, 1). With ``max_episode_steps`` an
    environment is truncated after that many steps and reset as
    ``autoreset_mode`` says: on the next step (``NEXT_STEP``, Gymnasium's
    default: that step returns the reset observation with reward 0 and ignores
    that environment's action, which need not even be in the space) or in the
    same step (``SAME_STEP``: the step returns the reset observation and puts
    the last one in ``infos["final_obs"]``).

    ``make_vec`` passes ``num_envs``, the registered ``max_episode_steps`` and
    the make kwargs (``n``, ``offset``, ``render_mode``), as RLlib's env
    runners do. With ``copy=True`` (the default, as SyncVectorEnv) each step
    returns arrays of its own; with ``copy=False`` it returns read-only views
    of the engine's arrays, observations, rewards, terminations and
    truncations alike, which the next step overwrites: no array is made at
    all, for loops that read the results before they step again.

    ``render_mode`` is one of FirstEnvGym's (``"ansi"``, ``"rgb_array"``), and
    ``render()`` returns a tuple of each environment's frame, as SyncVectorEnv
    over FirstEnvGym does.

    As SyncVectorEnv over ``gymnasium.make``'s environments: ``step`` and
    ``render`` before the first ``reset`` raise ``ResetNeeded``; ``step``
    takes every batch that its environments would each take an action of
    (``first_env_indices``); each environment has a generator of its own
    (``np_random``, ``np_random_seed`` and ``get_attr`` give them a tuple, one
    an environment), seeded by its own seed at ``reset``.

    It is neither copied nor pickled (``TypeError``): its environments are
    lanes of one native batch, whose elapsed steps a copy could not read
    back, and keeping a count of them here would cost every step.
    """

    def __init__(
        self,
        num_envs: int = 1,
        n: int = 3,
        offset: int = -1,
        *,
        max_episode_steps: int | None = None,
        render_mode: str | None = None,
        autoreset_mode: Any = None,
        copy: bool = True,
    ) -> None:
        if AutoresetMode is None:
            raise _needs_gymnasium_1()
        super().__init__()
        self.num_envs = operator.index(num_envs)
        if self.num_envs < 1:
            raise ValueError(f"num_envs must be at least 1, got {self.num_envs}")
        if render_mode is not None and render_mode not in FirstEnvGym.metadata["render_modes"]:
            raise ValueError(
                f"render_mode {render_mode!r} is not one of {[None, *FirstEnvGym.metadata['render_modes']]}"
            )
        mode = AutoresetMode.NEXT_STEP if autoreset_mode is None else AutoresetMode(autoreset_mode)
        if mode.value not in _ENGINE_MODES:
            raise ValueError(f"autoreset_mode must be NEXT_STEP or SAME_STEP, got {mode}")
        limit = 0 if max_episode_steps is None else operator.index(max_episode_steps)
        if limit < 0:
            raise ValueError(f"max_episode_steps must be None or at least 0, got {max_episode_steps}")

        self.single_observation_space, self.single_action_space = first_env_spaces(n, offset)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.metadata = {**FirstEnvGym.metadata, "autoreset_mode": mode}
        self.render_mode = render_mode
        self.autoreset_mode = mode
        self.copy = copy
        self._n = int(self.single_action_space.n)
        self._offset = operator.index(offset)
        self.max_episode_steps = max_episode_steps
        self._batch = tevrin_vector.FirstEnvBatch(
            self.num_envs,
            max_episode_steps=limit,
            autoreset=_ENGINE_MODES[mode.value],
            low=0,
            high=self._n - 1,
            offset=self._offset,
        )
        self._same_step = mode == AutoresetMode.SAME_STEP
        # The lanes that the last step truncated are the ones this step resets.
        self._next_step = limit > 0 and not self._same_step
        # Views of the engine's own arrays, made once: every step writes them.
        self._observations = np.asarray(self._batch.observations)
        self._rewards = np.asarray(self._batch.rewards)
        self._terminations = np.asarray(self._batch.terminations)
        self._truncations = np.asarray(self._batch.truncations)
        self._final_observations = np.asarray(self._batch.final_observations)
        # The engine's step from the first reset on.
        self._step = reset_needed
        # FirstEnv draws no random numbers, but each environment has its
        # generator, as under SyncVectorEnv.
        self._generators = LaneGenerators(self.num_envs)
        # Bound once: each makes one new array of a step. Every attribute
        # counts: past 29 of them (Gymnasium's and make_vec's spec included),
        # CPython 3.11 stops sharing the instance dict's keys, and each
        # attribute read of a step costs more.
        self._copy_observations = self._observations.copy
        self._fresh = (self._rewards.copy, np.zeros, self.num_envs, self._truncations.dtype)
        # For render(), kept only when rendering: the steps since each lane's
        # reset, and in next-step mode the lanes that the last step truncated,
        # which the next one resets.
        self._counts: tuple[np.ndarray, np.ndarray] | None = None
        if render_mode is not None:
            self._counts = (np.zeros(self.num_envs, dtype=np.int64), self._truncations.copy())
        # Whether the next step takes _results even if it truncates nothing:
        # when rendering, and in next-step mode after a truncation, whose
        # lanes that step resets.
        self._in_general = self._counts is not None
        self._prepared: Any = None
        if copy and self.num_envs <= _PREPARED_UP_TO:
            self._prepared = iter(())

    @property
    def offset(self) -> int:
        """The FirstEnv action that index 0 applies."""
        return self._offset

    @property
    def np_random(self) -> tuple[np.random.Generator, ...]:  # type: ignore[override]
        """Each environment's generator, as SyncVectorEnv's ``np_random`` gives
        them: a tuple, in the order of the environments."""
        return self._generators.generators()

    @property
    def np_random_seed(self) -> tuple[int, ...]:  # type: ignore[override]
        """Each environment's seed, as SyncVectorEnv's ``np_random_seed``
        gives them."""
        return self._generators.seeds()

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """The attribute ``name`` of each environment, as SyncVectorEnv's
        ``get_attr`` gives it: each one's generator and seed
        (``"np_random"``, ``"np_random_seed"``), and for anything else what a
        FirstEnvGym made with the same arguments has. Methods are not called:
        the environments are lanes of one native batch."""
        if name == "np_random":
            return self.np_random
        if name == "np_random_seed":
            return self.np_random_seed
        value = getattr(FirstEnvGym(self._n, self._offset, render_mode=self.render_mode), name)
        if callable(value):
            raise AttributeError(
                f"FirstEnvVector's environments are lanes of one native batch: they have no method {name!r} to call"
            )
        return (value,) * self.num_envs

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Resets every environment. ``seed`` is an int (environment i then
        has seed + i, as SyncVectorEnv gives it) or a list of one seed or None
        per environment, None keeping that environment's generator as it is;
        FirstEnv draws no random numbers, so a seed only seeds that
        environment's generator. Every seed is checked before anything
        changes."""
        if seed is None:
            seeds: list[int | None] = []
        elif isinstance(seed, int):
            seeds = [seed + i for i in range(self.num_envs)]
        else:
            try:
                seeds = list(seed)
            except TypeError:
                seeding.np_random(seed)  # refuses it in Gymnasium's words
                raise
            if len(seeds) != self.num_envs:
                raise ValueError(
                    f"If seeds are passed as a list the length must match num_envs={self.num_envs} "
                    f"but got length={len(seeds)}."
                )
        if options and "reset_mask" in options:
            raise ValueError("FirstEnvVector resets every environment at once: options['reset_mask'] is not supported")
        self._generators.seed(seeds)
        self._batch.reset()
        self._step = self._batch.step
        self._in_general = self._counts is not None
        if self._counts is not None:
            for kept in self._counts:
                kept[:] = 0
        return self._observations.copy(), {}

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        batch = actions if type(actions) is np.ndarray else engine_batch(actions)
        try:
            truncated = self._step(batch)
        except (TypeError, ValueError):
            # Off the common path: a batch of another layout, type or shape,
            # or one that is refused, read as SyncVectorEnv reads it.
            truncated = self._step(self._indices(actions))
        if truncated or self._in_general:
            return self._results(truncated)
        # No lane ended or reset: nothing terminates, nothing truncates, and
        # every reward is FirstEnv's, which the prepared rows already hold.
        if self._prepared is not None:
            terminations, rewards, truncations = next(self._prepared, None) or self._prepare()
            return self._copy_observations(), rewards, terminations, truncations, {}
        if self.copy:
            rewards, zeros, n, flag = self._fresh
            return self._copy_observations(), rewards(), zeros(n, flag), zeros(n, flag), {}
        return self._observations, self._rewards, self._terminations, self._truncations, {}

    def _prepare(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        # Each row is handed out once, so a caller that writes into one
        # writes into no other step's results.
        shape = (max(1, _BLOCK_VALUES // self.num_envs), self.num_envs)
        flags = self._terminations.dtype
        self._prepared = zip(
            np.zeros(shape, flags), np.full(shape, _REWARD, self._rewards.dtype), np.zeros(shape, flags), strict=True
        )
        return next(self._prepared)

    def _results(self, truncated: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        ended = self._truncations
        if self._counts is not None:
            self._count(self._counts, ended)
        self._in_general = (self._next_step and truncated > 0) or self._counts is not None
        infos: dict[str, Any] = {}
        if truncated and self._same_step:
            ended = ended.copy()
            final_obs = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(ended):
                final_obs[i] = self._final_observations[i].copy()
            infos = {"final_obs": final_obs, "_final_obs": ended, "final_info": {}, "_final_info": ended.copy()}
        if self.copy:
            rewards, zeros, n, flag = self._fresh
            truncations = self._truncations.copy() if truncated else zeros(n, flag)
            return self._copy_observations(), rewards(), zeros(n, flag), truncations, infos
        return self._observations, self._rewards, self._terminations, self._truncations, infos

    def _count(self, counted: tuple[np.ndarray, np.ndarray], ended: np.ndarray) -> None:
        # As FirstEnvGym counts under SyncVectorEnv: a lane reset in this
        # step, before it (next-step mode) or after it (same-step mode), has
        # taken no step since.
        counts, reset_lanes = counted
        counts += 1
        if self._same_step:
            counts[ended] = 0
        else:
            counts[reset_lanes] = 0
            np.copyto(reset_lanes, ended)

    def render(self) -> tuple[str | np.ndarray | None, ...]:
        """Each environment's frame (``first_env_frame``), as SyncVectorEnv
        over FirstEnvGym gives them."""
        if self._step is reset_needed:
            raise ResetNeeded("Cannot call `env.render()` before calling `env.reset()`")
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode. "
                'Pass render_mode="ansi" or "rgb_array" when you make the vector environment, e.g. '
                f'gymnasium.make_vec("{self.spec.id if self.spec else "tevrin/FirstEnv-v0"}", num_envs=4, '
                'vectorization_mode="vector_entry_point", render_mode="ansi")'
            )
            return (None,) * self.num_envs
        bound = float(self.single_observation_space.high[0])
        return tuple(
            first_env_frame(self.render_mode, steps, total, bound)
            for steps, total in zip(self._counts[0].tolist(), self._observations[:, 0].tolist(), strict=True)
        )

    def _indices(self, actions: Any) -> np.ndarray:
        # In next-step mode an environment that resets in this step takes no
        # action, as in SyncVectorEnv: only the others are read and held to
        # the space.
        return first_env_indices(actions, self.num_envs, self._n, self._truncations if self._next_step else None)

    def _uncopyable(self) -> TypeError:
        return TypeError(
            f"{self!r} cannot be copied or pickled: its environments are lanes of one native batch, whose "
            "elapsed steps a copy cannot read back. Make another with the same arguments and step it instead"
        )

    def __copy__(self) -> FirstEnvVector:
        raise self._uncopyable()

    def __deepcopy__(self, memo: dict[int, Any]) -> FirstEnvVector:
        raise self._uncopyable()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise self._uncopyable()

    def __repr__(self) -> str:
        return (
            f"FirstEnvVector(num_envs={self.num_envs}, n={self._n}, offset={self._offset}, "
            f"max_episode_steps={self.max_episode_steps}, autoreset_mode={self.autoreset_mode}, "
            f"render_mode={self.render_mode!r})"
        )
