"""Gymnasium's Box2D environments on the native engine (tevrin_box2d)
against Gymnasium's own, bit for bit: observations (bits and dtype), rewards
(value and type), terminated, truncated, infos and each environment's
np_random, through the batch, gymnasium.make and make_vec in every autoreset
mode, on one and four threads."""

from __future__ import annotations

import copy
import os
import pickle
import subprocess
import sys

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="the Box2D envs need the gym extra")
np = pytest.importorskip("numpy")
tevrin_box2d = pytest.importorskip(
    "tevrin_box2d",
    reason="tevrin_box2d is built only where Box2D's source distribution could be fetched (the box2d extra)",
)

from gymnasium.vector import AutoresetMode  # noqa: E402

# The recorded runs: 20,000 steps of one lane (box2d_runs.batch_digest), as
# Gymnasium's environments under pybox2d 2.3.10 give them on x86-64 (checked
# live below where pybox2d is installed). Any build flag that changes one
# bit of Box2D's arithmetic (an FMA, -march, fast math) changes these.
RECORDED = {
    "LunarLander-v3": ("LunarLanderBatch", {}, "9bc1e0fb72fe1a7772c717bcdd46e930cdb07e1cf51cb0f8bc581297ed1b805c"),
    "LunarLanderContinuous-v3": (
        "LunarLanderContinuousBatch",
        {"enable_wind": True},
        "cc392d655a77043a2b505bff7e9d1321be3052df6c01a49c2c3f9ead0b74f004",
    ),
    "BipedalWalker-v3": ("BipedalWalkerBatch", {}, "dc06563a6e74e6f77b3eb36606869d82cfb6759ea5498d7fae4aface2400475d"),
    "BipedalWalkerHardcore-v3": (
        "BipedalWalkerHardcoreBatch",
        {},
        "45bd7b9f1e4e1c5389414333457459afde34279d602734c25e3d097f41264b6e",
    ),
}
DIGEST_SEED, DIGEST_STEPS = 5, 20_000

SANITIZED = bool(os.environ.get("TEVRIN_SANITIZED"))
LANDER_IDS = ["LunarLander-v3", "LunarLanderContinuous-v3"]
WALKER_IDS = ["BipedalWalker-v3", "BipedalWalkerHardcore-v3"]
IDS = LANDER_IDS + WALKER_IDS


def needs_pybox2d():
    return pytest.importorskip("Box2D", reason="Gymnasium's Box2D environments need the box2d extra (pybox2d)")


@pytest.mark.parametrize("env_id", IDS)
def test_a_long_run_has_its_recorded_bits(env_id):
    from box2d_runs import batch_digest, reference_digest

    name, keywords, recorded = RECORDED[env_id]
    steps = 2000 if SANITIZED else DIGEST_STEPS
    ours = batch_digest(getattr(tevrin_box2d, name), DIGEST_SEED, steps, **keywords)
    if not SANITIZED:
        assert ours == recorded
    try:
        import Box2D  # noqa: F401
    except ImportError:
        return
    assert ours == reference_digest(env_id, DIGEST_SEED, steps, **keywords)


@pytest.mark.parametrize("env_id", LANDER_IDS)
@pytest.mark.parametrize("wind", [False, True], ids=["calm", "wind"])
def test_single_env_equals_gymnasium(env_id, wind):
    """Landings, crashes and time limits, under Gymnasium's heuristic pilot
    with noise and continuous values at, past and beyond their bounds."""
    needs_pybox2d()
    from box2d_runs import single_run

    keywords = {"enable_wind": True, "wind_power": 18.0, "turbulence_power": 1.9} if wind else {}
    counts = single_run(env_id, range(2 if SANITIZED else 4), 300 if SANITIZED else 2500, **keywords)
    if not SANITIZED:
        assert counts["landed"] > 0 and counts["crashed"] > 0, counts


@pytest.mark.parametrize("env_id", WALKER_IDS)
def test_single_walker_equals_gymnasium(env_id):
    """Falls and time limits, across several episodes of one world (its
    history shapes the next episodes), float32, float64 and list actions."""
    needs_pybox2d()
    from box2d_runs import single_run

    counts = single_run(env_id, range(2 if SANITIZED else 3), 200 if SANITIZED else 1500, max_episode_steps=400)
    if not SANITIZED:
        assert counts["crashed"] > 0 and counts["truncated"] > 0, counts


@pytest.mark.parametrize("env_id", IDS)
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
@pytest.mark.parametrize(("num_envs", "num_threads"), [(1, 1), (8, 4)], ids=["1-lane", "8-lanes-4-threads"])
def test_vector_env_equals_sync_vector_env(env_id, mode, num_envs, num_threads):
    needs_pybox2d()
    from box2d_runs import vector_run

    keywords = {} if env_id in WALKER_IDS else {"enable_wind": True}
    steps = (60 if SANITIZED else 400) if env_id in WALKER_IDS else (100 if SANITIZED else 700)
    counts = vector_run(env_id, num_envs, steps, mode, num_threads, 11, max_episode_steps=250, **keywords)
    if not SANITIZED and num_envs > 1:
        assert counts["truncated"] > 0 and counts["landed"] + counts["crashed"] > 0, counts


@pytest.mark.parametrize("name", ["LunarLanderContinuousBatch", "BipedalWalkerHardcoreBatch"])
def test_threads_step_the_lanes_as_one_thread_does(name):
    """64 lanes, each its own world, on 1 and 4 threads: the same bits."""
    cls = getattr(tevrin_box2d, name)
    size = cls.description["action_size"]
    steps = 400 if name.startswith("Lunar") else 150

    def run(threads):
        batch = cls(64, num_threads=threads, max_episode_steps=100)
        batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in range(64)])
        batch.reset()
        rng = np.random.default_rng(0)
        out = []
        for _ in range(steps):
            batch.step(rng.uniform(-1, 1, size=(64, size)).astype(np.float32))
            out.append(np.asarray(batch.observations).tobytes() + np.asarray(batch.rewards).tobytes())
        return out

    assert run(4) == run(1)


def test_copies_and_pickles_go_on_as_the_original():
    """A copy is the episode replayed into a new world: it steps on as the
    original does, bit for bit, in the batch, the env and the vector env."""
    needs_pybox2d()
    env = gymnasium.make("tevrin_gym:tevrin/LunarLander-v3", continuous=True, enable_wind=True)
    env.reset(seed=3)
    env.action_space.seed(3)
    for _ in range(60):
        env.step(env.action_space.sample())
    twins = [copy.deepcopy(env), pickle.loads(pickle.dumps(env))]
    for _ in range(200):
        action = env.action_space.sample()
        expected = env.step(action)
        for twin in twins:
            result = twin.step(action)
            assert result[0].tobytes() == expected[0].tobytes() and result[1:] == expected[1:]
        if expected[2] or expected[3]:
            break
    envs = gymnasium.make_vec("tevrin_gym:tevrin/LunarLander-v3", 3, vectorization_mode="vector_entry_point")
    envs.reset(seed=1)
    for _ in range(30):
        envs.step(envs.action_space.sample())
    twin = pickle.loads(pickle.dumps(envs))
    for _ in range(50):
        actions = envs.action_space.sample()
        result, expected = twin.step(actions), envs.step(actions)
        assert all(np.array_equal(a, b) for a, b in zip(result[:4], expected[:4], strict=True))
    # A batch's state into another batch of the same keywords; not into one of others.
    batch = tevrin_box2d.LunarLanderBatch(2, enable_wind=True)
    batch.set_generators([np.random.default_rng(0), np.random.default_rng(1)])
    batch.reset()
    with pytest.raises(ValueError, match="not one of this batch's"):
        tevrin_box2d.LunarLanderBatch(2).set_state(batch.get_state())
    with pytest.raises(ValueError, match="not one of this batch's"):
        tevrin_box2d.BipedalWalkerBatch(2).set_state(batch.get_state())


@pytest.mark.parametrize("env_id", WALKER_IDS)
def test_walker_copies_go_on_as_gymnasiums_world(env_id):
    """A walker's world keeps what its earlier episodes did to it (the order
    its broad-phase hands out proxy ids): copies made after several episodes
    step on as Gymnasium's one world does, through the episodes after, and
    a batch's state taken into a batch of another history as well."""
    needs_pybox2d()
    from box2d_runs import same, walker_action

    env = gymnasium.make(f"tevrin_gym:tevrin/{env_id}", max_episode_steps=120)
    reference = gymnasium.make(env_id, max_episode_steps=120)
    rng = np.random.default_rng(4)
    observation = env.reset(seed=4)[0]
    reference.reset(seed=4)
    twins = []
    for step in range(300 if SANITIZED else 1400):
        if step in (0, 1, 350, 700):
            twins += [copy.deepcopy(env), pickle.loads(pickle.dumps(env))]
        action = walker_action(rng, observation)
        expected = reference.step(action)
        for stepped in (env, *twins):
            assert same(stepped.step(action), expected), (step, len(twins))
        observation = expected[0]
        if expected[2] or expected[3]:
            expected = reference.reset()
            assert all(same(stepped.reset(), expected) for stepped in (env, *twins)), step
            observation = expected[0]
    cls = getattr(tevrin_box2d, "BipedalWalkerHardcoreBatch" if "Hardcore" in env_id else "BipedalWalkerBatch")

    def batch_of(seed):
        batch = cls(3, max_episode_steps=60)
        batch.set_generators([np.random.default_rng(seed + k) for k in range(3)])
        batch.reset()
        return batch

    def steps(batch, count):
        actions = np.random.default_rng(9).uniform(-1, 1, size=(count, 3, 4)).astype(np.float32)
        out = []
        for k in range(count):
            batch.step(actions[k])
            out.append(np.asarray(batch.observations).tobytes() + np.asarray(batch.rewards).tobytes())
        return out

    original, other = batch_of(0), batch_of(50)
    steps(original, 200)
    steps(other, 130)
    other.set_state(original.get_state())
    other.set_generators([copy.deepcopy(g) for g in original.generators])
    assert steps(other, 150) == steps(original, 150)


def needs_pygame():
    return pytest.importorskip("pygame", reason="Gymnasium's Box2D renderers draw with pygame (the box2d extra)")


@pytest.mark.parametrize(
    ("env_id", "keywords"),
    [
        ("LunarLander-v3", {}),
        ("LunarLander-v3", {"enable_wind": True, "wind_power": 18.0, "turbulence_power": 1.9}),
        ("LunarLanderContinuous-v3", {"enable_wind": True}),
        ("BipedalWalker-v3", {}),
        ("BipedalWalkerHardcore-v3", {}),
    ],
    ids=["lander", "lander-wind", "continuous-wind", "walker", "hardcore"],
)
def test_rgb_array_frames_are_gymnasiums(env_id, keywords):
    """Over several episodes, rendered every step for stretches and now and
    then between: LunarLander's exhaust (particles in the world, aged by
    each render), BipedalWalker's terrain, clouds, lidar and scroll."""
    needs_pybox2d()
    needs_pygame()
    from box2d_runs import render_run

    walker = env_id in WALKER_IDS
    steps = (60 if SANITIZED else 500) if walker else (100 if SANITIZED else 900)
    counts = render_run(env_id, range(2), steps, max_episode_steps=250 if walker else 400, **keywords)
    if not SANITIZED:
        ended = counts["crashed"] + counts["landed"] + counts["truncated"] + counts["finished"]
        assert counts["frames"] > 100 and ended > 1, counts
        assert walker or counts["frames with particles"] > 50, counts


@pytest.mark.parametrize(
    ("env_id", "mode"),
    [("LunarLanderContinuous-v3", AutoresetMode.NEXT_STEP), ("BipedalWalkerHardcore-v3", AutoresetMode.SAME_STEP)],
)
def test_vector_frames_are_sync_vector_envs(env_id, mode):
    needs_pybox2d()
    needs_pygame()
    from box2d_runs import vector_render_run

    steps = 40 if SANITIZED else 260
    assert vector_render_run(env_id, 3, steps, mode, max_episode_steps=90) > 0


def test_a_rendered_landers_copies_draw_and_step_as_it_does():
    """A copy replays the episode with its exhaust and its renders: the same
    particles, the same ages, the same frames after."""
    needs_pybox2d()
    needs_pygame()
    from box2d_runs import same

    env = gymnasium.make("tevrin_gym:tevrin/LunarLander-v3", render_mode="rgb_array")
    reference = gymnasium.make("LunarLander-v3", render_mode="rgb_array")
    env.reset(seed=5)
    reference.reset(seed=5)
    for step in range(40):
        action = 2 if step % 3 else 1
        assert same(env.step(action), reference.step(action))
        if step % 4 == 0:
            env.render()
            reference.render()
    twins = [copy.deepcopy(env), pickle.loads(pickle.dumps(env)), env]
    for step in range(60):
        frames = [twin.render() for twin in twins]
        drawn = reference.render()
        assert all(np.array_equal(frame, drawn) for frame in frames), step
        action = (2, 3, 0)[step % 3]
        expected = reference.step(action)
        assert all(same(twin.step(action), expected) for twin in twins), step


def test_without_pygame_rendering_is_gymnasiums_dependency_error(monkeypatch):
    needs_pybox2d()
    monkeypatch.setitem(sys.modules, "pygame", None)
    for env_id in ("LunarLander-v3", "BipedalWalker-v3"):
        env = gymnasium.make(f"tevrin_gym:tevrin/{env_id}", render_mode="rgb_array")
        reference = gymnasium.make(env_id, render_mode="rgb_array")
        env.reset(seed=0)
        reference.reset(seed=0)
        with pytest.raises(gymnasium.error.DependencyNotInstalled) as theirs:
            reference.render()
        with pytest.raises(gymnasium.error.DependencyNotInstalled) as ours:
            env.render()
        assert str(ours.value) == str(theirs.value)


_HUMAN_RUN = """
import sys
import gymnasium, numpy as np, pygame
import tevrin_gym
for env_id in ("LunarLander-v3", "BipedalWalker-v3"):
    ours = gymnasium.make("tevrin_gym:tevrin/" + env_id, render_mode="human")
    reference = gymnasium.make(env_id, render_mode="human")
    ours.reset(seed=2)
    reference.reset(seed=2)
    ours.action_space.seed(2)
    for step in range(25):
        action = ours.action_space.sample()
        ours.step(action)
        shown = pygame.surfarray.array3d(pygame.display.get_surface())
        reference.step(action)
        assert np.array_equal(shown, pygame.surfarray.array3d(pygame.display.get_surface())), (env_id, step)
    ours.close()
    reference.close()
print("shown alike")
"""


def test_human_frames_are_gymnasiums():
    """render_mode="human" on SDL's dummy display: the window shows what
    Gymnasium's shows after each step."""
    needs_pybox2d()
    needs_pygame()
    environment = {**os.environ, "SDL_VIDEODRIVER": "dummy", "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, "-c", _HUMAN_RUN], env=environment, capture_output=True, text=True)
    assert run.returncode == 0 and "shown alike" in run.stdout, run.stderr


_ATTRIBUTES = {
    "LunarLander-v3": ("game_over", "prev_shaping", "helipad_x1", "helipad_x2", "helipad_y", "wind_idx", "torque_idx"),
    "BipedalWalker-v3": ("game_over", "prev_shaping", "scroll"),
}


def _attributes(env, names):
    """Each name's value (or the AttributeError's type) on env."""
    answers = {}
    for name in names:
        try:
            answers[name] = getattr(env, name)
        except AttributeError as missing:
            answers[name] = type(missing)
    return answers


@pytest.mark.parametrize(
    ("env_id", "keywords"),
    [("LunarLander-v3", {}), ("LunarLander-v3", {"enable_wind": True}), ("BipedalWalker-v3", {"hardcore": True})],
    ids=["lander", "lander-wind", "walker"],
)
def test_episode_attributes_are_gymnasiums(env_id, keywords):
    """game_over, prev_shaping, the helipad, the wind's indices, the scroll:
    read from the lane as Gymnasium's env holds them (value and type), none
    before a reset where Gymnasium's has none, through episode ends; on the
    vector env through get_attr; never written."""
    needs_pybox2d()
    from box2d_runs import action_for, same

    names = _ATTRIBUTES[env_id]
    env = gymnasium.make(f"tevrin_gym:tevrin/{env_id}", max_episode_steps=150, **keywords)
    reference = gymnasium.make(env_id, max_episode_steps=150, **keywords)
    assert same(_attributes(env.unwrapped, names), _attributes(reference.unwrapped, names))
    act = action_for(env_id, reference.action_space)
    rng = np.random.default_rng(3)
    observation = env.reset(seed=3)[0]
    reference.reset(seed=3)
    for step in range(400):
        assert same(_attributes(env.unwrapped, names), _attributes(reference.unwrapped, names)), step
        action = act(rng, observation)
        env.step(action)
        observation, _, terminated, truncated, _ = reference.step(action)
        if terminated or truncated:
            assert same(_attributes(env.unwrapped, names), _attributes(reference.unwrapped, names)), step
            observation = env.reset()[0]
            reference.reset()
    with pytest.raises(AttributeError, match="cannot be set"):
        env.unwrapped.game_over = True
    envs = gymnasium.make_vec(f"tevrin_gym:tevrin/{env_id}", 2, vectorization_mode="vector_entry_point", **keywords)
    sync = gymnasium.make_vec(env_id, 2, vectorization_mode="sync", **keywords)
    envs.reset(seed=8)
    sync.reset(seed=8)
    for _ in range(30):
        actions = np.stack([np.asarray(act(rng, o)) for o in sync.observation_space.sample()])
        envs.step(actions)
        sync.step(actions)
    for name in names:
        if name in ("wind_idx", "torque_idx") and not keywords:
            continue
        assert same(envs.get_attr(name), sync.get_attr(name)), name


def test_make_keywords_are_checked_as_gymnasium_checks_them():
    needs_pybox2d()
    for gravity in (0.0, -12.0, float("nan")):
        with pytest.raises(AssertionError) as reference:
            gymnasium.make("LunarLander-v3", gravity=gravity)
        with pytest.raises(AssertionError) as ours:
            gymnasium.make("tevrin_gym:tevrin/LunarLander-v3", gravity=gravity)
        assert str(ours.value) == str(reference.value)
    env = gymnasium.make("tevrin_gym:tevrin/LunarLanderContinuous-v3")
    reference = gymnasium.make("LunarLanderContinuous-v3")
    assert env.action_space == reference.action_space
    assert env.observation_space == reference.observation_space
    assert env.spec.max_episode_steps == reference.spec.max_episode_steps == 1000
    assert env.spec.reward_threshold == reference.spec.reward_threshold == 200
    assert env.spec.kwargs == reference.spec.kwargs
    assert env.metadata == reference.unwrapped.metadata
    assert (
        env.unwrapped.continuous is True
        and gymnasium.make("tevrin_gym:tevrin/LunarLander-v3").unwrapped.continuous is False
    )
    with pytest.raises(ValueError, match="render_mode 'ansi' is not one of"):
        gymnasium.make("tevrin_gym:tevrin/LunarLander-v3", render_mode="ansi")
    for env_id, keywords in (
        ("BipedalWalker-v3", {}),
        ("BipedalWalkerHardcore-v3", {}),
        ("BipedalWalker-v3", {"hardcore": True}),
    ):
        env, reference = gymnasium.make(f"tevrin_gym:tevrin/{env_id}", **keywords), gymnasium.make(env_id, **keywords)
        assert (env.observation_space, env.action_space) == (reference.observation_space, reference.action_space)
        assert env.spec.max_episode_steps == reference.spec.max_episode_steps
        assert env.spec.reward_threshold == reference.spec.reward_threshold == 300
        assert env.spec.kwargs == reference.spec.kwargs
        assert env.unwrapped.hardcore == reference.unwrapped.hardcore


@pytest.mark.parametrize("wind_power", [float("inf"), float("nan")])
def test_a_world_flooded_with_nan_goes_on_as_gymnasiums(wind_power):
    """An infinite or NaN wind blows the world up: the observations turn NaN
    and stay so, in a fresh interpreter that must not abort, as Gymnasium's.
    Each value is NaN where Gymnasium's is, and equal to its bits elsewhere;
    a NaN's sign bit is not compared: it follows the order in which the
    compiler put the operands of a commutative product of two NaNs, which
    differs between this build of Box2D and the wheel's (and from step to
    step within Gymnasium's own run)."""
    needs_pybox2d()
    script = f"""
import gymnasium, numpy as np, tevrin_gym
ours = gymnasium.make("tevrin_gym:tevrin/LunarLander-v3", enable_wind=True, wind_power=float("{wind_power}"))
ref = gymnasium.make("LunarLander-v3", enable_wind=True, wind_power=float("{wind_power}"))
def alike(x, y):
    x, y = np.atleast_1d(x), np.atleast_1d(y)
    return x.dtype == y.dtype and np.array_equal(np.isnan(x), np.isnan(y)) and x[~np.isnan(x)].tobytes() == y[~np.isnan(y)].tobytes()
a, b = ours.reset(seed=0), ref.reset(seed=0)
assert alike(a[0], b[0])
for _ in range(300):
    a, b = ours.step(2), ref.step(2)
    assert alike(a[0], b[0]) and alike(np.float64(a[1]), np.float64(b[1])) and a[2:] == b[2:]
assert np.isnan(a[0]).any()
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_the_module_exports_only_its_init():
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is needed to list the library's dynamic symbols")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tevrin_box2d.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_tevrin_box2d"]


def _resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_memory_stays_flat_over_a_million_steps_and_many_batches():
    """Each lane's episode log is cleared at its reset, each world is freed
    with its batch: a million lane-steps (episodes ended by the time limit
    and by crashes) and ten thousand batches made and freed leave the
    resident memory where a warm-up left it."""
    if SANITIZED:
        pytest.skip("AddressSanitizer's quarantine holds freed memory back: resident memory is no measure under it")
    lanes, steps = 16, 62_500
    batch = tevrin_box2d.LunarLanderContinuousBatch(lanes, max_episode_steps=300, autoreset="same_step", num_threads=4)
    batch.set_generators([np.random.default_rng(s) for s in range(lanes)])
    batch.reset()
    actions = np.random.default_rng(0).uniform(-1, 1, size=(64, lanes, 2)).astype(np.float32)
    for step in range(steps // 10):
        batch.step(actions[step % 64])
    before = _resident_kib()
    for step in range(steps):
        batch.step(actions[step % 64])
    grown = _resident_kib() - before
    print(f"resident memory grew {grown} KiB over {lanes * steps} lane-steps")
    assert grown < 1024

    def made_and_freed():
        made = tevrin_box2d.LunarLanderBatch(2, enable_wind=True)
        made.set_generators([np.random.default_rng(1), np.random.default_rng(2)])
        made.reset()
        made.step(np.array([2, 3]))
        made.get_state()

    batches = 10_000
    for _ in range(batches // 10):
        made_and_freed()
    before = _resident_kib()
    for _ in range(batches):
        made_and_freed()
    grown = _resident_kib() - before
    print(f"resident memory grew {grown} KiB over {batches} batches made and freed")
    assert grown < 1024
