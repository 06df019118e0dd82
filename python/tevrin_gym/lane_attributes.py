"""What user code reads and writes on Gymnasium's classic-control
environments (``env.unwrapped.state``, ``x_threshold``, ``get_keys_to_action``),
answered by the engine's lanes, for the single environment and the vector
environments alike.

    env = gymnasium.make("tevrin_gym:tevrin/CartPole-v1")
    env.reset(seed=0)
    env.unwrapped.state = np.array([0.0, 0.0, 0.1, 0.0])   # the next step starts there
    env.unwrapped.x_threshold                             # 2.4, as Gymnasium's

The lane stays the truth: ``state`` is read from it when asked and written
into it through the batch's own ``get_state``/``set_state``, so that the
engine's checks of a loaded state hold for every write. The constants and
the methods that only read constants or the state are Gymnasium's own, of an
instance of the reference class made on first use.
"""

from __future__ import annotations

import operator
from collections.abc import Callable
from typing import Any

import gymnasium
import numpy as np

__all__ = ["ClassicLanes", "classic_attribute_names", "RENDER_NAMES", "ENGINE_NAMES"]

# What the engine holds of each environment, per name: how many float64
# values its state starts with.
_STATE_VALUES = {"CartPole": 4, "MountainCar": 2, "MountainCarContinuous": 2, "Pendulum": 2, "Acrobot": 4}
# The state before the first reset: None where the reference's __init__ sets
# it, missing (AttributeError) where only its reset does.
_STATE_BEFORE_RESET = {"CartPole": True, "Acrobot": True}

# Attributes the engine's lanes hold (read from and written into a lane), by
# environment; the rest of the reference's attributes are its constants.
ENGINE_NAMES = {
    "CartPole": ("state", "steps_beyond_terminated"),
    "MountainCar": ("state",),
    "MountainCarContinuous": ("state",),
    "Pendulum": ("state", "last_u"),
    "Acrobot": ("state",),
}
# The renderer's own attributes: written through to it (the single env's
# renderer is the reference instance), as Gymnasium's renderer reads them.
RENDER_NAMES = frozenset({"screen", "clock", "isopen", "screen_width", "screen_height", "screen_dim", "SCREEN_DIM"})
# What the front ends answer themselves, whatever the reference has.
_FRONT_END_NAMES = frozenset(
    {"action_space", "observation_space", "spec", "render_mode", "metadata", "_np_random", "_np_random_seed"}
)

# CartPole's State: four float64 values, then steps_beyond_terminated
# (int32, -1 for None). MountainCarContinuous's: two, then whether the state
# is float64 (from a reset to the first step) or float32 (after a step).
_CART_POLE_BEYOND = 32
_CONTINUOUS_FLOAT64 = 16


_ATTRIBUTE_NAMES: dict[Any, tuple[str, ...]] = {}


def classic_attribute_names(reference_class: Any, name: str) -> tuple[str, ...]:
    """The names of the reference's constants and methods that an engine
    environment answers from an instance of it: everything a default
    instance and its class have beyond ``gymnasium.Env``'s, less what the
    lanes hold and what the front ends answer."""
    known = _ATTRIBUTE_NAMES.get(reference_class)
    if known is None:
        known = _ATTRIBUTE_NAMES[reference_class] = _attribute_names(reference_class, name)
    return known


def _attribute_names(reference_class: Any, name: str) -> tuple[str, ...]:
    instance = reference_class()
    names = (set(vars(instance)) | set(dir(reference_class))) - set(dir(gymnasium.Env))
    names -= _FRONT_END_NAMES | set(ENGINE_NAMES[name])
    return tuple(sorted(n for n in names if not n.startswith("__")))


def _broadcast_refused(shape: tuple[int, ...], count: int) -> ValueError:
    # NumPy's own words for an array that does not fit the state.
    return ValueError(f"could not broadcast input array from shape {shape} into shape ({count},)")


class ClassicLanes:
    """The engine-held attributes of a classic batch's lanes: ``state`` (and
    CartPole's ``steps_beyond_terminated``), read and written per lane in
    the types Gymnasium's environment gives them."""

    def __init__(self, batch: Any, name: str, reference: Callable[[], Any]) -> None:
        self._batch = batch
        self._name = name
        self._reference = reference
        self._count = _STATE_VALUES[name]
        self._state_size = len(batch.lane_state(0))
        # get_state(): a header, then every lane's State, elapsed steps and
        # ended flag; the header's size is what is left.
        self._header = len(batch.get_state()) - batch.num_envs * (self._state_size + 5)
        self._elapsed = np.asarray(batch.elapsed_steps)

    def _values(self, lane: int) -> tuple[bytes, np.ndarray]:
        raw = self._batch.lane_state(lane)
        return raw, np.frombuffer(raw, dtype=np.float64, count=self._count).copy()

    def state(self, lane: int, reset_yet: bool) -> Any:
        """Lane ``lane``'s state as the reference's ``state`` holds it after
        the same reset and steps."""
        if not reset_yet:
            if _STATE_BEFORE_RESET.get(self._name):
                return None
            raise AttributeError(f"'{self._name}Env' object has no attribute 'state'")
        raw, values = self._values(lane)
        since_reset = int(self._elapsed[lane]) == 0
        if self._name == "MountainCarContinuous":
            return values if raw[_CONTINUOUS_FLOAT64] else values.astype(np.float32)
        if self._name == "Acrobot" and since_reset:
            # reset() draws float32 (uniform(...).astype(np.float32)).
            return values.astype(np.float32)
        if self._name == "MountainCar" and not since_reset:
            # step() keeps a tuple of NumPy scalars, and the int 0 where the
            # car met the left wall.
            position, velocity = values
            wall = position == self._reference().min_position and velocity == 0.0
            return (np.float64(position), 0 if wall else np.float64(velocity))
        return values

    def steps_beyond_terminated(self, lane: int) -> int | None:
        beyond = int(np.frombuffer(self._batch.lane_state(lane), dtype=np.int32, count=1, offset=_CART_POLE_BEYOND)[0])
        return None if beyond < 0 else beyond

    def state_bytes(self, value: Any) -> list[tuple[int, bytes]]:
        """A written state as the pieces of a lane's State it sets, checked
        first: NumPy's own error for what is not numbers or not the state's
        shape."""
        float32 = self._name == "MountainCarContinuous" and getattr(value, "dtype", None) == np.float32
        values = np.asarray(value, dtype=np.float64)
        if values.shape != (self._count,):
            raise _broadcast_refused(values.shape, self._count)
        pieces = [(0, values.tobytes())]
        if self._name == "MountainCarContinuous":
            pieces.append((_CONTINUOUS_FLOAT64, b"\x00" if float32 else b"\x01"))
        return pieces

    @staticmethod
    def beyond_bytes(value: Any) -> list[tuple[int, bytes]]:
        if value is None:
            beyond = -1
        else:
            beyond = operator.index(value)
            if not 0 <= beyond < 2**31 - 1:
                raise ValueError(f"steps_beyond_terminated is None or a count of steps from 0 on, got {value!r}")
        return [(_CART_POLE_BEYOND, np.int32(beyond).tobytes())]

    def write(
        self,
        pieces: dict[int, list[tuple[int, bytes]]],
        elapsed: dict[int, int] | None = None,
        ended: dict[int, bool] | None = None,
    ) -> None:
        """Writes each lane's pieces of State (and, where given, its elapsed
        steps and ended mark), in one set_state of the batch: the engine
        checks what it loads, and every lane's observation follows its new
        state."""
        if not pieces:
            return
        whole = bytearray(self._batch.get_state())
        for lane, parts in pieces.items():
            at = self._header + lane * self._state_size
            for offset, data in parts:
                whole[at + offset : at + offset + len(data)] = data
        n = self._batch.num_envs
        steps_at = self._header + n * self._state_size
        for lane, steps in (elapsed or {}).items():
            whole[steps_at + 4 * lane : steps_at + 4 * lane + 4] = np.int32(steps).tobytes()
        for lane, mark in (ended or {}).items():
            whole[steps_at + 4 * n + lane] = 1 if mark else 0
        self._batch.set_state(bytes(whole))

    def steps_natively(self, value: Any) -> bool:
        """Whether the lane's dynamics step a state held as ``value`` as
        Gymnasium's env steps it: a float64 array (and MountainCarContinuous's
        float32 array, which its own steps leave), or what the lane's own
        state reads as (MountainCar's tuple of float64 scalars)."""
        if isinstance(value, np.ndarray):
            return value.dtype == np.float64 or (self._name == "MountainCarContinuous" and value.dtype == np.float32)
        return isinstance(value, tuple) and all(type(v) in (np.float64, int) for v in value)

    def write_step(self, lane: int, state: Any, terminated: bool, beyond: int | None) -> None:
        """The outcome of a step that Gymnasium's env took for the lane:
        its state, one more elapsed step, its end (and CartPole's
        steps_beyond_terminated)."""
        pieces = self.state_bytes(state)
        if self._name == "CartPole":
            pieces += self.beyond_bytes(beyond)
        self.write({lane: pieces}, {lane: int(self._elapsed[lane]) + 1}, {lane: terminated})

    def holds_as_stepped(self, lane: int, stepped: Any) -> bool:
        """Whether the lane's own state now reads as ``stepped``, Gymnasium's
        state after the same step, in type and dtype: from then on the lane
        steps it itself."""
        held = self.state(lane, True)
        if isinstance(stepped, np.ndarray):
            return isinstance(held, np.ndarray) and held.dtype == stepped.dtype
        if isinstance(stepped, tuple):
            return isinstance(held, tuple) and [type(v) for v in held] == [type(v) for v in stepped]
        return False

    def sync_reference(self, lane: int, reset_yet: bool, held: Any = None) -> Any:
        """The reference instance, holding lane ``lane``'s state (``held``,
        the very object the env holds, where one was written or handed
        out), for a method of it that reads the state (Acrobot's
        ``_terminal``...)."""
        reference = self._reference()
        if reset_yet:
            reference.state = self.state(lane, reset_yet) if held is None else held
            if self._name == "CartPole":
                reference.steps_beyond_terminated = self.steps_beyond_terminated(lane)
        return reference


def constant_refused(name: str, env_name: str) -> AttributeError:
    return AttributeError(
        f"{name} is a constant of the engine's {env_name}, whose native dynamics are compiled with Gymnasium's "
        f"value: it cannot be set (what the engine's lanes hold, {', '.join(ENGINE_NAMES[env_name])}, can)"
    )


# What each lane of a MuJoCo batch answers from a Gymnasium environment of
# its own, whose MjData (and MjModel, data.model) it steps: the simulation
# and what reads or writes it (properties and methods). dt, a property of
# constants until a lane's model is written, and plain attributes (the
# keywords, init_qpos...) come from one shared environment.
_PER_LANE_MODEL_NAMES = frozenset({"data", "model", "mujoco_renderer"})

# What a MuJoCo environment's reset_model keeps beside the simulation, each
# a piece of the qpos it draws: Reacher's goal, Pusher's cylinder_pos and
# goal_pos, which its reset also writes into init_qpos (qpos =
# self.init_qpos, no copy).
RESET_NAMES = {"Reacher": ("goal",), "Pusher": ("cylinder_pos", "goal_pos", "init_qpos")}


def reset_attribute(name: str, attribute: str, qpos: np.ndarray, init_qpos: np.ndarray) -> Any:
    """``attribute`` of environment ``name`` as its reset_model leaves it,
    from the positions that reset drew."""
    if attribute == "goal":
        return qpos[-2:].copy()
    if attribute == "cylinder_pos":
        return qpos[-4:-2].copy()
    if attribute == "goal_pos":
        return np.asarray([0, 0])
    kept = init_qpos.copy()
    kept[-4:] = qpos[-4:]
    return kept


class ModelLanes:
    """Gymnasium's own MuJoCo environments for the lanes of a batch, each
    made on first use, its MjData and MjModel adopted by its lane; and the
    positions of each lane's last reset, where the environment keeps some
    of them beside the simulation (``RESET_NAMES``)."""

    def __init__(self, batch: Any, make_reference: Callable[[], Any], name: str = "") -> None:
        self._batch = batch
        self._make = make_reference
        self._name = name
        self._references: dict[int, Any] = {}
        self._shared: Any = None
        self.reset_names = RESET_NAMES.get(name, ())
        self._nq = int(batch.layout["nq"]) if self.reset_names else 0
        # Each lane's qpos of its last reset, for the environments above.
        self._reset_qpos: dict[int, np.ndarray] = {}

    def record_resets(self, lanes: Any) -> None:
        """Keeps the positions of ``lanes``' resets (indices, or a mask),
        just made: what their reset attributes are until the next."""
        if not self.reset_names:
            return
        chosen = np.flatnonzero(lanes) if getattr(lanes, "dtype", None) == np.bool_ else lanes
        for lane in chosen:
            lane = int(lane)
            qpos = np.frombuffer(self._batch.lane_state(lane), dtype=np.float64, count=self._nq).copy()
            self._reset_qpos[lane] = qpos
            reference = self._references.get(lane)
            if reference is not None:
                self._apply_resets(lane, reference)

    def reset_positions(self) -> dict[int, np.ndarray]:
        """What a copy of the batch keeps of the lanes' last resets."""
        return dict(self._reset_qpos)

    def restore_reset_positions(self, positions: dict[int, np.ndarray]) -> None:
        self._reset_qpos = dict(positions)

    def _apply_resets(self, lane: int, reference: Any) -> None:
        qpos = self._reset_qpos.get(lane)
        if qpos is None:
            return
        for attribute in self.reset_names:
            value = reset_attribute(self._name, attribute, qpos, self.shared().init_qpos)
            if attribute == "init_qpos":
                reference.init_qpos[:] = value
            else:
                setattr(reference, attribute, value)

    def reference(self, lane: int, generator: Any = None) -> Any:
        reference = self._references.get(lane)
        if reference is None:
            reference = self._make()
            self._batch.adopt_lane_data(lane, reference.data)
            self._references[lane] = reference
            self._apply_resets(lane, reference)
        if generator is not None:
            reference._np_random = generator
        return reference

    def shared(self) -> Any:
        if self._shared is None:
            self._shared = self._make()
        return self._shared

    def per_lane(self, name: str) -> bool:
        attribute = getattr(type(self.shared()), name, None)
        if name in _PER_LANE_MODEL_NAMES:
            return True
        return name != "dt" and (isinstance(attribute, property) or callable(attribute))

    def answers(self, name: str, lanes: list[int], generators: list[Any]) -> list[Any]:
        """``name`` of each of ``lanes``, uncalled."""
        if name in self.reset_names:
            return [self._reset_answer(name, lane) for lane in lanes]
        if name == "dt":
            # Each lane's own where its model was handed out (and so may have
            # been written): model.opt.timestep * frame_skip, as MujocoEnv's.
            shared = self.shared().dt
            return [self._references[lane].dt if lane in self._references else shared for lane in lanes]
        if self.per_lane(name):
            return [getattr(self.reference(lane, generators[lane]), name) for lane in lanes]
        value = getattr(self.shared(), name)
        return [value for _ in lanes]

    def _reset_answer(self, attribute: str, lane: int) -> Any:
        qpos = self._reset_qpos.get(lane)
        if qpos is None:
            if attribute == "init_qpos":
                return self.shared().init_qpos
            # What Gymnasium's env has before its first reset.
            raise AttributeError(f"'{type(self.shared()).__name__}' object has no attribute '{attribute}'")
        return reset_attribute(self._name, attribute, qpos, self.shared().init_qpos)
