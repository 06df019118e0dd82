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
    # Gymnasium takes main_body as MjData.body does, a name too, and a
    # negative frame_skip, which steps no frames (mj_step's nstep).
    "ant-body-by-name-no-frames": ("AntBatch", {"main_body": "torso", "frame_skip": -1}),
    "ant-body-by-bytes-and-numpy-flags": (
        "AntBatch",
        {"main_body": b"aux_1", "exclude_current_positions_from_observation": np.False_},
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
    ("keywords", "error", "message"),
    [
        ({"main_body": 14}, ValueError, "main_body must be the index of one of the model's 14 bodies, got 14"),
        ({"main_body": -1}, ValueError, "main_body must be the index of one of the model's 14 bodies, got -1"),
        ({"main_body": 1.0}, TypeError, "'float' object cannot be interpreted as an integer"),
        ({"main_body": "nope"}, KeyError, "\"Invalid name 'nope'.\""),
    ],
    ids=["past-the-bodies", "negative", "a-float", "no-such-body"],
)
def test_ants_main_body_is_a_body_index_or_name(keywords, error, message):
    """Where MjData.body refuses main_body at Gymnasium's first step, the
    batch refuses it at its making."""
    with pytest.raises(error) as raised:
        tevrin_mujoco.AntBatch(1, **keywords)
    assert str(raised.value) == message
    # Gymnasium's: IndexError past the bodies, else the same class.
    with pytest.raises(IndexError if error is ValueError else error):
        reference = gymnasium.make("Ant-v5", **keywords).unwrapped
        reference.reset(seed=0)
        reference.step(reference.action_space.sample())


NOISY = [name for name in tevrin_mujoco.__all__ if name.endswith("Batch")]
NOISY = [
    name
    for name in NOISY
    if "reset_noise_scale" in dict((entry[0], entry) for entry in getattr(tevrin_mujoco, name).description["keywords"])
]


@pytest.mark.parametrize(
    "scale", [np.nan, np.inf, 1e308, -0.1, -0.0], ids=["nan", "inf", "huge", "negative", "minus-zero"]
)
@pytest.mark.parametrize("name", NOISY)
def test_reset_noise_that_gymnasiums_reset_refuses_is_refused_alike(name, scale):
    cls = getattr(tevrin_mujoco, name)
    reference = gymnasium.make(cls.description["gymnasium_id"], reset_noise_scale=scale).unwrapped
    with pytest.raises((OverflowError, ValueError)) as theirs:
        reference.reset(seed=0)
    with pytest.raises(type(theirs.value)) as ours:
        cls(1, reset_noise_scale=scale)
    assert str(ours.value) == str(theirs.value)


COUNTED_FLAGS = [
    ("HalfCheetahBatch", "exclude_current_positions_from_observation"),
    ("SwimmerBatch", "exclude_current_positions_from_observation"),
    ("HopperBatch", "exclude_current_positions_from_observation"),
    ("AntBatch", "include_cfrc_ext_in_observation"),
    ("HumanoidBatch", "exclude_current_positions_from_observation"),
    ("HumanoidBatch", "include_qfrc_actuator_in_observation"),
    ("HumanoidStandupBatch", "include_cinert_in_observation"),
]


@pytest.mark.parametrize("value", ["no", 0.5, None], ids=["str", "float", "none"])
@pytest.mark.parametrize(("name", "flag"), COUNTED_FLAGS, ids=[f"{n}-{f}" for n, f in COUNTED_FLAGS])
def test_observation_flags_that_gymnasium_counts_refuse_what_its_count_refuses(name, flag, value):
    cls = getattr(tevrin_mujoco, name)
    with pytest.raises(TypeError):
        gymnasium.make(cls.description["gymnasium_id"], **{flag: value})
    with pytest.raises(TypeError, match=flag if value is not None else "unsupported operand"):
        cls(1, **{flag: value})


@pytest.mark.parametrize(
    ("frame_skip", "error"),
    [(0, ZeroDivisionError), (1.0, TypeError), (2**31, TypeError)],
    ids=["zero", "a-float", "past-int"],
)
def test_a_frame_skip_gymnasium_cannot_step_is_refused(frame_skip, error):
    with pytest.raises(error):
        reference = gymnasium.make("HalfCheetah-v5", frame_skip=frame_skip).unwrapped
        reference.reset(seed=0)
        reference.step(reference.action_space.sample())
    with pytest.raises(error):
        tevrin_mujoco.HalfCheetahBatch(1, frame_skip=frame_skip)
