"""What a code run of the e2b_code_interpreter double returns."""

from __future__ import annotations

import dataclasses
import time


@dataclasses.dataclass(frozen=True)
class OutputMessage:
    """One chunk of streamed output, as a stream callback receives it."""

    line: str | None
    timestamp: int = dataclasses.field(default_factory=time.time_ns)
    error: bool = False

    def __str__(self) -> str:
        return self.line or ""


@dataclasses.dataclass
class ExecutionError:
    """An exception raised by the code: its class name, message and traceback text."""

    name: str
    value: str
    traceback: str


@dataclasses.dataclass
class Logs:
    """Output of a run, one entry per streamed chunk (each usually ends with a newline)."""

    stdout: list[str] = dataclasses.field(default_factory=list)
    stderr: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Result:
    """A displayed value; a final expression's value is the main result (its repr)."""

    text: str | None = None
    is_main_result: bool = False


@dataclasses.dataclass
class Execution:
    results: list[Result] = dataclasses.field(default_factory=list)
    logs: Logs = dataclasses.field(default_factory=Logs)
    error: ExecutionError | None = None
    execution_count: int | None = None

    @property
    def text(self) -> str | None:
        for result in self.results:
            if result.is_main_result:
                return result.text
        return None
