"""FirstEnvGym, one ``tevrin_envs.FirstEnv`` behind Gymnasium's ``Env`` API,
and the space and action rules that every FirstEnv engine of this package
shares.

    env = FirstEnvGym()                     # Discrete(3): 0, 1, 2 apply -1, 0, +1
    observation, info = env.reset(seed=0)   # array([0.], dtype=float32), {}
    observation, reward, terminated, truncated, info = env.step(2)   # sum 1.0

Shared with the package's other engines, so that each one gives the same
spaces and refuses an action with the same words:

- ``first_env_spaces(n, offset)``: the observation and action spaces;
- ``first_env_action(action, n, offset)``: one action index checked and mapped
  to the FirstEnv action it applies;
- ``first_env_actions(actions, num_envs, n, offset)``: the same for a batch;
- ``first_env_indices(actions, num_envs, n, ignored)``: a batch of action
  indices as the native engine takes them, checked lane by lane as
  SyncVectorEnv's environments check them, and ``engine_batch(actions)``, the
  batch as it can go to the engine at once, where nothing needs reading
  action by action;
- ``reachable_sums(n, offset, steps)``: the least and the greatest sum that
  ``steps`` steps reach;
- ``first_env_frame(render_mode, steps, total, bound)``: what ``render()``
  draws of one environment, and ``lane_frames``, those of a native batch's;
- ``LaneGenerators``: the random generators of a batch's environments, each
  seeded by its own seed, as N FirstEnvGyms hold them;
- ``step_lanes``: a native batch stepped with a batch of actions as those
  environments take it, and ``offset_or_start``, the deprecated ``start``
  every FirstEnv engine still takes;
- ``native_env_at(sum)``: a new FirstEnv stepped to exactly that sum, which is
  how a copy or a pickle gets its native environment back.
"""

from __future__ import annotations

import copy
import itertools
import operator
import warnings
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces
from gymnasium.envs.registration import EnvSpec
from gymnasium.utils import seeding

import tevrin_envs

__all__ = [
    "UNSET",
    "FirstEnvGym",
    "LaneGenerators",
    "engine_batch",
    "first_env_action",
    "first_env_actions",
    "first_env_frame",
    "first_env_indices",
    "first_env_spaces",
    "lane_frames",
    "native_env_at",
    "offset_or_start",
    "reachable_sums",
    "step_lanes",
    "sum_bound",
]

# FirstEnv.step takes a signed 32-bit action; a space that reaches past it
# would hand out actions that the native call refuses.
ACTION_MIN = -(2**31)
ACTION_MAX = 2**31 - 1

# Filling an empty array costs about half of what np.array((x,), ...) does,
# and the observation is built once a step.
_empty = np.empty
_FLOAT32 = np.dtype(np.float32)


def _observation(value: float) -> np.ndarray:
    observation = _empty(1, _FLOAT32)
    observation[0] = value
    return observation


def sum_bound(n: int, offset: int) -> float:
    """The magnitude that FirstEnv's float32 sum never passes when every action
    is one of ``offset .. offset + n - 1``.

    FirstEnv rounds an action to float32 and adds it to the float32 sum with
    round-to-nearest-even. Let m be the largest rounded action magnitude and
    2**j the smallest power of two with m <= 2**j; the bound is B = 2**(j + 24).
    Float32 has 24 significant bits, so its spacing just below B is 2**j: a
    sum s < B is at most B - 2**j, and s + a <= B rounds to at most B. At B
    the spacing is 2**(j + 1), so s + a <= B + 2**j is at most the midpoint to
    the next float32, and the tie goes to B, whose significand is even.
    Induction over the steps does the rest, and the same holds for negative
    sums. With the actions -1, 0, +1 the bound is 2**24, and no configuration
    passes 2**55 (m is at most 2**31).
    """
    low, high = offset, offset + n - 1
    largest = int(np.float32(max(abs(low), abs(high), 1)))
    return float(1 << ((largest - 1).bit_length() + 24))


def _float32(value: int) -> int:
    """The integer ``value`` rounded to float32 (24 significant bits, ties to
    even), exactly: NumPy would go through float64 and round twice."""
    magnitude = abs(value)
    shift = magnitude.bit_length() - 24
    if shift <= 0:
        return value
    kept, rest = divmod(magnitude, 1 << shift)
    half = 1 << (shift - 1)
    if rest > half or (rest == half and kept & 1):
        kept += 1
    return (kept << shift) if value > 0 else -(kept << shift)


def _spacing_top(x: int) -> int:
    # The power of two below which the float32s from x up are all multiples
    # of x's spacing: 2**24 for the integers that float32 holds exactly.
    return 1 << max(24, x.bit_length())


def _constant_run(action: int, steps: int) -> int:
    """The sum that ``steps`` steps of the one FirstEnv action ``action`` reach
    from 0, in a few operations for each power of two the sum crosses.

    A step is x -> float32(x + float32(action)). While x + a stays below the
    power of two H above x, the float32s there are the multiples of one
    spacing, and a step adds the same amount each time: what x + a rounds
    to, less x. That holds from the first sum that a step made wholly below
    H: a tie rounds to an even multiple, and from one even multiple ties go
    the same way every time. So the run steps one at a time until it has
    such a sum, then jumps over the steps that stay below H.
    """
    a = _float32(abs(action))
    x, taken = 0, 0
    while taken < steps:
        after = _float32(x + a)
        if after == x:
            break  # x + a rounds back to x: the sum never moves again
        top = _spacing_top(x)
        x, taken = after, taken + 1
        if _spacing_top(x) == top and x + a < top:
            increment = _float32(x + a) - x
            jumped = min((top - 1 - a - x) // increment + 1, steps - taken) if increment else 0
            x, taken = x + jumped * increment, taken + jumped
    return x if action >= 0 else -x


def reachable_sums(n: int, offset: int, steps: int) -> tuple[float, float]:
    """The least and the greatest sum that ``steps`` steps from a reset reach
    when every action is one of ``offset .. offset + n - 1``: those of the
    lowest and of the highest action taken every step. A step's sum rises
    with the sum before it and with the action (rounding to nearest keeps
    order), so no run of that many steps ends outside the two."""
    return float(_constant_run(offset, steps)), float(_constant_run(offset + n - 1, steps))


def first_env_spaces(n: int = 3, offset: int = -1) -> tuple[spaces.Box, spaces.Discrete]:
    """The observation space and the action space of ``n`` actions from
    ``offset`` on: ``Box(-bound, bound, (1,), float32)`` (``sum_bound``) and
    ``Discrete(n)``, whose index i applies the FirstEnv action ``i + offset``.

    Raises ``ValueError`` when n < 1 or when an action falls outside
    FirstEnv.step's 32-bit range.
    """
    n = operator.index(n)
    offset = operator.index(offset)
    if n < 1:
        raise ValueError(f"the action space needs at least one action, got n={n}")
    if offset < ACTION_MIN or offset + n - 1 > ACTION_MAX:
        raise ValueError(
            f"actions {offset} to {offset + n - 1} do not all fit FirstEnv.step's "
            f"32-bit range [{ACTION_MIN}, {ACTION_MAX}]"
        )
    bound = sum_bound(n, offset)
    observation_space = spaces.Box(-bound, bound, shape=(1,), dtype=np.float32)
    return observation_space, spaces.Discrete(n)


# The NumPy integer scalars, which Gymnasium's samples and SB3's action
# arrays hand over a step at a time: met by type identity, before the general
# path.
_NUMPY_INTEGERS = frozenset(np.dtype(code).type for code in np.typecodes["AllInteger"])


def _kind(value: object) -> str:
    if isinstance(value, np.generic):
        return f"numpy.{type(value).__name__}"
    shape = getattr(value, "shape", None)
    dtype = getattr(value, "dtype", None)
    if shape is not None and dtype is not None:
        return f"an array of {dtype} with shape {tuple(shape)}"
    return type(value).__name__


def _not_an_integer(action: object, n: int) -> TypeError:
    return TypeError(f"action {action!r} is not in Discrete({n}): actions are integers, got {_kind(action)}")


def _outside(index: int, n: int) -> ValueError:
    return ValueError(f"action {index} is not in Discrete({n}): actions run from 0 to {n - 1}")


def _index(action: object, n: int) -> int:
    """One action as a Python int, from whatever a trainer hands over: a
    Python or NumPy integer, or a one-element integer array or tensor."""
    if isinstance(action, bool | np.bool_ | float | np.floating):
        raise _not_an_integer(action, n)
    if isinstance(action, np.integer):
        return int(action)
    if isinstance(action, np.ndarray):
        if action.size != 1 or action.dtype.kind not in "iu":
            raise _not_an_integer(action, n)
        return int(action.item())
    # Tensors of other libraries (torch): their __index__ takes one integer
    # element whatever the shape, but takes a bool one too.
    if str(getattr(action, "dtype", "")).endswith("bool"):
        raise _not_an_integer(action, n)
    try:
        return operator.index(action)
    except TypeError:
        raise _not_an_integer(action, n) from None


def first_env_action(action: object, n: int, offset: int) -> int:
    """The FirstEnv action that index ``action`` of ``Discrete(n)`` applies:
    ``action + offset``. Refuses anything but one integer (floats and bools
    included) with ``TypeError``, and an integer outside 0..n-1 with
    ``ValueError``; both messages name the space."""
    kind = type(action)
    if kind is int:
        index = action
    elif kind in _NUMPY_INTEGERS:
        index = int(action)
    else:
        index = _index(action, n)
    if 0 <= index < n:
        return index + offset
    raise _outside(index, n)


def first_env_actions(actions: Any, num_envs: int, n: int, offset: int) -> np.ndarray:
    """``first_env_action`` for a batch of ``num_envs`` actions at once, as an
    int64 array of FirstEnv actions. The batch is what ``first_env_indices``
    takes; the first action that is not in the space is named in the same
    words as for one action."""
    return first_env_indices(actions, num_envs, n) + offset


# Python's int and NumPy's integer scalars: a list or tuple of nothing else
# converts to an integer array with the very values SyncVectorEnv would step.
_INTEGER_TYPES = frozenset({int}) | _NUMPY_INTEGERS


def engine_batch(actions: Any) -> np.ndarray | None:
    """``actions`` as an array that the native engine can check and step at
    once, or None where its actions must be read one by one first
    (``first_env_indices``): a list or tuple holding anything but integers
    (an array conversion would make ``True`` the index 1 and a masked element
    a NaN), a NumPy array of a subclass (a masked array's buffer is its data,
    mask left out), and whatever has no array interface of its own."""
    if type(actions) is list or type(actions) is tuple:
        return np.asarray(actions) if set(map(type, actions)) <= _INTEGER_TYPES else None
    if isinstance(actions, np.ndarray) or not hasattr(actions, "__array__"):
        return None
    return np.asarray(actions)


def _batch_kind(actions: Any) -> str:
    if isinstance(actions, np.ndarray) or hasattr(actions, "__array__"):
        return _kind(actions)
    try:
        return f"{type(actions).__name__} of {len(actions)}"
    except TypeError:
        return type(actions).__name__


def _not_a_batch(actions: Any, num_envs: int, n: int) -> TypeError:
    return TypeError(
        f"actions {actions!r} are not {num_envs} actions of Discrete({n}): "
        f"expected one action for each of the {num_envs} environments, got {_batch_kind(actions)}"
    )


def first_env_indices(actions: Any, num_envs: int, n: int, ignored: np.ndarray | None = None) -> np.ndarray:
    """A batch of ``num_envs`` indices of ``Discrete(n)`` as a C-contiguous
    int64 array, which the native engine steps whatever its layout was.

    Takes every batch that SyncVectorEnv (or SB3's DummyVecEnv) over
    FirstEnvGym steps: anything whose ``num_envs`` elements, read in order,
    are each an action that ``first_env_action`` takes (arrays of any
    integer type, byte order and strides, shape (num_envs,) or (num_envs, 1),
    object arrays, lists, tensors...). The first lane whose element is not an
    action of the space is refused in the words ``first_env_action`` has for
    it, and a batch of another length with ``TypeError``. The lanes marked in
    ``ignored`` (those that a next-step reset leaves without an action) are
    not read, as SyncVectorEnv does not read them; they get index 0.
    """
    items: Any = actions
    if isinstance(actions, np.ndarray) and actions.dtype != object and not np.ma.is_masked(actions):
        items = np.asarray(actions)
        if items.ndim and items.shape[0] == num_envs == items.size and items.dtype.kind in "iu":
            return _checked_indices(items.reshape(num_envs), n, ignored)
    elif type(actions) is list or type(actions) is tuple:
        batch = engine_batch(actions)
        if batch is not None and batch.shape == (num_envs,) and batch.dtype.kind in "iu":
            return _checked_indices(batch, n, ignored)
    try:
        items = list(items)
    except TypeError:
        raise _not_a_batch(actions, num_envs, n) from None
    if len(items) != num_envs:
        raise _not_a_batch(actions, num_envs, n)
    indices = np.zeros(num_envs, dtype=np.int64)
    for lane, item in enumerate(items):
        if ignored is None or not ignored[lane]:
            indices[lane] = first_env_action(item, n, 0)
    return indices


def _checked_indices(values: np.ndarray, n: int, ignored: np.ndarray | None) -> np.ndarray:
    outside = (values < 0) | (values >= n)
    if ignored is not None:
        outside &= ~ignored
    if outside.any():
        raise _outside(int(values[outside.argmax()]), n)
    # Out of range values are refused above, so that the conversion keeps
    # every value it is given; an ignored lane may hold anything.
    indices = values.astype(np.int64)
    if ignored is not None:
        indices[ignored] = 0
    return indices


class LaneGenerators:
    """The random generators of ``num_envs`` environments, as many FirstEnvGyms
    under SyncVectorEnv or DummyVecEnv hold them: a lane is seeded by a seed
    of its own and kept as it is by None; one never seeded gets a random seed
    when first asked for, as ``Env.np_random`` does. FirstEnv draws nothing,
    so a generator is made only when asked for: a reset of 65,536 lanes makes
    none."""

    def __init__(self, num_envs: int) -> None:
        self._seeds: list[int | None] = [None] * num_envs
        self._generators: list[np.random.Generator | None] = [None] * num_envs

    def seed(self, seeds: list[int | None]) -> None:
        """Seeds lane i with ``seeds[i]`` where it is not None. Every seed is
        checked before any lane changes; one that ``Env.reset`` refuses is
        refused in its words (``gymnasium.error.Error``)."""
        for seed in seeds:
            if seed is not None and not (isinstance(seed, int) and seed >= 0):
                seeding.np_random(seed)  # raises, in Gymnasium's words
        for lane, seed in enumerate(seeds):
            if seed is not None:
                self._seeds[lane] = seed
                self._generators[lane] = None

    def _made(self) -> None:
        generators, seeds = self._generators, self._seeds
        for lane, generator in enumerate(generators):
            if generator is None:
                generators[lane], seeds[lane] = seeding.np_random(seeds[lane])

    def put(self, lane: int, generator: np.random.Generator) -> None:
        """Gives lane ``lane`` the generator ``generator``, whose seed is then
        unknown (-1), as Gymnasium's ``np_random`` setter leaves it."""
        self._generators[lane] = generator
        self._seeds[lane] = -1

    def generators(self) -> tuple[np.random.Generator, ...]:
        """Each lane's generator, in lane order."""
        self._made()
        return tuple(self._generators)  # type: ignore[arg-type]

    def seeds(self) -> tuple[int, ...]:
        """Each lane's seed, as ``Env.np_random_seed`` gives it."""
        self._made()
        return tuple(self._seeds)  # type: ignore[arg-type]


# What a keyword not given holds, where None is a value it may take.
UNSET: Any = object()


def offset_or_start(offset: int, start: Any, owner: str) -> int:
    """``offset``, or ``start`` where one was given: its deprecated name,
    which every FirstEnv engine of the package still takes, with a
    ``DeprecationWarning`` that points at the caller of ``owner``'s
    constructor."""
    if start is UNSET:
        return offset
    warnings.warn(
        f"{owner}(start=...) is deprecated: pass offset=... instead. The action space is "
        "Discrete(n) from 0 now, and index i applies the FirstEnv action i + offset",
        DeprecationWarning,
        stacklevel=3,
    )
    return start  # type: ignore[no-any-return]


def step_lanes(batch: Any, actions: Any, num_envs: int, n: int, ignored: np.ndarray | None = None) -> tuple[Any, int]:
    """Steps a native batch of FirstEnvs with ``actions`` as FirstEnvGym's
    copies under SyncVectorEnv or DummyVecEnv take them; answers the actions
    as the batch took them and how many lanes ended. A batch the engine
    takes as it is goes to it at once; any other layout, type or shape, and
    any batch it refuses, is read by ``first_env_indices`` (in its words),
    leaving out the lanes marked in ``ignored``."""
    direct = actions if type(actions) is np.ndarray else engine_batch(actions)
    if direct is not None:
        try:
            return direct, int(batch.step(direct))
        except (TypeError, ValueError):
            pass
    indices = first_env_indices(actions, num_envs, n, None if ignored is None else ignored.astype(bool))
    return indices, int(batch.step(indices))


RENDER_SHAPE = (16, 256, 3)


def _strip(value: float, bound: float) -> np.ndarray:
    height, width, _ = RENDER_SHAPE
    image = np.full(RENDER_SHAPE, 255, dtype=np.uint8)
    image[height // 2, :] = 160  # the number line
    image[:, width // 2] = 160  # zero
    where = np.sign(value) * np.log1p(abs(value)) / np.log1p(bound)
    column = min(width - 1, int((where + 1) / 2 * width))
    image[2 : height - 2, max(0, column - 1) : column + 2] = (200, 30, 30)
    return image


def first_env_frame(render_mode: str, steps: int, total: float, bound: float) -> str | np.ndarray:
    """One frame of a FirstEnv that has taken ``steps`` steps since its reset
    and holds the sum ``total``, in a render mode of ``FirstEnvGym.metadata``.

    "ansi": one line, "step 5: sum 3.0". "rgb_array": a strip of RENDER_SHAPE
    pixels, a number line from -bound to +bound (log-scaled, so that small
    sums show) with the sum marked on it.
    """
    if render_mode == "ansi":
        return f"step {steps}: sum {total:.1f}"
    return _strip(total, bound)


def lane_frames(render_mode: str, batch: Any, bound: float, lanes: Any = None) -> list[str | np.ndarray]:
    """``first_env_frame`` of each of ``lanes`` (all by default) of a native
    batch of FirstEnvs: the engine's elapsed steps are FirstEnvGym's count of
    steps since its reset, and each lane's observation its sum."""
    steps = np.asarray(batch.elapsed_steps).tolist()
    sums = np.asarray(batch.observations)[:, 0].tolist()
    chosen = range(len(steps)) if lanes is None else lanes
    return [first_env_frame(render_mode, steps[i], sums[i], bound) for i in chosen]


class FirstEnvGym(gymnasium.Env[np.ndarray, np.int64]):
    """One ``tevrin_envs.FirstEnv`` as a Gymnasium environment.

    The action space is ``Discrete(n)``, index i applying the FirstEnv action
    ``i + offset`` (by default 0, 1, 2 apply -1, 0, +1). The observation is
    the running action sum as a float32 array of shape (1,), within the finite
    bounds of ``sum_bound``; the reward is FirstEnv's (1.0 a step). FirstEnv
    never ends an episode, so ``terminated`` is always False; ``gymnasium.make``
    adds the time limit.

    Copies (``copy.copy`` too), deep copies and pickles are independent
    environments in the same state: sum, step count, random generator. The
    native environment does not pickle, so a copy builds a new one and steps
    it to the same float32 sum, in about |sum| / 2**31 + 1 native steps. A
    loaded state is first held to what a run reaches (``ValueError``
    otherwise): the sum one that the steps taken since the reset reach with
    the space's actions (``reachable_sums``), the spaces, render mode and
    generator those of a FirstEnvGym.
    """

    # "rgb_array" as well as text: SB3's make_vec_env asks for it by default,
    # and video recorders need it.
    metadata: dict[str, Any] = {"render_modes": ["ansi", "rgb_array"], "render_fps": 4}

    def __init__(self, n: int = 3, offset: int = -1, *, render_mode: str | None = None, start: int = UNSET) -> None:
        offset = offset_or_start(offset, start, "FirstEnvGym")
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode {render_mode!r} is not one of {[None, *self.metadata['render_modes']]}")
        self.observation_space, self.action_space = first_env_spaces(n, offset)
        self.render_mode = render_mode
        self._n = self.action_space.n.item()
        self._offset = operator.index(offset)
        self._env = tevrin_envs.FirstEnv()
        self._sum = 0.0
        self._steps = 0

    @property
    def offset(self) -> int:
        """The FirstEnv action that index 0 applies."""
        return self._offset

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        self._sum = self._env.reset()[0]
        self._steps = 0
        return _observation(self._sum), {}

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        kind = type(action)
        if kind is int or kind in _NUMPY_INTEGERS:
            index = int(action)
            if not 0 <= index < self._n:
                raise _outside(index, self._n)
            value = index + self._offset
        else:
            value = first_env_action(action, self._n, self._offset)
        self._sum, reward = self._env.step(value)
        self._steps += 1
        return _observation(self._sum), reward, False, False, {}

    def render(self) -> str | np.ndarray | None:
        """The frame of ``first_env_frame``: "step 5: sum 3.0" in "ansi", a
        strip of RENDER_SHAPE pixels in "rgb_array"."""
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode. "
                'Pass render_mode="ansi" or "rgb_array" when you make the environment, e.g. '
                f'gymnasium.make("{self.spec.id if self.spec else "tevrin/FirstEnv-v0"}", render_mode="ansi")'
            )
            return None
        return first_env_frame(self.render_mode, self._steps, self._sum, float(self.observation_space.high[0]))

    def __repr__(self) -> str:
        return f"FirstEnvGym(n={self._n}, offset={self._offset}, render_mode={self.render_mode!r})"

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        del state["_env"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A pickle can say anything: every field is held to what a real run
        # can reach before any of it is taken, and before the native
        # environment is stepped to the sum (2**24 native steps for a sum of
        # 2**55, which only a run of as many steps reaches).
        _check_state(state, self.metadata["render_modes"], type(self))
        self.__dict__.update(state)
        self._env = native_env_at(self._sum)

    def __copy__(self) -> FirstEnvGym:
        # A shallow copy would share the generator and the spaces' generators,
        # and so would not be independent: a copy is a deep copy here.
        return copy.deepcopy(self)


# The fields of a FirstEnvGym's state: the ones every instance has, and the
# ones Env sets when the generator is first made or gymnasium.make sets.
_REQUIRED_FIELDS = ("observation_space", "action_space", "render_mode", "_n", "_offset", "_sum", "_steps")
_OPTIONAL_FIELDS = ("spec", "_np_random", "_np_random_seed")


def _refused_state(what: str) -> ValueError:
    return ValueError(f"not the state of a FirstEnvGym: {what}")


def _check_state(state: Any, render_modes: list[str], cls: type) -> None:
    """Refuses, with ValueError, a state that no FirstEnvGym reaches: a field
    missing or of the wrong type, a space, an action range or a render mode
    that the constructor refuses, and a sum that the steps taken since the
    reset cannot reach with the space's actions. ``_steps`` has no upper
    limit: FirstEnvGym never ends an episode, and stepping on after the
    TimeLimit's truncation counts on (that limit and its count are the
    wrapper's own, pickled with it)."""
    if type(state) is not dict:
        raise _refused_state(f"expected a dict of its fields, got {type(state).__name__}")
    missing = [field for field in _REQUIRED_FIELDS if field not in state]
    if missing:
        raise _refused_state(f"it has no {', '.join(missing)}")
    # Fields a FirstEnvGym never has: private ones of other names, and ones
    # that would hide a method or property of the class.
    foreign = sorted(
        field
        for field in state
        if field not in _REQUIRED_FIELDS + _OPTIONAL_FIELDS
        and (not isinstance(field, str) or field.startswith("_") or hasattr(cls, field))
    )
    if foreign:
        raise _refused_state(f"a FirstEnvGym has no field {', '.join(map(repr, foreign))}")
    n, offset, steps, total = state["_n"], state["_offset"], state["_steps"], state["_sum"]
    for name, value in (("_n", n), ("_offset", offset), ("_steps", steps)):
        if type(value) is not int:
            raise _refused_state(f"{name} {value!r} is not an int")
    try:
        observation_space, action_space = first_env_spaces(n, offset)
    except ValueError as refused:
        raise _refused_state(f"n={n}, offset={offset}: {refused}") from None
    if type(state["action_space"]) is not spaces.Discrete or state["action_space"] != action_space:
        raise _refused_state(f"action_space {state['action_space']!r} is not {action_space!r}, the space of n={n}")
    if type(state["observation_space"]) is not spaces.Box or state["observation_space"] != observation_space:
        raise _refused_state(
            f"observation_space {state['observation_space']!r} is not {observation_space!r}, "
            f"the space of n={n}, offset={offset}"
        )
    render_mode = state["render_mode"]
    if render_mode is not None and (type(render_mode) is not str or render_mode not in render_modes):
        raise _refused_state(f"render_mode {render_mode!r} is not one of {[None, *render_modes]}")
    if steps < 0:
        raise _refused_state(f"_steps {steps} is negative")
    # Every sum FirstEnv reaches lies within 2**55 (sum_bound): a larger one
    # is refused before float32 could overflow on it.
    if type(total) is not float or not (
        total.is_integer() and abs(total) <= 2.0**55 and float(np.float32(total)) == total
    ):
        raise _refused_state(f"_sum {total!r} is not a sum that FirstEnv can reach: those are float32 integers")
    low, high = reachable_sums(n, offset, steps)
    if not low <= total <= high:
        raise _refused_state(
            f"_sum {total!r} is not a sum that {steps} steps of the actions {offset} to {offset + n - 1} reach: "
            f"theirs run from {low!r} to {high!r}"
        )
    generator = state.get("_np_random")
    if generator is not None and not isinstance(generator, np.random.Generator):
        raise _refused_state(f"_np_random {generator!r} is not a numpy.random.Generator")
    seed = state.get("_np_random_seed")
    # -1: a generator set directly, whose seed Env does not know.
    if seed is not None and (type(seed) is not int or seed < -1):
        raise _refused_state(f"_np_random_seed {seed!r} is not a seed: a non-negative int, or -1")
    spec = state.get("spec")
    if spec is not None and not isinstance(spec, EnvSpec):
        raise _refused_state(f"spec {spec!r} is not a gymnasium EnvSpec")


def native_env_at(target: float) -> tevrin_envs.FirstEnv:
    """A new FirstEnv whose float32 sum is exactly ``target``.

    Every sum FirstEnv reaches is an integer that float32 holds, of magnitude
    at most 2**55. Below 2**31 one action gives it. Past that, steps of
    ±(2**31 - 1), which round to ±2**31, are exact multiples of 2**31 up to
    2**55; what remains is below 2**31 and a multiple of the target's float32
    spacing (at least 2**8 there), so it rounds to itself and lands exactly.
    """
    if not (float(target).is_integer() and float(np.float32(target)) == target and abs(target) <= 2**55):
        raise ValueError(f"{target!r} is not a sum that FirstEnv can reach")
    env = tevrin_envs.FirstEnv()
    goal = int(target)
    whole, rest = divmod(abs(goal), 2**31)
    step = env.step
    big = ACTION_MAX if goal > 0 else ACTION_MIN
    for _ in itertools.repeat(None, whole):
        step(big)
    if rest:
        step(rest if goal > 0 else -rest)
    if env.step(0)[0] != target:
        raise RuntimeError(f"FirstEnv was stepped to {target!r} but holds {env.step(0)[0]!r}")
    return env
