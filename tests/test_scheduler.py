"""The engine's scheduler: batches stepped from several Python threads at once
on the one pool, each as if stepped alone, and none held up by another's
call."""

from __future__ import annotations

import os
import threading

import pytest

np = pytest.importorskip("numpy", reason="the engine's environments draw from NumPy generators")

import tevrin_classic  # noqa: E402

SANITIZED = bool(os.environ.get("TEVRIN_SANITIZED"))
NUM_ENVS = 20_000


def seeded(batch, seed):
    sequence = np.random.SeedSequence(seed)
    batch.set_generators([np.random.Generator(np.random.PCG64(s)) for s in sequence.spawn(batch.num_envs)])
    batch.reset()
    return batch


def actions_for(batch, rng):
    description = type(batch).description
    if description["discrete"]:
        return rng.integers(description["action_count"], size=batch.num_envs)
    return rng.uniform(-2, 2, size=(batch.num_envs, description["action_size"])).astype(np.float32)


def run(batch, seed, steps):
    """What ``steps`` steps of ``batch`` answer, under actions drawn from ``seed``."""
    rng = np.random.default_rng(seed)
    trace = []
    for _ in range(steps):
        ended = batch.step(actions_for(batch, rng))
        trace.append((ended, np.asarray(batch.observations).copy(), np.asarray(batch.rewards).copy()))
    return trace


def same_trace(a, b):
    return len(a) == len(b) and all(
        x[0] == y[0] and np.array_equal(x[1], y[1]) and np.array_equal(x[2], y[2]) for x, y in zip(a, b, strict=True)
    )


@pytest.mark.parametrize("names", [("CartPoleBatch", "CartPoleBatch"), ("AcrobotBatch", "PendulumBatch")])
def test_two_batches_stepped_from_two_threads_each_equal_it_stepped_alone(names):
    steps = 15 if SANITIZED else 40
    alone = [
        run(seeded(getattr(tevrin_classic, name)(NUM_ENVS, max_episode_steps=20, num_threads=1), k), k, steps)
        for k, name in enumerate(names)
    ]
    batches = [
        seeded(getattr(tevrin_classic, name)(NUM_ENVS, max_episode_steps=20, num_threads=3), k)
        for k, name in enumerate(names)
    ]
    start = threading.Barrier(len(batches))
    traces: list = [None] * len(batches)

    def worker(k):
        start.wait()
        traces[k] = run(batches[k], k, steps)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert all(same_trace(t, a) for t, a in zip(traces, alone, strict=True))


def test_a_batch_held_up_inside_its_step_holds_up_no_other_batch():
    # Every lane of `stuck` ended at its first step, so its second resets
    # every lane, each drawing from its generator with the generator's lock
    # held: with one of those locks taken here, that step cannot finish.
    stuck = seeded(tevrin_classic.CartPoleBatch(NUM_ENVS, max_episode_steps=1, num_threads=4), 0)
    others = [seeded(tevrin_classic.PendulumBatch(NUM_ENVS, num_threads=4), k) for k in (1, 2)]
    rng = np.random.default_rng(0)
    stuck.step(actions_for(stuck, rng))
    lock = stuck.generators[NUM_ENVS // 2].bit_generator.lock
    lock.acquire()
    try:
        finished = threading.Event()
        held = threading.Thread(target=lambda: (stuck.step(actions_for(stuck, rng)), finished.set()), daemon=True)
        held.start()
        assert not finished.wait(0.2)
        # Steps of two other batches from two more threads, all while the
        # first is stuck in its own (joined with a timeout: a pool that ran
        # one call at a time would hold them until the lock is let go).
        alongside = [threading.Thread(target=run, args=(b, k, 5), daemon=True) for k, b in enumerate(others)]
        for thread in alongside:
            thread.start()
        for thread in alongside:
            thread.join(60)
        assert not any(thread.is_alive() for thread in alongside)
        assert not finished.is_set()
    finally:
        lock.release()
    held.join(60)
    assert finished.is_set()
    assert np.all(np.asarray(stuck.elapsed_steps) == 0)


def test_lanes_per_block_is_checked():
    batch = tevrin_classic.CartPoleBatch(8)
    assert batch.lanes_per_block == 0
    batch.lanes_per_block = 5
    assert batch.lanes_per_block == 5
    with pytest.raises(ValueError, match=r"^lanes_per_block must be 0 \(the engine's choice\) or more, got -1$"):
        batch.lanes_per_block = -1
    with pytest.raises(AttributeError, match="^lanes_per_block cannot be deleted$"):
        del batch.lanes_per_block
    assert batch.lanes_per_block == 5
