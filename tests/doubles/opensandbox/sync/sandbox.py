"""Synchronous build sandbox of the OpenSandbox client double."""

from __future__ import annotations

from typing import Any

from opensandbox import _double


class _Commands:
    def __init__(self, sandbox: SandboxSync) -> None:
        self._sandbox = sandbox

    def run(self, command: str) -> Any:
        double = self._sandbox.double
        double.record("sync_run", {"sandbox": self._sandbox.id, "command": command})
        double.step_sync("sync_run")
        answer = double.answer("sync_run")
        return answer if answer is not None else _double.command_result(success=True)


class SandboxSync:
    def __init__(self, double: _double.OpenSandboxDouble, sandbox_id: str, image: Any, kwargs: dict[str, Any]) -> None:
        self.double = double
        self.id = sandbox_id
        self.image = image
        self.kwargs = kwargs
        self.alive = True
        self.closed = False
        self.commands = _Commands(self)

    @classmethod
    def create(cls, image: Any, **kwargs: Any) -> SandboxSync:
        double = _double.active()
        double.record("sync_create", {"image": image, **kwargs})
        double.step_sync("sync_create")
        sandbox = cls(double, double.new_id("build"), image, kwargs)
        double.sandboxes.append(sandbox)
        return sandbox

    def create_snapshot(self, name: str) -> _double.Snapshot:
        double = self.double
        double.record("create_snapshot", {"sandbox": self.id, "name": name})
        double.step_sync("create_snapshot")
        snapshot = double.add_snapshot(name, "Creating" if double.snapshot_polls_until_ready else double.snapshot_final_state)
        snapshot.polls_left = double.snapshot_polls_until_ready
        return snapshot

    def kill(self) -> None:
        self.double.record("sync_kill", {"sandbox": self.id})
        self.double.step_sync("sync_kill")
        self.alive = False

    def close(self) -> None:
        self.double.record("sync_close", {"sandbox": self.id})
        self.double.step_sync("sync_close")
        self.closed = True

    def discard(self) -> None:
        self.alive = False
