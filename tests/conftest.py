"""Shared fixtures: the test-only probe extension and fresh interpreters;
and what parallel runs (pytest-xdist's -n) need: as many workers as this
process may use cores, one probe build among them, and the reliability
suite's figures gathered from every worker."""

from __future__ import annotations

import fcntl
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def _tool(name: str) -> str:
    """A build tool, preferring the one installed beside this interpreter."""
    beside = Path(sys.executable).parent / name
    found = str(beside) if beside.exists() else shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is needed to build the probe extension")
    return found


@contextmanager
def _announced(config: pytest.Config, what: str):
    """Says on the terminal, past pytest's capture, what a long pause is for
    and then how long it took, so that a build does not look like a hang."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    capture = config.pluginmanager.get_plugin("capturemanager")
    if reporter is None or capture is None:
        yield
        return
    # What the reporter has put at the start of the row (the test file, or the
    # test's own name with -v): written again after the news, so that the
    # pending result still lands after it.
    row = reporter.currentfspath
    started = time.monotonic()
    with capture.global_and_fixture_disabled():
        if row is None:  # -q: a row of bare results
            reporter.write("\n")
        reporter.write_line(f"{what} ...", flush=True)
    yield
    with capture.global_and_fixture_disabled():
        reporter.write_line(f"done in {time.monotonic() - started:.0f} s", flush=True)
        if isinstance(row, Path):
            reporter.write(f"{os.path.relpath(row, config.invocation_params.dir)} ", flush=True)
        elif isinstance(row, str):
            reporter.write(row, flush=True)
        reporter.currentfspath = row


def _build_probe(config: pytest.Config) -> Path:
    """Builds _tevrin_probe, which exercises the binding layer's forms that the
    shipped module does not use. It is compiled with the module's own binding
    sources and flags, into build/, and never installed."""
    if os.environ.get("TEVRIN_PROBE_DIR"):
        return Path(os.environ["TEVRIN_PROBE_DIR"])
    build = ROOT / "build" / f"probe-{sysconfig.get_config_var('SOABI')}"
    cmake = _tool("cmake")
    configure = [
        cmake,
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-DTEVRIN_BUILD_PROBE=ON",
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DTEVRIN_WERROR={os.environ.get('TEVRIN_WERROR', 'OFF')}",
    ]
    ninja = Path(sys.executable).parent / "ninja"
    if not (build / "CMakeCache.txt").exists() and (ninja.exists() or shutil.which("ninja")):
        configure += ["-G", "Ninja"]
        if ninja.exists():
            configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
    build.mkdir(parents=True, exist_ok=True)
    # Parallel workers each ask for the probe: the first builds it, the others
    # wait for that build and find nothing left to do.
    with open(build.parent / f"{build.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with _announced(config, f"building the test probe (_tevrin_probe) into {build.relative_to(ROOT)}"):
            subprocess.run(configure, check=True, capture_output=True, text=True)
            subprocess.run(
                [cmake, "--build", str(build), "--target", "_tevrin_probe"], check=True, capture_output=True, text=True
            )
    return build


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config: pytest.Config) -> int | None:
    """-n auto: a worker for each core this process may run on (taskset's,
    a container's), not each core of the machine, which is what xdist counts
    where psutil is installed; at most eight, since each worker holds its own
    Gymnasium, MuJoCo and their models, and the longest tests set the end of
    the run sooner than more workers would. PYTEST_XDIST_AUTO_NUM_WORKERS
    still wins."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None
    return min(8, len(os.sched_getaffinity(0)))


# The reliability suite's figures (tests/reliability/harness.py records them,
# its conftest hands a worker's to xdist), printed once at the end of the run.
_WORKER_FIGURES: dict[str, str] = {}


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error) -> None:
    _WORKER_FIGURES.update(getattr(node, "workeroutput", {}).get("reliability_figures", {}))


def pytest_terminal_summary(terminalreporter) -> None:
    harness = sys.modules.get("harness")
    figures = {**_WORKER_FIGURES, **(getattr(harness, "FIGURES", None) or {})}
    if not figures:
        return
    terminalreporter.section("reliability figures")
    for topic in sorted(figures):
        terminalreporter.write_line(f"reliability: {topic}: {figures[topic]}")


@pytest.fixture(scope="session")
def probe(request):
    """The test-only companion extension, imported from its build folder."""
    folder = _build_probe(request.config)
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module("_tevrin_probe")
    finally:
        sys.path.remove(str(folder))


@pytest.fixture(scope="session")
def probe_dir(probe) -> Path:
    return Path(probe.__file__).parent


def run_python(
    code: str, *, path: list[Path] | None = None, timeout: float = 60, env: dict[str, str | None] | None = None
) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter: for process-wide state, and for
    anything that may abort. ``env`` sets variables, or unsets those it maps
    to None."""
    changes = env or {}
    env = {name: value for name, value in os.environ.items() if name not in changes}
    env.update({name: value for name, value in changes.items() if value is not None})
    if path:
        env["PYTHONPATH"] = os.pathsep.join([str(p) for p in path] + [env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture
def fresh_python():
    return run_python


_OPENGL: dict[str, str | None] = {}


@pytest.fixture
def mujoco_gl(monkeypatch):
    """An OpenGL context for MuJoCo's renderer: MUJOCO_GL as set, else the
    first of EGL and OSMesa that makes a context here (each tried once, in a
    fresh interpreter, since MuJoCo reads the variable at import); skips the
    test, naming what is missing, where none does."""
    if os.environ.get("MUJOCO_GL"):
        return os.environ["MUJOCO_GL"]
    if "backend" not in _OPENGL:
        failures = []
        _OPENGL["backend"] = None
        for backend in ("egl", "osmesa"):
            probe = run_python(
                "import mujoco; mujoco.GLContext(8, 8).make_current()", env={"MUJOCO_GL": backend}, timeout=120
            )
            if probe.returncode == 0:
                _OPENGL["backend"] = backend
                break
            said = probe.stderr.strip().splitlines()
            failures.append(f"MUJOCO_GL={backend}: {said[-1] if said else f'exit status {probe.returncode}'}")
        _OPENGL["failures"] = "; ".join(failures)
    if _OPENGL["backend"] is None:
        pytest.skip(
            "no OpenGL context for MuJoCo's frames here, neither EGL (apt-get install libegl1 libegl-mesa0 libgl1-mesa-dri) nor OSMesa "
            f"(apt-get install libosmesa6): {_OPENGL['failures']}"
        )
    monkeypatch.setenv("MUJOCO_GL", _OPENGL["backend"])
    return _OPENGL["backend"]
