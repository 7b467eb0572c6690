"""The code-interpreter sandbox handle of the e2b_code_interpreter double."""

from __future__ import annotations

import inspect
import time
from collections.abc import Callable
from typing import Any

from e2b._script import PROCEED, bind, positive
from e2b.exceptions import TimeoutException
from e2b.sandbox_async.main import AsyncSandbox as BaseAsyncSandbox
from e2b_code_interpreter.models import Execution, OutputMessage

DEFAULT_RUN_TIMEOUT = 300


def _run_code_shape(code, language=None, context=None, on_stdout=None, on_stderr=None, on_result=None,
                    on_error=None, envs=None, timeout=None, request_timeout=None):
    pass


async def _notify(callback: Callable[[Any], Any] | None, value: Any) -> None:
    if callback is not None:
        outcome = callback(value)
        if inspect.isawaitable(outcome):
            await outcome


class AsyncSandbox(BaseAsyncSandbox):
    default_template = "code-interpreter-v1"

    async def run_code(self, *args: Any, **kwargs: Any) -> Execution:
        """Run code in the sandbox's kernel; ``timeout`` 0 means none (default 300 s).

        Output reaches ``on_stdout``/``on_stderr`` as :class:`OutputMessage` chunks;
        an execution the test scripted has its logs streamed to them the same way."""
        double = self._double
        call = double.script.record("run_code", args, kwargs, self.sandbox_id)
        options = bind(_run_code_shape, args, kwargs)
        timeout = DEFAULT_RUN_TIMEOUT if options["timeout"] is None else options["timeout"]
        limit = positive(timeout)
        start = time.monotonic()
        value = await double.script.enact_async(call, limit=limit)
        streamed = False
        if value is PROCEED:
            remaining = None if limit is None else limit - (time.monotonic() - start)
            if remaining is not None and remaining <= 0:
                raise TimeoutException(f"Execution timed out after {limit} seconds")
            value, streamed = await self._backend.run_code(
                options["code"],
                language=options["language"],
                envs=options["envs"],
                timeout=remaining,
                on_stdout=options["on_stdout"],
                on_stderr=options["on_stderr"],
                requested_timeout=limit,
            )
        if isinstance(value, Execution):
            if not streamed:
                for line in value.logs.stdout:
                    await _notify(options["on_stdout"], OutputMessage(line))
                for line in value.logs.stderr:
                    await _notify(options["on_stderr"], OutputMessage(line, error=True))
            for result in value.results:
                await _notify(options["on_result"], result)
            if value.error is not None:
                await _notify(options["on_error"], value.error)
        return value
