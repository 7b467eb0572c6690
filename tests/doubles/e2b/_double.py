"""The control object of the e2b doubles: what tests script and inspect.

One :class:`E2BDouble` is active per test (the ``e2b_doubles`` fixture makes it).
Operation names, for scripting and for ``calls_of``::

    create  kill  is_running  set_timeout  download_url  run_code
    commands.run  files.read  files.write  files.exists  files.remove  files.list
    Template.build  Template.exists  Template.get_tags
    Template.from_image  Template.from_aws_registry  Template.from_gcp_registry
    Template.from_dockerfile  Template.from_template
    TemplateBuilder.run_cmd  TemplateBuilder.set_start_cmd
    wait_for_port  default_build_logger

Switches (plain attributes, set them before the calls they affect):

- ``mode``: "recording" (default) or "executing" (sandboxes run on this machine);
- ``download_url_mode``: "sync" (default, returns the URL), "async" (returns an
  awaitable) or "absent" (handles have no ``download_url``);
- ``set_timeout_mode``: "async" (default), "sync" or "absent";
- ``commands_raise_on_exit``: a non-zero exit raises ``CommandExitException``
  (default True, as the real client does) or is returned;
- ``strict_transport``: the transport singleton refuses another event loop (default True);
- ``interrupt_grace``: seconds an interrupted run gets before its kernel is restarted;
- ``fake_pip``: in executing mode, the recording pip of new sandboxes
  (``local_engine.FakePip``); None makes their pip refuse to run.
"""

from __future__ import annotations

import asyncio
import secrets
import threading
import time
from collections.abc import Callable
from typing import Any

import local_engine
from e2b._backends import ExecutingBackend, RecordingBackend
from e2b._script import (
    Answer,
    Call,
    Delay,
    Hang,
    HangReleased,
    Outcome,
    Raise,
    Return,
    Script,
)
from e2b.api.client_async import AsyncTransportWithLogger
from e2b.exceptions import TimeoutException

__all__ = [
    "Answer",
    "Call",
    "Delay",
    "E2BDouble",
    "Hang",
    "HangReleased",
    "Outcome",
    "Raise",
    "Return",
    "activate",
    "current",
    "deactivate",
]

OPERATIONS = (
    "create", "kill", "is_running", "set_timeout", "download_url", "run_code",
    "commands.run", "files.read", "files.write", "files.exists", "files.remove", "files.list",
    "Template.build", "Template.exists", "Template.get_tags",
    "Template.from_image", "Template.from_aws_registry", "Template.from_gcp_registry",
    "Template.from_dockerfile", "Template.from_template",
    "TemplateBuilder.run_cmd", "TemplateBuilder.set_start_cmd",
    "wait_for_port", "default_build_logger",
)
MODES = ("recording", "executing")
_FORMS = ("async", "sync", "absent")


def _timeout_error(call: Call, limit: float | None) -> TimeoutException:
    if call.op == "run_code":
        return TimeoutException(f"Execution timed out after {limit} seconds")
    if call.op == "commands.run":
        return TimeoutException(f"Command timed out after {limit} seconds")
    return TimeoutException(f"Request timed out after {limit} seconds")


class E2BDouble:
    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.script = Script(OPERATIONS, _timeout_error)
        self._mode = "recording"
        self.sandboxes: list[Any] = []
        self.download_url_mode = "sync"
        self.set_timeout_mode = "async"
        self.commands_raise_on_exit = True
        self.strict_transport = True
        self.interrupt_grace = local_engine.DEFAULT_INTERRUPT_GRACE
        self.file_server = local_engine.FileServer()
        self.fake_pip: local_engine.FakePip | None = None
        self._fake_pips: list[local_engine.FakePip] = []
        self.aliases: dict[str, list[str]] = {}
        self.builds: list[Any] = []
        self.build_logs: list[Any] = []
        self.transports_created = 0
        self.leaks_allowed = False
        self._closed = False

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("download_url_mode", "set_timeout_mode") and value not in _FORMS:
            raise ValueError(f"{name} must be one of {_FORMS}, got {value!r}")
        super().__setattr__(name, value)

    @property
    def mode(self) -> str:
        return self._mode

    @mode.setter
    def mode(self, mode: str) -> None:
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}, got {mode!r}")
        if mode == "executing" and self._mode != "executing" and self.fake_pip is None:
            self.fake_pip = local_engine.FakePip()
            self._fake_pips.append(self.fake_pip)
        self._mode = mode

    # -- scripting

    def script_outcome(self, op: str, outcome: Outcome, *, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        """Queue any outcome for ``op`` (``times`` None: every matching call)."""
        self.script.push(op, outcome, times=times, when=when)

    def fail(self, op: str, error: BaseException | type[BaseException], *, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        self.script.push(op, Raise(error), times=times, when=when)

    def hang(self, op: str, *, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        self.script.push(op, Hang(), times=times, when=when)

    def slow(self, op: str, seconds: float, *, then: Outcome | None = None, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        self.script.push(op, Delay(seconds, then), times=times, when=when)

    def returns(self, op: str, value: Any, *, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        self.script.push(op, Return(value), times=times, when=when)

    def answer(self, op: str, function: Callable[..., Any], *, times: int | None = 1, when: Callable[[Call], bool] | None = None) -> None:
        self.script.push(op, Answer(function), times=times, when=when)

    # -- inspection

    @property
    def calls(self) -> list[Call]:
        with self.script._lock:
            return list(self.script.calls)

    def calls_of(self, op: str) -> list[Call]:
        return self.script.calls_of(op)

    def live_sandboxes(self) -> list[Any]:
        return [handle for handle in self.sandboxes if handle._backend.alive]

    def engine(self, handle: Any) -> local_engine.LocalSandbox:
        """The local sandbox behind an executing handle."""
        return handle._backend.engine

    def add_alias(self, alias: str, tags: list[str] | tuple[str, ...] = ("default",)) -> None:
        """Make an alias known to the template service (no tags: exists but unusable)."""
        with self.lock:
            self.aliases[alias] = list(tags)

    def allow_leaks(self) -> None:
        """Let this test end with sandboxes alive (they are still killed)."""
        self.leaks_allowed = True

    async def wait_for_calls(self, op: str, count: int = 1, timeout: float = 5.0) -> list[Call]:
        """Wait until ``op`` was called ``count`` times, for tests that must act mid-call."""
        end = time.monotonic() + timeout
        while len(calls := self.calls_of(op)) < count:
            if time.monotonic() > end:
                raise AssertionError(f"{op} was called {len(calls)} times, expected {count} within {timeout} s")
            await asyncio.sleep(0.005)
        return calls

    # -- sandboxes

    def _start_sandbox(self, cls: type, template: str, lifetime: float, envs: dict[str, str] | None) -> Any:
        if self._closed:
            raise RuntimeError("the e2b double was closed at the end of its test")
        sandbox_id = f"sbx-{secrets.token_hex(6)}"
        if self._mode == "executing":
            backend = ExecutingBackend(sandbox_id, lifetime, envs=envs, double=self)
        else:
            backend = RecordingBackend(sandbox_id, lifetime)
        handle = cls(sandbox_id=sandbox_id, template=template, backend=backend, double=self)
        with self.lock:
            self.sandboxes.append(handle)
        return handle

    def close(self) -> list[str]:
        """End the test's use of the double: release hangs, kill every sandbox,
        stop the file server; returns the ids of sandboxes that were still alive."""
        self._closed = True
        self.script.release()
        leaked = [handle.sandbox_id for handle in self.live_sandboxes()]
        errors = []
        for handle in self.sandboxes:
            try:
                handle._backend.dispose()
            except local_engine.EngineError as exc:
                errors.append(str(exc))
        self.file_server.stop()
        for fake_pip in self._fake_pips:
            fake_pip.close()
        AsyncTransportWithLogger.singleton = None
        if errors:
            raise local_engine.EngineError("; ".join(errors))
        return leaked


_active: E2BDouble | None = None


def current() -> E2BDouble:
    if _active is None:
        raise RuntimeError("the e2b test double is not active: use the e2b_doubles or e2b_executing fixture")
    return _active


def activate(double: E2BDouble) -> None:
    global _active
    if _active is not None:
        raise RuntimeError("another e2b double is already active")
    _active = double


def deactivate(double: E2BDouble) -> None:
    global _active
    if _active is double:
        _active = None
