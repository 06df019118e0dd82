"""The vector env of tevrin/<Game>-v5 against SyncVectorEnv of ale-py's env
(raw, and wrapped in Gymnasium's standard pipeline) in each autoreset mode."""

from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
ale_py = pytest.importorskip("ale_py", reason="ale-py is not installed: pip install ale-py==0.12.1")
pytest.importorskip("cv2", reason="opencv-python-headless is not installed (the test extra)")
tevrin_atari = pytest.importorskip(
    "tevrin_atari", reason="tevrin_atari is not built: pip install ./atari (see atari/README.md)"
)
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from gymnasium.wrappers import AtariPreprocessing, FrameStackObservation  # noqa: E402

gym.register_envs(ale_py)


def reference(env_id, num_envs, mode, preprocessing, stack_size, kwargs):
    def make():
        env = gym.make(f"ALE/{env_id}", **kwargs)
        if preprocessing is not None:
            env = AtariPreprocessing(env, **preprocessing)
            if stack_size is not None:
                env = FrameStackObservation(env, stack_size=stack_size)
        return env

    return SyncVectorEnv([make for _ in range(num_envs)], autoreset_mode=mode)


def assert_same_infos(ours, theirs):
    assert ours.keys() == theirs.keys()
    for key in theirs:
        if key in ("final_obs", "final_info", "seeds"):
            continue
        assert np.array_equal(ours[key], theirs[key]) and ours[key].dtype == theirs[key].dtype, key


ROWS = [
    ("Breakout-v5", None, None, dict(max_num_frames_per_episode=400)),
    ("Pong-v5", dict(), 4, dict(frameskip=1, max_num_frames_per_episode=600)),
    ("SpaceInvaders-v5", dict(terminal_on_life_loss=True), 2, dict(frameskip=1, obs_type="grayscale")),
    ("MontezumaRevenge-v5", dict(terminal_on_life_loss=True, grayscale_obs=False), 4, dict(frameskip=1)),
]


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
@pytest.mark.parametrize("env_id, preprocessing, stack_size, kwargs", ROWS)
def test_vector_env_equals_sync_vector_env(env_id, preprocessing, stack_size, kwargs, mode):
    num_envs = 3
    theirs = reference(env_id, num_envs, mode, preprocessing, stack_size, kwargs)
    ours = gym.make_vec(
        f"tevrin/{env_id}",
        num_envs=num_envs,
        vectorization_mode="vector_entry_point",
        preprocessing=preprocessing,
        stack_size=stack_size,
        autoreset_mode=mode,
        threads=2,
        **kwargs,
    )
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.observation_space == theirs.observation_space
    first_ours, first_theirs = ours.reset(seed=11), theirs.reset(seed=11)
    assert np.array_equal(first_ours[0], first_theirs[0])
    assert_same_infos(first_ours[1], first_theirs[1])
    rng = np.random.default_rng(5)
    ends = 0
    for t in range(400):
        actions = rng.integers(theirs.single_action_space.n, size=num_envs)
        step_ours, step_theirs = ours.step(actions), theirs.step(actions)
        assert np.array_equal(step_ours[0], step_theirs[0]), f"step {t}"
        for got, want in zip(step_ours[1:4], step_theirs[1:4], strict=True):
            assert got.dtype == want.dtype and np.array_equal(got, want), f"step {t}"
        assert_same_infos(step_ours[4], step_theirs[4])
        if mode == AutoresetMode.SAME_STEP and "final_obs" in step_theirs[4]:
            assert np.array_equal(step_ours[4]["_final_obs"], step_theirs[4]["_final_obs"])
            for lane in np.flatnonzero(step_theirs[4]["_final_obs"]):
                assert np.array_equal(step_ours[4]["final_obs"][lane], step_theirs[4]["final_obs"][lane])
            assert_same_infos(step_ours[4]["final_info"], step_theirs[4]["final_info"])
        done = step_theirs[2] | step_theirs[3]
        ends += int(done.sum())
        if mode == AutoresetMode.DISABLED and done.any():
            again_ours = ours.reset(options={"reset_mask": done.copy()})
            again_theirs = theirs.reset(options={"reset_mask": done.copy()})
            assert np.array_equal(again_ours[0], again_theirs[0])
            assert_same_infos(again_ours[1], again_theirs[1])
    assert ends >= 1
    for generator, env in zip(ours.unwrapped.np_random_generators, theirs.envs, strict=True):
        assert generator.bit_generator.state == env.unwrapped.np_random.bit_generator.state
