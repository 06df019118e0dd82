"""Gymnasium's toy-text environments on the native batch engine, each as a
Gymnasium ``Env`` and ``VectorEnv``: ``tevrin/FrozenLake-v1``,
``tevrin/FrozenLake8x8-v1``, ``tevrin/CliffWalking-v1``,
``tevrin/CliffWalkingSlippery-v1``, ``tevrin/Taxi-v3`` or ``tevrin/Taxi-v4``
(whichever the installed Gymnasium has) and ``tevrin/Blackjack-v1``.

    env = gymnasium.make("tevrin_gym:tevrin/FrozenLake-v1")
    observation, info = env.reset(seed=0)       # 0, {'prob': 1}: a Python int, as Gymnasium's
    envs = gymnasium.make_vec("tevrin_gym:tevrin/Taxi-v3", num_envs=512, vectorization_mode="vector_entry_point")

The front ends are written once over what each batch declares (its
``layout``: the spaces, the info fields and their types); an environment is
one row of ``TOY_TEXT_ENVIRONMENTS``: its batch class, the Gymnasium class it
reproduces (whose renderer draws its frames, handed the native state), how
that class reads an action, and the names of its state's fields.
"""

from __future__ import annotations

import copy
import importlib
import operator
from typing import Any, NamedTuple

import gymnasium
import numpy as np
import tevrin_toy_text
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

__all__ = [
    "TOY_TEXT_ENVIRONMENTS",
    "DeclaredEnv",
    "DeclaredVectorEnv",
    "ToyText",
    "gymnasium_space",
]

_TEXT = "gymnasium.envs.toy_text"


class ToyText(NamedTuple):
    """One toy-text environment: its batch class, the Gymnasium class it
    reproduces, how that class reads an action (``"table"``: as a key of its
    ``P[s]`` dict, so 2.0 is action 2; ``"space"``: ``action_space.contains``
    first), and what its renderer is handed of a lane's state."""

    batch_class: Any
    reference: str
    actions: str
    renderer_state: Any


def _walker_state(renderer: Any, state: np.ndarray) -> None:
    renderer.s = int(state[0])
    renderer.lastaction = None if state[1] < 0 else int(state[1])


def _taxi_state(renderer: Any, state: np.ndarray) -> None:
    _walker_state(renderer, state)
    renderer.fickle_step = bool(state[2])


def _blackjack_state(renderer: Any, state: np.ndarray) -> None:
    # A hand of the same sum and ace as the lane's: all that the renderer
    # reads of it (_get_obs), with the dealer's open card first.
    player_sum, _, player_ace, _, dealer_sum, _, _, dealer_first, suit, face = (int(v) for v in state)
    renderer.player = [1, player_sum - 1] if player_ace else [player_sum]
    renderer.dealer = [dealer_first, dealer_sum - dealer_first]
    renderer.dealer_top_card_suit = "CDHS"[suit]
    if dealer_first == 1:
        renderer.dealer_top_card_value_str = "A"
    elif dealer_first == 10:
        renderer.dealer_top_card_value_str = "JQK"[face]
    else:
        renderer.dealer_top_card_value_str = str(dealer_first)


TOY_TEXT_ENVIRONMENTS = {
    "FrozenLake": ToyText(
        tevrin_toy_text.FrozenLakeBatch, f"{_TEXT}.frozen_lake:FrozenLakeEnv", "table", _walker_state
    ),
    "CliffWalking": ToyText(
        tevrin_toy_text.CliffWalkingBatch, f"{_TEXT}.cliffwalking:CliffWalkingEnv", "table", _walker_state
    ),
    "TaxiV3": ToyText(tevrin_toy_text.TaxiV3Batch, f"{_TEXT}.taxi:TaxiEnv", "table", _taxi_state),
    "TaxiV4": ToyText(tevrin_toy_text.TaxiV4Batch, f"{_TEXT}.taxi:TaxiEnv", "table", _taxi_state),
    "Blackjack": ToyText(tevrin_toy_text.BlackjackBatch, f"{_TEXT}.blackjack:BlackjackEnv", "space", _blackjack_state),
}


# ---- spaces -----------------------------------------------------------------


def gymnasium_space(node: tuple[Any, ...]) -> spaces.Space[Any]:
    """The Gymnasium space of one declared space (a batch's
    ``layout["observation_space"]``)."""
    kind = node[0]
    if kind == "Discrete":
        return spaces.Discrete(node[1], start=node[2])
    if kind == "Box":
        _, shape, dtype, low, high = node
        return spaces.Box(
            np.array(low, dtype=dtype).reshape(shape), np.array(high, dtype=dtype).reshape(shape), dtype=dtype
        )
    if kind == "MultiDiscrete":
        _, nvec, dtype, shape = node
        return spaces.MultiDiscrete(np.array(nvec, dtype=dtype).reshape(shape), dtype=dtype)
    if kind == "MultiBinary":
        return spaces.MultiBinary(node[1])
    if kind == "Tuple":
        return spaces.Tuple(tuple(gymnasium_space(child) for child in node[1]))
    if kind == "Dict":
        return spaces.Dict({key: gymnasium_space(child) for key, child in node[1]})
    raise ValueError(f"no Gymnasium space for {kind!r}")


def _leaf_width(space: spaces.Space[Any]) -> int:
    if isinstance(space, spaces.Discrete):
        return 1
    return int(np.prod(space.shape))  # type: ignore[arg-type]


def _single_value(space: spaces.Space[Any], row: np.ndarray, at: int) -> tuple[Any, int]:
    """One environment's observation from its row, as the reference returns
    it: a Python int for a Discrete, a tuple for a Tuple, arrays of the leaf
    dtype; and where the next leaf starts."""
    if isinstance(space, spaces.Tuple):
        values = []
        for child in space.spaces:
            value, at = _single_value(child, row, at)
            values.append(value)
        return tuple(values), at
    if isinstance(space, spaces.Dict):
        out = {}
        for key, child in space.spaces.items():
            out[key], at = _single_value(child, row, at)
        return out, at
    if isinstance(space, spaces.Discrete):
        return int(row[at]), at + 1
    width = _leaf_width(space)
    return row[at : at + width].astype(space.dtype).reshape(space.shape), at + width  # type: ignore[arg-type]


def _batch_value(space: spaces.Space[Any], rows: np.ndarray, at: int) -> tuple[Any, int]:
    """The observations of every environment, as SyncVectorEnv batches them:
    one array per leaf, in the leaf's dtype."""
    if isinstance(space, spaces.Tuple):
        values = []
        for child in space.spaces:
            value, at = _batch_value(child, rows, at)
            values.append(value)
        return tuple(values), at
    if isinstance(space, spaces.Dict):
        out = {}
        for key, child in space.spaces.items():
            out[key], at = _batch_value(child, rows, at)
        return out, at
    if isinstance(space, spaces.Discrete):
        return rows[:, at].astype(space.dtype), at + 1
    width = _leaf_width(space)
    shape = (rows.shape[0], *space.shape)  # type: ignore[misc]
    return rows[:, at : at + width].astype(space.dtype).reshape(shape), at + width


# ---- infos --------------------------------------------------------------------

_DTYPES = {"int": np.int64, "float": np.float64}


def _lane_info(fields: tuple[Any, ...], row: np.ndarray) -> dict[str, Any]:
    info: dict[str, Any] = {}
    at = 0
    for name, kind, width, dtype in fields:
        if kind == "array":
            info[name] = row[at : at + width].astype(dtype)
            at += width
            continue
        if kind == "int":
            info[name] = int(row[at])
        elif kind == "float":
            info[name] = float(row[at])
        at += 1
    return info


def _reward_type_at(fields: tuple[Any, ...]) -> int | None:
    at = 0
    for _, kind, width, _ in fields:
        if kind == "reward_type":
            return at
        at += width if kind == "array" else 1
    return None


def _gather_infos(
    layout: dict[str, Any], rows: np.ndarray, has: np.ndarray, reset: np.ndarray, infos: dict[str, Any]
) -> dict[str, Any]:
    """SyncVectorEnv's ``_add_info`` over the lanes ``has`` marks, in lane
    order: a lane that ``reset`` marks gives its reset's info, the others
    their step's. An entry's array takes the type of the first lane that has
    it (a reset's int prob makes the column int64, as SyncVectorEnv makes
    it), and every later lane's value is cast into it."""
    lanes = np.flatnonzero(has)
    if lanes.size == 0:
        return infos
    first = lanes[0]
    fields = layout["reset_info"] if reset[first] else layout["info"]
    at = 0
    for name, kind, width, dtype in fields:
        columns = width if kind == "array" else 1
        if kind != "reward_type":
            values = rows[:, at : at + columns]
            if kind == "array":
                array = np.zeros((rows.shape[0], width), dtype=dtype)
                array[lanes] = values[lanes]
            else:
                array = np.zeros(rows.shape[0], dtype=_DTYPES[kind])
                array[lanes] = values[lanes, 0]
            infos[name] = array
            infos[f"_{name}"] = has.copy()
        at += columns
    return infos


def _reference_class(reference: str) -> Any:
    module, _, name = reference.partition(":")
    return getattr(importlib.import_module(module), name)


_INITIAL: dict[str, dict[str, Any]] = {}


def _initial_values(reference: str) -> dict[str, Any]:
    """What the reference env's __init__ sets of what its lanes hold (Taxi's
    lastaction from Gymnasium 1.3 on): answered before the first reset, as
    Gymnasium's env answers it; the rest is missing until then."""
    if reference not in _INITIAL:
        _INITIAL[reference] = dict(vars(_reference_class(reference)()))
    return _INITIAL[reference]


def _native_keywords(name: str, make_keywords: dict[str, Any]) -> dict[str, Any]:
    """The make keywords the batch takes: FrozenLake's random map, which
    Gymnasium draws where desc and map_name are both None, drawn by
    Gymnasium's own generate_random_map and handed over as the map."""
    native = dict(make_keywords)
    if name == "FrozenLake" and native.get("desc") is None and "map_name" in native and native["map_name"] is None:
        from gymnasium.envs.toy_text.frozen_lake import generate_random_map

        native["desc"] = generate_random_map()
    return native


_KEYS: dict[int, dict[int, int]] = {}


# ---- what user code reads and writes on Gymnasium's toy-text envs -------------
#
# What the lanes hold, by environment (read from a lane when asked, written
# into it, checked first: a value no lane can hold is refused before it
# reaches one); the rest of the reference's attributes (P, desc, nrow,
# initial_state_distrib, encode...) are Gymnasium's own, of an instance of
# its class made with the same keywords on first use.
TOY_ENGINE_NAMES = {
    "FrozenLake": ("s", "lastaction"),
    "CliffWalking": ("s", "lastaction"),
    "TaxiV3": ("s", "lastaction", "fickle_step"),
    "TaxiV4": ("s", "lastaction", "fickle_step"),
    "Blackjack": ("player", "dealer", "dealer_top_card_suit", "dealer_top_card_value_str", "_get_obs"),
}
_SUITS = "CDHS"
_TOP_CARD = ("dealer_top_card_suit", "dealer_top_card_value_str")
_DEALER_MOST = 26
_FACES = "JQK"


class ToyLanes:
    """The engine-held attributes of a toy-text batch's lanes, read and
    written per lane in the types Gymnasium's environment gives them."""

    def __init__(self, batch: Any, name: str, states: int, actions: int, table: Any = None) -> None:
        self._batch = batch
        self._name = name
        self._states = states
        self._actions = actions
        # What a step leaves in s: P's next state, an int or a NumPy int
        # (CliffWalking's np.ravel_multi_index) as the table holds it.
        self._stepped_type = type(table[0][0][0][1]) if table else int
        self._state_size = len(batch.lane_state(0))
        self._header = len(batch.get_state()) - batch.num_envs * (self._state_size + 5)
        self._elapsed = np.asarray(batch.elapsed_steps)

    def values(self, lane: int) -> np.ndarray:
        return np.frombuffer(self._batch.lane_state(lane), dtype=np.int64).copy()

    def since_reset(self, lane: int) -> bool:
        return int(self._elapsed[lane]) == 0

    def read(self, lane: int, name: str, last_action: Any = None) -> Any:
        """``name`` of lane ``lane``: ``last_action`` is the action object
        its last step was given, where the front end knows it."""
        v = self.values(lane)
        if name == "s":
            # reset()'s categorical_sample gives a NumPy int, a step P's int.
            return np.int64(v[0]) if self.since_reset(lane) else self._stepped_type(v[0])
        if name == "lastaction":
            if v[1] < 0:
                return None
            return np.int64(v[1]) if last_action is None else last_action
        if name == "fickle_step":
            return bool(v[2])
        if name == "dealer_top_card_suit":
            return np.str_(_SUITS[v[8]])
        if name == "dealer_top_card_value_str":
            first, face = int(v[7]), int(v[9])
            if first == 1:
                return "A"
            return np.str_(_FACES[face]) if first == 10 else str(first)
        hand = v[0:4] if name == "player" else v[4:8]
        total, cards, _, first = (int(x) for x in hand)
        if cards > 2:
            raise AttributeError(
                f"the engine's Blackjack keeps a hand's sum, first card, ace and count of cards, not each card: "
                f"its {name}'s hand of {cards} cards cannot be listed (a hand of two can)"
            )
        return [first, total - first] if cards == 2 else [first]

    def pieces(self, name: str, value: Any, lane: int) -> list[tuple[int, bytes]]:
        """A written value as the pieces of a lane's State it sets, refused
        in Python where no lane can hold it."""
        if name == "s":
            state = _whole_number(value, "s")
            if not 0 <= state < self._states:
                raise ValueError(f"s must be one of the {self._states} states, 0 to {self._states - 1}, got {value!r}")
            return [(0, np.int64(state).tobytes())]
        if name == "lastaction":
            action = -1 if value is None else _whole_number(value, "lastaction")
            if not -1 <= action < self._actions:
                raise ValueError(f"lastaction must be None or one of the {self._actions} actions, got {value!r}")
            return [(8, np.int64(action).tobytes())]
        if name == "fickle_step":
            return [(16, np.int64(1 if value else 0).tobytes())]
        if name in ("player", "dealer"):
            cards = [_whole_number(card, f"a card of {name}") for card in value]
            if len(cards) < 2 or not all(1 <= card <= 10 for card in cards):
                raise ValueError(f"{name} must be a list of two cards or more, each 1 to 10, got {value!r}")
            hand = [sum(cards), len(cards), 1 if 1 in cards else 0, cards[0]]
            if name == "player":
                return [(0, np.array(hand, dtype=np.int64).tobytes())]
            if hand[0] > _DEALER_MOST:
                raise ValueError(
                    f"dealer's cards sum to {_DEALER_MOST} at most (the dealer draws below 17 only), got {value!r}"
                )
            # The face the renderer shows of an open ten (a J, Q or K), -1 for
            # any other card.
            face = int(self.values(lane)[9])
            face = max(face, 0) if cards[0] == 10 else -1
            return [(32, np.array(hand, dtype=np.int64).tobytes()), (72, np.int64(face).tobytes())]
        if name == "dealer_top_card_suit":
            if value not in tuple(_SUITS):
                raise ValueError(f"dealer_top_card_suit must be one of 'C', 'D', 'H', 'S', got {value!r}")
            return [(64, np.int64(_SUITS.index(value)).tobytes())]
        # dealer_top_card_value_str: what the renderer shows of the dealer's
        # first card, which the lane holds; a face only for a ten.
        first = int(self.values(lane)[7])
        shown = "A" if first == 1 else (None if first == 10 else str(first))
        if first == 10 and value in tuple(_FACES):
            return [(72, np.int64(_FACES.index(value)).tobytes())]
        if value != shown:
            raise ValueError(
                f"dealer_top_card_value_str shows the dealer's first card, {first}: "
                f"{'J, Q or K' if first == 10 else repr(shown)}, got {value!r}"
            )
        return []

    def write(self, pieces: dict[int, list[tuple[int, bytes]]]) -> None:
        """Each lane's pieces of State, in one set_state of the batch (which
        checks what it loads, and observes every lane anew)."""
        if not any(pieces.values()):
            return
        whole = bytearray(self._batch.get_state())
        for lane, parts in pieces.items():
            at = self._header + lane * self._state_size
            for offset, data in parts:
                whole[at + offset : at + offset + len(data)] = data
        self._batch.set_state(bytes(whole))


def _whole_number(value: Any, name: str) -> int:
    # What P[s] finds as a key: an int, or a float of a whole number (2.0).
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        return int(value)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, got {value!r}") from None


_TOY_ATTRIBUTE_NAMES: dict[str, tuple[str, ...]] = {}


def toy_attribute_names(name: str, make: Any) -> tuple[str, ...]:
    """The names of the reference's constants and methods (beyond
    gymnasium.Env's, less what the lanes hold and the front ends answer)."""
    known = _TOY_ATTRIBUTE_NAMES.get(name)
    if known is None:
        instance = make()
        names = (set(vars(instance)) | set(dir(type(instance)))) - set(dir(gymnasium.Env))
        names -= {"action_space", "observation_space", "spec", "render_mode", "metadata", "_np_random"}
        names -= {"_np_random_seed", *TOY_ENGINE_NAMES[name]}
        known = _TOY_ATTRIBUTE_NAMES[name] = tuple(sorted(n for n in names if not n.startswith("__")))
    return known


class DeclaredEnv(gymnasium.Env[Any, Any]):
    """One environment of a batch that declares its spaces (a batch of one).
    Subclasses name the row (``declared_env_class``)."""

    row: ToyText
    name: str

    def __init__(self, render_mode: str | None = None, **make_keywords: Any) -> None:
        reference = _reference_class(self.row.reference)
        self.metadata = dict(reference.metadata)
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode {render_mode!r} is not one of {[None, *self.metadata['render_modes']]}")
        self.render_mode = render_mode
        self._make_keywords = _native_keywords(self.name, make_keywords)
        self._batch = self.row.batch_class(1, autoreset="never", num_threads=1, **self._make_keywords)
        layout = self._batch.layout
        self._layout = layout
        self.observation_space = gymnasium_space(layout["observation_space"])
        self.action_space = gymnasium_space(layout["action_space"])
        self._observation = np.asarray(self._batch.observations)[0]
        self._rewards = np.asarray(self._batch.rewards)
        self._terminations = np.asarray(self._batch.terminations)
        self._info_row = np.asarray(self._batch.infos)[0] if len(layout["info"]) else np.zeros(0)
        self._reward_type_at = _reward_type_at(layout["info"])
        self._reward_type = int if self._batch.description["reward_type"] == "int" else float
        self._action = np.zeros(1, dtype=np.int64)
        self._n = int(self.action_space.n)  # type: ignore[attr-defined]
        self._keys = _KEYS.setdefault(self._n, {k: k for k in range(self._n)})
        self._generator: Any = None
        self._reset_yet = False
        self._renderer: Any = None
        self._last_given: Any = None
        if "_constants_installed" not in type(self).__dict__:
            _install_constants(type(self))

    def _action_index(self, action: Any) -> int:
        if self.row.actions == "table":
            # As the reference's self.P[self.s][a] looks it up.
            return self._keys[action]
        assert self.action_space.contains(action)
        return int(action)

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
        super().reset(seed=seed)
        generator = self.np_random
        if generator is not self._generator:
            self._batch.set_generators([generator])
            self._generator = generator
        self._batch.reset()
        self._reset_yet = True
        if self._renderer is not None and hasattr(self._renderer, "taxi_orientation"):
            self._renderer.taxi_orientation = 0
        if self.render_mode == "human":
            self.render()
        observation, _ = _single_value(self.observation_space, self._observation, 0)
        return observation, _lane_info(self._layout["reset_info"], self._info_row)

    def step(self, action: Any) -> tuple[Any, Any, bool, bool, dict[str, Any]]:
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        self._action[0] = self._action_index(action)
        self._batch.step(self._action)
        self._last_given = action
        reward: Any = self._rewards[0]
        if self._reward_type_at is not None:
            reward = int(reward) if self._info_row[self._reward_type_at] else float(reward)
        else:
            reward = self._reward_type(reward)
        if self.render_mode == "human":
            self.render()
        observation, _ = _single_value(self.observation_space, self._observation, 0)
        info = _lane_info(self._layout["info"], self._info_row)
        return observation, reward, bool(self._terminations[0]), False, info

    def render(self) -> Any:
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode. "
                "You can specify the render_mode at initialization, "
                f'e.g. gym.make("{self.spec.id if self.spec else self.name}", render_mode="rgb_array")'
            )
            return None
        if self._renderer is None:
            self._renderer = _reference_class(self.row.reference)(render_mode=self.render_mode, **self._make_keywords)
        state = np.frombuffer(self._batch.lane_state(0), dtype=np.int64)
        self.row.renderer_state(self._renderer, state)
        return self._renderer.render()

    def close(self) -> None:
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None

    # ---- what user code reads and writes on Gymnasium's environment --------

    def _reference_instance(self) -> Any:
        """Gymnasium's own environment of this class, keywords and render
        mode: the renderer, and the holder of the constants it answers."""
        if self._renderer is None:
            self._renderer = _reference_class(self.row.reference)(render_mode=self.render_mode, **self._make_keywords)
        return self._renderer

    def _toy_lanes(self) -> ToyLanes:
        lanes: ToyLanes | None = self.__dict__.get("_lanes")
        if lanes is None:
            table = getattr(self._reference_instance(), "P", None)
            lanes = ToyLanes(self._batch, self.name, _state_count(self.observation_space), self._n, table)
            self._lanes = lanes
        return lanes

    # A value written is the environment's own until the next step or reset,
    # as on Gymnasium's env (a list of cards changed in place included): the
    # swap of step and reset for this instance clears it, so that a step
    # costs nothing more while nothing is held.
    def _read_engine(self, name: str) -> Any:
        hands = self.__dict__.get("_hands")
        if hands is not None and name in hands:
            return hands[name]
        held = self.__dict__.get("_held")
        if held is not None and name in held:
            return held[name]
        kept = self.__dict__.get("_kept")
        if kept is not None and name in kept:
            return kept[name]
        if not self._reset_yet and name != "fickle_step":
            initial = _initial_values(self.row.reference)
            if name in initial:
                return initial[name]
            raise AttributeError(f"'{_reference_class(self.row.reference).__name__}' object has no attribute '{name}'")
        if name == "_get_obs":
            self._flush_held()
            return lambda: _single_value(self.observation_space, self._observation, 0)[0]
        value = self._toy_lanes().read(0, name, self._last_given)
        if isinstance(value, list):
            if self._track_hands():
                return self._hands[name]
            self._hold(name, value)
        return value

    # Blackjack's hands, once read or written, are Gymnasium's own lists from
    # then on, as the lanes cannot list a hand of more than two cards: each
    # step is Gymnasium's own, of its env instance holding these lists and
    # drawing from this environment's generator (the lane's), and its
    # outcome goes into the lane; each reset lists the two hands it dealt.
    def _track_hands(self) -> bool:
        if "_hands" in self.__dict__:
            return True
        lanes = self._toy_lanes()
        try:
            hands = {n: self.__dict__.get("_held", {}).get(n) or lanes.read(0, n) for n in ("player", "dealer")}
        except AttributeError:
            return False  # a longer hand, dealt before: listed from the next reset on
        self._hands = hands
        self.__dict__.get("_held", {}).pop("player", None)
        self.__dict__.get("_held", {}).pop("dealer", None)
        self._hold_until_reset()
        return True

    def _step_tracked(self, action: Any) -> tuple[Any, Any, bool, bool, dict[str, Any]]:
        self._flush_held()
        self.__dict__.pop("_held", None)
        self._action_index(action)
        reference = self._reference_instance()
        reference.player, reference.dealer = self._hands["player"], self._hands["dealer"]
        reference._np_random = self.np_random
        mode = reference.render_mode
        reference.render_mode = None  # drawn below, once
        try:
            observation, reward, terminated, truncated, info = reference.step(action)
        finally:
            reference.render_mode = mode
        self._hands = {"player": reference.player, "dealer": reference.dealer}
        self._flush_held()
        if self.render_mode == "human":
            self.render()
        return observation, reward, terminated, truncated, info

    def _write_engine(self, name: str, value: Any) -> None:
        if name == "_get_obs":
            raise AttributeError("_get_obs is a method of Gymnasium's Blackjack: it cannot be set")
        if name in _TOP_CARD:
            # What Gymnasium's reset chose to draw the dealer's open card
            # with: its own attributes, read by the renderer alone, until
            # the next reset.
            self._keep_top_card()
            self._kept[name] = value
            return
        if name == "dealer":
            self._keep_top_card()
        self._flush_held()
        lanes = self._toy_lanes()
        lanes.write({0: lanes.pieces(name, value, 0)})
        if name == "lastaction":
            self._last_given = value
        if name in ("player", "dealer") and self._track_hands():
            self._hands[name] = value
            return
        self._hold(name, value)

    def _keep_top_card(self) -> None:
        if "_kept" not in self.__dict__:
            self._kept = {n: self._read_engine(n) for n in _TOP_CARD}
            self._hold_until_reset()

    def _hold_until_reset(self) -> None:
        if "reset" not in self.__dict__:
            self.step = self._step_held  # type: ignore[method-assign]
            self.reset = self._reset_held  # type: ignore[method-assign]

    def _hold(self, name: str, value: Any) -> None:
        self.__dict__.setdefault("_held", {})[name] = value
        if "step" not in self.__dict__:
            self.step = self._step_held  # type: ignore[method-assign]
            self.reset = self._reset_held  # type: ignore[method-assign]

    def _flush_held(self) -> None:
        # The hands held as lists (changed in place, perhaps) into the lane.
        hands = {**self.__dict__.get("_held", {}), **self.__dict__.get("_hands", {})}
        if "player" in hands or "dealer" in hands:
            lanes = self._toy_lanes()
            lanes.write(
                {0: [piece for n in ("player", "dealer") if n in hands for piece in lanes.pieces(n, hands[n], 0)]}
            )

    def _drop_held(self) -> None:
        self.__dict__.pop("_held", None)
        if "_kept" not in self.__dict__ and "_hands" not in self.__dict__:
            self.__dict__.pop("step", None)
            self.__dict__.pop("reset", None)

    def _step_held(self, action: Any) -> tuple[Any, Any, bool, bool, dict[str, Any]]:
        if "_hands" in self.__dict__:
            return self._step_tracked(action)
        self._flush_held()
        self._drop_held()
        return type(self).step(self, action)

    def _reset_held(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Any, dict[str, Any]]:
        self.__dict__.pop("_kept", None)
        tracked = self.__dict__.pop("_hands", None) is not None
        self._drop_held()
        result = type(self).reset(self, seed=seed, options=options)
        if tracked:
            lanes = self._toy_lanes()
            self._hands = {n: lanes.read(0, n) for n in ("player", "dealer")}
            self._hold_until_reset()
        return result

    def __copy__(self) -> DeclaredEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
        self._flush_held()
        return {
            "render_mode": self.render_mode,
            "make_keywords": self._make_keywords,
            "state": self._batch.get_state(),
            "np_random": self._np_random,
            "np_random_seed": self._np_random_seed,
            "reset_yet": self._reset_yet,
            "last_given": self._last_given,
            "spec": self.spec,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        DeclaredEnv.__init__(self, state["render_mode"], **state["make_keywords"])
        self._batch.set_state(state["state"])
        self._np_random = state["np_random"]
        self._np_random_seed = state["np_random_seed"]
        if self._np_random is not None:
            self._batch.set_generators([self._np_random])
            self._generator = self._np_random
        self._reset_yet = state["reset_yet"]
        self._last_given = state.get("last_given")
        self.spec = state["spec"]

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"


_ENGINE_MODES = {
    AutoresetMode.NEXT_STEP: "next_step",
    AutoresetMode.SAME_STEP: "same_step",
    AutoresetMode.DISABLED: "disabled",
}


class DeclaredVectorEnv(gymnasium.vector.VectorEnv[Any, Any, Any]):
    """``num_envs`` environments of a batch that declares its spaces, stepped
    together; answers what SyncVectorEnv over Gymnasium's own environment
    answers in each autoreset mode, ``reset_mask`` included."""

    row: ToyText
    name: str

    def __init__(
        self,
        num_envs: int = 1,
        *,
        max_episode_steps: int | None = None,
        render_mode: str | None = None,
        autoreset_mode: Any = None,
        copy: bool = True,
        num_threads: int | None = None,
        **make_keywords: Any,
    ) -> None:
        super().__init__()
        self.num_envs = operator.index(num_envs)
        if self.num_envs < 1:
            raise ValueError(f"num_envs must be at least 1, got {self.num_envs}")
        reference = _reference_class(self.row.reference)
        if render_mode is not None and render_mode not in reference.metadata["render_modes"]:
            raise ValueError(f"render_mode {render_mode!r} is not one of {[None, *reference.metadata['render_modes']]}")
        mode = AutoresetMode.NEXT_STEP if autoreset_mode is None else AutoresetMode(autoreset_mode)
        limit = 0 if max_episode_steps is None else operator.index(max_episode_steps)
        self._make_keywords = _native_keywords(self.name, make_keywords)
        self._batch = self.row.batch_class(
            self.num_envs,
            max_episode_steps=limit,
            autoreset=_ENGINE_MODES[mode],
            num_threads=num_threads,
            **self._make_keywords,
        )
        self._settings = {
            "max_episode_steps": max_episode_steps,
            "render_mode": render_mode,
            "autoreset_mode": mode,
            "copy": copy,
            "num_threads": num_threads,
            **self._make_keywords,
        }
        layout = self._batch.layout
        self._layout = layout
        self.single_observation_space = gymnasium_space(layout["observation_space"])
        self.single_action_space = gymnasium_space(layout["action_space"])
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.metadata = {**reference.metadata, "autoreset_mode": mode}
        self.render_mode = render_mode
        self.autoreset_mode = mode
        self.copy = copy
        self.max_episode_steps = max_episode_steps
        batch = self._batch
        self._observations = np.asarray(batch.observations)
        self._final_observations = np.asarray(batch.final_observations)
        self._rewards = np.asarray(batch.rewards)
        self._terminations = np.asarray(batch.terminations)
        self._truncations = np.asarray(batch.truncations)
        self._ended = np.asarray(batch.ended)
        has_infos = len(layout["info"]) > 0
        self._infos = np.asarray(batch.infos) if has_infos else np.zeros((self.num_envs, 0))
        self._final_infos = np.asarray(batch.final_infos) if has_infos else np.zeros((self.num_envs, 0))
        self._seeds: list[int | None] = [None] * self.num_envs
        self._reset_yet = False
        self._renderers: list[Any] | None = None

    def _observe(self, rows: np.ndarray) -> Any:
        return _batch_value(self.single_observation_space, rows, 0)[0]

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[Any, dict[str, Any]]:
        from tevrin_gym.engine_vector import lane_seeds

        seeds = lane_seeds(seed, self.num_envs)
        mask = None
        if options is not None and "reset_mask" in options:
            mask = options["reset_mask"]
            if not isinstance(mask, np.ndarray) or mask.shape != (self.num_envs,) or mask.dtype != np.bool_:
                raise ValueError(
                    f"options['reset_mask'] must be a numpy bool array of shape ({self.num_envs},), got {mask!r}"
                )
            if not self._reset_yet:
                mask = None
        generators: list[Any] = []
        current = self._batch.generators
        for i, (lane_seed, generator) in enumerate(zip(seeds, current, strict=True)):
            if (mask is None or mask[i]) and (lane_seed is not None or generator is None):
                made, self._seeds[i] = seeding.np_random(lane_seed)
                generators.append(made)
            else:
                generators.append(None)
        self._batch.set_generators(generators)
        self._batch.reset(mask)
        self._reset_yet = True
        everyone = np.ones(self.num_envs, dtype=bool)
        reset = everyone if mask is None else mask
        infos = _gather_infos(self._layout, self._infos, reset, everyone, {})
        observations = self._observe(self._observations)
        return observations, infos

    def _as_actions(self, actions: Any) -> np.ndarray:
        batch = np.asarray(actions)
        if batch.dtype == np.bool_ and self.row.actions == "table":
            return batch.astype(np.int64)
        if batch.dtype.kind == "f" and self.row.actions == "table":
            # The reference's P[s] dict takes 2.0 for 2; anything else is
            # refused by the engine in its words.
            if np.all(np.isfinite(batch)) and np.all(batch == np.trunc(batch)):
                batch = batch.astype(np.int64)
        return batch

    def step(self, actions: Any) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        if not self._reset_yet:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        resetting = self._ended.astype(bool) if self.autoreset_mode == AutoresetMode.NEXT_STEP else None
        ended = self._batch.step(self._as_actions(actions))
        infos: dict[str, Any] = {}
        everyone = np.ones(self.num_envs, dtype=bool)
        if resetting is not None:
            infos = _gather_infos(self._layout, self._infos, everyone, resetting, infos)
        elif self.autoreset_mode == AutoresetMode.SAME_STEP and ended:
            done = self._terminations | self._truncations
            final_obs = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(done):
                final_obs[i] = _single_value(self.single_observation_space, self._final_observations[i], 0)[0]
            nobody = np.zeros(self.num_envs, dtype=bool)
            final_info = _gather_infos(self._layout, self._final_infos, done, nobody, {})
            # SyncVectorEnv adds a done lane's final_obs and final_info before
            # its reset's info, and the other lanes' step infos in lane order.
            infos = _ordered_same_step(self._layout, self._infos, done, final_obs, final_info)
        else:
            infos = _gather_infos(self._layout, self._infos, everyone, np.zeros(self.num_envs, dtype=bool), infos)
        observations = self._observe(self._observations)
        return observations, self._rewards.copy(), self._terminations.copy(), self._truncations.copy(), infos

    def render(self) -> tuple[Any, ...] | None:
        if self.render_mode is None:
            return (None,) * self.num_envs
        if self._renderers is None:
            reference = _reference_class(self.row.reference)
            self._renderers = [
                reference(render_mode=self.render_mode, **self._make_keywords) for _ in range(self.num_envs)
            ]
        frames = []
        for i, renderer in enumerate(self._renderers):
            self.row.renderer_state(renderer, np.frombuffer(self._batch.lane_state(i), dtype=np.int64))
            frames.append(renderer.render())
        return tuple(frames)

    @property
    def np_random(self) -> tuple[np.random.Generator, ...]:  # type: ignore[override]
        return tuple(self._batch.generators)

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """``name`` of each environment, as SyncVectorEnv's ``get_attr``
        gives it (a method's result where ``name`` is a method): what each
        lane holds (``s``, ``lastaction``, Blackjack's hands...), the
        constants of Gymnasium's env (``P``, ``desc``...)."""
        return self.call(name)

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """``name`` of each environment, called with ``args`` and ``kwargs``
        where it is callable, as SyncVectorEnv's ``call``."""
        return tuple(
            value(*args, **kwargs) if callable(value) and not isinstance(value, np.random.Generator) else value
            for value in self._lane_answers(name)
        )

    def set_attr(self, name: str, values: Any) -> None:
        """Sets what the lanes hold (``s``, ``lastaction``...; one value for
        all, or a list or tuple of one each), as SyncVectorEnv's
        ``set_attr``; each value checked before it reaches a lane."""
        if not isinstance(values, (list, tuple)):
            values = [values for _ in range(self.num_envs)]
        if len(values) != self.num_envs:
            raise ValueError(
                "Values must be a list or tuple with length equal to the number of environments. "
                f"Got `{len(values)}` values for {self.num_envs} environments."
            )
        engine_names = TOY_ENGINE_NAMES[self.name]
        if name not in engine_names or name == "_get_obs":
            if name in toy_attribute_names(self.name, _reference_class(self.row.reference)):
                raise AttributeError(f"{name} is a constant of the engine's {self.name}: it cannot be set")
            raise AttributeError(
                f"{type(self).__name__}'s environments are lanes of one native batch: of their attributes "
                f"{', '.join(n for n in engine_names if n != '_get_obs')} can be set, not {name!r}"
            )
        lanes = self._toy_lanes()
        lanes.write({lane: lanes.pieces(name, value, lane) for lane, value in enumerate(values)})

    def _toy_lanes(self) -> ToyLanes:
        lanes: ToyLanes | None = self.__dict__.get("_lanes")
        if lanes is None:
            states = _state_count(self.single_observation_space)
            table = getattr(self._attribute_reference(), "P", None)
            actions = int(self.single_action_space.n)  # type: ignore[attr-defined]
            lanes = ToyLanes(self._batch, self.name, states, actions, table)
            self._lanes = lanes
        return lanes

    def _attribute_reference(self) -> Any:
        reference = self.__dict__.get("_reference")
        if reference is None:
            reference = self._reference = _reference_class(self.row.reference)(**self._make_keywords)
        return reference

    def _lane_answers(self, name: str) -> list[Any]:
        n = self.num_envs
        if name == "np_random":
            return list(self._batch.generators)
        if name == "np_random_seed":
            return [-1 if s is None else s for s in self._seeds]
        if name in ("action_space", "observation_space"):
            return [getattr(self, f"single_{name}")] * n
        if name == "_elapsed_steps" and self.max_episode_steps is not None:  # each environment's TimeLimit
            if not self._reset_yet:
                return [None] * n
            return [int(steps) for steps in np.asarray(self._batch.elapsed_steps)]
        if name == "_max_episode_steps" and self.max_episode_steps is not None:
            return [self.max_episode_steps] * n
        if name == "render_mode":
            return [self.render_mode] * n
        if name in TOY_ENGINE_NAMES[self.name]:
            if name == "_get_obs":
                rows = [self._observations[lane] for lane in range(n)]
                return [lambda row=row: _single_value(self.single_observation_space, row, 0)[0] for row in rows]
            if not self._reset_yet and name != "fickle_step":
                initial = _initial_values(self.row.reference)
                if name in initial:
                    return [initial[name]] * n
                reference_name = _reference_class(self.row.reference).__name__
                raise AttributeError(f"'{reference_name}' object has no attribute '{name}'")
            lanes = self._toy_lanes()
            return [lanes.read(lane, name) for lane in range(n)]
        if name in toy_attribute_names(self.name, _reference_class(self.row.reference)):
            return [getattr(self._attribute_reference(), name)] * n
        return [getattr(self, name)] * n

    def close_extras(self, **kwargs: Any) -> None:
        for renderer in self._renderers or ():
            renderer.close()
        self._renderers = None

    def __copy__(self) -> DeclaredVectorEnv:
        return copy.deepcopy(self)

    def __getstate__(self) -> dict[str, Any]:
        return {
            "num_envs": self.num_envs,
            "settings": self._settings,
            "state": self._batch.get_state(),
            "generators": self._batch.generators,
            "seeds": self._seeds,
            "reset_yet": self._reset_yet,
            "spec": self.spec,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        DeclaredVectorEnv.__init__(self, state["num_envs"], **state["settings"])
        self._batch.set_state(state["state"])
        if all(g is not None for g in state["generators"]):
            self._batch.set_generators(list(state["generators"]))
        self._seeds = list(state["seeds"])
        self._reset_yet = state["reset_yet"]
        self.spec = state["spec"]

    def __repr__(self) -> str:
        return f"{type(self).__name__}(num_envs={self.num_envs}, autoreset_mode={self.autoreset_mode})"


def _ordered_same_step(
    layout: dict[str, Any], rows: np.ndarray, done: np.ndarray, final_obs: np.ndarray, final_info: dict[str, Any]
) -> dict[str, Any]:
    everyone = np.ones(rows.shape[0], dtype=bool)
    infos = {"final_obs": final_obs, "_final_obs": done.copy(), "final_info": final_info, "_final_info": done.copy()}
    return _gather_infos(layout, rows, everyone, done, infos)


def _state_count(space: spaces.Space[Any]) -> int:
    return int(space.n) if isinstance(space, spaces.Discrete) else 0


def _engine_property(name: str) -> property:
    def read(self: Any) -> Any:
        return self._read_engine(name)

    def write(self: Any, value: Any) -> None:
        self._write_engine(name, value)

    return property(read, write, doc=f"Gymnasium's {name}, which the lane holds.")


def _reference_property(name: str, env_name: str) -> property:
    def read(self: Any) -> Any:
        return getattr(self._reference_instance(), name)

    def write(self: Any, value: Any) -> None:
        raise AttributeError(
            f"{name} is a constant of the engine's {env_name}, made from its make keywords: it cannot be set "
            f"(what the lanes hold, {', '.join(TOY_ENGINE_NAMES[env_name])}, can)"
        )

    return property(read, write, doc=f"Gymnasium's {env_name} {name}.")


def declared_env_class(name: str, module: str = "tevrin_gym.toy_text") -> type[DeclaredEnv]:
    """The Gymnasium ``Env`` class of one row."""
    row = TOY_TEXT_ENVIRONMENTS[name]
    reference = _reference_class(row.reference)
    metadata = dict(reference.metadata)
    namespace: dict[str, Any] = {"row": row, "name": name, "metadata": metadata, "__module__": module}
    for attribute in TOY_ENGINE_NAMES[name]:
        namespace[attribute] = _engine_property(attribute)
    return type(f"{name}Env", (DeclaredEnv,), namespace)


def _install_constants(cls: type[DeclaredEnv]) -> None:
    """Gives the class a property for each constant and method of Gymnasium's
    class (found on a default instance of it, made once, at the first
    make of the class rather than at import)."""
    for attribute in toy_attribute_names(cls.name, _reference_class(cls.row.reference)):
        setattr(cls, attribute, _reference_property(attribute, cls.name))
    cls._constants_installed = True  # type: ignore[attr-defined]


def declared_vector_class(name: str, module: str = "tevrin_gym.toy_text") -> type[DeclaredVectorEnv]:
    """The Gymnasium ``VectorEnv`` class of one row."""
    row = TOY_TEXT_ENVIRONMENTS[name]
    return type(f"{name}VectorEnv", (DeclaredVectorEnv,), {"row": row, "name": name, "__module__": module})


# FrozenLakeEnv, FrozenLakeVectorEnv, ...: the classes that registrations
# name, two for each row.
for _name in TOY_TEXT_ENVIRONMENTS:
    globals()[f"{_name}Env"] = declared_env_class(_name)
    globals()[f"{_name}VectorEnv"] = declared_vector_class(_name)
    __all__ += [f"{_name}Env", f"{_name}VectorEnv"]
del _name
