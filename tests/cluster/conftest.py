"""A real Ray cluster of two nodes on this machine, for the test that asks for it.

Each test that takes ``two_node_cluster`` starts its own cluster (a head node
and one worker node, each a raylet with its own object store, in a temporary
folder of its own) and stops it when it ends, pass or fail: every process the
cluster started is gone before the next test begins, or the teardown fails.
Every node listens on 127.0.0.1 only.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import sys
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

# Both are read when Ray is imported, so they are set first. Ray turns a
# loopback address given to ray.init into the machine's own unless clusters
# are "disabled" (a switch meant for macOS and Windows that changes nothing
# else for nodes started from Python): with it, the driver reaches the head
# on 127.0.0.1, where the nodes listen. Usage statistics would be sent off
# the machine.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"

# The example's configuration is what the tests train: they import it.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

# One logical CPU per node and one CPU per env runner: two runners can only
# be placed one on each node.
NODE_ARGS = {"num_cpus": 1, "node_ip_address": "127.0.0.1", "object_store_memory": 80 * 1024 * 1024}
NODE_START_TIMEOUT_S = 180.0
SHUTDOWN_TIMEOUT_S = 60.0
EXIT_TIMEOUT_S = 15.0
PR_SET_CHILD_SUBREAPER = 36


def _set_child_subreaper(on: bool) -> None:
    """While on, processes orphaned below this one (env-runner workers whose
    raylet is gone) are re-parented here rather than to init, so the teardown
    still sees, waits for and if need be kills them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _descendants() -> list[Any]:
    import psutil  # a dependency of Ray

    return psutil.Process().children(recursive=True)


def _stop(cluster: Any, before: set[int]) -> list[str]:
    """Stops the driver's connection and every node, then waits for each
    process the cluster started to exit, killing by pid any that outlives the
    wait. Returns what had to be killed or could not be stopped."""
    import psutil
    import ray

    started = [p for p in _descendants() if p.pid not in before]
    problems = []
    ray.shutdown()
    if cluster is not None:
        stopper = threading.Thread(target=cluster.shutdown, name="cluster-shutdown", daemon=True)
        stopper.start()
        stopper.join(SHUTDOWN_TIMEOUT_S)
        if stopper.is_alive():
            problems.append(f"Cluster.shutdown() still running after {SHUTDOWN_TIMEOUT_S} s")
    # The raylets' workers, found while they ran or re-parented here since.
    started += [p for p in _descendants() if p.pid not in before and p not in started]
    _, alive = psutil.wait_procs(started, timeout=EXIT_TIMEOUT_S)
    for process in alive:
        try:
            name = process.name()
            process.kill()
        except psutil.NoSuchProcess:
            continue  # it exited just now, by itself
        problems.append(f"killed pid {process.pid} ({name}), still running after the shutdown")
    _, alive = psutil.wait_procs(alive, timeout=EXIT_TIMEOUT_S)
    problems += [f"pid {p.pid} survived SIGKILL" for p in alive]
    return problems


@pytest.fixture
def reaping() -> Iterator[Any]:
    """Orphans below this process are re-parented here while the test runs
    (for a test that starts Ray's processes itself); gives the timeouts of
    this file beside the helper that lists what the test started."""
    _set_child_subreaper(True)
    try:
        yield type(
            "Reaping",
            (),
            {
                "node_start_timeout_s": NODE_START_TIMEOUT_S,
                "exit_timeout_s": EXIT_TIMEOUT_S,
                "descendants": _descendants,
            },
        )
    finally:
        _set_child_subreaper(False)


@pytest.fixture
def two_node_cluster(monkeypatch: pytest.MonkeyPatch) -> Iterator[Any]:
    import ray
    from ray.cluster_utils import Cluster

    # A short folder of its own: Ray keeps its sockets there (a Unix socket
    # path must stay under 108 bytes) and its logs, and it must not meet the
    # /tmp/ray of any other Ray instance on the machine.
    temp = tempfile.mkdtemp(prefix="tevrin-ray-")
    monkeypatch.setenv("RAY_TMPDIR", temp)
    before = {p.pid for p in _descendants()}
    _set_child_subreaper(True)
    cluster = None
    try:
        # Ray gives a node 30 s to register; a CI machine busy with other
        # builds can take longer, so each node gets a wait of its own.
        cluster = Cluster()
        head = cluster.add_node(wait=False, **NODE_ARGS, include_dashboard=False)
        cluster._wait_for_node(head, timeout=NODE_START_TIMEOUT_S)
        worker = cluster.add_node(wait=False, **NODE_ARGS)
        cluster._wait_for_node(worker, timeout=NODE_START_TIMEOUT_S)
        cluster.wait_for_nodes(timeout=NODE_START_TIMEOUT_S)
        ray.init(address=cluster.address)
        yield cluster
    finally:
        problems = _stop(cluster, before)
        _set_child_subreaper(False)
        shutil.rmtree(temp, ignore_errors=True)
        assert not problems, problems
