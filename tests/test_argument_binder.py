"""The argument binder's forms that the shipped callables do not use, driven
through the test-only probe in both calling conventions:

    optional(a, b=None, c=None)
    Probe.positional_only(a, b, /, c)
    keyword_only(a, *, key, other, flag=None)

Each answers the tuple of its bound slots, None for an empty one."""

import pytest

CONVENTIONS = ["vector", "dict"]


def bound(probe, name, convention):
    return getattr(probe, name if convention == "vector" else name + "_dict")


@pytest.mark.parametrize("convention", CONVENTIONS)
@pytest.mark.parametrize(
    ("name", "args", "kwargs", "slots"),
    [
        ("optional", (1,), {}, (1, None, None)),
        ("optional", (1, 2, 3), {}, (1, 2, 3)),
        ("optional", (1,), {"c": 3}, (1, None, 3)),
        ("optional", (), {"c": 3, "a": 1}, (1, None, 3)),
        ("positional_only", (1, 2), {"c": 3}, (1, 2, 3)),
        ("keyword_only", (1,), {"other": 2, "key": 3}, (1, 3, 2, None)),
        ("keyword_only", (), {"a": 1, "key": 3, "other": 2, "flag": 4}, (1, 3, 2, 4)),
    ],
    ids=[
        "optional-omitted",
        "optional-all-positional",
        "optional-by-keyword",
        "required-by-keyword",
        "positional-only-by-position",
        "keyword-only",
        "everything-by-keyword",
    ],
)
def test_binding_places_arguments(probe, convention, name, args, kwargs, slots):
    assert bound(probe, name, convention)(*args, **kwargs) == slots


@pytest.mark.parametrize("convention", CONVENTIONS)
@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        ("optional", (1, 2, 3, 4), {}, "optional() takes from 1 to 3 positional arguments but 4 were given"),
        ("optional", (1, 2, 3, 4), {"zzz": 1}, "optional() takes from 1 to 3 positional arguments but 4 were given"),
        ("keyword_only", (1, 2), {}, "keyword_only() takes 1 positional arguments but 2 were given"),
        ("optional", (), {}, "optional() missing 1 required positional argument: 'a'"),
        ("optional", (1, 2), {"b": 3}, "optional() got multiple values for argument 'b'"),
        ("optional", (1,), {"d": 3}, "optional() got an unexpected keyword argument 'd'"),
        (
            "positional_only",
            (),
            {"a": 1, "b": 2, "c": 3},
            "Probe.positional_only() got some positional-only arguments passed as keyword arguments: 'a' and 'b'",
        ),
        (
            "positional_only",
            (1,),
            {"b": 2},
            "Probe.positional_only() got some positional-only arguments passed as keyword arguments: 'b'",
        ),
        (
            "positional_only",
            (),
            {"c": 3},
            "Probe.positional_only() missing 2 required positional arguments: 'a' and 'b'",
        ),
        (
            "positional_only",
            (),
            {},
            "Probe.positional_only() missing 3 required positional arguments: 'a', 'b', and 'c'",
        ),
        (
            "positional_only",
            (),
            {"b": 1, "x": 2},
            "Probe.positional_only() got an unexpected keyword argument 'x'",
        ),
        ("keyword_only", (1,), {}, "keyword_only() missing 2 required keyword arguments: 'key' and 'other'"),
        ("keyword_only", (1,), {"key": 1}, "keyword_only() missing 1 required keyword argument: 'other'"),
        (
            "keyword_only",
            (),
            {"key": 1},
            "keyword_only() missing 1 required positional argument: 'a'",
        ),
    ],
    ids=[
        "takes-from-to",
        "too-many-before-keywords",
        "takes-exactly",
        "missing-positional",
        "multiple-values",
        "unexpected",
        "positional-only-two",
        "positional-only-one",
        "missing-before-checked-after-keywords",
        "missing-three-with-oxford-comma",
        "unexpected-ends-binding-before-positional-only-report",
        "missing-keyword-only-two",
        "missing-keyword-only-one",
        "missing-positional-before-keyword-only",
    ],
)
def test_binding_failures(probe, convention, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        bound(probe, name, convention)(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


class Name(str):
    """A str subclass as a keyword name: it counts as str and matches by text."""


class Shown(str):
    """A str subclass whose str() differs from its text."""

    def __str__(self):
        return "shown"

    # Distinct dict keys even when equal to a real name, so both reach the binder.
    def __hash__(self):
        return 1


@pytest.mark.parametrize("convention", CONVENTIONS)
def test_keyword_names_that_are_not_plain_interned_str(probe, convention):
    call = bound(probe, "optional", convention)
    assert call(1, **{Name("b"): 2}) == (1, 2, None)
    assert call(1, **{"".join(["c"]): 3}) == (1, None, 3)
    with pytest.raises(TypeError) as caught:
        call(1, **{Shown("zzz"): 2})
    assert str(caught.value) == "optional() got an unexpected keyword argument 'shown'"
    with pytest.raises(TypeError) as caught:
        call(1, **{"\udc80x": 2})
    assert str(caught.value) == "optional() got an unexpected keyword argument '\ufffd\ufffd\ufffdx'"


def test_keyword_only_slot_filled_twice(probe):
    # Two dict keys with the same text: only a str subclass with its own hash
    # can make them, and the second one finds the slot taken.
    with pytest.raises(TypeError) as caught:
        probe.keyword_only_dict(1, other=2, **{"key": 1, Shown("key"): 2})
    assert str(caught.value) == "keyword_only() got multiple values for argument 'key'"


def test_keyword_name_that_is_not_str(probe):
    # PyObject_Call hands a dict on unchecked to the tuple-and-dict
    # convention, and so does Python's ** for a callable without a vectorcall
    # entry, such as the class FirstEnv: the binder words the refusal.
    import tevrin_envs

    for function, args in (
        (probe.optional_dict, (1,)),
        (tevrin_envs.FirstEnv, ()),
        (tevrin_envs.FirstEnv.__new__, (tevrin_envs.FirstEnv,)),
    ):
        with pytest.raises(TypeError) as caught:
            probe.call_with(function, args, {5: 1})
        assert str(caught.value) == "'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as caught:
        tevrin_envs.FirstEnv(**{5: 1})
    assert str(caught.value) == "'int' object cannot be converted to 'str'"
