"""sum_as_string(a, b): the decimal text of (a + b) mod 2**64."""

import re

import pytest

from interpreter_words import NOT_AN_INTEGER, interpreters_words
from tevrin_envs import sum_as_string

# PyLong_AsUnsignedLongLong's OverflowError, through int.to_bytes, which reaches
# the same C function.
NEGATIVE_TO_UNSIGNED = interpreters_words(lambda: (-1).to_bytes(8, "little"))
TOO_BIG_FOR_UNSIGNED = interpreters_words(lambda: (2**64).to_bytes(8, "little"))

MAX = 2**64 - 1


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_signature_and_doc():
    assert sum_as_string.__text_signature__ == "(a, b)"
    assert sum_as_string.__doc__ == "Formats the sum of two numbers as string."


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        ((1, 2), {}, "3"),
        ((1,), {"b": 2}, "3"),
        ((), {"b": 2, "a": 1}, "3"),
        ((0, 0), {}, "0"),
        ((MAX, 0), {}, "18446744073709551615"),
        ((MAX, 1), {}, "0"),
        ((MAX, MAX), {}, "18446744073709551614"),
        ((2**63, 2**63), {}, "0"),
        ((True, 2), {}, "3"),
        ((Index(5), False), {}, "5"),
        ((10**19, 10**18), {}, "11000000000000000000"),
    ],
    ids=[
        "positional",
        "mixed",
        "keywords-any-order",
        "zero",
        "all-ones-is-a-value",
        "wraps-to-zero",
        "wraps",
        "wraps-exactly",
        "bool",
        "index-object",
        "twenty-digits",
    ],
)
def test_sums(args, kwargs, expected):
    result = sum_as_string(*args, **kwargs)
    assert type(result) is str
    assert result == expected
    assert re.fullmatch(r"0|[1-9][0-9]{0,19}", result)


class Poison:
    """Fails the test if the function ever converts it."""

    def __index__(self):
        raise AssertionError("b was converted after a failed a")


@pytest.mark.parametrize(
    ("call", "exception", "message"),
    [
        (lambda: sum_as_string(), TypeError, "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: sum_as_string(1), TypeError, "sum_as_string() missing 1 required positional argument: 'b'"),
        (lambda: sum_as_string(b=1), TypeError, "sum_as_string() missing 1 required positional argument: 'a'"),
        (lambda: sum_as_string(1, 2, 3), TypeError, "sum_as_string() takes 2 positional arguments but 3 were given"),
        (
            lambda: sum_as_string(1, 2, 3, c=4),
            TypeError,
            "sum_as_string() takes 2 positional arguments but 3 were given",
        ),
        (lambda: sum_as_string(a=1, c=2), TypeError, "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: sum_as_string(1, 2, c=3), TypeError, "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: sum_as_string(c=1), TypeError, "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: sum_as_string(1, a=2), TypeError, "sum_as_string() got multiple values for argument 'a'"),
        (
            lambda: sum_as_string("x", 1),
            TypeError,
            f"argument 'a': {NOT_AN_INTEGER['str']}",
        ),
        (
            lambda: sum_as_string(1, 2.0),
            TypeError,
            f"argument 'b': {NOT_AN_INTEGER['float']}",
        ),
        (lambda: sum_as_string(-1, 2), OverflowError, NEGATIVE_TO_UNSIGNED),
        (lambda: sum_as_string(2**64, 0), OverflowError, TOO_BIG_FOR_UNSIGNED),
        (lambda: sum_as_string(1, -1), OverflowError, NEGATIVE_TO_UNSIGNED),
        (lambda: sum_as_string(Index(-1), 0), OverflowError, NEGATIVE_TO_UNSIGNED),
        (lambda: sum_as_string(-1, Poison()), OverflowError, NEGATIVE_TO_UNSIGNED),
        (
            lambda: sum_as_string("x", Poison()),
            TypeError,
            f"argument 'a': {NOT_AN_INTEGER['str']}",
        ),
    ],
    ids=[
        "missing-both",
        "missing-b",
        "missing-a",
        "too-many-positional",
        "too-many-before-keywords",
        "unexpected-keyword",
        "unexpected-after-positional",
        "unexpected-before-missing",
        "multiple-values",
        "a-not-integer",
        "b-not-integer",
        "a-negative",
        "a-too-large",
        "b-negative",
        "index-negative",
        "b-not-looked-at-after-overflow",
        "b-not-looked-at-after-type-error",
    ],
)
def test_failures(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception
    assert str(caught.value) == message


def test_conversion_type_error_has_no_cause():
    with pytest.raises(TypeError) as caught:
        sum_as_string(None, 1)
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__ is True
