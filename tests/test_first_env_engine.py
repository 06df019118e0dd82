"""FirstEnv on the batch engine, tevrin_classic.FirstEnvBatch: lanes that step
bit for bit as tevrin_envs.FirstEnv and tevrin_vector.FirstEnvBatch do, in
every autoreset mode and on any number of threads; its integer keywords and
their refusals, its per-batch spaces against the Gymnasium front end's, and
resets without generators. Only the comparisons with the front end need
Gymnasium (the gym extra)."""

from __future__ import annotations

import pytest

np = pytest.importorskip("numpy", reason="the engine's arrays are read through NumPy here")

import tevrin_classic  # noqa: E402
from tevrin_classic import FirstEnvBatch  # noqa: E402

import tevrin_envs  # noqa: E402
import tevrin_vector  # noqa: E402

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


@pytest.fixture
def front_end():
    """tevrin_gym.first_env, the Gymnasium front end's spaces and rules."""
    pytest.importorskip("gymnasium", reason="the front end's spaces need the gym extra")
    import tevrin_gym.first_env

    return tevrin_gym.first_env


# (n, offset), and whether a run of random actions loses something to float32
# rounding: an action past 2**24 rounds, and so does a sum that passes 2**24.
CASES = [
    pytest.param(3, -1, False, id="default"),
    pytest.param(1, 0, False, id="one-action"),
    pytest.param(2, INT32_MIN, True, id="lowest-actions"),
    pytest.param(5, INT32_MAX - 4, True, id="highest-actions"),
    pytest.param(2**20, 2**30, True, id="wide"),
    pytest.param(2, 2**23, True, id="sum-passes-2**24"),
]
# More actions than int32 indices hold: the engine keeps an index by its low 32 bits.
WIDEST = pytest.param(2**32, INT32_MIN, True, id="every-int32-action")

NUM_ENVS = 6
LIMIT = 7
STEPS = 40


class Reference:
    """tevrin_envs.FirstEnvs stepped one by one, under the engine's time limit
    and autoreset mode; also the exact integer sums, to see rounding."""

    def __init__(self, num_envs, offset, mode):
        self.envs = [tevrin_envs.FirstEnv() for _ in range(num_envs)]
        self.offset = offset
        self.mode = mode
        self.elapsed = [0] * num_envs
        self.ended = [False] * num_envs
        self.exact = [0] * num_envs
        self.observations = np.zeros((num_envs, 1), np.float32)
        self.final_observations = np.zeros((num_envs, 1), np.float32)
        self.rounded = False

    def reset_lane(self, lane):
        self.observations[lane, 0] = self.envs[lane].reset()[0]
        self.elapsed[lane], self.ended[lane], self.exact[lane] = 0, False, 0

    def reset(self, lanes):
        for lane in lanes:
            self.reset_lane(lane)

    def step(self, indices):
        count = len(self.envs)
        rewards, truncations = np.zeros(count), np.zeros(count, bool)
        for lane, index in enumerate(indices.tolist()):
            if self.mode == "next_step" and self.ended[lane]:
                self.reset_lane(lane)
                continue
            total, rewards[lane] = self.envs[lane].step(index + self.offset)
            self.exact[lane] += index + self.offset
            self.rounded |= total != self.exact[lane]
            self.observations[lane, 0] = total
            self.elapsed[lane] += 1
            truncations[lane] = self.elapsed[lane] >= LIMIT
            if self.mode == "same_step" and truncations[lane]:
                self.final_observations[lane] = self.observations[lane]
                self.reset_lane(lane)
            elif self.mode != "never":
                self.ended[lane] = bool(truncations[lane])
        return self.observations, rewards, np.zeros(count, bool), truncations, self.final_observations


def results(batch):
    return [
        np.asarray(getattr(batch, name)).copy()
        for name in ("observations", "rewards", "terminations", "truncations", "final_observations")
    ]


def bits(array):
    return array.dtype, array.shape, array.tobytes()


@pytest.mark.parametrize("mode", ["next_step", "same_step", "never", "disabled"])
@pytest.mark.parametrize(("n", "offset", "rounds"), [*CASES, WIDEST])
def test_lanes_step_bit_for_bit_as_first_env_and_the_vector_engine(n, offset, rounds, mode):
    batch = FirstEnvBatch(NUM_ENVS, max_episode_steps=LIMIT, autoreset=mode, n=n, offset=offset)
    reference = Reference(NUM_ENVS, offset, mode)
    vector = None
    if mode in ("next_step", "same_step") and n - 1 <= INT32_MAX:
        vector = tevrin_vector.FirstEnvBatch(
            NUM_ENVS, max_episode_steps=LIMIT, autoreset=mode, low=0, high=n - 1, offset=offset
        )
        vector.reset()
    batch.reset()
    reference.reset(range(NUM_ENVS))
    rng = np.random.default_rng(n % 1000)
    ended = 0
    for _ in range(STEPS):
        indices = rng.integers(n, size=NUM_ENVS)
        if mode == "disabled":
            lanes = np.flatnonzero(np.asarray(batch.ended))
            batch.reset(np.asarray(batch.ended).copy())
            reference.reset(lanes)
        ended += batch.step(indices)
        ours = results(batch)
        expected = reference.step(indices)
        truncated = expected[3]
        for name, got, want in zip(
            ["observations", "rewards", "terminations", "truncations"], ours[:4], expected[:4], strict=True
        ):
            assert bits(got) == bits(want), name
        if mode == "same_step":
            assert bits(ours[4][truncated]) == bits(expected[4][truncated])
        if vector is not None:
            assert vector.step(indices) == truncated.sum()
            theirs = results(vector)
            for got, want in zip(ours[:4], theirs[:4], strict=True):
                assert bits(got) == bits(want)
            if mode == "same_step":
                assert bits(ours[4][truncated]) == bits(theirs[4][truncated])
    assert ended > 0
    assert reference.rounded == rounds


@pytest.mark.parametrize("mode", ["next_step", "same_step"])
def test_results_do_not_depend_on_the_number_of_threads(mode):
    # More lanes than one round of the pool takes.
    num_envs = 70_000
    batches = [
        FirstEnvBatch(num_envs, max_episode_steps=5, autoreset=mode, num_threads=k, n=2**20, offset=2**30)
        for k in (1, 4)
    ]
    for batch in batches:
        batch.reset()
    rng = np.random.default_rng(1)
    ended = [0, 0]
    for _ in range(12):
        indices = rng.integers(2**20, size=num_envs)
        counts = [batch.step(indices) for batch in batches]
        assert counts[0] == counts[1]
        ended = [total + count for total, count in zip(ended, counts, strict=True)]
        for one, four in zip(results(batches[0]), results(batches[1]), strict=True):
            assert bits(one) == bits(four)
    # Every lane reaches the limit twice in 12 steps, whichever step resets it.
    assert ended == [2 * num_envs] * 2


# Each refusal's keywords, error and message; the front end's own (those of
# first_env_spaces) are marked.
REFUSALS = [
    pytest.param({"n": 0}, ValueError, "the action space needs at least one action, got n=0", True, id="no-action"),
    pytest.param({"n": -4}, ValueError, "the action space needs at least one action, got n=-4", True, id="negative-n"),
    pytest.param({"n": 2.5}, TypeError, "'float' object cannot be interpreted as an integer", True, id="float-n"),
    pytest.param({"offset": "1"}, TypeError, "'str' object cannot be interpreted as an integer", True, id="str-offset"),
    pytest.param(
        {"offset": INT32_MIN - 1},
        ValueError,
        "actions -2147483649 to -2147483647 do not all fit FirstEnv.step's 32-bit range [-2147483648, 2147483647]",
        True,
        id="offset-too-low",
    ),
    pytest.param(
        {"n": 2, "offset": INT32_MAX},
        ValueError,
        "actions 2147483647 to 2147483648 do not all fit FirstEnv.step's 32-bit range [-2147483648, 2147483647]",
        True,
        id="actions-too-high",
    ),
    pytest.param(
        {"n": 2**32 + 1, "offset": INT32_MIN},
        ValueError,
        "actions -2147483648 to 2147483648 do not all fit FirstEnv.step's 32-bit range [-2147483648, 2147483647]",
        True,
        id="one-action-too-many",
    ),
    pytest.param(
        {"n": 2**53 + 1},
        ValueError,
        "n must be an integer within -2**53 .. 2**53, got 9007199254740993",
        False,
        id="n-past-2**53",
    ),
    pytest.param(
        {"offset": -(10**40)},
        ValueError,
        "offset must be an integer within -2**53 .. 2**53, got one below -2**63",
        False,
        id="offset-past-int64",
    ),
    pytest.param(
        {"size": 3}, TypeError, "FirstEnvBatch() got an unexpected keyword argument 'size'", False, id="unknown-keyword"
    ),
]


def refusals(front_ends_own_only=False):
    return [pytest.param(*row.values[:3], id=row.id) for row in REFUSALS if row.values[3] or not front_ends_own_only]


@pytest.mark.parametrize(("keywords", "error", "message"), refusals())
def test_keywords_are_refused_before_a_batch_is_made(keywords, error, message):
    with pytest.raises(error) as refused:
        FirstEnvBatch(2, **keywords)
    assert str(refused.value) == message


@pytest.mark.parametrize(("keywords", "error", "message"), refusals(front_ends_own_only=True))
def test_the_refusals_are_the_front_ends_own(front_end, keywords, error, message):
    with pytest.raises(error) as refused:
        front_end.first_env_spaces(**keywords)
    assert str(refused.value) == message


@pytest.mark.parametrize(
    ("actions", "message"),
    [
        ([0, 1, 5, 0], "actions[2] = 5 is not in Discrete(5): actions run from 0 to 4"),
        ([-1, 1, 2, 3], "actions[0] = -1 is not in Discrete(5): actions run from 0 to 4"),
        ([0, 1, 2, 2**32], "actions[3] = 4294967296 is not in Discrete(5): actions run from 0 to 4"),
    ],
    ids=["past-n", "negative", "wraps-to-a-valid-index"],
)
def test_an_action_outside_the_space_is_refused_and_no_lane_moves(actions, message):
    batch = FirstEnvBatch(4, max_episode_steps=3, n=5, offset=-2)
    batch.reset()
    batch.step(np.array([4, 0, 3, 1]))
    before, state = results(batch), batch.get_state()
    with pytest.raises(ValueError) as refused:
        batch.step(np.array(actions, dtype=np.int64))
    assert str(refused.value) == message
    assert batch.get_state() == state
    for got, want in zip(results(batch), before, strict=True):
        assert bits(got) == bits(want)


def test_more_actions_than_int32_holds_are_indexed_to_the_last():
    batch = FirstEnvBatch(3, n=2**32, offset=INT32_MIN)
    batch.reset()
    batch.step(np.array([2**32 - 1, 0, 2**31], dtype=np.uint64))
    applied = [INT32_MAX, INT32_MIN, 0]
    assert np.asarray(batch.observations)[:, 0].tolist() == [tevrin_envs.FirstEnv().step(a)[0] for a in applied]
    with pytest.raises(ValueError) as refused:
        batch.step(np.array([0, 2**32, 0], dtype=np.uint64))
    assert (
        str(refused.value) == "actions[1] = 4294967296 is not in Discrete(4294967296): actions run from 0 to 4294967295"
    )


@pytest.mark.parametrize(
    ("n", "offset"),
    [pytest.param(*case.values[:2], id=case.id) for case in [*CASES, WIDEST]]
    + [
        # 2**30 + 1 rounds to 2**30 in float32, whose bound is half the unrounded one's.
        pytest.param(1, 2**30 + 1, id="action-rounds-down-to-a-power-of-two"),
        pytest.param(2, -(2**25) - 2, id="negative-action-rounds-down-to-a-power-of-two"),
        pytest.param(True, False, id="bools-as-operator-index-takes-them"),
    ],
)
def test_the_spaces_are_the_front_ends(front_end, n, offset):
    batch = FirstEnvBatch(1, n=n, offset=offset)
    observation_space, action_space = front_end.first_env_spaces(n, offset)
    assert batch.action_count == action_space.n
    assert type(batch.action_count) is int
    for ours, theirs in [
        (batch.observation_low, observation_space.low),
        (batch.observation_high, observation_space.high),
    ]:
        assert type(ours) is tuple
        assert bits(np.array(ours, dtype=np.float32)) == bits(theirs)
    assert batch.observation_high == (front_end.sum_bound(n, offset),)
    assert batch.observation_low == (-front_end.sum_bound(n, offset),)


def test_the_description_is_the_default_environments_and_its_registration(front_end):
    import gymnasium

    import tevrin_gym

    description = FirstEnvBatch.description
    observation_space, action_space = front_end.first_env_spaces()
    registration = gymnasium.spec(tevrin_gym.ENV_ID)
    assert description["name"] == "FirstEnv"
    assert description["gymnasium_id"] == registration.id
    assert description["max_episode_steps"] == registration.max_episode_steps
    assert description["reward_threshold"] == registration.reward_threshold
    assert description["reward_type"] == "float"
    assert description["observation_size"] == observation_space.shape[0]
    assert description["observation_low"] == tuple(observation_space.low.tolist())
    assert description["observation_high"] == tuple(observation_space.high.tolist())
    assert (description["discrete"], description["action_count"]) == (True, action_space.n)
    assert description["keywords"] == (("n", "integer", 3), ("offset", "integer", -1))
    assert description["reset_options"] == ()
    assert FirstEnvBatch(1).observation_high == description["observation_high"]


@pytest.mark.parametrize(
    "name", [name for name in tevrin_classic.__all__ if name not in ("FirstEnvBatch", "EngineArray")]
)
def test_the_classic_batches_getters_are_their_descriptions(name):
    batch_class = getattr(tevrin_classic, name)
    description = batch_class.description
    batch = batch_class(2)
    assert batch.observation_low == description["observation_low"]
    assert batch.observation_high == description["observation_high"]
    assert len(batch.observation_low) == description["observation_size"]
    if description["discrete"]:
        assert batch.action_count == description["action_count"]
    else:
        assert not hasattr(batch, "action_count")
    assert len(description["reset_options"]) == 2


def test_the_module_lists_first_env_after_the_classic_five():
    assert tevrin_classic.__all__ == [
        "CartPoleBatch",
        "MountainCarBatch",
        "MountainCarContinuousBatch",
        "PendulumBatch",
        "AcrobotBatch",
        "FirstEnvBatch",
        "EngineArray",
    ]
    assert FirstEnvBatch.__module__ == "tevrin_classic"
    assert "FirstEnv" in tevrin_classic.__doc__


def test_lanes_reset_without_generators_and_keep_the_ones_given():
    batch = FirstEnvBatch(3, max_episode_steps=2, autoreset="disabled")
    assert batch.generators == (None, None, None)
    batch.reset()
    assert np.asarray(batch.observations).tolist() == [[0.0]] * 3
    batch.step(np.array([2, 2, 0]))
    batch.step(np.array([2, 1, 0]))
    batch.reset(np.array([True, False, True]))
    assert np.asarray(batch.observations)[:, 0].tolist() == [0.0, 1.0, 0.0]
    generators = [np.random.default_rng(seed) for seed in range(3)]
    batch.set_generators(generators)
    assert all(a is b for a, b in zip(batch.generators, generators, strict=True))
    draws = [g.bit_generator.state for g in generators]
    batch.reset()
    assert [g.bit_generator.state for g in generators] == draws
    with pytest.raises(TypeError) as refused:
        batch.reset(parameters=(0.0, 1.0))
    assert str(refused.value) == "parameters must be None: this environment's reset takes none"
    # The others still need theirs.
    with pytest.raises(RuntimeError, match=r"^environment 0 has no generator: set_generators\(\) first$"):
        tevrin_classic.CartPoleBatch(1).reset()


def test_get_state_and_set_state_round_trip():
    def make():
        return FirstEnvBatch(5, max_episode_steps=4, autoreset="same_step", n=2**20, offset=2**30)

    rng = np.random.default_rng(2)
    batch = make()
    batch.reset()
    for _ in range(6):
        batch.step(rng.integers(2**20, size=5))
    saved, at_save = batch.get_state(), results(batch)[:1]
    later = [rng.integers(2**20, size=5) for _ in range(6)]
    for indices in later:
        batch.step(indices)
    after = results(batch)
    twin = make()
    for target in (batch, twin):
        target.set_state(saved)
        assert bits(np.asarray(target.observations)) == bits(at_save[0])
        assert np.asarray(target.elapsed_steps).tolist() == [2] * 5
        for indices in later:
            target.step(indices)
        for got, want in zip(results(target)[:4], after[:4], strict=True):
            assert bits(got) == bits(want)
    with pytest.raises(ValueError, match=r"^the state is not one of this batch's get_state\(\)$"):
        FirstEnvBatch(4).set_state(saved)
