"""The native standard pipeline against Gymnasium's own wrappers:
FrameStackObservation(AtariPreprocessing(ALE/<Game>-v5, ...), k), bit for bit,
and its resize against cv2.resize with INTER_AREA."""

from __future__ import annotations

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
ale_py = pytest.importorskip("ale_py", reason="ale-py is not installed: pip install ale-py==0.12.1")
cv2 = pytest.importorskip("cv2", reason="opencv-python-headless is not installed (the test extra)")
tevrin_atari = pytest.importorskip(
    "tevrin_atari", reason="tevrin_atari is not built: pip install ./atari (see atari/README.md)"
)
from gymnasium.wrappers import AtariPreprocessing, FrameStackObservation  # noqa: E402

gym.register_envs(ale_py)


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("size", [(84, 84), (64, 48), (100, 150), (210, 159), (7, 3)])
def test_resize_equals_cv2_on_random_frames(channels, size):
    height, width = size
    rng = np.random.default_rng(height * 1000 + width + channels)
    shape = (210, 160, 3) if channels == 3 else (210, 160)
    for _ in range(200):
        frame = rng.integers(0, 256, size=shape, dtype=np.uint8)
        expected = cv2.resize(frame, (width, height), interpolation=cv2.INTER_AREA)
        ours = tevrin_atari.AtariBatch.resize_area(frame, 210, 160, channels, height, width)
        assert np.array_equal(np.frombuffer(ours, np.uint8).reshape(expected.shape), expected)


def test_resize_of_extreme_frames_saturates_exactly():
    for value in (0, 255):
        frame = np.full((210, 160), value, dtype=np.uint8)
        ours = np.frombuffer(tevrin_atari.AtariBatch.resize_area(frame, 210, 160, 1, 84, 84), np.uint8)
        assert (ours == value).all()


def wrapped(env_id, preprocessing, stack_size, **kwargs):
    env = AtariPreprocessing(gym.make(f"ALE/{env_id}", **kwargs), **preprocessing)
    return env if stack_size is None else FrameStackObservation(env, stack_size=stack_size)


PIPELINES = [
    # Pong's and SpaceInvaders' episodes are cut to end within the run.
    ("Pong-v5", dict(), 4, dict(frameskip=1, max_num_frames_per_episode=2000)),
    ("Breakout-v5", dict(), 4, dict(frameskip=1)),
    ("SpaceInvaders-v5", dict(), 4, dict(frameskip=1, max_num_frames_per_episode=2000)),
    ("Breakout-v5", dict(grayscale_obs=False), None, dict(frameskip=1)),
    ("Breakout-v5", dict(terminal_on_life_loss=True, scale_obs=True), 2, dict(frameskip=1)),
    ("SpaceInvaders-v5", dict(frame_skip=1, noop_max=0, grayscale_newaxis=True), 3, dict(frameskip=4)),
    (
        "Pong-v5",
        dict(screen_size=(64, 48), frame_skip=3),
        1,
        dict(frameskip=1, obs_type="grayscale", max_num_frames_per_episode=1500),
    ),
    # Life ends as episode ends, in both obs types: Seaquest's submarine
    # runs out of air, Montezuma's explorer falls.
    ("Seaquest-v5", dict(terminal_on_life_loss=True), 4, dict(frameskip=1)),
    ("Seaquest-v5", dict(grayscale_obs=False), 4, dict(frameskip=1, max_num_frames_per_episode=2500)),
    ("MontezumaRevenge-v5", dict(terminal_on_life_loss=True, grayscale_obs=False), 2, dict(frameskip=1)),
    ("MontezumaRevenge-v5", dict(), 4, dict(frameskip=1, max_num_frames_per_episode=2000)),
    # Episodes of 20 frames: the game is truncated among the reset's no-ops,
    # which reset it again with the same seed, and mid-skip in steps, which
    # return the previous pooled frame.
    ("Breakout-v5", dict(noop_max=30), 4, dict(frameskip=1, max_num_frames_per_episode=20)),
]


@pytest.mark.parametrize("env_id, preprocessing, stack_size, kwargs", PIPELINES)
def test_pipeline_equals_gymnasium_wrappers(env_id, preprocessing, stack_size, kwargs):
    theirs = wrapped(env_id, preprocessing, stack_size, **kwargs)
    ours = gym.make(f"tevrin/{env_id}", preprocessing=preprocessing, stack_size=stack_size, **kwargs)
    assert ours.observation_space == theirs.observation_space
    for seed in (42, 7):
        first_theirs, first_ours = theirs.reset(seed=seed), ours.reset(seed=seed)
        assert first_ours[0].dtype == first_theirs[0].dtype
        assert np.array_equal(first_ours[0], first_theirs[0])
        assert first_ours[1].keys() == first_theirs[1].keys()
        actions = np.random.default_rng(seed)
        ends = 0
        for t in range(700):
            action = int(actions.integers(theirs.action_space.n))
            step_theirs, step_ours = theirs.step(action), ours.step(action)
            assert np.array_equal(step_ours[0], step_theirs[0]), f"step {t}: observations differ"
            assert type(step_ours[1]) is type(step_theirs[1]) and step_ours[1:] == step_theirs[1:], f"step {t}"
            if step_theirs[2] or step_theirs[3]:
                ends += 1
                reset_theirs, reset_ours = theirs.reset(), ours.reset()
                assert np.array_equal(reset_ours[0], reset_theirs[0]) and reset_ours[1] == reset_theirs[1]
        assert ours.unwrapped.np_random.bit_generator.state == theirs.unwrapped.np_random.bit_generator.state
        assert ends >= 1


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(frameskip=4, preprocessing={}), ValueError, "Disable frame-skipping"),
        (dict(frameskip=1, preprocessing={"noops": 3}), TypeError, "unexpected keywords"),
        (dict(frameskip=1, preprocessing={"screen_size": 0}), ValueError, "screen_size"),
        (dict(frameskip=1, preprocessing={"screen_size": (80, 105)}), NotImplementedError, "not a whole number"),
        (dict(frameskip=1, preprocessing={}, stack_size=0), ValueError, "greater than zero"),
        (dict(frameskip=1, preprocessing={}, stack_size=4, padding_type="edge"), gym.error.Error, "'reset' or 'zero'"),
        (dict(stack_size=4), gym.error.Error, "together with preprocessing"),
    ],
)
def test_pipeline_keywords_are_checked(kwargs, error, words):
    with pytest.raises(error, match=words):
        gym.make("tevrin/Pong-v5", **kwargs)


def test_rgb_array_frames_equal_ale_py_under_the_pipeline():
    theirs = wrapped("Breakout-v5", dict(), 4, frameskip=1, render_mode="rgb_array")
    ours = gym.make(
        "tevrin/Breakout-v5", frameskip=1, preprocessing={}, stack_size=4, obs_type="ram", render_mode="rgb_array"
    )
    theirs.reset(seed=3)
    ours.reset(seed=3)
    for action in [1, 2, 3, 0] * 10:
        theirs.step(action)
        ours.step(action)
        frame = ours.render()
        assert frame.shape == (210, 160, 3) and np.array_equal(frame, theirs.render())
