"""Classes built in C++: properties keep the getter's signature."""

import inspect

import pytest

import _pykit_testing as t


@pytest.mark.parametrize("name, signature", [("plain", "(self)"), ("typed", "(self) -> int")])
def test_property_getter_signature(name, signature):
    member = vars(t.Properties)[name]
    assert isinstance(member, property) and member.fset is None
    assert str(inspect.signature(member.fget)) == signature
    assert member.fget.__qualname__ == f"Properties.{name}"
    assert getattr(t.Properties(), name) == 42
    with pytest.raises(AttributeError):
        setattr(t.Properties(), name, 0)
