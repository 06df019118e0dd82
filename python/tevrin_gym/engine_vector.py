"""``num_envs`` environments of the native batch engine behind Gymnasium's
``VectorEnv`` API, written once for every environment of the engine.

    envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", num_envs=512,
                              vectorization_mode="vector_entry_point", num_threads=4)
    observations, infos = envs.reset(seed=0)
    observations, rewards, terminations, truncations, infos = envs.step(envs.action_space.sample())

Under the same seeds and actions it answers what ``SyncVectorEnv`` over
Gymnasium's own environment answers, bit for bit, in each autoreset mode
(``autoreset_mode=`` NEXT_STEP, SAME_STEP or DISABLED), ``reset_mask``
included; one step of every environment is one native call.
"""

from __future__ import annotations

import copy
import operator
from typing import Any

import gymnasium
import numpy as np
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

from tevrin_gym.engine_env import (
    _RENDER_STATE,
    _lane_states,
    _reference_class,
    action_float,
    engine_spaces,
    lane_last_u,
    native_keywords,
    render_frame,
    render_model_frame,
    reset_parameters,
    vector_infos,
)
from tevrin_gym.first_env import LaneGenerators
from tevrin_gym.lane_attributes import (
    ENGINE_NAMES,
    RESET_NAMES,
    ClassicLanes,
    ModelLanes,
    classic_attribute_names,
    constant_refused,
)

__all__ = ["EngineVectorEnv", "engine_vector_class", "lane_seeds", "vector_settings"]

_ENGINE_MODES = {
    AutoresetMode.NEXT_STEP: "next_step",
    AutoresetMode.SAME_STEP: "same_step",
    AutoresetMode.DISABLED: "disabled",
}
# A partial batch's results of lanes sent actions of several floats are
# typed as a whole batch of them is: by the widest.
_FLOAT_OF_BYTES = {2: np.float16, 4: np.float32, 8: np.float64}


class EngineVectorEnv(gymnasium.vector.VectorEnv[Any, Any, Any]):
    """``num_envs`` environments of one batch class, stepped together.

    ``make_vec`` passes ``num_envs``, the registered ``max_episode_steps`` and
    the make keywords; ``autoreset_mode`` and ``num_threads`` (default: every
    core the process may use; 1 keeps each step on the calling thread) are
    keywords of this class too. ``copy=False`` returns the engine's own
    observation array, writable, which the next step overwrites; rewards,
    terminations and truncations are copies either way, as in SyncVectorEnv.
    """

    batch_class: Any
    reference: str

    @classmethod
    def chosen_batch(cls, make_keywords: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
        """The batch class that these make keywords make, and the keywords it
        takes (``EngineEnv.chosen_batch``)."""
        return cls.batch_class, make_keywords

    def __init__(
        self,
        num_envs: int = 1,
        *,
        max_episode_steps: int | None = None,
        render_mode: str | None = None,
        autoreset_mode: Any = None,
        copy: bool = True,
        num_threads: int | None = None,
        batch_size: int | None = None,
        vector_kwargs: dict[str, Any] | None = None,
        **make_keywords: Any,
    ) -> None:
        super().__init__()
        if vector_kwargs:
            autoreset_mode, copy = vector_settings(vector_kwargs, autoreset_mode, copy)
        self.num_envs = operator.index(num_envs)
        if self.num_envs < 1:
            raise ValueError(f"num_envs must be at least 1, got {self.num_envs}")
        batch_class, keywords = self.chosen_batch(make_keywords)
        self.batch_class = batch_class
        description = batch_class.description
        self._description = description
        self._name = description["name"]
        reference = _reference_class(self.reference)
        if render_mode is not None and render_mode not in reference.metadata["render_modes"]:
            raise ValueError(f"render_mode {render_mode!r} is not one of {[None, *reference.metadata['render_modes']]}")
        mode = AutoresetMode.NEXT_STEP if autoreset_mode is None else AutoresetMode(autoreset_mode)
        limit = 0 if max_episode_steps is None else operator.index(max_episode_steps)
        native, _ = native_keywords(description, keywords)
        self._make_keywords = dict(make_keywords)
        self._batch = self.batch_class(
            self.num_envs,
            max_episode_steps=limit,
            autoreset=_ENGINE_MODES[mode],
            num_threads=num_threads,
            **native,
        )
        self._layout: dict[str, Any] | None = getattr(self._batch, "layout", None)
        self._settings = {
            "max_episode_steps": max_episode_steps,
            "render_mode": render_mode,
            "autoreset_mode": mode,
            "copy": copy,
            "num_threads": num_threads,
            "batch_size": batch_size,
            **make_keywords,
        }
        self.single_observation_space, self.single_action_space = engine_spaces(
            description, self._layout, self._batch if self._layout is None else None
        )
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.metadata = {**reference.metadata, "autoreset_mode": mode}
        if self._layout is not None:
            self.metadata["render_fps"] = int(np.round(1.0 / self._layout["dt"]))
        self.render_mode = render_mode
        self.autoreset_mode = mode
        self.copy = copy
        self.max_episode_steps = max_episode_steps
        self.batch_size = self._partial_batch_size(batch_size)
        self._bind()

    def _bind(self) -> None:
        batch = self._batch
        self._observations = np.asarray(batch.observations)
        self._rewards = np.asarray(batch.rewards)
        self._terminations = np.asarray(batch.terminations)
        self._truncations = np.asarray(batch.truncations)
        self._final_observations = np.asarray(batch.final_observations)
        self._ended = np.asarray(batch.ended)
        self._infos = None if self._layout is None else np.asarray(batch.infos)
        self._final_infos = None if self._layout is None else np.asarray(batch.final_infos)
        self._same_step = self.autoreset_mode == AutoresetMode.SAME_STEP
        # Reacher's goal and Pusher's cylinder_pos are kept from each lane's
        # last reset: its positions are read when it resets (only these two
        # environments pay for it).
        self._keeps_resets = self._name in RESET_NAMES
        self._seeds: list[int | None] = [None] * self.num_envs
        # An environment that draws nothing at its reset (FirstEnv) gives its
        # lanes no generators: each is made when first asked for, as
        # Env.np_random makes it, so that a reset of 65,536 lanes makes none.
        self._lane_generators = None if self._description.get("draws_at_reset", True) else LaneGenerators(self.num_envs)
        self._reset_yet = False
        self._renderers: list[Any] | None = None
        self._last_actions: np.ndarray | None = None
        # A partial batch's environments whose result to receive is a reset
        # (made ready by async_reset, or sent while their episode had ended
        # in NEXT_STEP mode): their infos are a reset's.
        self._resetting = np.zeros(self.num_envs, dtype=bool)
        # The bytes of the float each was last sent its actions in (its
        # control cost then is of that type, as NumPy 2 computes it).
        self._action_bytes_sent = np.full(self.num_envs, 8, dtype=np.uint8)

    @property
    def num_threads(self) -> int:
        """Threads a large step may use."""
        return int(self._batch.num_threads)

    @num_threads.setter
    def num_threads(self, count: int) -> None:
        self._batch.num_threads = count

    @property
    def np_random(self) -> tuple[np.random.Generator, ...]:  # type: ignore[override]
        """Each environment's generator, a tuple in their order, as
        SyncVectorEnv's ``np_random`` gives them."""
        return self.get_attr("np_random")

    @property
    def np_random_seed(self) -> tuple[int, ...]:  # type: ignore[override]
        """Each environment's seed, as SyncVectorEnv's ``np_random_seed``
        gives them (-1 where a generator was set without one)."""
        return self.get_attr("np_random_seed")

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Resets every environment, or those ``options["reset_mask"]`` marks.
        ``seed`` is an int (environment i then has seed + i, as SyncVectorEnv
        gives it) or a list of one seed or None per environment; None keeps an
        environment's generator."""
        seeds = lane_seeds(seed, self.num_envs)
        mask = None
        if options is not None and "reset_mask" in options:
            options = dict(options)
            mask = options.pop("reset_mask")
            if not isinstance(mask, np.ndarray) or mask.shape != (self.num_envs,) or mask.dtype != np.bool_:
                raise ValueError(
                    f"options['reset_mask'] must be a numpy bool array of shape ({self.num_envs},), got {mask!r}"
                )
            if not mask.any():
                raise ValueError(f"options['reset_mask'] must mark at least one environment, got {mask}")
            if not self._reset_yet:
                mask = None
        parameters = None if self._layout is not None else reset_parameters(self._description, options)
        if mask is not None:
            seeds = [s if m else None for s, m in zip(seeds, mask.tolist(), strict=True)]
        if self._lane_generators is not None:
            self._lane_generators.seed(seeds)
        else:
            self._set_generators(seeds, mask)
        self._batch.reset(mask, parameters)
        self._reset_yet = True
        if self._keeps_resets:
            self._model_lanes().record_resets(range(self.num_envs) if mask is None else mask)
        if self._last_actions is not None:
            self._last_actions[mask if mask is not None else slice(None)] = np.nan
        if self.render_mode == "human":
            self.render()
        infos: dict[str, Any] = {}
        if self._layout is not None:
            assert self._infos is not None
            reset = np.ones(self.num_envs, dtype=bool) if mask is None else mask
            infos = vector_infos(self._layout, self._infos, np.zeros(self.num_envs, dtype=bool), reset, np.float64)
        return (self._observations.copy() if self.copy else self._observations), infos

    def step(
        self, actions: Any, env_id: Any = None
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """One step of every environment; with ``batch_size``, ``send`` then
        ``recv``: the results of the first ``batch_size`` to finish."""
        if self.batch_size is not None:
            self.send(actions, env_id)
            return self.recv()
        if env_id is not None:
            raise TypeError("env_id is for partial batches: make the vector env with batch_size=")
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        resetting = (
            self._ended.copy() if self._layout is not None and self.autoreset_mode == AutoresetMode.NEXT_STEP else None
        )
        batch, ended = self._step_lanes(actions)
        if self._keeps_resets:
            if resetting is not None:
                self._model_lanes().record_resets(resetting)
            elif ended and self._same_step:
                self._model_lanes().record_resets(self._terminations | self._truncations)
        if self._last_actions is not None:
            self._remember(batch)
        infos: dict[str, Any] = {}
        if ended and self._same_step:
            done = self._terminations | self._truncations
            final_obs = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(done):
                final_obs[i] = self._final_observations[i].copy()
            final_info: dict[str, Any] = {}
            if self._layout is not None:
                assert self._final_infos is not None
                final_info = vector_infos(self._layout, self._final_infos, done, None, action_float(batch))
            infos = {"final_obs": final_obs, "_final_obs": done, "final_info": final_info, "_final_info": done.copy()}
        if self._layout is not None:
            assert self._infos is not None
            action_type = action_float(batch)
            if resetting is not None:
                infos = vector_infos(self._layout, self._infos, ~resetting, resetting, action_type, infos)
            elif ended and self._same_step:
                done = self._terminations | self._truncations
                infos = vector_infos(self._layout, self._infos, ~done, done, action_type, infos)
            else:
                infos = vector_infos(
                    self._layout, self._infos, np.ones(self.num_envs, dtype=bool), None, action_type, infos
                )
        if self.render_mode == "human":
            self.render()
        observations = self._observations.copy() if self.copy else self._observations
        return observations, self._rewards.copy(), self._terminations.copy(), self._truncations.copy(), infos

    def _set_generators(self, seeds: list[int | None], mask: np.ndarray | None) -> None:
        # A lane seeded now, or never given a generator, gets a new one; the
        # others keep theirs. The seeds were checked: nothing here refuses.
        current = self._batch.generators
        generators: list[Any] = []
        for i, (lane_seed, generator) in enumerate(zip(seeds, current, strict=True)):
            if (mask is None or mask[i]) and (lane_seed is not None or generator is None):
                made, self._seeds[i] = seeding.np_random(lane_seed)
                generators.append(made)
            else:
                generators.append(None)
        self._batch.set_generators(generators)

    def _step_lanes(self, actions: Any) -> tuple[np.ndarray, int]:
        """Steps every lane with ``actions``; answers the batch as the engine
        took it and how many lanes ended."""
        batch = actions if type(actions) is np.ndarray else self._as_batch(actions)
        if batch.dtype == object:
            batch = self._as_batch(batch.tolist())
        return batch, self._batch.step(batch)

    def _as_batch(self, actions: Any) -> np.ndarray:
        if isinstance(actions, np.ma.MaskedArray):
            if np.ma.is_masked(actions):
                raise TypeError("masked arrays are not actions: fill the mask (actions.filled()) first")
            actions = actions.data
        batch = np.asarray(actions)
        if batch.dtype == bool and self._description["discrete"] and type(actions) in (list, tuple):
            # Python's True and False are ints, which Discrete takes (a NumPy
            # bool array it does not).
            batch = batch.astype(np.int64)
        if batch.dtype == object:
            try:
                batch = np.asarray(batch.tolist(), dtype=np.int64 if self._description["discrete"] else np.float64)
            except (TypeError, ValueError, OverflowError):
                raise TypeError(f"actions {actions!r} are not actions of {self.action_space}") from None
        return batch

    def _remember(self, batch: np.ndarray) -> None:
        # Pendulum's renderer draws the last torque, as Gymnasium's keeps it.
        low, high = self._description["action_low"], self._description["action_high"]
        self._last_actions = np.clip(batch.reshape(self.num_envs, -1)[:, 0].astype(np.float64), low, high)

    def render(self) -> tuple[Any, ...] | None:
        """Each environment's frame, drawn by Gymnasium's own renderer, as
        SyncVectorEnv over Gymnasium's environments gives them."""
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode. "
                "You can specify the render_mode at initialization, "
                f'e.g. gymnasium.make_vec("{self.spec.id if self.spec else self._name}", num_envs=4, '
                'vectorization_mode="vector_entry_point", render_mode="rgb_array")'
            )
            return (None,) * self.num_envs
        reference = _reference_class(self.reference)
        if self._layout is not None:
            if self._renderers is None:
                self._renderers = [
                    reference(render_mode=self.render_mode, **self._make_keywords) for _ in range(self.num_envs)
                ]
            return tuple(render_model_frame(r, self._batch, i) for i, r in enumerate(self._renderers))
        if self._renderers is None:
            self._renderers = [reference(render_mode=self.render_mode) for _ in range(self.num_envs)]
            if self._name == "Pendulum":
                self._last_actions = np.full(self.num_envs, np.nan)
        count = _RENDER_STATE[self._name]
        states = _lane_states(self._batch)
        frames = []
        for i, renderer in enumerate(self._renderers):
            state = states[i, : 8 * count].view(np.float64).copy()
            last = None
            if self._last_actions is not None and not np.isnan(self._last_actions[i]):
                last = np.float32(self._last_actions[i])
            frames.append(render_frame(renderer, self._name, state, last))
        return tuple(frames)

    # ---- each environment's attributes, as SyncVectorEnv answers them ------

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """The attribute ``name`` of each environment, a tuple in their order,
        as SyncVectorEnv's ``get_attr`` gives it (a method's result where
        ``name`` is a method, as there): each lane's own ``state``,
        ``np_random``, ``np_random_seed``, elapsed steps; the constants of
        Gymnasium's environment; anything else the lanes share, so it is
        the vector environment's own, once per environment."""
        return self.call(name)

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """``name`` of each environment, called with ``args`` and ``kwargs``
        where it is callable, as SyncVectorEnv's ``call``."""
        return tuple(
            value(*args, **kwargs) if callable(value) and not isinstance(value, np.random.Generator) else value
            for value in self._lane_answers(name)
        )

    def set_attr(self, name: str, values: list[Any] | tuple[Any, ...] | Any) -> None:
        """Sets ``name`` of each environment (one value for all, or a list or
        tuple of one each), as SyncVectorEnv's ``set_attr``: what the lanes
        hold (``state``, CartPole's ``steps_beyond_terminated``, Pendulum's
        ``last_u``) and their generators (``np_random``)."""
        if not isinstance(values, (list, tuple)):
            values = [values for _ in range(self.num_envs)]
        if len(values) != self.num_envs:
            raise ValueError(
                "Values must be a list or tuple with length equal to the number of environments. "
                f"Got `{len(values)}` values for {self.num_envs} environments."
            )
        self.set_lane_attr(name, dict(enumerate(values)))

    def set_lane_attr(self, name: str, values: dict[int, Any]) -> None:
        """Sets ``name`` of the lanes ``values`` names, each to its value."""
        if name == "np_random":
            generators: list[Any] = [None] * self.num_envs
            for lane, generator in values.items():
                generators[lane] = generator
                self._seeds[lane] = None
            if self._lane_generators is not None:
                for lane, generator in values.items():
                    self._lane_generators.put(lane, generator)
            else:
                self._batch.set_generators(generators)
            return
        engine_names = ENGINE_NAMES.get(self._name, ())
        if name not in engine_names:
            if name in self._reference_names():
                raise constant_refused(name, self._name)
            raise AttributeError(
                f"{type(self).__name__}'s environments are lanes of one native batch: of their attributes "
                f"{', '.join(('np_random', *engine_names))} can be set, not {name!r}"
            )
        lanes = self._classic_lanes()
        if name == "last_u":
            for lane, value in values.items():
                self._written_last_u[lane] = value
            self._watch_steps()
            return
        self._flush_watched()
        if name == "steps_beyond_terminated":
            lanes.write({lane: lanes.beyond_bytes(value) for lane, value in values.items()})
            return
        lanes.write({lane: lanes.state_bytes(value) for lane, value in values.items()})
        for lane, value in values.items():
            self._watch(lane, value if isinstance(value, np.ndarray) else np.asarray(value, dtype=np.float64))

    def _lane_answers(self, name: str) -> list[Any]:
        """``name`` of every lane, uncalled."""
        n = self.num_envs
        if name == "np_random":
            if self._lane_generators is not None:
                return list(self._lane_generators.generators())
            return list(self._batch.generators)
        if name == "np_random_seed":
            if self._lane_generators is not None:
                return list(self._lane_generators.seeds())
            return [-1 if s is None else s for s in self._seeds]
        if name in ("action_space", "observation_space"):
            return [getattr(self, f"single_{name}")] * n
        if name == "_elapsed_steps":  # each environment's TimeLimit, None before its first reset
            if not self._reset_yet:
                return [None] * n
            return [int(steps) for steps in np.asarray(self._batch.elapsed_steps)]
        if name == "_max_episode_steps" and self.max_episode_steps is not None:
            return [self.max_episode_steps] * n
        if name == "spec" and self.spec is not None:
            return [self._lane_spec()] * n
        if name == "render_mode":
            return [self.render_mode] * n
        if name == "metadata":
            # Each environment's own, as Gymnasium's env has it: the vector
            # env's, less its autoreset mode.
            return [{k: v for k, v in self.metadata.items() if k != "autoreset_mode"} for _ in range(n)]
        if self._layout is not None and not name.startswith("__"):
            return self._model_lanes().answers(name, list(range(n)), list(self._batch.generators))
        if name in ENGINE_NAMES.get(self._name, ()):
            return [self._engine_attribute(lane, name) for lane in range(n)]
        if name in self._reference_names():
            reference = self._attribute_reference()
            if callable(getattr(type(reference), name, None)):
                # Each lane's method, of the reference holding its state.
                self._flush_watched()
                lanes = self._classic_lanes()
                return [_bound_to_lane(lanes, lane, self._reset_yet, name) for lane in range(n)]
            return [getattr(reference, name)] * n
        return [getattr(self, name)] * n

    def _model_lanes(self) -> ModelLanes:
        lanes: ModelLanes | None = self.__dict__.get("_model_references")
        if lanes is None:
            reference = _reference_class(self.reference)
            lanes = ModelLanes(self._batch, lambda: reference(**self._make_keywords), self._name)
            self._model_references = lanes
        return lanes

    def _lane_spec(self) -> Any:
        # What gymnasium.make of the id gives each of SyncVectorEnv's
        # environments: the registration, with the make keywords.
        import dataclasses

        assert self.spec is not None
        return dataclasses.replace(
            gymnasium.spec(self.spec.id), kwargs=dict(self._make_keywords), max_episode_steps=self.max_episode_steps
        )

    def _reference_names(self) -> tuple[str, ...]:
        if self._name not in ENGINE_NAMES:
            return ()
        return classic_attribute_names(_reference_class(self.reference), self._name)

    def _attribute_reference(self) -> Any:
        reference = self.__dict__.get("_reference_env")
        if reference is None:
            reference = _reference_class(self.reference)(**self._make_keywords)
            self._reference_env = reference
        return reference

    def _classic_lanes(self) -> ClassicLanes:
        lanes: ClassicLanes | None = self.__dict__.get("_lanes")
        if lanes is None:
            lanes = ClassicLanes(self._batch, self._name, self._attribute_reference)
            self._lanes = lanes
            self._written_last_u: dict[int, Any] = {}
        return lanes

    def _engine_attribute(self, lane: int, name: str) -> Any:
        lanes = self._classic_lanes()
        if name == "state":
            watched = self.__dict__.get("_watched", {})
            if lane in watched:
                return watched[lane]
            value = lanes.state(lane, self._reset_yet)
            if isinstance(value, np.ndarray):
                self._watch(lane, value)
            return value
        if not self._reset_yet:
            if name == "last_u":
                raise AttributeError("'PendulumEnv' object has no attribute 'last_u'")
            return None
        if name == "steps_beyond_terminated":
            return lanes.steps_beyond_terminated(lane)
        # last_u: None from a reset to the next step, as Pendulum's reset
        # leaves it; the lane's last action, clipped, after a step.
        if lane in self._written_last_u:
            return self._written_last_u[lane]
        return lane_last_u(self._batch, lane, self._description)

    # As the single environment's: an ndarray state handed out stays each
    # lane's state until the next step, and is written into the lane then.
    def _watch(self, lane: int, value: Any) -> None:
        self.__dict__.setdefault("_watched", {})[lane] = value
        self._watch_steps()

    def _watch_steps(self) -> None:
        if "step" not in self.__dict__:
            self.step = self._step_watched  # type: ignore[method-assign]
            self.reset = self._reset_watched  # type: ignore[method-assign]

    def _unwatch(self) -> None:
        self.__dict__.pop("_watched", None)
        self.__dict__.pop("step", None)
        self.__dict__.pop("reset", None)
        if "_written_last_u" in self.__dict__:
            self._written_last_u.clear()

    def _flush_watched(self) -> None:
        watched = self.__dict__.get("_watched")
        if watched:
            lanes = self._classic_lanes()
            lanes.write(
                {lane: lanes.state_bytes(value) for lane, value in watched.items() if isinstance(value, np.ndarray)}
            )

    def _step_watched(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        self._flush_watched()
        self._unwatch()
        return type(self).step(self, actions)

    def _reset_watched(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        # A masked reset leaves the other lanes' states as they were written.
        self._flush_watched()
        self._unwatch()
        return type(self).reset(self, seed=seed, options=options)

    # ---- partial batches: the async API of the field's vector envs ----

    def _partial_batch_size(self, batch_size: Any) -> int | None:
        if batch_size is None:
            return None
        size = operator.index(batch_size)
        if not 1 <= size <= self.num_envs:
            raise ValueError(f"batch_size must be within 1 .. num_envs={self.num_envs}, got {size}")
        if self.autoreset_mode not in (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP):
            raise ValueError(
                f"a partial batch steps in NEXT_STEP or SAME_STEP autoreset mode, not {self.autoreset_mode}"
            )
        return size

    def _env_ids(self, env_id: Any) -> np.ndarray:
        if env_id is None:
            return np.arange(self.num_envs, dtype=np.int32)
        ids = np.asarray(env_id)
        if ids.ndim == 0:
            ids = ids.reshape(1)
        if ids.dtype.kind not in "iu":
            raise TypeError(f"env_id must be integers, got an array of {ids.dtype}")
        return ids

    def send(self, actions: Any, env_id: Any = None) -> None:
        """Hands each environment that ``env_id`` names (all of them where it
        is None) its row of ``actions`` and returns at once: they step on the
        engine's threads until ``recv`` takes their results."""
        if self.batch_size is None:
            raise RuntimeError("send() is for partial batches: make the vector env with batch_size=")
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.send() before calling env.reset()")
        ids = self._env_ids(env_id)
        batch = actions if type(actions) is np.ndarray else self._as_batch(actions)
        if batch.dtype == object:
            batch = self._as_batch(batch.tolist())
        # Read before the send: once sent, a lane may step at once. Clipped:
        # the send refuses ids outside the batch.
        resetting = self._ended.take(ids, mode="clip") if self.autoreset_mode == AutoresetMode.NEXT_STEP else None
        self._batch.send(batch, ids)
        self._resetting[ids] = False if resetting is None else resetting
        self._action_bytes_sent[ids] = np.dtype(action_float(batch)).itemsize

    def recv(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """The results of the first ``batch_size`` environments in flight to
        finish: observations, rewards, terminations and truncations of those
        environments, in the order they finished, which ``infos["env_id"]``
        (int32) names."""
        if self.batch_size is None:
            raise RuntimeError("recv() is for partial batches: make the vector env with batch_size=")
        ids = np.asarray(self._batch.recv(self.batch_size))
        action_type = _FLOAT_OF_BYTES[int(self._action_bytes_sent[ids].max())]
        terminations = self._terminations[ids]
        truncations = self._truncations[ids]
        infos: dict[str, Any] = {}
        if self._same_step:
            done = terminations | truncations
            if done.any():
                final_obs = np.full(ids.size, None, dtype=object)
                for k in np.flatnonzero(done):
                    final_obs[k] = self._final_observations[ids[k]].copy()
                final_info: dict[str, Any] = {}
                if self._layout is not None:
                    assert self._final_infos is not None
                    final_info = vector_infos(self._layout, self._final_infos[ids], done, None, action_type)
                infos = {
                    "final_obs": final_obs,
                    "_final_obs": done,
                    "final_info": final_info,
                    "_final_info": done.copy(),
                }
            resetting = done | self._resetting[ids]
        else:
            resetting = self._resetting[ids]
        if self._keeps_resets and resetting.any():
            self._model_lanes().record_resets(ids[resetting])
        if self._layout is not None:
            assert self._infos is not None
            infos = vector_infos(self._layout, self._infos[ids], ~resetting, resetting, action_type, infos)
        infos["env_id"] = ids.copy()
        return self._observations[ids], self._rewards[ids], terminations, truncations, infos

    def async_reset(self, *, seed: Any = None, options: dict[str, Any] | None = None) -> None:
        """Resets every environment as ``reset`` does, and makes each reset's
        result the next ``recv`` calls receive (environments 0, 1, ... in
        turn)."""
        if self.batch_size is None:
            raise RuntimeError("async_reset() is for partial batches: make the vector env with batch_size=")
        if options is not None and "reset_mask" in options:
            raise ValueError("async_reset() resets every environment: it takes no reset_mask")
        self.reset(seed=seed, options=options)
        self._batch.ready_all()
        self._resetting[:] = True

    def _settle(self) -> None:
        # Environments still in flight step to the end before the vector env
        # lets go of them.
        if getattr(self, "batch_size", None) is not None:
            self._batch.settle()

    def close_extras(self, **kwargs: Any) -> None:
        self._settle()
        # Also from __del__ of an instance whose __init__ refused its
        # arguments before it had renderers.
        for renderer in self.__dict__.get("_renderers") or ():
            renderer.close()
        self._renderers = None

    # A shallow copy would share the lanes' generators, which each copy's
    # resets then draw from in turn: every copy is a whole one.
    def __copy__(self) -> EngineVectorEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
        self._flush_watched()
        return {
            "num_envs": self.num_envs,
            "settings": self._settings,
            "state": self._batch.get_state(),
            "generators": self._batch.generators,
            "seeds": self._seeds,
            "lane_generators": self._lane_generators,
            "reset_yet": self._reset_yet,
            "spec": self.spec,
            "np_random": self._np_random,
            "np_random_seed": self._np_random_seed,
            "reset_positions": self._model_lanes().reset_positions() if self._keeps_resets else None,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        EngineVectorEnv.__init__(self, state["num_envs"], **state["settings"])
        self._batch.set_state(state["state"])
        if all(g is not None for g in state["generators"]):
            self._batch.set_generators(list(state["generators"]))
        self._seeds = list(state["seeds"])
        self._lane_generators = state["lane_generators"]
        self._reset_yet = state["reset_yet"]
        self.spec = state["spec"]
        self._np_random = state["np_random"]
        self._np_random_seed = state["np_random_seed"]
        if state.get("reset_positions"):
            self._model_lanes().restore_reset_positions(state["reset_positions"])

    def __repr__(self) -> str:
        return f"{type(self).__name__}(num_envs={self.num_envs}, autoreset_mode={self.autoreset_mode})"


def vector_settings(vector_kwargs: dict[str, Any], autoreset_mode: Any, copy: bool) -> tuple[Any, bool]:
    """``autoreset_mode`` and ``copy`` from ``vector_kwargs``, the keywords
    SyncVectorEnv and AsyncVectorEnv take them as, so that one factory's
    keywords make any of the three; given both ways, they must agree."""
    unknown = sorted(set(vector_kwargs) - {"autoreset_mode", "copy"})
    if unknown:
        raise TypeError(
            f"vector_kwargs {unknown} are SyncVectorEnv's or AsyncVectorEnv's own: the engine's vector env "
            "takes autoreset_mode and copy from vector_kwargs"
        )
    if "autoreset_mode" in vector_kwargs:
        given = AutoresetMode(vector_kwargs["autoreset_mode"])
        if autoreset_mode is not None and AutoresetMode(autoreset_mode) != given:
            raise ValueError(
                f"autoreset_mode={AutoresetMode(autoreset_mode)} and vector_kwargs' autoreset_mode={given} disagree"
            )
        autoreset_mode = given
    return autoreset_mode, bool(vector_kwargs.get("copy", copy))


def _bound_to_lane(lanes: ClassicLanes, lane: int, reset_yet: bool, name: str) -> Any:
    """A method of the reference, called with the lane's state in it."""

    def method(*args: Any, **kwargs: Any) -> Any:
        return getattr(lanes.sync_reference(lane, reset_yet), name)(*args, **kwargs)

    return method


def lane_seeds(seed: Any, num_envs: int) -> list[int | None]:
    """One seed (or None, which keeps that environment's generator) for each
    of ``num_envs`` environments, as SyncVectorEnv reads ``seed``: an int
    seeds environment i with seed + i, a list gives each its own. A seed
    that ``Env.reset`` refuses is refused in its words
    (``gymnasium.error.Error``) before any environment changes."""
    if seed is None:
        return [None] * num_envs
    if isinstance(seed, int):
        seeds: list[int | None] = [seed + i for i in range(num_envs)]
    else:
        try:
            seeds = list(seed)
        except TypeError:
            seeding.np_random(seed)  # refuses it in Gymnasium's words
            raise
        if len(seeds) != num_envs:
            raise ValueError(
                f"If seeds are passed as a list the length must match num_envs={num_envs} but got length={len(seeds)}."
            )
    for lane_seed in seeds:
        if lane_seed is not None and not (isinstance(lane_seed, int) and lane_seed >= 0):
            seeding.np_random(lane_seed)  # raises, in Gymnasium's words
    return seeds


def engine_vector_class(batch_class: Any, reference: str, module: str = "tevrin_gym.classic") -> type[EngineVectorEnv]:
    """The Gymnasium ``VectorEnv`` class of one engine environment."""
    name = batch_class.description["name"]
    return type(
        f"{name}VectorEnv",
        (EngineVectorEnv,),
        {"batch_class": batch_class, "reference": reference, "__module__": module},
    )
