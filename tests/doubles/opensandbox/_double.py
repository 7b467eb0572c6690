"""The OpenSandbox server double behind every module of the ``opensandbox`` double.

One :class:`OpenSandboxDouble` is active per test (the fixtures activate it). It
records each client call as ``(step, details)``, can be told to fail, hang
(async steps) or be slow at any step, keeps the server's snapshots, and runs
sandboxes in one of two modes:

- "recording": commands and code runs answer scripted results (``respond``),
  else an empty success; files live in a dict;
- "executing": every sandbox is a local sandbox (``local_engine``): commands run
  through ``/bin/sh``, code runs in its kernel with streamed handlers, files go
  to and come from its filesystem.

Steps: "create", "get_info", "run" (every command), "write_file", "read_bytes",
"kill", "close", "interpreter" (``CodeInterpreter.create``), "code" (``codes.run``),
"interrupt", "manager", "list_snapshots", "get_snapshot", "delete_snapshot",
"sync_create", "sync_run", "create_snapshot", "sync_kill", "sync_close". A command
step also answers to its command's first word ("run:mkdir", "run:curl").
"""

from __future__ import annotations

import asyncio
import dataclasses
import datetime
import itertools
import time
from types import SimpleNamespace
from typing import Any

import local_engine

MODES = ("recording", "executing")

_active: OpenSandboxDouble | None = None


def activate(double: OpenSandboxDouble) -> None:
    global _active
    _active = double


def deactivate(double: OpenSandboxDouble) -> None:
    global _active
    if _active is double:
        _active = None


def active() -> OpenSandboxDouble:
    if _active is None:
        raise RuntimeError("no OpenSandboxDouble is active (use the opensandbox fixtures)")
    return _active


# ---- records the client hands back


def message(text: str) -> SimpleNamespace:
    return SimpleNamespace(text=text)


def command_result(stdout: str = "", stderr: str = "", *, exit_code: int | None = 0, error: Any = None,
                   success: bool | None = None) -> SimpleNamespace:
    """A command record: output as single messages, as the server streams a short output."""
    logs = SimpleNamespace(stdout=[message(stdout)] if stdout else [], stderr=[message(stderr)] if stderr else [])
    return SimpleNamespace(logs=logs, exit_code=exit_code, error=error, success=success)


def execution(text: str = "", stderr: str = "", *, error: Any = None) -> SimpleNamespace:
    return SimpleNamespace(text=text, logs=SimpleNamespace(stdout=[], stderr=[message(stderr)] if stderr else []),
                           error=error)


def error_record(name: str, value: str) -> SimpleNamespace:
    return SimpleNamespace(name=name, value=value, traceback=[])


@dataclasses.dataclass
class Snapshot:
    id: str
    name: str
    created_at: datetime.datetime
    status: Any


def snapshot_status(state: str, message_text: str = "") -> SimpleNamespace:
    return SimpleNamespace(state=state, message=message_text)


class OpenSandboxDouble:
    def __init__(self) -> None:
        self.mode = "recording"
        self.calls: list[tuple[str, Any]] = []
        self.sandboxes: list[Any] = []
        self.snapshots: list[Snapshot] = []
        self.fake_pip = local_engine.FakePip()
        # What `get_info` reports as the image of a snapshot start (None: no image).
        self.snapshot_image: str | None = None
        # Whether the Jupyter probe's curl finds the server ("OK") or not ("FAIL").
        self.jupyter_ready = True
        # Polls of `get_snapshot` a new snapshot stays "Creating" before it turns `snapshot_final_state`.
        self.snapshot_polls_until_ready = 0
        self.snapshot_final_state = "Ready"
        self._failures: dict[str, list[BaseException]] = {}
        self._delays: dict[str, float] = {}
        self._hangs: set[str] = set()
        self._answers: dict[str, list[Any]] = {}
        self._ids = itertools.count(1)
        self._clock = itertools.count(1)

    # ---- telling it what to do

    def fail(self, step: str, error: BaseException, *, times: int = 1) -> None:
        """The next ``times`` calls of ``step`` raise ``error``."""
        self._failures.setdefault(step, []).extend([error] * times)

    def hang(self, step: str) -> None:
        """Async calls of ``step`` never return (until cancelled)."""
        self._hangs.add(step)

    def slow(self, step: str, seconds: float) -> None:
        self._delays[step] = seconds

    def respond(self, step: str, answer: Any, *, times: int = 1) -> None:
        """The next ``times`` calls of ``step`` ("run", "run:<word>", "code", "sync_run") answer ``answer``."""
        self._answers.setdefault(step, []).extend([answer] * times)

    def add_snapshot(self, name: str, state: str = "Ready", *, created_at: datetime.datetime | None = None,
                     snapshot_id: str | None = None) -> Snapshot:
        if created_at is None:
            created_at = datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=next(self._clock))
        snapshot = Snapshot(snapshot_id or f"snap-{next(self._ids)}", name, created_at, snapshot_status(state))
        self.snapshots.append(snapshot)
        return snapshot

    # ---- reading what happened

    def record(self, step: str, details: Any) -> None:
        self.calls.append((step, details))

    def calls_of(self, step: str) -> list[Any]:
        return [details for name, details in self.calls if name == step]

    def steps(self) -> list[str]:
        return [name for name, _ in self.calls]

    async def wait_for_calls(self, step: str, count: int = 1, timeout: float = 5.0) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self.calls_of(step)) < count:
            if loop.time() > deadline:
                raise AssertionError(f"{step} was called {len(self.calls_of(step))} times, expected {count}")
            await asyncio.sleep(0.01)

    def live_sandboxes(self) -> list[str]:
        return [sandbox.id for sandbox in self.sandboxes if sandbox.alive]

    # ---- behaviour

    def answer(self, *steps: str) -> Any:
        for step in steps:
            pending = self._answers.get(step)
            if pending:
                return pending.pop(0)
        return None

    def _fail_now(self, steps: tuple[str, ...]) -> None:
        for step in steps:
            pending = self._failures.get(step)
            if pending:
                raise pending.pop(0)

    async def step(self, *steps: str) -> None:
        for step in steps:
            if step in self._hangs:
                await asyncio.Event().wait()
            if step in self._delays:
                await asyncio.sleep(self._delays[step])
        self._fail_now(steps)

    def step_sync(self, *steps: str) -> None:
        for step in steps:
            if step in self._delays:
                time.sleep(self._delays[step])
        self._fail_now(steps)

    def new_id(self, prefix: str) -> str:
        return f"{prefix}-{next(self._ids)}"

    def local_sandbox(self, sandbox_id: str, env: dict[str, str] | None) -> local_engine.LocalSandbox | None:
        if self.mode != "executing":
            return None
        return local_engine.LocalSandbox(sandbox_id=sandbox_id, env=env, fake_pip=self.fake_pip)

    def close(self) -> list[str]:
        """Kill every sandbox still alive; returns their ids."""
        leaked = self.live_sandboxes()
        for sandbox in self.sandboxes:
            sandbox.discard()
        self.fake_pip.close()
        return leaked
