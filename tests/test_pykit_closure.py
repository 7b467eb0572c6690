"""Function copies that carry a closure: per-call functions without recompiling."""

import functools
import gc
import inspect
import weakref

import pytest

import _pykit_testing as t


def test_copy_carries_its_own_closure_and_keeps_the_signature():
    first = t.attach_closure(t.closure_of, ("state", 1))
    second = t.attach_closure(t.closure_of, ["other"])
    assert t.closure_of() is None
    assert first(1, x=2) == ("state", 1)
    assert second() == ["other"]
    assert inspect.signature(first) == inspect.signature(t.closure_of)
    assert first.__name__ == "closure_of" and first.__doc__ == t.closure_of.__doc__


def test_copy_attributes_are_its_own():
    copy = t.attach_closure(t.closure_of, None)
    functools.update_wrapper(copy, test_copy_attributes_are_its_own)
    assert copy.__name__ == "test_copy_attributes_are_its_own"
    assert copy.__wrapped__ is test_copy_attributes_are_its_own
    assert t.closure_of.__name__ == "closure_of"
    assert not hasattr(t.closure_of, "__wrapped__")
    copy.__annotations__["x"] = int
    assert "x" not in t.closure_of.__annotations__


def test_copy_of_a_coroutine_function_is_one():
    coroutine_function = t.make_coroutine_function("f", "(a)", {})
    copy = t.attach_closure(coroutine_function, 1)
    assert inspect.iscoroutinefunction(copy)


def test_closure_in_a_cycle_is_collected():
    class Holder:
        pass

    holder = Holder()
    holder.function = t.attach_closure(t.closure_of, holder)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


def test_only_native_functions_can_be_copied():
    with pytest.raises(TypeError, match="native function"):
        t.attach_closure(len, 1)
