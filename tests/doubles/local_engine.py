"""Local execution engine behind the provider test doubles.

A local sandbox stands in for a remote one on this machine, so code, files,
shell commands and the workspace primitives run end to end in tests:

- Filesystem: a fresh temporary directory is the sandbox's "/".  A sandbox path
  maps into it by plain lexical joining: "/files/x" is ``<root>/files/x``,
  "/home/user/a" is ``<root>/home/user/a``, and a relative path is taken
  beneath the workspace ("/home/user" unless told otherwise).  ".." never climbs
  above the root, and a path whose real location (after symbolic links) lies
  outside the root is refused, because code in the sandbox runs on the host and
  could otherwise point a link at a host file.
- Processes see the host's filesystem, not the mapped one: they start with their
  current directory in the workspace, ``HOME`` set to the workspace, ``TMPDIR`` to
  the sandbox's "/tmp", and ``LOCAL_SANDBOX_ROOT`` naming the root, so code that
  needs a sandbox path joins it onto that variable.
- Code runs in one persistent Python process per sandbox (a kernel): globals
  persist between runs, output streams back as it is written, an exception comes
  back as name, value and traceback, and a time-out interrupts the run (the
  kernel survives) or, when the code ignores the interrupt, restarts the kernel.
- Commands run through ``/bin/sh -c`` in a session of their own.
- ``pip`` inside the sandbox is never the test environment's: it is either a
  recording fake (:class:`FakePip`) or a stub that refuses to run.
- :class:`FileServer` serves sandbox files to plain GETs on a loopback port,
  standing in for signed download URLs.

Every process the engine starts is tracked; :func:`reap_leaks` kills what a test
left behind and reports it, so a fixture can fail that test.
"""

from __future__ import annotations

import asyncio
import codecs
import collections
import dataclasses
import http.server
import inspect
import itertools
import json
import os
import posixpath
import secrets
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Callable
from pathlib import Path
from typing import Any

DEFAULT_WORKSPACE = "/home/user"
DEFAULT_INTERRUPT_GRACE = 1.0
# How long a finished command's output pipes may stay open (held by a background
# child) before the run returns with what it has read.
PIPE_GRACE = 1.0

OutputCallback = Callable[[str], Any]


# --------------------------------------------------------------------------- errors


class EngineError(RuntimeError):
    """Base of the engine's own failures."""


class SandboxGone(EngineError):
    """The sandbox was killed (or expired) before or during the operation."""


class PathOutsideSandbox(PermissionError):
    """A sandbox path resolves to a location outside the sandbox root."""


class ExecutionTimeout(TimeoutError):
    """A code run exceeded its time-out; the run was interrupted."""

    def __init__(self, timeout: float, *, restarted: bool) -> None:
        super().__init__(f"code execution exceeded its timeout of {timeout} seconds")
        self.timeout = timeout
        self.restarted = restarted


class CommandTimeout(TimeoutError):
    """A command exceeded its time-out; its process group was killed."""

    def __init__(self, timeout: float, stdout: str, stderr: str) -> None:
        super().__init__(f"command exceeded its timeout of {timeout} seconds")
        self.timeout = timeout
        self.stdout = stdout
        self.stderr = stderr


class KernelDied(EngineError):
    """The kernel process ended while a run was pending."""


# ------------------------------------------------------------------ process tracking


@dataclasses.dataclass(frozen=True)
class _ProcInfo:
    state: str
    ppid: int
    pgrp: int
    start: int


def _proc_table_entry(pid: int) -> _ProcInfo | None:
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            data = handle.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses; fields resume after the last ")".
    fields = data[data.rindex(b")") + 2 :].split()
    return _ProcInfo(fields[0].decode(), int(fields[1]), int(fields[2]), int(fields[19]))


def _proc_table() -> dict[int, _ProcInfo]:
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit() and (info := _proc_table_entry(int(name))) is not None:
            table[int(name)] = info
    return table


def _start_time(pid: int) -> int | None:
    info = _proc_table_entry(pid)
    return None if info is None else info.start


def _running(info: _ProcInfo | None) -> bool:
    return info is not None and info.state not in ("Z", "X")


def _members(table: dict[int, _ProcInfo], roots: set[int], groups: set[int]) -> set[int]:
    """Live processes that are roots, in one of the groups, or descend from either."""
    children: dict[int, list[int]] = collections.defaultdict(list)
    for pid, info in table.items():
        children[info.ppid].append(pid)
    stack = [pid for pid in roots if pid in table]
    stack += [pid for pid, info in table.items() if info.pgrp in groups]
    found: set[int] = set()
    while stack:
        pid = stack.pop()
        if pid not in found:
            found.add(pid)
            stack.extend(children.get(pid, ()))
    found.discard(os.getpid())
    return {pid for pid in found if _running(table.get(pid))}


def _signal(pid: int, signum: int) -> None:
    try:
        os.kill(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def _kill_processes(popens: list[subprocess.Popen], groups: set[int], roots: set[int] = frozenset()) -> set[int]:
    """Kill the processes, their groups and every descendant; return survivors.

    Only processes not yet reaped count (a reaped one's pid may belong to a
    stranger by now), and only groups that still have members (an empty group's
    id may be reused).  Everything is stopped first and killed afterwards: a
    process killed while its children still run would hand them to init, out of
    reach of the next scan.
    """
    table = _proc_table()
    present = {info.pgrp for info in table.values()}
    groups = {group for group in groups if group in present and group > 1 and group != os.getpgrp()}
    roots = set(roots) | {popen.pid for popen in popens if popen.returncode is None}
    stopped: set[int] = set()
    for _ in range(100):
        fresh = _members(table, roots | stopped, groups) - stopped
        if not fresh:
            break
        for pid in fresh:
            _signal(pid, signal.SIGSTOP)
        stopped |= fresh
        table = _proc_table()
    for pid in stopped:
        _signal(pid, signal.SIGKILL)
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    for popen in popens:
        try:
            popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    deadline = time.monotonic() + 2.0
    while True:
        survivors = _members(_proc_table(), stopped, groups)
        if not survivors or time.monotonic() > deadline:
            return survivors
        time.sleep(0.005)


_registry_lock = threading.Lock()
_live_sandboxes: dict[str, LocalSandbox] = {}
_owned_processes: dict[int, tuple[int | None, str]] = {}  # pid -> (start time, description)


def live_sandboxes() -> list[LocalSandbox]:
    """Local sandboxes that have not been killed."""
    with _registry_lock:
        return list(_live_sandboxes.values())


def leaked_processes() -> dict[int, str]:
    """Processes started by the engine that still run, with what they were started for."""
    with _registry_lock:
        owned = dict(_owned_processes)
    leaked = {}
    for pid, (start, what) in owned.items():
        info = _proc_table_entry(pid)
        if _running(info) and info.start == start:
            leaked[pid] = what
        else:
            with _registry_lock:
                _owned_processes.pop(pid, None)
    return leaked


def reap_leaks() -> list[str]:
    """Kill every live sandbox and leftover process; describe what was found."""
    problems = []
    for sandbox in live_sandboxes():
        problems.append(f"sandbox {sandbox.sandbox_id} was left alive")
        try:
            sandbox.kill(because="a test left it alive")
        except EngineError as exc:
            problems.append(str(exc))
    leaked = leaked_processes()
    if leaked:
        problems.extend(f"process {pid} ({what}) was left running" for pid, what in sorted(leaked.items()))
        survivors = _kill_processes([], set(), set(leaked))
        problems.extend(f"process {pid} survived SIGKILL" for pid in sorted(survivors))
        with _registry_lock:
            for pid in leaked:
                _owned_processes.pop(pid, None)
    return problems


# ------------------------------------------------------------------------ event sinks


def _loop_sink(loop: asyncio.AbstractEventLoop, inbox: asyncio.Queue) -> Callable[[Any], None]:
    """A sink that background threads may call to hand events to one event loop."""

    def sink(event: Any) -> None:
        try:
            loop.call_soon_threadsafe(inbox.put_nowait, event)
        except RuntimeError:
            pass  # the caller's loop is closed: nobody is waiting any more

    return sink


async def _call_back(callback: OutputCallback | None, text: str) -> None:
    if callback is not None:
        outcome = callback(text)
        if inspect.isawaitable(outcome):
            await outcome


# ----------------------------------------------------------------------------- kernel

# Runs inside the kernel process (via ``python -c``).  Requests arrive as framed
# JSON on one descriptor, events leave as framed JSON on another, so the code's
# own standard streams stay free.  A control thread reads requests, so an
# interrupt reaches a busy kernel.
_KERNEL_SOURCE = r'''
import ast, builtins, io, json, linecache, os, queue, signal, struct, sys, threading, traceback, types

_HEADER = struct.Struct(">Q")


class _Kernel:
    def __init__(self, request_fd, event_fd):
        self.request_fd = request_fd
        self.event_fd = event_fd
        self.main_ident = threading.get_ident()
        self.lock = threading.Lock()
        self.write_lock = threading.Lock()
        self.requests = queue.Queue()
        self.cancelled = set()
        self.current = None
        self.last = None
        self.armed = False
        self.shield = 0
        self.deferred = False
        self.count = 0

    # An interrupt raises KeyboardInterrupt only while a run is armed, at most once
    # per run, and never in the middle of writing an event frame.
    def on_sigint(self, signum, frame):
        if not self.armed:
            return
        if self.shield:
            self.deferred = True
            return
        self.armed = False
        raise KeyboardInterrupt

    def enter_shield(self):
        if threading.get_ident() == self.main_ident:
            self.shield += 1

    def leave_shield(self):
        if threading.get_ident() != self.main_ident:
            return
        self.shield -= 1
        if self.shield == 0 and self.deferred:
            self.deferred = False
            if self.armed:
                self.armed = False
                raise KeyboardInterrupt

    def send(self, event):
        data = json.dumps(event).encode("ascii")
        view = memoryview(_HEADER.pack(len(data)) + data)
        self.enter_shield()
        try:
            with self.write_lock:
                while view:
                    view = view[os.write(self.event_fd, view):]
        finally:
            self.leave_shield()

    def emit(self, kind, text):
        run = self.current if self.current is not None else self.last
        if run is not None:
            self.send({"kind": kind, "id": run, "text": text})

    def read_frame(self):
        header = self.read_exact(_HEADER.size)
        if header is None:
            return None
        body = self.read_exact(_HEADER.unpack(header)[0])
        return None if body is None else json.loads(body)

    def read_exact(self, size):
        chunks = []
        while size:
            chunk = os.read(self.request_fd, min(size, 1 << 20))
            if not chunk:
                return None
            chunks.append(chunk)
            size -= len(chunk)
        return b"".join(chunks)

    def control(self):
        while True:
            frame = self.read_frame()
            if frame is None:
                self.requests.put(None)
                return
            if frame["op"] == "exec":
                self.requests.put(frame)
            elif frame["op"] == "interrupt":
                with self.lock:
                    if self.current == frame["id"]:
                        signal.pthread_kill(self.main_ident, signal.SIGINT)
                    else:
                        self.cancelled.add(frame["id"])

    def serve(self, namespace, streams):
        threading.Thread(target=self.control, name="kernel-control", daemon=True).start()
        while True:
            request = self.requests.get()
            if request is None:
                return
            run = request["id"]
            outcome = None
            try:
                try:
                    # Arming and publishing the run happen together, so an interrupt
                    # aimed at this run is never lost and never hits another one.
                    with self.lock:
                        skipped = run in self.cancelled
                        self.cancelled.discard(run)
                        if not skipped:
                            self.current = run
                            self.deferred = False
                            self.armed = True
                    if not skipped:
                        self.count += 1
                        outcome = self.execute(request, namespace)
                finally:
                    self.armed = False
            except KeyboardInterrupt as exc:  # arrived outside the code's own frames
                outcome = (None, exc)
            if outcome is None:
                self.send({"kind": "done", "id": run, "count": self.count, "result": None,
                           "error": {"name": "KeyboardInterrupt", "value": "", "traceback": ""}})
                continue
            for stream in streams:
                stream.flush()
            result, error = outcome
            with self.lock:
                self.current = None
                self.last = run
            self.send({"kind": "done", "id": run, "count": self.count,
                       "result": result, "error": None if error is None else describe(error)})

    def execute(self, request, namespace):
        code = request["code"]
        filename = "<cell-%d>" % self.count
        linecache.cache[filename] = (len(code), None, code.splitlines(True), filename)
        saved = {}
        try:
            for key, value in (request.get("envs") or {}).items():
                saved.setdefault(key, os.environ.get(key))
                os.environ[key] = value
            tree = compile(code, filename, "exec", ast.PyCF_ONLY_AST)
            expression = None
            if tree.body and isinstance(tree.body[-1], ast.Expr):
                expression = compile(ast.Expression(tree.body.pop().value), filename, "eval")
            exec(compile(tree, filename, "exec"), namespace)
            result = None
            if expression is not None:
                value = eval(expression, namespace)
                if value is not None:
                    result = repr(value)
            return result, None
        except BaseException as exc:
            return None, exc
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value


def describe(exc):
    tb = exc.__traceback__
    while tb is not None and not tb.tb_frame.f_code.co_filename.startswith("<cell-"):
        tb = tb.tb_next
    if tb is None:
        text = "".join(traceback.format_exception_only(type(exc), exc))
    else:
        text = "".join(traceback.format_exception(type(exc), exc, tb))
    try:
        value = str(exc)
    except Exception:
        value = "<unprintable %s>" % type(exc).__name__
    return {"name": type(exc).__name__, "value": value, "traceback": text}


class _Stream(io.TextIOBase):
    """A text stream that hands complete lines (and flushed rests) to the host."""

    def __init__(self, kernel, kind):
        self._kernel = kernel
        self._kind = kind
        self._pending = []
        self._size = 0
        self._lock = threading.RLock()

    encoding = "utf-8"
    errors = "strict"

    @property
    def name(self):
        return "<%s>" % self._kind

    @property
    def buffer(self):
        return _BinaryStream(self)

    def writable(self):
        return True

    def isatty(self):
        return False

    def fileno(self):
        raise io.UnsupportedOperation("fileno")

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        if text:
            self._kernel.enter_shield()
            try:
                with self._lock:
                    self._pending.append(text)
                    self._size += len(text)
                    if "\n" in text or self._size >= 65536:
                        joined = "".join(self._pending)
                        cut = joined.rfind("\n") + 1 or len(joined)
                        self._pending = [joined[cut:]] if cut < len(joined) else []
                        self._size = len(joined) - cut
                        self._kernel.emit(self._kind, joined[:cut])
            finally:
                self._kernel.leave_shield()
        return len(text)

    def flush(self):
        self._kernel.enter_shield()
        try:
            with self._lock:
                if self._pending:
                    joined = "".join(self._pending)
                    self._pending = []
                    self._size = 0
                    self._kernel.emit(self._kind, joined)
        finally:
            self._kernel.leave_shield()


class _BinaryStream:
    def __init__(self, stream):
        self._stream = stream

    def write(self, data):
        self._stream.write(bytes(data).decode("utf-8", "replace"))
        return len(data)

    def flush(self):
        self._stream.flush()


def _become_subreaper():
    # Orphans of the code (a daemon started by a helper that exited) stay our
    # descendants, so the engine can still find and kill them.
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except Exception:
        pass


def _main():
    request_fd, event_fd = int(sys.argv[1]), int(sys.argv[2])
    del sys.argv[1:]
    os.set_inheritable(request_fd, False)
    os.set_inheritable(event_fd, False)
    _become_subreaper()
    kernel = _Kernel(request_fd, event_fd)
    signal.signal(signal.SIGINT, kernel.on_sigint)
    user_main = types.ModuleType("__main__")
    user_main.__dict__["__builtins__"] = builtins
    sys.modules["__main__"] = user_main
    streams = (_Stream(kernel, "stdout"), _Stream(kernel, "stderr"))
    sys.stdout, sys.stderr = streams
    kernel.serve(user_main.__dict__, streams)
    os._exit(0)


_main()
'''

_FRAME = struct.Struct(">Q")


@dataclasses.dataclass(frozen=True)
class KernelError:
    """An exception raised by code in the kernel."""

    name: str
    value: str
    traceback: str


@dataclasses.dataclass
class KernelExecution:
    """What one code run produced: output chunks in order, the result of a final
    expression (its repr), the error if the code raised, and the run's number."""

    stdout: list[str]
    stderr: list[str]
    result: str | None
    error: KernelError | None
    execution_count: int


class _Run:
    def __init__(self, run_id: int, sink: Callable[[dict], None]) -> None:
        self.id = run_id
        self.sink = sink
        self.done = threading.Event()


class _KernelProcess:
    """One kernel interpreter and the thread that reads its events."""

    def __init__(self, sandbox: LocalSandbox) -> None:
        request_read, self._request_write = os.pipe()
        self._event_read, event_write = os.pipe()
        log = open(sandbox.private / "kernel.log", "ab")
        try:
            self.process = sandbox._spawn(
                [sandbox.python, "-c", _KERNEL_SOURCE, str(request_read), str(event_write)],
                what="kernel",
                pass_fds=(request_read, event_write),
                stdout=log,
                stderr=log,
            )
        except BaseException:
            for fd in (self._request_write, self._event_read):
                os.close(fd)
            raise
        finally:
            log.close()
            os.close(request_read)
            os.close(event_write)
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._runs: dict[int, _Run] = {}
        self.dead = False
        self._reader = threading.Thread(target=self._read_events, name="kernel-events", daemon=True)
        self._reader.start()

    def submit(self, run: _Run, code: str, envs: dict[str, str] | None) -> None:
        with self._lock:
            if self.dead:
                raise KernelDied("the kernel is not running")
            self._runs[run.id] = run
        try:
            self._send({"op": "exec", "id": run.id, "code": code, "envs": envs or {}})
        except KernelDied:
            with self._lock:
                self._runs.pop(run.id, None)
            raise

    def interrupt(self, run: _Run) -> None:
        try:
            self._send({"op": "interrupt", "id": run.id})
        except KernelDied:
            pass

    def _send(self, message: dict) -> None:
        data = json.dumps(message).encode("ascii")
        view = memoryview(_FRAME.pack(len(data)) + data)
        with self._write_lock:
            try:
                while view:
                    view = view[os.write(self._request_write, view) :]
            except OSError as exc:  # the kernel is gone (EPIPE) or its pipe was closed
                raise KernelDied(f"the kernel is not running ({exc})") from None

    def _read_events(self) -> None:
        try:
            while True:
                header = self._read_exact(_FRAME.size)
                if header is None:
                    break
                body = self._read_exact(_FRAME.unpack(header)[0])
                if body is None:
                    break
                event = json.loads(body)
                with self._lock:
                    run = self._runs.get(event["id"])
                    if run is not None and event["kind"] == "done":
                        del self._runs[event["id"]]
                if run is not None:
                    run.sink(event)
                    if event["kind"] == "done":
                        run.done.set()
        finally:
            try:
                returncode = self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                returncode = None
            with self._lock:
                self.dead = True
                orphans = list(self._runs.values())
                self._runs.clear()
            for run in orphans:
                run.sink({"kind": "died", "id": run.id, "returncode": returncode})
                run.done.set()
            os.close(self._event_read)

    def _read_exact(self, size: int) -> bytes | None:
        chunks = []
        while size:
            try:
                chunk = os.read(self._event_read, min(size, 1 << 20))
            except OSError:
                return None
            if not chunk:
                return None
            chunks.append(chunk)
            size -= len(chunk)
        return b"".join(chunks)

    def close(self) -> None:
        """Release the request pipe once the process is dead (the reader closes its own)."""
        with self._write_lock:
            if self._request_write >= 0:
                os.close(self._request_write)
                self._request_write = -1
        self._reader.join(timeout=5)


class Kernel:
    """The persistent Python process of one sandbox, restarted on demand."""

    def __init__(self, sandbox: LocalSandbox) -> None:
        self._sandbox = sandbox
        self._lock = threading.Lock()
        self._process: _KernelProcess | None = None
        self._ids = itertools.count(1)
        self.restarts = 0

    @property
    def pid(self) -> int | None:
        process = self._process
        return None if process is None or process.dead else process.process.pid

    def start(self) -> None:
        self._current()

    def _current(self) -> _KernelProcess:
        with self._lock:
            process = self._process
            if process is None or process.dead:
                if process is not None:
                    self._discard(process)
                    self.restarts += 1
                self._process = process = _KernelProcess(self._sandbox)
            return process

    def restart(self) -> None:
        """Kill the kernel; the next run starts a fresh one (globals are lost)."""
        with self._lock:
            process = self._process
            self._process = None
        if process is not None:
            self._discard(process)
            self.restarts += 1

    def _replace(self, process: _KernelProcess) -> None:
        with self._lock:
            if self._process is not process:
                return
            self._process = None
        self._discard(process)
        self.restarts += 1

    def _discard(self, process: _KernelProcess) -> None:
        self._sandbox._stop_process(process.process)
        process.close()

    def _submit(self, code: str, envs: dict[str, str] | None, sink: Callable[[dict], None]) -> tuple[_KernelProcess, _Run]:
        self._sandbox._check_alive()
        run = _Run(next(self._ids), sink)
        try:
            process = self._current()
            process.submit(run, code, envs)
        except KernelDied:  # it died since the last run: the next kernel takes the request
            process = self._current()
            process.submit(run, code, envs)
        return process, run

    def _settle(self, process: _KernelProcess, run: _Run, grace: float) -> None:
        """Interrupt a run and give it ``grace`` seconds; restart the kernel if it will not stop."""
        process.interrupt(run)
        if not run.done.wait(grace):
            self._replace(process)

    def _settle_in_background(self, process: _KernelProcess, run: _Run) -> None:
        grace = self._sandbox.interrupt_grace
        threading.Thread(target=self._settle, args=(process, run, grace), name="kernel-settle", daemon=True).start()

    def _finish(self, event: dict, stdout: list[str], stderr: list[str]) -> KernelExecution:
        if event["kind"] == "died":
            self._sandbox._check_alive()
            raise KernelDied(
                f"the kernel died (exit status {event['returncode']}); it restarts on the next run"
                + self._sandbox._kernel_log_tail()
            )
        error = event["error"]
        return KernelExecution(
            stdout=stdout,
            stderr=stderr,
            result=event["result"],
            error=None if error is None else KernelError(**error),
            execution_count=event["count"],
        )

    async def execute(
        self,
        code: str,
        *,
        timeout: float | None = None,
        envs: dict[str, str] | None = None,
        on_stdout: OutputCallback | None = None,
        on_stderr: OutputCallback | None = None,
    ) -> KernelExecution:
        """Run code in the kernel; ``timeout`` None or <= 0 means no limit.

        Raises :class:`ExecutionTimeout` when the run exceeds ``timeout``. The
        callbacks run on the caller's loop; an awaitable they return is awaited.
        A callback that raises, or a cancelled caller, interrupts the run."""
        loop = asyncio.get_running_loop()
        inbox: asyncio.Queue = asyncio.Queue()
        process, run = self._submit(code, envs, _loop_sink(loop, inbox))
        deadline = loop.time() + timeout if timeout is not None and timeout > 0 else None
        stdout: list[str] = []
        stderr: list[str] = []
        try:
            while True:
                remaining = None if deadline is None else deadline - loop.time()
                try:
                    if remaining is not None and remaining <= 0:
                        raise TimeoutError
                    event = await asyncio.wait_for(inbox.get(), remaining)
                except TimeoutError:
                    break
                kind = event["kind"]
                if kind == "stdout":
                    stdout.append(event["text"])
                    await _call_back(on_stdout, event["text"])
                elif kind == "stderr":
                    stderr.append(event["text"])
                    await _call_back(on_stderr, event["text"])
                else:
                    return self._finish(event, stdout, stderr)
        except BaseException:
            if not run.done.is_set():
                self._settle_in_background(process, run)
            raise
        process.interrupt(run)
        grace_end = loop.time() + self._sandbox.interrupt_grace
        while not run.done.is_set() and loop.time() < grace_end:
            await asyncio.sleep(0.005)
        restarted = not run.done.is_set()
        if restarted:
            self._replace(process)
        raise ExecutionTimeout(timeout, restarted=restarted)

    def execute_sync(self, code: str, **options: Any) -> KernelExecution:
        """Blocking form of :meth:`execute` for synchronous clients (on a thread
        without a running event loop, such as a worker of ``asyncio.to_thread``)."""
        return asyncio.run(self.execute(code, **options))

    def _close(self) -> None:
        with self._lock:
            process = self._process
            self._process = None
        if process is not None:
            process.close()


# ---------------------------------------------------------------------------- commands


@dataclasses.dataclass(frozen=True)
class CommandOutcome:
    """How a finished command ended: its exit code (128 + n after signal n) and output."""

    exit_code: int
    stdout: str
    stderr: str


class _CommandProcess:
    """A running shell command whose output threads feed one sink."""

    def __init__(self, sandbox: LocalSandbox, cmd: str, env: dict[str, str], cwd: Path, sink: Callable[[tuple], None]) -> None:
        self._sandbox = sandbox
        self._sink = sink
        self.process = sandbox._spawn(
            ["/bin/sh", "-c", cmd],
            what=f"command {cmd!r}",
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._readers = [
            threading.Thread(target=self._pump, args=(self.process.stdout, "stdout"), daemon=True),
            threading.Thread(target=self._pump, args=(self.process.stderr, "stderr"), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        threading.Thread(target=self._wait, name="command-wait", daemon=True).start()

    def _pump(self, pipe, kind: str) -> None:
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        fd = pipe.fileno()
        try:
            while True:
                chunk = os.read(fd, 65536)
                text = decoder.decode(chunk, final=not chunk)
                if text:
                    self._sink((kind, text))
                if not chunk:
                    return
        except OSError:
            return
        finally:
            pipe.close()

    def _wait(self) -> None:
        returncode = self.process.wait()
        for reader in self._readers:
            reader.join(PIPE_GRACE)
        self._sink(("exit", 128 - returncode if returncode < 0 else returncode))

    def kill(self) -> None:
        self._sandbox._stop_process(self.process)


# ---------------------------------------------------------------------------- fake pip

_PIP_BLOCKER = '''\
import sys
sys.stderr.write("pip is disabled in this local sandbox; enable the fake pip to record installs\\n")
sys.exit(1)
'''

_FAKE_PIP = '''\
import json, os, re, sys

CONFIG = {config!r}
RECORD = {record!r}
SITE = {site!r}


def main(argv):
    with open(RECORD, "a", encoding="utf-8") as handle:
        handle.write(json.dumps({{"argv": argv, "sandbox": os.environ.get("LOCAL_SANDBOX_ID")}}) + "\\n")
    with open(CONFIG, encoding="utf-8") as handle:
        config = json.load(handle)
    if argv[:1] == ["--version"]:
        if config["version_exit"]:
            sys.stderr.write(config["version_stderr"])
            return config["version_exit"]
        print("pip 0.0 from local fake pip")
        return 0
    if argv[:1] != ["install"]:
        sys.stderr.write("the fake pip only knows --version and install\\n")
        return 2
    sys.stdout.write(config["stdout"])
    sys.stderr.write(config["stderr"])
    if config["install_exit"]:
        return config["install_exit"]
    for requirement in argv[1:]:
        if requirement.startswith("-") or "/" in requirement:
            continue
        name = re.split(r"[<>=!~\\[; ]", requirement, maxsplit=1)[0].strip()
        if not name or name in config["skip"]:
            continue
        normal = re.sub(r"[-_.]+", "_", name).lower()
        info = os.path.join(SITE, normal + "-0.0.dist-info")
        os.makedirs(info, exist_ok=True)
        with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as handle:
            handle.write("Metadata-Version: 2.1\\nName: %s\\nVersion: 0.0\\n" % name)
    return 0


sys.exit(main(sys.argv[1:]))
'''


class FakePip:
    """A recording stand-in for pip, shared by the sandboxes given it.

    Each sandbox's ``python -m pip`` (and the ``pip`` on its PATH) records its
    argument vector here; ``install`` then writes a minimal distribution record
    for each named requirement into that sandbox, so ``importlib.metadata``
    finds the package (no module is installed).
    """

    def __init__(self) -> None:
        self.directory = Path(tempfile.mkdtemp(prefix="local-fake-pip-"))
        self.config_path = self.directory / "config.json"
        self.record_path = self.directory / "calls.jsonl"
        self.record_path.touch()
        self.configure()

    def configure(
        self,
        *,
        version_exit: int = 0,
        version_stderr: str = "pip: no module named pip\n",
        install_exit: int = 0,
        stdout: str = "",
        stderr: str = "",
        skip: tuple[str, ...] | list[str] = (),
    ) -> None:
        """Set how later invocations behave: exit codes, output, and names that
        ``install`` reports as installed without recording them (``skip``)."""
        config = {
            "version_exit": version_exit,
            "version_stderr": version_stderr,
            "install_exit": install_exit,
            "stdout": stdout,
            "stderr": stderr,
            "skip": list(skip),
        }
        self.config_path.write_text(json.dumps(config), encoding="utf-8")

    def entries(self) -> list[dict[str, Any]]:
        """Every invocation so far: its ``argv`` and the ``sandbox`` id it ran in."""
        lines = self.record_path.read_text(encoding="utf-8").splitlines()
        return [json.loads(line) for line in lines if line]

    @property
    def calls(self) -> list[list[str]]:
        """The argument vectors (after ``pip``) of every invocation so far."""
        return [entry["argv"] for entry in self.entries()]

    def main_source(self, site: Path) -> str:
        return _FAKE_PIP.format(config=str(self.config_path), record=str(self.record_path), site=str(site))

    def close(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)


# ----------------------------------------------------------------------------- sandbox


class LocalSandbox:
    """A sandbox on this machine: a temporary root, a kernel and shell commands."""

    def __init__(
        self,
        *,
        sandbox_id: str | None = None,
        workspace: str = DEFAULT_WORKSPACE,
        env: dict[str, str] | None = None,
        fake_pip: FakePip | None = None,
        lifetime: float | None = None,
        start_kernel: bool = True,
        interrupt_grace: float = DEFAULT_INTERRUPT_GRACE,
        python: str | None = None,
    ) -> None:
        self.sandbox_id = sandbox_id or f"local-{secrets.token_hex(6)}"
        self.python = python or sys.executable
        self.interrupt_grace = interrupt_grace
        self.killed_because: str | None = None
        self._state_lock = threading.RLock()
        self._popens: list[subprocess.Popen] = []
        self._groups: set[int] = set()
        self._timer: threading.Timer | None = None
        self._dead = threading.Event()
        self.expires_at: float | None = None
        self._base = Path(tempfile.mkdtemp(prefix="local-sandbox-"))
        self.root = self._base / "fs"
        self.private = self._base / "private"
        self.workspace = posixpath.normpath("/" + workspace.lstrip("/"))
        self.workspace_path = self.host_path(self.workspace, must_stay_inside=False)
        self.kernel = Kernel(self)
        self.alive = True
        with _registry_lock:
            _live_sandboxes[self.sandbox_id] = self
        try:
            for directory in (self.workspace_path, self.root / "tmp", self.private / "bin", self.private / "python" / "pip"):
                directory.mkdir(parents=True, exist_ok=True)
            self._install_pip(fake_pip)
            self.env = self._environment(env or {})
            if lifetime is not None:
                self.set_lifetime(lifetime)
            if start_kernel:
                self.kernel.start()
        except BaseException:
            self.kill(because="its set-up failed")
            raise

    def __repr__(self) -> str:
        return f"<LocalSandbox {self.sandbox_id} {'alive' if self.alive else 'killed'} at {self.root}>"

    # -- set-up

    def _install_pip(self, fake_pip: FakePip | None) -> None:
        package = self.private / "python" / "pip"
        (package / "__init__.py").write_text("", encoding="utf-8")
        main = _PIP_BLOCKER if fake_pip is None else fake_pip.main_source(self.private / "python")
        (package / "__main__.py").write_text(main, encoding="utf-8")
        python = shlex.quote(self.python)
        shims = {"python": f'exec {python} "$@"', "python3": f'exec {python} "$@"',
                 "pip": f'exec {python} -m pip "$@"', "pip3": f'exec {python} -m pip "$@"'}
        for name, line in shims.items():
            shim = self.private / "bin" / name
            shim.write_text(f"#!/bin/sh\n{line}\n", encoding="utf-8")
            shim.chmod(0o755)

    def _environment(self, extra: dict[str, str]) -> dict[str, str]:
        # A fresh, small environment: nothing of the test process leaks in but PATH,
        # and PATH finds the sandbox's python and pip shims first.
        env = {
            "PATH": f"{self.private / 'bin'}:{os.environ.get('PATH', os.defpath)}",
            "HOME": str(self.workspace_path),
            "TMPDIR": str(self.root / "tmp"),
            "LANG": "C.UTF-8",
            "PYTHONPATH": str(self.private / "python"),
            "PYTHONDONTWRITEBYTECODE": "1",
            "LOCAL_SANDBOX_ID": self.sandbox_id,
            "LOCAL_SANDBOX_ROOT": str(self.root),
        }
        env.update(extra)
        return env

    # -- lifetime

    def set_lifetime(self, seconds: float) -> None:
        """Kill the sandbox ``seconds`` from now, replacing any earlier lifetime."""
        with self._state_lock:
            self._check_alive()
            if self._timer is not None:
                self._timer.cancel()
            self.expires_at = time.monotonic() + seconds
            self._timer = threading.Timer(seconds, self.kill, kwargs={"because": "its lifetime expired"})
            self._timer.daemon = True
            self._timer.start()

    def wait_dead(self, timeout: float | None = None) -> bool:
        """Wait until the sandbox has been killed completely (True) or ``timeout`` passes."""
        return self._dead.wait(timeout)

    def _check_alive(self) -> None:
        if not self.alive:
            raise SandboxGone(f"sandbox {self.sandbox_id} is not running ({self.killed_because})")

    def kill(self, *, because: str = "it was killed") -> bool:
        """Stop every process of the sandbox and remove its files.

        False when it was already dead; a kill in progress on another thread (the
        lifetime timer, say) is waited for, so afterwards nothing of it runs."""
        with self._state_lock:
            killing = self.alive
            if killing:
                self.alive = False
                self.killed_because = because
                if self._timer is not None:
                    self._timer.cancel()
                popens = list(self._popens)
                groups = set(self._groups)
        if not killing:
            self._dead.wait()
            return False
        try:
            # Output pipes are closed by their reader threads once the writers are dead.
            survivors = _kill_processes(popens, groups)
            self.kernel._close()
            shutil.rmtree(self._base, onexc=_force_remove)
        finally:
            with _registry_lock:
                _live_sandboxes.pop(self.sandbox_id, None)
            self._dead.set()
        if survivors:
            raise EngineError(f"processes {sorted(survivors)} of sandbox {self.sandbox_id} survived SIGKILL")
        return True

    # -- processes

    def _spawn(self, args: list[str], *, what: str, **options: Any) -> subprocess.Popen:
        options.setdefault("cwd", self.workspace_path)
        options.setdefault("env", self.env)
        options.setdefault("stdin", subprocess.DEVNULL)
        with self._state_lock:
            self._check_alive()
            # Forget what ended: a reaped pid or an empty group's id may be reused by a stranger.
            present = {info.pgrp for info in _proc_table().values()}
            self._popens = [known for known in self._popens if known.returncode is None]
            self._groups &= present
            popen = subprocess.Popen(args, start_new_session=True, **options)
            self._popens.append(popen)
            self._groups.add(popen.pid)
        with _registry_lock:
            _owned_processes[popen.pid] = (_start_time(popen.pid), f"{what} of sandbox {self.sandbox_id}")
        return popen

    def _stop_process(self, popen: subprocess.Popen) -> None:
        """Kill one started process with its group and descendants."""
        _kill_processes([popen], {popen.pid})

    def processes(self) -> set[int]:
        """Running processes of the sandbox: those it started and their descendants."""
        with self._state_lock:
            roots = {popen.pid for popen in self._popens if popen.returncode is None}
            groups = set(self._groups)
        return _members(_proc_table(), roots, groups)

    def _kernel_log_tail(self, limit: int = 2000) -> str:
        try:
            text = (self.private / "kernel.log").read_bytes()[-limit:].decode("utf-8", "replace")
        except OSError:
            return ""
        return f"\nkernel log:\n{text}" if text.strip() else ""

    # -- commands

    def _command_env(self, envs: dict[str, str] | None) -> dict[str, str]:
        return self.env if not envs else {**self.env, **envs}

    def _command_cwd(self, cwd: str | None) -> Path:
        path = self.workspace_path if cwd is None else self.host_path(cwd)
        if not path.is_dir():
            raise NotADirectoryError(f"working directory {cwd!r} does not exist in the sandbox")
        return path

    async def run_command(
        self,
        cmd: str,
        *,
        envs: dict[str, str] | None = None,
        cwd: str | None = None,
        timeout: float | None = None,
        on_stdout: OutputCallback | None = None,
        on_stderr: OutputCallback | None = None,
    ) -> CommandOutcome:
        """Run ``cmd`` with ``/bin/sh -c``; ``timeout`` None or <= 0 means no limit.

        The command's group is killed on time-out (:class:`CommandTimeout`), on
        cancellation and when a callback raises."""
        loop = asyncio.get_running_loop()
        inbox: asyncio.Queue = asyncio.Queue()
        command = _CommandProcess(self, cmd, self._command_env(envs), self._command_cwd(cwd), _loop_sink(loop, inbox))
        deadline = loop.time() + timeout if timeout is not None and timeout > 0 else None
        stdout: list[str] = []
        stderr: list[str] = []
        try:
            while True:
                remaining = None if deadline is None else deadline - loop.time()
                try:
                    if remaining is not None and remaining <= 0:
                        raise TimeoutError
                    kind, value = await asyncio.wait_for(inbox.get(), remaining)
                except TimeoutError:
                    break
                if kind == "stdout":
                    stdout.append(value)
                    await _call_back(on_stdout, value)
                elif kind == "stderr":
                    stderr.append(value)
                    await _call_back(on_stderr, value)
                else:
                    self._check_alive()
                    return CommandOutcome(value, "".join(stdout), "".join(stderr))
        except BaseException:
            command.kill()
            raise
        command.kill()
        raise CommandTimeout(timeout, "".join(stdout), "".join(stderr))

    def run_command_sync(self, cmd: str, **options: Any) -> CommandOutcome:
        """Blocking form of :meth:`run_command`, as :meth:`Kernel.execute_sync`."""
        return asyncio.run(self.run_command(cmd, **options))

    # -- files

    def host_path(self, path: str, *, must_stay_inside: bool = True) -> Path:
        """The host location of a sandbox path (see the module docstring)."""
        if not isinstance(path, str):
            raise TypeError(f"sandbox path must be str, not {type(path).__name__}")
        if "\x00" in path:
            raise ValueError("sandbox path contains a NUL character")
        absolute = path if path.startswith("/") else posixpath.join(self.workspace, path)
        relative = posixpath.normpath("/" + absolute).lstrip("/")
        host = self.root / relative if relative and relative != "." else self.root
        if must_stay_inside:
            real_root = os.path.realpath(self.root)
            real = os.path.realpath(host)
            if os.path.commonpath([real_root, real]) != real_root:
                raise PathOutsideSandbox(f"sandbox path {path!r} leads outside the sandbox")
        return host

    def read_file(self, path: str) -> bytes:
        self._check_alive()
        return self.host_path(path).read_bytes()

    def write_file(self, path: str, data: bytes | str) -> str:
        """Write a file, creating its directories; returns the normalised sandbox path."""
        self._check_alive()
        host = self.host_path(path)
        if host == self.root:
            raise IsADirectoryError(f"cannot write to {path!r}: it is the root directory")
        host.parent.mkdir(parents=True, exist_ok=True)
        # The directories may now hold a link created by the sandbox: check again.
        host = self.host_path(path)
        host.write_bytes(data.encode("utf-8") if isinstance(data, str) else bytes(data))
        return self.sandbox_path(host)

    def exists(self, path: str) -> bool:
        self._check_alive()
        return self.host_path(path).exists()

    def remove(self, path: str) -> None:
        self._check_alive()
        host = self.host_path(path)
        if host.is_dir() and not host.is_symlink():
            shutil.rmtree(host)
        else:
            host.unlink()

    def make_dir(self, path: str) -> bool:
        """Create a directory with its parents; False when it already existed."""
        self._check_alive()
        host = self.host_path(path)
        if host.is_dir():
            return False
        host.mkdir(parents=True)
        return True

    def list_dir(self, path: str) -> list[tuple[str, str]]:
        """(sandbox path, "file" or "dir") for each entry of a directory, sorted by name."""
        self._check_alive()
        host = self.host_path(path)
        return [
            (self.sandbox_path(entry), "dir" if entry.is_dir() else "file")
            for entry in sorted(host.iterdir(), key=lambda entry: entry.name)
        ]

    def sandbox_path(self, host: Path) -> str:
        return "/" + host.relative_to(self.root).as_posix() if host != self.root else "/"


def _force_remove(function: Callable, path: str, _exc: BaseException) -> None:
    # Code in the sandbox may leave read-only directories behind; removal must not fail on them.
    try:
        os.chmod(os.path.dirname(path), 0o700)
        os.chmod(path, 0o700)
        function(path)
    except OSError:
        pass


# -------------------------------------------------------------------------- file server


@dataclasses.dataclass
class _Scripted:
    status: int | None
    delay: float
    body: bytes | None
    times: int | None


@dataclasses.dataclass(frozen=True)
class ServedRequest:
    """One GET the file server answered: the URL path and the status it sent."""

    path: str
    status: int


class FileServer:
    """Serves sandbox files to plain GETs on 127.0.0.1, like signed download URLs.

    Started on the first :meth:`url_for`; :meth:`stop` ends it.  Scripted
    responses (:meth:`respond`) make the next requests slow or failing.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._routes: dict[str, Callable[[], bytes | None]] = {}
        self._scripted: collections.deque[_Scripted] = collections.deque()
        self._httpd: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._stopping = threading.Event()
        self.requests: list[ServedRequest] = []

    @property
    def running(self) -> bool:
        return self._httpd is not None

    def url_for(self, reader: Callable[[], bytes | None], name: str = "file") -> str:
        """A URL whose GET answers with ``reader()`` (404 when it returns None or
        raises a lookup error, 502 when the sandbox is gone)."""
        token = secrets.token_urlsafe(16)
        with self._lock:
            self._routes[token] = reader
            port = self._start()
        return f"http://127.0.0.1:{port}/d/{token}/{urllib.parse.quote(posixpath.basename(name) or 'file')}"

    def respond(self, *, status: int | None = None, delay: float = 0.0, body: bytes | None = None, times: int | None = 1) -> None:
        """Script the next ``times`` requests (None: all of them): wait ``delay``
        seconds, then answer ``status`` with ``body`` (or serve the file when
        ``status`` is None)."""
        with self._lock:
            self._scripted.append(_Scripted(status, delay, body, times))

    def _next_script(self) -> _Scripted | None:
        with self._lock:
            if not self._scripted:
                return None
            script = self._scripted[0]
            if script.times is not None:
                script.times -= 1
                if script.times <= 0:
                    self._scripted.popleft()
            return script

    def _start(self) -> int:
        if self._httpd is None:
            server = self

            class Handler(http.server.BaseHTTPRequestHandler):
                def do_GET(self) -> None:
                    server._answer(self)

                def log_message(self, format: str, *args: Any) -> None:
                    pass

            self._stopping.clear()
            self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            self._httpd.daemon_threads = True
            self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), name="file-server", daemon=True)
            self._thread.start()
        return self._httpd.server_address[1]

    def _answer(self, handler: http.server.BaseHTTPRequestHandler) -> None:
        parts = urllib.parse.urlsplit(handler.path).path.split("/")
        reader = self._routes.get(parts[2]) if len(parts) >= 3 and parts[1] == "d" else None
        script = self._next_script()
        if script is not None and script.delay > 0 and self._stopping.wait(script.delay):
            return
        if script is not None and script.status is not None:
            status, body = script.status, script.body if script.body is not None else b"scripted failure"
        elif reader is None:
            status, body = 404, b"unknown download link"
        else:
            try:
                content = reader()
            except SandboxGone:
                status, body = 502, b"sandbox is not running"
            except (LookupError, OSError):
                status, body = 404, b"file not found"
            else:
                status, body = (404, b"file not found") if content is None else (200, content)
        with self._lock:
            self.requests.append(ServedRequest(handler.path, status))
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
        except OSError:
            pass  # the client gave up (its own time-out)

    def stop(self) -> None:
        with self._lock:
            httpd, self._httpd = self._httpd, None
            thread, self._thread = self._thread, None
            self._routes.clear()
            self._scripted.clear()
        if httpd is not None:
            self._stopping.set()
            httpd.shutdown()
            httpd.server_close()
            thread.join(timeout=5)
