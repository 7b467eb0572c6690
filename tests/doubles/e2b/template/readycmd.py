"""Readiness checks of template start commands."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from e2b._script import PROCEED, bind


@dataclass(frozen=True)
class ReadyCmd:
    cmd: str

    def get_cmd(self) -> str:
        return self.cmd


def _port_shape(port):
    pass


def wait_for_port(*args: Any, **kwargs: Any) -> ReadyCmd:
    """A check that passes once something listens on ``port``."""
    from e2b._double import current

    double = current()
    call = double.script.record("wait_for_port", args, kwargs)
    port = bind(_port_shape, args, kwargs)["port"]
    value = double.script.enact_sync(call)
    return ReadyCmd(f"ss -tuln | grep :{port}") if value is PROCEED else value
