"""The make keywords of tevrin_mujoco's classes against the same keywords given
to Gymnasium's env: every keyword away from its default at once, so that a
keyword read into the wrong slot or left unused shows in the steps."""

from __future__ import annotations

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the MuJoCo envs need the gym extra")
np = pytest.importorskip("numpy")
pytest.importorskip("mujoco", reason="the MuJoCo envs need the mujoco extra")
tevrin_mujoco = pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built only beside mujoco-core")

from gymnasium.utils import seeding  # noqa: E402

KEYWORDS = [
    ("InvertedDoublePendulumBatch", {"frame_skip": 3, "healthy_reward": -2.5, "reset_noise_scale": 0.3}),
    ("ReacherBatch", {"frame_skip": 3, "reward_dist_weight": 0.7, "reward_control_weight": 2.5}),
    (
        "PusherBatch",
        {"frame_skip": 2, "reward_near_weight": 0.3, "reward_dist_weight": 1.7, "reward_control_weight": 0.25},
    ),
]


@pytest.mark.parametrize(("name", "keywords"), KEYWORDS, ids=[name for name, _ in KEYWORDS])
def test_keywords_change_the_lanes_as_they_change_gymnasium(name, keywords):
    cls = getattr(tevrin_mujoco, name)
    env_id = cls.description["gymnasium_id"]
    lanes = 2
    batch = cls(lanes, autoreset="never", num_threads=1, **keywords)
    references = [gymnasium.make(env_id, **keywords).unwrapped for _ in range(lanes)]
    batch.set_generators([seeding.np_random(seed)[0] for seed in range(lanes)])
    batch.reset()
    observations = np.asarray(batch.observations)
    infos = np.asarray(batch.infos)
    names = [entry[0] for entry in batch.layout["info"]]
    for lane, reference in enumerate(references):
        observation, _ = reference.reset(seed=lane)
        assert np.array_equal(observations[lane], observation)
    rng = np.random.default_rng(0)
    low, high = references[0].action_space.low, references[0].action_space.high
    for step in range(300):
        actions = rng.uniform(low, high, size=(lanes, low.size))
        batch.step(actions)
        ended = np.zeros(lanes, dtype=bool)
        for lane, reference in enumerate(references):
            observation, reward, terminated, _, info = reference.step(actions[lane])
            assert np.array_equal(observations[lane], observation), (step, lane)
            assert np.asarray(batch.rewards)[lane] == reward, (step, lane)
            assert bool(np.asarray(batch.terminations)[lane]) == terminated, (step, lane)
            assert names == list(info) and list(infos[lane]) == [info[k] for k in names], (step, lane)
            ended[lane] = terminated
        if ended.any():
            batch.reset(ended)
            for lane in np.flatnonzero(ended):
                observation, _ = references[lane].reset()
                assert np.array_equal(observations[lane], observation), (step, lane, "reset")
