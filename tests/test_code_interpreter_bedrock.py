"""BedrockAgentCoreSandbox against the recording aioboto3 double: construction,
the lazy session, code and command runs, the response-stream parsing, files,
teardown, spans and log records."""

import asyncio
import inspect
import logging
import subprocess
import sys
import time
from datetime import timedelta

import pytest
from aioboto3 import output_event
from e2b_support import run, span_named

import halvo_sandbox.constants as constants
from halvo_sandbox.code_interpreter.base import CodeInterpreterSandbox
from halvo_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
from halvo_sandbox.errors import SandboxExecutionError, SandboxNotInitializedError, SandboxStartError, Stage
from halvo_sandbox.models import ExecutionStatus, SandboxFile

pytest_plugins = ["aioboto3_fixtures"]

LOGGER = "halvo_sandbox.code_interpreter.bedrock"
CI_ID = "aws.codeinterpreter.v1"
CREDENTIAL_ERROR = (
    "aws_access_key_id and aws_secret_access_key must be supplied together; "
    "aws_session_token is valid only with that pair"
)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)

    def of(level=None):
        return [r for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]

    return of


async def started(agentcore, **options):
    sandbox = BedrockAgentCoreSandbox(**options)
    await sandbox.execute_code("pass")
    return sandbox


def state(sandbox):
    return (sandbox._is_started, sandbox._client, sandbox._client_context, sandbox._session_id)


NOT_STARTED = (False, None, None, None)


# --------------------------------------------------------------------------- module


class TestModule:
    def test_import_guard_names_the_extra_and_chains_the_cause(self):
        probe = (
            "import sys; sys.modules['aioboto3'] = None\n"
            "try:\n"
            "    import halvo_sandbox.code_interpreter.bedrock\n"
            "except ImportError as e:\n"
            "    print(e); print(type(e.__cause__).__name__)\n"
        )
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
        assert done.stdout.splitlines() == [
            "The aioboto3 package is required. Install it with: pip install 'halvo-sandbox[bedrock]'",
            "ModuleNotFoundError",
        ]

    def test_not_re_exported(self):
        import halvo_sandbox.code_interpreter as package

        assert not hasattr(package, "BedrockAgentCoreSandbox")

    @pytest.mark.parametrize(
        "member, text",
        [
            (
                "__init__",
                "(self, region: str = 'us-east-1', aws_access_key_id: str | None = None, "
                "aws_secret_access_key: str | None = None, aws_session_token: str | None = None, "
                "language: str = 'python', session_timeout: int | None = None, sandbox_timeout: int | None = None, "
                "aioboto3_session_kwargs: dict[str, typing.Any] | None = None, "
                "additional_packages: list[str] | None = None) -> None",
            ),
            ("execute_command", "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None)"),
            ("download_file", "(self, file_path: str, *, timeout: float = 30)"),
            ("terminate", "(self, *, timeout: float = 10)"),
            ("_upload_files", "(self, files: list[halvo_sandbox.models.SandboxFile], upload_dir: str | None = None)"),
        ],
    )
    def test_signatures(self, member, text):
        shown = str(inspect.signature(getattr(BedrockAgentCoreSandbox, member)))
        assert shown.replace("<Language.PYTHON: 'python'>", "'python'").startswith(text)

    def test_execute_code_parameters(self):
        parameters = inspect.signature(BedrockAgentCoreSandbox.execute_code).parameters
        assert list(parameters) == ["self", "code", "timeout", "files", "upload_dir", "on_stdout", "on_stderr", "kwargs"]

    def test_annotations_and_class_shape(self):
        assert list(BedrockAgentCoreSandbox.__annotations__) == [
            "region", "aioboto3_session", "session_timeout", "_client", "_client_context", "_session_id", "_is_started",
        ]
        assert BedrockAgentCoreSandbox.__bases__ == (CodeInterpreterSandbox,)
        assert not hasattr(sys.modules[LOGGER], "__all__")

    def test_defaults_are_bound_when_the_class_is_made(self, monkeypatch):
        monkeypatch.setattr(constants, "DEFAULT_DOWNLOAD_TIMEOUT", 99)
        monkeypatch.setattr(constants, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 99)
        assert inspect.signature(BedrockAgentCoreSandbox.download_file).parameters["timeout"].default == 30
        assert inspect.signature(BedrockAgentCoreSandbox.terminate).parameters["timeout"].default == 10

    def test_keyword_only_time_outs(self, agentcore):
        sandbox = BedrockAgentCoreSandbox()
        for call in (
            lambda: sandbox.execute_command("ls", None, 1),
            lambda: sandbox.download_file("x", 1),
            lambda: sandbox.terminate(1),
        ):
            with pytest.raises(TypeError):
                run(call())

    def test_small_members(self, agentcore):
        sandbox = BedrockAgentCoreSandbox()
        assert sandbox.reset_transport() is None
        with pytest.raises(AttributeError):
            sandbox.sandbox_id = "x"
        assert run(BedrockAgentCoreSandbox._close_stream({})) is None


# --------------------------------------------------------------------------- construction


class TestConstruction:
    def test_positional_arguments_and_session_keywords(self, agentcore, records):
        extra = {"region_name": "eu-west-1", "profile_name": "dev"}
        sandbox = BedrockAgentCoreSandbox("us-west-2", "id", "secret", "token", "PYTHON", 120, None, extra, ["x"])
        assert agentcore.calls_of("session") == [
            {
                "region_name": "us-west-2",
                "profile_name": "dev",
                "aws_access_key_id": "id",
                "aws_secret_access_key": "secret",
                "aws_session_token": "token",
            }
        ]
        assert extra == {"region_name": "eu-west-1", "profile_name": "dev"}
        assert (sandbox.language, sandbox.region, sandbox.session_timeout) == ("PYTHON", "us-west-2", 120)
        assert sandbox.additional_packages == ["x"]
        assert state(sandbox) == NOT_STARTED and sandbox.sandbox_id is None
        assert [c for c, _ in agentcore.calls] == ["session"]
        infos = [r.getMessage() for r in records(logging.INFO)]
        assert infos == ["BedrockAgentCoreSandbox initialized in region us-west-2 (lazy start)"]
        assert not any("secret" in r.getMessage() or "token" in r.getMessage() for r in records())

    def test_defaults(self, agentcore):
        sandbox = BedrockAgentCoreSandbox()
        assert agentcore.calls_of("session") == [{"region_name": "us-east-1"}]
        assert (sandbox.session_timeout, sandbox.additional_packages, sandbox.language) == (600, [], "python")

    def test_unknown_keyword_is_refused(self, agentcore):
        with pytest.raises(TypeError):
            BedrockAgentCoreSandbox(timeout=5)

    def test_other_language_is_refused_first(self, agentcore):
        with pytest.raises(ValueError, match=r"^Bedrock AgentCore only supports Python, got: Ruby$"):
            BedrockAgentCoreSandbox(language="Ruby", sandbox_timeout=0, aws_access_key_id="x")

    @pytest.mark.parametrize(
        "options, lifetime",
        [
            ({"sandbox_timeout": 900}, 900),
            ({"session_timeout": 120}, 120),
            ({"sandbox_timeout": 900, "session_timeout": 120}, 900),
            ({}, 600),
            ({"sandbox_timeout": 90.9}, 90),
            ({"sandbox_timeout": timedelta(minutes=15)}, 900),
        ],
    )
    def test_lifetime(self, agentcore, options, lifetime):
        assert BedrockAgentCoreSandbox(**options).session_timeout == lifetime

    @pytest.mark.parametrize("bad", [0, -5, 0.5, True, "60"])
    def test_bad_lifetime(self, agentcore, bad):
        with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds, got "):
            BedrockAgentCoreSandbox(sandbox_timeout=bad)

    @pytest.mark.parametrize(
        "credentials, ok",
        [
            ({"aws_access_key_id": "id"}, False),
            ({"aws_secret_access_key": "s"}, False),
            ({"aws_session_token": "t"}, False),
            ({"aws_access_key_id": "id", "aws_session_token": "t"}, False),
            ({"aws_access_key_id": "id", "aws_secret_access_key": "s", "aws_session_token": "t"}, True),
            ({"aws_access_key_id": "", "aws_secret_access_key": ""}, True),
            ({}, True),
        ],
    )
    def test_credentials_come_as_a_pair(self, agentcore, credentials, ok):
        if ok:
            BedrockAgentCoreSandbox(**credentials)
            assert agentcore.calls_of("session") == [{"region_name": "us-east-1", **credentials}]
        else:
            with pytest.raises(ValueError) as caught:
                BedrockAgentCoreSandbox(**credentials)
            assert str(caught.value) == CREDENTIAL_ERROR
            assert agentcore.calls_of("session") == []

    @pytest.mark.parametrize(
        "packages, lifetime, warned", [(["pydantic"], 60, True), (["pydantic"], 299, True), (["pydantic"], 300, False),
                                       ([], 60, False)]
    )
    def test_install_budget_warning(self, agentcore, records, packages, lifetime, warned):
        BedrockAgentCoreSandbox(sandbox_timeout=lifetime, additional_packages=packages)
        warnings = [r.getMessage() for r in records(logging.WARNING)]
        expected = (
            f"sandbox_timeout={lifetime}s is below the 300s install budget, so installing ['pydantic'] may outlive "
            "the session. Pass sandbox_timeout=600 or higher when using additional_packages."
        )
        assert warnings == ([expected] if warned else [])

    def test_set_timeout_changes_nothing(self, agentcore, records):
        sandbox = BedrockAgentCoreSandbox(sandbox_timeout=400)
        assert run(sandbox.set_timeout(120)) is None
        assert sandbox.session_timeout == 400 and sandbox.sandbox_id is None
        assert [r.getMessage() for r in records(logging.WARNING)] == [
            "set_timeout(120) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead."
        ]
        assert agentcore.calls_of("start") == []


# --------------------------------------------------------------------------- session


class TestSession:
    def test_lazy_start_then_reuse(self, agentcore, records, spans):
        async def scenario():
            sandbox = BedrockAgentCoreSandbox(sandbox_timeout=700)
            assert agentcore.calls_of("client") == []
            before = int(time.time())
            await sandbox.execute_code("1")
            after = int(time.time())
            await sandbox.execute_command("true")
            starts = agentcore.calls_of("start")
            sid = sandbox.sandbox_id
            await sandbox.terminate()
            return sandbox, starts, before, after, sid

        sandbox, starts, before, after, sid = run(scenario())
        assert agentcore.calls_of("client") == [{"service_name": "bedrock-agentcore"}]
        assert len(starts) == 1 and list(starts[0]) == ["codeInterpreterIdentifier", "name", "sessionTimeoutSeconds"]
        name = starts[0]["name"]
        assert name.startswith("bedrock-sandbox-") and before <= int(name.removeprefix("bedrock-sandbox-")) <= after
        assert (starts[0]["codeInterpreterIdentifier"], starts[0]["sessionTimeoutSeconds"]) == (CI_ID, 700)
        assert agentcore.calls_of("stop") == [{"codeInterpreterIdentifier": CI_ID, "sessionId": sid}]
        assert agentcore.contexts[0].exited and state(sandbox) == NOT_STARTED
        infos = [r.getMessage() for r in records(logging.INFO)]
        assert f"Started Bedrock session {sid} with 700s timeout" in infos
        assert f"Stopped Bedrock session {sid}" in infos
        create = span_named(spans, "halvo_sandbox.sandbox.create")
        assert create.attributes["halvo_sandbox.backend"] == "bedrock"
        assert create.attributes["halvo_sandbox.sandbox_id"] == sid

    def test_restart_after_terminate_installs_again(self, agentcore):
        async def scenario():
            sandbox = BedrockAgentCoreSandbox(additional_packages=["pandas"])
            await sandbox.execute_code("1")
            first = sandbox.sandbox_id
            await sandbox.terminate()
            await sandbox.execute_code("2")
            second = sandbox.sandbox_id
            await sandbox.terminate()
            return first, second

        first, second = run(scenario())
        assert first != second and len(agentcore.contexts) == 2
        installs = [c for c in agentcore.invocations("executeCode") if "pandas" in c["arguments"]["code"]]
        assert len(installs) == 2

    @pytest.mark.parametrize(
        "step, error, exits, text",
        [
            ("start", RuntimeError("AccessDenied"), True, "AccessDenied"),
            ("enter", RuntimeError("no endpoint"), True, "no endpoint"),
            ("client", RuntimeError("bad config"), False, "bad config"),
        ],
    )
    def test_failed_start(self, agentcore, records, step, error, exits, text):
        agentcore.fail(step, error)
        sandbox = BedrockAgentCoreSandbox()
        with pytest.raises(SandboxStartError) as caught:
            run(sandbox.execute_code("1"))
        assert str(caught.value) == f"Failed to start Bedrock session: {text}"
        assert caught.value.stage is Stage.SESSION_START and caught.value.__cause__ is error
        assert state(sandbox) == NOT_STARTED and agentcore.calls_of("stop") == []
        assert [c["exc_info"] for c in agentcore.calls_of("exit")] == ([(None, None, None)] if exits else [])
        (record,) = records(logging.ERROR)
        assert record.getMessage() == f"Failed to start Bedrock session: {text}"
        assert record.error_code == Stage.SESSION_START and record.exc_info[1] is error
        run(sandbox.execute_code("1"))  # the next execution tries afresh
        assert sandbox.sandbox_id is not None
        run(sandbox.terminate())

    def test_start_response_without_session_id(self, agentcore):
        agentcore.respond("start", {"other": 1})
        with pytest.raises(SandboxStartError, match=r"Failed to start Bedrock session: 'sessionId'"):
            run(BedrockAgentCoreSandbox().execute_code("1"))
        assert len(agentcore.calls_of("exit")) == 1

    def test_cancelled_start_tears_down_and_reraises(self, agentcore, records):
        agentcore.hang("start")
        sandbox = BedrockAgentCoreSandbox()

        async def scenario():
            task = asyncio.ensure_future(sandbox.execute_code("1"))
            await agentcore.wait_for_calls("start")
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())
        assert records(logging.ERROR) == [] and state(sandbox) == NOT_STARTED
        assert len(agentcore.calls_of("exit")) == 1

    def test_failed_install_stops_the_session(self, agentcore):
        agentcore.respond("executeCode", [output_event("", "ERROR: no such package\nDistributionNotFound: x", is_error=True)])
        sandbox = BedrockAgentCoreSandbox(additional_packages=["nothere"])
        with pytest.raises(SandboxExecutionError) as caught:
            run(sandbox.execute_code("1"))
        assert caught.value.stage is Stage.PACKAGE_INSTALL
        assert len(agentcore.calls_of("stop")) == 1 and state(sandbox) == NOT_STARTED


class TestTerminate:
    def test_never_started_returns_at_once(self, agentcore, records):
        sandbox = BedrockAgentCoreSandbox()
        records_before = len(records())
        run(sandbox.terminate())
        run(sandbox.terminate())
        assert len(records()) == records_before and [c for c, _ in agentcore.calls] == ["session"]

    @pytest.mark.parametrize("timeout", [0, -1])
    def test_time_out_must_be_positive(self, agentcore, timeout):
        with pytest.raises(ValueError, match="^`timeout` must be positive$"):
            run(BedrockAgentCoreSandbox().terminate(timeout=timeout))
        sandbox = run(started(agentcore))
        with pytest.raises(ValueError, match="^`timeout` must be positive$"):
            run(sandbox.terminate(timeout=timeout))
        assert sandbox._is_started
        run(sandbox.terminate())

    @pytest.mark.parametrize("how", ["fails", "slow"])
    def test_failed_stop_is_logged_and_state_reset(self, agentcore, records, how):
        sandbox = run(started(agentcore))
        if how == "fails":
            agentcore.fail("stop", RuntimeError("ThrottlingException"))
        else:
            agentcore.slow("stop", 5)
        run(sandbox.terminate(timeout=0.05))
        assert state(sandbox) == NOT_STARTED and agentcore.contexts[0].exited
        (record,) = records(logging.WARNING)
        assert record.getMessage() == ("Error stopping session: ThrottlingException" if how == "fails"
                                       else "Error stopping session: ")
        assert record.error_code == Stage.TERMINATE

    def test_failed_context_exit_is_logged(self, agentcore, records):
        sandbox = run(started(agentcore))
        agentcore.fail("exit", RuntimeError("socket closed"))
        run(sandbox.terminate())
        assert state(sandbox) == NOT_STARTED
        assert [r.getMessage() for r in records(logging.WARNING)] == ["Error closing client context: socket closed"]

    def test_cancelled_stop_still_resets(self, agentcore):
        sandbox = run(started(agentcore))
        agentcore.hang("stop")

        async def scenario():
            task = asyncio.ensure_future(sandbox.terminate())
            await agentcore.wait_for_calls("stop")
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())
        assert state(sandbox) == NOT_STARTED and agentcore.contexts[0].exited


# --------------------------------------------------------------------------- code execution

TRACEBACK = 'Traceback (most recent call last):\n  File "<cell>", line 1\nZeroDivisionError: division by zero\n'


@pytest.mark.parametrize(
    "events, status, stdout, stderr, error",
    [
        ([output_event("1\n")], ExecutionStatus.SUCCESS, "1\n", "", ""),
        ([output_event("", TRACEBACK, is_error=True)], ExecutionStatus.ERROR, "", TRACEBACK,
         "ZeroDivisionError: division by zero"),
        ([output_event("", "ERROR: capitals only\n", is_error=True)], ExecutionStatus.ERROR, "", "ERROR: capitals only\n",
         "Execution failed"),
        ([output_event("a", "ValueError: first", is_error=True), output_event("b", "plain", is_error=True)],
         ExecutionStatus.ERROR, "b", "plain", "ValueError: first"),
        ([{"other": 1}, {"result": {"isError": True}}, output_event("ok")], ExecutionStatus.SUCCESS, "ok", "", ""),
        # A flagged run without standard error is still a failure.
        ([output_event("out", "", is_error=True)], ExecutionStatus.ERROR, "out", "", "Execution failed"),
        ([output_event("x", "y"), RuntimeError("stream broke")], ExecutionStatus.ERROR, "x", "y", "stream broke"),
        ([output_event("x"), "not a mapping"], ExecutionStatus.ERROR, "x", "",
         "'str' object has no attribute 'get'"),
    ],
)
def test_response_parsing(agentcore, events, status, stdout, stderr, error):
    sandbox = run(started(agentcore))
    agentcore.respond("executeCode", events)
    result = run(sandbox.execute_code("code"))
    assert (result.status, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    assert result.text == (error or stdout) and result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1)
    run(sandbox.terminate())


class TestExecuteCode:
    def test_request_span_and_ignored_extras(self, agentcore, spans):
        called = []

        async def scenario():
            sandbox = BedrockAgentCoreSandbox(language="PYTHON")
            result = await sandbox.execute_code("print(1)", None, None, None, called.append, called.append, extra=1)
            await sandbox.terminate()
            return result, sandbox

        result, _ = run(scenario())
        (request,) = [c for c in agentcore.invocations("executeCode")]
        assert list(request) == ["codeInterpreterIdentifier", "sessionId", "name", "arguments"]
        assert request["arguments"] == {"language": "PYTHON", "code": "print(1)"}
        assert result.status is ExecutionStatus.SUCCESS and called == []
        span = span_named(spans, "halvo_sandbox.execute_code")
        assert span.attributes["halvo_sandbox.backend"] == "bedrock"
        assert span.attributes["halvo_sandbox.status"] == "success"
        assert span.attributes["halvo_sandbox.sandbox_id"] == request["sessionId"]

    @pytest.mark.parametrize("timeout, shown", [(0.2, "0.2"), (None, None)])
    def test_time_out(self, agentcore, records, timeout, shown, monkeypatch):
        sandbox = run(started(agentcore))
        agentcore.slow("executeCode", 0.5)
        if timeout is None:
            # None resolves through the module's resolver (30 s there); shorten it.
            monkeypatch.setattr(sys.modules[LOGGER], "resolve_timeout", lambda value: 0.2 if value is None else value)
            shown = "0.2"
        result = run(sandbox.execute_code("slow", timeout))
        assert result.status is ExecutionStatus.TIMEOUT and result.code == "slow"
        assert result.error == f"Execution exceeded timeout of {shown} seconds"
        assert [r.getMessage() for r in records(logging.WARNING)] == [f"Code execution exceeded timeout of {shown}s"]
        assert sandbox._is_started  # the session survives
        run(sandbox.terminate())

    def test_unbounded_invoke(self, agentcore):
        sandbox = run(started(agentcore))
        agentcore.slow("executeCode", 0.1)
        assert run(sandbox.execute_code("x", 0)).status is ExecutionStatus.SUCCESS
        run(sandbox.terminate())

    def test_service_error_and_missing_stream(self, agentcore, records):
        sandbox = run(started(agentcore))
        agentcore.fail("executeCode", RuntimeError("ValidationException: bad"))
        failed = run(sandbox.execute_code("x"))
        agentcore.respond("executeCode", {"no": "stream"})
        missing = run(sandbox.execute_code("y"))
        run(sandbox.terminate())
        assert (failed.status, failed.error, failed.stdout) == (ExecutionStatus.ERROR, "ValidationException: bad", "")
        assert (missing.status, missing.error) == (ExecutionStatus.ERROR, "'stream'")
        assert [r.getMessage() for r in records(logging.ERROR)] == [
            "Code execution failed: ValidationException: bad",
            "Error parsing execution response: 'stream'",
        ]

    def test_duration_leaves_out_the_start(self, agentcore):
        agentcore.slow("start", 0.3)
        sandbox = BedrockAgentCoreSandbox()
        result = run(sandbox.execute_code("x"))
        assert result.duration_ms < 250
        run(sandbox.terminate())

    def test_cancellation_passes_and_keeps_the_session(self, agentcore):
        sandbox = run(started(agentcore))
        agentcore.hang("executeCode")

        async def scenario():
            task = asyncio.ensure_future(sandbox.execute_code("x"))
            await agentcore.wait_for_calls("invoke", 2)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())
        assert sandbox._is_started
        run(sandbox.terminate())


class TestExecuteCommand:
    @pytest.mark.parametrize(
        "env, head",
        [
            (None, ""),
            ({}, ""),
            ({"A": "1", "B": "x y"}, "import os\nos.environ['A'] = '1'\nos.environ['B'] = 'x y'\n"),
            ({"Q": "it's \"q\"\n"}, "import os\nos.environ['Q'] = 'it\\'s \"q\"\\n'\n"),
        ],
    )
    def test_program(self, agentcore, env, head):
        sandbox = run(started(agentcore))
        result = run(sandbox.execute_command("echo 'hi' && ls; x", env=env, timeout=0.5))
        program = (
            head + "import subprocess\n"
            "_r = subprocess.run(\"echo 'hi' && ls; x\", shell=True, capture_output=True, text=True)\n"
            "print(_r.stdout, end='')\n"
            "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n"
        )
        assert agentcore.invocations("executeCode")[-1]["arguments"]["code"] == program
        assert result.code == program
        run(sandbox.terminate())

    def test_time_out_and_span(self, agentcore, spans):
        sandbox = run(started(agentcore))
        agentcore.slow("executeCode", 0.3)
        result = run(sandbox.execute_command("sleep 1", timeout=0.05))
        run(sandbox.terminate())
        assert result.status is ExecutionStatus.TIMEOUT and result.exit_code == 1
        span = span_named(spans, "halvo_sandbox.execute_command")
        assert (span.attributes["halvo_sandbox.backend"], span.attributes["halvo_sandbox.status"]) == ("bedrock", "timeout")

    def test_env_without_items_fails_before_sending(self, agentcore):
        sandbox = BedrockAgentCoreSandbox()
        with pytest.raises(AttributeError):
            run(sandbox.execute_command("ls", env=["A"]))
        assert agentcore.calls_of("invoke") == []


# --------------------------------------------------------------------------- files


class TestUpload:
    def test_one_request_in_order(self, agentcore):
        sandbox = run(started(agentcore))
        files = [SandboxFile(filename="a.txt", data=b"A"), SandboxFile(filename="tools/x.py", data=b"\x00\xff")]
        run(sandbox.execute_code("x", files=files))
        write, execute = agentcore.calls_of("invoke")[-2:]
        assert write["name"] == "writeFiles" and execute["name"] == "executeCode"
        assert write["arguments"] == {"content": [{"path": "a.txt", "blob": b"A"}, {"path": "tools/x.py", "blob": b"\x00\xff"}]}
        run(sandbox.terminate())

    @pytest.mark.parametrize("upload_dir, path", [("/data/", "/data/x.py"), ("/data", "/data/x.py"), ("", "x.py"), ("/", "/x.py")])
    def test_paths(self, agentcore, upload_dir, path):
        sandbox = run(started(agentcore))
        run(sandbox.execute_code("x", files=[SandboxFile(filename="x.py", data=b"")], upload_dir=upload_dir))
        assert agentcore.invocations("writeFiles")[0]["arguments"]["content"][0]["path"] == path
        run(sandbox.terminate())

    def test_no_files_no_request(self, agentcore):
        sandbox = run(started(agentcore))
        run(sandbox.execute_code("x", files=[]))
        assert agentcore.invocations("writeFiles") == []
        run(sandbox.terminate())

    def test_failures_are_logged_and_the_code_still_runs(self, agentcore, records):
        sandbox = run(started(agentcore))
        error = {"isError": True, "content": [{"type": "text", "text": "denied"}]}
        agentcore.respond("writeFiles", [{"result": {}}, {"result": error}, {"result": {}}])
        first = run(sandbox.execute_code("x", files=[SandboxFile(filename="a", data=b"")]))
        agentcore.fail("writeFiles", RuntimeError("connection reset"))
        second = run(sandbox.execute_code("y", files=[SandboxFile(filename="a", data=b"")]))
        run(sandbox.terminate())
        assert agentcore.streams[1].read == 3  # the event after the error is still read
        assert first.status is second.status is ExecutionStatus.SUCCESS
        assert [r.getMessage() for r in records(logging.WARNING)] == [
            f"File upload error: {error}",
            "Failed to upload files: connection reset",
        ]

    def test_file_without_data_is_an_error_result(self, agentcore):
        sandbox = run(started(agentcore))

        class Named:
            filename = "a"

        result = run(sandbox.execute_code("x", files=[Named()]))
        assert result.status is ExecutionStatus.ERROR and "data" in result.error
        assert agentcore.invocations("writeFiles") == []
        run(sandbox.terminate())


def resource(**fields):
    return {"type": "resource", "resource": fields}


class TestDownload:
    @pytest.mark.parametrize("after_terminate", [False, True])
    def test_refused_without_a_session(self, agentcore, after_terminate):
        sandbox = run(started(agentcore)) if after_terminate else BedrockAgentCoreSandbox()
        run(sandbox.terminate())
        with pytest.raises(SandboxNotInitializedError) as caught:
            run(sandbox.download_file("x"))
        assert str(caught.value) == "Sandbox is not started" and caught.value.stage is Stage.NOT_INITIALIZED
        assert agentcore.invocations("readFiles") == []

    @pytest.mark.parametrize(
        "items, payload",
        [
            ([resource(text="hé", blob=b"b")], "hé".encode()),
            ([resource(text="", blob="blob text")], b"blob text"),
            ([resource(text="", blob=b"raw")], b"raw"),
            ([resource(text="", blob=bytearray(b"x"))], None),
            ([resource(text=b"bytes text")], b"bytes text"),
            ([{"type": "image", "data": "b64"}], "b64"),
            ([{"type": "image", "data": ""}, resource(text="second")], b"second"),
            ([resource(text="")], None),
            ([{"type": "text", "text": "no file"}], None),
        ],
    )
    def test_payloads(self, agentcore, records, items, payload):
        sandbox = run(started(agentcore))
        agentcore.respond("readFiles", [{"result": {"content": items}}, {"result": {"content": [resource(text="later")]}}])
        # Without a payload the walk goes on to the next event.
        assert run(sandbox.download_file("/f")) == (b"later" if payload is None else payload)
        assert agentcore.invocations("readFiles")[0]["arguments"] == {"paths": ["/f"]}
        assert agentcore.streams[-1].closed and records(logging.ERROR) == []
        run(sandbox.terminate())

    def test_malformed_item_ends_the_parse(self, agentcore, records):
        sandbox = run(started(agentcore))
        agentcore.respond("readFiles", [{"result": {"content": ["junk", resource(text="file")]}}])
        assert run(sandbox.download_file("/f")) is None
        assert records(logging.ERROR)[0].getMessage().startswith("Error parsing file response: ")
        run(sandbox.terminate())

    def test_time_out_while_reading_still_closes(self, agentcore, records, spans):
        sandbox = run(started(agentcore))
        agentcore.slow("stream", 1)
        assert run(sandbox.download_file("/f", timeout=0.1)) is None
        assert agentcore.streams[-1].closed
        (record,) = records(logging.WARNING)
        assert record.getMessage() == "Download of /f exceeded timeout of 0.1 seconds"
        assert record.error_code == Stage.DOWNLOAD
        run(sandbox.terminate())
        assert span_named(spans, "halvo_sandbox.file.download").attributes["halvo_sandbox.status"] == "timeout"

    def test_invocation_error_and_failing_close(self, agentcore, records):
        sandbox = run(started(agentcore))
        agentcore.fail("readFiles", RuntimeError("denied"))
        assert run(sandbox.download_file("/f")) is None
        agentcore.respond("readFiles", [{"result": {"content": [resource(text="ok")]}}])
        agentcore.fail("close", RuntimeError("close broke"))
        assert run(sandbox.download_file("/g")) == b"ok"
        run(sandbox.terminate())
        assert [r.getMessage() for r in records(logging.WARNING)] == [
            "Failed to download file /f: denied",
            "Failed to close response stream: close broke",
        ]

    def test_unbounded_read_with_a_client_time_out(self, agentcore, records):
        sandbox = run(started(agentcore))
        agentcore.fail("readFiles", TimeoutError())
        assert run(sandbox.download_file("/f", timeout=0)) is None
        assert records(logging.WARNING)[0].getMessage() == "Download of /f exceeded timeout of None seconds"
        run(sandbox.terminate())

    @pytest.mark.parametrize("close_result", ["plain", "coroutine", "absent"])
    def test_close_stream_variants(self, close_result):
        seen = []

        class S:
            pass

        stream = S()
        if close_result == "plain":
            stream.close = lambda: seen.append("plain") or 1
        elif close_result == "coroutine":
            async def close():
                seen.append("awaited")
            stream.close = close
        run(BedrockAgentCoreSandbox._close_stream({"stream": stream}))
        assert seen == {"plain": ["plain"], "coroutine": ["awaited"], "absent": []}[close_result]

    def test_time_out_during_the_close_counts_as_timed_out(self, agentcore):
        sandbox = run(started(agentcore))
        agentcore.respond("readFiles", [{"result": {"content": [resource(text="read")]}}])
        agentcore.slow("close", 1)
        assert run(sandbox.download_file("/f", timeout=0.1)) is None
        run(sandbox.terminate())
