"""Subinterpreters: the module body runs once per process, whichever
interpreter imports first; every later import, in any interpreter, gets the
once-only ImportError and nothing crashes. Each case runs in a fresh process,
since the once flag lasts as long as the process."""

from __future__ import annotations

import sys

import pytest

from harness import child

ONCE_ONLY = "may be initialized only once per interpreter process"

# CPython 3.13 and later run a single-phase module's initialiser that a
# subinterpreter imports in the main interpreter first, then again in the
# subinterpreter (import.c, import_run_extension): the body runs once, in the
# main interpreter, and the subinterpreter's own call is the second, refused.
# That is the interpreter's order of calls; the once-only rule is the module's.
INIT_IN_MAIN_FIRST = sys.version_info >= (3, 13)

# Code for a subinterpreter: try the import and write the outcome to fd 1
# (the subinterpreter has its own sys.stdout).
IMPORT_IN_SUBINTERPRETER = repr(
    "import os\n"
    "try:\n"
    "    import tevrin_envs\n"
    "except BaseException as error:\n"
    "    os.write(1, f'sub: {type(error).__name__}: {error}\\n'.encode())\n"
    "else:\n"
    "    env = tevrin_envs.FirstEnv()\n"
    "    os.write(1, f'sub: imported {env.step(4)} {tevrin_envs.sum_as_string(2**64 - 1, 3)}\\n'.encode())\n"
)


@pytest.mark.parametrize("repeat", [1, 3])
def test_subinterpreter_after_main_is_refused(repeat):
    done = child(
        f"""
        import _testcapi
        import tevrin_envs
        env = tevrin_envs.FirstEnv()
        env.step(5)
        codes = [_testcapi.run_in_subinterp({IMPORT_IN_SUBINTERPRETER}) for _ in range({repeat})]
        bare = _testcapi.run_in_subinterp("import tevrin_envs")
        print("main:", codes, bare, env.step(1), tevrin_envs.sum_as_string(1, 2), tevrin_envs.FirstEnv().reset())
        """
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == repeat + 1
    for line in lines[:repeat]:
        assert line.startswith("sub: ImportError: ") and ONCE_ONLY in line, line
    # The bare import's error is printed by the subinterpreter, which then
    # reports failure; the main interpreter's module is untouched.
    assert lines[-1] == f"main: {[0] * repeat} -1 [6.0, 1.0] 3 [0.0]"
    assert "ImportError: " in done.stderr and ONCE_ONLY in done.stderr


def test_subinterpreter_first_then_main_is_refused():
    done = child(
        f"""
        import _testcapi
        first = _testcapi.run_in_subinterp({IMPORT_IN_SUBINTERPRETER})
        second = _testcapi.run_in_subinterp({IMPORT_IN_SUBINTERPRETER})
        try:
            import tevrin_envs
        except ImportError as error:
            print("main: ImportError:", error, first, second)
        """
    )
    assert done.returncode == 0, done.stderr
    sub_first, sub_second, main = done.stdout.splitlines()
    if INIT_IN_MAIN_FIRST:
        assert sub_first.startswith("sub: ImportError: ") and ONCE_ONLY in sub_first, sub_first
    else:
        assert sub_first == "sub: imported [4.0, 1.0] 2"
    assert sub_second.startswith("sub: ImportError: ") and ONCE_ONLY in sub_second
    assert main.startswith("main: ImportError: ") and ONCE_ONLY in main and main.endswith(" 0 0")
    assert done.stderr == ""


def test_a_body_that_failed_for_memory_runs_again_only_in_its_own_interpreter():
    # An import whose module body fails (a class that cannot be made) leaves
    # the once flag clear for the next import of the same interpreter; the
    # cells that body filled belong to it, so a subinterpreter is refused.
    done = child(
        f"""
        import _imp, _testcapi, gc, importlib.util
        spec = importlib.util.find_spec("tevrin_vector")
        failed = None
        for allocation in range(1, 400):
            gc.collect()
            _testcapi.set_nomemory(allocation - 1, allocation)
            try:
                _imp.create_dynamic(spec)
            except RuntimeError as error:
                failed = error
            except MemoryError:
                pass
            finally:
                _testcapi.remove_mem_hooks()
            if failed is not None:
                break
        code = _testcapi.run_in_subinterp({IMPORT_IN_SUBINTERPRETER.replace("tevrin_envs", "tevrin_vector")})
        try:
            lanes = _imp.create_dynamic(spec).FirstEnvBatch(2).num_envs
        except ImportError as refused:
            lanes = refused
        print("main:", failed, code, lanes)
        """
    )
    assert done.returncode == 0, done.stderr
    sub, main = done.stdout.splitlines()
    assert sub.startswith("sub: ImportError: ") and ONCE_ONLY in sub, sub
    assert main.startswith("main: An error occurred while initializing class "), main
    if INIT_IN_MAIN_FIRST:
        # The subinterpreter's import ran the body again in the main
        # interpreter, where it belongs; the next call of the main
        # interpreter is one more initialisation, and refused.
        assert f" 0 tevrin_vector {ONCE_ONLY}" in main, main
    else:
        assert main.endswith(" 0 2"), main
