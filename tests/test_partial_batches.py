"""Partial batches: send(actions, env_id), then recv() of the first batch_size
environments to finish. Each environment, received in whatever order, is
Gymnasium's own under the actions sent to it, in both autoreset modes; bad
use is refused and loses nothing; Ctrl-C and interpreter exit inside recv()
leave every environment stepped or not."""

from __future__ import annotations

import importlib.util
import os
import threading

import pytest

gymnasium = pytest.importorskip("gymnasium", reason="partial batches are the Gymnasium front end's")
np = pytest.importorskip("numpy")
if not hasattr(gymnasium.vector, "AutoresetMode"):
    pytest.skip("the engine's vector envs need Gymnasium 1.x", allow_module_level=True)

from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402

import tevrin_gym  # noqa: E402, F401
from interrupted_runs import run_interrupted  # noqa: E402

MODES = [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP]
HAS_MUJOCO = importlib.util.find_spec("mujoco") is not None and importlib.util.find_spec("tevrin_mujoco") is not None


def partial(env_id, num_envs, batch_size, threads, mode, limit):
    return gymnasium.make_vec(
        f"tevrin_gym:tevrin/{env_id}",
        num_envs,
        vectorization_mode="vector_entry_point",
        batch_size=batch_size,
        num_threads=threads,
        autoreset_mode=mode,
        max_episode_steps=limit,
    )


def references(env_id, num_envs, mode, limit):
    return [
        SyncVectorEnv([lambda: gymnasium.make(env_id, max_episode_steps=limit)], autoreset_mode=mode)
        for _ in range(num_envs)
    ]


def bits(x):
    x = np.asarray(x)
    return x.dtype, x.shape, x.tobytes()


def check_env_by_env(env_id, num_envs, batch_size, threads, mode, limit, rounds, async_start):
    envs = partial(env_id, num_envs, batch_size, threads, mode, limit)
    refs = references(env_id, num_envs, mode, limit)
    rng = np.random.default_rng(7)
    # What each environment in flight must answer when it is received.
    expected: dict[int, tuple] = {}
    for i, ref in enumerate(refs):
        ref.action_space.seed(100 + i)
        obs, info = ref.reset(seed=40 + i)
        expected[i] = (obs[0], np.float64(0), False, False, None, info)

    def send(ids):
        actions = np.stack([refs[i].action_space.sample()[0] for i in ids])
        # Some sends split in two: several sends may be in flight at once.
        halves = np.array_split(np.arange(len(ids)), 2 if len(ids) > 1 and rng.random() < 0.5 else 1)
        for half in halves:
            envs.send(actions[half], ids[half])
        for i, action in zip(ids.tolist(), actions, strict=True):
            obs, reward, terminated, truncated, info = refs[i].step(action[None])
            final = info["final_obs"][0] if info.get("_final_obs", [False])[0] else None
            expected[i] = (obs[0], reward[0], terminated[0], truncated[0], final, info)

    if async_start:
        envs.async_reset(seed=40)
    else:
        obs, _ = envs.reset(seed=40)
        for i in range(num_envs):
            assert bits(obs[i]) == bits(expected[i][0])
        send(np.arange(num_envs))
    ends = 0
    for _ in range(rounds):
        obs, rewards, terminations, truncations, infos = envs.recv()
        ids = infos["env_id"]
        assert ids.dtype == np.int32 and ids.shape == (batch_size,)
        assert len(set(ids.tolist())) == batch_size
        for k, i in enumerate(ids.tolist()):
            want_obs, want_reward, want_terminated, want_truncated, want_final, want_info = expected.pop(i)
            assert bits(obs[k]) == bits(want_obs), (i, k)
            assert rewards[k] == want_reward and terminations[k] == want_terminated
            assert truncations[k] == want_truncated
            if mode == AutoresetMode.SAME_STEP:
                has_final = "_final_obs" in infos and bool(infos["_final_obs"][k])
                assert has_final == (want_final is not None)
                if has_final:
                    assert bits(infos["final_obs"][k]) == bits(want_final)
            for name, values in want_info.items():
                if name.startswith("_") or name.startswith("final") or not want_info[f"_{name}"][0]:
                    continue
                assert infos[f"_{name}"][k], name
                assert bits(np.asarray(infos[name][k])) == bits(np.asarray(values[0])), name
            ends += bool(want_terminated or want_truncated)
        send(ids)
    # Every environment received was sent again: all are in flight.
    assert len(expected) == num_envs
    assert envs.unwrapped._batch.outstanding == num_envs
    envs.close()
    return ends


CLASSIC = [
    ("CartPole-v1", 30),  # episodes end by termination and by the limit
    ("Acrobot-v1", 12),  # its reset observation is NumPy's float32 cos/sin
    ("Pendulum-v1", 15),  # box actions
]


@pytest.mark.parametrize("async_start", [False, True], ids=["reset", "async_reset"])
@pytest.mark.parametrize("mode", MODES, ids=["next-step", "same-step"])
@pytest.mark.parametrize(("num_envs", "batch_size", "threads"), [(6, 6, 1), (6, 3, 1), (9, 4, 3), (16, 5, 4)], ids=str)
@pytest.mark.parametrize(("env_id", "limit"), CLASSIC, ids=[c[0] for c in CLASSIC])
def test_each_environment_is_gymnasiums_in_whatever_order_it_finishes(
    env_id, limit, num_envs, batch_size, threads, mode, async_start
):
    # Enough rounds for every environment to reach the time limit twice.
    rounds = 2 * limit * num_envs // batch_size + 5
    ends = check_env_by_env(env_id, num_envs, batch_size, threads, mode, limit, rounds, async_start)
    assert ends > 0


@pytest.mark.skipif(not HAS_MUJOCO, reason="needs the mujoco extra")
@pytest.mark.parametrize("mode", MODES, ids=["next-step", "same-step"])
@pytest.mark.parametrize("env_id", ["Hopper-v5", "HalfCheetah-v5"])
def test_each_mujoco_environment_is_gymnasiums_in_whatever_order_it_finishes(env_id, mode):
    ends = check_env_by_env(env_id, 6, 3, 3, mode, 25, 60, async_start=False)
    assert ends > 0


@pytest.mark.skipif(
    importlib.util.find_spec("Box2D") is None or importlib.util.find_spec("tevrin_box2d") is None,
    reason="needs the box2d extra",
)
@pytest.mark.parametrize("mode", MODES, ids=["next-step", "same-step"])
@pytest.mark.parametrize("env_id", ["LunarLander-v3", "BipedalWalker-v3"])
def test_each_box2d_environment_is_gymnasiums_in_whatever_order_it_finishes(env_id, mode):
    """LunarLander's steps draw (its dispersion, drawn before the lanes step)
    and BipedalWalker's resets do: both through send and recv."""
    ends = check_env_by_env(env_id, 6, 3, 3, mode, 30, 80, async_start=False)
    assert ends > 0


def fresh(num_envs=4, batch_size=2, **kwargs):
    envs = partial("CartPole-v1", num_envs, batch_size, kwargs.pop("threads", 2), AutoresetMode.NEXT_STEP, 500)
    envs.reset(seed=0)
    return envs


ONES = np.ones(2, np.int64)

# Each bad use after `sent` env ids were sent: the call, its error and message.
BAD_USES = [
    pytest.param(
        [0, 1],
        lambda e: e.send(ONES, [1, 2]),
        RuntimeError,
        "environment 1 is still in flight: recv() its result before sending it another action",
        id="send-in-flight",
    ),
    pytest.param(
        [],
        lambda e: e.send(ONES, [0, 4]),
        ValueError,
        "env_id 4 (at 1) is not an environment of this batch: 0 .. 3",
        id="env-id-too-large",
    ),
    pytest.param(
        [],
        lambda e: e.send(ONES, [-1, 0]),
        ValueError,
        "env_id -1 (at 0) is not an environment of this batch: 0 .. 3",
        id="env-id-negative",
    ),
    pytest.param(
        [], lambda e: e.send(ONES, [2, 2]), ValueError, "env_id names environment 2 twice", id="env-id-repeated"
    ),
    pytest.param(
        [],
        lambda e: e.send(np.ones(3, np.int64), [0, 1]),
        ValueError,
        "actions must have shape (2,) (one action per environment of 2), got shape (3,)",
        id="actions-longer-than-env-id",
    ),
    pytest.param(
        [],
        lambda e: e.send(ONES, np.zeros((2, 1), np.int64)),
        ValueError,
        "env_id must be a 1-D array of environment indices, got 2 dimensions",
        id="env-id-2d",
    ),
    pytest.param(
        [],
        lambda e: e.send(ONES, [0.0, 1.0]),
        TypeError,
        "env_id must be integers, got an array of float64",
        id="float",
    ),
    pytest.param(
        [0, 1, 2, 3],
        lambda e: e.send(np.ones(5, np.int64), np.arange(5)),
        ValueError,
        "env_id names 5 environments, more than the batch's 4",
        id="more-ids-than-envs",
    ),
    pytest.param(
        [],
        lambda e: e.recv(),
        RuntimeError,
        "recv() with no environment in flight: send() actions first",
        id="recv-idle",
    ),
    pytest.param(
        [3],
        lambda e: e.recv(),
        RuntimeError,
        "recv() of 2 environments, but only 1 are in flight",
        id="recv-fewer-than-batch",
    ),
    pytest.param(
        [0],
        lambda e: e.unwrapped._batch.step(np.ones(4, np.int64)),
        RuntimeError,
        "1 environments were sent and not received: recv() them, or reset() every environment, before step()",
        id="whole-step-in-flight",
    ),
    pytest.param(
        [0, 1],
        lambda e: e.reset(options={"reset_mask": np.array([0, 0, 1, 1], bool)}),
        RuntimeError,
        "2 environments were sent and not received: recv() them, or reset() every environment, before a masked reset()",
        id="masked-reset-in-flight",
    ),
    pytest.param(
        [0, 1],
        lambda e: e.async_reset(options={"reset_mask": np.ones(4, bool)}),
        ValueError,
        "async_reset() resets every environment: it takes no reset_mask",
        id="async-reset-mask",
    ),
]


@pytest.mark.parametrize(("sent", "use", "error", "message"), BAD_USES)
def test_bad_use_is_refused_and_loses_nothing(sent, use, error, message):
    envs = fresh()
    batch = envs.unwrapped._batch
    elapsed = np.asarray(batch.elapsed_steps).copy()
    if sent:
        envs.send(np.ones(len(sent), np.int64), sent)
    before = (batch.outstanding, elapsed)
    with pytest.raises(error) as caught:
        use(envs)
    assert str(caught.value) == message
    batch.settle()
    assert batch.outstanding == before[0]
    assert np.array_equal(np.asarray(batch.elapsed_steps), before[1] + np.isin(np.arange(4), sent))
    # Still usable: what was sent is received, and every environment steps on.
    pending = [i for i in range(4) if i not in sent]
    if pending:
        envs.send(np.ones(len(pending), np.int64), pending)
    received = []
    while batch.outstanding:
        received += envs.recv()[4]["env_id"].tolist()
    assert sorted(received) == [0, 1, 2, 3]


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"batch_size": 0}, ValueError, r"batch_size must be within 1 \.\. num_envs=4, got 0"),
        ({"batch_size": 5}, ValueError, r"batch_size must be within 1 \.\. num_envs=4, got 5"),
        (
            {"batch_size": 2, "autoreset_mode": AutoresetMode.DISABLED},
            ValueError,
            "a partial batch steps in NEXT_STEP or SAME_STEP autoreset mode",
        ),
    ],
    ids=["zero", "past-num-envs", "disabled"],
)
def test_a_batch_size_that_makes_no_partial_batch_is_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", 4, vectorization_mode="vector_entry_point", **kwargs)


def test_partial_calls_need_a_partial_batch_and_a_reset():
    sync = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", 4, vectorization_mode="vector_entry_point")
    sync.reset(seed=0)
    for call in (lambda: sync.send(np.ones(4, np.int64)), sync.recv, sync.async_reset):
        with pytest.raises(RuntimeError, match="is for partial batches: make the vector env with batch_size="):
            call()
    with pytest.raises(TypeError, match="env_id is for partial batches"):
        sync.step(np.ones(4, np.int64), [0])
    envs = partial("CartPole-v1", 4, 2, 2, AutoresetMode.NEXT_STEP, 500)
    with pytest.raises(gymnasium.error.ResetNeeded):
        envs.send(np.ones(4, np.int64))


def test_step_is_send_then_recv_and_reset_drops_what_was_in_flight():
    envs, twin = fresh(threads=1), fresh(threads=3)
    obs, rewards, terminations, truncations, infos = envs.step(np.ones(4, np.int64))
    assert infos["env_id"].shape == (2,) and envs.unwrapped._batch.outstanding == 2
    twin.send(np.ones(4, np.int64))
    got = twin.recv()
    assert sorted(got[4]["env_id"].tolist() + twin.recv()[4]["env_id"].tolist()) == [0, 1, 2, 3]
    twin.send(np.zeros(3, np.int64), [0, 1, 2])
    obs, _ = twin.reset(seed=0)
    assert twin.unwrapped._batch.outstanding == 0
    assert np.array_equal(obs, fresh().reset(seed=0)[0])
    twin.send(np.ones(4, np.int64))
    twin.close()


def test_a_call_while_another_thread_waits_in_recv_is_already_borrowed():
    envs = partial("CartPole-v1", 8, 8, 2, AutoresetMode.NEXT_STEP, 1)
    envs.reset(seed=0)
    envs.step(np.ones(8, np.int64))  # every episode ends at the limit
    batch = envs.unwrapped._batch
    # The next step resets every lane, each drawing from its generator with
    # the generator's lock held: with lane 5's taken here, recv() waits.
    lock = batch.generators[5].bit_generator.lock
    lock.acquire()
    envs.send(np.ones(8, np.int64))
    received = []
    waiting = threading.Thread(target=lambda: received.append(envs.recv()))
    waiting.start()
    try:
        while batch.outstanding == 8 and not received and waiting.is_alive():
            try:
                envs.send(np.ones(1, np.int64), [0])
            except RuntimeError as refused:
                if str(refused) == "Already borrowed":
                    break
                raise
        else:
            pytest.fail("no call was refused while recv() waited")
    finally:
        lock.release()
    waiting.join(60)
    assert sorted(received[0][4]["env_id"].tolist()) == list(range(8))


def interrupted_recv_scenario():
    return """
        import os, signal, threading
        import numpy as np, gymnasium, tevrin_gym
        n = 64
        envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", n, vectorization_mode="vector_entry_point",
                                  batch_size=n, num_threads=3, max_episode_steps=1)
        envs.reset(seed=0)
        batch = envs.unwrapped._batch
        envs.step(np.ones(n, np.int64))  # every episode ends at the limit
        # The next step resets every lane, each drawing from its generator
        # with the generator's lock held: with lane 40's taken by another
        # thread (the lock is reentrant: this one's would not block), recv()
        # waits.
        lock = batch.generators[40].bit_generator.lock
        taken, done = threading.Event(), threading.Event()
        def hold():
            with lock:
                taken.set()
                done.wait()
        holder = threading.Thread(target=hold)
        holder.start()
        taken.wait()
        envs.send(np.ones(n, np.int64))
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            envs.recv()
            raise SystemExit("recv() returned with a lane still stepping")
        except KeyboardInterrupt:
            pass
        assert batch.outstanding == n
        done.set()
        holder.join()
        obs, rewards, terminations, truncations, infos = envs.recv()
        assert sorted(infos["env_id"].tolist()) == list(range(n))
        assert not (terminations | truncations).any() and (np.asarray(batch.elapsed_steps) == 0).all()
        envs.step(np.ones(n, np.int64))
        print("interrupted and received")
        """


def test_ctrl_c_inside_recv_ends_it_and_loses_no_environment():
    result = run_interrupted(interrupted_recv_scenario(), timeout=120)
    assert result.returncode == 0, result.stderr
    assert "interrupted and received" in result.stdout


def test_a_daemon_thread_ended_at_exit_inside_recv_leaves_the_process_alive(fresh_python):
    result = fresh_python(
        """
        import threading, time
        import numpy as np, gymnasium, tevrin_gym
        n = 16
        envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", n, vectorization_mode="vector_entry_point",
                                  batch_size=n, num_threads=2, max_episode_steps=1)
        envs.reset(seed=0)
        envs.step(np.ones(n, np.int64))
        lock = envs.unwrapped._batch.generators[3].bit_generator.lock
        lock.acquire()  # held to the end: recv() waits until the interpreter ends its thread
        def receive():
            envs.send(np.ones(n, np.int64))
            envs.recv()
        threading.Thread(target=receive, daemon=True).start()
        time.sleep(0.3)
        """,
        timeout=120,
    )
    assert (result.returncode, result.stderr) == (0, "")


def test_close_with_environments_in_flight_lets_them_finish():
    envs = partial("Pendulum-v1", 256, 64, 4, AutoresetMode.SAME_STEP, 20)
    envs.reset(seed=1)
    batch = envs.unwrapped._batch
    envs.send(np.zeros((256, 1), np.float32))
    envs.close()
    assert batch.outstanding == 256
    assert (np.asarray(batch.elapsed_steps) == 1).all()


@pytest.mark.parametrize(
    ("env_id", "num_envs", "threads"),
    [
        pytest.param("CartPole-v1", 16, 4, id="classic"),
        pytest.param(
            "Hopper-v5", 64, 4, id="mujoco", marks=pytest.mark.skipif(not HAS_MUJOCO, reason="needs the mujoco extra")
        ),
    ],
)
def test_every_environment_comes_back_once_whatever_order_the_threads_finish_in(env_id, num_envs, threads):
    # Each environment received is sent back on its own, so that the lanes
    # in flight are claimed one send at a time by several threads and finish
    # out of order, again and again.
    batch_size = num_envs // 4
    envs = partial(env_id, num_envs, batch_size, threads, AutoresetMode.NEXT_STEP, 50)
    envs.async_reset(seed=0)
    in_flight = set(range(num_envs))
    shape = envs.single_action_space.shape
    action = np.zeros((1, *shape), envs.single_action_space.dtype)
    for _ in range(3000):
        ids = envs.recv()[4]["env_id"].tolist()
        assert len(set(ids)) == batch_size and set(ids) <= in_flight
        in_flight -= set(ids)
        for i in ids:
            envs.send(action, [i])
            in_flight.add(i)
    envs.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_child_forked_between_recv_and_send_steps_its_partial_batch(fresh_python):
    result = fresh_python(
        """
        import os
        import numpy as np, gymnasium, tevrin_gym
        envs = gymnasium.make_vec("tevrin_gym:tevrin/CartPole-v1", 8, vectorization_mode="vector_entry_point",
                                  batch_size=4, num_threads=3)
        envs.reset(seed=0)
        envs.send(np.ones(8, np.int64))
        ids = envs.recv()[4]["env_id"]
        pid = os.fork()
        if pid == 0:
            envs.send(np.ones(4, np.int64), ids)
            received = sorted(envs.recv()[4]["env_id"].tolist() + envs.recv()[4]["env_id"].tolist())
            del envs
            os._exit(0 if received == list(range(8)) else 3)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "child 0" in result.stdout
