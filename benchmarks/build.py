"""Builds the benchmark peers and the project into build/bench/.

The project is built from the working tree with its own CMakeLists (Release,
as a wheel is), so that the figures follow the sources, not an older install.
Importable (``build_all()``) and runnable (``python benchmarks/build.py``).

TEVRIN_BENCH_SOURCE=<folder> measures another source tree of the project (an
older commit unpacked with ``git archive``, say) instead of this one; it is
built into build/bench/project-<folder name>.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
SOURCE = Path(os.environ.get("TEVRIN_BENCH_SOURCE", ROOT)).resolve()
PROJECT = BUILD / ("project" if SOURCE == ROOT else f"project-{SOURCE.name}")
PEERS = Path(__file__).resolve().parent / "peers"


def _tool(name: str) -> str:
    beside = Path(sys.executable).parent / name
    found = str(beside) if beside.exists() else shutil.which(name)
    if found is None:
        sys.exit(f"{name} is needed: pip install '.[bench]'")
    return found


def _cmake_dir(module: str) -> str:
    out = subprocess.run(
        [sys.executable, "-m", module, "--cmakedir" if module == "pybind11" else "--cmake_dir"],
        check=True,
        capture_output=True,
        text=True,
    )
    return out.stdout.strip()


def _build(source: Path, build: Path, defines: dict[str, str], quiet: bool) -> None:
    cmake = _tool("cmake")
    configure = [
        cmake,
        "-S",
        str(source),
        "-B",
        str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    ninja = Path(sys.executable).parent / "ninja"
    if ninja.exists() or shutil.which("ninja"):
        if not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja if ninja.exists() else shutil.which('ninja')}")
    configure += [f"-D{key}={value}" for key, value in defines.items()]
    out = subprocess.DEVNULL if quiet else None
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    subprocess.run(configure, check=True, stdout=out, env=env)
    subprocess.run([cmake, "--build", str(build), "--parallel"], check=True, stdout=out, env=env)


def build_all(quiet: bool = True) -> list[Path]:
    """Builds both; returns the folders to put in front of sys.path."""
    project = PROJECT
    peers = BUILD / "peers"
    # A first build compiles all of them and takes a while: say so.
    started = time.monotonic()
    print(f"building the project and the peers into {BUILD.relative_to(ROOT)}/ ...", flush=True)
    _build(SOURCE, project, {}, quiet)
    _build(PEERS, peers, {"nanobind_DIR": _cmake_dir("nanobind"), "pybind11_DIR": _cmake_dir("pybind11")}, quiet)
    print(f"built in {time.monotonic() - started:.0f} s", flush=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for folder, name in [
        (project, "tevrin_envs"),
        (peers, "capi_limit"),
        (peers, "nanobind_peer"),
        (peers, "pybind11_peer"),
        (peers, "cython_peer"),
    ]:
        if not (folder / f"{name}{suffix}").exists():
            sys.exit(f"build gave no {name}{suffix} in {folder}")
    return [project, peers, PEERS]


if __name__ == "__main__":
    for path in build_all(quiet=False):
        print(path)
