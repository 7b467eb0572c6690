"""OpenSandbox against the recording client double: the module frame, start-up
keywords and Jupyter probe, creation with retries and rollback, code runs in the
kernel, commands, download, termination, spans and log records."""

import asyncio
import inspect
import logging
import subprocess
import sys
from datetime import timedelta
from pathlib import Path
from types import SimpleNamespace

import pytest
from e2b_support import run, span_named
from opensandbox._double import command_result, error_record, execution, message
from opensandbox.config import ConnectionConfig
from opensandbox.exceptions import (
    PoolAcquireFailedException,
    PoolEmptyException,
    PoolNotRunningException,
    PoolStateStoreUnavailableException,
    SandboxReadyTimeoutException,
    SandboxUnhealthyException,
)
from opensandbox.models.execd import RunCommandOpts

import halvo_sandbox.code_interpreter.opensandbox as module
from halvo_sandbox.code_interpreter.base import CodeInterpreterSandbox
from halvo_sandbox.code_interpreter.opensandbox import OpenSandbox
from halvo_sandbox.constants import OpenSandboxConfig
from halvo_sandbox.errors import (
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)
from halvo_sandbox.models import ExecutionStatus, SandboxFile

pytest_plugins = ["opensandbox_fixtures"]

LOGGER = "halvo_sandbox.code_interpreter.opensandbox"
DOUBLES = str(Path(__file__).parent / "doubles")
HINT = (
    "opensandbox and opensandbox-code-interpreter packages are required. "
    "Install them with: pip install 'halvo-sandbox[opensandbox]'"
)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)

    def of(level=None):
        return [r for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]

    return of


@pytest.fixture
def fast_probe(monkeypatch):
    monkeypatch.setattr(module, "_JUPYTER_POLL_INTERVAL", 0.01)


async def created(**options):
    options.setdefault("create_backoff", 0)
    return await OpenSandbox.create(**options)


async def with_sandbox(body, **options):
    sandbox = await created(**options)
    try:
        return await body(sandbox)
    finally:
        await sandbox.terminate()


# --------------------------------------------------------------------------- module frame


class TestModule:
    @pytest.mark.parametrize(
        "blocked",
        ["opensandbox", "code_interpreter", "opensandbox.models.execd", "opensandbox.exceptions.PoolEmptyException"],
    )
    def test_import_guard(self, blocked):
        if blocked.endswith("Exception"):
            block = "import opensandbox.exceptions as x; del x.PoolEmptyException\n"
        else:
            block = f"sys.modules[{blocked!r}] = None\n"
        probe = (
            f"import sys; sys.path.insert(0, {DOUBLES!r})\n" + block + "try:\n"
            "    import halvo_sandbox.code_interpreter.opensandbox\n"
            "except ImportError as e:\n"
            "    print(type(e).__name__, e); print(isinstance(e.__cause__, ImportError))\n"
            "print('halvo_sandbox.code_interpreter.opensandbox' in sys.modules)\n"
        )
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
        assert done.stdout.splitlines() == ["ImportError " + HINT, "True", "False"]

    def test_settings_and_shape(self):
        assert (module._JUPYTER_PORT, module._JUPYTER_POLL_INTERVAL, module._JUPYTER_PROBE_TIMEOUT) == (44771, 2, 15)
        assert module._JUPYTER_HOST == "http://127.0.0.1:44771"
        assert not hasattr(module, "__all__") and not hasattr(module, "CodeInterpreter")
        assert OpenSandbox.__bases__ == (CodeInterpreterSandbox,)
        assert OpenSandbox.__doc__ == "Implementation of Sandbox interface for OpenSandbox."
        assert module.__doc__.startswith("OpenSandbox Code Interpreter Sandbox implementation.")
        import halvo_sandbox.code_interpreter as package

        assert not hasattr(package, "OpenSandbox")

    def test_jupyter_token_is_not_a_shared_constant(self):
        # Drawn per process: two interpreters never share it.
        probe = f"import sys; sys.path.insert(0, {DOUBLES!r}); import halvo_sandbox.code_interpreter.opensandbox as m; print(m._JUPYTER_TOKEN)"
        tokens = {
            subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout.strip()
            for _ in range(2)
        }
        assert len(tokens) == 2 and all(len(t) == 32 for t in tokens)

    @pytest.mark.parametrize(
        "member, text",
        [
            ("__init__", "(self, language: str = 'python', additional_packages: list[str] | None = None) -> None"),
            (
                "create",
                "(api_key: str | None = None, domain: str = 'localhost:8080', protocol: str = 'http', "
                "image: str = 'ghcr.io/halvo-ai/halvo-sandbox:base', use_server_proxy: bool = True, "
                "ready_timeout: int = 60, language: str = 'python', snapshot_id: str | None = None, "
                "snapshot_name: str | None = None, entrypoint: list[str] | None = None, "
                "additional_packages: list[str] | None = None, sandbox_timeout: int | None = None, "
                "create_retries: int = 3, create_backoff: float = 2.0, **kwargs: Any)",
            ),
            (
                "execute_code",
                "(self, code: str, timeout: int | None = None, files: list[halvo_sandbox.models.SandboxFile] | None"
                " = None, upload_dir: str | None = None, on_stdout: Callable[[str], None] | None = None, "
                "on_stderr: Callable[[str], None] | None = None, **kwargs: Any)",
            ),
            ("execute_command", "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None)"),
            ("download_file", "(self, file_path: str, *, timeout: float = 30)"),
            ("terminate", "(self, *, timeout: float = 10)"),
            ("set_timeout", "(self, seconds: int) -> None"),
        ],
    )
    def test_signatures(self, member, text):
        shown = str(inspect.signature(getattr(OpenSandbox, member)))
        shown = shown.replace("<Language.PYTHON: 'python'>", "'python'").replace("collections.abc.", "")
        assert shown.startswith(text)

    def test_member_kinds(self):
        members = vars(OpenSandbox)
        assert isinstance(members["create"], classmethod) and isinstance(members["_probe_jupyter"], classmethod)
        assert isinstance(members["_startup_kwargs"], staticmethod)
        assert isinstance(members["_effective_snapshot_id"], staticmethod)
        assert isinstance(members["sandbox_id"], property)
        for name in ("create", "_create_once", "execute_code", "execute_command", "terminate", "download_file"):
            assert inspect.iscoroutinefunction(getattr(OpenSandbox, name)), name


class TestObject:
    def test_fresh_object(self):
        sandbox = OpenSandbox()
        assert (sandbox.language, sandbox.additional_packages, sandbox.sandbox_id) == ("python", [], None)
        assert (sandbox._sandbox, sandbox._interpreter) == (None, None)
        with pytest.raises(TypeError):
            OpenSandbox(timeout=3)

    @pytest.mark.parametrize(
        "handle, expected",
        [
            (SimpleNamespace(id="a", sandbox_id="b"), "a"),
            (SimpleNamespace(id="", sandbox_id="b"), "b"),
            (SimpleNamespace(), None),
            (SimpleNamespace(id=None, sandbox_id=""), ""),
        ],
    )
    def test_sandbox_id(self, handle, expected):
        sandbox = OpenSandbox()
        sandbox._sandbox = handle
        assert sandbox.sandbox_id == expected

    @pytest.mark.parametrize("value, shown", [(0, "0"), (-5, "-5"), (2.5, "2.5")])
    def test_set_timeout_is_a_logged_no_op(self, records, value, shown):
        assert run(OpenSandbox().set_timeout(value)) is None
        [record] = records()
        assert (record.levelno, record.getMessage()) == (logging.DEBUG, f"set_timeout({shown}) is a no-op for OpenSandbox")


# --------------------------------------------------------------------------- start-up


class TestStartup:
    def test_environment_without_caller_env(self):
        kwargs = {"extensions": {"poolRef": "p"}}
        startup = OpenSandbox._startup_kwargs(None, kwargs)
        assert list(startup) == ["entrypoint", "env"]
        assert startup["entrypoint"] is OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT
        assert startup["env"] == {"JUPYTER_HOST": module._JUPYTER_HOST, "JUPYTER_TOKEN": module._JUPYTER_TOKEN}
        assert kwargs == {"extensions": {"poolRef": "p"}}

    @pytest.mark.parametrize("env", [None, {}])
    def test_empty_env_is_consumed(self, env):
        kwargs = {"env": env}
        assert list(OpenSandbox._startup_kwargs([], kwargs)["env"]) == ["JUPYTER_HOST", "JUPYTER_TOKEN"]
        assert kwargs == {}

    def test_caller_env_wins_and_is_not_changed(self):
        caller = {"JUPYTER_TOKEN": "mine", "A": "1"}
        startup = OpenSandbox._startup_kwargs(["run", "me"], {"env": caller})
        assert list(startup["env"].items()) == [
            ("JUPYTER_HOST", module._JUPYTER_HOST), ("JUPYTER_TOKEN", "mine"), ("A", "1"),
        ]
        assert startup["entrypoint"] == ["run", "me"] and caller == {"JUPYTER_TOKEN": "mine", "A": "1"}

    def test_non_mapping_env_raises_after_removal(self):
        kwargs = {"env": ["A=1"]}
        with pytest.raises(TypeError, match="'list' object is not a mapping"):
            OpenSandbox._startup_kwargs(None, kwargs)
        assert kwargs == {}


class FakeCommands:
    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    async def run(self, command):
        self.calls.append((asyncio.get_running_loop().time(), command))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer


class TestJupyterProbe:
    def probe(self, answers, timeout):
        commands = FakeCommands(answers)

        async def scenario():
            loop = asyncio.get_running_loop()
            start = loop.time()
            await OpenSandbox._probe_jupyter(SimpleNamespace(commands=commands), timeout)
            return loop.time() - start

        return run(scenario()), commands.calls

    def test_ready_at_once(self, fast_probe):
        answer = SimpleNamespace(logs=SimpleNamespace(stdout=[message('{"version": "2"}'), message("OK\n")]))
        elapsed, calls = self.probe([answer], 15)
        assert [c for _, c in calls] == ["curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"]
        assert elapsed < 0.5

    @pytest.mark.parametrize(
        "answer",
        [command_result("FAIL"), RuntimeError("daemon down"), SimpleNamespace(), command_result("ok")],
        ids=["fail", "raises", "no-logs", "lower-case"],
    )
    def test_not_ready_until_deadline(self, monkeypatch, records, answer):
        monkeypatch.setattr(module, "_JUPYTER_POLL_INTERVAL", 0.05)
        elapsed, calls = self.probe([answer], 0.3)
        # Tested before each attempt, and each failure sleeps a full interval.
        assert 6 <= len(calls) <= 7 and 0.3 <= elapsed < 0.6
        assert records() == []

    def test_ready_after_failures(self, fast_probe):
        elapsed, calls = self.probe([command_result("FAIL"), RuntimeError("x"), command_result("OK")], 15)
        assert len(calls) == 3

    @pytest.mark.parametrize("timeout", [0, -1])
    def test_no_time_no_attempt(self, timeout):
        _, calls = self.probe([command_result("OK")], timeout)
        assert calls == []


# --------------------------------------------------------------------------- creation


class TestTransient:
    @pytest.mark.parametrize(
        "exc, expected",
        [
            (SandboxReadyTimeoutException(), True),
            (SandboxUnhealthyException(), True),
            (PoolEmptyException(), True),
            (PoolAcquireFailedException(), True),
            (PoolStateStoreUnavailableException(), True),
            (PoolNotRunningException(), False),
            (TimeoutError(), False),
            (ConnectionError(), False),
        ],
    )
    def test_classes(self, exc, expected):
        assert OpenSandbox._is_transient_create_error(exc) is expected

    def test_only_the_one_exception(self):
        outer = RuntimeError("outer")
        outer.__cause__ = SandboxUnhealthyException()
        assert OpenSandbox._is_transient_create_error(outer) is False


class TestCreate:
    def test_image_start_calls_in_order(self, opensandbox_double, spans):
        d = opensandbox_double
        sandbox = run(created(api_key="key", domain="os.test:9", protocol="https", use_server_proxy=False,
                              ready_timeout=7, extensions={"poolRef": "p"}))
        assert d.steps() == ["create", "get_info", "run", "run", "interpreter"]
        [call] = d.calls_of("create")
        assert list(call) == ["image", "connection_config", "ready_timeout", "timeout", "skip_health_check",
                              "entrypoint", "env", "extensions"]
        assert call["image"] == OpenSandboxConfig.DEFAULT_IMAGE and "snapshot_id" not in call
        assert call["connection_config"] == ConnectionConfig(
            domain="os.test:9", protocol="https", api_key="key", request_timeout=timedelta(seconds=7),
            use_server_proxy=False,
        )
        assert (call["ready_timeout"], call["timeout"]) == (timedelta(seconds=7), timedelta(seconds=600))
        assert call["skip_health_check"] is True and call["extensions"] == {"poolRef": "p"}
        assert d.calls_of("run")[0]["command"] == "mkdir -p /files"
        assert sandbox._sandbox is d.sandboxes[0] and sandbox._interpreter.sandbox is d.sandboxes[0]
        attributes = span_named(spans, "halvo_sandbox.sandbox.create").attributes
        assert attributes["halvo_sandbox.backend"] == "opensandbox"
        assert attributes["halvo_sandbox.sandbox_id"] == sandbox.sandbox_id
        assert "halvo_sandbox.template_id" not in attributes
        run(sandbox.terminate())

    def test_snapshot_id_start(self, opensandbox_double, spans):
        sandbox = run(created(snapshot_id="snap-9"))
        [call] = opensandbox_double.calls_of("create")
        assert call["image"] is None and call["snapshot_id"] == "snap-9"
        assert span_named(spans, "halvo_sandbox.sandbox.create").attributes["halvo_sandbox.template_id"] == "snap-9"
        assert opensandbox_double.calls_of("manager") == []
        run(sandbox.terminate())

    def test_snapshot_name_resolves_newest_ready(self, opensandbox_double, spans):
        d = opensandbox_double
        d.add_snapshot("tpl")
        newest = d.add_snapshot("tpl")
        d.add_snapshot("tpl", "Failed")
        sandbox = run(created(snapshot_name="tpl", domain="os.test", api_key="k", ready_timeout=5))
        assert d.calls_of("create")[0]["snapshot_id"] == newest.id
        config = d.calls_of("manager")[0]["connection_config"]
        assert (config.domain, config.api_key, config.request_timeout) == ("os.test", "k", timedelta(seconds=5))
        assert span_named(spans, "halvo_sandbox.sandbox.create").attributes["halvo_sandbox.template_id"] == "tpl"
        run(sandbox.terminate())

    def test_both_snapshot_arguments(self, opensandbox_double):
        with pytest.raises(ValueError, match="^Provide at most one of snapshot_id or snapshot_name$"):
            run(created(snapshot_id="a", snapshot_name="b"))
        assert opensandbox_double.calls == []

    def test_no_ready_snapshot(self, opensandbox_double):
        opensandbox_double.add_snapshot("tpl", "Failed")
        with pytest.raises(SandboxStartError) as caught:
            run(created(snapshot_name="tpl"))
        error = caught.value
        assert (str(error), error.stage, error.transient) == ("No Ready OpenSandbox snapshot named 'tpl'",
                                                               Stage.SNAPSHOT_RESOLVE, False)
        assert error.__cause__ is None and opensandbox_double.calls_of("create") == []

    def test_look_up_comes_before_lifetime_check(self, opensandbox_double):
        with pytest.raises(SandboxStartError):
            run(created(snapshot_name="tpl", sandbox_timeout=0))
        opensandbox_double.add_snapshot("tpl")
        with pytest.raises(ValueError, match="^sandbox timeout must be a positive number of seconds, got "):
            run(created(snapshot_name="tpl", sandbox_timeout=0))
        assert opensandbox_double.calls_of("create") == []

    def test_legacy_timeout_keyword(self, opensandbox_double):
        sandbox = run(created(timeout=timedelta(minutes=5)))
        [call] = opensandbox_double.calls_of("create")
        assert call["timeout"] == timedelta(seconds=300) and list(call).count("timeout") == 1
        run(sandbox.terminate())

    @pytest.mark.parametrize(
        "options, message",
        [({"create_retries": 0}, "`attempts` must be at least 1"), ({"create_backoff": -1}, "`backoff` must be")],
    )
    def test_retry_settings_checked_before_any_sandbox(self, opensandbox_double, options, message):
        with pytest.raises(ValueError, match=message):
            run(OpenSandbox.create(**options))
        assert opensandbox_double.calls == []

    def test_transient_create_failure_is_retried(self, opensandbox_double, caplog):
        caplog.set_level(logging.INFO)
        opensandbox_double.fail("create", SandboxReadyTimeoutException("not ready"))
        sandbox = run(created())
        assert len(opensandbox_double.calls_of("create")) == 2 and opensandbox_double.calls_of("kill") == []
        assert [r.getMessage() for r in caplog.records if "retry" in r.getMessage()] == [
            "Sandbox operation retry 1/3 after: Failed to start OpenSandbox: not ready"
        ]
        run(sandbox.terminate())

    @pytest.mark.parametrize(
        "step, stage, message",
        [
            ("create", Stage.CREATE, "Failed to start OpenSandbox: refused"),
            ("get_info", Stage.GET_INFO, "Failed to start OpenSandbox: refused"),
            ("run:mkdir", Stage.EXECD_PROBE, "Image 'ghcr.io/halvo-ai/halvo-sandbox:base' does not appear to have "
             "the OpenSandbox execd daemon. Use an image that includes the opensandbox runtime "
             "(e.g. opensandbox/code-interpreter:v1.0.2)."),
            ("interpreter", Stage.INTERPRETER_INIT, "Failed to start OpenSandbox: refused"),
        ],
    )
    def test_start_failures_wrap_and_roll_back(self, opensandbox_double, step, stage, message):
        d = opensandbox_double
        cause = RuntimeError("refused")
        d.fail(step, cause)
        with pytest.raises(SandboxStartError) as caught:
            run(created())
        error = caught.value
        assert (str(error), error.stage, error.__cause__, error.transient) == (message, stage, cause, False)
        assert len(d.calls_of("create")) == 1
        rolled_back = ["kill", "close"] if step != "create" else []
        assert [s for s in d.steps() if s in ("kill", "close")] == rolled_back
        assert d.live_sandboxes() == []

    def test_transient_cause_marks_the_start_error(self, opensandbox_double):
        opensandbox_double.fail("get_info", SandboxUnhealthyException("sick"), times=2)
        with pytest.raises(SandboxStartError) as caught:
            run(created(create_retries=2))
        assert caught.value.transient is True
        assert len(opensandbox_double.calls_of("kill")) == 2

    def test_execd_message_names_the_snapshot(self, opensandbox_double):
        opensandbox_double.fail("run:mkdir", RuntimeError("no execd"))
        with pytest.raises(SandboxStartError, match="^Image 'snap-1' does not appear"):
            run(created(snapshot_id="snap-1"))

    def test_failing_mkdir_status_is_not_looked_at(self, opensandbox_double):
        opensandbox_double.respond("run:mkdir", command_result(stderr="denied", exit_code=1))
        sandbox = run(created())
        assert sandbox.sandbox_id is not None
        run(sandbox.terminate())

    def test_failed_rollback_kill_is_logged_and_the_attempt_error_kept(self, opensandbox_double, records):
        d = opensandbox_double
        d.fail("interpreter", RuntimeError("no kernel"))
        d.fail("kill", RuntimeError("kill refused"), times=3)
        with pytest.raises(SandboxStartError, match="no kernel"):
            run(created())
        [warning] = records(logging.WARNING)
        assert warning.getMessage() == (
            "Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: kill refused"
        )
        assert d.steps()[-1] == "close"
        d.sandboxes[0].discard()

    def test_cancellation_during_probe_rolls_back(self, opensandbox_double):
        d = opensandbox_double
        d.hang("run:curl")

        async def scenario():
            task = asyncio.create_task(created())
            await d.wait_for_calls("run", 2)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())
        assert d.steps()[-2:] == ["kill", "close"] and len(d.calls_of("create")) == 1

    def test_cancellation_during_create_kills_nothing(self, opensandbox_double):
        d = opensandbox_double
        d.hang("create")

        async def scenario():
            task = asyncio.create_task(created())
            await d.wait_for_calls("create")
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())
        assert d.steps() == ["create"]

    def test_every_attempt_gets_the_env(self, opensandbox_double):
        d = opensandbox_double
        d.fail("create", SandboxReadyTimeoutException(), times=2)
        sandbox = run(created(env={"A": "1"}))
        assert [c["env"]["A"] for c in d.calls_of("create")] == ["1", "1", "1"]
        run(sandbox.terminate())

    def test_extras_replace_connection_and_health_check(self, opensandbox_double):
        mine = ConnectionConfig(domain="mine")
        sandbox = run(created(skip_health_check=False, connection_config=mine))
        [call] = opensandbox_double.calls_of("create")
        assert call["skip_health_check"] is False and call["connection_config"] is mine
        run(sandbox.terminate())

    def test_session_timeout_extra_is_a_type_error(self, opensandbox_double):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'session_timeout'"):
            run(created(session_timeout=5))
        assert opensandbox_double.calls == []

    def test_packages_install_through_execute_code(self, opensandbox_double):
        d = opensandbox_double
        sandbox = run(created(additional_packages=["requests"]))
        [install] = d.calls_of("code")
        assert "requests" in install["code"] and install["language"] == "python"
        run(sandbox.terminate())

    def test_failed_install_rolls_back(self, opensandbox_double):
        d = opensandbox_double
        d.respond("code", execution(error=error_record("CalledProcessError", "pip failed")))
        with pytest.raises(SandboxExecutionError) as caught:
            run(created(additional_packages=["nope"]))
        assert caught.value.stage == Stage.PACKAGE_INSTALL
        assert d.steps()[-2:] == ["kill", "close"] and len(d.calls_of("create")) == 1

    def test_non_python_skips_packages(self, opensandbox_double, caplog):
        caplog.set_level(logging.WARNING)
        sandbox = run(created(language="bash", additional_packages=["jq"]))
        run(sandbox.terminate())
        assert opensandbox_double.calls_of("code") == []
        assert any("jq" in r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)


# --------------------------------------------------------------------------- code


@pytest.fixture
def sandbox(opensandbox_double):
    made = run(created())
    opensandbox_double.calls.clear()
    yield made
    if made._sandbox is not None:
        made._sandbox.discard()


class TestExecuteCode:
    @pytest.mark.parametrize(
        "answer, status, stdout, stderr, error",
        [
            (execution("out\n"), ExecutionStatus.SUCCESS, "out\n", "", ""),
            (SimpleNamespace(text="", logs=SimpleNamespace(stderr=[message("a\n"), message("b\n\n")]), error=None),
             ExecutionStatus.SUCCESS, "", "a\nb", ""),
            (execution("partial", error=error_record("ValueError", "bad")), ExecutionStatus.ERROR, "partial", "",
             "ValueError: bad"),
        ],
        ids=["success", "stderr-only", "raised"],
    )
    def test_outcomes(self, opensandbox_double, sandbox, spans, answer, status, stdout, stderr, error):
        opensandbox_double.respond("code", answer)
        result = run(sandbox.execute_code("x", language="ignored"))
        assert (result.status, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
        assert result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1) and result.code == "x"
        [call] = opensandbox_double.calls_of("code")
        assert call["language"] == "python"
        attributes = span_named(spans, "halvo_sandbox.execute_code").attributes
        assert attributes["halvo_sandbox.status"] == status.value
        assert attributes["halvo_sandbox.sandbox_id"] == sandbox.sandbox_id

    def test_not_initialized(self, opensandbox_double):
        with pytest.raises(SandboxNotInitializedError, match="^Sandbox is not initialized$"):
            run(OpenSandbox().execute_code("1"))
        assert opensandbox_double.calls == []

    def test_handlers_adapt_callbacks(self, opensandbox_double, sandbox):
        seen = []
        run(sandbox.execute_code("x", on_stdout=seen.append))
        handlers = opensandbox_double.calls_of("code")[0]["handlers"]
        assert handlers.on_stderr is None and inspect.iscoroutinefunction(handlers.on_stdout)

        async def feed():
            for text in ["a\n\n", "b\r\n", None, "", "\nc\nd"]:
                assert await handlers.on_stdout(message(text)) is None

        run(feed())
        assert seen == ["a", "b\r", "", "", "\nc\nd"]
        assert module._to_async_handler(None) is None

    def test_time_out_interrupts_with_the_captured_id(self, opensandbox_double, sandbox, spans):
        d = opensandbox_double
        d.hang("code")
        result = run(sandbox.execute_code("loop()", timeout=0.2))
        assert (result.status, result.error, result.stdout) == (
            ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 0.2 seconds", "")
        assert [c["id"] for c in d.calls_of("interrupt")] == [d.calls_of("code")[0]["id"]]
        assert span_named(spans, "halvo_sandbox.execute_code").attributes["halvo_sandbox.status"] == "timeout"

    def test_client_time_out_and_failed_interrupt(self, opensandbox_double, sandbox, records):
        d = opensandbox_double
        d.fail("code", TimeoutError("sdk"))
        d.fail("interrupt", RuntimeError("gone"))
        result = run(sandbox.execute_code("x"))
        assert result.error == "Execution exceeded timeout of 30 seconds"
        [warning] = records(logging.WARNING)
        assert warning.getMessage().startswith("Failed to interrupt kernel execution exec-")
        assert warning.getMessage().endswith(": gone")

    def test_no_cap_for_zero(self, opensandbox_double, sandbox, monkeypatch):
        waits = []
        real = asyncio.wait_for

        def recording(aw, timeout):
            waits.append(timeout)
            return real(aw, timeout)

        monkeypatch.setattr(module.asyncio, "wait_for", recording)
        for timeout in (0, -1, None, 2.5):
            run(sandbox.execute_code("x", timeout))
        assert waits == [None, None, 30, 2.5]

    def test_client_error_is_an_error_result(self, opensandbox_double, sandbox, spans):
        opensandbox_double.fail("code", ConnectionError("reset"))
        result = run(sandbox.execute_code("x"))
        assert (result.status, result.error, result.stdout) == (ExecutionStatus.ERROR, "reset", "")
        assert opensandbox_double.calls_of("interrupt") == []

    def test_time_out_before_init_sends_no_interrupt(self, opensandbox_double, sandbox, monkeypatch):
        async def never(*args, **kwargs):
            await asyncio.Event().wait()

        monkeypatch.setattr(sandbox._interpreter.codes, "run", never)
        result = run(sandbox.execute_code("x", timeout=0.05))
        assert result.status is ExecutionStatus.TIMEOUT and opensandbox_double.calls_of("interrupt") == []

    def test_cancellation_propagates_without_interrupt(self, opensandbox_double, sandbox):
        opensandbox_double.hang("code")

        async def scenario():
            task = asyncio.create_task(sandbox.execute_code("x", timeout=0))
            await opensandbox_double.wait_for_calls("code")
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())
        assert opensandbox_double.calls_of("interrupt") == []

    def test_uploads_best_effort_in_order(self, opensandbox_double, sandbox, records):
        d = opensandbox_double
        files = [SandboxFile(filename=name, data=data) for name, data in [("a.txt", b"A"), ("bad.txt", b"B"), ("b/c.txt", b"C")]]
        calls = []
        real = type(d.sandboxes[0].files).write_file

        async def flaky(self, path, data):
            calls.append(path)
            if path.endswith("bad.txt"):
                raise OSError("disk full")
            return await real(self, path, data)

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(type(d.sandboxes[0].files), "write_file", flaky)
            result = run(sandbox.execute_code("x", files=files))
        assert result.status is ExecutionStatus.SUCCESS
        assert calls == ["/files/a.txt", "/files/bad.txt", "/files/b/c.txt"]
        assert d.sandboxes[0].files.store == {"/files/a.txt": b"A", "/files/b/c.txt": b"C"}
        [warning] = records(logging.WARNING)
        assert warning.getMessage() == "Skipped uploading file 'bad.txt': disk full"

    @pytest.mark.parametrize("upload_dir, path", [("data//", "data/f"), ("", "f"), (None, "/files/f")])
    def test_upload_paths(self, opensandbox_double, sandbox, spans, upload_dir, path):
        run(sandbox.execute_code("x", files=[SandboxFile(filename="f", data=b"1")], upload_dir=upload_dir))
        assert [c["path"] for c in opensandbox_double.calls_of("write_file")] == [path]
        assert span_named(spans, "halvo_sandbox.file.upload").attributes["halvo_sandbox.backend"] == "opensandbox"

    def test_no_files_no_upload_span(self, opensandbox_double, sandbox, spans):
        run(sandbox.execute_code("x", files=[]))
        assert [s for s in spans.get_finished_spans() if s.name == "halvo_sandbox.file.upload"] == []


# --------------------------------------------------------------------------- commands


class TestExecuteCommand:
    @pytest.mark.parametrize(
        "answer, status, stdout, stderr, error",
        [
            (command_result("a\nb\n"), ExecutionStatus.SUCCESS, "a\nb", "", ""),
            (SimpleNamespace(logs=SimpleNamespace(stdout=[message("x\n"), message("y\n")], stderr=None), exit_code=0,
                             error=None), ExecutionStatus.SUCCESS, "x\ny", "", ""),
            (command_result(stderr="broken", exit_code=3), ExecutionStatus.ERROR, "", "broken", "broken"),
            (command_result(exit_code=2), ExecutionStatus.ERROR, "", "", "command exited with code 2"),
            (command_result(stderr="  \n", exit_code=1, error=error_record("Exit", "1")), ExecutionStatus.ERROR, "",
             "  ", "Exit: 1"),
            (command_result(exit_code=None), ExecutionStatus.SUCCESS, "", "", ""),
        ],
        ids=["two-lines", "messages", "stderr", "exit-code", "sdk-error", "no-exit-code"],
    )
    def test_outcomes(self, opensandbox_double, sandbox, spans, answer, status, stdout, stderr, error):
        opensandbox_double.respond("run", answer)
        result = run(sandbox.execute_command("cmd"))
        assert (result.status, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
        assert result.text == (error or stdout)
        assert span_named(spans, "halvo_sandbox.execute_command").attributes["halvo_sandbox.status"] == status.value

    @pytest.mark.parametrize("env", [None, {}, {"A": "1"}])
    def test_env_options(self, opensandbox_double, sandbox, env):
        run(sandbox.execute_command("cmd", env=env))
        opts = opensandbox_double.calls_of("run")[0]["opts"]
        assert opts is None if env is None else (opts == RunCommandOpts(envs=env) and opts.envs is env)

    def test_time_out_and_errors(self, opensandbox_double, sandbox):
        d = opensandbox_double
        d.hang("run")
        timed_out = run(sandbox.execute_command("sleep 9", timeout=0.1))
        assert (timed_out.status, timed_out.error, timed_out.exit_code) == (
            ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 0.1 seconds", 1)
        d._hangs.clear()
        d.fail("run", ConnectionError("lost"))
        failed = run(sandbox.execute_command("x"))
        assert (failed.status, failed.error) == (ExecutionStatus.ERROR, "lost")

    def test_not_initialized(self):
        with pytest.raises(SandboxNotInitializedError):
            run(OpenSandbox().execute_command("true"))


# --------------------------------------------------------------------------- download and terminate


class TestDownload:
    def test_content_missing_and_time_out(self, opensandbox_double, sandbox, spans, records):
        d = opensandbox_double
        d.sandboxes[0].files.store["/files/x"] = b""
        assert run(sandbox.download_file("/files/x")) == b""
        assert run(sandbox.download_file("/nope")) is None
        assert records() == []
        d.hang("read_bytes")
        assert run(sandbox.download_file("/files/x", timeout=0.1)) is None
        [warning] = records(logging.WARNING)
        assert warning.getMessage() == "Download of /files/x exceeded timeout of 0.1 seconds"
        assert warning.error_code == Stage.DOWNLOAD
        statuses = [s.attributes["halvo_sandbox.status"] for s in spans.get_finished_spans()
                    if s.name == "halvo_sandbox.file.download"]
        assert statuses == ["success", "error", "timeout"]

    def test_not_initialized(self):
        with pytest.raises(SandboxNotInitializedError):
            run(OpenSandbox().download_file("/x"))


class TestTerminate:
    def test_kill_close_and_clear(self, opensandbox_double, sandbox, spans):
        run(sandbox.terminate())
        assert opensandbox_double.steps() == ["kill", "close"]
        assert (sandbox._sandbox, sandbox._interpreter, sandbox.sandbox_id) == (None, None, None)
        run(sandbox.terminate())
        assert opensandbox_double.steps() == ["kill", "close"]
        first, second = [s for s in spans.get_finished_spans() if s.name == "halvo_sandbox.sandbox.terminate"]
        assert first.attributes["halvo_sandbox.sandbox_id"] == "sbx-1" and "halvo_sandbox.sandbox_id" not in second.attributes

    def test_without_sandbox_ignores_timeout(self):
        assert run(OpenSandbox().terminate(timeout=0)) is None

    def test_bad_timeout_keeps_handles(self, opensandbox_double, sandbox):
        with pytest.raises(ValueError, match="`timeout` must be positive"):
            run(sandbox.terminate(timeout=0))
        assert sandbox._sandbox is not None and opensandbox_double.calls_of("kill") == []

    def test_failed_kill_keeps_handles_and_can_retry(self, opensandbox_double, sandbox):
        d = opensandbox_double
        cause = RuntimeError("refused")
        d.fail("kill", cause, times=3)
        with pytest.raises(SandboxTerminateError, match="^Failed to terminate OpenSandbox: refused$") as caught:
            run(sandbox.terminate(timeout=0.6))
        assert caught.value.__cause__ is cause and sandbox._sandbox is not None
        run(sandbox.terminate())
        assert sandbox._sandbox is None

    def test_failed_close_still_clears(self, opensandbox_double, sandbox):
        opensandbox_double.fail("close", RuntimeError("transport"))
        run(sandbox.terminate())
        assert sandbox._sandbox is None and sandbox._interpreter is None
