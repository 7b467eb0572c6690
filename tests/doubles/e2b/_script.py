"""Recorded calls and scripted outcomes of a client double (provider-neutral).

Every call the double receives is recorded as a :class:`Call`.  A test queues
outcomes per operation; the next matching call takes one instead of doing its
normal work:

- :class:`Raise` raises an exception (a class is instantiated afresh each time);
- :class:`Return` returns a value;
- :class:`Answer` calls a function with the call's arguments and returns what
  it gives (awaited when it is awaitable and the call is asynchronous);
- :class:`Delay` waits, then goes on with another outcome or the normal work;
- :class:`Hang` never answers: it waits until the caller is cancelled, the
  call's own time-out expires, or the double is released at the end of the test.

A delay or a hang counts against the time-out that the call itself was given
(``limit``): a client with a time-out does not wait for ever, so neither does
its double.
"""

from __future__ import annotations

import asyncio
import dataclasses
import inspect
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any


class HangReleased(RuntimeError):
    """A hanging call was released because its test ended."""


PROCEED = object()  # "no scripted outcome: do the normal work"


@dataclasses.dataclass(frozen=True)
class Call:
    """One call received by a double."""

    op: str
    args: tuple
    kwargs: dict
    sandbox_id: str | None = None
    at: float = dataclasses.field(default_factory=time.monotonic, compare=False, repr=False)


def bind(shape: Callable[..., Any], args: tuple, kwargs: dict) -> dict[str, Any]:
    """The arguments of a call as ``shape``'s signature binds them, defaults filled
    in; a call the real client would refuse raises the same ``TypeError``."""
    bound = inspect.signature(shape).bind(*args, **kwargs)
    bound.apply_defaults()
    return dict(bound.arguments)


def positive(value: float | None) -> float | None:
    """A time-out as clients read it: None, 0 or less means "no limit"."""
    return value if value is not None and value > 0 else None


class Outcome:
    async def enact_async(self, script: Script, call: Call, limit: float | None) -> Any:
        raise NotImplementedError

    def enact_sync(self, script: Script, call: Call, limit: float | None) -> Any:
        raise NotImplementedError


@dataclasses.dataclass
class Raise(Outcome):
    error: BaseException | type[BaseException]

    def _error(self) -> BaseException:
        return self.error() if isinstance(self.error, type) else self.error

    async def enact_async(self, script: Script, call: Call, limit: float | None) -> Any:
        raise self._error()

    def enact_sync(self, script: Script, call: Call, limit: float | None) -> Any:
        raise self._error()


@dataclasses.dataclass
class Return(Outcome):
    value: Any

    async def enact_async(self, script: Script, call: Call, limit: float | None) -> Any:
        return self.value

    def enact_sync(self, script: Script, call: Call, limit: float | None) -> Any:
        return self.value


@dataclasses.dataclass
class Answer(Outcome):
    function: Callable[..., Any]

    async def enact_async(self, script: Script, call: Call, limit: float | None) -> Any:
        value = self.function(*call.args, **call.kwargs)
        return await value if inspect.isawaitable(value) else value

    def enact_sync(self, script: Script, call: Call, limit: float | None) -> Any:
        return self.function(*call.args, **call.kwargs)


@dataclasses.dataclass
class Delay(Outcome):
    seconds: float
    then: Outcome | None = None

    async def enact_async(self, script: Script, call: Call, limit: float | None) -> Any:
        if limit is not None and limit < self.seconds:
            await script.sleep_async(limit)
            raise script.timeout_error(call, limit)
        await script.sleep_async(self.seconds)
        return PROCEED if self.then is None else await self.then.enact_async(script, call, _less(limit, self.seconds))

    def enact_sync(self, script: Script, call: Call, limit: float | None) -> Any:
        if limit is not None and limit < self.seconds:
            script.sleep_sync(limit)
            raise script.timeout_error(call, limit)
        script.sleep_sync(self.seconds)
        return PROCEED if self.then is None else self.then.enact_sync(script, call, _less(limit, self.seconds))


@dataclasses.dataclass
class Hang(Outcome):
    async def enact_async(self, script: Script, call: Call, limit: float | None) -> Any:
        script._count_hang(+1)
        try:
            if await script.sleep_async(limit):
                raise HangReleased(f"{call.op} was hanging when the test ended")
        finally:
            script._count_hang(-1)
        raise script.timeout_error(call, limit)

    def enact_sync(self, script: Script, call: Call, limit: float | None) -> Any:
        if _on_loop_thread():
            raise RuntimeError(
                f"{call.op} cannot hang: it is synchronous and was called on the event loop's thread"
            )
        script._count_hang(+1)
        try:
            if script.sleep_sync(limit):
                raise HangReleased(f"{call.op} was hanging when the test ended")
        finally:
            script._count_hang(-1)
        raise script.timeout_error(call, limit)


def _less(limit: float | None, spent: float) -> float | None:
    return None if limit is None else max(limit - spent, 0.0)


def _on_loop_thread() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


@dataclasses.dataclass
class _Entry:
    outcome: Outcome
    times: int | None
    when: Callable[[Call], bool] | None


class Script:
    """Queued outcomes per operation, and the record of every call."""

    def __init__(self, operations: Iterable[str], timeout_error: Callable[[Call, float | None], BaseException]) -> None:
        self.operations = frozenset(operations)
        self.timeout_error = timeout_error
        self._lock = threading.RLock()
        self._queues: dict[str, list[_Entry]] = {op: [] for op in self.operations}
        self._released = threading.Event()
        self.calls: list[Call] = []
        self.hanging = 0

    def _count_hang(self, step: int) -> None:
        with self._lock:
            self.hanging += step

    def _check(self, op: str) -> None:
        if op not in self.operations:
            raise ValueError(f"unknown operation {op!r}; known: {', '.join(sorted(self.operations))}")

    def push(self, op: str, outcome: Outcome, *, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        """Queue ``outcome`` for the next ``times`` calls of ``op`` (None: every call)
        for which ``when(call)`` is true (no ``when``: every call)."""
        self._check(op)
        if times is not None and times < 1:
            raise ValueError("times must be at least 1 (or None for every call)")
        with self._lock:
            self._queues[op].append(_Entry(outcome, times, when))

    def clear(self, op: str | None = None) -> None:
        with self._lock:
            for name in self._queues if op is None else [op]:
                self._queues[name].clear()

    def record(self, op: str, args: tuple, kwargs: dict, sandbox_id: str | None = None) -> Call:
        self._check(op)
        call = Call(op, tuple(args), dict(kwargs), sandbox_id)
        with self._lock:
            self.calls.append(call)
        return call

    def _take(self, call: Call) -> Outcome | None:
        with self._lock:
            entries = self._queues[call.op]
            for index, entry in enumerate(entries):
                if entry.when is None or entry.when(call):
                    if entry.times is not None:
                        entry.times -= 1
                        if entry.times == 0:
                            del entries[index]
                    return entry.outcome
        return None

    async def enact_async(self, call: Call, *, limit: float | None = None) -> Any:
        """The scripted value for ``call``, or :data:`PROCEED`."""
        outcome = self._take(call)
        return PROCEED if outcome is None else await outcome.enact_async(self, call, limit)

    def enact_sync(self, call: Call, *, limit: float | None = None) -> Any:
        outcome = self._take(call)
        return PROCEED if outcome is None else outcome.enact_sync(self, call, limit)

    async def sleep_async(self, seconds: float | None) -> bool:
        """Sleep (None: until released); True when the double was released."""
        end = None if seconds is None else time.monotonic() + seconds
        while not self._released.is_set():
            left = None if end is None else end - time.monotonic()
            if left is not None and left <= 0:
                return False
            await asyncio.sleep(0.01 if left is None else min(left, 0.01))
        return True

    def sleep_sync(self, seconds: float | None) -> bool:
        return self._released.wait(seconds)

    def release(self) -> None:
        """End every delay and hang, now and later (the test is over)."""
        self._released.set()

    def calls_of(self, op: str) -> list[Call]:
        self._check(op)
        with self._lock:
            return [call for call in self.calls if call.op == op]
