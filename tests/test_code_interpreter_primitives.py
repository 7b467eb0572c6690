"""The public workspace primitives: steps, error mapping and cancellation."""

import asyncio
import inspect
import json

import pytest
from async_support import async_tests

import halvo_sandbox.code_interpreter.primitives as ci_primitives
from halvo_sandbox.code_interpreter import (
    CodeInterpreterSandbox,
    SandboxNotInitializedError,
    SandboxTerminateError,
    Stage,
    run_workspace_command,
    write_workspace_file,
)
from halvo_sandbox.models import CommandResult, ExecutionResult, ExecutionStatus, WorkspaceFileWriteRequest

WRITE_OK = {"ok": True, "status": "success", "path": "normalised", "bytes_written": 3, "overwritten": False,
            "duration_ms": 2, "error": ""}
COMMAND_OK = {"ok": True, "status": "success", "exit_code": 0, "stdout_b64": "aGk=", "stderr_b64": "",
              "stdout_byte_count": 2, "stderr_byte_count": 0, "stdout_captured_byte_count": 2,
              "stderr_captured_byte_count": 0, "stdout_truncated": False, "stderr_truncated": False,
              "stdout_byte_count_complete": True, "stderr_byte_count_complete": True, "timed_out": False,
              "cwd": "/proc/self/fd/3", "duration_ms": 5, "error": ""}


def replied(reply, before=""):
    return ExecutionResult(status=ExecutionStatus.SUCCESS, stdout=before + json.dumps(reply) + "\n")


class ScriptedSandbox(CodeInterpreterSandbox):
    """A sandbox whose code channel gives a fixed outcome and records its calls.

    `outcome` is an ExecutionResult to return, an exception to raise, or an
    async callable to await.
    """

    def __init__(self, outcome=None, teardown=None):
        super().__init__()
        self.outcome = outcome
        self.teardown = teardown
        self.executions = []
        self.terminations = []

    async def execute_code(self, *args, **kwargs):
        self.executions.append((args, kwargs))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        if callable(self.outcome):
            return await self.outcome()
        return self.outcome

    async def execute_command(self, cmd, *, env=None, timeout=None):
        raise AssertionError("the primitives never use the command channel")

    async def set_timeout(self, seconds):
        pass

    @property
    def sandbox_id(self):
        return "scripted"

    async def terminate(self, *args, **kwargs):
        self.terminations.append((args, kwargs))
        if self.teardown is not None:
            await self.teardown()

    async def download_file(self, file_path, *, timeout=30):
        return None


def write_request(**overrides):
    fields = dict(relative_path="notes/a.txt", data=b"abc", max_bytes=10)
    fields.update(overrides)
    return WorkspaceFileWriteRequest(**fields)


@pytest.fixture
def sent_requests(monkeypatch):
    """The requests that the primitives hand to the bootstrap builder."""
    seen = []
    real = ci_primitives.runner_bootstrap

    def spy(request):
        seen.append(request)
        return real(request)

    monkeypatch.setattr(ci_primitives, "runner_bootstrap", spy)
    return seen


class TestInterface:
    def test_signatures(self):
        command = inspect.signature(run_workspace_command)
        assert list(command.parameters) == [
            "sandbox", "argv", "cwd_components", "env", "env_allowlist", "timeout", "max_output_bytes", "workspace_root"
        ]
        assert [p.default for p in list(command.parameters.values())[2:]] == [None, None, (), 30.0, 1048576, None]
        assert all(p.kind is p.KEYWORD_ONLY for p in list(command.parameters.values())[2:])
        write = inspect.signature(write_workspace_file)
        assert list(write.parameters) == ["sandbox", "request", "workspace_root"]
        assert write.parameters["workspace_root"].kind is inspect.Parameter.KEYWORD_ONLY
        assert inspect.iscoroutinefunction(run_workspace_command)
        assert inspect.iscoroutinefunction(write_workspace_file)
        assert ci_primitives.__all__ == ["run_workspace_command", "write_workspace_file"]


@async_tests
class TestWrite:
    async def test_success_uses_the_callers_path_and_the_code_channel_only(self, sent_requests):
        sandbox = ScriptedSandbox(replied(WRITE_OK))
        result = await write_workspace_file(sandbox, write_request(overwrite=True), workspace_root="/ws")
        assert (result.path, result.bytes_written, result.overwritten, result.duration_ms) == ("notes/a.txt", 3, False, 2)
        [(args, kwargs)] = sandbox.executions
        assert len(args) == 1 and kwargs == {"timeout": 0}
        assert args[0].startswith("\nimport sys\n")
        assert sent_requests == [{
            "data_b64": "YWJj", "max_bytes": 10, "operation": "file_write", "overwrite": True, "path": "notes/a.txt",
            "workspace_root": "/ws", "version": 1,
        }]

    async def test_runner_failure_is_raised_without_prefix(self):
        sandbox = ScriptedSandbox(replied({"ok": False, "status": "error", "error": "FileExistsError: x\ny"}))
        with pytest.raises(ValueError) as info:
            await write_workspace_file(sandbox, write_request())
        assert str(info.value) == "FileExistsError: x y"

    async def test_builder_limit_fails_before_anything_is_sent(self):
        sandbox = ScriptedSandbox(replied(WRITE_OK))
        with pytest.raises(ValueError) as info:
            await write_workspace_file(sandbox, write_request(data=b"x" * 6, max_bytes=5))
        assert str(info.value) == "data exceeds configured write limit of 5 bytes"
        assert sandbox.executions == []

    async def test_reply_missing_a_field_gets_the_write_prefix(self):
        sandbox = ScriptedSandbox(replied({"ok": True, "overwritten": False}))
        with pytest.raises(ValueError) as info:
            await write_workspace_file(sandbox, write_request())
        assert str(info.value) == "sandbox file-write primitive failed: 'bytes_written'"
        assert isinstance(info.value.__cause__, KeyError)


@async_tests
class TestCommand:
    async def test_defaults_sent(self, sent_requests):
        sandbox = ScriptedSandbox(replied(COMMAND_OK))
        result = await run_workspace_command(sandbox, iter(["echo", "hi"]))
        assert isinstance(result, CommandResult)
        assert result.argv == ("echo", "hi") and result.stdout == "hi" and result.status is ExecutionStatus.SUCCESS
        assert sent_requests == [{
            "argv": ["echo", "hi"], "cwd_components": [], "env": {}, "env_allowlist": [], "max_output_bytes": 1048576,
            "operation": "command", "timeout": 30.0, "workspace_root": None, "version": 1,
        }]
        assert sandbox.executions[0][1] == {"timeout": 0}

    @pytest.mark.parametrize("timeout, sent", [(None, 30.0), (0, 0), (-1, -1), (2.5, 2.5)])
    async def test_timeout_sent(self, sent_requests, timeout, sent):
        await run_workspace_command(ScriptedSandbox(replied(COMMAND_OK)), ["x"], timeout=timeout)
        assert sent_requests[0]["timeout"] == sent

    async def test_copies_of_the_callers_sequences_are_sent(self, sent_requests):
        argv, allow = ["a"], ("PATH", "HOME")
        await run_workspace_command(ScriptedSandbox(replied(COMMAND_OK)), argv, env_allowlist=allow)
        assert sent_requests[0]["argv"] == ["a"] and sent_requests[0]["argv"] is not argv
        assert sent_requests[0]["env_allowlist"] == ["PATH", "HOME"]

    @pytest.mark.parametrize(
        "reply, status",
        [({"status": "timeout", "timed_out": True}, ExecutionStatus.TIMEOUT), ({"status": "error"}, ExecutionStatus.ERROR)],
    )
    async def test_failed_command_is_a_result(self, reply, status):
        result = await run_workspace_command(ScriptedSandbox(replied(reply)), ["x"])
        assert result.status is status

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"argv": "ls"}, "argv must be a sequence of strings, not a single str or bytes value"),
            ({"argv": b"ls"}, "argv must be a sequence of strings, not a single str or bytes value"),
            ({"argv": bytearray(b"ls")}, "argv must be a sequence of strings, not a single str or bytes value"),
            ({"argv": ["env"], "env_allowlist": "PATH"},
             "env_allowlist must be a sequence of names, not a single str or bytes value"),
            ({"argv": ["env"], "env_allowlist": b"PATH"},
             "env_allowlist must be a sequence of names, not a single str or bytes value"),
            ({"argv": ["x"], "max_output_bytes": 1048577}, "max_output_bytes must not exceed 1048576"),
            ({"argv": ["x"], "cwd_components": ("..",)}, "cwd_components must be validated workspace-relative names"),
        ],
    )
    async def test_refused_before_anything_is_sent(self, kwargs, message):
        sandbox = ScriptedSandbox(replied(COMMAND_OK))
        with pytest.raises(ValueError) as info:
            await run_workspace_command(sandbox, **kwargs)
        assert str(info.value) == message
        assert sandbox.executions == []

    async def test_uncopyable_argv_raises_the_copy_error(self):
        sandbox = ScriptedSandbox(replied(COMMAND_OK))
        with pytest.raises(TypeError):
            await run_workspace_command(sandbox, 5)
        with pytest.raises(TypeError):
            await run_workspace_command(sandbox, ["x"], env_allowlist=None)
        assert sandbox.executions == []

    async def test_unserialisable_env_raises_unchanged(self):
        sandbox = ScriptedSandbox(replied(COMMAND_OK))
        with pytest.raises(TypeError):
            await run_workspace_command(sandbox, ["x"], env={"A": b"bytes"})
        assert sandbox.executions == []


@async_tests
class TestChannelFailures:
    async def test_value_error_passes_unchanged(self):
        error = ValueError("backend refused")
        with pytest.raises(ValueError) as info:
            await run_workspace_command(ScriptedSandbox(error), ["x"])
        assert info.value is error

    @pytest.mark.parametrize(
        "error, message",
        [
            (RuntimeError("boom"), "sandbox command primitive failed: boom"),
            (RuntimeError(), "sandbox command primitive failed: "),
            (SandboxNotInitializedError(), "sandbox command primitive failed: Sandbox is not initialized"),
            (ConnectionResetError("gone"), "sandbox command primitive failed: gone"),
        ],
    )
    async def test_other_errors_get_the_prefix_and_the_cause(self, error, message):
        with pytest.raises(ValueError) as info:
            await run_workspace_command(ScriptedSandbox(error), ["x"])
        assert str(info.value) == message
        assert info.value.__cause__ is error

    async def test_write_prefix(self):
        error = RuntimeError("lost")
        with pytest.raises(ValueError) as info:
            await write_workspace_file(ScriptedSandbox(error), write_request())
        assert str(info.value) == "sandbox file-write primitive failed: lost"
        assert info.value.__cause__ is error

    def test_keyboard_interrupt_passes_and_starts_no_teardown(self):
        sandbox = ScriptedSandbox(KeyboardInterrupt())
        running = run_workspace_command(sandbox, ["x"])
        with pytest.raises(KeyboardInterrupt):
            running.send(None)
        assert sandbox.terminations == []

    @pytest.mark.parametrize(
        "result, message",
        [
            (ExecutionResult(status=ExecutionStatus.ERROR, error="kernel died"), "kernel died"),
            (ExecutionResult(status=ExecutionStatus.TIMEOUT), "sandbox did not execute the primitive"),
            (ExecutionResult(status=ExecutionStatus.SUCCESS, error="Traceback: x", stdout="{}\n"), "Traceback: x"),
            (ExecutionResult(status=ExecutionStatus.SUCCESS, stdout="hello\n"),
             "expected exactly one JSON primitive response from sandbox output"),
            (ExecutionResult(status=ExecutionStatus.SUCCESS, stdout='{"a": 1}\n{"b": 2}\n'),
             "expected exactly one JSON primitive response from sandbox output"),
            (ExecutionResult(status=ExecutionStatus.SUCCESS, stdout=' {"a": 1}\n'),
             "expected exactly one JSON primitive response from sandbox output"),
        ],
    )
    async def test_failed_runs_and_replies(self, result, message):
        with pytest.raises(ValueError) as info:
            await run_workspace_command(ScriptedSandbox(result), ["x"])
        assert str(info.value) == message
        assert info.value.__cause__ is None


class TestPrimitiveResponse:
    @pytest.mark.parametrize(
        "stdout",
        ['noise\n{"ok": true}\n', '{"ok": true}', 'a\r{"ok": true}\rb', 'x\u2028{"ok": true}\u2029y', '\n\n{"ok": true}\n'],
    )
    def test_the_one_reply_line_is_found(self, stdout):
        result = ExecutionResult(status=ExecutionStatus.SUCCESS, stdout=stdout)
        assert ci_primitives._primitive_response(result) == {"ok": True}

    def test_malformed_reply(self):
        result = ExecutionResult(status=ExecutionStatus.SUCCESS, stdout="{not json\n")
        with pytest.raises(ValueError) as info:
            ci_primitives._primitive_response(result)
        assert str(info.value) == "malformed JSON primitive response from sandbox"
        assert isinstance(info.value.__cause__, json.JSONDecodeError)


async def wait_until(predicate):
    for _ in range(1000):
        if predicate():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never became true")


@async_tests
class TestCancellation:
    """Real tasks and events; the teardown runs as a task of its own."""

    @staticmethod
    def blocked_channel():
        started = asyncio.Event()

        async def channel():
            started.set()
            await asyncio.Event().wait()

        return started, channel

    async def test_cancel_during_the_channel_terminates_once(self):
        started, channel = self.blocked_channel()
        sandbox = ScriptedSandbox(channel)
        task = asyncio.create_task(run_workspace_command(sandbox, ["sleep", "100"]))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert sandbox.terminations == [((), {})]

    async def test_failed_teardown_is_swallowed(self):
        started, channel = self.blocked_channel()

        async def failing():
            raise SandboxTerminateError("still alive", stage=Stage.TERMINATE)

        sandbox = ScriptedSandbox(channel, teardown=failing)
        task = asyncio.create_task(write_workspace_file(sandbox, write_request()))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert len(sandbox.terminations) == 1

    async def test_teardown_that_cannot_start_does_not_mask_the_cancellation(self):
        started, channel = self.blocked_channel()
        sandbox = ScriptedSandbox(channel)

        def broken_terminate():
            raise RuntimeError("no client")

        sandbox.terminate = broken_terminate
        task = asyncio.create_task(run_workspace_command(sandbox, ["x"]))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    async def test_second_cancellation_waits_for_the_teardown(self):
        started, channel = self.blocked_channel()
        teardown_started, release = asyncio.Event(), asyncio.Event()
        finished = []

        async def slow_teardown():
            teardown_started.set()
            await release.wait()
            finished.append(True)

        sandbox = ScriptedSandbox(channel, teardown=slow_teardown)
        task = asyncio.create_task(run_workspace_command(sandbox, ["x"]))
        await started.wait()
        task.cancel()
        await teardown_started.wait()
        task.cancel()
        for _ in range(20):
            await asyncio.sleep(0)
        assert not task.done()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert finished == [True] and len(sandbox.terminations) == 1

    async def test_third_cancellation_cancels_the_teardown(self):
        started, channel = self.blocked_channel()
        teardown_started = asyncio.Event()
        teardown_seen = []

        async def endless_teardown():
            teardown_started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                teardown_seen.append("cancelled")
                raise

        sandbox = ScriptedSandbox(channel, teardown=endless_teardown)
        task = asyncio.create_task(run_workspace_command(sandbox, ["x"]))
        await started.wait()
        task.cancel()
        await teardown_started.wait()
        task.cancel()
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert teardown_seen == ["cancelled"]

    async def test_cancellation_before_the_first_step_sends_nothing(self):
        sandbox = ScriptedSandbox(replied(COMMAND_OK))
        task = asyncio.create_task(run_workspace_command(sandbox, ["x"]))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert sandbox.executions == [] and sandbox.terminations == []

    async def test_teardown_helper_returns_none_after_a_failed_teardown(self):
        async def failing():
            raise RuntimeError("kill failed")

        sandbox = ScriptedSandbox(teardown=failing)
        assert await ci_primitives._terminate_after_cancellation(sandbox) is None
        assert sandbox.terminations == [((), {})]
