"""Shell commands of a sandbox of the e2b client double."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from e2b._script import PROCEED, bind, positive
from e2b.exceptions import SandboxException, TimeoutException

if TYPE_CHECKING:
    from e2b.sandbox_async.main import AsyncSandbox

DEFAULT_COMMAND_TIMEOUT = 60


@dataclass
class CommandResult:
    stdout: str
    stderr: str
    exit_code: int
    error: str | None = None


class CommandExitException(SandboxException):
    """A command ended with a non-zero exit code; carries its result."""

    def __init__(self, stdout: str, stderr: str, exit_code: int, error: str | None = None) -> None:
        super().__init__(f"Command exited with code {exit_code} and error:\n{stderr}")
        self.stdout = stdout
        self.stderr = stderr
        self.exit_code = exit_code
        self.error = error


def _run_shape(cmd, envs=None, user=None, cwd=None, on_stdout=None, on_stderr=None, timeout=DEFAULT_COMMAND_TIMEOUT, request_timeout=None):
    pass


class Commands:
    def __init__(self, sandbox: AsyncSandbox) -> None:
        self._sandbox = sandbox

    async def run(self, *args: Any, **kwargs: Any) -> CommandResult:
        """Run a shell command; ``timeout`` 0 means none (default 60 s).

        A non-zero exit raises :class:`CommandExitException` unless the double's
        ``commands_raise_on_exit`` is off."""
        sandbox = self._sandbox
        double = sandbox._double
        call = double.script.record("commands.run", args, kwargs, sandbox.sandbox_id)
        options = bind(_run_shape, args, kwargs)
        limit = positive(options["timeout"])
        start = time.monotonic()
        value = await double.script.enact_async(call, limit=limit)
        if value is PROCEED:
            remaining = None if limit is None else limit - (time.monotonic() - start)
            if remaining is not None and remaining <= 0:
                raise TimeoutException(f"Command timed out after {limit} seconds")
            value = await sandbox._backend.run_command(
                options["cmd"],
                envs=options["envs"],
                cwd=options["cwd"],
                timeout=remaining,
                on_stdout=options["on_stdout"],
                on_stderr=options["on_stderr"],
                requested_timeout=limit,
            )
        if isinstance(value, CommandResult) and value.exit_code != 0 and double.commands_raise_on_exit:
            raise CommandExitException(value.stdout, value.stderr, value.exit_code, value.error)
        return value
