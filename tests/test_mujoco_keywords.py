"""The make keywords of tevrin_mujoco's classes against the same keywords given
to Gymnasium's env: every keyword away from its default in some case,
observation pieces switched off and on, so that a keyword read into the wrong
slot or left unused shows in the steps."""

from __future__ import annotations

import pytest

gymnasium = pytest.importorskip(
    "gymnasium", reason="the MuJoCo envs need the mujoco extra (its gymnasium[mujoco] is not installed)"
)
np = pytest.importorskip("numpy")
pytest.importorskip("mujoco", reason="the MuJoCo envs need the mujoco extra")
tevrin_mujoco = pytest.importorskip("tevrin_mujoco", reason="tevrin_mujoco is built only beside mujoco-core")

from gymnasium.utils import seeding  # noqa: E402

CASES = {
    "inverted-pendulum": ("InvertedPendulumBatch", {"frame_skip": 3, "reset_noise_scale": 0.05}),
    "inverted-double-pendulum": (
        "InvertedDoublePendulumBatch",
        {"frame_skip": 3, "healthy_reward": -2.5, "reset_noise_scale": 0.3},
    ),
    "reacher": ("ReacherBatch", {"frame_skip": 3, "reward_dist_weight": 0.7, "reward_control_weight": 2.5}),
    "pusher": (
        "PusherBatch",
        {"frame_skip": 2, "reward_near_weight": 0.3, "reward_dist_weight": 1.7, "reward_control_weight": 0.25},
    ),
    "swimmer": (
        "SwimmerBatch",
        {
            "frame_skip": 3,
            "forward_reward_weight": 2.0,
            "ctrl_cost_weight": 0.01,
            "reset_noise_scale": 0.2,
            "exclude_current_positions_from_observation": False,
        },
    ),
    "half-cheetah": (
        "HalfCheetahBatch",
        {
            "frame_skip": 4,
            "forward_reward_weight": 0.5,
            "ctrl_cost_weight": 0.3,
            "reset_noise_scale": 0.2,
            "exclude_current_positions_from_observation": False,
        },
    ),
    "hopper": (
        "HopperBatch",
        {
            "frame_skip": 3,
            "forward_reward_weight": 1.5,
            "ctrl_cost_weight": 0.01,
            "healthy_reward": 0.5,
            "terminate_when_unhealthy": True,
            "healthy_state_range": (-50.0, 50.0),
            "healthy_z_range": (0.8, 2.0),
            "healthy_angle_range": (-0.3, 0.3),
            "reset_noise_scale": 0.02,
            "exclude_current_positions_from_observation": False,
        },
    ),
    "walker2d": (
        "Walker2dBatch",
        {
            "frame_skip": 5,
            "forward_reward_weight": 0.7,
            "ctrl_cost_weight": 0.01,
            "healthy_reward": 2.0,
            "terminate_when_unhealthy": False,
            "healthy_z_range": (0.9, 1.8),
            "healthy_angle_range": (-0.5, 0.5),
            "reset_noise_scale": 0.01,
            "exclude_current_positions_from_observation": False,
        },
    ),
    "ant-all-moved": (
        "AntBatch",
        {
            "frame_skip": 3,
            "forward_reward_weight": 2.0,
            "ctrl_cost_weight": 0.25,
            "contact_cost_weight": 1e-3,
            "healthy_reward": -0.5,
            "main_body": 2,
            "terminate_when_unhealthy": False,
            "healthy_z_range": (0.3, 0.9),
            "contact_force_range": (-0.5, 2.0),
            "reset_noise_scale": 0.3,
            "exclude_current_positions_from_observation": False,
            "include_cfrc_ext_in_observation": False,
        },
    ),
    "ant-narrow-ranges": ("AntBatch", {"contact_force_range": (-0.2, 0.3), "healthy_z_range": (0.25, 0.8)}),
    "humanoid-all-moved": (
        "HumanoidBatch",
        {
            "frame_skip": 2,
            "forward_reward_weight": 1.0,
            "ctrl_cost_weight": 0.3,
            "contact_cost_weight": 1e-5,
            "contact_cost_range": (0.1, 3.0),
            "healthy_reward": -2.0,
            "terminate_when_unhealthy": False,
            "healthy_z_range": (1.1, 1.9),
            "reset_noise_scale": 0.1,
            "exclude_current_positions_from_observation": False,
            "include_cinert_in_observation": False,
            "include_qfrc_actuator_in_observation": False,
        },
    ),
    "humanoid-other-pieces": (
        "HumanoidBatch",
        {
            "include_cvel_in_observation": False,
            "include_cfrc_ext_in_observation": False,
            "contact_cost_range": (-np.inf, 0.01),
        },
    ),
    "standup-all-moved": (
        "HumanoidStandupBatch",
        {
            "frame_skip": 4,
            "uph_cost_weight": 3.0,
            "ctrl_cost_weight": 0.2,
            "impact_cost_weight": 1e-5,
            "impact_cost_range": (0.05, 2.0),
            "reset_noise_scale": 0.2,
            "exclude_current_positions_from_observation": False,
            "include_cinert_in_observation": False,
            "include_cvel_in_observation": False,
            "include_cfrc_ext_in_observation": False,
        },
    ),
}


def flat_info(info):
    return np.concatenate([np.atleast_1d(np.asarray(value, dtype=np.float64)) for value in info.values()])


@pytest.mark.parametrize(("name", "keywords"), CASES.values(), ids=CASES.keys())
def test_keywords_change_the_lanes_as_they_change_gymnasium(name, keywords):
    cls = getattr(tevrin_mujoco, name)
    lanes = 2
    batch = cls(lanes, autoreset="never", num_threads=1, **keywords)
    references = [gymnasium.make(cls.description["gymnasium_id"], **keywords).unwrapped for _ in range(lanes)]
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
        actions = rng.uniform(low * 1.2, high * 1.2, size=(lanes, low.size)).astype(np.float32)
        batch.step(actions)
        ended = np.zeros(lanes, dtype=bool)
        for lane, reference in enumerate(references):
            observation, reward, terminated, _, info = reference.step(actions[lane])
            assert np.array_equal(observations[lane], observation), (step, lane)
            assert np.asarray(batch.rewards)[lane] == reward, (step, lane)
            assert bool(np.asarray(batch.terminations)[lane]) == terminated, (step, lane)
            assert names == list(info) and np.array_equal(infos[lane], flat_info(info)), (step, lane)
            ended[lane] = terminated
        if ended.any():
            batch.reset(ended)
            for lane in np.flatnonzero(ended):
                observation, _ = references[lane].reset()
                assert np.array_equal(observations[lane], observation), (step, lane, "reset")


@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        ({"main_body": 14}, "main_body must be the index of one of the model's 14 bodies, got 14"),
        ({"main_body": 1.5}, "main_body must be the index of one of the model's 14 bodies, got 1.5"),
    ],
    ids=["past-the-bodies", "not-whole"],
)
def test_ants_main_body_is_a_body_index(keywords, message):
    with pytest.raises(ValueError) as error:
        tevrin_mujoco.AntBatch(1, **keywords)
    assert str(error.value) == message
