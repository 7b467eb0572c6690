"""Build-log entries and the default build-log callback."""

from __future__ import annotations

from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any

from e2b._script import PROCEED, bind


@dataclass(frozen=True)
class LogEntry:
    message: str
    level: str = "info"
    timestamp: datetime = field(default_factory=lambda: datetime.now(timezone.utc))

    def __str__(self) -> str:
        return f"[{self.timestamp.isoformat()}] {self.level.upper()} {self.message}"


class BuildLogger:
    """A build-log callback that keeps what it receives (and the double's ``build_logs``)."""

    def __init__(self, double: Any) -> None:
        self._double = double
        self.entries: list[LogEntry] = []

    def __call__(self, entry: LogEntry) -> None:
        self.entries.append(entry)
        with self._double.lock:
            self._double.build_logs.append(entry)


def _no_arguments():
    pass


def default_build_logger(*args: Any, **kwargs: Any) -> BuildLogger:
    """A fresh build-log callback."""
    from e2b._double import current

    double = current()
    call = double.script.record("default_build_logger", args, kwargs)
    bind(_no_arguments, args, kwargs)
    value = double.script.enact_sync(call)
    return BuildLogger(double) if value is PROCEED else value
