"""tevrin/<Game>-v5 against ale-py's ALE/<Game>-v5: every observation byte,
reward and its type, flag, info and the env's generator, under the same seeds
and actions; the batch's lanes against single envs; the refusals."""

from __future__ import annotations

import pickle

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
ale_py = pytest.importorskip("ale_py", reason="ale-py is not installed: pip install ale-py==0.12.1")
tevrin_atari = pytest.importorskip(
    "tevrin_atari", reason="tevrin_atari is not built: pip install ./atari (see atari/README.md)"
)
import tevrin_atari_gym  # noqa: E402

gym.register_envs(ale_py)

GAMES = ["Pong", "Breakout", "SpaceInvaders", "Seaquest", "MontezumaRevenge"]


def assert_same_step(ours, theirs, where):
    assert ours[0].dtype == theirs[0].dtype and ours[0].shape == theirs[0].shape, where
    assert np.array_equal(ours[0], theirs[0]), f"{where}: observations differ"
    assert type(ours[1]) is type(theirs[1]) and ours[1] == theirs[1], where
    assert ours[2:] == theirs[2:], where


def run_pair(env_id, steps, seed, action_seed, **kwargs):
    ours = gym.make(f"tevrin/{env_id}", **kwargs)
    theirs = gym.make(f"ALE/{env_id}", **kwargs)
    first_ours, first_theirs = ours.reset(seed=seed), theirs.reset(seed=seed)
    assert np.array_equal(first_ours[0], first_theirs[0])
    assert first_ours[1].keys() == first_theirs[1].keys()
    assert [first_ours[1][k] for k in ("lives", "episode_frame_number", "frame_number")] == [
        first_theirs[1][k] for k in ("lives", "episode_frame_number", "frame_number")
    ]
    assert tuple(first_ours[1]["seeds"]) == tuple(first_theirs[1]["seeds"])
    actions = np.random.default_rng(action_seed)
    ends = 0
    for t in range(steps):
        action = int(actions.integers(theirs.action_space.n))
        ours_step, theirs_step = ours.step(action), theirs.step(action)
        assert_same_step(ours_step, theirs_step, f"step {t}")
        if theirs_step[2] or theirs_step[3]:
            ends += 1
            # A reset without a seed is ALE's reset_game alone.
            reset_ours, reset_theirs = ours.reset(), theirs.reset()
            assert np.array_equal(reset_ours[0], reset_theirs[0]) and reset_ours[1] == reset_theirs[1]
    assert ours.unwrapped.np_random.bit_generator.state == theirs.unwrapped.np_random.bit_generator.state
    assert ours.unwrapped.get_action_meanings() == theirs.unwrapped.get_action_meanings()
    assert ours.unwrapped.metadata == theirs.unwrapped.metadata
    return ends


@pytest.mark.parametrize("game", GAMES)
@pytest.mark.parametrize("obs_type", ["rgb", "grayscale", "ram"])
def test_raw_v5_equals_ale_py(game, obs_type):
    ends = run_pair(f"{game}-v5", 2000, seed=42, action_seed=7, obs_type=obs_type)
    assert ends >= 1, "the run should cross an episode end"


@pytest.mark.parametrize(
    "env_id, kwargs",
    [
        ("Pong-v5", dict(seed=1, action_seed=3)),
        ("Pong-v5", dict(seed=2**31 + 5, action_seed=4)),
        ("Breakout-v5", dict(seed=3, action_seed=5, frameskip=1, repeat_action_probability=0.0)),
        ("Breakout-v5", dict(seed=4, action_seed=6, full_action_space=True, max_num_frames_per_episode=500)),
        ("SpaceInvaders-v5", dict(seed=5, action_seed=7, mode=2, difficulty=1)),
        ("SpaceInvaders-v5", dict(seed=6, action_seed=8, frameskip=(2, 5))),
    ],
)
def test_keywords_equal_ale_py(env_id, kwargs):
    run_pair(env_id, 600, **kwargs)


def test_truncation_at_max_frames():
    ours = gym.make("tevrin/Pong-v5", max_num_frames_per_episode=100)
    ours.reset(seed=0)
    flags = [ours.step(0)[3] for _ in range(25)]
    assert flags.index(True) == 24  # 25 steps of 4 frames reach 100


def test_lanes_equal_single_envs_on_threads():
    lanes = 6
    seeds = [tevrin_atari_gym.ale_seeds(s)[2] for s in range(lanes)]
    path = tevrin_atari_gym.rom_path("breakout")
    batch = tevrin_atari.AtariBatch(path, seeds, threads=3)
    singles = [tevrin_atari.AtariBatch(path, [seed], threads=1) for seed in seeds]
    assert batch.threads == 3
    for lane in range(lanes):
        batch.reset(lane)
        singles[lane].reset(0)
    rng = np.random.default_rng(0)
    n = len(batch.action_set)
    for _ in range(300):
        actions = rng.integers(n, size=lanes)
        batch.step(actions)
        for lane, single in enumerate(singles):
            single.step(actions[lane : lane + 1].copy())
            for name in ("observations", "rewards", "terminated", "truncated", "lives", "frame_number"):
                assert np.array_equal(np.asarray(getattr(batch, name))[lane], np.asarray(getattr(single, name))[0])


def test_clone_and_restore_replay_the_same_frames():
    env = gym.make("tevrin/Breakout-v5")
    env.reset(seed=9)
    for _ in range(20):
        env.step(1)
    state = env.unwrapped.clone_state()
    first = [env.step(a)[0] for a in (2, 3, 2, 1, 0) * 4]
    env.unwrapped.restore_state(state)
    again = [env.step(a)[0] for a in (2, 3, 2, 1, 0) * 4]
    assert all(np.array_equal(a, b) for a, b in zip(first, again, strict=True))


def test_pickled_env_is_made_anew_with_its_keywords():
    env = gym.make("tevrin/Pong-v5", obs_type="ram").unwrapped
    copy = pickle.loads(pickle.dumps(env))
    assert copy.observation_space == env.observation_space
    assert np.array_equal(copy.reset(seed=3)[0], env.reset(seed=3)[0])


def test_actions_out_of_the_action_set_name_the_first_bad_lane():
    path = tevrin_atari_gym.rom_path("pong")
    batch = tevrin_atari.AtariBatch(path, [1, 2, 3, 4])
    for lane in range(4):
        batch.reset(lane)
    with pytest.raises(ValueError, match=r"action 6 of lane 1 is not in the action set \(0 to 5\)"):
        batch.step(np.array([0, 6, -1, 9], dtype=np.int64))
    with pytest.raises(ValueError, match=r"action -1 of lane 2"):
        batch.step(np.array([0, 5, -1, 0], dtype=np.int64))
    with pytest.raises(ValueError, match=r"int64 array of shape \(4,\)"):
        batch.step(np.zeros(3, dtype=np.int64))
    env = gym.make("tevrin/Pong-v5")
    env.reset(seed=0)
    with pytest.raises(ValueError, match="lane 0"):
        env.step(6)


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(game="no_such_game"), ValueError, "ale-py has no ROM named 'no_such_game'.*pip install ale-py"),
        (dict(game="pong", mode=99), ValueError, "Invalid game mode 99; available modes: 0 1"),
        (dict(game="pong", difficulty=7), ValueError, "Invalid game difficulty 7"),
        (dict(game="pong", obs_type="rgba"), gym.error.Error, "Invalid observation type"),
        (dict(game="pong", frameskip=0), gym.error.Error, "frameskip must be positive"),
    ],
)
def test_bad_keywords_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        tevrin_atari_gym.AtariEnv(**kwargs)


def test_rom_files_ale_cannot_run_are_refused(tmp_path):
    with pytest.raises(FileNotFoundError, match="pip install ale-py"):
        tevrin_atari.AtariBatch(str(tmp_path / "missing.bin"), [0])
    junk = tmp_path / "pong.bin"
    junk.write_bytes(bytes(range(256)) * 8)
    with pytest.raises(ValueError, match="not one ALE supports"):
        tevrin_atari.AtariBatch(str(junk), [0])


def test_ids_follow_ale_py_registrations():
    ours = {i.removeprefix("tevrin/") for i in gym.registry if i.startswith("tevrin/") and i.endswith("-v5")}
    theirs = {i.removeprefix("ALE/") for i in gym.registry if i.startswith("ALE/") and i.endswith("-v5")}
    assert theirs <= ours
    assert gym.spec("tevrin/Pong-v5").kwargs == gym.spec("ALE/Pong-v5").kwargs


def test_tevrin_gym_registers_the_plugin():
    tevrin_gym = pytest.importorskip("tevrin_gym", reason="tevrin-envs (tevrin_gym) is not installed")
    tevrin_gym.register_envs()
    assert "tevrin/Breakout-v5" in gym.registry


@pytest.mark.parametrize("junk", [b"", b"garbage", b"x" * 5000, "prefix"])
def test_a_state_ale_cannot_read_is_an_exception(junk):
    batch = tevrin_atari.AtariBatch(tevrin_atari_gym.rom_path("pong"), [0])
    batch.reset(0)
    if junk == "prefix":
        junk = batch.clone_state(0)[:100]
    with pytest.raises(RuntimeError, match="ALE failed in lane 0: Deserializer"):
        batch.restore_state(0, junk)
