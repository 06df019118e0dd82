"""The module as an importer sees it: its attributes, its registration order
and its once-per-process initialisation."""

import shutil
import subprocess

import pytest

import tevrin_envs


def test_module_attributes_and_registration_order():
    assert tevrin_envs.__all__ == ["sum_as_string", "FirstEnv"]
    assert type(tevrin_envs.__all__) is list
    assert tevrin_envs.__doc__ == "A Python module implemented in C++."
    assert tevrin_envs.__name__ == "tevrin_envs"
    function = tevrin_envs.sum_as_string
    assert function.__self__ is tevrin_envs
    assert function.__module__ == tevrin_envs.__name__ == "tevrin_envs"
    assert function.__name__ == "sum_as_string"
    assert type(tevrin_envs.FirstEnv) is type
    assert not hasattr(tevrin_envs, "InternalFailure")


def test_second_initialisation_fails_and_first_module_keeps_working(fresh_python):
    result = fresh_python(
        """
        import _imp, importlib.util, sys
        import tevrin_envs as first
        spec = importlib.util.find_spec("tevrin_envs")
        del sys.modules["tevrin_envs"]
        for attempt in (lambda: __import__("tevrin_envs"), lambda: _imp.create_dynamic(spec)):
            try:
                attempt()
            except ImportError as error:
                print(type(error).__name__, error)
            else:
                print("imported again")
        print(first.FirstEnv().step(2), first.sum_as_string(2, 3), first.__all__)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3
    for line in lines[:2]:
        assert line.startswith("ImportError ")
        assert "only once per interpreter process" in line
    assert lines[2] == "[2.0, 1.0] 5 ['sum_as_string', 'FirstEnv']"
    assert result.stderr == ""


def test_only_the_initialiser_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is needed to list the library's dynamic symbols")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", tevrin_envs.__file__], check=True, capture_output=True, text=True
    ).stdout
    names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert names == ["PyInit_tevrin_envs"]
