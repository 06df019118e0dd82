"""What the Box2D tests and the equivalence table share: the actions they
step with, and runs of ours against Gymnasium's that fail at the first bit
that differs, counting how the episodes ended."""

from __future__ import annotations

import hashlib
from collections import Counter
from types import SimpleNamespace

import gymnasium
import numpy as np
from gymnasium.vector import AutoresetMode

_HEURISTIC_ENV = {c: SimpleNamespace(unwrapped=SimpleNamespace(continuous=c)) for c in (False, True)}
# Continuous values past the bounds and at them, and the non-finite ones,
# which Gymnasium clips (NaN stays NaN, and fires no engine).
_EDGES = np.array([-1.0, 1.0, -1.5, 1.5, -0.5, 0.5, np.nan, np.inf, -np.inf, 0.0], dtype=np.float32)


def lander_action(rng: np.random.Generator, continuous: bool, observation: np.ndarray) -> object:
    """Mostly Gymnasium's heuristic pilot (so that episodes land, come to
    rest and run long), else noise: a random action, and for a continuous
    space values at and past the bounds and non-finite ones now and then."""
    # Gymnasium's module imports pybox2d: only runs against it come here.
    from gymnasium.envs.box2d.lunar_lander import heuristic

    draw = rng.random()
    if draw < 0.9:
        action = heuristic(_HEURISTIC_ENV[continuous], observation)
        return np.asarray(action, dtype=np.float32) if continuous else int(action)
    if not continuous:
        return int(rng.integers(4))
    if draw < 0.94:
        return rng.choice(_EDGES, size=2)
    return rng.uniform(-1.3, 1.3, size=2).astype(np.float32)


_WALKER_EDGES = np.array([-1.0, 1.0, -1.5, 1.5, 0.0, -0.0], dtype=np.float32)


def walker_action(rng: np.random.Generator, observation: np.ndarray) -> object:
    """Noise for BipedalWalker, in the dtypes Gymnasium computes differently:
    mostly float32 values (its reward then float32), float64 ones and a
    list of Python floats now and then, values at and past the bounds."""
    draw = rng.random()
    if draw < 0.1:
        return rng.choice(_WALKER_EDGES, size=4)
    if draw < 0.2:
        return rng.uniform(-1.3, 1.3, size=4)
    if draw < 0.25:
        return [float(v) for v in rng.uniform(-1, 1, size=4)]
    return rng.uniform(-1.3, 1.3, size=4).astype(np.float32)


def action_for(env_id: str, space: gymnasium.Space) -> object:
    """The actions a run of ``env_id`` steps with: f(rng, observation)."""
    if env_id.startswith("BipedalWalker"):
        return walker_action
    continuous = not isinstance(space, gymnasium.spaces.Discrete)
    return lambda rng, observation: lander_action(rng, continuous, observation)


def same(a: object, b: object) -> bool:
    """Bit for bit and type for type, through tuples, lists, dicts and arrays."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return sorted(a) == sorted(b) and all(same(a[k], b[k]) for k in a)  # type: ignore[index]
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))  # type: ignore[arg-type]
    if isinstance(a, np.ndarray):
        if a.dtype == object:
            return a.shape == b.shape and all(same(x, y) for x, y in zip(a.flat, b.flat, strict=True))  # type: ignore[union-attr]
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()  # type: ignore[union-attr]
    if isinstance(a, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes()  # type: ignore[arg-type]
    if isinstance(a, np.generic):
        return a.tobytes() == b.tobytes()  # type: ignore[union-attr]
    return a == b


def _ending(reward: object, terminated: bool, truncated: bool) -> str | None:
    # LunarLander's +100 and -100, BipedalWalker's -100 of a fall and its
    # arrival at the far end.
    if truncated:
        return "truncated"
    if terminated:
        return {100: "landed", -100: "crashed"}.get(reward, "finished")  # type: ignore[call-overload]
    return None


def single_run(env_id: str, seeds: range, steps: int, **make_keywords: object) -> Counter[str]:
    """gymnasium.make of ours against Gymnasium's over ``steps`` steps a seed,
    resetting at each episode's end; the episodes' ends, counted."""
    ours = gymnasium.make(f"tevrin_gym:tevrin/{env_id}", **make_keywords)
    reference = gymnasium.make(env_id, **make_keywords)
    act = action_for(env_id, reference.action_space)
    counts: Counter[str] = Counter()
    for seed in seeds:
        rng = np.random.default_rng(1000 + seed)
        result, expected = ours.reset(seed=seed), reference.reset(seed=seed)
        assert same(result, expected), (env_id, seed, result, expected)
        observation = expected[0]
        for step in range(steps):
            action = act(rng, observation)
            result, expected = ours.step(action), reference.step(action)
            assert same(result, expected), (env_id, seed, step, action, result, expected)
            counts["steps"] += 1
            observation = expected[0]
            ending = _ending(expected[1], expected[2], expected[3])
            if ending:
                counts[ending] += 1
                result, expected = ours.reset(), reference.reset()
                assert same(result, expected), (env_id, seed, step)
                observation = expected[0]
        state = ours.unwrapped.np_random.bit_generator.state
        assert state == reference.unwrapped.np_random.bit_generator.state, (env_id, seed)
    return counts


def vector_run(
    env_id: str, num_envs: int, steps: int, mode: AutoresetMode, num_threads: int, seed: int, **make_keywords: object
) -> Counter[str]:
    """make_vec of ours (vector_entry_point) against SyncVectorEnv of
    Gymnasium's, in one autoreset mode; DISABLED resets ended lanes through
    reset_mask."""
    envs = gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}",
        num_envs,
        vectorization_mode="vector_entry_point",
        autoreset_mode=mode,
        num_threads=num_threads,
        **make_keywords,
    )
    sync = gymnasium.make_vec(
        env_id, num_envs, vectorization_mode="sync", vector_kwargs={"autoreset_mode": mode}, **make_keywords
    )
    assert envs.single_observation_space == sync.single_observation_space
    assert envs.single_action_space == sync.single_action_space
    act = action_for(env_id, sync.single_action_space)
    rng = np.random.default_rng(seed)
    result, expected = envs.reset(seed=seed), sync.reset(seed=seed)
    assert same(result, expected)
    observations = expected[0]
    ended = np.zeros(num_envs, dtype=bool)
    counts: Counter[str] = Counter()
    for step in range(steps):
        if mode == AutoresetMode.DISABLED and ended.any():
            options = {"reset_mask": ended.copy()}
            result, expected = envs.reset(options=options), sync.reset(options=options)
            assert same(result, expected), (env_id, step)
            observations = expected[0]
        actions = np.stack([np.asarray(act(rng, o)) for o in observations])
        result, expected = envs.step(actions), sync.step(actions)
        assert same(result, expected), (env_id, step, result, expected)
        counts["steps"] += num_envs
        observations = expected[0]
        ended = expected[2] | expected[3]
        for reward, terminated, truncated in zip(*expected[1:4], strict=True):
            ending = _ending(reward, terminated, truncated)
            if ending:
                counts[ending] += 1
    ours_states = [g.bit_generator.state for g in envs.get_attr("np_random")]
    assert ours_states == [g.bit_generator.state for g in sync.get_attr("np_random")]
    return counts


def _rendering_now(rng: np.random.Generator, step: int) -> bool:
    # Every step for a stretch, then now and then: how often a render comes
    # decides when LunarLander's particles age and die.
    return step % 200 < 40 or rng.random() < 0.3


def render_run(env_id: str, seeds: range, steps: int, **make_keywords: object) -> Counter[str]:
    """single_run with render_mode="rgb_array": each frame ours renders is
    Gymnasium's, pixel for pixel, and so is every step after one; the
    frames drawn with exhaust particles in them, counted."""
    ours = gymnasium.make(f"tevrin_gym:tevrin/{env_id}", render_mode="rgb_array", **make_keywords)
    reference = gymnasium.make(env_id, render_mode="rgb_array", **make_keywords)
    act = action_for(env_id, reference.action_space)
    counts: Counter[str] = Counter()
    for seed in seeds:
        rng = np.random.default_rng(2000 + seed)
        result, expected = ours.reset(seed=seed), reference.reset(seed=seed)
        assert same(result, expected)
        observation = expected[0]
        for step in range(steps):
            if _rendering_now(rng, step):
                frame, drawn = ours.render(), reference.render()
                assert frame.dtype == drawn.dtype and frame.shape == drawn.shape, (env_id, seed, step)
                assert np.array_equal(frame, drawn), (env_id, seed, step, np.argwhere(frame != drawn)[:5])
                counts["frames"] += 1
                counts["frames with particles"] += len(reference.unwrapped.__dict__.get("particles", ())) > 0
            action = act(rng, observation)
            result, expected = ours.step(action), reference.step(action)
            assert same(result, expected), (env_id, seed, step, action)
            observation = expected[0]
            ending = _ending(expected[1], expected[2], expected[3])
            if ending:
                counts[ending] += 1
                result, expected = ours.reset(), reference.reset()
                assert same(result, expected), (env_id, seed, step)
                observation = expected[0]
    return counts


def vector_render_run(env_id: str, num_envs: int, steps: int, mode: AutoresetMode, **make_keywords: object) -> int:
    """make_vec of ours against SyncVectorEnv of Gymnasium's, rgb_array
    frames of every environment compared whenever they render, lanes
    autoresetting on their own; the frames compared."""
    envs = gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}",
        num_envs,
        vectorization_mode="vector_entry_point",
        autoreset_mode=mode,
        render_mode="rgb_array",
        **make_keywords,
    )
    sync = gymnasium.make_vec(
        env_id,
        num_envs,
        vectorization_mode="sync",
        vector_kwargs={"autoreset_mode": mode},
        render_mode="rgb_array",
        **make_keywords,
    )
    act = action_for(env_id, sync.single_action_space)
    rng = np.random.default_rng(7)
    observations = envs.reset(seed=7)[0]
    assert same(observations, sync.reset(seed=7)[0])
    frames = 0
    for step in range(steps):
        if _rendering_now(rng, step):
            for ours, theirs in zip(envs.render(), sync.render(), strict=True):
                assert np.array_equal(ours, theirs), (env_id, step)
                frames += 1
        actions = np.stack([np.asarray(act(rng, o)) for o in observations])
        result, expected = envs.step(actions), sync.step(actions)
        assert same(result, expected), (env_id, step)
        observations = expected[0]
    envs.close()
    sync.close()
    return frames


def _digest_actions(size: int, seed: int, steps: int) -> np.ndarray:
    """size 0: LunarLander's discrete actions; else a box of that size."""
    rng = np.random.default_rng(seed)
    if size:
        return rng.uniform(-1.2, 1.2, size=(steps, size)).astype(np.float32)
    # The main engine more often than not: longer flights, more contacts.
    return rng.choice(4, size=steps, p=[0.2, 0.15, 0.5, 0.15]).astype(np.int64)


def batch_digest(batch_class: type, seed: int, steps: int, **make_keywords: object) -> str:
    """sha256 of one native lane's long run (a fixed sequence of actions,
    reset at each end from the same generator), observations, rewards and
    ends: a change of one bit anywhere, a build flag's included, changes it."""
    description = batch_class.description
    actions = _digest_actions(0 if description["discrete"] else description["action_size"], seed, steps)
    batch = batch_class(1, autoreset="disabled", num_threads=1, **make_keywords)
    generator = np.random.Generator(np.random.PCG64(seed))
    batch.set_generators([generator])
    batch.reset()
    observations, rewards = np.asarray(batch.observations), np.asarray(batch.rewards)
    terminations = np.asarray(batch.terminations)
    digest = hashlib.sha256(observations.tobytes())
    for step in range(steps):
        batch.step(actions[step : step + 1])
        digest.update(observations.tobytes() + rewards.tobytes() + terminations.tobytes())
        if terminations[0]:
            batch.reset()
            digest.update(observations.tobytes())
    return digest.hexdigest()


def reference_digest(env_id: str, seed: int, steps: int, **make_keywords: object) -> str:
    """``batch_digest`` of Gymnasium's own environment, live."""
    env = gymnasium.make(env_id, max_episode_steps=None, **make_keywords).unwrapped
    discrete = isinstance(env.action_space, gymnasium.spaces.Discrete)
    actions = _digest_actions(0 if discrete else env.action_space.shape[0], seed, steps)
    env.np_random = np.random.Generator(np.random.PCG64(seed))
    observation, _ = env.reset()
    digest = hashlib.sha256(observation.tobytes())
    for step in range(steps):
        action = int(actions[step]) if discrete else actions[step]
        observation, reward, terminated, _, _ = env.step(action)
        digest.update(observation.tobytes() + np.float64(reward).tobytes() + bytes([terminated]))
        if terminated:
            observation, _ = env.reset()
            digest.update(observation.tobytes())
    return digest.hexdigest()
