"""FirstEnv.reset() and FirstEnv.step(action): results, single-precision
arithmetic, argument errors and exclusive use."""

import array
import math
import operator

import pytest

from interpreter_words import NOT_AN_INTEGER, interpreters_words
from tevrin_envs import FirstEnv, sum_as_string

# Beyond 64 bits PyLong_AsLong fails; from 32 bits up to there the text is the
# module's own.
TOO_LARGE_FOR_LONG = interpreters_words(lambda: array.array("l", [2**64]))


class Index:
    """An object that converts to an int through __index__."""

    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        return self.behaviour()


@pytest.fixture
def env():
    """An environment with a known non-zero sum, so a changed sum shows."""
    env = FirstEnv()
    env.step(10)
    return env


def current_sum(env):
    """Reads the sum without changing it."""
    return env.step(0)[0]


def test_reset_answers_a_fresh_list_with_positive_zero():
    result = FirstEnv().reset()
    assert type(result) is list and result == [0.0]
    assert type(result[0]) is float and math.copysign(1.0, result[0]) == 1.0


def test_episode_sequence_and_separate_sums():
    env, other = FirstEnv(), FirstEnv()
    assert env.step(7) == [7.0, 1.0]
    assert env.reset() == [0.0]
    assert [env.step(3), env.step(-5), env.reset(), env.step(0)] == [[3.0, 1.0], [-2.0, 1.0], [0.0], [0.0, 1.0]]
    assert other.step(1) == [1.0, 1.0]
    assert all(type(x) is float for x in env.step(4))


@pytest.mark.parametrize(
    "action",
    [4, True, Index(lambda: 4), 4 + 0 * 2**100],
    ids=["int", "bool", "index-object", "big-int-value"],
)
def test_step_accepts_every_integer_form(action):
    expected = 1.0 if action is True else 4.0
    assert FirstEnv().step(action) == [expected, 1.0]
    assert FirstEnv().step(action=action) == [expected, 1.0]


def test_step_keyword_name_need_not_be_interned():
    name = "".join(["act", "ion"])

    class Name(str):
        pass

    assert FirstEnv().step(**{name: 2}) == [2.0, 1.0]
    assert FirstEnv().step(**{Name("action"): 3}) == [3.0, 1.0]


@pytest.mark.parametrize(
    ("actions", "last"),
    [
        ([16777217], 16777216.0),
        ([16777216, 1], 16777216.0),
        ([2147483647], 2147483648.0),
        ([2147483647, -2147483648], 0.0),
        ([-2147483648], -2147483648.0),
        ([16777216, 3], 16777220.0),
    ],
    ids=["2**24+1-rounds", "1-lost-above-2**24", "int32-max", "max-then-min", "int32-min", "ties-to-even"],
)
def test_sum_is_kept_in_single_precision(actions, last):
    env = FirstEnv()
    results = [env.step(a) for a in actions]
    assert results[-1] == [last, 1.0]
    if actions == [16777216, 1]:
        assert results == [[16777216.0, 1.0], [16777216.0, 1.0]]


@pytest.mark.parametrize(
    ("call", "exception", "message"),
    [
        (lambda e: e.step(), TypeError, "FirstEnv.step() missing 1 required positional argument: 'action'"),
        (lambda e: e.step(1, 2), TypeError, "FirstEnv.step() takes 1 positional arguments but 2 were given"),
        (lambda e: e.step(1, 2, foo=3), TypeError, "FirstEnv.step() takes 1 positional arguments but 2 were given"),
        (lambda e: e.step(1, action=2), TypeError, "FirstEnv.step() got multiple values for argument 'action'"),
        (lambda e: e.step(foo=1), TypeError, "FirstEnv.step() got an unexpected keyword argument 'foo'"),
        (lambda e: e.step(foo=1, action=2), TypeError, "FirstEnv.step() got an unexpected keyword argument 'foo'"),
        (lambda e: e.step(Action=1), TypeError, "FirstEnv.step() got an unexpected keyword argument 'Action'"),
        (
            lambda e: e.step(**{"\ud800": 1}),
            TypeError,
            "FirstEnv.step() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
        ),
        (
            lambda e: e.step(**{"k" * 300: 1}),
            TypeError,
            "FirstEnv.step() got an unexpected keyword argument '" + "k" * 300 + "'",
        ),
        (lambda e: e.step("x"), TypeError, f"argument 'action': {NOT_AN_INTEGER['str']}"),
        (lambda e: e.step("3"), TypeError, f"argument 'action': {NOT_AN_INTEGER['str']}"),
        (lambda e: e.step(1.5), TypeError, f"argument 'action': {NOT_AN_INTEGER['float']}"),
        (lambda e: e.step(2.0), TypeError, f"argument 'action': {NOT_AN_INTEGER['float']}"),
        (lambda e: e.step(None), TypeError, f"argument 'action': {NOT_AN_INTEGER['NoneType']}"),
        (lambda e: e.step(2**31), OverflowError, "signed integer is greater than maximum"),
        (lambda e: e.step(-(2**31) - 1), OverflowError, "signed integer is less than minimum"),
        (lambda e: e.step(Index(lambda: 2**40)), OverflowError, "signed integer is greater than maximum"),
        (lambda e: e.step(2**64), OverflowError, TOO_LARGE_FOR_LONG),
    ],
    ids=[
        "missing",
        "too-many-positional",
        "too-many-positional-before-keyword",
        "multiple-values",
        "unexpected-keyword",
        "unexpected-keyword-first",
        "keyword-is-case-sensitive",
        "lone-surrogate-keyword",
        "long-keyword",
        "str",
        "numeric-str",
        "float",
        "integral-float",
        "none",
        "int32-max-plus-one",
        "int32-min-minus-one",
        "index-too-large",
        "beyond-c-long",
    ],
)
def test_step_failures_leave_the_sum_unchanged(env, call, exception, message):
    with pytest.raises(exception) as caught:
        call(env)
    assert type(caught.value) is exception
    assert str(caught.value) == message
    assert current_sum(env) == 10.0
    assert env.step(1) == [11.0, 1.0]


@pytest.mark.parametrize(
    ("action", "as_float"), [(2147483647, 2147483648.0), (-2147483648, -2147483648.0)], ids=["max", "min"]
)
def test_int32_limits_are_accepted(action, as_float):
    assert FirstEnv().step(action) == [as_float, 1.0]


class Base(Exception):
    pass


class SubTypeError(TypeError):
    pass


def raises(exception):
    def behaviour():
        raise exception

    return behaviour


# Names the interpreter's "%.200s" gives whole, cut, or in more than ASCII.
@pytest.mark.parametrize("name", ["Plain", "N" * 200, "N" * 201 + "tail", "Ünïcode", "é" * 150])
def test_an_object_without_index_is_worded_as_the_interpreter_words_it(env, name):
    value = type(name, (), {})()
    before = current_sum(env)
    with pytest.raises(TypeError) as expected:
        operator.index(value)
    with pytest.raises(TypeError) as caught:
        env.step(value)
    assert str(caught.value) == f"argument 'action': {expected.value}"
    with pytest.raises(TypeError) as caught:
        sum_as_string(1, value)
    assert str(caught.value) == f"argument 'b': {expected.value}"
    assert current_sum(env) == before


def test_index_type_error_is_prefixed_and_keeps_its_cause(env):
    # The interpreter's own TypeError (no __index__ at all) and one that
    # Python code raised are replaced alike.
    for action, text in [
        ("x", NOT_AN_INTEGER["str"]),
        (Index(raises(TypeError("boom"))), "boom"),
    ]:
        with pytest.raises(TypeError) as caught:
            env.step(action)
        assert str(caught.value) == f"argument 'action': {text}"
        assert caught.value.__cause__ is None
        assert caught.value.__suppress_context__ is True
        assert caught.value.__context__ is None

    cause = ValueError("underneath")

    def chained():
        raise TypeError("boom") from cause

    with pytest.raises(TypeError) as caught:
        env.step(Index(chained))
    assert str(caught.value) == "argument 'action': boom"
    assert caught.value.__cause__ is cause
    assert current_sum(env) == 10.0


@pytest.mark.parametrize(
    "exception",
    [SubTypeError("sub"), ValueError("value"), Base("base"), KeyboardInterrupt()],
    ids=["typeerror-subclass", "valueerror", "exception-subclass", "keyboard-interrupt"],
)
def test_other_index_exceptions_pass_unchanged(env, exception):
    with pytest.raises(BaseException) as caught:
        env.step(Index(raises(exception)))
    assert caught.value is exception
    assert current_sum(env) == 10.0


def test_index_returning_a_non_int_is_the_interpreters_type_error(env):
    with pytest.raises(TypeError) as caught:
        env.step(Index(lambda: 1.5))
    assert str(caught.value).startswith("argument 'action': __index__ returned non-int")
    assert current_sum(env) == 10.0


@pytest.mark.parametrize("operation", ["step", "reset"])
def test_reentry_from_index_is_refused(env, operation):
    def reenter():
        if operation == "step":
            env.step(1)
        else:
            env.reset()
        return 5

    with pytest.raises(RuntimeError) as caught:
        env.step(Index(reenter))
    assert str(caught.value) == "Already borrowed"
    assert type(caught.value) is RuntimeError
    assert current_sum(env) == 10.0


def test_reentry_refusal_caught_inside_index_lets_the_outer_step_go_on(env):
    seen = []

    def reenter():
        for call in (lambda: env.step(100), env.reset, lambda: env.step()):
            try:
                call()
            except RuntimeError as error:
                seen.append(str(error))
        return 2

    assert env.step(Index(reenter)) == [12.0, 1.0]
    # Exclusive use is checked before the arguments are looked at.
    assert seen == ["Already borrowed"] * 3


def test_index_may_use_another_environment(env):
    other = FirstEnv()
    assert env.step(Index(lambda: int(other.step(4)[0]))) == [14.0, 1.0]
    assert current_sum(other) == 4.0


def test_results_are_fresh_lists():
    env = FirstEnv()
    first = env.step(1)
    second = env.step(0)
    assert first is not second and first[0] is not second[0]
    first[0] = 99.0
    first.append("x")
    assert env.step(0) == [1.0, 1.0]
    assert env.reset() is not env.reset()


def test_methods_reject_a_foreign_self_before_entering():
    with pytest.raises(TypeError):
        FirstEnv.step(object(), 1)
    with pytest.raises(TypeError):
        FirstEnv.reset(object())


@pytest.mark.parametrize("call", [lambda e: e.reset(1), lambda e: e.reset(x=1)], ids=["positional", "keyword"])
def test_reset_takes_no_arguments(env, call):
    with pytest.raises(TypeError):
        call(env)
    assert current_sum(env) == 10.0
