"""Generated calls of FirstEnv(), step() and sum_as_string(), each checked
against a model of the binding and conversion rules: the first failure in
their order decides, with its exact exception type and message; arguments
after a failure are never converted; a failed step() leaves the sum as it was.

The model is written from the rules, not from the module: binding places
positional arguments, then takes keywords in the order given, then reports
missing ones; conversion goes through __index__ in declaration order and only
an exact TypeError gets the "argument '{name}': " prefix.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from harness import SMALLER_LOOPS, record
from tevrin_envs import FirstEnv, sum_as_string

EXAMPLES = 150 if SMALLER_LOOPS else 600
COUNTS: dict[str, dict[str, int]] = {}

INT32 = (-(2**31), 2**31 - 1)
UINT64 = (0, 2**64 - 1)
LONG = (-(2**63), 2**63 - 1)


def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


def shown(text: str) -> str:
    """A text as the module's messages show it: UTF-8, lone surrogates replaced."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def count(name: str, expected: Expect | None, internal: bool) -> None:
    outcome = "internal failure" if internal else ("answered" if expected is None else "failed")
    tally = COUNTS.setdefault(name, {})
    tally[outcome] = tally.get(outcome, 0) + 1
    record(
        "fuzzed calls",
        "; ".join(
            f"{n} {sum(t.values())} calls ({', '.join(f'{c} {o}' for o, c in sorted(t.items()))})"
            for n, t in sorted(COUNTS.items())
        )
        + "; every outcome as the rules say",
    )


# ---------------------------------------------------------------- arguments


@dataclass
class Expect:
    """What converting one argument gives: a value, or an error."""

    value: int | None = None
    error: type | None = None
    message: str | None = None  # None: the implementer's wording, checked loosely
    same: BaseException | None = None  # the very exception object must come out
    cause: BaseException | None = None
    prefixed: bool = False  # TypeError rebuilt with the "argument '{name}': " prefix
    calls: int = 1  # how often __index__ runs when this argument is converted


@dataclass
class Arg:
    obj: Any
    expect: Expect
    counter: list[int] = field(default_factory=lambda: [0])

    def calls(self) -> int:
        return self.counter[0]

    def __repr__(self) -> str:
        return f"Arg({self.obj!r})"


class Named(str):
    """A str subclass as a keyword name."""


class Shown(str):
    def __str__(self):
        return "shown differently"


class Unshowable(str):
    def __str__(self):
        raise ValueError("no text")


class MyTypeError(TypeError):
    pass


class IndexInt(int):
    """An int subclass: PyNumber_Index takes its value without calling __index__."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass must not be called")


def make_index(counter, behaviour):
    class Action:
        def __index__(self):
            counter[0] += 1
            return behaviour()

        def __repr__(self):
            return f"<Action {behaviour.__doc__}>"

    return Action()


# Which environment a re-entering __index__ reaches; set per example.
CURRENT: dict[str, Any] = {}


@st.composite
def args(draw, target: str):
    kind = draw(
        st.sampled_from(
            [
                "int",
                "int",
                "int",
                "bool",
                "int subclass",
                "not an integer",
                "index",
                "index non-int",
                "TypeError",
                "TypeError from",
                "TypeError subclass",
                "other error",
                "re-enter",
                "re-enter caught",
            ]
        )
    )
    counter = [0]
    if kind == "int":
        n = draw(
            st.one_of(
                st.integers(-5, 5),
                st.integers(*INT32),
                st.integers(-(2**70), 2**70),
                st.sampled_from([INT32[0], INT32[1], INT32[0] - 1, INT32[1] + 1, 2**64 - 1, 2**64, -1, LONG[0] - 1]),
            )
        )
        return Arg(n, Expect(value=n, calls=0), counter)
    if kind == "bool":
        b = draw(st.booleans())
        return Arg(b, Expect(value=int(b), calls=0), counter)
    if kind == "int subclass":
        n = draw(st.integers(0, 1000))
        return Arg(IndexInt(n), Expect(value=n, calls=0), counter)
    if kind == "not an integer":
        obj = draw(st.sampled_from([1.5, 2.0, "3", "x", None, b"1", [1], 1j, object()]))
        message = f"'{type(obj).__name__}' object cannot be interpreted as an integer"
        return Arg(obj, Expect(error=TypeError, message=message, prefixed=True, calls=0), counter)
    if kind == "index":
        n = draw(st.one_of(st.integers(-5, 5), st.integers(-(2**65), 2**65)))
        obj = make_index(counter, lambda: n)
        return Arg(obj, Expect(value=n), counter)
    if kind == "index non-int":
        bad = draw(st.sampled_from(["s", 1.5, None]))
        message = f"__index__ returned non-int (type {type(bad).__name__})"
        return Arg(make_index(counter, lambda: bad), Expect(error=TypeError, message=message, prefixed=True), counter)
    if kind in ("TypeError", "TypeError from"):
        text = draw(st.one_of(st.text(max_size=12), st.sampled_from(["\udcff", "caf\u00e9 \ud800", "boom"])))
        error = TypeError(text)
        cause = ValueError("the cause") if kind == "TypeError from" else None

        def raise_type_error():
            if cause is None:
                raise error
            raise error from cause

        return Arg(
            make_index(counter, raise_type_error),
            Expect(error=TypeError, message=shown(str(error)), prefixed=True, cause=cause),
            counter,
        )
    if kind in ("TypeError subclass", "other error"):
        error = draw(
            st.sampled_from(
                [MyTypeError, ValueError, KeyError, OverflowError, ZeroDivisionError, LookupError]
                if kind == "other error"
                else [MyTypeError]
            )
        )("raised")

        def raise_it():
            raise error

        return Arg(make_index(counter, raise_it), Expect(error=type(error), same=error), counter)
    # Re-entering: step() on the environment that is being stepped is refused;
    # sum_as_string has no state, so calling it again from __index__ works.
    n = draw(st.integers(-100, 100))
    caught = kind == "re-enter caught"
    if target == "sum_as_string":

        def reenter():
            return int(sum_as_string(abs(n), 0)) * (1 if n >= 0 else -1)

        return Arg(make_index(counter, reenter), Expect(value=n), counter)
    use_reset = draw(st.booleans())

    def reenter_env():
        env = CURRENT["env"]
        try:
            env.reset() if use_reset else env.step(1)
        except RuntimeError as refused:
            if str(refused) != "Already borrowed":
                raise AssertionError(f"inner call refused with {refused!r}") from refused
            if caught:
                return n
            raise
        raise AssertionError("the inner call on a held environment was not refused")

    if caught:
        return Arg(make_index(counter, reenter_env), Expect(value=n), counter)
    return Arg(make_index(counter, reenter_env), Expect(error=RuntimeError, message="Already borrowed"), counter)


REAL_NAMES = ["action", "a", "b"]
NEAR_MISSES = [
    "Action",
    "actio",
    "actions",
    "action ",
    " a",
    "A",
    "B",
    "ab",
    "_a",
    "acti\u00f6n",
    "\u0430",
    "b\x00",
    "\udcff",
    "a\ud800",
    "action\udc80",
    "",
    "x",
]


@st.composite
def keyword_names(draw):
    text = draw(st.one_of(st.sampled_from(REAL_NAMES), st.sampled_from(NEAR_MISSES), st.text(max_size=6)))
    wrap = draw(st.sampled_from([str] * 6 + [Named, Shown, Unshowable]))
    return wrap(text) if wrap is not str else text


PARAMETERS = {"step": ["action"], "sum_as_string": ["a", "b"], "FirstEnv": []}


@st.composite
def calls(draw, target: str):
    if draw(st.booleans()):
        # Well-formed: each parameter once, by position or by keyword, so that
        # most of these reach conversion.
        params = PARAMETERS[target]
        by_position = draw(st.integers(0, len(params)))
        positional = [draw(args(target)) for _ in params[:by_position]]
        named = params[by_position:]
        order = draw(st.permutations(named)) if named else []
        return positional, {draw(st.sampled_from([str, str, Named]))(name): draw(args(target)) for name in order}
    positional = draw(st.lists(args(target), max_size=4))
    keywords = {}
    for _ in range(draw(st.integers(0, 3))):
        keywords[draw(keyword_names())] = draw(args(target))
    return positional, keywords


# -------------------------------------------------------------------- model


class Refused(Exception):
    """The model's verdict that a call fails."""

    def __init__(self, expect: Expect, internal: bool = False):
        super().__init__(expect)
        self.expect = expect
        self.internal = internal


def bind(display, params, required, positional, keywords):
    n, m = len(params), len(positional)
    if m > n:
        raise Refused(
            Expect(
                error=TypeError,
                message=(f"{display} takes {n} positional arguments but {m} {'was' if m == 1 else 'were'} given"),
            )
        )
    slots = list(positional) + [None] * (n - m)
    for key, value in keywords.items():
        try:
            text = str.__str__(key).encode("utf-8")
            slot = params.index(text.decode())
        except (UnicodeEncodeError, ValueError):
            try:
                keyword = shown(str(key))
            except ValueError:
                # str() of the name failed: an internal failure.
                raise Refused(Expect(), internal=True) from None
            raise Refused(
                Expect(error=TypeError, message=f"{display} got an unexpected keyword argument '{keyword}'")
            ) from None
        if slots[slot] is not None:
            raise Refused(
                Expect(error=TypeError, message=f"{display} got multiple values for argument '{params[slot]}'")
            )
        slots[slot] = value
    absent = [params[i] for i in range(required) if slots[i] is None] if m < required else []
    if absent:
        names = [f"'{a}'" for a in absent]
        listed = (
            names[0]
            if len(names) == 1
            else (" and ".join(names) if len(names) == 2 else ", ".join(names[:-1]) + ", and " + names[-1])
        )
        raise Refused(
            Expect(
                error=TypeError,
                message=(
                    f"{display} missing {len(absent)} required positional argument{'s' if len(absent) > 1 else ''}: {listed}"
                ),
            )
        )
    return slots


def convert(arg: Arg, name: str, bounds: tuple[int, int], unsigned: bool) -> int:
    e = arg.expect
    if e.error is not None:
        if e.prefixed:
            raise Refused(
                Expect(error=TypeError, message=f"argument '{name}': {e.message}", cause=e.cause, prefixed=True)
            )
        raise Refused(e)
    value = e.value
    if bounds[0] <= value <= bounds[1]:
        return value
    if unsigned:
        message = "can't convert negative int to unsigned" if value < 0 else "int too big to convert"
    elif not LONG[0] <= value <= LONG[1]:
        message = "Python int too large to convert to C long"
    else:
        message = None  # fits the platform's long, not 32 bits: the module's own words
    raise Refused(Expect(error=OverflowError, message=message))


def check_outcome(call, expected: Expect | None, internal: bool, want_result, internal_failure):
    try:
        result = call()
    except BaseException as raised:  # noqa: BLE001 - every outcome is judged
        if internal:
            assert type(raised) is internal_failure, raised
            return
        assert expected is not None, f"raised {raised!r}, expected {want_result!r}"
        assert type(raised) is expected.error, (raised, expected)
        if expected.same is not None:
            assert raised is expected.same
        elif expected.message is not None:
            assert str(raised) == expected.message, (str(raised), expected.message)
        else:
            assert not str(raised).startswith("argument "), raised
        if expected.prefixed:
            assert raised.__cause__ is expected.cause and raised.__suppress_context__
        return
    assert expected is None and not internal, f"gave {result!r}, expected {expected!r}"
    assert type(result) is type(want_result) and result == want_result, (result, want_result)
    if isinstance(result, list):
        assert all(type(x) is float for x in result)


# -------------------------------------------------------------------- tests

FUZZ = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@FUZZ
@given(start=st.integers(-(2**20), 2**20), call=calls("step"))
def test_step(internal_failure, start, call):
    positional, keywords = call
    env = FirstEnv()
    CURRENT["env"] = env
    env.step(start)
    expected, internal, result = None, False, None
    converted: list[Arg] = []
    try:
        (action,) = bind("FirstEnv.step()", ["action"], 1, positional, keywords)
        converted.append(action)
        value = convert(action, "action", INT32, unsigned=False)
        # The action is rounded to single precision first, then added; the
        # sum of two such values is exact in a double, so one rounding after
        # it is single-precision addition.
        result = [f32(f32(start) + f32(value)), 1.0]
    except Refused as refused:
        expected, internal = refused.expect, refused.internal
    check_outcome(
        lambda: env.step(*[a.obj for a in positional], **{k: v.obj for k, v in keywords.items()}),
        expected,
        internal,
        result,
        internal_failure,
    )
    # The sum changed only by a step that answered; the environment is free.
    assert env.step(0) == (result if result is not None else [float(start), 1.0])
    check_calls(positional, keywords, converted)
    count("step()", expected, internal)


@FUZZ
@given(call=calls("sum_as_string"))
def test_sum_as_string(internal_failure, call):
    positional, keywords = call
    expected, internal, result = None, False, None
    converted: list[Arg] = []
    try:
        slots = bind("sum_as_string()", ["a", "b"], 2, positional, keywords)
        values = []
        for name, arg in zip("ab", slots, strict=True):
            converted.append(arg)
            values.append(convert(arg, name, UINT64, unsigned=True))
        result = str((values[0] + values[1]) % 2**64)
    except Refused as refused:
        expected, internal = refused.expect, refused.internal
    check_outcome(
        lambda: sum_as_string(*[a.obj for a in positional], **{k: v.obj for k, v in keywords.items()}),
        expected,
        internal,
        result,
        internal_failure,
    )
    check_calls(positional, keywords, converted)
    count("sum_as_string()", expected, internal)


@FUZZ
@given(call=calls("FirstEnv"))
def test_first_env_new(internal_failure, call):
    positional, keywords = call
    expected, internal = None, False
    try:
        bind("FirstEnv.__new__()", [], 0, positional, keywords)
    except Refused as refused:
        expected, internal = refused.expect, refused.internal
    made = []

    def construct():
        env = FirstEnv(*[a.obj for a in positional], **{k: v.obj for k, v in keywords.items()})
        made.append(env)
        return [0.0, 1.0]

    check_outcome(construct, expected, internal, [0.0, 1.0], internal_failure)
    if made:
        assert made[0].step(0) == [0.0, 1.0]
    # The constructor converts nothing.
    check_calls(positional, keywords, [])
    count("FirstEnv()", expected, internal)


def check_calls(positional, keywords, converted):
    """__index__ runs once for each argument that was converted, and never
    for one that binding or an earlier failure left alone."""
    for arg in list(positional) + list(keywords.values()):
        want = arg.expect.calls if any(arg is c for c in converted) else 0
        assert arg.calls() == want, (arg, arg.calls(), want)


@pytest.mark.parametrize("text", ["\udcff", "a\ud800b"])
def test_lone_surrogate_keyword_shows_replacement_characters(text):
    with pytest.raises(TypeError) as caught:
        FirstEnv().step(**{text: 1})
    assert str(caught.value) == f"FirstEnv.step() got an unexpected keyword argument '{shown(text)}'"
    assert "\ufffd\ufffd\ufffd" in str(caught.value)
