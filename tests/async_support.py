"""Runs `async def` tests on a fresh event loop each (no asyncio plugin needed)."""

import asyncio
import functools
import inspect


def async_test(test):
    """Decorator: the coroutine test runs to completion under `asyncio.run`."""

    @functools.wraps(test)
    def run(*args, **kwargs):
        return asyncio.run(test(*args, **kwargs))

    return run


def async_tests(cls):
    """Class decorator: every `async def test_*` of the class runs under `asyncio.run`."""
    for name, member in list(vars(cls).items()):
        if name.startswith("test") and inspect.iscoroutinefunction(member):
            setattr(cls, name, async_test(member))
    return cls
