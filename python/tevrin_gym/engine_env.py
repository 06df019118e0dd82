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

__all__ = [
    "EngineEnv",
    "engine_env_class",
    "engine_spaces",
    "lane_info",
    "render_frame",
    "reset_parameters",
    "vector_infos",
]

_FLOAT32 = np.dtype(np.float32)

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


def lane_info(
    layout: dict[str, Any], row: np.ndarray, float32_action: bool, entries: int | None = None
) -> dict[str, Any]:
    """One environment's info dict from its native info row, typed as the
    reference's: ``entries`` first entries (a reset's), or all of them.
    ``float32_action``: whether the action was float32, which costs computed
    from it alone keep under NumPy 2."""
    info: dict[str, Any] = {}
    at = 0
    for name, width, kind in layout["info"][:entries]:
        if width:
            info[name] = row[at : at + width].copy()
            at += width
        else:
            if kind == "action":
                info[name] = (np.float32 if float32_action else np.float64)(row[at])
            else:
                info[name] = _INFO_TYPES[kind](row[at])
            at += 1
    return info


def vector_infos(
    layout: dict[str, Any],
    rows: np.ndarray,
    stepped: np.ndarray,
    reset: np.ndarray | None,
    float32_action: bool,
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
        action_dtype = np.float32 if float32_action else np.float64
        at = 0
        for name, width, kind in layout["info"]:
            if width:
                infos[name] = rows[:, at : at + width].copy()
                at += width
            else:
                infos[name] = rows[:, at].astype(action_dtype if kind == "action" else _INFO_DTYPES[kind])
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
                if kind == "action":
                    dtype: Any = np.float32 if float32_action else np.float64
                else:
                    dtype = _INFO_DTYPES[kind]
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
        if self.render_mode == "human":
            self.render()
        if self._layout is not None:
            assert self._infos is not None
            return self._observation.copy(), lane_info(
                self._layout, self._infos[0], False, self._layout["reset_info_entries"]
            )
        return self._observation.copy(), {}

    def step(self, action: Any) -> tuple[np.ndarray, Any, bool, bool, dict[str, Any]]:
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        if self._discrete:
            actions = self._action
            actions[0] = first_env_action(action, self._n, 0)
        elif self._layout is not None:
            actions = self._model_action(action)
        else:
            actions = self._box_action(action)
        self._batch.step(actions)
        if self._layout is not None:
            assert self._infos is not None
            info = lane_info(self._layout, self._infos[0], actions.dtype == _FLOAT32)
            if self.render_mode == "human":
                self.render()
            return (
                self._observation.copy(),
                self._reward_type(self._rewards[0]),
                bool(self._terminations[0]),
                False,
                info,
            )
        if self.render_mode is not None and self._name == "Pendulum":
            low, high = self._description["action_low"], self._description["action_high"]
            self._last_action = np.clip(np.asarray(action), low, high)[0]
        if self.render_mode == "human":
            self.render()
        terminated = bool(self._terminations[0])
        reward = self._rewards[0]
        reward_type = self._reward_type
        if self._action_float_reward and actions.dtype == _FLOAT32:
            reward_type = np.float32
        if terminated and self._terminal_reward_type and (not self._fall_reward_only or reward == -100):
            reward_type = self._terminal_reward_type
        return self._observation.copy(), reward_type(reward), terminated, False, {}

    def _box_action(self, action: Any) -> np.ndarray:
        values = np.asarray(action)
        size = self._description["action_size"]
        if values.dtype.kind not in "fiu":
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
        if values.dtype != _FLOAT32 and values.dtype != np.float64:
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
        if self._renderer is None:
            self._renderer = _reference_class(self.reference)(render_mode=self.render_mode)
        state = lane_state(self._batch, 0, _RENDER_STATE[self._name])
        return render_frame(self._renderer, self._name, state, self._last_action)

    def _render_model(self, lane: int) -> Any:
        # Gymnasium's own environment draws it, through MuJoCo's renderer,
        # once its simulation is set to the lane's positions and velocities.
        if self._renderer is None:
            self._renderer = model_renderer(self, self.render_mode)
        return render_model_frame(self._renderer, self._batch, lane)

    def close(self) -> None:
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None

    # Copies and pickles: the lanes' state, the generator, the settings. A
    # shallow copy would share the generator: every copy is a whole one.
    def __copy__(self) -> EngineEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
        return {
            "render_mode": self.render_mode,
            "make_keywords": self._make_keywords,
            "state": self._batch.get_state(),
            "np_random": self._np_random,
            "np_random_seed": self._np_random_seed,
            "reset_yet": self._reset_yet,
            "last_action": self._last_action,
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
        self.spec = state["spec"]

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"


def engine_env_class(batch_class: Any, reference: str, module: str = "tevrin_gym.classic") -> type[EngineEnv]:
    """The Gymnasium ``Env`` class of one engine environment."""
    name = batch_class.description["name"]
    # Class-level, as gymnasium.make reads it before it makes the env.
    metadata = dict(_reference_class(reference).metadata)
    return type(
        f"{name}Env",
        (EngineEnv,),
        {"batch_class": batch_class, "reference": reference, "metadata": metadata, "__module__": module},
    )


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
    return reference(render_mode=render_mode, **env._make_keywords)


def render_model_frame(renderer: Any, batch: Any, lane: int) -> Any:
    """The frame Gymnasium's renderer draws of one lane of a MuJoCo batch."""
    # The whole of the lane's simulation, derived quantities included: after a
    # step these are the last substep's, which is what Gymnasium draws.
    batch.copy_lane_to(lane, renderer.data)
    return renderer.render()
