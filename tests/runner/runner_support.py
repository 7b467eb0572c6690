"""What the runner's tests share: the runner loaded as the bootstrap loads it, kernel doubles, canaries.

Nothing here imports halvo_sandbox: the runner is plain source, executed in a
fresh namespace exactly as the host's bootstrap script executes it.
"""

from __future__ import annotations

import base64
import ctypes
import errno
import glob
import json
import os
import signal
import stat
import subprocess
import sys
import time
import types
from pathlib import Path
from typing import Any, Callable

RUNNER_PATH = Path(__file__).resolve().parents[2] / "src" / "halvo_sandbox" / "primitive_runner.py"
RUNNER_SOURCE = RUNNER_PATH.read_text(encoding="utf-8")
RUNNER_MODULE = "halvo_sandbox_primitive_runner"
RUNNER_FILE = RUNNER_MODULE + ".py"
RUNNER_CODE = compile(RUNNER_SOURCE, RUNNER_FILE, "exec")

WRITE_KEYS = ["ok", "status", "path", "bytes_written", "overwritten", "duration_ms", "error"]
COMMAND_KEYS = [
    "ok", "status", "exit_code", "stdout_b64", "stderr_b64", "stdout_byte_count", "stderr_byte_count",
    "stdout_captured_byte_count", "stderr_captured_byte_count", "stdout_truncated", "stderr_truncated",
    "stdout_byte_count_complete", "stderr_byte_count_complete", "timed_out", "cwd", "duration_ms", "error",
]
ERROR_KEYS = ["ok", "status", "error"]

PYTHON_VERSIONS = ("3.9", "3.10", "3.11", "3.12", "3.13")


def load_runner(source: str | None = None) -> dict[str, Any]:
    """Execute the runner as the bootstrap does: fresh namespace, then _RUNNER_SOURCE set."""
    namespace: dict[str, Any] = {"__name__": RUNNER_MODULE, "__file__": RUNNER_FILE}
    exec(RUNNER_CODE if source is None else compile(source, RUNNER_FILE, "exec"), namespace)
    namespace["_RUNNER_SOURCE"] = RUNNER_SOURCE if source is None else source
    return namespace


def bootstrap_script(request: dict[str, Any], source: str = RUNNER_SOURCE) -> str:
    """The host's bootstrap script for one request, in its documented layout."""
    encoded = base64.b64encode(source.encode("utf-8")).decode("ascii")
    return (
        "\nimport base64\n\n"
        f"_source = base64.b64decode({encoded!r}).decode(\"utf-8\")\n"
        "_module_globals = {\n"
        f"    \"__name__\": {RUNNER_MODULE!r},\n"
        f"    \"__file__\": {RUNNER_FILE!r},\n"
        "    \"_RUNNER_SOURCE\": _source,\n"
        "}\n"
        f"exec(compile(_source, {RUNNER_FILE!r}, \"exec\"), _module_globals)\n"
        "_module_globals[\"_RUNNER_SOURCE\"] = _source\n"
        "import json\n"
        "import os\n\n"
        f"_request = json.loads({json.dumps(request)!r})\n"
        "if _request.get(\"workspace_root\") is None:\n"
        "    _request[\"workspace_root\"] = os.getcwd()\n\n"
        f"print(json.dumps(_module_globals[{'run_primitive'!r}](_request)))\n"
    )


def run_bootstrap(python: str, request: dict[str, Any], *, cwd: Path | str | None = None,
                  source: str = RUNNER_SOURCE, env: dict[str, str] | None = None,
                  timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    """Run the bootstrap script in a fresh interpreter, as a provider's code channel would."""
    return subprocess.run(
        [python, "-"], input=bootstrap_script(request, source), capture_output=True, text=True,
        cwd=cwd, env=env, timeout=timeout,
    )


def reply_of(completed: subprocess.CompletedProcess[str]) -> dict[str, Any]:
    """The one reply line of a bootstrap run; fails unless stdout is exactly one JSON line."""
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert len(lines) == 1 and completed.stdout.endswith("\n"), completed.stdout
    return json.loads(lines[0])


def write_request(root: Path | str, path: str, data: bytes = b"data", *, overwrite: bool = False,
                  max_bytes: int | None = None) -> dict[str, Any]:
    return {
        "data_b64": base64.b64encode(data).decode("ascii"),
        "max_bytes": max(len(data), 1) if max_bytes is None else max_bytes,
        "operation": "file_write",
        "overwrite": overwrite,
        "path": path,
        "workspace_root": str(root),
        "version": 1,
    }


def command_request(root: Path | str, argv: list[str], **overrides: Any) -> dict[str, Any]:
    request = {
        "argv": argv,
        "cwd_components": [],
        "env": {},
        "env_allowlist": ["PATH"],
        "max_output_bytes": 1048576,
        "operation": "command",
        "timeout": 20.0,
        "workspace_root": str(root),
        "version": 1,
    }
    request.update(overrides)
    return request


def sh(root: Path | str, script: str, **overrides: Any) -> dict[str, Any]:
    """A command request running script under /bin/sh."""
    return command_request(root, ["/bin/sh", "-c", script], **overrides)


def stdout_of(reply: dict[str, Any]) -> bytes:
    return base64.b64decode(reply["stdout_b64"])


def stderr_of(reply: dict[str, Any]) -> bytes:
    return base64.b64decode(reply["stderr_b64"])


def open_fds() -> set[int]:
    """Descriptors open in this process; the listing's own descriptor is closed again by the time of the check."""
    listed = [int(name) for name in os.listdir("/proc/self/fd")]
    still_open = set()
    for fd in listed:
        try:
            os.fstat(fd)
        except OSError:
            continue
        still_open.add(fd)
    return still_open


def no_new_privs(pid: int | str = "self") -> int:
    """The NoNewPrivs flag of a process (set by every Landlock confinement)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("NoNewPrivs:"):
            return int(line.split()[1])
    raise AssertionError("no NoNewPrivs line")


def raw_landlock_abi() -> int:
    """Ask the kernel for its Landlock ABI directly (a probe that creates nothing)."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.syscall(444, None, 0, 1)


class FakeLibc:
    """A libc double whose syscall answers from a table, so kernels this machine lacks can be shown.

    handlers maps a system-call number to a function of the call's arguments that
    returns (result, errno); numbers absent from the table go to the real libc
    when passthrough is set and fail the test otherwise. Every call is recorded.
    """

    def __init__(self, handlers: dict[int, Callable[..., tuple[int, int]]], *, passthrough: bool = False,
                 prctl: Callable[..., tuple[int, int]] | None = None) -> None:
        self.handlers = handlers
        self.passthrough = passthrough
        self.prctl_handler = prctl
        self.calls: list[tuple[Any, ...]] = []
        self._real = ctypes.CDLL(None, use_errno=True)

    def syscall(self, number: int, *args: Any) -> int:
        self.calls.append((number, *args))
        handler = self.handlers.get(number)
        if handler is None:
            if not self.passthrough:
                raise AssertionError(f"unexpected system call {number}")
            return self._real.syscall(number, *args)
        result, error = handler(*args)
        ctypes.set_errno(error)
        return result

    def prctl(self, *args: Any) -> int:
        self.calls.append(("prctl", *args))
        if self.prctl_handler is None:
            raise AssertionError("unexpected prctl")
        result, error = self.prctl_handler(*args)
        ctypes.set_errno(error)
        return result


def ctypes_with(libc: FakeLibc) -> types.ModuleType:
    """A stand-in for the ctypes module whose CDLL always returns libc."""
    module = types.ModuleType("ctypes")
    module.__dict__.update(vars(ctypes))
    module.CDLL = lambda *args, **kwargs: libc
    return module


def os_with(**replacements: Any) -> types.ModuleType:
    """A stand-in for the os module with some attributes replaced (None removes one)."""
    module = types.ModuleType("os")
    module.__dict__.update(vars(os))
    for name, value in replacements.items():
        if value is None:
            module.__dict__.pop(name, None)
        else:
            setattr(module, name, value)
    return module


def errno_answer(code: int) -> Callable[..., tuple[int, int]]:
    return lambda *args: (-1, code)


class Canary:
    """A file and a directory outside the workspace root that no primitive may change."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.path = directory / "canary.txt"
        self.path.write_bytes(b"canary: must never change\n")
        self._snapshot = self.snapshot()

    def snapshot(self) -> tuple[Any, ...]:
        status = os.stat(self.path, follow_symlinks=False)
        entries = sorted(os.listdir(self.directory))
        return (self.path.read_bytes(), status.st_ino, status.st_mode, status.st_nlink, status.st_mtime_ns, entries)

    def settle(self) -> None:
        """Take the reference state again, after a test's own set-up changed it on purpose."""
        self._snapshot = self.snapshot()

    def assert_untouched(self) -> None:
        assert self.snapshot() == self._snapshot, "a primitive reached outside the workspace root"


def processes_within(directory: Path) -> list[int]:
    """Pids of other processes working inside directory or holding a descriptor of something in it.

    Commands work inside the workspace; helpers hold its root descriptor before they get there.
    """
    prefix = str(directory.resolve())

    def inside(target: str) -> bool:
        return target == prefix or target.startswith(prefix + "/")

    found = []
    for entry in glob.glob("/proc/[0-9]*"):
        pid = int(entry.rsplit("/", 1)[1])
        if pid == os.getpid():
            continue
        try:
            links = [os.readlink(entry + "/cwd")]
            links += [os.readlink(f"{entry}/fd/{fd}") for fd in os.listdir(entry + "/fd")]
        except OSError:
            continue
        if any(inside(link) for link in links):
            found.append(pid)
    return found


def kill_processes_within(directory: Path) -> list[int]:
    """SIGKILL every process working inside directory; return the pids that were found."""
    pids = processes_within(directory)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return pids


def alive(pid: int) -> bool:
    """Whether pid is a process that has not yet ended (zombies count as ended)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in ("Z", "X")


def wait_until(predicate: Callable[[], bool], timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def interpreter_candidates(version: str) -> list[str]:
    candidates = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/python{version}")))
    candidates += [f"/usr/bin/python{version}", f"/usr/local/bin/python{version}"]
    if sys.version_info[:2] == tuple(int(number) for number in version.split(".")):
        candidates.insert(0, sys.executable)
    return candidates


def find_interpreter(version: str, candidates: list[str] | None = None) -> str | None:
    """An absolute path of a working CPython of that version, or None."""
    for candidate in interpreter_candidates(version) if candidates is None else candidates:
        if not os.access(candidate, os.X_OK):
            continue
        try:
            probe = subprocess.run(
                [candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return candidate
    return None


def world_usable_interpreter(version: str) -> str | None:
    """A working CPython of that version that every user may execute, or None."""
    usable = [path for path in interpreter_candidates(version) if os.path.exists(path) and world_usable(path)]
    return find_interpreter(version, usable)


def world_usable(path: str) -> bool:
    """Whether every directory up to path is world-searchable and path world-executable."""
    real = Path(os.path.realpath(path))
    for ancestor in list(real.parents):
        if not os.stat(ancestor).st_mode & stat.S_IXOTH:
            return False
    mode = os.stat(real).st_mode
    return bool(mode & stat.S_IXOTH and mode & stat.S_IROTH)


def mkfifo_or_skip(path: Path) -> None:
    try:
        os.mkfifo(path)
    except OSError as exc:  # pragma: no cover - filesystems without FIFOs
        import pytest

        pytest.skip(f"cannot create a FIFO here: {exc}")


def is_regular(path: Path) -> bool:
    return stat.S_ISREG(os.stat(path, follow_symlinks=False).st_mode)

