"""Gymnasium's toy-text environments on the engine against Gymnasium's own:
the single env against gymnasium.make, the vector env against SyncVectorEnv
in every autoreset mode and with reset_mask, for each make keyword; every
observation, reward and info entry in value and Python type, and each
environment's generator state."""

from __future__ import annotations

import copy
import os
import pickle

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
pytest.importorskip("tevrin_toy_text")
from gymnasium.envs.registration import registry  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402

import tevrin_gym  # noqa: E402

ALL_IDS = [reference for reference in tevrin_gym.TOY_TEXT_IDS if reference in registry]
TAXI = "Taxi-v4" if "Taxi-v4" in registry else "Taxi-v3"

# Each id, and the make keywords beyond its registration's that change its
# table or its draws.
KEYWORDS = [
    ("FrozenLake-v1", {}),
    ("FrozenLake8x8-v1", {}),
    ("FrozenLake-v1", {"is_slippery": False}),
    ("FrozenLake-v1", {"success_rate": 0.7, "reward_schedule": (2.5, -1.0, 0.25)}),
    ("FrozenLake-v1", {"desc": ["SFFH", "FSHF", "HFFG"], "reward_schedule": (1, -0.5, 0)}),
    ("CliffWalking-v1", {}),
    ("CliffWalkingSlippery-v1", {}),
    (TAXI, {}),
    (TAXI, {"is_rainy": True}),
    (TAXI, {"fickle_passenger": True}),
    (TAXI, {"is_rainy": True, "fickle_passenger": True}),
    *(
        [
            (TAXI, {"is_rainy": True, "rainy_probability": 0.55}),
            (TAXI, {"fickle_passenger": True, "fickle_probability": 0.9}),
        ]
        if TAXI == "Taxi-v4"
        else []
    ),
    ("Blackjack-v1", {}),
    ("Blackjack-v1", {"sab": False, "natural": True}),
    ("Blackjack-v1", {"sab": False, "natural": False}),
]
KEYWORD_IDS = [f"{env_id}-{'-'.join(f'{k}={v}' for k, v in kw.items()) or 'registered'}" for env_id, kw in KEYWORDS]
MODES = [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED]
# Under the sanitizers every step costs some ten times more, and CI's run
# against the newest Gymnasium is a quick one: fewer steps there.
QUICK = bool(os.environ.get("TEVRIN_SANITIZED")) or os.environ.get("TEVRIN_QUICK") == "1"
STEPS = 500 if QUICK else 5000


def same(x: object, y: object) -> bool:
    """Equal in value and type, all the way down."""
    if type(x) is not type(y):
        return False
    if isinstance(x, dict):
        return x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)  # type: ignore[attr-defined]
    if isinstance(x, tuple | list):
        return len(x) == len(y) and all(same(a, b) for a, b in zip(x, y, strict=True))  # type: ignore[arg-type]
    if isinstance(x, np.ndarray):
        assert isinstance(y, np.ndarray)
        if x.dtype != y.dtype or x.shape != y.shape:
            return False
        if x.dtype == object:
            return all(same(a, b) for a, b in zip(x.tolist(), y.tolist(), strict=True))
        return bool(np.array_equal(x, y))
    return x == y


def generators_agree(a: np.random.Generator, b: np.random.Generator) -> bool:
    return a.bit_generator.state == b.bit_generator.state


@pytest.mark.parametrize(("env_id", "keywords"), KEYWORDS, ids=KEYWORD_IDS)
def test_single_env_is_gymnasiums(env_id: str, keywords: dict[str, object]) -> None:
    ours = gymnasium.make(f"tevrin/{env_id}", **keywords)
    theirs = gymnasium.make(env_id, **keywords)
    assert ours.observation_space == theirs.observation_space
    assert ours.action_space == theirs.action_space
    for seed in range(20):
        assert same(ours.reset(seed=seed), theirs.reset(seed=seed))
        actions = np.random.default_rng(seed).integers(theirs.action_space.n, size=STEPS)
        for step, action in enumerate(actions.tolist()):
            got, want = ours.step(action), theirs.step(action)
            assert same(got, want), (seed, step, got, want)
            if want[2] or want[3]:
                assert same(ours.reset(), theirs.reset())
        assert generators_agree(ours.unwrapped.np_random, theirs.unwrapped.np_random)


# Every registered id in every autoreset mode; the other keywords, whose
# tables and draws the single env's test covers in full, in one mode.
VECTOR_CASES = [
    pytest.param(env_id, keywords, mode, id=f"{case}-{mode.value}")
    for (env_id, keywords), case in zip(KEYWORDS, KEYWORD_IDS, strict=True)
    for mode in (MODES if not keywords else MODES[:1])
]


@pytest.mark.parametrize(("env_id", "keywords", "mode"), VECTOR_CASES)
def test_vector_env_is_sync_vector_envs(env_id: str, keywords: dict[str, object], mode: AutoresetMode) -> None:
    num_envs = 20
    ours = gymnasium.make_vec(
        f"tevrin/{env_id}", num_envs=num_envs, vectorization_mode="vector_entry_point", autoreset_mode=mode, **keywords
    )
    theirs = gymnasium.make_vec(
        env_id, num_envs=num_envs, vectorization_mode="sync", vector_kwargs={"autoreset_mode": mode}, **keywords
    )
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.observation_space == theirs.observation_space
    assert ours.action_space == theirs.action_space
    assert same(ours.reset(seed=7), theirs.reset(seed=7))
    rng = np.random.default_rng(3)
    for step in range(STEPS):
        actions = rng.integers(theirs.single_action_space.n, size=num_envs)
        got, want = ours.step(actions), theirs.step(actions)
        assert same(got, want), (step, got, want)
        ended = want[2] | want[3]
        if mode == AutoresetMode.DISABLED and ended.any():
            assert same(ours.reset(options={"reset_mask": ended}), theirs.reset(options={"reset_mask": ended}))
        elif step % 997 == 0:
            # A partial reset in the middle of episodes, as reset_mask allows.
            mask = rng.random(num_envs) < 0.5
            mask[0] = True
            assert same(ours.reset(options={"reset_mask": mask}), theirs.reset(options={"reset_mask": mask}))
    for a, b in zip(ours.np_random, theirs.np_random, strict=True):
        assert generators_agree(a, b)


@pytest.mark.parametrize("env_id", ["FrozenLake-v1", "CliffWalking-v1", TAXI])
def test_actions_as_the_reference_reads_them(env_id: str) -> None:
    # The reference looks an action up in its P[s] dict: an integral float or
    # a NumPy integer is that action; anything else is refused as it refuses.
    ours, theirs = gymnasium.make(f"tevrin/{env_id}"), gymnasium.make(env_id)
    ours.reset(seed=0)
    theirs.reset(seed=0)
    for action in (2.0, np.int8(1), np.float32(0.0), True):
        assert same(ours.step(action), theirs.step(action))
    for bad in (4 if env_id != TAXI else 6, -1, 1.5, "1"):
        with pytest.raises(KeyError):
            theirs.step(bad)
        with pytest.raises(KeyError):
            ours.step(bad)
    with pytest.raises(TypeError):
        ours.step(np.array([1]))


@pytest.mark.parametrize(
    "actions",
    [[1, 2, 3], (3, 0, 1), np.array([1.0, 2.0, 3.0]), np.array([True, False, True]), np.array([2, 2, 0], np.uint8)],
    ids=["list", "tuple", "integral-floats", "bools", "uint8"],
)
def test_vector_env_takes_what_sync_vector_env_takes(actions: object) -> None:
    ours = gymnasium.make_vec("tevrin/FrozenLake-v1", num_envs=3, vectorization_mode="vector_entry_point")
    theirs = gymnasium.make_vec("FrozenLake-v1", num_envs=3, vectorization_mode="sync")
    assert same(ours.reset(seed=0), theirs.reset(seed=0))
    for _ in range(5):
        assert same(ours.step(actions), theirs.step(actions))


def test_blackjack_takes_what_its_space_contains() -> None:
    ours = gymnasium.make("tevrin/Blackjack-v1")
    ours.reset(seed=0)
    for bad in (2, 1.0, (1,), np.array([1])):
        with pytest.raises(AssertionError):
            ours.step(bad)
    ours.step(np.int64(1))


@pytest.mark.parametrize(
    ("actions", "error", "message"),
    [
        (np.array([0, 1, 4, 9]), ValueError, "actions[2] = 4 is not in Discrete(4)"),
        (np.array([0, -1, 0, 0]), ValueError, "actions[1] = -1 is not in Discrete(4)"),
        (np.array([[0, 1, 2, 3]]), ValueError, "shape"),
        (np.array([0.0, 1.5, 0.0, 0.0]), TypeError, ""),
    ],
    ids=["out-of-range", "negative", "wrong-shape", "fraction"],
)
def test_vector_env_refuses_a_batch_whole(actions: np.ndarray, error: type[Exception], message: str) -> None:
    envs = gymnasium.make_vec("tevrin/FrozenLake-v1", num_envs=4, vectorization_mode="vector_entry_point")
    envs.reset(seed=0)
    before = envs.unwrapped._batch.get_state()
    with pytest.raises(error) as refused:
        envs.step(actions)
    assert message in str(refused.value)
    assert envs.unwrapped._batch.get_state() == before


@pytest.mark.parametrize("env_id", ALL_IDS)
def test_copies_and_pickles_go_on_as_the_original(env_id: str) -> None:
    env = gymnasium.make(f"tevrin/{env_id}")
    env.reset(seed=1)
    for _ in range(7):
        env.step(1)
    for make_twin in (copy.deepcopy, lambda e: pickle.loads(pickle.dumps(e))):
        twin = make_twin(env)
        for action in [0, 1, 1, 0, 1] * 20:
            a, b = env.step(action), twin.step(action)
            assert same(a, b)
            if a[2] or a[3]:
                assert same(env.reset(), twin.reset())
        env = twin
    envs = gymnasium.make_vec(f"tevrin/{env_id}", num_envs=5, vectorization_mode="vector_entry_point")
    envs.reset(seed=2)
    twin = pickle.loads(pickle.dumps(envs))
    for _ in range(50):
        actions = np.ones(5, dtype=np.int64)
        assert same(envs.step(actions), twin.step(actions))


@pytest.mark.parametrize("env_id", ["FrozenLake-v1", "CliffWalking-v1", TAXI])
def test_ansi_frames_are_gymnasiums(env_id: str) -> None:
    ours = gymnasium.make(f"tevrin/{env_id}", render_mode="ansi")
    theirs = gymnasium.make(env_id, render_mode="ansi")
    ours.reset(seed=4)
    theirs.reset(seed=4)
    assert ours.render() == theirs.render()
    for action in [1, 2, 2, 1, 0, 3, 1] * 3:
        ours.step(action)
        theirs.step(action)
        assert ours.render() == theirs.render()


def test_keywords_that_make_no_environment_are_refused() -> None:
    with pytest.raises(ValueError, match="map_name"):
        gymnasium.make("tevrin/FrozenLake-v1", map_name="5x5")
    with pytest.raises(ValueError, match="one length"):
        gymnasium.make("tevrin/FrozenLake-v1", desc=["SFF", "FG"])
    with pytest.raises(ValueError, match="3 numbers"):
        gymnasium.make("tevrin/FrozenLake-v1", reward_schedule=(1, 0))
    with pytest.raises(TypeError, match="unexpected keyword"):
        gymnasium.make("tevrin/Blackjack-v1", dealer=3)


def test_random_map_is_gymnasiums_generate_random_map() -> None:
    env = gymnasium.make("tevrin/FrozenLake-v1", map_name=None)
    assert env.observation_space == gymnasium.spaces.Discrete(64)
    assert env.reset(seed=0) == (0, {"prob": 1})


@pytest.mark.parametrize("env_id", ["FrozenLake-v1", "CliffWalking-v1", TAXI, "Blackjack-v1"])
def test_rgb_frames_are_gymnasiums(env_id: str, monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("pygame")
    monkeypatch.setenv("SDL_AUDIODRIVER", "dummy")
    ours = gymnasium.make(f"tevrin/{env_id}", render_mode="rgb_array")
    theirs = gymnasium.make(env_id, render_mode="rgb_array")
    ours.reset(seed=2)
    theirs.reset(seed=2)
    assert np.array_equal(ours.render(), theirs.render())
    for action in [1, 0, 2, 1, 3, 1, 0, 1, 1]:
        action %= int(theirs.action_space.n)
        ended = theirs.step(action)[2]
        ours.step(action)
        assert np.array_equal(ours.render(), theirs.render())
        if ended:
            ours.reset()
            theirs.reset()
    envs = gymnasium.make_vec(
        f"tevrin/{env_id}", num_envs=2, vectorization_mode="vector_entry_point", render_mode="rgb_array"
    )
    reference = gymnasium.make_vec(env_id, num_envs=2, vectorization_mode="sync", render_mode="rgb_array")
    envs.reset(seed=9)
    reference.reset(seed=9)
    for got, want in zip(envs.render(), reference.render(), strict=True):
        assert np.array_equal(got, want)


def test_threads_step_as_one_thread() -> None:
    # 20,000 lanes in four chunks of the pool, each lane drawing from its
    # own generator under that generator's lock, against one thread.
    runs = []
    for threads in (1, 4):
        envs = gymnasium.make_vec(
            f"tevrin/{TAXI}",
            num_envs=20_000,
            vectorization_mode="vector_entry_point",
            num_threads=threads,
            is_rainy=True,
        )
        envs.reset(seed=11)
        rng = np.random.default_rng(0)
        runs.append([envs.step(rng.integers(6, size=20_000)) for _ in range(30)])
    assert same(runs[0], runs[1])


# Every kind of space a batch may declare, as its layout gives it, and the
# Gymnasium space the front ends make of it; the toy-text batches declare
# only Discrete and Tuple, so their rows show the others' decoding.
DECLARED_SPACES = [
    (("Discrete", 5, -2), gymnasium.spaces.Discrete(5, start=-2), [2.0]),
    (
        ("Box", (2, 2), "uint8", (0, 0, 0, 0), (255, 9, 255, 9)),
        gymnasium.spaces.Box(
            np.array([[0, 0], [0, 0]], np.uint8), np.array([[255, 9], [255, 9]], np.uint8), dtype=np.uint8
        ),
        [7, 9, 200, 3],
    ),
    (("MultiDiscrete", (3, 4), "int64", (2,)), gymnasium.spaces.MultiDiscrete([3, 4]), [2, 3]),
    (("MultiBinary", 3), gymnasium.spaces.MultiBinary(3), [1, 0, 1]),
    (
        ("Dict", (("position", ("Discrete", 16, 0)), ("seen", ("MultiBinary", 2)))),
        gymnasium.spaces.Dict({"position": gymnasium.spaces.Discrete(16), "seen": gymnasium.spaces.MultiBinary(2)}),
        [15, 1, 0],
    ),
]


@pytest.mark.parametrize(("node", "space", "row"), DECLARED_SPACES, ids=[n[0] for n, _, _ in DECLARED_SPACES])
def test_declared_spaces_are_gymnasiums(node: tuple, space: gymnasium.spaces.Space, row: list) -> None:
    from tevrin_gym.toy_text import _batch_value, _single_value, gymnasium_space

    assert gymnasium_space(node) == space
    rows = np.array([row, row], dtype=np.float64)
    value, width = _single_value(space, rows[0], 0)
    assert width == len(row)
    assert space.contains(value)
    batched, _ = _batch_value(space, rows, 0)
    assert gymnasium.vector.utils.batch_space(space, 2).contains(batched)
