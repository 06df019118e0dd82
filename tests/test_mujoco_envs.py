"""Gymnasium's MuJoCo environments on the native engine, against Gymnasium's
own, bit for bit: every lane of a batch against Gymnasium's env under the
same seed and actions, in observations, rewards, terminations and every info
entry, value and type."""

from __future__ import annotations

import os

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the MuJoCo envs need the gym extra")
np = pytest.importorskip("numpy")
pytest.importorskip("mujoco", reason="the MuJoCo envs need the mujoco extra")
tevrin_mujoco = pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built only beside mujoco-core")

from gymnasium.utils import seeding  # noqa: E402

SANITIZED = bool(os.environ.get("TEVRIN_SANITIZED"))
STEPS = 300 if SANITIZED else 2000
SEEDS = range(2) if SANITIZED else range(10)

BATCHES = [name for name in tevrin_mujoco.__all__ if name.endswith("Batch")]


def batch_class(name):
    return getattr(tevrin_mujoco, name)


INFO_TYPES = {"numpy.float64": np.float64, "float": float, "int": int}
REWARD_TYPES = {"numpy.float64": np.float64, "float": float, "int": int}


def info_of(layout, row, float32_action, entries=None):
    """The info dict a lane's row stands for, typed as the layout says."""
    info = {}
    at = 0
    for name, width, kind in layout["info"][:entries]:
        if width:
            info[name] = row[at : at + width].copy()
            at += width
            continue
        if kind == "action":
            info[name] = (np.float32 if float32_action else np.float64)(row[at])
        else:
            info[name] = INFO_TYPES[kind](row[at])
        at += 1
    return info


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            isinstance(a, np.ndarray)
            and isinstance(b, np.ndarray)
            and a.dtype == b.dtype
            and np.array_equal(a, b, equal_nan=True)
        )
    return type(a) is type(b) and (a == b or (a != a and b != b))


def same_info(ours, theirs):
    return list(ours) == list(theirs) and all(same(ours[k], theirs[k]) for k in ours)


@pytest.mark.parametrize("name", BATCHES)
@pytest.mark.parametrize("float32_action", [True, False], ids=["float32", "float64"])
def test_lanes_equal_gymnasium(name, float32_action):
    """Each lane of a batch is Gymnasium's env under the same seed and
    actions, episode ends and resets included."""
    cls = batch_class(name)
    env_id = cls.description["gymnasium_id"]
    lanes = 3
    batch = cls(lanes, autoreset="never", num_threads=1)
    layout = batch.layout
    reward_type = REWARD_TYPES[cls.description["reward_type"]]
    compared = episodes = 0
    for seed in SEEDS:
        references = [gymnasium.make(env_id).unwrapped for _ in range(lanes)]
        seeds = [seed * lanes + lane for lane in range(lanes)]
        batch.set_generators([seeding.np_random(s)[0] for s in seeds])
        batch.reset()
        observations = np.asarray(batch.observations)
        infos = np.asarray(batch.infos)
        for lane, reference in enumerate(references):
            observation, info = reference.reset(seed=seeds[lane])
            assert same(observations[lane].copy(), observation), (name, seed, lane)
            assert same_info(info_of(layout, infos[lane], float32_action, layout["reset_info_entries"]), info)
        rng = np.random.default_rng(seed)
        low, high = references[0].action_space.low, references[0].action_space.high
        elapsed = [0] * lanes
        for step in range(STEPS):
            actions = rng.uniform(low * 1.2, high * 1.2, size=(lanes, low.size))
            actions = actions.astype(np.float32 if float32_action else np.float64)
            batch.step(actions)
            rewards = np.asarray(batch.rewards)
            terminations = np.asarray(batch.terminations)
            ended = np.zeros(lanes, dtype=bool)
            for lane, reference in enumerate(references):
                observation, reward, terminated, truncated, info = reference.step(actions[lane])
                where = (name, seed, step, lane)
                assert same(observations[lane].copy(), observation), where
                assert type(reward) is reward_type and reward_type(rewards[lane]) == reward, where
                assert bool(terminations[lane]) == terminated and not truncated, where
                assert same_info(info_of(layout, infos[lane], float32_action), info), where
                compared += 1
                elapsed[lane] += 1
                ended[lane] = terminated or elapsed[lane] >= 1000
            if ended.any():
                episodes += int(ended.sum())
                batch.reset(ended)
                for lane in np.flatnonzero(ended):
                    observation, info = references[lane].reset()
                    elapsed[lane] = 0
                    assert same(observations[lane].copy(), observation), (name, seed, step, lane, "reset")
                    assert same_info(
                        info_of(layout, infos[lane], float32_action, layout["reset_info_entries"]), info
                    )
    assert compared == len(SEEDS) * STEPS * lanes
