"""Test double of the OpenSandbox client package, as far as this library uses it.

The server behind it is the active :class:`OpenSandboxDouble` (``_double``).
"""

from __future__ import annotations

from typing import Any

from opensandbox import _double
from opensandbox._double import OpenSandboxDouble, activate, deactivate


def _first_word(command: str) -> str:
    words = command.split()
    return words[0] if words else ""


class _Commands:
    def __init__(self, sandbox: Sandbox) -> None:
        self._sandbox = sandbox

    async def run(self, command: str, opts: Any = None) -> Any:
        double = self._sandbox.double
        double.record("run", {"sandbox": self._sandbox.id, "command": command, "opts": opts})
        steps = ("run", "run:" + _first_word(command))
        await double.step(*steps)
        self._sandbox.check_alive()
        answer = double.answer(*reversed(steps))
        if answer is not None:
            return answer
        if command.startswith("curl ") and "/api" in command:
            # The Jupyter probe: the server's readiness is the double's setting.
            return _double.command_result("OK" if double.jupyter_ready else "FAIL")
        local = self._sandbox.local
        if local is not None and command.startswith("mkdir -p ") and len(command.split()) == 3:
            # Commands see the host's filesystem; a directory of the sandbox is made in its root.
            local.make_dir(command.split()[2])
            return _double.command_result()
        if local is None:
            return _double.command_result()
        envs = getattr(opts, "envs", None)
        outcome = await local.run_command(command, envs=envs)
        stdout = [_double.message(line) for line in outcome.stdout.splitlines(keepends=True)]
        stderr = [_double.message(line) for line in outcome.stderr.splitlines(keepends=True)]
        record = _double.command_result(exit_code=outcome.exit_code)
        record.logs.stdout, record.logs.stderr = stdout, stderr
        return record


class _Files:
    def __init__(self, sandbox: Sandbox) -> None:
        self._sandbox = sandbox
        self.store: dict[str, bytes] = {}

    async def write_file(self, path: str, data: bytes) -> None:
        double = self._sandbox.double
        double.record("write_file", {"sandbox": self._sandbox.id, "path": path, "data": data})
        await double.step("write_file")
        self._sandbox.check_alive()
        if self._sandbox.local is not None:
            self._sandbox.local.write_file(path, data)
        else:
            self.store[path] = bytes(data)

    async def read_bytes(self, path: str) -> bytes:
        double = self._sandbox.double
        double.record("read_bytes", {"sandbox": self._sandbox.id, "path": path})
        await double.step("read_bytes")
        self._sandbox.check_alive()
        if self._sandbox.local is not None:
            return self._sandbox.local.read_file(path)
        if path not in self.store:
            raise FileNotFoundError(path)
        return self.store[path]


class Sandbox:
    """An OpenSandbox sandbox; made by :meth:`create`."""

    def __init__(self, double: OpenSandboxDouble, sandbox_id: str, kwargs: dict[str, Any]) -> None:
        self.double = double
        self.id = sandbox_id
        self.kwargs = kwargs
        self.alive = True
        self.closed = False
        self.commands = _Commands(self)
        self.files = _Files(self)
        self.local = double.local_sandbox(sandbox_id, kwargs.get("env"))

    @classmethod
    async def create(cls, image: str | None = None, **kwargs: Any) -> Sandbox:
        double = _double.active()
        double.record("create", {"image": image, **kwargs})
        await double.step("create")
        sandbox = cls(double, double.new_id("sbx"), {"image": image, **kwargs})
        double.sandboxes.append(sandbox)
        return sandbox

    def check_alive(self) -> None:
        if not self.alive:
            raise RuntimeError(f"sandbox {self.id} is not running")
        if self.closed:
            raise RuntimeError("the client is closed")

    async def get_info(self) -> Any:
        self.double.record("get_info", {"sandbox": self.id})
        await self.double.step("get_info")
        image = self.kwargs.get("image")
        if "snapshot_id" in self.kwargs:
            image = self.double.snapshot_image
        return _double.SimpleNamespace(id=self.id, image=_double.SimpleNamespace(image=image) if image else None)

    async def kill(self) -> None:
        self.double.record("kill", {"sandbox": self.id})
        await self.double.step("kill")
        if self.closed:
            raise RuntimeError("the client is closed")
        self.discard()

    async def close(self) -> None:
        self.double.record("close", {"sandbox": self.id})
        await self.double.step("close")
        self.closed = True

    def discard(self) -> None:
        self.alive = False
        if self.local is not None:
            self.local.kill(because="it was killed")


__all__ = ["OpenSandboxDouble", "Sandbox", "activate", "deactivate"]
