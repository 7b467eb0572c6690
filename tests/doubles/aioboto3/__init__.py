"""Test double of the asynchronous AWS SDK, as far as the Bedrock backend uses it.

``Session(**kwargs)`` records its keywords; ``Session.client("bedrock-agentcore")``
returns an async context manager whose client offers the three code-interpreter
operations. Everything goes to the active :class:`AgentCoreDouble` (the fixtures
activate one per test), which records each call with its keywords, can be told
to fail, hang or be slow at any step, and answers in one of two modes:

- "recording": scripted answers (``respond``), else a plain success event;
- "executing": every session is a local sandbox (``local_engine``) whose kernel
  really runs the code, and whose filesystem takes and gives back files.
"""

from __future__ import annotations

import asyncio
import itertools
from typing import Any

import local_engine

SERVICE_NAME = "bedrock-agentcore"
MODES = ("recording", "executing")
# Steps a test can make fail, hang or slow down. An invocation also answers to
# its operation name ("executeCode", "writeFiles", "readFiles").
STEPS = ("session", "client", "enter", "exit", "start", "invoke", "stop", "stream", "close")

_active: AgentCoreDouble | None = None


def activate(double: AgentCoreDouble) -> None:
    global _active
    _active = double


def deactivate(double: AgentCoreDouble) -> None:
    global _active
    if _active is double:
        _active = None


def _double() -> AgentCoreDouble:
    if _active is None:
        raise RuntimeError("no AgentCoreDouble is active (use the aioboto3 fixtures)")
    return _active


class Stream:
    """The event stream of one invocation: async iterable, with ``close()``."""

    def __init__(self, double: AgentCoreDouble, events: list[Any]) -> None:
        self._double = double
        self._events = list(events)
        self.read = 0
        self.closed = False

    def __aiter__(self) -> Stream:
        return self

    async def __anext__(self) -> Any:
        await self._double._step("stream")
        if self.closed or self.read >= len(self._events):
            raise StopAsyncIteration
        event = self._events[self.read]
        self.read += 1
        if isinstance(event, BaseException):
            raise event
        return event

    async def close(self) -> None:
        self.closed = True
        await self._double._step("close")


class Client:
    """The entered "bedrock-agentcore" client."""

    def __init__(self, double: AgentCoreDouble) -> None:
        self._double = double

    async def start_code_interpreter_session(self, **kwargs: Any) -> dict[str, Any]:
        return await self._double._start(kwargs)

    async def invoke_code_interpreter(self, **kwargs: Any) -> dict[str, Any]:
        return await self._double._invoke(kwargs)

    async def stop_code_interpreter_session(self, **kwargs: Any) -> dict[str, Any]:
        return await self._double._stop(kwargs)


class ClientContext:
    def __init__(self, double: AgentCoreDouble) -> None:
        self._double = double
        self.entered = False
        self.exited = False

    async def __aenter__(self) -> Client:
        self._double.record("enter", {})
        await self._double._step("enter")
        self.entered = True
        return Client(self._double)

    async def __aexit__(self, *exc_info: Any) -> None:
        self._double.record("exit", {"exc_info": exc_info})
        self.exited = True
        await self._double._step("exit")


class Session:
    def __init__(self, **kwargs: Any) -> None:
        double = _double()
        double.record("session", kwargs)
        double._fail_now("session")
        self.kwargs = kwargs

    def client(self, service_name: str) -> ClientContext:
        double = _double()
        double.record("client", {"service_name": service_name})
        double._fail_now("client")
        if service_name != SERVICE_NAME:
            raise ValueError(f"unknown service {service_name!r}")
        context = ClientContext(double)
        double.contexts.append(context)
        return context


def events_of(**result: Any) -> list[dict[str, Any]]:
    """One event carrying ``result``."""
    return [{"result": result}]


def output_event(stdout: str = "", stderr: str = "", *, is_error: bool = False) -> dict[str, Any]:
    result: dict[str, Any] = {"structuredContent": {"stdout": stdout, "stderr": stderr}}
    if is_error:
        result["isError"] = True
    return {"result": result}


class AgentCoreDouble:
    def __init__(self) -> None:
        self.mode = "recording"
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.contexts: list[ClientContext] = []
        self.streams: list[Stream] = []
        self.sandboxes: dict[str, local_engine.LocalSandbox] = {}
        self.fake_pip = local_engine.FakePip()
        self._failures: dict[str, list[BaseException]] = {}
        self._delays: dict[str, float] = {}
        self._hangs: set[str] = set()
        self._answers: dict[str, list[Any]] = {}
        self._ids = itertools.count(1)

    # ---- telling it what to do

    def fail(self, step: str, error: BaseException, *, times: int = 1) -> None:
        """The next ``times`` calls of ``step`` raise ``error``."""
        self._failures.setdefault(step, []).extend([error] * times)

    def hang(self, step: str) -> None:
        """Calls of ``step`` never return (until cancelled)."""
        self._hangs.add(step)

    def slow(self, step: str, seconds: float) -> None:
        self._delays[step] = seconds

    def respond(self, operation: str, answer: Any) -> None:
        """The next call of ``operation`` answers ``answer``: for "start" a response
        mapping, for an invocation a list of events (wrapped in a stream) or a whole
        response mapping."""
        self._answers.setdefault(operation, []).append(answer)

    # ---- reading what happened

    def record(self, step: str, kwargs: dict[str, Any]) -> None:
        self.calls.append((step, kwargs))

    def calls_of(self, step: str) -> list[dict[str, Any]]:
        return [kwargs for name, kwargs in self.calls if name == step]

    def invocations(self, operation: str) -> list[dict[str, Any]]:
        return [kwargs for kwargs in self.calls_of("invoke") if kwargs.get("name") == operation]

    async def wait_for_calls(self, step: str, count: int = 1, timeout: float = 5.0) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self.calls_of(step)) < count:
            if loop.time() > deadline:
                raise AssertionError(f"{step} was called {len(self.calls_of(step))} times, expected {count}")
            await asyncio.sleep(0.01)

    def live_sessions(self) -> list[str]:
        return [sid for sid, sandbox in self.sandboxes.items() if sandbox.alive]

    # ---- behaviour

    def _fail_now(self, step: str) -> None:
        pending = self._failures.get(step)
        if pending:
            raise pending.pop(0)

    async def _step(self, *steps: str) -> None:
        for step in steps:
            if step in self._hangs:
                await asyncio.Event().wait()
            if step in self._delays:
                await asyncio.sleep(self._delays[step])
            self._fail_now(step)

    async def _start(self, kwargs: dict[str, Any]) -> dict[str, Any]:
        self.record("start", kwargs)
        await self._step("start")
        if self._answers.get("start"):
            return self._answers["start"].pop(0)
        session_id = f"session-{next(self._ids)}"
        if self.mode == "executing":
            self.sandboxes[session_id] = local_engine.LocalSandbox(sandbox_id=session_id, fake_pip=self.fake_pip)
        return {"sessionId": session_id, "createdAt": "now"}

    async def _stop(self, kwargs: dict[str, Any]) -> dict[str, Any]:
        self.record("stop", kwargs)
        await self._step("stop")
        sandbox = self.sandboxes.get(kwargs.get("sessionId"))
        if sandbox is not None:
            await asyncio.to_thread(sandbox.kill, because="its session was stopped")
        return {"sessionId": kwargs.get("sessionId")}

    async def _invoke(self, kwargs: dict[str, Any]) -> dict[str, Any]:
        self.record("invoke", kwargs)
        operation = kwargs.get("name")
        await self._step("invoke", operation)
        scripted = self._answers.get(operation)
        if scripted:
            answer = scripted.pop(0)
            if isinstance(answer, dict):
                return answer
            events = answer
        elif self.mode == "executing":
            events = await self._execute(kwargs)
        else:
            events = [output_event()] if operation == "executeCode" else events_of(content=[])
        stream = Stream(self, events)
        self.streams.append(stream)
        return {"sessionId": kwargs.get("sessionId"), "stream": stream}

    def _sandbox(self, session_id: str) -> local_engine.LocalSandbox:
        sandbox = self.sandboxes.get(session_id)
        if sandbox is None or not sandbox.alive:
            raise RuntimeError(f"ResourceNotFoundException: session {session_id!r} not found")
        return sandbox

    async def _execute(self, kwargs: dict[str, Any]) -> list[dict[str, Any]]:
        sandbox = self._sandbox(kwargs["sessionId"])
        operation = kwargs["name"]
        arguments = kwargs["arguments"]
        if operation == "executeCode":
            run = await sandbox.kernel.execute(arguments["code"])
            stdout = "".join(run.stdout)
            stderr = "".join(run.stderr)
            error = run.error
            # The interpreter ends a program with sys.exit; exit status 0 is a success.
            if error is not None and error.name == "SystemExit" and error.value in ("", "0", "None"):
                error = None
            if error is not None:
                stderr += error.traceback
            return [output_event(stdout, stderr, is_error=error is not None)]
        if operation == "writeFiles":
            events = []
            for entry in arguments["content"]:
                try:
                    sandbox.write_file(entry["path"], entry["blob"])
                    events.append({"result": {"content": [{"type": "text", "text": f"wrote {entry['path']}"}]}})
                except OSError as exc:
                    events.append({"result": {"isError": True, "content": [{"type": "text", "text": str(exc)}]}})
            return events
        if operation == "readFiles":
            events = []
            for path in arguments["paths"]:
                try:
                    data = sandbox.read_file(path)
                    resource = {"uri": f"file://{path}", "blob": data}
                    events.append({"result": {"content": [{"type": "resource", "resource": resource}]}})
                except OSError as exc:
                    events.append({"result": {"isError": True, "content": [{"type": "text", "text": str(exc)}]}})
            return events
        raise ValueError(f"ValidationException: unknown operation {operation!r}")

    def close(self) -> list[str]:
        """Kill every session still alive; returns their ids."""
        leaked = self.live_sessions()
        for sandbox in self.sandboxes.values():
            sandbox.kill(because="the test ended")
        self.fake_pip.close()
        return leaked
