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
    _FLOAT32,
    _RENDER_STATE,
    _lane_states,
    _reference_class,
    engine_spaces,
    native_keywords,
    render_frame,
    render_model_frame,
    reset_parameters,
    vector_infos,
)
from tevrin_gym.first_env import LaneGenerators

__all__ = ["EngineVectorEnv", "engine_vector_class", "lane_seeds"]

_ENGINE_MODES = {
    AutoresetMode.NEXT_STEP: "next_step",
    AutoresetMode.SAME_STEP: "same_step",
    AutoresetMode.DISABLED: "disabled",
}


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
        **make_keywords: Any,
    ) -> None:
        super().__init__()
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
        # Whether each was last sent float32 actions (its control cost then
        # is float32, as NumPy 2 computes it).
        self._float32_sent = np.zeros(self.num_envs, dtype=bool)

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
        if self._last_actions is not None:
            self._last_actions[mask if mask is not None else slice(None)] = np.nan
        if self.render_mode == "human":
            self.render()
        infos: dict[str, Any] = {}
        if self._layout is not None:
            assert self._infos is not None
            reset = np.ones(self.num_envs, dtype=bool) if mask is None else mask
            infos = vector_infos(self._layout, self._infos, np.zeros(self.num_envs, dtype=bool), reset, False)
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
                final_info = vector_infos(self._layout, self._final_infos, done, None, batch.dtype == _FLOAT32)
            infos = {"final_obs": final_obs, "_final_obs": done, "final_info": final_info, "_final_info": done.copy()}
        if self._layout is not None:
            assert self._infos is not None
            float32 = batch.dtype == _FLOAT32
            if resetting is not None:
                infos = vector_infos(self._layout, self._infos, ~resetting, resetting, float32, infos)
            elif ended and self._same_step:
                done = self._terminations | self._truncations
                infos = vector_infos(self._layout, self._infos, ~done, done, float32, infos)
            else:
                infos = vector_infos(
                    self._layout, self._infos, np.ones(self.num_envs, dtype=bool), None, float32, infos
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

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """The attribute ``name`` of each environment, a tuple in their order
        as SyncVectorEnv's ``get_attr`` gives it: each lane's own
        ``np_random`` and ``np_random_seed``; anything else the lanes share,
        so it is the vector environment's own, once per environment."""
        if name == "np_random":
            if self._lane_generators is not None:
                return self._lane_generators.generators()
            return self._batch.generators
        if name == "np_random_seed":
            if self._lane_generators is not None:
                return self._lane_generators.seeds()
            return tuple(-1 if s is None else s for s in self._seeds)
        return (getattr(self, name),) * self.num_envs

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
        self._float32_sent[ids] = batch.dtype == _FLOAT32

    def recv(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """The results of the first ``batch_size`` environments in flight to
        finish: observations, rewards, terminations and truncations of those
        environments, in the order they finished, which ``infos["env_id"]``
        (int32) names."""
        if self.batch_size is None:
            raise RuntimeError("recv() is for partial batches: make the vector env with batch_size=")
        ids = np.asarray(self._batch.recv(self.batch_size))
        float32 = bool(self._float32_sent[ids].all())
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
                    final_info = vector_infos(self._layout, self._final_infos[ids], done, None, float32)
                infos = {
                    "final_obs": final_obs,
                    "_final_obs": done,
                    "final_info": final_info,
                    "_final_info": done.copy(),
                }
            resetting = done | self._resetting[ids]
        else:
            resetting = self._resetting[ids]
        if self._layout is not None:
            assert self._infos is not None
            infos = vector_infos(self._layout, self._infos[ids], ~resetting, resetting, float32, infos)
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
        for renderer in self._renderers or ():
            renderer.close()
        self._renderers = None

    # A shallow copy would share the lanes' generators, which each copy's
    # resets then draw from in turn: every copy is a whole one.
    def __copy__(self) -> EngineVectorEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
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

    def __repr__(self) -> str:
        return f"{type(self).__name__}(num_envs={self.num_envs}, autoreset_mode={self.autoreset_mode})"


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
