"""BaseSandbox: abstract contract, transient-create predicate and the shielded rollback."""

import abc
import asyncio
import errno
import inspect
import logging
from collections.abc import Coroutine
from typing import Any

import pytest

import halvo_sandbox.base
from halvo_sandbox.base import BaseSandbox
from halvo_sandbox.errors import SandboxStartError, Stage

EMPTY = inspect.Parameter.empty
POS = inspect.Parameter.POSITIONAL_OR_KEYWORD
KW = inspect.Parameter.KEYWORD_ONLY
VAR_KW = inspect.Parameter.VAR_KEYWORD


class CompleteSandbox(BaseSandbox):
    async def terminate(self, *, timeout: float = 10) -> None:
        return None

    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None:
        return None


def describe(func) -> tuple[list[tuple], Any]:
    signature = inspect.signature(func)
    params = [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()]
    return params, signature.return_annotation


class Teardown:
    """A rollback coroutine that reports how far it got."""

    def __init__(self, delay: float = 0.0, error: BaseException | None = None):
        self.delay = delay
        self.error = error
        self.started = asyncio.Event()
        self.finished = asyncio.Event()
        self.saw_cancellation = False

    async def run(self) -> None:
        self.started.set()
        try:
            try:
                await asyncio.sleep(self.delay)
            except asyncio.CancelledError:
                self.saw_cancellation = True
                raise
            if self.error is not None:
                raise self.error
        finally:
            self.finished.set()


# --- class shape -----------------------------------------------------------------------


def test_class_is_abstract_over_terminate_and_download_file():
    assert BaseSandbox.__bases__ == (abc.ABC,)
    assert BaseSandbox.__abstractmethods__ == frozenset({"terminate", "download_file"})
    with pytest.raises(TypeError):
        BaseSandbox()


@pytest.mark.parametrize("missing", ["terminate", "download_file"])
def test_subclass_missing_an_override_cannot_be_instantiated(missing):
    namespace = {name: getattr(CompleteSandbox, name) for name in ("terminate", "download_file") if name != missing}
    partial = type("PartialSandbox", (BaseSandbox,), namespace)
    with pytest.raises(TypeError):
        partial()


def test_constructor_ignores_keywords_and_sets_nothing():
    sandbox = CompleteSandbox(api_key="secret", region="eu", timeout=5)
    assert vars(sandbox) == {}
    with pytest.raises(TypeError):
        CompleteSandbox("positional")


def test_constructor_calls_the_next_constructor_without_arguments():
    calls = []

    class Recorder:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    class Mixed(CompleteSandbox, Recorder):
        pass

    Mixed(region="eu", template="base")
    assert calls == [((), {})]


def test_members_and_their_kinds():
    order = ["__init__", "_is_transient_create_error", "_shielded_rollback", "terminate", "download_file"]
    assert [name for name in vars(BaseSandbox) if name in order] == order
    assert isinstance(vars(BaseSandbox)["_is_transient_create_error"], classmethod)
    assert isinstance(vars(BaseSandbox)["_shielded_rollback"], staticmethod)
    for name in ("_shielded_rollback", "terminate", "download_file"):
        assert inspect.iscoroutinefunction(getattr(BaseSandbox, name)), name
    assert BaseSandbox.terminate.__isabstractmethod__ is True
    assert BaseSandbox.download_file.__isabstractmethod__ is True
    assert BaseSandbox.__doc__.startswith("Base class for sandbox environments.")
    assert "CodeInterpreterSandbox" in BaseSandbox.__doc__
    assert BaseSandbox.__init__.__doc__.startswith("Initialize the sandbox.")


@pytest.mark.parametrize(
    "member, params, returns",
    [
        ("__init__", [("self", POS, EMPTY, EMPTY), ("kwargs", VAR_KW, EMPTY, Any)], None),
        ("_is_transient_create_error", [("exc", POS, EMPTY, BaseException)], bool),
        (
            "_shielded_rollback",
            [("teardown", POS, EMPTY, Coroutine[Any, Any, None]), ("timeout", KW, 10, float)],
            None,
        ),
        ("terminate", [("self", POS, EMPTY, EMPTY), ("timeout", KW, 10, float)], None),
        (
            "download_file",
            [("self", POS, EMPTY, EMPTY), ("file_path", POS, EMPTY, str), ("timeout", KW, 30, float)],
            bytes | None,
        ),
    ],
)
def test_signatures(member, params, returns):
    actual_params, actual_returns = describe(getattr(BaseSandbox, member))
    assert actual_params == params
    assert actual_returns == returns
    for _, _, default, _ in actual_params:
        if default is not EMPTY:
            assert type(default) is int  # bound from the integer constants


def test_module_has_its_logger_and_no_all():
    assert halvo_sandbox.base.logger.name == "halvo_sandbox.base"
    assert not hasattr(halvo_sandbox.base, "__all__")
    assert halvo_sandbox.base.__doc__ == "Base class defining the generic Sandbox interface for sandbox environments."


@pytest.mark.parametrize("member, args", [("terminate", ()), ("download_file", ("/tmp/out.txt",))])
def test_base_bodies_raise_bare_not_implemented(member, args):
    with pytest.raises(NotImplementedError) as caught:
        asyncio.run(getattr(BaseSandbox, member)(CompleteSandbox(), *args))
    assert caught.value.args == ()


# --- transient-create predicate ---------------------------------------------------------


def _start_error_from_timeout() -> SandboxStartError:
    error = SandboxStartError("create failed", stage=Stage.CREATE)
    error.__cause__ = TimeoutError("slow")
    return error


@pytest.mark.parametrize(
    "exc, expected",
    [
        (TimeoutError(), True),
        (asyncio.TimeoutError(), True),
        (ConnectionError(), True),
        (ConnectionResetError(errno.ECONNRESET, "reset"), True),
        (ConnectionRefusedError(), True),
        (ConnectionAbortedError(), True),
        (BrokenPipeError(), True),
        (type("ProviderTimeout", (TimeoutError,), {})(), True),
        (OSError(errno.ENOENT, "missing"), False),
        (ValueError("bad"), False),
        (RuntimeError("boom"), False),
        (asyncio.CancelledError(), False),
        # The predicate judges one exception; walking causes is the caller's job.
        (_start_error_from_timeout(), False),
    ],
    ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else None,
)
def test_is_transient_create_error(exc, expected):
    assert BaseSandbox._is_transient_create_error(exc) is expected
    assert CompleteSandbox._is_transient_create_error(exc) is expected


# --- shielded rollback ------------------------------------------------------------------

DEFAULT = object()


@pytest.mark.parametrize(
    "delay, error, timeout, done_on_return",
    [
        pytest.param(0, None, 1.0, True, id="finishes-within-cap"),
        pytest.param(0, None, DEFAULT, True, id="default-cap"),
        pytest.param(0, RuntimeError("kill failed"), 1.0, True, id="teardown-raises"),
        pytest.param(0, asyncio.CancelledError(), 1.0, True, id="teardown-cancels-itself"),
        pytest.param(0.3, None, 0.05, False, id="cap-expires"),
        pytest.param(0.3, None, 0, False, id="zero-cap"),
        pytest.param(0.3, None, -1, False, id="negative-cap"),
        pytest.param(0.05, None, None, True, id="no-cap"),
    ],
)
def test_shielded_rollback_outcomes(delay, error, timeout, done_on_return, caplog):
    caplog.set_level(logging.DEBUG, logger="halvo_sandbox.base")

    async def scenario():
        teardown = Teardown(delay, error)
        options = {} if timeout is DEFAULT else {"timeout": timeout}
        result = await BaseSandbox._shielded_rollback(teardown.run(), **options)
        done_at_return = teardown.finished.is_set()
        # Whatever the caller saw, the teardown itself runs to its end.
        await asyncio.wait_for(teardown.finished.wait(), 2)
        return result, done_at_return, teardown.saw_cancellation

    result, done_at_return, saw_cancellation = asyncio.run(scenario())
    assert result is None
    assert done_at_return is done_on_return
    assert saw_cancellation is False
    assert [r for r in caplog.records if r.name == "halvo_sandbox.base"] == []


def test_cancelling_the_caller_returns_none_and_the_teardown_completes():
    async def scenario():
        teardown = Teardown(delay=0.2)
        waiter = asyncio.create_task(BaseSandbox._shielded_rollback(teardown.run(), timeout=5))
        await teardown.started.wait()
        waiter.cancel()
        result = await waiter
        done_at_return = teardown.finished.is_set()
        await asyncio.wait_for(teardown.finished.wait(), 2)
        return result, waiter.cancelled(), done_at_return, teardown.saw_cancellation

    result, cancelled, done_at_return, saw_cancellation = asyncio.run(scenario())
    assert result is None
    assert cancelled is False
    assert done_at_return is False
    assert saw_cancellation is False


@pytest.mark.parametrize("teardown", [None, 42, "kill", lambda: None], ids=["none", "int", "str", "function"])
def test_non_awaitable_teardown_is_swallowed(teardown):
    assert asyncio.run(BaseSandbox._shielded_rollback(teardown, timeout=1)) is None


def test_other_base_exceptions_propagate():
    class Fatal(BaseException):
        pass

    async def teardown():
        raise Fatal("stop")

    with pytest.raises(Fatal):
        asyncio.run(BaseSandbox._shielded_rollback(teardown(), timeout=1))


def test_timeout_cannot_be_passed_by_position():
    coro = Teardown().run()
    try:
        with pytest.raises(TypeError):
            BaseSandbox._shielded_rollback(coro, 1)
    finally:
        coro.close()
