"""Loaded states of the toy-text batches: set_state, and the copies and
pickles that go through it, take every state a lane can be in and refuse,
naming the field, bytes that would index outside the environment's tables
(a state past FrozenLake's map, a Taxi state past its 500) or hold a hand no
deal makes, before any lane takes them."""

from __future__ import annotations

import pickle
import re
import struct

import numpy as np
import pytest

tevrin_toy_text = pytest.importorskip("tevrin_toy_text")

HEADER = struct.Struct("<3Q")


def dealt(name: str, num_envs: int = 2, **keywords: object):
    batch = getattr(tevrin_toy_text, name)(num_envs, autoreset="never", **keywords)
    batch.set_generators([np.random.default_rng(seed) for seed in range(num_envs)])
    batch.reset()
    return batch


def with_lane(saved: bytes, lane: int, fields: tuple[int, ...]) -> bytes:
    """get_state()'s bytes with lane `lane`'s State made of `fields` (each
    toy-text State is int64 fields, in their declared order)."""
    size, _, _ = HEADER.unpack_from(saved)
    assert len(fields) * 8 == size
    at = HEADER.size + lane * size
    return saved[:at] + struct.pack(f"<{len(fields)}q", *fields) + saved[at + size :]


def refusal(lane: int, field: str) -> str:
    return rf"^the state is not one of this batch's get_state\(\): environment {lane}'s {re.escape(field)} holds what no environment can \(it holds .+\)$"


# A dealt Blackjack lane: the player's 10 and 7 (sum, cards, has_ace,
# first), the dealer's ace and 10, the open card's suit (H) and face (none).
HAND = (17, 2, 0, 10, 11, 2, 1, 1, 2, -1)


def hand(**changed: int) -> tuple[int, ...]:
    names = ["player.sum", "player.cards", "player.has_ace", "player.first"]
    names += [n.replace("player", "dealer") for n in names] + ["suit", "face"]
    fields = list(HAND)
    for name, value in changed.items():
        fields[names.index(name.replace("__", "."))] = value
    return tuple(fields)


# (batch, make keywords, lane 1's fields, the field named)
REFUSED = [
    ("FrozenLakeBatch", {}, (16, -1), "s"),
    ("FrozenLakeBatch", {}, (-1, -1), "s"),
    ("FrozenLakeBatch", {"map_name": "8x8"}, (64, 0), "s"),
    ("FrozenLakeBatch", {"desc": ["SFH", "FFG"]}, (6, 0), "s"),
    ("FrozenLakeBatch", {}, (3, 4), "lastaction"),
    ("FrozenLakeBatch", {}, (3, -2), "lastaction"),
    ("CliffWalkingBatch", {}, (48, 1), "s"),
    ("CliffWalkingBatch", {}, (-(2**63), 1), "s"),
    ("CliffWalkingBatch", {"is_slippery": True}, (36, 2**40), "lastaction"),
    ("TaxiV3Batch", {}, (500, -1, 0), "s"),
    ("TaxiV4Batch", {}, (-5, -1, 0), "s"),
    ("TaxiV4Batch", {}, (17, 6, 0), "lastaction"),
    ("TaxiV4Batch", {"fickle_passenger": True}, (17, 2, 2), "fickle_step"),
    ("TaxiV3Batch", {}, (17, 2, -1), "fickle_step"),
    ("BlackjackBatch", {}, hand(player__cards=1), "player.cards"),
    ("BlackjackBatch", {}, hand(player__cards=2**62), "player.cards"),
    ("BlackjackBatch", {}, hand(player__first=0), "player.first"),
    ("BlackjackBatch", {}, hand(player__first=11), "player.first"),
    ("BlackjackBatch", {}, hand(player__has_ace=2), "player.has_ace"),
    ("BlackjackBatch", {}, hand(player__first=1), "player.has_ace"),
    ("BlackjackBatch", {}, hand(player__sum=21), "player.sum"),
    ("BlackjackBatch", {}, hand(player__sum=11), "player.sum"),
    ("BlackjackBatch", {}, hand(player__sum=12, player__has_ace=1, player__cards=2), "player.sum"),
    ("BlackjackBatch", {}, hand(dealer__cards=27), "dealer.cards"),
    ("BlackjackBatch", {}, hand(dealer__sum=27, dealer__cards=3, dealer__has_ace=0, dealer__first=10), "dealer.sum"),
    ("BlackjackBatch", {}, hand(dealer__sum=-9), "dealer.sum"),
    ("BlackjackBatch", {}, hand(suit=4), "suit"),
    ("BlackjackBatch", {}, hand(suit=-1), "suit"),
    ("BlackjackBatch", {}, hand(face=0), "face"),
    ("BlackjackBatch", {}, hand(dealer__sum=20, dealer__has_ace=0, dealer__first=10, face=-1), "face"),
    ("BlackjackBatch", {}, hand(dealer__sum=20, dealer__has_ace=0, dealer__first=10, face=3), "face"),
]


@pytest.mark.parametrize(
    ("name", "keywords", "fields", "field"),
    REFUSED,
    ids=[f"{name}-{field}-{k}" for k, (name, _, _, field) in enumerate(REFUSED)],
)
def test_a_state_no_lane_can_be_in_is_refused_naming_the_field(name, keywords, fields, field):
    batch = dealt(name, **keywords)
    before = batch.get_state()
    with pytest.raises(ValueError, match=refusal(1, field)):
        batch.set_state(with_lane(before, 1, fields))
    assert batch.get_state() == before
    batch.step(np.zeros(2, np.int64))


# (batch, make keywords, lane 1's fields): the edges of what a lane holds.
TAKEN = [
    ("FrozenLakeBatch", {}, (15, 3)),
    ("FrozenLakeBatch", {}, (0, -1)),
    ("FrozenLakeBatch", {"map_name": "8x8"}, (63, 0)),
    ("CliffWalkingBatch", {}, (47, -1)),
    ("TaxiV4Batch", {}, (499, 5, 1)),
    ("TaxiV3Batch", {}, (0, -1, 0)),
    ("BlackjackBatch", {}, HAND),
    # Undealt: a lane before its first reset is all zero.
    ("BlackjackBatch", {}, (0,) * 10),
    # The player hitting on past a bust, as Gymnasium lets him.
    ("BlackjackBatch", {}, hand(player__sum=111, player__cards=12, player__has_ace=1)),
    ("BlackjackBatch", {}, hand(dealer__sum=26, dealer__cards=4, dealer__has_ace=0, dealer__first=10, face=2)),
    ("BlackjackBatch", {}, hand(player__sum=4, player__cards=4, player__has_ace=1, player__first=1)),
]


@pytest.mark.parametrize(("name", "keywords", "fields"), TAKEN)
def test_every_state_a_lane_can_hold_is_taken(name, keywords, fields):
    batch = dealt(name, **keywords)
    batch.set_state(with_lane(batch.get_state(), 1, fields))
    assert batch.lane_state(1) == struct.pack(f"<{len(fields)}q", *fields)
    if name != "BlackjackBatch":
        assert np.asarray(batch.observations)[1, 0] == fields[0]
    batch.step(np.ones(2, np.int64))


@pytest.mark.parametrize(
    ("name", "keywords", "actions"),
    [
        ("FrozenLakeBatch", {"map_name": "8x8"}, 4),
        ("FrozenLakeBatch", {"desc": ["SFFHG", "FHFFF"], "is_slippery": False}, 4),
        ("CliffWalkingBatch", {"is_slippery": True}, 4),
        ("TaxiV3Batch", {"is_rainy": True, "fickle_passenger": True}, 6),
        ("TaxiV4Batch", {"fickle_passenger": True, "fickle_probability": 0.9}, 6),
        ("BlackjackBatch", {"natural": True}, 2),
    ],
)
def test_the_states_that_steps_reach_load_again(name, keywords, actions):
    # Every state 16 lanes pass through in 400 steps (ended lanes reset as
    # the step after the end resets them) goes back in as it came out.
    batch = getattr(tevrin_toy_text, name)(16, autoreset="next_step", **keywords)
    batch.set_generators([np.random.default_rng(seed) for seed in range(16)])
    batch.reset()
    rng = np.random.default_rng(5)
    for _ in range(400):
        batch.step(rng.integers(actions, size=16))
        saved = batch.get_state()
        batch.set_state(saved)
        assert batch.get_state() == saved


def test_a_blackjack_player_hitting_past_the_bust_loads_again():
    batch = tevrin_toy_text.BlackjackBatch(3, autoreset="never")
    batch.set_generators([np.random.default_rng(seed) for seed in range(3)])
    batch.reset()
    for _ in range(60):
        batch.step(np.ones(3, np.int64))
        batch.set_state(batch.get_state())
    player_sum = np.frombuffer(batch.lane_state(0), np.int64)[0]
    assert player_sum > 31


# ---- pickles -----------------------------------------------------------------

gymnasium = pytest.importorskip("gymnasium")
import tevrin_gym  # noqa: E402

# A lane 0 that each environment's tables cannot take, and the field named.
PICKLED = {
    "FrozenLake-v1": ((16, -1), "s"),
    "FrozenLake8x8-v1": ((5, 9), "lastaction"),
    "CliffWalking-v1": ((10**6, -1), "s"),
    "Taxi-v3": ((10**11, -1, 0), "s"),
    "Taxi-v4": ((3, 2, 7), "fickle_step"),
    "Blackjack-v1": (hand(player__first=12), "player.first"),
}
PICKLED_IDS = [env_id for env_id in tevrin_gym.TOY_TEXT_IDS if env_id in gymnasium.envs.registry and env_id in PICKLED]


def crafted_pickle(data: bytes, saved: bytes, fields: tuple[int, ...]) -> bytes:
    # The batch's bytes sit in the pickle as they are (one bytes object of
    # the same length either way).
    assert data.count(saved) == 1
    return data.replace(saved, with_lane(saved, 0, fields))


@pytest.mark.parametrize("env_id", PICKLED_IDS)
def test_a_crafted_pickle_is_refused_and_a_true_one_taken(env_id):
    fields, field = PICKLED[env_id]
    env = gymnasium.make(f"tevrin/{env_id}")
    env.reset(seed=3)
    env.step(0)
    data = pickle.dumps(env)
    with pytest.raises(ValueError, match=refusal(0, field)):
        pickle.loads(crafted_pickle(data, env.unwrapped._batch.get_state(), fields))
    twin = pickle.loads(data)
    assert twin.unwrapped._batch.get_state() == env.unwrapped._batch.get_state()

    envs = gymnasium.make_vec(f"tevrin/{env_id}", num_envs=3, vectorization_mode="vector_entry_point")
    envs.reset(seed=4)
    data = pickle.dumps(envs)
    with pytest.raises(ValueError, match=refusal(0, field)):
        pickle.loads(crafted_pickle(data, envs.unwrapped._batch.get_state(), fields))
    assert pickle.loads(data).unwrapped._batch.get_state() == envs.unwrapped._batch.get_state()
