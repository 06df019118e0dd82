"""A native module built for one CPython and loaded by another (the file
copied under the untagged name `<module>.so`, which every CPython loads) is
refused at import with an ImportError that says what it was built for, never
a crash. Each module under test is loaded by every other CPython 3 that this
machine has: TEVRIN_OTHER_PYTHONS (paths, separated by os.pathsep), or else
one interpreter of each minor version under pyenv's versions folder."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

MODULES = ("tevrin_envs", "tevrin_vector", "tevrin_classic", "tevrin_mujoco")

LOAD = """
import sys
sys.path.insert(0, sys.argv[1])
try:
    import {name}
except ImportError as refused:
    print("ImportError:", refused)
else:
    print("imported")
"""


def _version_of(python: str) -> tuple[int, int] | None:
    try:
        done = subprocess.run(
            [python, "-I", "-c", "import sys; print(sys.implementation.name, *sys.version_info[:2])"],
            capture_output=True,
            text=True,
            timeout=60,
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    implementation, *version = done.stdout.split() or ["", ""]
    return (int(version[0]), int(version[1])) if done.returncode == 0 and implementation == "cpython" else None


def other_pythons() -> dict[tuple[int, int], str]:
    """One interpreter of each other CPython 3.10+ minor version found."""
    if os.environ.get("TEVRIN_OTHER_PYTHONS"):
        candidates = os.environ["TEVRIN_OTHER_PYTHONS"].split(os.pathsep)
    else:
        pyenv = shutil.which("pyenv")
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip() if pyenv else ""
        root = root or os.environ.get("PYENV_ROOT", "")
        candidates = sorted(str(p) for p in Path(root).glob("versions/3.*/bin/python3")) if root else []
    found: dict[tuple[int, int], str] = {}
    for python in candidates:
        version = _version_of(python)
        if version is not None and version >= (3, 10) and version != sys.version_info[:2]:
            found.setdefault(version, python)
    return found


OTHERS = other_pythons()
BUILT = {name: spec.origin for name in MODULES if (spec := importlib.util.find_spec(name)) is not None}


@pytest.mark.skipif(not OTHERS, reason="no other CPython 3.10+ on this machine (set TEVRIN_OTHER_PYTHONS)")
@pytest.mark.parametrize("name", MODULES)
def test_a_module_loaded_by_another_interpreter_is_refused_at_import(name, tmp_path):
    if name not in BUILT:
        pytest.skip(f"{name} is not built here")
    shutil.copyfile(BUILT[name], tmp_path / f"{name}.so")
    built_for = f"CPython {sys.version_info[0]}.{sys.version_info[1]}"
    for (major, minor), python in sorted(OTHERS.items()):
        done = subprocess.run(
            [python, "-I", "-c", LOAD.format(name=name), str(tmp_path)],
            capture_output=True,
            text=True,
            timeout=120,
            stdin=subprocess.DEVNULL,
        )
        seen = (major, minor, done.returncode, done.stdout, done.stderr)
        assert done.returncode == 0 and done.stderr == "", seen
        if (major, minor) >= (3, 11):
            # The module's own words: it reaches its initialiser, which checks
            # the interpreter's version before anything else.
            assert done.stdout.startswith(
                f"ImportError: {name} was built for {built_for} and cannot be loaded by CPython {major}.{minor}."
            ), seen
        else:
            # An interpreter older than the module's oldest lacks symbols the
            # module links against (Py_Version first): the loader's own refusal.
            assert done.stdout.startswith("ImportError: ") and "undefined symbol" in done.stdout, seen
