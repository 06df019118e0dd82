"""The FirstEnv class object: what the interpreter made of its PyType_Spec,
and construction."""

import sys
import weakref

import pytest

from tevrin_envs import FirstEnv


def test_class_attributes():
    assert FirstEnv.__name__ == FirstEnv.__qualname__ == "FirstEnv"
    assert FirstEnv.__module__ == "builtins"
    assert FirstEnv.__doc__ is None
    assert FirstEnv.__base__ is object
    assert type(FirstEnv()) is FirstEnv
    assert FirstEnv.reset.__text_signature__ == "($self)"
    assert FirstEnv.step.__text_signature__ == "($self, action)"
    assert FirstEnv.reset.__doc__ is None
    assert FirstEnv.step.__doc__ is None


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Sub(FirstEnv):
            pass


def test_instances_have_no_dict_no_weakrefs_and_are_not_gc_tracked():
    import gc

    env = FirstEnv()
    with pytest.raises(AttributeError):
        env.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(env)
    assert not gc.is_tracked(env)
    assert not hasattr(env, "__dict__")


# A call of the class and FirstEnv.__new__ both reach tp_new, through
# type.__call__ and through the slot's wrapper: the same binding and the same
# messages either way.
CONSTRUCTORS = {
    "class-call": lambda *args, **kwargs: FirstEnv(*args, **kwargs),
    "__new__": lambda *args, **kwargs: FirstEnv.__new__(FirstEnv, *args, **kwargs),
}


@pytest.mark.parametrize("route", list(CONSTRUCTORS))
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, "FirstEnv.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "FirstEnv.__new__() takes 0 positional arguments but 2 were given"),
        ((), {"x": 1}, "FirstEnv.__new__() got an unexpected keyword argument 'x'"),
        ((1,), {"x": 1}, "FirstEnv.__new__() takes 0 positional arguments but 1 was given"),
        ((), {"\ud800": 1}, "FirstEnv.__new__() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    ],
    ids=["one-positional", "two-positional", "keyword", "positional-before-keyword", "lone-surrogate-keyword"],
)
def test_construction_takes_no_arguments(route, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        CONSTRUCTORS[route](*args, **kwargs)
    assert str(caught.value) == message


def test_new_instance_starts_at_zero_and_dropping_instances_keeps_the_class_count():
    assert FirstEnv().step(0) == [0.0, 1.0]
    assert type(FirstEnv.__new__(FirstEnv)) is FirstEnv
    assert FirstEnv.__new__(FirstEnv).step(0) == [0.0, 1.0]
    # An empty ** dict passes no arguments: a fresh instance all the same.
    assert FirstEnv(**{}).step(0) == [0.0, 1.0]
    assert FirstEnv.__new__(FirstEnv, **{}).step(0) == [0.0, 1.0]
    before = sys.getrefcount(FirstEnv)
    for _ in range(10_000):
        FirstEnv().step(1)
    assert sys.getrefcount(FirstEnv) == before
