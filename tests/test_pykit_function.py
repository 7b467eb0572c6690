"""The native function type: Python signatures, CPython's binding and errors."""

import abc
import functools
import inspect

import pytest

import _pykit_testing as t

SIGNATURES = [
    "(a, b)",
    "(a, b=2)",
    "(a, /, b, *, c, d=4)",
    "(a, b=1, /, c=2, *args, d, e=5, **kwargs)",
    "(*args, **kwargs)",
    "(self, *, timeout=10)",
    "(x)",
    "()",
    "(a, b, c, d)",
    "(alpha, *, timeout, retries=3)",
]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1,), {"b": 2}),
    ((), {"a": 1, "b": 2}),
    ((1,), {"a": 1}),
    ((1, 2), {"c": 3}),
    ((1, 2), {"c": 3, "d": 4}),
    ((1, 2, 3), {"d": 9}),
    ((1,), {"z": 0}),
    ((1, 2), {"tmeout": 1}),
    ((1,), {"timeuot": 1}),
    ((1,), {"timeout": 2, "retries": 1}),
    ((), {"alpha": 1, "timeout": 2}),
    ((1, 2, 3, 4), {"d": 1, "e": 2, "f": 3}),
    ((1,), {"a": 2, "b": 3}),
    ((1, 2, 3), {"c": 1, "d": 1}),
]


def python_twin(signature):
    namespace = {}
    params = inspect.signature(eval(f"lambda {signature[1:-1]}: None")).parameters
    # The native body returns the bound values in order (*args as a tuple,
    # **kwargs as a dict); the twin does the same.
    names = "".join(f"{name}, " for name in params)
    exec(f"def f{signature}:\n    return ({names})\n", namespace)
    return namespace["f"]


def outcome(func, args, kwargs):
    try:
        return ("ok", func(*args, **kwargs))
    except TypeError as exc:
        return ("TypeError", str(exc))


@pytest.mark.parametrize("signature", SIGNATURES)
def test_binding_matches_cpython(signature):
    native = t.make_function("f", signature, {})
    python = python_twin(signature)
    for args, kwargs in CALLS:
        expected = outcome(python, args, kwargs)
        got = outcome(native, args, kwargs)
        assert got == expected, (signature, args, kwargs)


def test_signature_defaults_and_annotations_evaluated_in_globals():
    globals_ = {"TIMEOUT": 10, "Alias": int}
    f = t.make_function("f", "(self, path: str, *, timeout: float = TIMEOUT) -> bytes | None", globals_)
    sig = inspect.signature(f)
    assert str(sig) == "(self, path: str, *, timeout: float = 10) -> bytes | None"
    assert sig.parameters["timeout"].kind is inspect.Parameter.KEYWORD_ONLY
    assert f.__annotations__ == {"path": str, "timeout": float, "return": bytes | None}
    assert f.__kwdefaults__ == {"timeout": 10}
    assert f.__defaults__ is None
    globals_["TIMEOUT"] = 99  # bound once, like a def
    assert f(1, "p") == (1, "p", 10)


def test_attributes_are_settable():
    f = t.make_function("f", "(a)", {"__name__": "mod"})
    assert f.__module__ == "mod" and f.__name__ == "f" and f.__qualname__ == "f"
    f.__name__, f.__qualname__, f.__doc__ = "g", "C.g", "doc"
    f.custom = 1
    assert (f.__name__, f.__qualname__, f.__doc__, f.__dict__["custom"]) == ("g", "C.g", "doc", 1)
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        f.__name__ = 3
    # Errors name the qualified name, as CPython's do.
    with pytest.raises(TypeError, match=r"^C\.g\(\) missing 1 required positional argument: 'a'$"):
        f()


class TestMethods:
    def make_class(self):
        ns = {}
        method = t.make_first_argument("(self, x=1)", ns)
        cm = classmethod(t.make_first_argument("(cls)", ns))
        sm = staticmethod(t.make_function("s", "(a, b)", ns))
        prop = property(t.make_first_argument("(self)", ns))
        return type("C", (), {"method": method, "cm": cm, "sm": sm, "prop": prop})

    def test_binding(self):
        C = self.make_class()
        c = C()
        assert c.method() is c
        assert C.method(c) is c
        assert c.cm() is C and C.cm() is C
        assert c.sm(1, 2) == (1, 2)
        assert c.prop is c
        bound = c.method
        assert bound.__self__ is c and bound.__func__ is C.__dict__["method"]

    def test_bound_signature_drops_self(self):
        C = self.make_class()
        assert str(inspect.signature(C().method)) == "(x=1)"

    def test_functools_wraps(self):
        f = t.make_function("target", "(a, *, b=2)", {"__name__": "m"})
        f.__doc__ = "Target doc."

        @functools.wraps(f)
        def wrapper(*args, **kwargs):
            return f(*args, **kwargs)

        assert wrapper.__name__ == "target" and wrapper.__doc__ == "Target doc." and wrapper.__wrapped__ is f
        assert str(inspect.signature(wrapper)) == "(a, *, b=2)"
        # A native function can also be the wrapper.
        g = t.make_function("g", "(*args, **kwargs)", {})
        functools.update_wrapper(g, f)
        assert g.__name__ == "target" and g.__wrapped__ is f
        # ... and reports the wrapped signature, as a Python wrapper does.
        assert str(inspect.signature(g)) == "(a, *, b=2)"
        g.__signature__ = inspect.Signature()
        assert str(inspect.signature(g)) == "()"
        del g.__signature__
        assert str(inspect.signature(g)) == "(a, *, b=2)"

    def test_abstractmethod(self):
        ns = {}
        abstract = abc.abstractmethod(t.make_first_argument("(self)", ns))
        Base = abc.ABCMeta("Base", (), {"run": abstract})
        assert Base.__abstractmethods__ == frozenset({"run"})
        with pytest.raises(TypeError, match="abstract method 'run'"):
            Base()
        Concrete = type("Concrete", (Base,), {"run": t.make_first_argument("(self)", ns)})
        c = Concrete()
        assert c.run() is c


def test_coroutine_functions():
    f = t.make_coroutine_function("f", "(a, *, b=2)", {})
    assert inspect.iscoroutinefunction(f)
    coro = f(1)
    with pytest.raises(TypeError, match=r"f\(\) got an unexpected keyword argument 'c'"):
        f(1, c=3)
    import asyncio

    assert asyncio.run(coro) == (1, 2)


def test_repr():
    f = t.make_function("f", "()", {})
    assert repr(f).startswith("<function f at 0x")
