"""Test double of the OpenSandbox code-interpreter client.

``CodeInterpreter.create(sandbox=...)`` attaches to a sandbox of the ``opensandbox``
double. In recording mode ``codes.run`` answers scripted executions; in executing
mode the code runs in the local sandbox's kernel and the handlers are awaited with
the init message and each streamed chunk, as the real client does.
"""

from __future__ import annotations

import itertools
from types import SimpleNamespace
from typing import Any

from opensandbox import _double

_run_ids = itertools.count(1)


class _Codes:
    def __init__(self, interpreter: CodeInterpreter) -> None:
        self._interpreter = interpreter

    async def run(self, code: str, language: Any = None, handlers: Any = None) -> Any:
        sandbox = self._interpreter.sandbox
        double = sandbox.double
        execution_id = f"exec-{next(_run_ids)}"
        double.record("code", {"sandbox": sandbox.id, "code": code, "language": language, "handlers": handlers,
                               "id": execution_id})
        sandbox.check_alive()
        on_init = getattr(handlers, "on_init", None)
        if on_init is not None:
            await on_init(SimpleNamespace(id=execution_id))
        await double.step("code")
        answer = double.answer("code")
        if answer is not None:
            return answer
        if sandbox.local is None:
            return _double.execution()
        on_stdout = getattr(handlers, "on_stdout", None)
        on_stderr = getattr(handlers, "on_stderr", None)

        async def stream_stdout(text: str) -> None:
            if on_stdout is not None:
                await on_stdout(_double.message(text))

        async def stream_stderr(text: str) -> None:
            if on_stderr is not None:
                await on_stderr(_double.message(text))

        run = await sandbox.local.kernel.execute(code, on_stdout=stream_stdout, on_stderr=stream_stderr)
        error = None
        if run.error is not None and not (run.error.name == "SystemExit" and run.error.value in ("", "0", "None")):
            error = _double.error_record(run.error.name, run.error.value)
        return _double.execution("".join(run.stdout), "".join(run.stderr), error=error)

    async def interrupt(self, execution_id: str) -> None:
        sandbox = self._interpreter.sandbox
        sandbox.double.record("interrupt", {"sandbox": sandbox.id, "id": execution_id})
        await sandbox.double.step("interrupt")


class CodeInterpreter:
    def __init__(self, sandbox: Any) -> None:
        self.sandbox = sandbox
        self.codes = _Codes(self)

    @classmethod
    async def create(cls, *, sandbox: Any) -> CodeInterpreter:
        sandbox.double.record("interpreter", {"sandbox": sandbox.id})
        await sandbox.double.step("interpreter")
        return cls(sandbox)
