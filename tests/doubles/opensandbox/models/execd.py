"""Execution models of the OpenSandbox client double."""

from __future__ import annotations

import dataclasses
from collections.abc import Awaitable, Callable
from typing import Any

Handler = Callable[[Any], Awaitable[None]]


@dataclasses.dataclass
class ExecutionHandlers:
    on_init: Handler | None = None
    on_stdout: Handler | None = None
    on_stderr: Handler | None = None


@dataclasses.dataclass
class RunCommandOpts:
    envs: dict[str, str] | None = None
