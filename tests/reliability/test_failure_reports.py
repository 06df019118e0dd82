"""Internal failures of the shipped module as a user meets them: the report on
standard error, an exception that `except Exception` lets through, a failure
that Python code raises back into the module, and the silence of ordinary
errors. Each case runs in a fresh interpreter, whose standard error is all
its own."""

from __future__ import annotations

import re
import sys
import textwrap
from pathlib import Path

import pytest

from harness import child

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
MARK = "--- the case starts here ---"

PRELUDE = f"""
import gc, sys, threading, _testcapi
sys.path.insert(0, {str(HERE)!r})
from harness import catch_internal_failure
InternalFailure = type(catch_internal_failure())
from tevrin_envs import FirstEnv, sum_as_string
print({MARK!r}, file=sys.stderr, flush=True)
"""

REPORT = re.compile(
    r"tevrin_envs: thread '(?P<thread>[^']*)' \(native id (?P<id>\d+)\) hit an internal failure: (?P<message>.*)\n"
    r"  at (?P<file>src/[\w/.]+\.cpp):(?P<line>\d+)\n"
)


def case(code: str) -> tuple[str, str]:
    done = child(PRELUDE + textwrap.dedent(code))
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr.split(MARK + "\n", 1)[1]


def test_report_names_thread_message_and_source_line():
    out, err = case(
        """
        import ctypes
        libc = ctypes.CDLL(None)
        libc.pthread_self.restype = ctypes.c_ulong

        def work():
            libc.pthread_setname_np(ctypes.c_ulong(libc.pthread_self()), b"stepper-7")
            env = FirstEnv()
            gc.collect()
            _testcapi.set_nomemory(0, 1)
            try:
                env.step(2)
            except InternalFailure as caught:
                print(threading.get_native_id(), caught.args[0])
            finally:
                _testcapi.remove_mem_hooks()

        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        """
    )
    native_id, message = out.split(maxsplit=1)
    assert message.strip() == "Python API call failed"
    reports = list(REPORT.finditer(err))
    assert len(reports) == 1, err
    report = reports[0]
    assert report["thread"] == "stepper-7" and report["id"] == native_id
    assert report["message"] == "Python API call failed"
    # The line is the interpreter call that failed, in the module's own source.
    line = (ROOT / report["file"]).read_text().splitlines()[int(report["line"]) - 1]
    assert "must_succeed" in line, line


def test_except_exception_does_not_catch_it(internal_failure):
    import _testcapi
    import gc

    from tevrin_envs import FirstEnv

    env = FirstEnv()
    caught_by = None
    try:
        try:
            gc.collect()
            _testcapi.set_nomemory(0, 1)
            try:
                env.step(4)
            finally:
                _testcapi.remove_mem_hooks()
        except Exception:  # noqa: BLE001 - the point is that it does not catch
            caught_by = "Exception"
    except BaseException as caught:  # noqa: BLE001
        caught_by = type(caught)
    assert caught_by is internal_failure
    assert issubclass(internal_failure, BaseException) and not issubclass(internal_failure, Exception)
    # The action was applied before the answer could not be built.
    assert env.step(0) == [4.0, 1.0]


# What __index__ raises back into step(), what the interpreter prints of it,
# and the message of the new failure: the value's text when the fetched value
# is a str (an InternalFailure set by native code, not yet made into an
# object), otherwise one fixed text whatever was raised. The value stays a str
# only on CPython 3.11: from 3.12 on the interpreter makes the object when the
# error is set, and the failure from native code gets the fixed text too.
RESUMED = {
    "instance with text": ("raise InternalFailure('boom')", "tevrin_runtime.InternalFailure: boom", None),
    "class alone": ("raise InternalFailure", "tevrin_runtime.InternalFailure", None),
    "instance of a number": ("raise InternalFailure(42)", "tevrin_runtime.InternalFailure: 42", None),
    "from native code": (
        "gc.collect(); _testcapi.set_nomemory(0, 1); return other.step(1)",
        "tevrin_runtime.InternalFailure: Python API call failed",
        "Python API call failed" if sys.version_info < (3, 12) else None,
    ),
}


def resume(body: str) -> tuple[str, str, str]:
    out, err = case(
        f"""
        env, other = FirstEnv(), FirstEnv()
        env.step(5)

        class Action:
            def __index__(self):
                {body}

        thrown = None
        try:
            env.step(Action())
        except BaseException as caught:
            thrown = caught
        finally:
            _testcapi.remove_mem_hooks()
        assert type(thrown) is InternalFailure and thrown.__cause__ is None, repr(thrown)
        print(repr(thrown.args))
        print(env.step(0), env.step(1), env.reset(), other.step(0))
        """
    )
    args, state = out.splitlines()
    (text,) = eval(args)
    return text, state, err


@pytest.mark.parametrize("name", list(RESUMED))
def test_failure_raised_back_from_python_is_resumed(name):
    body, printed, message = RESUMED[name]
    text, state, err = resume(body)
    if message is not None:
        assert text == message
    else:
        assert text and text == resume(RESUMED["instance with text"][0])[0]
        assert "boom" not in text and "42" not in text
    # The sum is untouched and the environment usable; the failure from
    # native code did apply its own action to the other environment.
    assert state == "[5.0, 1.0] [6.0, 1.0] [0.0] " + ("[1.0, 1.0]" if "native" in name else "[0.0, 1.0]")

    announce, below, rest = err[err.index("tevrin_envs: resuming") :].split("\n", 2)
    assert "resuming an internal failure" in announce
    assert below == "Python stack trace below:"
    assert rest.startswith("Traceback (most recent call last):\n") and "in __index__" in rest
    assert f"\n{printed}\n" in rest
    reports = list(REPORT.finditer(rest))
    assert len(reports) == 1 and reports[0]["message"] == text, rest


def test_resumed_in_sum_as_string_too():
    out, err = case(
        """
        class Operand:
            def __index__(self):
                raise InternalFailure("from b")

        try:
            sum_as_string(1, Operand())
        except InternalFailure as caught:
            print(repr(caught.args))
        print(sum_as_string(1, 2))
        """
    )
    args, after = out.splitlines()
    (text,) = eval(args)
    assert text and "from b" not in text and after == "3"
    assert "Python stack trace below:\n" in err and "tevrin_runtime.InternalFailure: from b\n" in err


def test_ordinary_errors_write_nothing():
    out, err = case(
        """
        env = FirstEnv()

        class Raises:
            def __init__(self, error):
                self.error = error
            def __index__(self):
                raise self.error

        class Reenters:
            def __index__(self):
                return env.step(1)

        calls = [
            lambda: env.step(), lambda: env.step(1, 2), lambda: env.step(1, action=2),
            lambda: env.step(foo=1), lambda: env.step(**{"\\udcff": 1}), lambda: env.step("x"),
            lambda: env.step(1.5), lambda: env.step(None), lambda: env.step(2**31), lambda: env.step(-2**31 - 1),
            lambda: env.step(2**80), lambda: env.step(Raises(TypeError("boom"))),
            lambda: env.step(Raises(ValueError("v"))), lambda: env.step(Reenters()),
            lambda: FirstEnv(1), lambda: FirstEnv(x=1),
            lambda: sum_as_string(), lambda: sum_as_string(1), lambda: sum_as_string(1, 2, 3),
            lambda: sum_as_string(a=1, c=2), lambda: sum_as_string(1, a=2), lambda: sum_as_string("x", 1),
            lambda: sum_as_string(1, 2.0), lambda: sum_as_string(-1, 2), lambda: sum_as_string(2**64, 0),
        ]
        failed = 0
        for call in calls:
            try:
                call()
            except Exception:
                failed += 1
        print(failed, len(calls), env.step(0), env.reset(), sum_as_string(2, 3))
        """
    )
    failed, total, rest = out.split(maxsplit=2)
    assert failed == total
    assert rest.strip() == "[0.0, 1.0] [0.0] 5"
    assert err == ""


# Calls of the module that Python code makes while another call's failure is
# under way: each call judges only its own failure.
CALLS = {
    "step": "FirstEnv().step(Action())",
    "sum_as_string": "sum_as_string(1, Action())",
}


@pytest.mark.parametrize("call", list(CALLS))
def test_finaliser_calling_the_module_during_a_failure(call):
    out, err = case(
        f"""
        depth = 0

        class NoStr:
            def __str__(self):
                raise ValueError("no str")

        class Finaliser:
            def __del__(self):
                global depth
                depth += 1
                try:
                    {CALLS[call]}
                except BaseException as caught:
                    print("inner", depth, type(caught).__name__, caught.args[0].split(":")[0])
                finally:
                    depth -= 1

        class Action:
            def __index__(self):
                # Freed with the traceback once the failure of str() is
                # settled, before the call returns; the finaliser's own call
                # fails the same way, two deep.
                keep = Finaliser() if depth < 2 else None
                raise TypeError(NoStr())

        try:
            {CALLS[call]}
        except BaseException as caught:
            print("outer", type(caught).__name__, caught.args[0].split(":")[0])
        print(sum_as_string(2, 3), FirstEnv().step(1))
        """
    )
    failed = "InternalFailure str() of an object failed"
    assert out.splitlines() == [f"inner 2 {failed}", f"inner 1 {failed}", f"outer {failed}", "5 [1.0, 1.0]"]
    reports = list(REPORT.finditer(err))
    assert len(reports) == 3 and all(r["message"].startswith("str() of an object failed: ") for r in reports), err
    assert "already failing" not in err


def test_collector_callback_calling_the_module_while_a_failure_is_settled(tmp_path):
    # The process's first failure makes the exception class as it is settled,
    # which starts the collector; its callback then fails a call of its own.
    # The callback waits for the first failure's report, written just before
    # the settling: nothing in between starts the collector.
    done = child(
        f"""
        import gc, os
        from tevrin_envs import sum_as_string
        report = open({str(tmp_path / "stderr")!r}, "w")
        os.dup2(report.fileno(), 2)

        class BadStr(str):
            def __str__(self):
                raise ValueError("no str")

        def fail():
            try:
                sum_as_string(**{{BadStr("q"): 1}})
            except BaseException as caught:
                return type(caught).__name__

        inner = []

        def callback(phase, info):
            if phase == "start" and not inner and os.fstat(2).st_size > 0:
                inner.append(fail())

        gc.callbacks.append(callback)
        gc.set_threshold(1)
        outer = fail()
        gc.callbacks.remove(callback)
        gc.set_threshold(700)
        print(outer, inner, sum_as_string(2, 3))
        """
    )
    err = (tmp_path / "stderr").read_text()
    assert done.returncode == 0, err[-3000:]
    assert done.stdout == "InternalFailure ['InternalFailure'] 5\n"
    assert len(list(REPORT.finditer(err))) == 2 and "already failing" not in err, err


# Python code that raises while the module describes an error for a failure's
# report: an interrupt ends the call, an ordinary exception gives a mark.
RAISED = {
    "KeyboardInterrupt": ("KeyboardInterrupt('stop')", "KeyboardInterrupt ('stop',)"),
    "SystemExit": ("SystemExit(3)", "SystemExit (3,)"),
    "ValueError": ("ValueError('plain')", None),
}


@pytest.mark.parametrize("raised", list(RAISED))
@pytest.mark.parametrize("where", ["repr-while-describing", "str-itself"])
def test_interrupt_while_a_failure_is_described_ends_the_call(raised, where):
    expression, outcome = RAISED[raised]
    body = "raise ValueError(Loud())" if where == "repr-while-describing" else f"raise {expression}"
    out, err = case(
        f"""
        class Loud:
            def __repr__(self):
                raise {expression}

        class BadStr(str):
            def __str__(self):
                {body}

        for call in (lambda: sum_as_string(**{{BadStr("q"): 1}}), lambda: FirstEnv().step(**{{BadStr("q"): 1}})):
            try:
                call()
            except BaseException as caught:
                print(type(caught).__name__, caught.args)
        print(sum_as_string(2, 3))
        """
    )
    *outcomes, after = out.splitlines()
    assert after == "5" and len(outcomes) == 2
    messages = [r["message"] for r in REPORT.finditer(err)]
    assert len(messages) == 2, err
    if outcome is not None:
        assert outcomes == [outcome, outcome]
        if where == "repr-while-describing":
            assert all("value <repr interrupted>, traceback <not described>" in m for m in messages)
        else:
            assert messages == ["str() of an object was interrupted"] * 2
    else:
        assert all(
            o.startswith("InternalFailure (\"str() of an object failed: type <class 'ValueError'>") for o in outcomes
        )
        mark = "value <repr failed>" if where == "repr-while-describing" else "value ValueError('plain')"
        assert all(mark in o for o in outcomes) and all(mark in m for m in messages)


# One failing call of each native module of the package.
MODULE_FAILURES = {
    "tevrin_envs": "from tevrin_envs import sum_as_string as call\nfail = lambda: call(**{BadStr('q'): 1})",
    "tevrin_vector": "from tevrin_vector import FirstEnvBatch as call\nfail = lambda: call(1, **{BadStr('q'): 1})",
    "tevrin_classic": "from tevrin_classic import CartPoleBatch as call\nfail = lambda: call(1, **{BadStr('q'): 1})",
    "_tevrin_probe": "from _tevrin_probe import fail as call\nfail = lambda: call('from the probe')",
}


@pytest.mark.parametrize("first", list(MODULE_FAILURES))
def test_every_module_raises_the_one_class_and_reports_under_its_own_name(first, probe_dir):
    # Whichever module fails first makes the class; the others raise that
    # very class, so that one `except` catches the failures of all of them.
    order = [first] + [name for name in MODULE_FAILURES if name != first]
    done = child(
        f"""
        import sys
        sys.path.insert(0, {str(probe_dir)!r})

        class BadStr(str):
            def __str__(self):
                raise ValueError("no str")

        caught = {{}}
        for name in {order!r}:
            space = {{"BadStr": BadStr}}
            exec({MODULE_FAILURES!r}[name], space)
            try:
                space["fail"]()
            except BaseException as failure:
                caught[name] = type(failure)
                print(name, type(failure).__module__, type(failure).__qualname__)
            space = {{"BadStr": BadStr}}
            exec({MODULE_FAILURES!r}[{first!r}], space)
            try:
                space["fail"]()
            except caught[name]:
                pass
        print(len(set(caught.values())))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{name} tevrin_runtime InternalFailure" for name in order] + ["1"]
    reporters = re.findall(r"^(\w+): thread '[^']*' \(native id \d+\) hit an internal failure: ", done.stderr, re.M)
    assert reporters == [name for name in order for name in (name, first)], done.stderr
