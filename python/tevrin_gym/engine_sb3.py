"""EngineVecEnv: any environment of the native batch engine (``tevrin_classic``,
and ``tevrin_mujoco`` where it is built) behind stable-baselines3's ``VecEnv``
API, written once for all of them.

    from stable_baselines3 import PPO, SAC
    from tevrin_gym.engine_sb3 import EngineVecEnv

    envs = EngineVecEnv("CartPole-v1", 8, seed=0)
    model = PPO("MlpPolicy", envs, seed=0).learn(100_000)
    model = SAC("MlpPolicy", EngineVecEnv("HalfCheetah-v5", 1, seed=0), seed=0).learn(20_000)

For the same seeds and actions it answers what ``DummyVecEnv`` over
``gymnasium.make(id)`` answers, bit for bit: the observations (float32 of a
classic-control environment, float64 of a MuJoCo one), float32 rewards,
``dones`` as terminations or truncations, a reset in the step that ends an
episode, and in that environment's info its own entries (a MuJoCo
environment's, typed as Gymnasium's: those of the step that ended it, where
it ended), the last observation (``"terminal_observation"``) and
``"TimeLimit.truncated"``; ``reset_infos`` holds each environment's last
reset's info. ``seed(s)`` then ``reset()`` seeds environment i with s + i, as
DummyVecEnv does. Needs stable-baselines3 (the ``train`` extra or any
install of it).
"""

from __future__ import annotations

import copy
import operator
import warnings
from collections.abc import Iterable, Sequence
from typing import Any

import gymnasium
import numpy as np
import tevrin_classic
from gymnasium.utils import seeding
from stable_baselines3.common.vec_env.base_vec_env import VecEnv, VecEnvIndices, VecEnvObs, VecEnvStepReturn

from tevrin_gym.engine_env import (
    _RENDER_STATE,
    _lane_states,
    action_float,
    engine_spaces,
    lane_info,
    native_keywords,
    render_frame,
    render_model_frame,
    reset_parameters,
)
from tevrin_gym.first_env import LaneGenerators, lane_frames
from tevrin_gym.lane_attributes import ENGINE_NAMES, RESET_NAMES, ClassicLanes, ModelLanes, classic_attribute_names

__all__ = ["EngineVecEnv", "batch_class_of"]


def _engine_modules() -> list[Any]:
    # tevrin_mujoco exists only in a build made beside mujoco-core, and
    # loads only where the mujoco package is installed.
    modules = [tevrin_classic]
    try:
        import tevrin_mujoco
    except ImportError:
        pass
    else:
        modules.append(tevrin_mujoco)
    # tevrin_box2d exists only in a build that could fetch Box2D's source.
    try:
        import tevrin_box2d
    except ImportError:
        pass
    else:
        modules.append(tevrin_box2d)
    return modules


def batch_class_of(env_id_or_batch_class: Any) -> Any:
    """The native batch class of an environment: the class itself, or the one
    whose Gymnasium id is given (``"CartPole-v1"``; a ``"module:"`` prefix and
    the ``tevrin/`` namespace are allowed, as in ``"tevrin_gym:tevrin/CartPole-v1"``),
    of ``tevrin_classic`` or ``tevrin_mujoco``."""
    if not isinstance(env_id_or_batch_class, str):
        if not isinstance(getattr(env_id_or_batch_class, "description", None), dict):
            raise TypeError(f"expected a Gymnasium id or a tevrin_classic batch class, got {env_id_or_batch_class!r}")
        return env_id_or_batch_class
    name = env_id_or_batch_class.rpartition(":")[2].removeprefix("tevrin/")
    known: dict[str, dict[str, Any]] = {}
    for module in _engine_modules():
        classes = [getattr(module, n) for n in module.__all__]
        known[module.__name__] = {
            c.description["gymnasium_id"].removeprefix("tevrin/"): c
            for c in classes
            if isinstance(getattr(c, "description", None), dict)
        }
    for classes in known.values():
        if name in classes:
            return classes[name]
    having = "; ".join(f"{module} has {', '.join(sorted(classes))}" for module, classes in known.items())
    raise ValueError(f"the engine has no environment {env_id_or_batch_class!r}: {having}")


class EngineVecEnv(VecEnv):
    """``num_envs`` copies of one environment in one native batch, reset in the
    step that ends them, after ``max_episode_steps`` at the latest (the
    registered limit unless given, as ``gymnasium.make`` takes it).

    ``env_id_or_batch_class`` is a Gymnasium id (``"CartPole-v1"``,
    ``"HalfCheetah-v5"``) or a batch class (``tevrin_classic.CartPoleBatch``).
    ``seed`` seeds the first reset, as ``make_vec_env(seed=...)`` does;
    ``num_threads`` is the engine's (None: the usable cores); the other
    keywords are the environment's own (``sutton_barto_reward=True``,
    ``g=9.81``, ``ctrl_cost_weight=0.2``; a MuJoCo renderer's ``width`` and
    the like go to the renderer alone). ``render_mode="rgb_array"`` draws
    ``get_images()`` with Gymnasium's own renderer of that environment,
    handed each lane's state (a model's whole simulation, each lane drawn by
    a renderer of its own, as each of DummyVecEnv's environments has one).

    Actions: for a discrete space integers of any integer dtype, shape
    (num_envs,) or (num_envs, 1); for a box, (num_envs, size), clipped by the
    environment as Gymnasium's clips them (a MuJoCo model's controls as
    MuJoCo clips them; float32 and float64 each step as Gymnasium steps that
    dtype, any other number as float64). Any strides will do.

    ``get_attr``, ``set_attr`` and ``env_method`` answer as DummyVecEnv's
    do, ``indices`` and all: each lane's own ``np_random``,
    ``np_random_seed``, elapsed steps and (classic control) ``state``,
    CartPole's ``steps_beyond_terminated`` and Pendulum's ``last_u``; the
    constants and the state-reading methods of Gymnasium's environment (a
    method called with the lane's state); anything else from one Gymnasium
    environment made with the same arguments and never stepped, which is
    right for what the lanes share (``spec``, ``metadata``, the spaces).
    ``set_attr`` sets on a lane's outermost wrapper, as DummyVecEnv does
    (answered by ``get_attr`` from then on; only ``np_random`` reaches the
    lane); a state ``get_attr`` handed out is the lane's until its next step,
    so that changes made to it in place take effect then.
    """

    def __init__(
        self,
        env_id_or_batch_class: Any,
        num_envs: int,
        *,
        seed: int | None = None,
        num_threads: int | None = None,
        render_mode: str | None = None,
        **make_keywords: Any,
    ) -> None:
        batch_class = batch_class_of(env_id_or_batch_class)
        # The Gymnasium environment that get_attr reads and that draws the
        # frames: the id and keywords as given.
        reference_id = batch_class.description["gymnasium_id"]
        given_keywords = dict(make_keywords)
        if batch_class.description["name"] in ("LunarLander", "LunarLanderContinuous"):
            # The continuous keyword picks LunarLander's batch class.
            from tevrin_gym.box2d import lander_batch

            default = batch_class.description["name"] == "LunarLanderContinuous"
            batch_class, make_keywords = lander_batch({"continuous": default, **make_keywords})
        if batch_class.description["name"] in ("BipedalWalker", "BipedalWalkerHardcore"):
            # The hardcore keyword picks BipedalWalker's.
            from tevrin_gym.box2d import walker_batch

            default = batch_class.description["name"] == "BipedalWalkerHardcore"
            batch_class, make_keywords = walker_batch({"hardcore": default, **make_keywords})
        given_keywords.pop("max_episode_steps", None)
        description: dict[str, Any] = batch_class.description
        num_envs = operator.index(num_envs)
        # What a copy or a pickle makes its batch with.
        self._made_with = (batch_class, num_envs, num_threads, render_mode, dict(make_keywords))
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"EngineVecEnv renders with render_mode='rgb_array' or not at all, got {render_mode!r}")
        max_episode_steps = make_keywords.pop("max_episode_steps", None)
        if max_episode_steps is None:
            max_episode_steps = description["max_episode_steps"]
        self._description = description
        self._name: str = description["name"]
        self._max_episode_steps = operator.index(max_episode_steps)
        native, _ = native_keywords(description, make_keywords)
        self._batch = batch_class(
            num_envs,
            max_episode_steps=self._max_episode_steps,
            autoreset="same_step",
            num_threads=num_threads,
            **native,
        )
        self._layout: dict[str, Any] | None = getattr(self._batch, "layout", None)
        if render_mode is not None and self._name.startswith("LunarLander"):
            # Gymnasium's LunarLander with a render mode leaves its exhaust's
            # particles in its world: so does each lane.
            import tevrin_box2d

            for lane in range(num_envs):
                tevrin_box2d.emit_exhaust(self._batch, lane)
        # What get_attr reads, the same for every lane; its unwrapped env
        # draws the frames.
        reference_keywords = given_keywords if render_mode is None else {"render_mode": render_mode, **given_keywords}
        # Without a limit (0) the reference keeps its registered one: it is
        # never stepped.
        self._reference = gymnasium.make(
            reference_id, max_episode_steps=self._max_episode_steps or None, **reference_keywords
        )
        self._reference_keywords = reference_keywords
        # A MuJoCo lane's own renderer, made at its first frame.
        self._model_renderers: dict[int, Any] = {}
        observation_space, action_space = engine_spaces(
            description, self._layout, self._batch if self._layout is None else None
        )
        # Until seeded, each lane draws from a generator of its own from the
        # system's entropy, as a Gymnasium environment makes one when first
        # asked; an environment that draws nothing at its reset (FirstEnv)
        # makes each only when it is asked for.
        self._lane_generators: LaneGenerators | None = None
        self._lane_seeds: list[int] = []
        if description.get("draws_at_reset", True):
            drawn = [seeding.np_random() for _ in range(num_envs)]
            self._batch.set_generators([generator for generator, _ in drawn])
            self._lane_seeds = [seed for _, seed in drawn]
        else:
            self._lane_generators = LaneGenerators(num_envs)
        super().__init__(num_envs, observation_space, action_space)
        self._observations = np.asarray(self._batch.observations)
        self._rewards = np.asarray(self._batch.rewards)
        self._terminations = np.asarray(self._batch.terminations)
        self._truncations = np.asarray(self._batch.truncations)
        self._final_observations = np.asarray(self._batch.final_observations)
        self._infos = None if self._layout is None else np.asarray(self._batch.infos)
        self._final_infos = None if self._layout is None else np.asarray(self._batch.final_infos)
        self._was_reset = False
        # Pendulum's renderer draws the last action (Gymnasium's last_u),
        # None right after a reset; kept only when rendering it.
        self._last_actions: list[Any] | None = [None] * num_envs if render_mode and self._name == "Pendulum" else None
        self._actions: Any = None
        if seed is not None:
            self.seed(seed)

    # ---- the VecEnv API ------------------------------------------------------

    def reset(self) -> VecEnvObs:
        # Seeds and options are used once, as DummyVecEnv uses them.
        if self._lane_generators is not None:
            self._lane_generators.seed(list(self._seeds))
            seeded: list[Any] = []
        else:
            seeded = [None if s is None else seeding.np_random(s) for s in self._seeds]
        if any(s is not None for s in seeded):
            self._batch.set_generators([None if s is None else s[0] for s in seeded])
            for lane, s in enumerate(seeded):
                if s is not None:
                    self._lane_seeds[lane] = s[1]
        # A MuJoCo environment's reset takes no options, as MujocoEnv's.
        parameters = [
            reset_parameters(self._description, o) if o and self._layout is None else None for o in self._options
        ]
        if all(p == parameters[0] for p in parameters):
            self._batch.reset(parameters=parameters[0])
        else:
            self._reset_lane_by_lane(parameters)
        self._reset_seeds()
        self._reset_options()
        self._was_reset = True
        if self._description["name"] in RESET_NAMES:
            self._model_lanes().record_resets(range(self.num_envs))
        self.reset_infos = [self._reset_info(i) for i in range(self.num_envs)]
        if self._last_actions is not None:
            self._last_actions = [None] * self.num_envs
        return self._observations.copy()

    def _reset_lane_by_lane(self, parameters: list[tuple[float, float] | None]) -> None:
        # Options that differ from lane to lane (set_options with a list).
        # A reset that takes no mask draws every lane within the first
        # lane's bounds: the others draw it from copies of their generators,
        # so that their own ones are left for a reset within their bounds.
        generators = self._batch.generators
        others = [p != parameters[0] for p in parameters]
        self._batch.set_generators([copy.deepcopy(g) if o else None for g, o in zip(generators, others, strict=True)])
        self._batch.reset(parameters=parameters[0])
        self._batch.set_generators(list(generators))
        for p in dict.fromkeys(q for q, o in zip(parameters, others, strict=True) if o):
            self._batch.reset(mask=np.array([q == p for q in parameters]), parameters=p)

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = actions

    def step_wait(self) -> VecEnvStepReturn:
        if not self._was_reset:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        if self._layout is not None:
            actions = self._actions if type(self._actions) is np.ndarray else np.asarray(self._actions)
            if actions.dtype.kind != "f":
                actions = actions.astype(np.float64)
            return self._model_step(actions)
        actions, ended = self._step_lanes(self._actions)
        # float32 rewards, as DummyVecEnv keeps them.
        rewards = self._rewards.astype(np.float32)
        dones = self._terminations | self._truncations
        if ended:
            truncated = self._truncations & ~self._terminations
            infos: list[dict[str, Any]] = [{"TimeLimit.truncated": bool(t)} for t in truncated]
            for i in np.flatnonzero(dones):
                infos[i]["terminal_observation"] = self._final_observations[i].copy()
        else:
            infos = [{"TimeLimit.truncated": False} for _ in range(self.num_envs)]
        if self._last_actions is not None:
            self._keep_last_actions(actions, dones)
        return self._observations.copy(), rewards, dones, infos

    def _step_lanes(self, actions: Any) -> tuple[np.ndarray, int]:
        """Steps every lane with ``actions``; answers the batch as the engine
        took it and how many lanes ended."""
        batch = actions if type(actions) is np.ndarray else np.asarray(actions)
        return batch, int(self._batch.step(batch))

    def _model_step(self, actions: np.ndarray) -> VecEnvStepReturn:
        # A MuJoCo environment's info is its step's entries, those of the
        # step that ended it where one did, then SB3's own; the reset that
        # followed is in reset_infos, as DummyVecEnv keeps it.
        assert self._layout is not None and self._infos is not None and self._final_infos is not None
        self._batch.step(actions)
        action_type = action_float(actions)
        dones = self._terminations | self._truncations
        if self._description["name"] in RESET_NAMES:
            self._model_lanes().record_resets(dones)
        truncated = self._truncations & ~self._terminations
        infos: list[dict[str, Any]] = []
        for i in range(self.num_envs):
            if dones[i]:
                info = lane_info(self._layout, self._final_infos[i], action_type)
                info["TimeLimit.truncated"] = bool(truncated[i])
                info["terminal_observation"] = self._final_observations[i].copy()
                self.reset_infos[i] = self._reset_info(i)
            else:
                info = lane_info(self._layout, self._infos[i], action_type)
                info["TimeLimit.truncated"] = False
            infos.append(info)
        return self._observations.copy(), self._rewards.astype(np.float32), dones, infos

    def _reset_info(self, lane: int) -> dict[str, Any]:
        if self._layout is None:
            return {}
        assert self._infos is not None
        return lane_info(self._layout, self._infos[lane], np.float64, self._layout["reset_info_entries"])

    def close(self) -> None:
        for renderer in self._model_renderers.values():
            renderer.close()
        self._model_renderers.clear()
        self._reference.close()

    # ---- each environment's attributes, as DummyVecEnv answers them --------
    #
    # DummyVecEnv reads through each environment's wrappers to the unwrapped
    # env (get_wrapper_attr), and sets on the outermost wrapper (setattr): a
    # value set is what get_attr answers from then on, and only what a
    # wrapper forwards (np_random) reaches the environment.

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        lanes = list(self._get_indices(indices))
        written = self.__dict__.get("_wrapper_values", {})
        unwritten = [i for i in lanes if attr_name not in written.get(i, {})]
        answers = dict(zip(unwritten, self._lane_answers(attr_name, unwritten) if unwritten else [], strict=True))
        return [answers[i] if i in answers else written[i][attr_name] for i in lanes]

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        lanes = list(self._get_indices(indices))
        if attr_name != "np_random":
            values = self.__dict__.setdefault("_wrapper_values", {})
            for i in lanes:
                values.setdefault(i, {})[attr_name] = value
            return
        if self._lane_generators is not None:
            for i in lanes:
                self._lane_generators.put(i, value)
            return
        chosen = set(lanes)
        self._batch.set_generators([value if i in chosen else None for i in range(self.num_envs)])
        for i in lanes:
            # What Gymnasium's np_random setter leaves: the seed is unknown.
            self._lane_seeds[i] = -1

    def env_method(
        self, method_name: str, *method_args: Any, indices: VecEnvIndices = None, **method_kwargs: Any
    ) -> list[Any]:
        lanes = list(self._get_indices(indices))
        if method_name == "render":
            return self._frames(lanes)
        if method_name == "get_wrapper_attr":
            return [self.get_attr(*method_args, indices=[i], **method_kwargs)[0] for i in lanes]
        written = self.__dict__.get("_wrapper_values", {})
        reference = type(self._reference.unwrapped)
        if (
            any(method_name in written.get(i, {}) for i in lanes)
            or (
                self._layout is not None
                and method_name not in _WRAPPER_NAMES
                and self._model_lanes().per_lane(method_name)
            )
            or (
                self._name in ENGINE_NAMES
                and method_name in classic_attribute_names(reference, self._name)
                and callable(getattr(reference, method_name, None))
            )
        ):
            return [method(*method_args, **method_kwargs) for method in self.get_attr(method_name, lanes)]
        raise AttributeError(
            f"EngineVecEnv's environments are lanes of one native batch: they have no method {method_name!r} "
            "to call (they answer 'render', 'get_wrapper_attr' and the methods of Gymnasium's environment "
            "that read only its state and constants)"
        )

    def _lane_answers(self, name: str, lanes: list[int]) -> list[Any]:
        if name == "np_random":
            generators = self._batch.generators if self._lane_generators is None else self._lane_generators.generators()
            return [generators[i] for i in lanes]
        if name == "np_random_seed":
            seeds = self._lane_seeds if self._lane_generators is None else self._lane_generators.seeds()
            return [seeds[i] for i in lanes]
        if name == "_elapsed_steps":  # each environment's TimeLimit
            if not self._was_reset:
                return [None for _ in lanes]
            elapsed = np.asarray(self._batch.elapsed_steps)
            return [int(elapsed[i]) for i in lanes]
        if self._layout is not None and name not in _WRAPPER_NAMES and not name.startswith("__"):
            return self._model_lanes().answers(name, lanes, list(self._batch.generators))
        engine_names = ENGINE_NAMES.get(self._name, ())
        if name in engine_names:
            return [self._engine_attribute(i, name) for i in lanes]
        if engine_names and name in classic_attribute_names(type(self._reference.unwrapped), self._name):
            if callable(getattr(type(self._reference.unwrapped), name, None)):
                classic = self._classic_lanes()
                return [_bound_to_lane(classic, i, self._was_reset, name) for i in lanes]
        value = self._reference.get_wrapper_attr(name)
        return [value for _ in lanes]

    def _model_lanes(self) -> ModelLanes:
        lanes: ModelLanes | None = self.__dict__.get("_model_references")
        if lanes is None:
            gymnasium_id, keywords = self._description["gymnasium_id"], self._made_with[4]
            lanes = ModelLanes(
                self._batch, lambda: gymnasium.make(gymnasium_id, **keywords).unwrapped, self._description["name"]
            )
            self._model_references = lanes
        return lanes

    def _classic_lanes(self) -> ClassicLanes:
        lanes: ClassicLanes | None = self.__dict__.get("_lanes")
        if lanes is None:
            attributes = gymnasium.make(self._description["gymnasium_id"], **self._made_with[4]).unwrapped
            lanes = ClassicLanes(self._batch, self._name, lambda: attributes)
            self._lanes = lanes
        return lanes

    def _engine_attribute(self, lane: int, name: str) -> Any:
        lanes = self._classic_lanes()
        if name == "state":
            watched = self.__dict__.setdefault("_watched", {})
            if lane not in watched:
                watched[lane] = lanes.state(lane, self._was_reset)
                if "step_async" not in self.__dict__:
                    # Handed out, an ndarray state stays the lane's until its
                    # next step, as Gymnasium's env keeps it; a step costs
                    # nothing more while no one has read one.
                    self.step_async = self._step_async_watched  # type: ignore[method-assign]
                    self.reset = self._reset_watched  # type: ignore[method-assign]
            return watched[lane]
        if not self._was_reset:
            if name == "last_u":
                raise AttributeError("'PendulumEnv' object has no attribute 'last_u'")
            return None
        if name == "steps_beyond_terminated":
            return lanes.steps_beyond_terminated(lane)
        if int(np.asarray(self._batch.elapsed_steps)[lane]) == 0 or self._actions is None:
            return None
        return np.clip(self._actions[lane], self._description["action_low"], self._description["action_high"])[0]

    def _unwatch(self) -> dict[int, Any]:
        self.__dict__.pop("step_async", None)
        self.__dict__.pop("reset", None)
        watched: dict[int, Any] = self.__dict__.pop("_watched", {})
        return watched

    def _flush_watched(self) -> None:
        watched = self.__dict__.get("_watched")
        if watched:
            lanes = self._classic_lanes()
            lanes.write({i: lanes.state_bytes(v) for i, v in watched.items() if isinstance(v, np.ndarray)})

    def _step_async_watched(self, actions: np.ndarray) -> None:
        self._flush_watched()
        self._unwatch()
        type(self).step_async(self, actions)

    def _reset_watched(self) -> VecEnvObs:
        self._unwatch()
        return type(self).reset(self)

    def env_is_wrapped(self, wrapper_class: type[gymnasium.Wrapper], indices: VecEnvIndices = None) -> list[bool]:
        # The lanes behave as gymnasium.make's wrappers make its environment
        # behave: a time limit, and no step before a reset.
        wrappers: list[type[gymnasium.Wrapper]] = [gymnasium.wrappers.OrderEnforcing]
        if self._max_episode_steps > 0:
            wrappers.append(gymnasium.wrappers.TimeLimit)
        wrapped = any(issubclass(w, wrapper_class) for w in wrappers)
        return [wrapped for _ in self._get_indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        if self.render_mode != "rgb_array":
            warnings.warn(
                f"The render mode is {self.render_mode}, but this method assumes it is `rgb_array` to obtain images.",
                stacklevel=2,
            )
            return [None for _ in range(self.num_envs)]
        return self._frames(range(self.num_envs))

    # ---- copies and pickles ----------------------------------------------------

    # A shallow copy would step the same lanes: every copy is a whole one,
    # lanes, generators, seeds and options to come included.
    def __copy__(self) -> EngineVecEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
        self._flush_watched()
        generators: Any = self._lane_generators if self._lane_generators is not None else self._batch.generators
        return {
            "made_with": self._made_with,
            "max_episode_steps": self._max_episode_steps,
            "state": self._batch.get_state(),
            "generators": generators,
            "lane_seeds": self._lane_seeds,
            "seeds": self._seeds,
            "options": self._options,
            "was_reset": self._was_reset,
            "reset_infos": self.reset_infos,
            "last_actions": self._last_actions,
            "reset_positions": (
                self._model_lanes().reset_positions() if self._description["name"] in RESET_NAMES else None
            ),
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        batch_class, num_envs, num_threads, render_mode, make_keywords = state["made_with"]
        EngineVecEnv.__init__(
            self,
            batch_class,
            num_envs,
            num_threads=num_threads,
            render_mode=render_mode,
            **{**make_keywords, "max_episode_steps": state["max_episode_steps"]},
        )
        self._batch.set_state(state["state"])
        if isinstance(state["generators"], LaneGenerators):
            self._lane_generators = state["generators"]
        else:
            self._batch.set_generators(list(state["generators"]))
        self._lane_seeds = list(state["lane_seeds"])
        self._seeds = list(state["seeds"])
        self._options = list(state["options"])
        self._was_reset = state["was_reset"]
        self.reset_infos = state["reset_infos"]
        self._last_actions = state["last_actions"]
        if state.get("reset_positions"):
            self._model_lanes().restore_reset_positions(state["reset_positions"])

    # ---- rendering -------------------------------------------------------------

    def _states(self) -> np.ndarray:
        # The float64 values of every lane's state that Gymnasium's
        # environment holds as its own ``state``.
        count = _RENDER_STATE[self._name]
        return _lane_states(self._batch)[:, : 8 * count].copy().view(np.float64)

    def _frames(self, lanes: Iterable[int]) -> list[Any]:
        if self.render_mode is None:
            return [None for _ in lanes]
        if not self._was_reset:
            raise gymnasium.error.ResetNeeded(
                "Cannot call `env.render()` before calling `env.reset()`, if this is an intended action, "
                "set `disable_render_order_enforcing=True` on the OrderEnforcer wrapper."
            )
        if self._layout is not None:
            return [render_model_frame(self._model_renderer(i), self._batch, i) for i in lanes]
        if self._name.startswith(("LunarLander", "BipedalWalker")):
            return [self._box2d_scene(i).frame(self._batch, i) for i in lanes]
        if self._name == "FirstEnv":
            return lane_frames("rgb_array", self._batch, float(self.observation_space.high[0]), lanes)  # type: ignore[index]
        renderer = self._reference.unwrapped
        states = self._states()
        pendulum = self._name == "Pendulum"
        return [render_frame(renderer, self._name, states[i], self._last_u(i) if pendulum else None) for i in lanes]

    def _model_renderer(self, lane: int) -> Any:
        # One for each lane, as each of DummyVecEnv's environments has its
        # own: MuJoCo's free camera looks at where the model was in the
        # first frame its renderer drew.
        renderer = self._model_renderers.get(lane)
        if renderer is None:
            renderer = gymnasium.make(self._description["gymnasium_id"], **self._reference_keywords).unwrapped
            self._model_renderers[lane] = renderer
        return renderer

    def _box2d_scene(self, lane: int) -> Any:
        # Gymnasium's env as each lane's renderer, as each of DummyVecEnv's
        # environments is its own (tevrin_gym.box2d).
        scene = self._model_renderers.get(lane)
        if scene is None:
            from tevrin_gym.box2d import scene_of

            scene = scene_of(self._description["gymnasium_id"], self.render_mode, self._made_with[4])
            self._model_renderers[lane] = scene
        return scene

    def _keep_last_actions(self, actions: np.ndarray, dones: np.ndarray) -> None:
        assert self._last_actions is not None
        for i in range(self.num_envs):
            self._last_actions[i] = None if dones[i] else np.array(actions[i], copy=True)

    def _last_u(self, lane: int) -> Any:
        assert self._last_actions is not None
        action = self._last_actions[lane]
        if action is None:
            return None
        # As Pendulum clips it, dtype and all.
        return np.clip(action, self._description["action_low"], self._description["action_high"])[0]


# What each of DummyVecEnv's environments answers from its wrappers or as
# gymnasium.Env, the same for every lane: read from the reference as made.
_WRAPPER_NAMES = frozenset(
    {
        "spec",
        "metadata",
        "render_mode",
        "action_space",
        "observation_space",
        "_max_episode_steps",
        "step",
        "reset",
        "render",
        "close",
        "unwrapped",
        "get_wrapper_attr",
        "set_wrapper_attr",
        "has_wrapper_attr",
    }
)


def _bound_to_lane(lanes: ClassicLanes, lane: int, reset_yet: bool, name: str) -> Any:
    """A method of the reference, called with the lane's state in it."""

    def method(*args: Any, **kwargs: Any) -> Any:
        return getattr(lanes.sync_reference(lane, reset_yet), name)(*args, **kwargs)

    return method
