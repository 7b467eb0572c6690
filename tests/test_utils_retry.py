"""Retry helpers: creation retries transient failures, teardown retries all within a budget."""

import asyncio
import logging
import types

import pytest

from halvo_sandbox import utils
from halvo_sandbox.errors import SandboxStartError, SandboxTerminateError, Stage
from halvo_sandbox.utils import create_with_retry, kill_with_retry, terminate_with_retry


def is_transient(exc):
    return isinstance(exc, (TimeoutError, ConnectionError))


class Script:
    """A zero-argument coroutine function whose attempts follow a script.

    Each entry is an exception to raise or a value to return; the last entry
    repeats once the script runs out.
    """

    def __init__(self, *outcomes):
        self.outcomes = outcomes
        self.calls = 0

    async def __call__(self):
        outcome = self.outcomes[min(self.calls, len(self.outcomes) - 1)]
        self.calls += 1
        await asyncio.sleep(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def pauses(monkeypatch):
    """Pauses become instant and are recorded; the cap still runs on the real loop."""
    recorded = []

    async def sleep(delay):
        recorded.append(delay)

    monkeypatch.setattr(utils, "asyncio", types.SimpleNamespace(sleep=sleep, wait_for=asyncio.wait_for))
    return recorded


@pytest.fixture
def retry_log(caplog):
    caplog.set_level(logging.INFO, logger="halvo_sandbox.utils")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "halvo_sandbox.utils"]


def start_error(text, cause):
    error = SandboxStartError(text, stage=Stage.CREATE)
    error.__cause__ = cause
    return error


WRAPPED = start_error("start failed", ConnectionError("reset"))
T1, T2, T3 = TimeoutError("t1"), TimeoutError("t2"), ConnectionError("t3")
BAD = ValueError("bad credentials")


@pytest.mark.parametrize(
    "outcomes, options, expected, sleeps, logged",
    [
        ((WRAPPED, "sandbox"), {}, "sandbox", [2.0], ["Sandbox operation retry 1/3 after: start failed"]),
        ((BAD, "sandbox"), {}, BAD, [], []),
        ((T1, T2, T3), {}, T3, [2.0, 2.0],
         ["Sandbox operation retry 1/3 after: t1", "Sandbox operation retry 2/3 after: t2"]),
        ((T1, "sandbox"), {"attempts": 1}, T1, [], []),
        ((T1, "sandbox"), {"backoff": 0}, "sandbox", [0], ["Sandbox operation retry 1/3 after: t1"]),
        ((T1, T2, "sandbox"), {"attempts": 5, "backoff": 0.25}, "sandbox", [0.25, 0.25],
         ["Sandbox operation retry 1/5 after: t1", "Sandbox operation retry 2/5 after: t2"]),
    ],
)
def test_create_retries_only_transient_failures(pauses, retry_log, outcomes, options, expected, sleeps, logged):
    create = Script(*outcomes)
    run = create_with_retry(create, is_transient=is_transient, **options)
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as caught:
            asyncio.run(run)
        assert caught.value is expected  # the very object, cause chain intact
    else:
        assert asyncio.run(run) == expected
    assert (pauses, retry_log()) == (sleeps, logged)
    assert create.calls == len(sleeps) + 1


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"attempts": 0}, ValueError, "`attempts` must be at least 1"),
        ({"attempts": 0, "backoff": -1, "total_timeout": 0}, ValueError, "`attempts` must be at least 1"),
        ({"backoff": -1, "total_timeout": 0}, ValueError, "`backoff` must be non-negative"),
        ({"total_timeout": 0}, ValueError, "`total_timeout` must be positive"),
        ({"total_timeout": -1.5}, ValueError, "`total_timeout` must be positive"),
        ({"attempts": 2.0}, TypeError, "cannot be interpreted as an integer"),
    ],
)
def test_bad_options_fail_before_any_attempt(pauses, options, error, message):
    create = Script("sandbox")
    with pytest.raises(error, match=message):
        asyncio.run(create_with_retry(create, is_transient=is_transient, **options))
    assert create.calls == 0


def test_attempt_loop_without_attempts_returns_none():
    create = Script("sandbox")
    assert asyncio.run(utils._run_attempts(create, attempts=0, backoff=0, should_retry=is_transient)) is None
    assert create.calls == 0


def test_cap_cancels_the_attempt_and_is_never_retried(retry_log):
    seen = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    with pytest.raises(TimeoutError):
        asyncio.run(create_with_retry(slow, is_transient=lambda exc: True, total_timeout=0.05))
    assert seen == ["cancelled"]
    assert retry_log() == []


def test_cap_covers_attempts_and_pauses_together():
    create = Script(T1)
    # 100 quick attempts with pauses of 0.02 s need 2 s: only a cap on the
    # whole loop stops them within 0.3 s.
    with pytest.raises(TimeoutError):
        asyncio.run(create_with_retry(create, is_transient=is_transient, backoff=0.02, attempts=100, total_timeout=0.3))
    assert 2 <= create.calls < 100


@pytest.mark.parametrize("during", ["attempt", "pause"])
def test_cancellation_is_passed_on_at_once(during):
    verdicts = []
    create = Script(T1) if during == "pause" else None

    async def hang():
        await asyncio.sleep(10)

    def judge(exc):
        verdicts.append(exc)
        return True

    async def main():
        task = asyncio.create_task(create_with_retry(create or hang, is_transient=judge, backoff=10))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    # In an attempt the cancellation is never judged; in a pause no attempt follows.
    assert verdicts == ([T1] if during == "pause" else [])
    assert create is None or create.calls == 1


def test_chain_walk_stops_at_the_first_accepted_link(pauses):
    inner = ConnectionError("inner")
    middle = start_error("middle", inner)
    outer = start_error("outer", middle)
    outer.__context__ = TimeoutError("implicit context is not followed")
    judged = []

    def judge(exc):
        judged.append(exc)
        return exc is middle

    assert asyncio.run(create_with_retry(Script(outer, "ok"), is_transient=judge)) == "ok"
    assert judged == [outer, middle]
    assert list(utils._cause_chain(outer)) == [outer, middle, inner]


def test_chain_that_loops_back_ends(pauses):
    first, second = RuntimeError("first"), RuntimeError("second")
    first.__cause__ = second
    second.__cause__ = first
    assert list(utils._cause_chain(first)) == [first, second]
    assert list(utils._cause_chain(None)) == []
    with pytest.raises(RuntimeError) as caught:
        asyncio.run(create_with_retry(Script(first), is_transient=is_transient))
    assert caught.value is first


def test_error_of_the_predicate_replaces_the_failure(pauses):
    def broken(exc):
        raise KeyError("predicate")

    with pytest.raises(KeyError) as caught:
        asyncio.run(create_with_retry(Script(T1), is_transient=broken))
    assert caught.value.__context__ is T1


def test_helpers_are_looked_up_in_the_module_at_call_time(monkeypatch):
    calls = []

    async def fake_retry(operation, **options):
        calls.append(options)
        return "patched"

    monkeypatch.setattr(utils, "_retry_async", fake_retry)
    assert asyncio.run(create_with_retry(Script("x"), is_transient=is_transient, attempts=4)) == "patched"
    assert calls == [{"attempts": 4, "backoff": 2.0, "should_retry": is_transient, "total_timeout": None}]


@pytest.mark.parametrize(
    "options, sleeps",
    [
        ({}, [0.5, 0.5]),
        ({"total_timeout": 1}, [1 / 6, 1 / 6]),
        ({"total_timeout": 1, "attempts": 2, "backoff": 0.1}, [0.1]),
        ({"attempts": 4, "backoff": 0.0}, [0.0, 0.0, 0.0]),
    ],
)
def test_kill_retries_every_failure_with_a_bounded_pause(pauses, options, sleeps):
    failures = [ValueError(f"kill {n}") for n in range(5)]
    kill = Script(*failures)
    with pytest.raises(ValueError) as caught:
        asyncio.run(kill_with_retry(kill, **options))
    assert caught.value is failures[len(sleeps)]
    assert pauses == pytest.approx(sleeps)


def test_kill_returns_none_after_a_late_success(pauses):
    assert asyncio.run(kill_with_retry(Script(OSError("busy"), "killed"))) is None
    assert pauses == [0.5]


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"attempts": 0}, ValueError, "`attempts` must be at least 1"),
        ({"total_timeout": None}, TypeError, "not supported"),
        ({"total_timeout": 0}, ValueError, "`total_timeout` must be positive"),
    ],
)
def test_kill_options_fail_before_any_kill(pauses, options, error, message):
    kill = Script("killed")
    with pytest.raises(error, match=message):
        asyncio.run(kill_with_retry(kill, **options))
    assert kill.calls == 0


def test_terminate_wraps_the_last_failure(pauses):
    failures = [OSError(f"refused {n}") for n in range(3)]
    kill = Script(*failures)
    with pytest.raises(SandboxTerminateError) as caught:
        asyncio.run(terminate_with_retry(kill, timeout=10, error_message="Failed to terminate sandbox: {}"))
    error = caught.value
    assert str(error) == "Failed to terminate sandbox: refused 2"
    assert error.stage is Stage.TERMINATE and error._classifier is None
    assert error.__cause__ is failures[2]
    assert (kill.calls, pauses) == (3, [0.5, 0.5])


def test_terminate_wraps_an_expired_budget():
    async def hang():
        await asyncio.sleep(10)

    with pytest.raises(SandboxTerminateError) as caught:
        asyncio.run(terminate_with_retry(hang, timeout=0.05, error_message="Failed: {}"))
    assert isinstance(caught.value.__cause__, TimeoutError)
    assert str(caught.value) == f"Failed: {caught.value.__cause__}"


@pytest.mark.parametrize("timeout", [0, -1])
def test_terminate_refuses_a_budget_that_is_not_positive(timeout):
    kill = Script("killed")
    with pytest.raises(ValueError, match="^`timeout` must be positive$"):
        asyncio.run(terminate_with_retry(kill, timeout=timeout, error_message="{}"))
    assert kill.calls == 0


def test_terminate_success_and_cancellation():
    assert asyncio.run(terminate_with_retry(Script(None), timeout=1, error_message="{}")) is None

    async def hang():
        await asyncio.sleep(10)

    async def main():
        task = asyncio.create_task(terminate_with_retry(hang, timeout=5, error_message="{}"))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
