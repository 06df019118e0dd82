"""The Ray head that docs/cluster.md starts for this machine alone, started
with the very commands the page gives: it must stay on loopback, take the
example as a driver, and leave nothing behind when it is stopped."""

from __future__ import annotations

import ipaddress
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

ray = pytest.importorskip("ray", reason="the cluster tests need the rllib extra: .venv/bin/pip install '.[rllib]'")
psutil = pytest.importorskip("psutil")  # Ray's own copy, found once ray is imported

pytestmark = pytest.mark.cluster

ROOT = Path(__file__).resolve().parents[2]
# As docs/cluster.md gives them (the docs test checks that each is here word
# for word); .venv/bin/ stands for this interpreter's folder, 6379 for a free
# port.
TOKEN = ".venv/bin/ray get-auth-token --generate > /dev/null"
HEAD = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0 .venv/bin/ray start --head --block --node-ip-address=127.0.0.1 --port=6379"
DRIVER = ".venv/bin/python examples/rllib_ppo.py --address 127.0.0.1:6379 --iterations 1"
DRIVER_TIMEOUT_S = 600.0
# The page's way to keep the token in a file of one's own.
TOKEN_FILE = ".venv/bin/ray get-auth-token --generate > ray_token"
TOKEN_FROM_FILE = "RAY_AUTH_TOKEN_PATH=ray_token .venv/bin/ray get-auth-token"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def as_run_here(command: str, port: int) -> str:
    return command.replace(".venv/bin/", f"{Path(sys.executable).parent}/").replace("6379", str(port))


def listening(process) -> list[str]:
    try:
        return [c.laddr.ip for c in process.net_connections(kind="inet") if c.status == psutil.CONN_LISTEN]
    except psutil.NoSuchProcess:
        return []


def is_loopback(address: str) -> bool:
    parsed = ipaddress.ip_address(address)
    mapped = getattr(parsed, "ipv4_mapped", None)
    return (mapped or parsed).is_loopback


def test_head_started_on_loopback_stays_there(reaping):
    # A short folder of its own for Ray's sockets and logs, and as HOME for the
    # token, so that nothing here meets another Ray instance or the user's own
    # ~/.ray. The switch that keeps loopback is left out of the environment:
    # the documented commands must set it themselves.
    temp = tempfile.mkdtemp(prefix="tevrin-ray-")
    env = {**os.environ, "HOME": temp, "RAY_TMPDIR": temp, "RAY_USAGE_STATS_ENABLED": "0"}
    env.pop("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", None)
    port = free_port()
    subprocess.run(["bash", "-c", as_run_here(TOKEN, port)], env=env, check=True, timeout=120)
    assert (Path(temp) / ".ray" / "auth_token").stat().st_size > 0

    head = subprocess.Popen(
        ["bash", "-c", as_run_here(HEAD, port)],  # bash execs a lone command: this is ray start itself,
        env=env,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    said: list[str] = []
    reader = threading.Thread(target=lambda: said.extend(head.stdout), daemon=True)
    reader.start()
    started: list = []
    try:
        deadline = time.monotonic() + reaping.node_start_timeout_s
        while not any("Ray runtime started." in line for line in said):
            assert head.poll() is None, "ray start ended:\n" + "".join(said)
            assert time.monotonic() < deadline, "ray start did not start in time:\n" + "".join(said)
            time.sleep(0.5)
        assert any("Local node IP: 127.0.0.1" in line for line in said), "".join(said)

        driver = subprocess.run(
            ["bash", "-c", as_run_here(DRIVER, port)],
            env=env,
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=DRIVER_TIMEOUT_S,
        )
        assert driver.returncode == 0, driver.stdout + driver.stderr
        assert "1 node(s)" in driver.stdout and "done: 1 iterations" in driver.stdout, driver.stdout

        nodes = subprocess.run(
            [
                sys.executable,
                "-c",
                f"import ray; ray.init(address='127.0.0.1:{port}');"
                "print(sorted({n['NodeManagerAddress'] for n in ray.nodes()}))",
            ],
            env={**env, "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0"},
            capture_output=True,
            text=True,
            timeout=DRIVER_TIMEOUT_S,
        )
        assert nodes.returncode == 0, nodes.stderr
        assert nodes.stdout.strip().splitlines()[-1] == "['127.0.0.1']"

        # Every port that any process of the head listens on, its workers
        # included, is bound to a loopback address.
        root = psutil.Process(head.pid)
        started = [root, *root.children(recursive=True)]
        bound = {(p.pid, p.name(), address) for p in started for address in listening(p)}
        assert bound, "the head listens on no port at all"
        assert all(is_loopback(address) for _, _, address in bound), sorted(bound)
    finally:
        # ray start drains its node on SIGTERM and stops what it started.
        started += [p for p in reaping.descendants() if p not in started]
        if head.poll() is None:
            head.send_signal(signal.SIGTERM)
        try:
            head.wait(timeout=60)
        except subprocess.TimeoutExpired:
            head.kill()
        _, alive = psutil.wait_procs(started, timeout=reaping.exit_timeout_s)
        for process in alive:
            try:
                process.kill()
            except psutil.NoSuchProcess:
                pass
        shutil.rmtree(temp, ignore_errors=True)
    assert not alive, f"still running after SIGTERM to ray start: {[(p.pid, p.name()) for p in alive]}"
    # Its exit status after SIGTERM is 1 by Ray's choice; what counts is that
    # it drained the node and stopped every process it started.
    assert any("finished draining; shutting down" in line for line in said), "".join(said)


def test_a_token_kept_in_a_file_of_ones_own_is_the_one_ray_reads():
    home = Path(tempfile.mkdtemp(prefix="tevrin-ray-token-"))
    env = {**os.environ, "HOME": str(home), "RAY_USAGE_STATS_ENABLED": "0"}
    env.pop("RAY_AUTH_TOKEN_PATH", None)
    try:
        for command in (TOKEN_FILE, TOKEN_FROM_FILE):
            done = subprocess.run(
                ["bash", "-c", as_run_here(command, 0)], env=env, cwd=home, capture_output=True, text=True, timeout=120
            )
            assert done.returncode == 0, done.stderr
        written = (home / "ray_token").read_text().strip()
        assert len(written) >= 32 and done.stdout.strip() == written
        # Ray's own file holds the same token, for the processes that read it there.
        assert (home / ".ray" / "auth_token").read_text().strip() == written
    finally:
        shutil.rmtree(home, ignore_errors=True)
