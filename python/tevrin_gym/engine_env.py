"""One environment of the native batch engine behind Gymnasium's ``Env`` API,
written once for every environment of the engine, and what the engine's
other front ends share with it: the spaces of a description, the reset
options, the state a renderer is handed, copies and pickles.

    env = gymnasium.make("tevrin_gym:tevrin/CartPole-v1")
    observation, info = env.reset(seed=0)    # what gymnasium.make("CartPole-v1") gives, bit for bit
    observation, reward, terminated, truncated, info = env.step(1)

An environment class is ``engine_env_class(batch_class, reference)``: the
native batch class (``tevrin_classic.CartPoleBatch``) and the Gymnasium class
it reproduces, whose metadata it takes and whose renderer draws its frames.
"""

from __future__ import annotations

import copy
import importlib
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces
from gymnasium.envs.classic_control import utils as classic_utils

from tevrin_gym.first_env import first_env_action
from tevrin_gym.lane_attributes import (
    ENGINE_NAMES,
    RENDER_NAMES,
    ClassicLanes,
    classic_attribute_names,
    constant_refused,
)

__all__ = [
    "EngineEnv",
    "engine_env_class",
    "engine_spaces",
    "action_float",
    "lane_info",
    "render_frame",
    "reset_parameters",
    "vector_infos",
]


# NumPy's uniform refuses what it cannot draw within (a range that is not
# finite, or, since NumPy 2.?, negative), each NumPy in its own words: a
# generator of its own asks it, and the environment's draws stay untouched.
_UNIFORM_CHECKS = np.random.Generator(np.random.PCG64(0))


def engine_spaces(
    description: dict[str, Any], layout: dict[str, Any] | None = None, batch: Any = None
) -> tuple[spaces.Box, spaces.Space[Any]]:
    """The observation and action spaces of one environment, from its native
    description (and, for a MuJoCo environment, the layout of its model):
    float32 bounds as Gymnasium's Box holds them. Where the make keywords
    change the bounds or the number of actions (FirstEnv's ``n`` and
    ``offset``), a ``batch`` made with them says what they are."""
    if layout is not None:
        # As MujocoEnv makes them: unbounded float64 observations, and the
        # actuators' control ranges in float32.
        observation_space = spaces.Box(-np.inf, np.inf, shape=(layout["observation_size"],), dtype=np.float64)
        action_low = np.array(layout["action_low"], dtype=np.float32)
        action_high = np.array(layout["action_high"], dtype=np.float32)
        return observation_space, spaces.Box(low=action_low, high=action_high, dtype=np.float32)
    if batch is None:
        low, high = description["observation_low"], description["observation_high"]
    else:
        low, high = batch.observation_low, batch.observation_high
    observation_space = spaces.Box(np.array(low, dtype=np.float32), np.array(high, dtype=np.float32), dtype=np.float32)
    if description["discrete"]:
        return observation_space, spaces.Discrete(description["action_count"] if batch is None else batch.action_count)
    action_space = spaces.Box(
        low=description["action_low"],
        high=description["action_high"],
        shape=(description["action_size"],),
        dtype=np.float32,
    )
    return observation_space, action_space


def reset_parameters(description: dict[str, Any], options: dict[str, Any] | None) -> tuple[float, float] | None:
    """The two numbers a reset draws within, from Gymnasium's reset options,
    read as the reference reads them; None for the defaults."""
    # An environment without reset options (FirstEnv) takes any options and
    # reads none, as FirstEnvGym's reset does.
    if options is None or not description["reset_options"]:
        return None
    (first_name, first_default), (second_name, second_default) = description["reset_options"]
    if description["reset_options_ordered"]:
        first, second = classic_utils.maybe_parse_reset_bounds(options, first_default, second_default)
        _UNIFORM_CHECKS.uniform(low=first, high=second)
    else:
        first = classic_utils.verify_number_and_cast(
            options.get(first_name) if first_name in options else first_default
        )
        second = classic_utils.verify_number_and_cast(
            options.get(second_name) if second_name in options else second_default
        )
        high = np.array([first, second])
        _UNIFORM_CHECKS.uniform(low=-high, high=high)
    return first, second


_INFO_TYPES: dict[str, Any] = {"numpy.float64": np.float64, "float": float, "int": int}
# What each scalar type of an info entry is held in, in a vector env's info
# arrays (np.zeros(num_envs, dtype=type(value)), as SyncVectorEnv makes them).
_INFO_DTYPES: dict[str, Any] = {"numpy.float64": np.float64, "float": np.float64, "int": np.int64}
_REWARD_TYPES: dict[str, Any] = {"float": float, "numpy.float64": np.float64, "int": int}
_TERMINAL_INT_REWARDS = ("int_when_terminated", "action_float_int_on_fall")


def action_float(actions: np.ndarray) -> Any:
    """The type NumPy 2 keeps what is computed from these actions alone (a
    control cost) in: float32 or float16 for such values, in either byte
    order, float64 for the rest."""
    if actions.dtype.kind == "f" and actions.dtype.itemsize in (2, 4):
        return np.float16 if actions.dtype.itemsize == 2 else np.float32
    return np.float64


def lane_info(
    layout: dict[str, Any], row: np.ndarray, action_type: Any = np.float64, entries: int | None = None
) -> dict[str, Any]:
    """One environment's info dict from its native info row, typed as the
    reference's: ``entries`` first entries (a reset's), or all of them.
    ``action_type``: what costs computed from the action alone are under
    NumPy 2 (``action_float``)."""
    info: dict[str, Any] = {}
    at = 0
    for name, width, kind in layout["info"][:entries]:
        if width:
            info[name] = row[at : at + width].copy()
            at += width
        else:
            if kind == "action":
                info[name] = action_type(row[at])
            else:
                info[name] = _INFO_TYPES[kind](row[at])
            at += 1
    return info


def vector_infos(
    layout: dict[str, Any],
    rows: np.ndarray,
    stepped: np.ndarray,
    reset: np.ndarray | None,
    action_type: Any,
    infos: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """The infos of a vector env as SyncVectorEnv gathers them: each entry an
    array over the environments with its ``_name`` mask, from the lanes that
    ``stepped`` (every entry) and those ``reset`` (a reset's entries)."""
    infos = {} if infos is None else infos
    if stepped.all():
        # The common step, where every lane has every entry: one copy an
        # entry, no masking (a step through make_vec at a few lanes spent
        # most of its Python time here).
        everyone = np.ones(rows.shape[0], dtype=bool)
        at = 0
        for name, width, kind in layout["info"]:
            if width:
                infos[name] = rows[:, at : at + width].copy()
                at += width
            else:
                infos[name] = rows[:, at].astype(action_type if kind == "action" else _INFO_DTYPES[kind])
                at += 1
            infos[f"_{name}"] = everyone.copy()
        return infos
    reset_entries = layout["reset_info_entries"]
    at = 0
    for index, (name, width, kind) in enumerate(layout["info"]):
        columns = width or 1
        has = stepped if reset is None or index >= reset_entries else stepped | reset
        if has.any():
            values = rows[:, at : at + columns]
            if width:
                array = np.where(has[:, None], values, 0.0)
            else:
                dtype = action_type if kind == "action" else _INFO_DTYPES[kind]
                array = np.zeros(rows.shape[0], dtype=dtype)
                array[has] = values[has, 0]
            infos[name] = array
            infos[f"_{name}"] = has.copy()
        at += columns
    return infos


def _reference_class(reference: str) -> type[gymnasium.Env[Any, Any]]:
    module, _, name = reference.partition(":")
    return getattr(importlib.import_module(module), name)  # type: ignore[no-any-return]


def _lane_states(batch: Any) -> np.ndarray:
    # Each lane's state as the engine holds it, one row of bytes a lane:
    # every environment's state starts with its float64s.
    return np.stack([np.frombuffer(batch.lane_state(lane), dtype=np.uint8) for lane in range(batch.num_envs)])


def lane_state(batch: Any, lane: int, count: int) -> np.ndarray:
    """The first ``count`` float64 values of one lane's state."""
    return np.frombuffer(batch.lane_state(lane), dtype=np.float64, count=count).copy()


# What each reference's renderer reads of its environment: the number of
# float64 state values it takes as ``state``.
_RENDER_STATE = {"CartPole": 4, "MountainCar": 2, "MountainCarContinuous": 2, "Pendulum": 2, "Acrobot": 4}


def render_frame(renderer: gymnasium.Env[Any, Any], name: str, state: np.ndarray, last_action: Any = None) -> Any:
    """The frame Gymnasium's own renderer draws of ``state``: the renderer is
    an instance of the reference class, given the native state first."""
    renderer.state = state  # type: ignore[attr-defined]
    if name == "Pendulum":
        renderer.last_u = last_action  # type: ignore[attr-defined]
    return renderer.render()


class EngineEnv(gymnasium.Env[np.ndarray, Any]):
    """One environment of the engine (a batch of one). Subclasses name the
    batch class and the reference (``engine_env_class``)."""

    batch_class: Any
    reference: str

    @classmethod
    def chosen_batch(cls, make_keywords: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
        """The batch class that these make keywords make, and the keywords it
        takes: the class's own, unless a keyword picks another (LunarLander's
        ``continuous``)."""
        return cls.batch_class, make_keywords

    def __init__(self, render_mode: str | None = None, **make_keywords: Any) -> None:
        batch_class, keywords = self.chosen_batch(make_keywords)
        self.batch_class = batch_class
        description = batch_class.description
        self._description = description
        self._name = description["name"]
        reference = _reference_class(self.reference)
        self.metadata = dict(reference.metadata)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode {render_mode!r} is not one of {[None, *self.metadata['render_modes']]}")
        self.render_mode = render_mode
        self._make_keywords = dict(make_keywords)
        native, self._render_keywords = native_keywords(description, keywords)
        self._batch = self.batch_class(1, autoreset="never", num_threads=1, **native)
        self._layout: dict[str, Any] | None = getattr(self._batch, "layout", None)
        self.observation_space, self.action_space = engine_spaces(
            description, self._layout, self._batch if self._layout is None else None
        )
        if self._layout is not None:
            self.metadata["render_fps"] = int(np.round(1.0 / self._layout["dt"]))
        self._bind()
        self._renderer: gymnasium.Env[Any, Any] | None = None
        self._last_action: Any = None
        if self._layout is not None and "_model_attributes" not in type(self).__dict__:
            install_model_attributes(type(self), self)

    def _bind(self) -> None:
        batch = self._batch
        self._observation = np.asarray(batch.observations)[0]
        self._rewards = np.asarray(batch.rewards)
        self._terminations = np.asarray(batch.terminations)
        self._generator: Any = None
        self._discrete = self._description["discrete"]
        self._n = int(self.action_space.n) if self._discrete else 0
        self._action = np.zeros(1, dtype=np.int64) if self._discrete else None
        reward_type = self._description["reward_type"]
        # LunarLander's -100 and +100 that end an episode are ints, and so is
        # BipedalWalker's -100 of a fall.
        self._terminal_reward_type = int if reward_type in _TERMINAL_INT_REWARDS else None
        self._fall_reward_only = reward_type == "action_float_int_on_fall"
        # BipedalWalker's reward is a float32 after a float32 action.
        self._action_float_reward = reward_type == "action_float_int_on_fall"
        self._reward_type = np.float64 if reward_type in _TERMINAL_INT_REWARDS else _REWARD_TYPES[reward_type]
        self._infos = None if self._layout is None else np.asarray(batch.infos)
        self._reset_yet = False

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        # A MuJoCo environment's reset takes no options, as MujocoEnv's.
        parameters = None if self._layout is not None else reset_parameters(self._description, options)
        generator = self.np_random
        if generator is not self._generator:
            self._batch.set_generators([generator])
            self._generator = generator
        self._batch.reset(None, parameters)
        self._reset_yet = True
        self._last_action = None
        if self._name in _RESET_ATTRIBUTES:
            # The qpos of a reset, which Reacher's goal and Pusher's
            # cylinder_pos are drawn into.
            self._reset_physics = self._batch.lane_state(0)
        if self.render_mode == "human":
            self.render()
        if self._layout is not None:
            assert self._infos is not None
            return self._observation.copy(), lane_info(
                self._layout, self._infos[0], np.float64, self._layout["reset_info_entries"]
            )
        return self._observation.copy(), {}

    def step(self, action: Any) -> tuple[np.ndarray, Any, bool, bool, dict[str, Any]]:
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        if self._discrete:
            actions = self._action
            # True and False are ints, which Discrete takes and the reference steps.
            actions[0] = first_env_action(int(action) if type(action) is bool else action, self._n, 0)
        elif self._layout is not None:
            actions = self._model_action(action)
        else:
            actions = self._box_action(action)
        self._batch.step(actions)
        if self._layout is not None:
            assert self._infos is not None
            info = lane_info(self._layout, self._infos[0], action_float(actions))
            if self.render_mode == "human":
                self.render()
            return (
                self._observation.copy(),
                self._reward_type(self._rewards[0]),
                bool(self._terminations[0]),
                False,
                info,
            )
        if self.render_mode == "human":
            self.render()
        terminated = bool(self._terminations[0])
        reward = self._rewards[0]
        reward_type = self._reward_type
        if self._action_float_reward and actions.dtype == np.float32:
            reward_type = np.float32
        if terminated and self._terminal_reward_type and (not self._fall_reward_only or reward == -100):
            reward_type = self._terminal_reward_type
        return self._observation.copy(), reward_type(reward), terminated, False, {}

    def _box_action(self, action: Any) -> np.ndarray:
        values = np.asarray(action)
        size = self._description["action_size"]
        # What a Box's contains() takes (bools and integers cast to float32),
        # stepped in the precision NumPy 2 gives the reference's arithmetic.
        if values.dtype.kind not in "fiub":
            raise TypeError(f"action {action!r} is not in {self.action_space}: actions are numbers, got {values.dtype}")
        if values.shape != (size,):
            raise ValueError(
                f"action {action!r} is not in {self.action_space}: expected shape ({size},), got {values.shape}"
            )
        return values.reshape(1, size)

    def _model_action(self, action: Any) -> np.ndarray:
        values = np.asarray(action)
        if values.dtype.kind not in "fiub":
            raise TypeError(f"action {action!r} is not in {self.action_space}: actions are numbers, got {values.dtype}")
        assert self._layout is not None
        size = self._layout["action_size"]
        if values.shape != (size,):
            # MujocoEnv.do_simulation's words.
            raise ValueError(f"Action dimension mismatch. Expected {(size,)}, found {values.shape}")
        if values.dtype.kind != "f":
            values = values.astype(np.float64)
        return values.reshape(1, size)

    def render(self) -> Any:
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode. "
                "You can specify the render_mode at initialization, "
                f'e.g. gym.make("{self.spec.id if self.spec else self._name}", render_mode="rgb_array")'
            )
            return None
        if self._layout is not None:
            return self._render_model(0)
        self._flush_watched()
        renderer = self._reference_instance()
        state = lane_state(self._batch, 0, _RENDER_STATE[self._name])
        return render_frame(renderer, self._name, state, self.last_u if self._name == "Pendulum" else None)

    def _render_model(self, lane: int) -> Any:
        # Gymnasium's own environment draws it, through MuJoCo's renderer:
        # its MjData is the lane's.
        return drawn_frame(self._adopted_reference())

    def close(self) -> None:
        if self._renderer is not None:
            self._renderer.close()
            # A classic renderer is also the reference instance whose
            # attributes the environment answers (isopen is False after a
            # close, as Gymnasium's): it stays.
            if self._layout is not None:
                self._renderer = None

    # ---- what user code reads and writes on Gymnasium's environment --------

    def _adopted_reference(self) -> Any:
        """Gymnasium's own environment of this class and keywords (the
        renderer too), whose ``data`` the lane steps from its first use."""
        if self._renderer is None:
            self._renderer = model_renderer(self, self.render_mode)
        reference: Any = self._renderer
        if self.__dict__.get("_adopted") is not reference.data:
            self._batch.adopt_lane_data(0, reference.data)
            self._adopted = reference.data
        # Its reset_model draws from this environment's generator.
        reference._np_random = self._np_random
        physics = self.__dict__.get("_reset_physics")
        if physics is not None:
            reset_attributes(reference, self._name, physics)
        return reference

    def _reference_instance(self) -> Any:
        """Gymnasium's own environment of this class, made keywords and
        render mode: the renderer of a classic environment, and the holder of
        the constants it answers."""
        if self._renderer is None:
            self._renderer = _reference_class(self.reference)(render_mode=self.render_mode, **self._make_keywords)
        return self._renderer

    def _classic_lanes(self) -> ClassicLanes:
        lanes: ClassicLanes | None = self.__dict__.get("_lanes")
        if lanes is None:
            lanes = ClassicLanes(self._batch, self._name, self._reference_instance)
            self._lanes = lanes
        return lanes

    # An ndarray state handed out (or written) stays the environment's state
    # until the next step, as Gymnasium's does: changes made to it in place
    # are written into the lane before that step. The watch swaps step and
    # reset for this instance only, so that a step costs nothing more while
    # no one has read the state.
    def _watch(self, value: Any) -> None:
        self._watched = value
        if "step" not in self.__dict__:
            self.step = self._step_watched  # type: ignore[method-assign]
            self.reset = self._reset_watched  # type: ignore[method-assign]

    def _unwatch(self) -> Any:
        self.__dict__.pop("_written_last_u", None)
        watched = self.__dict__.pop("_watched", None)
        self.__dict__.pop("step", None)
        self.__dict__.pop("reset", None)
        return watched

    def _flush_watched(self) -> None:
        watched = self.__dict__.get("_watched")
        if isinstance(watched, (np.ndarray, list)):
            lanes = self._classic_lanes()
            lanes.write({0: lanes.state_bytes(watched)})

    def _step_watched(self, action: Any) -> tuple[np.ndarray, Any, bool, bool, dict[str, Any]]:
        self._flush_watched()
        watched = self.__dict__.get("_watched")
        if watched is not None and not self._classic_lanes().steps_natively(watched):
            return self._reference_step(watched, action)
        self._unwatch()
        return type(self).step(self, action)

    # A state the lane's dynamics do not step as Gymnasium's would (a
    # float32 array written to CartPole, Pendulum or MountainCar, whose
    # arithmetic then runs in float32 under NumPy's casting rules; a list):
    # that step is Gymnasium's own, of the reference instance holding the
    # written state, and its outcome is written into the lane. Only the
    # steps after such a write take this path.
    def _reference_step(self, watched: Any, action: Any) -> tuple[np.ndarray, Any, bool, bool, dict[str, Any]]:
        if self._discrete:
            # Refused in the engine's words, as a native step refuses it.
            first_env_action(int(action) if type(action) is bool else action, self._n, 0)
        else:
            self._box_action(action)
        lanes = self._classic_lanes()
        reference = lanes.sync_reference(0, self._reset_yet, watched)
        mode = reference.render_mode
        reference.render_mode = None  # drawn below, once, as a native step draws
        try:
            observation, reward, terminated, truncated, info = reference.step(action)
        finally:
            reference.render_mode = mode
        stepped = reference.state
        lanes.write_step(0, stepped, terminated, getattr(reference, "steps_beyond_terminated", None))
        self._unwatch()
        if not lanes.holds_as_stepped(0, stepped):
            self._watch(stepped)
        if self._name == "Pendulum":
            self._set_last_u(reference.last_u)
        if self.render_mode == "human":
            self.render()
        return observation, reward, terminated, truncated, info

    def _reset_watched(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        self._unwatch()
        return type(self).reset(self, seed=seed, options=options)

    def _get_state(self) -> Any:
        if "_watched" in self.__dict__:
            return self._watched
        value = self._classic_lanes().state(0, self._reset_yet)
        if isinstance(value, np.ndarray):
            self._watch(value)
        return value

    def _set_state(self, value: Any) -> None:
        lanes = self._classic_lanes()
        lanes.write({0: lanes.state_bytes(value)})
        # Held as given, as Gymnasium's env holds it: a list stays a list.
        self._watch(value)

    def _get_steps_beyond_terminated(self) -> int | None:
        return self._classic_lanes().steps_beyond_terminated(0) if self._reset_yet else None

    def _set_steps_beyond_terminated(self, value: int | None) -> None:
        self._flush_watched()
        lanes = self._classic_lanes()
        lanes.write({0: lanes.beyond_bytes(value)})

    def _get_last_u(self) -> Any:
        if not self._reset_yet:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute 'last_u'")
        if "_written_last_u" in self.__dict__:
            return self._written_last_u
        return lane_last_u(self._batch, 0, self._description)

    def _set_last_u(self, value: Any) -> None:
        # Held until the next step or reset, as Gymnasium's env holds it.
        self._written_last_u = value
        if "step" not in self.__dict__:
            self.step = self._step_watched  # type: ignore[method-assign]
            self.reset = self._reset_watched  # type: ignore[method-assign]

    def _reference_attribute(self, name: str) -> Any:
        if callable(getattr(type(self._reference_instance()), name, None)):
            # A method of the reference reads its state: it gets the lane's.
            self._flush_watched()
            return getattr(
                self._classic_lanes().sync_reference(0, self._reset_yet, self.__dict__.get("_watched")), name
            )
        return getattr(self._reference_instance(), name)

    # Copies and pickles: the lanes' state, the generator, the settings. A
    # shallow copy would share the generator: every copy is a whole one.
    def __copy__(self) -> EngineEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
        self._flush_watched()
        return {
            "render_mode": self.render_mode,
            "make_keywords": self._make_keywords,
            "state": self._batch.get_state(),
            "np_random": self._np_random,
            "np_random_seed": self._np_random_seed,
            "reset_yet": self._reset_yet,
            "last_action": self._last_action,
            "reset_physics": self.__dict__.get("_reset_physics"),
            "spec": self.spec,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        EngineEnv.__init__(self, state["render_mode"], **state["make_keywords"])
        self._batch.set_state(state["state"])
        self._np_random = state["np_random"]
        self._np_random_seed = state["np_random_seed"]
        if self._np_random is not None:
            self._batch.set_generators([self._np_random])
            self._generator = self._np_random
        self._reset_yet = state["reset_yet"]
        self._last_action = state["last_action"]
        if state.get("reset_physics") is not None:
            self._reset_physics = state["reset_physics"]
        self.spec = state["spec"]

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"


# What a MuJoCo environment's reset_model keeps beside the simulation, each
# a piece of the qpos it draws (the positions, the rest then velocities).
_RESET_ATTRIBUTES = {
    "Reacher": lambda qpos: {"goal": qpos[-2:].copy()},
    "Pusher": lambda qpos: {"cylinder_pos": qpos[-4:-2].copy(), "goal_pos": np.asarray([0, 0])},
}


_RESET_NAMES = {"Reacher": ("goal",), "Pusher": ("cylinder_pos", "goal_pos")}


def reset_attributes(reference: Any, name: str, physics: bytes) -> None:
    """Sets on ``reference`` what its reset_model would have kept of the
    lane's last reset, from that reset's positions and velocities."""
    nq = reference.model.nq
    qpos = np.frombuffer(physics, dtype=np.float64, count=nq)
    for attribute, value in _RESET_ATTRIBUTES[name](qpos).items():
        setattr(reference, attribute, value)
    if name == "Pusher":
        # Its reset_model writes them into init_qpos itself (qpos =
        # self.init_qpos, no copy), which keeps them from then on.
        reference.init_qpos[-4:] = qpos[-4:]


def lane_last_u(batch: Any, lane: int, description: dict[str, Any]) -> Any:
    """Pendulum's last_u of one lane: None from a reset to the next step, as
    its reset leaves it; else the lane's last action as the engine took it,
    clipped and typed as Pendulum clips it (np.clip(u, ...)[0])."""
    if int(np.asarray(batch.elapsed_steps)[lane]) == 0:
        return None
    values, float32 = batch.lane_action(lane)
    action = np.frombuffer(values, dtype=np.float64).astype(np.float32 if float32 else np.float64)
    return np.clip(action, description["action_low"], description["action_high"])[0]


_ENGINE_PROPERTIES = {
    "state": property(EngineEnv._get_state, EngineEnv._set_state, doc="The lane's state, as Gymnasium's env holds it."),
    "steps_beyond_terminated": property(
        EngineEnv._get_steps_beyond_terminated,
        EngineEnv._set_steps_beyond_terminated,
        doc="Steps taken since the episode terminated, None before.",
    ),
    "last_u": property(EngineEnv._get_last_u, EngineEnv._set_last_u, doc="The last torque, clipped, as Pendulum's."),
}


def reference_attribute_property(name: str, env_name: str) -> property:
    """A constant (or method) of the reference, read from its instance;
    written only where it is the renderer's own."""

    def read(self: Any) -> Any:
        return self._reference_attribute(name)

    def write(self: Any, value: Any) -> None:
        if name not in RENDER_NAMES:
            raise constant_refused(name, env_name)
        setattr(self._reference_instance(), name, value)

    return property(read, write, doc=f"Gymnasium's {env_name} {name}.")


# What EngineEnv answers itself of a MuJoCo environment's names.
_OWN_NAMES = frozenset(dir(gymnasium.Env)) | {"action_space", "observation_space", "metadata"}


def install_model_attributes(cls: type[EngineEnv], env: EngineEnv) -> None:
    """Gives a MuJoCo environment's class a property for each attribute,
    property and method of Gymnasium's environment (found on the first
    instance's reference, which the instance keeps): each reads that of the
    instance's own reference, whose MjData its lane steps. Properties of the
    class, not a __getattr__: a class with one loses CPython's specialised
    attribute loads in every step."""
    reference = model_renderer(env, env.render_mode)
    env._renderer = reference
    # Less the instance's own (and what it sets later), which a property of
    # the class would take over.
    own = set(vars(env)) | {"_reset_physics", "_adopted", "_lanes", "_watched", "_last_action"}
    names = (set(vars(reference)) | set(dir(type(reference))) | set(_RESET_NAMES.get(env._name, ()))) - _OWN_NAMES - own
    for name in sorted(n for n in names if not n.startswith("__")):
        setattr(cls, name, model_attribute_property(name, env._name))
    cls._model_attributes = True  # type: ignore[attr-defined]


def model_attribute_property(name: str, env_name: str) -> property:
    def read(self: Any) -> Any:
        return getattr(self._adopted_reference(), name)

    def write(self: Any, value: Any) -> None:
        raise AttributeError(
            f"{name} of the engine's {env_name} is read from Gymnasium's env, whose MjData the lane steps: it "
            "cannot be set (write into data, or call set_state, instead; make keywords go to gymnasium.make)"
        )

    return property(read, write, doc=f"Gymnasium's {env_name} {name}.")


def engine_env_class(batch_class: Any, reference: str, module: str = "tevrin_gym.classic") -> type[EngineEnv]:
    """The Gymnasium ``Env`` class of one engine environment."""
    name = batch_class.description["name"]
    reference_class = _reference_class(reference)
    # Class-level, as gymnasium.make reads it before it makes the env.
    metadata = dict(reference_class.metadata)
    namespace: dict[str, Any] = {
        "batch_class": batch_class,
        "reference": reference,
        "metadata": metadata,
        "__module__": module,
    }
    if name in ENGINE_NAMES:
        for attribute in classic_attribute_names(reference_class, name):
            namespace[attribute] = reference_attribute_property(attribute, name)
        for attribute in ENGINE_NAMES[name]:
            namespace[attribute] = _ENGINE_PROPERTIES[attribute]
    return type(f"{name}Env", (EngineEnv,), namespace)


# MujocoEnv's keywords that only its renderer reads: kept for the renderer,
# never handed to the native batch.
_RENDER_KEYWORDS = (
    "width",
    "height",
    "camera_id",
    "camera_name",
    "default_camera_config",
    "max_geom",
    "visual_options",
)


def native_keywords(
    description: dict[str, Any], make_keywords: dict[str, Any]
) -> tuple[dict[str, Any], dict[str, Any]]:
    """The make keywords the native batch takes, and those only a MuJoCo
    environment's renderer reads."""
    if "xml_file" not in description:
        return dict(make_keywords), {}
    native = {k: v for k, v in make_keywords.items() if k not in _RENDER_KEYWORDS}
    render = {k: v for k, v in make_keywords.items() if k in _RENDER_KEYWORDS}
    return native, render


def model_renderer(env: Any, render_mode: str | None) -> Any:
    """Gymnasium's own environment of ``env``'s class and make keywords, whose
    MuJoCo renderer draws the engine's lanes."""
    reference = _reference_class(env.reference)
    # The keywords as gymnasium.make hands them on (render_mode only if set),
    # so that its _ezpickle_kwargs are Gymnasium's.
    keywords = dict(env._make_keywords) if render_mode is None else {"render_mode": render_mode, **env._make_keywords}
    return reference(**keywords)


def render_model_frame(renderer: Any, batch: Any, lane: int) -> Any:
    """The frame Gymnasium's renderer draws of one lane of a MuJoCo batch."""
    # The whole of the lane's simulation, derived quantities included: after a
    # step these are the last substep's, which is what Gymnasium draws.
    batch.copy_lane_to(lane, renderer.data)
    return drawn_frame(renderer)


def drawn_frame(renderer: Any) -> Any:
    """The frame of Gymnasium's MuJoCo env ``renderer``; without an OpenGL
    context, the error that says how to get one."""
    try:
        return renderer.render()
    except Exception as error:
        from tevrin_gym.mujoco import no_opengl_context

        failure = no_opengl_context(error)
        if failure is None:
            raise
        # MuJoCo's own traceback says only that no platform library is loaded.
        raise failure from None
