"""PPO from Ray RLlib on tevrin/FirstEnv-v0, its env runners spread over the two
nodes of a real Ray cluster, trained for real; and what happens when one of
those runner processes is killed in the middle of training."""

from __future__ import annotations

import os
import signal
import time

import pytest

ray = pytest.importorskip("ray", reason="the cluster tests need the rllib extra: .venv/bin/pip install '.[rllib]'")
pytest.importorskip("ray.rllib", reason="the cluster tests need the rllib extra: .venv/bin/pip install '.[rllib]'")
psutil = pytest.importorskip("psutil")  # a dependency of Ray

import rllib_ppo  # noqa: E402

import tevrin_gym  # noqa: E402

pytestmark = pytest.mark.cluster

# Small enough that an iteration takes well under a second on two cores: the
# tests are about where samples come from, not about what PPO learns.
SMALL = {"batch_size": 200, "minibatch_size": 100, "epochs": 1, "hidden": (8,)}
RECOVERY_TIMEOUT_S = 120.0


def runners(algo) -> dict[int, tuple[str, int]]:
    """(node id, pid) of each healthy remote env runner, by runner index."""
    return dict(
        algo.env_runner_group.foreach_env_runner(
            lambda r: (r.worker_index, (ray.get_runtime_context().get_node_id(), os.getpid())),
            local_env_runner=False,
        )
    )


def alive_nodes() -> set[str]:
    return {node["NodeID"] for node in ray.nodes() if node["Alive"]}


def test_ppo_samples_on_both_nodes(two_node_cluster):
    assert {node["NodeManagerAddress"] for node in ray.nodes()} == {"127.0.0.1"}
    nodes = alive_nodes()
    assert len(nodes) == 2

    algo = rllib_ppo.ppo_config(env_runners=2, envs_per_runner=2, **SMALL).build_algo()
    try:
        placed = runners(algo)
        engines = algo.env_runner_group.foreach_env_runner(
            lambda r: type(r.env.unwrapped).__name__, local_env_runner=False
        )
        results = [algo.train() for _ in range(2)]
    finally:
        algo.stop()

    assert {node for node, _ in placed.values()} == nodes
    # The registered vector engine when there is one, else Gymnasium's loop.
    uses_engine = rllib_ppo.vectorize_mode() == "vector_entry_point"
    assert engines == ["FirstEnvVector" if uses_engine else "SyncVectorEnv"] * 2
    for result in results:
        sampled = rllib_ppo.sampled_by_runner(result)
        # Every sample came from one of the two runners, and each runner
        # (one per node) sampled in every iteration.
        assert set(sampled) == set(placed.values())
        assert all(steps > 0 for steps in sampled.values())
        assert sum(sampled.values()) == result["env_runners"]["num_env_steps_sampled"] >= SMALL["batch_size"]
        assert result["fault_tolerance"] == {
            "num_healthy_workers": 2,
            "num_remote_worker_restarts": 0,
            "num_env_runners_dropped_lifetime": 0,
        }
    assert results[-1]["training_iteration"] == 2
    assert rllib_ppo.progress_line(results[-1]).startswith(f"iter   2  env steps {sum(sampled.values()):6d}")
    assert results[-1]["learners"]["default_policy"]["num_module_steps_trained"] > 0


def test_killed_env_runner_is_recreated_and_samples_again(two_node_cluster):
    # Gymnasium's loop over single FirstEnvGym environments here, where the
    # test above takes the vector engine when it is registered: each new
    # runner makes them in its own process.
    config = rllib_ppo.ppo_config(env_runners=2, envs_per_runner=2, vectorize="sync", **SMALL).fault_tolerance(
        restart_failed_env_runners=True,
        delay_between_env_runner_restarts_s=0.0,
        env_runner_health_probe_timeout_s=10.0,
    )
    algo = config.build_algo()
    try:
        first = rllib_ppo.sampled_by_runner(algo.train())
        before = runners(algo)
        assert set(first) == set(before.values())
        victim_node, victim = before[1]
        os.kill(victim, signal.SIGKILL)

        # Training goes on: the first iterations after the kill sample from
        # the survivor alone, until RLlib has brought up a new runner in a
        # new process (which imports PyTorch and RLlib: seconds, more on two
        # busy cores) and that one samples too.
        results = []
        deadline = time.monotonic() + RECOVERY_TIMEOUT_S
        while True:
            results.append(algo.train())
            now = runners(algo)
            if len(now) == 2 and now[1][1] != victim and now[1] in rllib_ppo.sampled_by_runner(results[-1]):
                break
            if time.monotonic() > deadline:
                sampled = [rllib_ppo.sampled_by_runner(r) for r in results]
                pytest.fail(f"the killed runner did not sample again within {RECOVERY_TIMEOUT_S} s: {sampled}")
        results.append(algo.train())
        # The new runner made its environments itself, from the id: the
        # config holds a string, and a FirstEnv could not have been pickled.
        made = algo.env_runner_group.foreach_env_runner(
            lambda r: (os.getpid(), r.config.env, r.env.unwrapped.spec.id), local_env_runner=False
        )
    finally:
        algo.stop()

    recreated = now[1]
    assert recreated[1] != victim and not (psutil.pid_exists(victim) and psutil.Process(victim).status() != "zombie")
    assert recreated[0] == victim_node  # the same CPU slot, so the same node
    assert sorted(made) == sorted((pid, rllib_ppo.ENV, tevrin_gym.ENV_ID) for _, pid in (before[2], recreated))
    for result in results:
        assert sum(rllib_ppo.sampled_by_runner(result).values()) == result["env_runners"]["num_env_steps_sampled"] > 0
        assert all(pid != victim for _, pid in rllib_ppo.sampled_by_runner(result))
    # The iteration after the recreated runner came back sampled from both.
    assert set(rllib_ppo.sampled_by_runner(results[-1])) == {before[2], recreated}
    assert results[-1]["fault_tolerance"]["num_healthy_workers"] == 2
    assert results[-1]["fault_tolerance"]["num_remote_worker_restarts"] >= 1
