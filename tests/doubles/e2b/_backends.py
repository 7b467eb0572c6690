"""What a sandbox of the e2b double does when no outcome is scripted.

``RecordingBackend`` keeps files in memory and answers runs with empty results,
starting no process.  ``ExecutingBackend`` is a :class:`local_engine.LocalSandbox`:
code runs in its kernel, commands in its shell, files in its directory.
"""

from __future__ import annotations

import contextlib
import posixpath
import time
from collections.abc import Callable, Iterator
from typing import Any

import local_engine
from e2b.exceptions import (
    InvalidArgumentException,
    NotFoundException,
    SandboxException,
    TimeoutException,
)
from e2b.sandbox_async.commands.command import CommandResult
from e2b_code_interpreter.models import Execution, ExecutionError, Logs, OutputMessage, Result

WORKSPACE = "/home/user"
PYTHON_LANGUAGES = (None, "python", "py", "python3")


def _adapt(callback: Callable[[OutputMessage], Any] | None, error: bool) -> Callable[[str], Any] | None:
    if callback is None:
        return None
    return lambda text: callback(OutputMessage(text, error=error))


class RecordingBackend:
    """In-memory files and empty results; nothing runs."""

    def __init__(self, sandbox_id: str, lifetime: float) -> None:
        self.sandbox_id = sandbox_id
        self._killed = False
        self._files: dict[str, bytes] = {}
        self.set_lifetime(lifetime)

    @property
    def alive(self) -> bool:
        return not self._killed and time.monotonic() < self.expires_at

    def check_alive(self) -> None:
        if not self.alive:
            raise NotFoundException(f"Sandbox {self.sandbox_id} is not running")

    def kill(self) -> bool:
        was_alive = self.alive
        self._killed = True
        return was_alive

    dispose = kill

    def set_lifetime(self, seconds: float) -> None:
        self.expires_at = time.monotonic() + seconds

    @staticmethod
    def _normal(path: str) -> str:
        return posixpath.normpath(posixpath.join(WORKSPACE, path))

    def read(self, path: str) -> bytes:
        self.check_alive()
        try:
            return self._files[self._normal(path)]
        except KeyError:
            raise NotFoundException(f"File not found: {path}") from None

    def write(self, path: str, data: bytes) -> str:
        self.check_alive()
        normal = self._normal(path)
        self._files[normal] = data
        return normal

    def exists(self, path: str) -> bool:
        self.check_alive()
        normal = self._normal(path)
        return normal in self._files or any(name.startswith(normal.rstrip("/") + "/") for name in self._files)

    def remove(self, path: str) -> None:
        self.check_alive()
        normal = self._normal(path)
        doomed = [name for name in self._files if name == normal or name.startswith(normal.rstrip("/") + "/")]
        if not doomed:
            raise NotFoundException(f"File not found: {path}")
        for name in doomed:
            del self._files[name]

    def list(self, path: str) -> list[tuple[str, str]]:
        self.check_alive()
        prefix = self._normal(path).rstrip("/") + "/"
        entries: dict[str, str] = {}
        for name in self._files:
            if name.startswith(prefix):
                head, _, rest = name[len(prefix) :].partition("/")
                entries[prefix + head] = "dir" if rest else "file"
        return sorted(entries.items())

    def reader(self, path: str) -> Callable[[], bytes | None]:
        def read() -> bytes | None:
            if not self.alive:
                raise local_engine.SandboxGone(self.sandbox_id)
            return self._files.get(self._normal(path))

        return read

    async def run_code(self, code: str, **_: Any) -> tuple[Execution, bool]:
        self.check_alive()
        return Execution(), False

    async def run_command(self, cmd: str, **_: Any) -> CommandResult:
        self.check_alive()
        return CommandResult(stdout="", stderr="", exit_code=0)


@contextlib.contextmanager
def _translated(timeout: float | None = None) -> Iterator[None]:
    """Engine failures as the client reports them; ``timeout`` is the one the caller gave."""
    try:
        yield
    except local_engine.SandboxGone as exc:
        raise NotFoundException(str(exc)) from exc
    except local_engine.ExecutionTimeout as exc:
        raise TimeoutException(f"Execution timed out after {timeout or exc.timeout} seconds") from exc
    except local_engine.CommandTimeout as exc:
        raise TimeoutException(f"Command timed out after {timeout or exc.timeout} seconds") from exc
    except local_engine.KernelDied as exc:
        raise SandboxException(str(exc)) from exc
    except FileNotFoundError as exc:
        raise NotFoundException(f"File not found: {exc.filename or exc}") from exc
    except (IsADirectoryError, NotADirectoryError, local_engine.PathOutsideSandbox) as exc:
        raise InvalidArgumentException(str(exc)) from exc


class ExecutingBackend:
    """A real local sandbox behind the handle."""

    def __init__(self, sandbox_id: str, lifetime: float, *, envs: dict[str, str] | None, double: Any) -> None:
        self.sandbox_id = sandbox_id
        env = {"E2B_SANDBOX": "true", "E2B_SANDBOX_ID": sandbox_id, **(envs or {})}
        self.engine = local_engine.LocalSandbox(
            sandbox_id=sandbox_id,
            workspace=WORKSPACE,
            env=env,
            fake_pip=double.fake_pip,
            lifetime=lifetime,
            interrupt_grace=double.interrupt_grace,
        )

    @property
    def alive(self) -> bool:
        return self.engine.alive

    def check_alive(self) -> None:
        with _translated():
            self.engine._check_alive()

    def kill(self) -> bool:
        return self.engine.kill()

    def dispose(self) -> None:
        self.engine.kill(because="its test ended")

    def set_lifetime(self, seconds: float) -> None:
        with _translated():
            self.engine.set_lifetime(seconds)

    def read(self, path: str) -> bytes:
        with _translated():
            return self.engine.read_file(path)

    def write(self, path: str, data: bytes) -> str:
        with _translated():
            return self.engine.write_file(path, data)

    def exists(self, path: str) -> bool:
        with _translated():
            return self.engine.exists(path)

    def remove(self, path: str) -> None:
        with _translated():
            self.engine.remove(path)

    def list(self, path: str) -> list[tuple[str, str]]:
        with _translated():
            return self.engine.list_dir(path)

    def reader(self, path: str) -> Callable[[], bytes | None]:
        return lambda: self.engine.read_file(path)

    async def run_code(
        self,
        code: str,
        *,
        language: str | None,
        envs: dict[str, str] | None,
        timeout: float | None,
        on_stdout: Callable[[OutputMessage], Any] | None,
        on_stderr: Callable[[OutputMessage], Any] | None,
        requested_timeout: float | None = None,
    ) -> tuple[Execution, bool]:
        if language not in PYTHON_LANGUAGES:
            raise InvalidArgumentException(f"the local sandbox runs Python only, not {language!r}")
        with _translated(requested_timeout):
            run = await self.engine.kernel.execute(
                code,
                timeout=timeout,
                envs=envs,
                on_stdout=_adapt(on_stdout, error=False),
                on_stderr=_adapt(on_stderr, error=True),
            )
        error = None if run.error is None else ExecutionError(run.error.name, run.error.value, run.error.traceback)
        results = [] if run.result is None else [Result(text=run.result, is_main_result=True)]
        execution = Execution(results, Logs(run.stdout, run.stderr), error, run.execution_count)
        return execution, True

    async def run_command(
        self,
        cmd: str,
        *,
        envs: dict[str, str] | None,
        cwd: str | None,
        timeout: float | None,
        on_stdout: Callable[[str], Any] | None,
        on_stderr: Callable[[str], Any] | None,
        requested_timeout: float | None = None,
    ) -> CommandResult:
        with _translated(requested_timeout):
            outcome = await self.engine.run_command(
                cmd, envs=envs, cwd=cwd, timeout=timeout, on_stdout=on_stdout, on_stderr=on_stderr
            )
        return CommandResult(stdout=outcome.stdout, stderr=outcome.stderr, exit_code=outcome.exit_code)
