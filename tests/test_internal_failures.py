"""Internal failures as Python code meets them: the report on standard error,
the tevrin_runtime.InternalFailure exception, resuming one that comes back
from Python code, the unraisable frame and fatal stops. Driven through the
test-only probe, which raises failures on request."""

import functools
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPORT = re.compile(
    r"_tevrin_probe: thread '[^']*' \(native id \d+\) hit an internal failure: (?P<message>.*)\n"
    r"  at (?P<file>[\w/.]+\.cpp):(?P<line>\d+)\n"
)


@pytest.fixture
def failure_type(probe):
    try:
        probe.fail("make the class")
    except BaseException as caught:
        return type(caught)
    raise AssertionError("fail() did not raise")


def test_exception_class(failure_type):
    assert failure_type.__module__ == "tevrin_runtime"
    assert failure_type.__name__ == failure_type.__qualname__ == "InternalFailure"
    assert failure_type.__bases__ == (BaseException,)
    assert not issubclass(failure_type, Exception)
    doc = failure_type.__doc__
    assert "internal failure" in doc and "BaseException" in doc and "except Exception" in doc


def test_failure_becomes_the_exception_and_is_reported(probe, failure_type, capfd):
    capfd.readouterr()
    with pytest.raises(BaseException) as caught:
        try:
            probe.fail("boom")
        except Exception:  # must not catch it
            pytest.fail("except Exception caught an internal failure")
    assert type(caught.value) is failure_type
    assert caught.value.args == ("boom",)
    err = capfd.readouterr().err
    report = REPORT.fullmatch(err)
    assert report, err
    assert report["message"] == "boom"
    assert report["file"] == "tests/probe/probe_module.cpp"


def test_failure_without_text_gets_a_fixed_text(probe, failure_type):
    with pytest.raises(failure_type) as caught:
        probe.fail("")
    (text,) = caught.value.args
    assert text and "native code" in text


def test_no_pending_exception_is_a_system_error(probe, capfd):
    with pytest.raises(SystemError) as caught:
        probe.fetch_nothing()
    assert str(caught.value) == "attempted to fetch exception but none was set"
    assert capfd.readouterr().err == ""


def test_ordinary_exceptions_from_python_pass_through(probe, capfd):
    error = ValueError("plain")

    def raiser():
        raise error

    with pytest.raises(ValueError) as caught:
        probe.call(raiser)
    assert caught.value is error
    assert capfd.readouterr().err == ""


def test_failure_raised_back_from_python_is_resumed(probe, failure_type, capfd):
    def raiser():
        raise failure_type("from python")

    capfd.readouterr()
    with pytest.raises(failure_type) as caught:
        probe.call(raiser)
    err = capfd.readouterr().err
    # The fetched value is an exception instance, not a str: the fixed text.
    (text,) = caught.value.args
    assert "came back from Python code" in text
    announce, stack_header = err.splitlines()[:2]
    assert "resuming an internal failure" in announce
    assert stack_header == "Python stack trace below:"
    assert "tevrin_runtime.InternalFailure: from python" in err
    assert "in raiser" in err
    assert REPORT.search(err)["message"] == text


# Whether a failure that native code set, fetched again after it travelled
# through Python code, still has its message as a plain str value is the
# interpreter's doing: CPython 3.11 leaves such an error unnormalised, and the
# resumed failure keeps the text; from 3.12 on the interpreter makes the
# exception object when the error is set, so the value is never a str, and the
# module gives its own fixed text, the one it gives any failure that Python
# code raised.
RESUMED_KEEPS_TEXT = sys.version_info < (3, 12)


def test_resumed_failure_keeps_a_str_value_as_its_message(probe, failure_type, capfd):
    with pytest.raises(failure_type) as caught:
        probe.call(functools.partial(probe.fail, "inner text"))
    if RESUMED_KEEPS_TEXT:
        assert caught.value.args == ("inner text",)
    else:
        assert caught.value.args == ("internal failure came back from Python code without a message",)
    assert "Python stack trace below:" in capfd.readouterr().err


def test_unraisable_frame_reports_and_clears(probe, failure_type, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert probe.unraisable("in a deallocator") is None
    assert probe.unraisable_error() is None
    assert [(type(u.exc_value), u.exc_value.args, u.object) for u in seen] == [
        (failure_type, ("in a deallocator",), None),
        (ValueError, ("from a deallocator",), None),
    ]
    assert sys.exc_info() == (None, None, None)


def test_failure_while_settling_is_a_fatal_stop(probe_dir):
    # The first report carries the very bytes that are not UTF-8.
    result = subprocess.run(
        [sys.executable, "-c", "import _tevrin_probe; _tevrin_probe.fail_while_settling()"],
        capture_output=True,
        text=True,
        errors="backslashreplace",
        timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([str(probe_dir), os.environ.get("PYTHONPATH", "")])),
    )
    assert result.returncode == -signal.SIGABRT
    assert "first failure \\xff" in result.stderr and "is not UTF-8" in result.stderr
    assert re.search(r"thread '[^']*' \(native id \d+\) failed while already failing", result.stderr)


def test_out_of_memory_while_converting_a_failure_is_a_memory_error(probe_dir, fresh_python):
    # The exception class is made on first need; when that cannot allocate,
    # the call fails with MemoryError and the process goes on.
    result = fresh_python(
        """
        import _testcapi, _tevrin_probe as probe
        hooks = (_testcapi.set_nomemory, _testcapi.remove_mem_hooks)
        for attempt in range(2):
            try:
                probe.fail_out_of_memory("x", *hooks)
            except BaseException as error:
                print(type(error).__name__)
        try:
            probe.fail("y")
        except BaseException as error:
            print(type(error).__module__, type(error).__name__, error.args)
        try:
            probe.fail_out_of_memory("a longer message", *hooks)
        except BaseException as error:
            print(type(error).__name__, error.args)
        """,
        path=[probe_dir],
    )
    assert result.returncode == 0, result.stderr
    # Once the class exists, only the message is left to make (one long enough
    # not to be a cached one-character string): out of memory,
    # that too gives MemoryError.
    assert result.stdout.splitlines() == [
        "MemoryError",
        "MemoryError",
        "tevrin_runtime InternalFailure ('y',)",
        "MemoryError ()",
    ]
    assert "Failed to initialize new exception type." in result.stderr


def readme_example(marker: str) -> str:
    # The reference page of the docs holds what the README's reference did.
    readme = (Path(__file__).resolve().parent.parent / "docs" / "reference" / "tevrin_envs.md").read_text(
        encoding="utf-8"
    )
    blocks = [textwrap.dedent(block) for block in re.findall(r"```python\n(.*?)^\s*```", readme, re.S | re.M)]
    (block,) = [block for block in blocks if marker in block]
    return block


class SteppedEnv:
    """Stands for an environment whose step() raises what the case gives."""

    def __init__(self, raise_it):
        self.step = lambda action: raise_it()

    def reset(self):
        return [0.0]


def raising(error):
    def raise_it():
        raise error

    return raise_it


@pytest.mark.parametrize(
    "error",
    [None, KeyboardInterrupt(), SystemExit(3), GeneratorExit(), ValueError("plain"), MemoryError()],
    ids=lambda error: "InternalFailure" if error is None else type(error).__name__,
)
def test_readme_way_of_catching_an_internal_failure(probe, error, capfd):
    # The README's own code goes on after a real InternalFailure (None here)
    # and lets every other exception through unchanged.
    example = readme_example("def is_internal_failure")
    space = {"action": 3}
    if error is None:
        space["env"] = SteppedEnv(functools.partial(probe.fail, "boom"))
        exec(example, space)
        assert space["observation"] == [0.0]
        assert "step(3) failed: boom" in capfd.readouterr().err
    else:
        space["env"] = SteppedEnv(raising(error))
        with pytest.raises(type(error)) as caught:
            exec(example, space)
        assert caught.value is error and "observation" not in space
