"""FirstEnvVector: ``num_envs`` FirstEnvs in the native batch engine
(``tevrin_classic.FirstEnvBatch``) behind Gymnasium's ``VectorEnv`` API.

    envs = gymnasium.make_vec("tevrin_gym:tevrin/FirstEnv-v0", num_envs=512,
                              vectorization_mode="vector_entry_point")
    observations, infos = envs.reset(seed=0)          # float32, shape (512, 1)
    observations, rewards, terminations, truncations, infos = envs.step(envs.action_space.sample())

For the same seeds and actions it answers what ``SyncVectorEnv`` over
``FirstEnvGym`` (through ``gymnasium.make``, with the registered time limit)
answers, in every autoreset mode, but one step of every environment is one
native call over contiguous arrays. It is the engine's vector env
(``EngineVectorEnv``), as every environment of the engine has it, with
FirstEnvGym's rules where they are FirstEnv's own: the actions it takes and
its words for those it refuses, its frames, and the attributes its
environments answer. Needs a Gymnasium 1.x with autoreset modes
(``gymnasium.vector.AutoresetMode``).
"""

from __future__ import annotations

import operator
from typing import Any

import gymnasium
import numpy as np

from tevrin_gym.first_env import UNSET, FirstEnvGym, first_env_spaces, lane_frames, offset_or_start, step_lanes

try:
    from gymnasium.vector import AutoresetMode
except ImportError:  # Gymnasium 0.29 and before: its VectorEnv is another API
    AutoresetMode = None

__all__ = ["FirstEnvVector"]


def _needs_gymnasium_1() -> ImportError:
    return ImportError(
        f"FirstEnvVector needs Gymnasium 1.x with autoreset modes (gymnasium.vector.AutoresetMode); "
        f"Gymnasium {gymnasium.__version__} is installed. Use gymnasium.make_vec(..., vectorization_mode='sync') there."
    )


if AutoresetMode is None:

    class FirstEnvVector:  # type: ignore[no-redef]
        """Stands for the vector env where Gymnasium has no autoreset modes."""

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            raise _needs_gymnasium_1()

else:
    import tevrin_classic

    from tevrin_gym.engine_vector import EngineVectorEnv

    class FirstEnvVector(EngineVectorEnv):  # type: ignore[no-redef]
        """``num_envs`` FirstEnvs stepped together by the native engine.

        The spaces are FirstEnvGym's (``first_env_spaces``): each environment
        takes an index of ``Discrete(n)`` that applies the FirstEnv action
        ``index + offset``; batched, ``MultiDiscrete`` actions and float32
        observations of shape (num_envs, 1). With ``max_episode_steps`` an
        environment is truncated after that many steps and reset as
        ``autoreset_mode`` says: on the next step (``NEXT_STEP``, Gymnasium's
        default: that step returns the reset observation with reward 0 and
        ignores that environment's action, which need not even be in the
        space), in the same step (``SAME_STEP``: the step returns the reset
        observation and puts the last one in ``infos["final_obs"]``), or not
        at all (``DISABLED``: ``reset(options={"reset_mask": ...})`` resets
        the environments it marks).

        ``make_vec`` passes ``num_envs``, the registered ``max_episode_steps``
        and the make kwargs (``n``, ``offset``, the deprecated ``start``,
        ``render_mode``), as RLlib's env runners do; ``num_threads`` is the
        engine's. With ``copy=True`` (the default, as SyncVectorEnv) each step
        returns arrays of its own; with ``copy=False`` the observations are
        the engine's own array, writable, which the next step overwrites.

        ``render_mode`` is one of FirstEnvGym's (``"ansi"``, ``"rgb_array"``),
        and ``render()`` returns a tuple of each environment's frame, as
        SyncVectorEnv over FirstEnvGym does.

        As SyncVectorEnv over ``gymnasium.make``'s environments: ``step`` and
        ``render`` before the first ``reset`` raise ``ResetNeeded``; ``step``
        takes every batch that its environments would each take an action of
        (``first_env_indices``); each environment has a generator of its own
        (``np_random``, ``np_random_seed`` and ``get_attr`` give them a tuple,
        one an environment), seeded by its own seed at ``reset``. Copies and
        pickles are independent vector envs in the same state.
        """

        batch_class = tevrin_classic.FirstEnvBatch
        reference = "tevrin_gym.first_env:FirstEnvGym"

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
            num_threads: int | None = None,
            start: int = UNSET,
        ) -> None:
            offset = offset_or_start(offset, start, "FirstEnvVector")
            # FirstEnvGym's refusals, in its words, before a batch is made.
            first_env_spaces(n, offset)
            super().__init__(
                num_envs,
                max_episode_steps=max_episode_steps,
                render_mode=render_mode,
                autoreset_mode=autoreset_mode,
                copy=copy,
                num_threads=num_threads,
                n=operator.index(n),
                offset=operator.index(offset),
            )

        @property
        def offset(self) -> int:
            """The FirstEnv action that index 0 applies."""
            return int(self._make_keywords["offset"])

        def _step_lanes(self, actions: Any) -> tuple[np.ndarray, int]:
            # In next-step mode an environment that resets in this step takes
            # no action, as in SyncVectorEnv: only the others are read and held
            # to the space.
            ignored = self._ended if self.autoreset_mode == AutoresetMode.NEXT_STEP else None
            return step_lanes(self._batch, actions, self.num_envs, int(self.single_action_space.n), ignored)

        def render(self) -> tuple[str | np.ndarray | None, ...]:
            """Each environment's frame (``lane_frames``), as SyncVectorEnv
            over FirstEnvGym gives them."""
            if not self._reset_yet:
                raise gymnasium.error.ResetNeeded("Cannot call `env.render()` before calling `env.reset()`")
            if self.render_mode is None:
                gymnasium.logger.warn(
                    "You are calling render method without specifying any render mode. "
                    'Pass render_mode="ansi" or "rgb_array" when you make the vector environment, e.g. '
                    f'gymnasium.make_vec("{self.spec.id if self.spec else "tevrin/FirstEnv-v0"}", num_envs=4, '
                    'vectorization_mode="vector_entry_point", render_mode="ansi")'
                )
                return (None,) * self.num_envs
            return tuple(lane_frames(self.render_mode, self._batch, float(self.single_observation_space.high[0])))

        def get_attr(self, name: str) -> tuple[Any, ...]:
            """The attribute ``name`` of each environment, as SyncVectorEnv's
            ``get_attr`` gives it: each one's generator and seed
            (``"np_random"``, ``"np_random_seed"``), and for anything else what a
            FirstEnvGym made with the same arguments has. Methods are not called:
            the environments are lanes of one native batch."""
            if name in ("np_random", "np_random_seed"):
                return super().get_attr(name)
            prototype = FirstEnvGym(int(self.single_action_space.n), self.offset, render_mode=self.render_mode)
            value = getattr(prototype, name)
            if callable(value):
                raise AttributeError(
                    f"FirstEnvVector's environments are lanes of one native batch: they have no method {name!r} to call"
                )
            return (value,) * self.num_envs

        def __repr__(self) -> str:
            return (
                f"FirstEnvVector(num_envs={self.num_envs}, n={int(self.single_action_space.n)}, "
                f"offset={self.offset}, max_episode_steps={self.max_episode_steps}, "
                f"autoreset_mode={self.autoreset_mode}, render_mode={self.render_mode!r})"
            )
