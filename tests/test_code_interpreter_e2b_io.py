"""The E2B sandbox at work: code runs, commands, lease renewal, downloads and uploads.

Runs on the recording e2b double, with the provider's answers scripted per test.
"""

import asyncio
import gc
import logging
import sys
import time
import types

import httpx
import pytest
from e2b import CommandResult
from e2b.exceptions import NotFoundException, SandboxException, TimeoutException
from e2b_code_interpreter import Execution, ExecutionError, Logs, OutputMessage
from e2b_support import API_KEY, records, run, span_named

import halvo_sandbox.code_interpreter.e2b as e2b_module
from halvo_sandbox import observability
from halvo_sandbox.code_interpreter.e2b import E2BSandbox
from halvo_sandbox.errors import SandboxNotInitializedError, Stage
from halvo_sandbox.models import ExecutionStatus, SandboxFile

pytest_plugins = ["e2b_fixtures"]


def with_sandbox(body, **options):
    """Runs `body(sandbox)` on a freshly created sandbox, terminated afterwards."""

    async def scenario():
        sandbox = await E2BSandbox.create(API_KEY, **options)
        try:
            return await body(sandbox)
        finally:
            await sandbox.terminate()

    return run(scenario())


def warnings_of(records):
    return [r.getMessage() for r in records(logging.WARNING)]


# ---- execute_code ----------------------------------------------------------------------


def _printer(text):
    return None


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, {"language": "python", "timeout": 30}),
        ({"timeout": 0}, {"language": "python", "timeout": 0}),
        ({"timeout": -5}, {"language": "python", "timeout": 0}),
        ({"timeout": 12.5}, {"language": "python", "timeout": 12.5}),
        ({"env": {}}, {"language": "python", "timeout": 30, "envs": {}}),
        ({"unknown_option": 1}, {"language": "python", "timeout": 30}),
    ],
)
def test_code_run_keywords(e2b_doubles, options, expected):
    result = with_sandbox(lambda sandbox: sandbox.execute_code("x = 1", **options))
    assert result.status == ExecutionStatus.SUCCESS
    (call,) = e2b_doubles.calls_of("run_code")
    assert call.args == ("x = 1",)
    assert call.kwargs == expected
    assert type(call.kwargs["timeout"]) is type(expected["timeout"])


def test_code_run_callbacks_and_the_sixth_position(e2b_doubles):
    async def body(sandbox):
        await sandbox.execute_code("a", on_stdout=_printer)
        await sandbox.execute_code("b", 10, None, None, {"A": "1"})  # the sixth positional parameter is env

    with_sandbox(body)
    first, second = e2b_doubles.calls_of("run_code")
    assert list(first.kwargs) == ["language", "timeout", "on_stdout"]
    assert second.kwargs == {"language": "python", "timeout": 10, "envs": {"A": "1"}}


def test_output_is_streamed_line_by_line_and_kept_whole(e2b_doubles):
    e2b_doubles.returns("run_code", Execution(logs=Logs(stdout=["one\n", "two\n\n", "x\r\n"], stderr=["warn\n"])))
    seen = {"out": [], "err": []}

    async def on_stderr(text):  # the provider awaits what a callback returns
        await asyncio.sleep(0)
        seen["err"].append(text)

    result = with_sandbox(
        lambda sandbox: sandbox.execute_code("print()", on_stdout=seen["out"].append, on_stderr=on_stderr)
    )
    assert seen == {"out": ["one", "two", "x\r"], "err": ["warn"]}
    # The chunks keep their own line breaks: the caller gets exactly what was printed.
    assert (result.stdout, result.stderr, result.text) == ("one\ntwo\n\nx\r\n", "warn\n", "one\ntwo\n\nx\r\n")
    assert (result.status, result.error, result.exit_code, result.code) == (ExecutionStatus.SUCCESS, "", 0, "print()")


def test_empty_output_messages_reach_the_callback_as_empty_text(e2b_doubles):
    def provider(code, **options):
        options["on_stdout"](OutputMessage(None))
        options["on_stdout"](OutputMessage(""))
        return Execution(logs=None)

    e2b_doubles.answer("run_code", provider)
    seen = []
    result = with_sandbox(lambda sandbox: sandbox.execute_code("pass", on_stdout=seen.append))
    assert seen == ["", ""]
    assert (result.stdout, result.stderr) == ("", "")


TRACEBACK = "Traceback (most recent call last):\n  File \"<cell>\", line 1"
ALL_EMPTY = types.SimpleNamespace(name=None, value="", traceback=None)


class Opaque:
    """An error object without name, value or traceback."""

    def __str__(self):
        return "opaque failure"


@pytest.mark.parametrize(
    "error, text",
    [
        (None, ""),
        (ExecutionError("ZeroDivisionError", "division by zero", TRACEBACK),
         TRACEBACK + "\nZeroDivisionError: division by zero"),
        (ExecutionError("ZeroDivisionError", "division by zero", ""), "ZeroDivisionError: division by zero"),
        (ExecutionError("KeyError", "", ""), "KeyError"),
        (ExecutionError("", "boom", ""), "boom"),
        (ExecutionError("ValueError", "bad:", ""), "ValueError: bad"),
        (ExecutionError("", "", "  only the traceback  \n"), "only the traceback"),
        (ALL_EMPTY, str(ALL_EMPTY)),
        (Opaque(), "opaque failure"),
    ],
)
def test_execution_error_text(error, text):
    assert E2BSandbox._format_execution_error(error) == text


def test_a_failing_code_run_reports_its_traceback(e2b_doubles, spans):
    error = ExecutionError("ZeroDivisionError", "division by zero", TRACEBACK)
    e2b_doubles.returns("run_code", Execution(logs=Logs(stdout=["before\n"]), error=error))
    result = with_sandbox(lambda sandbox: sandbox.execute_code("print('before'); 1/0"))
    assert result.status == ExecutionStatus.ERROR
    assert result.error == result.text == TRACEBACK + "\nZeroDivisionError: division by zero"
    assert (result.stdout, result.exit_code) == ("before\n", 1)
    assert span_named(spans, "halvo_sandbox.execute_code").attributes["halvo_sandbox.status"] == "error"


@pytest.mark.parametrize(
    "failure, status",
    [
        (TimeoutException("Execution timed out after 30 seconds"), "timeout"),
        (TimeoutError("a built-in time-out is not E2B's"), "error"),
        (SandboxException("sandbox went away"), "error"),
    ],
)
def test_provider_failures_become_results(e2b_doubles, spans, failure, status):
    e2b_doubles.slow("files.write", 0.1)
    e2b_doubles.fail("run_code", failure)
    result = with_sandbox(
        lambda sandbox: sandbox.execute_code("x", files=[SandboxFile(filename="f", data=b"")])
    )
    assert (result.status.value, result.error, result.stdout, result.stderr) == (status, str(failure), "", "")
    assert result.exit_code == 1
    assert result.duration_ms >= 100  # measured from before the upload
    assert span_named(spans, "halvo_sandbox.execute_code").attributes["halvo_sandbox.status"] == status


def test_unwired_handles_refuse_to_run():
    unwired = E2BSandbox()
    for call in (lambda: unwired.execute_code("1"), lambda: unwired.execute_command("ls"),
                 lambda: unwired.download_file("/f")):
        with pytest.raises(SandboxNotInitializedError, match="Sandbox is not initialized"):
            run(call())


def test_without_files_code_is_refused_but_commands_run(e2b_doubles):
    async def body(sandbox):
        files, sandbox.files = sandbox.files, None
        try:
            with pytest.raises(SandboxNotInitializedError):
                await sandbox.execute_code("1")
            return await sandbox.execute_command("true")
        finally:
            sandbox.files = files

    assert with_sandbox(body).status == ExecutionStatus.SUCCESS


@pytest.mark.parametrize("operation", ["run_code", "commands.run"])
def test_cancellation_passes_through_a_run(e2b_doubles, spans, operation):
    e2b_doubles.hang(operation)

    async def body(sandbox):
        call = sandbox.execute_code("x") if operation == "run_code" else sandbox.execute_command("x")
        task = asyncio.ensure_future(call)
        await e2b_doubles.wait_for_calls(operation)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with_sandbox(body)
    name = "halvo_sandbox.execute_code" if operation == "run_code" else "halvo_sandbox.execute_command"
    assert "halvo_sandbox.status" not in span_named(spans, name).attributes


# ---- execute_command -------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, {"timeout": 30}),
        ({"timeout": 0}, {"timeout": 0}),
        ({"timeout": 2.5, "env": {}}, {"timeout": 2.5, "envs": {}}),
        ({"env": {"A": "1"}}, {"timeout": 30, "envs": {"A": "1"}}),
    ],
)
def test_command_keywords(e2b_doubles, options, expected):
    with_sandbox(lambda sandbox: sandbox.execute_command("ls -l", **options))
    (call,) = e2b_doubles.calls_of("commands.run")
    assert (call.args, call.kwargs) == (("ls -l",), expected)


@pytest.mark.parametrize("raises_on_exit", [True, False], ids=["client-raises", "client-returns"])
@pytest.mark.parametrize(
    "stdout, stderr, exit_code, status, error",
    [
        ("out\n", "err\n", 2, "error", "err\n"),
        ("out\n", "warn\n", 0, "success", ""),
        ("", None, 1, "error", ""),  # no standard error at all
        (None, "", 1, "error", ""),
    ],
)
def test_command_outcomes(e2b_doubles, spans, raises_on_exit, stdout, stderr, exit_code, status, error):
    e2b_doubles.commands_raise_on_exit = raises_on_exit
    e2b_doubles.returns("commands.run", CommandResult(stdout=stdout, stderr=stderr, exit_code=exit_code))
    result = with_sandbox(lambda sandbox: sandbox.execute_command("make"))
    # A non-zero exit gives the same record whether the client raises or returns.
    observed = (result.status.value, result.error, result.stdout, result.stderr)
    assert observed == (status, error, stdout or "", stderr or "")
    assert result.exit_code == (0 if status == "success" else 1)
    assert result.code == "make" and result.duration_ms >= 0
    assert span_named(spans, "halvo_sandbox.execute_command").attributes["halvo_sandbox.status"] == status


@pytest.mark.parametrize(
    "failure, status",
    [(TimeoutException("Command timed out after 30 seconds"), "timeout"), (SandboxException("no shell"), "error")],
)
def test_command_failures_become_results(e2b_doubles, failure, status):
    e2b_doubles.fail("commands.run", failure)
    result = with_sandbox(lambda sandbox: sandbox.execute_command("make"))
    assert (result.status.value, result.error, result.stdout, result.exit_code) == (status, str(failure), "", 1)


# ---- set_timeout ---------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["async", "sync", "absent", "raises"])
def test_lease_renewal(e2b_doubles, records, mode):
    e2b_doubles.set_timeout_mode = "async" if mode == "raises" else mode
    if mode == "raises":
        e2b_doubles.fail("set_timeout", SandboxException("lease refused"))
    assert with_sandbox(lambda sandbox: sandbox.set_timeout(300)) is None
    calls = e2b_doubles.calls_of("set_timeout")
    assert [c.args for c in calls] == ([] if mode == "absent" else [(300,)])
    expected = ["Failed to set sandbox timeout to 300s: lease refused"] if mode == "raises" else []
    assert warnings_of(records) == expected


def test_lease_renewal_without_a_handle(e2b_doubles, records):
    assert run(E2BSandbox().set_timeout(300)) is None
    assert e2b_doubles.calls == [] and records() == []


# ---- download ------------------------------------------------------------------------------

CONTENT = bytes(range(256)) * 4


class RecordingClient(httpx.AsyncClient):
    timeouts = []

    def __init__(self, **options):
        RecordingClient.timeouts.append(options.get("timeout"))
        super().__init__(**options)


@pytest.fixture
def http_clients(monkeypatch):
    RecordingClient.timeouts = []
    monkeypatch.setattr(httpx, "AsyncClient", RecordingClient)
    return RecordingClient.timeouts


async def _stored(sandbox, path="/files/x.bin", data=CONTENT):
    await sandbox.files.write(path, data)


def _fallback_timeouts(e2b_doubles):
    return [c.kwargs["request_timeout"] for c in e2b_doubles.calls_of("files.read")]


def test_download_through_the_signed_url(e2b_doubles, http_clients, spans):
    async def body(sandbox):
        await _stored(sandbox)
        return await sandbox.download_file("/files/x.bin", timeout=None)

    content = with_sandbox(body)
    assert content == CONTENT and type(content) is bytes
    assert http_clients == [15.0]  # half of the default 30-second budget
    assert _fallback_timeouts(e2b_doubles) == []
    assert e2b_doubles.calls_of("download_url")[0].args == ("/files/x.bin",)
    attributes = span_named(spans, "halvo_sandbox.file.download").attributes
    assert (attributes["halvo_sandbox.file_path"], attributes["halvo_sandbox.status"]) == ("/files/x.bin", "success")


@pytest.mark.parametrize(
    "case, timeout, client_timeouts, fallback, warning",
    [
        ("404", 0, [None], (0, 0), "URL download for /files/x.bin returned status 404"),
        # The fallback gets the wall-clock remainder, not the other half: more than
        # half when the URL answers at once, less than the budget minus the delay otherwise.
        ("404-quick", 2.0, [1.0], (1.0, 2.0), "URL download for /files/x.bin returned status 404"),
        ("404-slow", 2.0, [1.0], (0.0, 1.5), "URL download for /files/x.bin returned status 404"),
        ("absent", 1.0, [], (0.95, 1.0), None),
        ("raises", 1.0, [], (0.9, 1.0), "URL download failed for /files/x.bin: no link for you"),
    ],
)
def test_download_falls_back_to_the_filesystem_within_one_budget(
    e2b_doubles, http_clients, records, case, timeout, client_timeouts, fallback, warning
):
    if case.startswith("404"):
        e2b_doubles.file_server.respond(status=404, delay=0.5 if case == "404-slow" else 0.0)
    elif case == "absent":
        e2b_doubles.download_url_mode = "absent"
    else:
        e2b_doubles.fail("download_url", SandboxException("no link for you"))

    async def body(sandbox):
        await _stored(sandbox)
        return await sandbox.download_file("/files/x.bin", timeout=timeout)

    assert with_sandbox(body) == CONTENT
    assert http_clients == client_timeouts
    (request_timeout,) = _fallback_timeouts(e2b_doubles)
    assert fallback[0] <= request_timeout <= fallback[1]
    assert e2b_doubles.calls_of("files.read")[0].kwargs["format"] == "bytes"
    assert warnings_of(records) == ([warning] if warning else [])


@pytest.mark.parametrize("form", ["sync", "async"])
def test_download_url_as_text_or_awaitable_and_an_empty_file(e2b_doubles, form):
    e2b_doubles.download_url_mode = form

    async def body(sandbox):
        await _stored(sandbox, data=b"")
        return await sandbox.download_file("/files/x.bin")

    assert with_sandbox(body) == b""  # an empty body is content: no fallback
    assert _fallback_timeouts(e2b_doubles) == []


class JumpingClock:
    """A `time` module whose monotonic clock leaps past any budget after its first reading."""

    def __init__(self):
        self.readings = iter([0.0])

    def monotonic(self):
        return next(self.readings, 1000.0)

    def time(self):
        return time.time()


async def _slow_read(*args, **kwargs):
    await asyncio.sleep(10)


@pytest.mark.parametrize(
    "case, status",
    [
        ("budget-spent-before-fallback", "timeout"),
        ("budget-expires-during-fallback", "timeout"),
        ("read-raises-http-timeout", "timeout"),
        ("read-raises", "error"),
        ("file-missing", "error"),
    ],
)
def test_failed_downloads_return_none_with_their_status(e2b_doubles, monkeypatch, records, spans, case, status):
    e2b_doubles.download_url_mode = "absent"
    if case == "budget-spent-before-fallback":
        e2b_doubles.download_url_mode = "sync"
        e2b_doubles.file_server.respond(status=404)
        monkeypatch.setattr(e2b_module, "time", JumpingClock())
    elif case == "budget-expires-during-fallback":
        e2b_doubles.answer("files.read", _slow_read)
    elif case == "read-raises-http-timeout":
        e2b_doubles.fail("files.read", httpx.ReadTimeout("read timed out"))
    elif case == "read-raises":
        e2b_doubles.fail("files.read", SandboxException("broken pipe"))

    async def body(sandbox):
        if case != "file-missing":
            await _stored(sandbox)
        return await sandbox.download_file("/files/x.bin", timeout=0.3)

    assert with_sandbox(body) is None
    assert span_named(spans, "halvo_sandbox.file.download").attributes["halvo_sandbox.status"] == status
    warned = [r for r in records(logging.WARNING) if r.getMessage().startswith(("Download of", "Failed to download"))]
    assert len(warned) == 1
    if status == "timeout":
        assert warned[0].getMessage() == "Download of /files/x.bin exceeded timeout of 0.3 seconds"
        assert warned[0].error_code is Stage.DOWNLOAD
    else:
        assert warned[0].getMessage().startswith("Failed to download file /files/x.bin: ")
        assert not hasattr(warned[0], "error_code")
    if case == "budget-spent-before-fallback":
        assert _fallback_timeouts(e2b_doubles) == []  # never handed on as 0, E2B's "no limit"


def test_a_cancelled_download_propagates_without_a_warning(e2b_doubles, records, spans):
    e2b_doubles.download_url_mode = "absent"
    e2b_doubles.hang("files.read")

    async def body(sandbox):
        task = asyncio.ensure_future(sandbox.download_file("/files/x.bin"))
        await e2b_doubles.wait_for_calls("files.read")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with_sandbox(body)
    assert warnings_of(records) == []
    assert "halvo_sandbox.status" not in span_named(spans, "halvo_sandbox.file.download").attributes


def test_download_needs_the_filesystem(e2b_doubles, spans):
    async def body(sandbox):
        files, sandbox.files = sandbox.files, None
        try:
            with pytest.raises(SandboxNotInitializedError):
                await sandbox.download_file("/files/x.bin")
        finally:
            sandbox.files = files

    with_sandbox(body)
    assert dict(span_named(spans, "halvo_sandbox.file.download").attributes) == {"halvo_sandbox.backend": "e2b"}


# ---- upload ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "upload_dir, filename, path",
    [(None, "tools/x.py", "/files/tools/x.py"), ("/data/", "x.txt", "/data/x.txt"), ("", "x.txt", "x.txt")],
)
def test_upload_paths(e2b_doubles, upload_dir, filename, path):
    files = [SandboxFile(filename=filename, data=b"payload")]
    with_sandbox(lambda sandbox: sandbox.execute_code("run", files=files, upload_dir=upload_dir))
    assert [c.args for c in e2b_doubles.calls_of("files.write")] == [(path, b"payload")]


def test_a_failed_upload_is_skipped_and_the_code_still_runs(e2b_doubles, records):
    e2b_doubles.fail("files.write", SandboxException("disk full"), when=lambda call: call.args[0].endswith("b.txt"))
    files = [SandboxFile(filename=name, data=name.encode()) for name in ("a.txt", "b.txt", "c.txt")]

    async def body(sandbox):
        result = await sandbox.execute_code("run", files=files)
        stored = [await sandbox.files.exists(f"/files/{name}") for name in ("a.txt", "b.txt", "c.txt")]
        return result, stored

    result, stored = with_sandbox(body)
    assert result.status == ExecutionStatus.SUCCESS and stored == [True, False, True]
    assert warnings_of(records) == ["Failed to upload file b.txt: disk full"]


def test_upload_names_that_would_leave_the_upload_directory_are_refused(e2b_doubles, records):
    unsafe = ["../escape.txt", "tools/../../escape.txt", "nul\0.txt"]
    files = [SandboxFile(filename=name, data=b"x") for name in ["ok.txt", *unsafe]]
    result = with_sandbox(lambda sandbox: sandbox.execute_code("run", files=files))
    assert result.status == ExecutionStatus.SUCCESS
    assert [c.args[0] for c in e2b_doubles.calls_of("files.write")] == ["/files/ok.txt"]
    warned = warnings_of(records)
    assert len(warned) == len(unsafe)
    for name, message in zip(unsafe, warned):
        assert message.startswith(f"Failed to upload file {name}: ")
    assert len(e2b_doubles.calls_of("run_code")) == 1


def test_upload_failure_of_a_missing_sandbox_is_logged_per_file(e2b_doubles, records):
    e2b_doubles.fail("files.write", NotFoundException("sandbox is gone"), times=None)
    files = [SandboxFile(filename="a", data=b""), SandboxFile(filename="b", data=b"")]
    with_sandbox(lambda sandbox: sandbox.execute_code("run", files=files))
    assert warnings_of(records) == [f"Failed to upload file {name}: sandbox is gone" for name in "ab"]


# ---- references ------------------------------------------------------------------------------


def test_repeated_operations_hold_on_to_nothing(e2b_doubles, monkeypatch):
    e2b_doubles.download_url_mode = "absent"  # the file server's own threads are no concern here
    # Span exporters that tests installed keep every finished span; the tracing path is not ours.
    monkeypatch.setattr(observability, "_TRACING_AVAILABLE", False)

    async def operations(sandbox):
        await sandbox.execute_code("x", files=[SandboxFile(filename="a", data=b"1")], on_stdout=_printer, env={})
        e2b_doubles.returns("run_code", Execution(error=ExecutionError("E", "v", "tb")))
        await sandbox.execute_code("y")
        e2b_doubles.fail("commands.run", TimeoutException("slow"))
        await sandbox.execute_command("ls")
        e2b_doubles.returns("commands.run", CommandResult(stdout="o", stderr="e", exit_code=2))
        await sandbox.execute_command("ls")
        await sandbox.download_file("/files/a")
        await sandbox.download_file("/files/missing")
        e2b_doubles.fail("set_timeout", SandboxException("no"))
        await sandbox.set_timeout(60)
        e2b_doubles.script.calls.clear()
        await asyncio.sleep(0)  # lets the loop drop the cancelled download timers

    async def growth(sandbox, rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            await operations(sandbox)
        gc.collect()
        return sys.getallocatedblocks() - before

    async def body(sandbox):
        # Caches fill in the first rounds; a leak, even of one block per round,
        # shows in every later window, where the noise of warming up has gone.
        await growth(sandbox, 150)
        return min([await growth(sandbox, 300), await growth(sandbox, 300)])

    logging.disable(logging.CRITICAL)  # log records would be kept by the capture
    try:
        grown = with_sandbox(body)
    finally:
        logging.disable(logging.NOTSET)
    assert grown < 150, f"{grown} more memory blocks after 300 rounds"
