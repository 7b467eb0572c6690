"""The C++ `with` helpers behave as the statement does."""

import pytest

import _pykit_testing as t


class Manager:
    def __init__(self, suppress=False, fail_on_exit=None):
        self.suppress = suppress
        self.fail_on_exit = fail_on_exit
        self.log = []

    def __enter__(self):
        self.log.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, exc, tb is not None if exc else tb))
        if self.fail_on_exit:
            raise self.fail_on_exit
        return self.suppress


def python_with(manager, body):
    with manager as value:
        return body(value)
    return "suppressed"


def outcome(runner, manager, body):
    try:
        return ("returned", runner(manager, body))
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def fail(value):
    raise KeyError(value)


@pytest.mark.parametrize(
    "make, body",
    [
        (Manager, str.upper),
        (Manager, fail),
        (lambda: Manager(suppress=True), fail),
        (lambda: Manager(suppress=True), str.upper),
        (lambda: Manager(fail_on_exit=OSError("exit failed")), str.upper),
    ],
)
def test_matches_the_with_statement(make, body):
    native, python = make(), make()
    assert outcome(t.with_statement, native, body) == outcome(python_with, python, body)
    assert [entry if entry == "enter" else entry[:2] for entry in native.log] == [
        entry if entry == "enter" else entry[:2] for entry in python.log
    ]
    assert native.log[-1][3] == python.log[-1][3]  # traceback passed when raising


def test_error_of_exit_chains_the_block_exception():
    manager = Manager(fail_on_exit=OSError("exit failed"))
    with pytest.raises(OSError) as caught:
        t.with_statement(manager, fail)
    assert isinstance(caught.value.__context__, KeyError)


def test_block_exception_is_reraised_as_the_same_object():
    error = KeyError("same")

    def body(value):
        raise error

    with pytest.raises(KeyError) as caught:
        t.with_statement(Manager(), body)
    assert caught.value is error


class EnterOnly:
    def __enter__(self):
        return self


@pytest.mark.parametrize("manager", [object(), EnterOnly()])
def test_missing_protocol_methods_raise_as_the_statement_does(manager):
    with pytest.raises(TypeError) as native:
        t.with_statement(manager, str)
    with pytest.raises(TypeError) as python:
        python_with(manager, str)
    assert str(native.value) == str(python.value)


def test_methods_are_looked_up_on_the_type():
    manager = Manager()
    manager.__enter__ = lambda: "instance attribute"
    assert t.with_statement(manager, str) == "value"
