"""The workspace primitives end to end: the real bootstrap script and the shipped
runner resource, run by a real Python interpreter whose working directory is the
workspace, through a small code-interpreter sandbox of the tests' own.

The runner is the resource that the installed package ships. While that is
still a placeholder without `run_primitive`, a stand-in with the same reply
format (tests/runner_stand_in.py) takes its place. HALVO_E2E_RUNNER=shipped or
=stand-in forces either choice, and a path to a runner source sends that file.
"""

import asyncio
import importlib.resources
import os
import pathlib
import shutil
import signal
import sys
import time
import types

import pytest
from async_support import async_tests

import halvo_sandbox.primitives as primitives
from halvo_sandbox.code_interpreter import CodeInterpreterSandbox, run_workspace_command, write_workspace_file
from halvo_sandbox.models import ExecutionResult, ExecutionStatus, WorkspaceFileWriteRequest

STAND_IN = pathlib.Path(__file__).with_name("runner_stand_in.py")


def shipped_runner_is_ready():
    source = importlib.resources.files("halvo_sandbox").joinpath("primitive_runner.py").read_text(encoding="utf-8")
    return "def run_primitive" in source


@pytest.fixture
def runner(monkeypatch, tmp_path):
    """Which runner the bootstrap sends: "shipped", or "stand-in" put in its place."""
    choice = os.environ.get("HALVO_E2E_RUNNER") or ("shipped" if shipped_runner_is_ready() else "stand-in")
    if choice == "shipped":
        return choice
    resource_dir = tmp_path / "resource"
    resource_dir.mkdir()
    shutil.copy(STAND_IN if choice == "stand-in" else choice, resource_dir / "primitive_runner.py")
    files = lambda package: resource_dir  # noqa: E731
    monkeypatch.setattr(primitives, "importlib", types.SimpleNamespace(resources=types.SimpleNamespace(files=files)))
    return choice


class LocalSandbox(CodeInterpreterSandbox):
    """Runs each code string in a fresh `python -` whose current directory is the
    workspace (so the empty entry heads sys.path, as in notebook kernels)."""

    def __init__(self, workspace, env=None, **kwargs):
        super().__init__(**kwargs)
        self.workspace = workspace
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **(env or {})}
        self.timeouts = []
        self.terminations = 0
        self.running = set()

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        self.timeouts.append(timeout)
        started = time.monotonic()
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-", cwd=self.workspace, env=self.env, stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, start_new_session=True,
        )
        self.running.add(process)
        try:
            out, err = await process.communicate(code.encode("utf-8"))
        finally:
            if process.returncode is None:
                self.kill(process)
                await process.wait()
            self.running.discard(process)
        stderr = err.decode("utf-8", "replace")
        failed = process.returncode != 0
        return ExecutionResult.create(
            status=ExecutionStatus.ERROR if failed else ExecutionStatus.SUCCESS, code=code,
            stdout=out.decode("utf-8", "replace"), stderr=stderr,
            error=(stderr.strip().splitlines() or ["interpreter failed"])[-1] if failed else "",
            duration_ms=int((time.monotonic() - started) * 1000),
        )

    @staticmethod
    def kill(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    async def execute_command(self, cmd, *, env=None, timeout=None):
        raise AssertionError("the primitives never use the command channel")

    async def set_timeout(self, seconds):
        pass

    @property
    def sandbox_id(self):
        return "local"

    async def terminate(self, *, timeout=10):
        self.terminations += 1
        for process in list(self.running):
            self.kill(process)

    async def download_file(self, file_path, *, timeout=30):
        return (self.workspace / file_path).read_bytes()


@pytest.fixture
def workspace(tmp_path):
    path = tmp_path / "workspace"
    path.mkdir()
    return path


@async_tests
class TestWrite:
    async def test_write_lands_beneath_the_workspace(self, runner, workspace):
        sandbox = LocalSandbox(workspace)
        data = bytes(range(256)) * 3
        result = await write_workspace_file(
            sandbox, WorkspaceFileWriteRequest(relative_path="notes/raw.bin", data=data, max_bytes=4096)
        )
        assert (result.path, result.bytes_written, result.overwritten) == ("notes/raw.bin", len(data), False)
        assert isinstance(result.duration_ms, int)
        assert (workspace / "notes" / "raw.bin").read_bytes() == data
        assert sandbox.timeouts == [0]

    async def test_overwrite_is_reported_and_refused_without_permission(self, runner, workspace):
        sandbox = LocalSandbox(workspace)
        (workspace / "a.txt").write_bytes(b"old")
        request = WorkspaceFileWriteRequest(relative_path="a.txt", data=b"new", max_bytes=10)
        with pytest.raises(ValueError) as info:
            await write_workspace_file(sandbox, request)
        assert not str(info.value).startswith("sandbox file-write primitive failed")
        assert (workspace / "a.txt").read_bytes() == b"old"
        replaced = await write_workspace_file(sandbox, request.model_copy(update={"overwrite": True}))
        assert replaced.overwritten and (workspace / "a.txt").read_bytes() == b"new"

    async def test_explicit_workspace_root(self, runner, workspace, tmp_path):
        other = tmp_path / "other"
        other.mkdir()
        request = WorkspaceFileWriteRequest(relative_path="x.txt", data=b"x", max_bytes=1)
        await write_workspace_file(LocalSandbox(workspace), request, workspace_root=str(other))
        assert (other / "x.txt").read_bytes() == b"x" and not (workspace / "x.txt").exists()

    async def test_escaping_path_is_refused_by_the_runner(self, runner, workspace):
        request = WorkspaceFileWriteRequest(relative_path="../escape.txt", data=b"x", max_bytes=1)
        with pytest.raises(ValueError):
            await write_workspace_file(LocalSandbox(workspace), request)
        assert not (workspace.parent / "escape.txt").exists()


@async_tests
class TestCommand:
    async def test_output_exit_code_and_default_search_path(self, runner, workspace):
        (workspace / "in.txt").write_text("hello\n")
        result = await run_workspace_command(LocalSandbox(workspace), ["cat", "in.txt"])
        assert result.status is ExecutionStatus.SUCCESS and result.exit_code == 0
        assert result.stdout == "hello\n" and result.stdout_byte_count == 6 and not result.stdout_truncated
        assert result.argv == ("cat", "in.txt")

    async def test_failing_command_is_a_result(self, runner, workspace):
        result = await run_workspace_command(LocalSandbox(workspace), [sys.executable, "-c", "raise SystemExit(3)"])
        assert (result.status, result.exit_code, result.error) == (ExecutionStatus.ERROR, 3, "command exited with code 3")

    async def test_timeout(self, runner, workspace):
        result = await run_workspace_command(
            LocalSandbox(workspace), [sys.executable, "-c", "import time; time.sleep(30)"], timeout=0.5
        )
        assert result.status is ExecutionStatus.TIMEOUT and result.timed_out
        assert result.error == "command exceeded timeout of 0.5 seconds"

    async def test_output_is_bounded(self, runner, workspace):
        script = "import sys; sys.stdout.buffer.write(b'x' * 100); sys.stderr.buffer.write(b'\\xe2\\x98\\x83' * 5)"
        result = await run_workspace_command(
            LocalSandbox(workspace), [sys.executable, "-c", script], max_output_bytes=10
        )
        assert (result.stdout, result.stdout_byte_count, result.stdout_captured_byte_count) == ("x" * 10, 100, 10)
        assert result.stdout_truncated and result.stderr_truncated
        # Ten of fifteen bytes end inside the fourth snowman.
        assert result.stderr == "\u2603" * 3 + "\ufffd"

    async def test_environment_is_explicit(self, runner, workspace):
        sandbox = LocalSandbox(workspace, env={"SHARED": "from-sandbox", "PRIVATE": "hidden"})
        script = "import os, json; print(json.dumps({k: os.environ.get(k) for k in ('SHARED', 'PRIVATE', 'MINE')}))"
        result = await run_workspace_command(
            sandbox, [sys.executable, "-c", script], env={"MINE": "given"}, env_allowlist=["SHARED"]
        )
        assert result.stdout.strip() == '{"SHARED": "from-sandbox", "PRIVATE": null, "MINE": "given"}'

    async def test_working_directory_components(self, runner, workspace):
        (workspace / "src" / "pkg").mkdir(parents=True)
        result = await run_workspace_command(
            LocalSandbox(workspace), [sys.executable, "-c", "import os; print(os.getcwd())"],
            cwd_components=("src", "pkg"),
        )
        assert result.stdout.strip() == str(workspace / "src" / "pkg")

    async def test_missing_executable_is_a_result(self, runner, workspace):
        result = await run_workspace_command(LocalSandbox(workspace), ["no-such-program-anywhere"])
        assert result.status is ExecutionStatus.ERROR


@async_tests
class TestUnconfinedInterpreterStaysClean:
    async def test_modules_planted_by_a_command_never_run_at_the_next_primitive(self, runner, workspace, tmp_path):
        sandbox = LocalSandbox(workspace)
        marker = tmp_path / "planted-ran"
        for name in ("base64", "json", "__future__", "subprocess", "time"):
            plant = f"open({str(marker)!r}, 'a').write({name!r} + '\\n')\nraise SystemExit(1)\n"
            request = WorkspaceFileWriteRequest(relative_path=f"{name}.py", data=plant.encode(), max_bytes=1000)
            await write_workspace_file(sandbox, request)
        result = await run_workspace_command(sandbox, ["cat", "json.py"])
        assert result.status is ExecutionStatus.SUCCESS
        assert not marker.exists()


@async_tests
class TestCancellation:
    async def test_cancel_tears_the_sandbox_down(self, runner, workspace):
        sandbox = LocalSandbox(workspace)
        task = asyncio.create_task(
            run_workspace_command(sandbox, [sys.executable, "-c", "import time; time.sleep(30)"], timeout=3)
        )
        for _ in range(500):
            if sandbox.running:
                break
            await asyncio.sleep(0.01)
        assert sandbox.running
        [process] = sandbox.running
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert sandbox.terminations == 1
        assert process.returncode is not None
