"""The e2b and e2b_code_interpreter doubles: recording, scripting, switches, execution."""

import asyncio
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

DOUBLES = str(Path(__file__).resolve().parent / "doubles")
if DOUBLES not in sys.path:
    sys.path.insert(0, DOUBLES)

import local_engine  # noqa: E402
from e2b import CommandExitException, CommandResult, Template, default_build_logger, wait_for_port  # noqa: E402
from e2b._double import Delay, E2BDouble, HangReleased, Raise, activate, deactivate  # noqa: E402
from e2b.api.client_async import AsyncTransportWithLogger  # noqa: E402
from e2b.exceptions import (  # noqa: E402
    BuildException,
    NotFoundException,
    RateLimitException,
    TimeoutException,
)
from e2b.template.main import Step  # noqa: E402
from e2b_code_interpreter import AsyncSandbox, Execution, ExecutionError, Logs  # noqa: E402


def run(coro):
    return asyncio.run(coro)


async def _fetch(url, timeout=5.0):
    async with httpx.AsyncClient(timeout=timeout) as client:
        return await client.get(url)


# -------------------------------------------------------------------- recording sandboxes


def test_create_records_the_call_and_starts_a_recording_sandbox(e2b_doubles):
    async def scenario():
        sandbox = await AsyncSandbox.create(api_key="key", domain=None, template=None, timeout=120, metadata={"a": "b"})
        assert sandbox.template == "code-interpreter-v1"
        assert await sandbox.is_running()
        assert await sandbox.kill() is True
        assert await sandbox.kill() is False
        return sandbox

    sandbox = run(scenario())
    create, *_ = e2b_doubles.calls
    assert (create.op, create.args) == ("create", ())
    assert create.kwargs == {"api_key": "key", "domain": None, "template": None, "timeout": 120, "metadata": {"a": "b"}}
    assert [call.op for call in e2b_doubles.calls] == ["create", "is_running", "kill", "kill"]
    assert {call.sandbox_id for call in e2b_doubles.calls[1:]} == {sandbox.sandbox_id}
    assert e2b_doubles.sandboxes == [sandbox]


def test_calls_the_real_client_would_refuse_still_raise(e2b_doubles):
    async def scenario():
        sandbox = await AsyncSandbox.create(secure=False, any_option="passes through")
        with pytest.raises(TypeError):
            await sandbox.run_code()
        with pytest.raises(TypeError):
            await sandbox.commands.run("true", env={"A": "1"})
        with pytest.raises(TypeError):
            await sandbox.files.read("/x", "bytes", None, 5, "surplus")
        with pytest.raises(TypeError):
            await sandbox.kill(force=True)
        await sandbox.kill()

    run(scenario())
    assert [call.op for call in e2b_doubles.calls] == ["create", "run_code", "commands.run", "files.read", "kill", "kill"]


def test_recording_files_and_results(e2b_doubles):
    async def scenario():
        sandbox = await AsyncSandbox.create()
        await sandbox.files.write("/files/tools/x.py", "print(1)")
        await sandbox.files.write("notes.txt", b"\xff")
        text = await sandbox.files.read("/files/tools/x.py")
        data = await sandbox.files.read("/home/user/notes.txt", format="bytes")
        with pytest.raises(NotFoundException):
            await sandbox.files.read("/nope")
        execution = await sandbox.run_code("x = 1", timeout=30)
        result = await sandbox.commands.run("ls", timeout=30)
        await sandbox.kill()
        with pytest.raises(NotFoundException):
            await sandbox.files.read("/files/tools/x.py")
        return text, data, execution, result

    text, data, execution, result = run(scenario())
    assert text == "print(1)"
    assert data == bytearray(b"\xff") and type(data) is bytearray
    assert execution == Execution() and result == CommandResult("", "", 0)


# ------------------------------------------------------------------------------ scripting


def test_scripted_failures_are_taken_in_order_then_the_call_proceeds(e2b_doubles):
    e2b_doubles.fail("create", TimeoutException("cold start"), times=2)
    e2b_doubles.fail("create", RateLimitException)

    async def scenario():
        raised = []
        for _ in range(3):
            with pytest.raises(Exception) as caught:
                await AsyncSandbox.create()
            raised.append(caught.value)
        sandbox = await AsyncSandbox.create()
        await sandbox.kill()
        return raised

    raised = run(scenario())
    assert [type(error) for error in raised] == [TimeoutException, TimeoutException, RateLimitException]
    assert str(raised[0]) == "cold start"
    assert len(e2b_doubles.calls_of("create")) == 4


def test_returns_answer_and_when(e2b_doubles):
    scripted = Execution(logs=Logs(stdout=["a\n", "b\n"], stderr=["warn\n"]), error=ExecutionError("ValueError", "bad", "tb"))
    e2b_doubles.returns("run_code", scripted, when=lambda call: "install" in call.args[0])
    e2b_doubles.answer("commands.run", lambda cmd, **options: CommandResult(cmd.upper(), "", 0), times=None)
    streamed = []

    async def scenario():
        sandbox = await AsyncSandbox.create()
        plain = await sandbox.run_code("x = 1")
        installed = await sandbox.run_code(
            "install things",
            on_stdout=lambda message: streamed.append(("out", message.line)),
            on_stderr=lambda message: streamed.append(("err", message.line, message.error)),
            on_error=lambda error: streamed.append(("error", error.name)),
        )
        first = await sandbox.commands.run("echo a")
        second = await sandbox.commands.run("echo b")
        await sandbox.kill()
        return plain, installed, first, second

    plain, installed, first, second = run(scenario())
    assert plain == Execution() and installed is scripted
    assert streamed == [("out", "a\n"), ("out", "b\n"), ("err", "warn\n", True), ("error", "ValueError")]
    assert (first.stdout, second.stdout) == ("ECHO A", "ECHO B")


def test_unknown_operations_and_bad_counts_are_refused(e2b_doubles):
    with pytest.raises(ValueError, match="unknown operation 'run'"):
        e2b_doubles.fail("run", RuntimeError)
    with pytest.raises(ValueError, match="times"):
        e2b_doubles.hang("create", times=0)
    with pytest.raises(ValueError):
        e2b_doubles.download_url_mode = "maybe"


def test_slow_calls_take_their_time_then_proceed(e2b_doubles):
    e2b_doubles.slow("files.write", 0.3)
    e2b_doubles.slow("files.read", 0.1, then=Raise(OSError("disk")))

    async def scenario():
        sandbox = await AsyncSandbox.create()
        started = time.monotonic()
        await sandbox.files.write("a", b"1")
        elapsed = time.monotonic() - started
        with pytest.raises(OSError, match="disk"):
            await sandbox.files.read("a")
        await sandbox.kill()
        return elapsed

    assert 0.3 <= run(scenario()) < 5.0


@pytest.mark.parametrize(
    ("op", "call", "message"),
    [
        ("run_code", lambda sandbox: sandbox.run_code("x", timeout=0.2), "Execution timed out after 0.2 seconds"),
        ("commands.run", lambda sandbox: sandbox.commands.run("x", timeout=0.2), "Command timed out after 0.2 seconds"),
        ("files.read", lambda sandbox: sandbox.files.read("x", request_timeout=0.2), "Request timed out after 0.2 seconds"),
    ],
)
def test_a_hang_ends_when_the_calls_own_timeout_expires(e2b_doubles, op, call, message):
    e2b_doubles.hang(op)

    async def scenario():
        sandbox = await AsyncSandbox.create()
        started = time.monotonic()
        with pytest.raises(TimeoutException, match=message):
            await call(sandbox)
        elapsed = time.monotonic() - started
        await sandbox.kill()
        return elapsed

    assert 0.2 <= run(scenario()) < 5.0


def test_a_hang_without_timeout_lasts_until_cancelled(e2b_doubles):
    e2b_doubles.hang("run_code")

    async def scenario():
        sandbox = await AsyncSandbox.create()
        task = asyncio.create_task(sandbox.run_code("x", timeout=0))
        await e2b_doubles.wait_for_calls("run_code")
        await asyncio.sleep(0.1)
        assert not task.done() and e2b_doubles.script.hanging == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert e2b_doubles.script.hanging == 0
        await sandbox.kill()

    run(scenario())


def test_closing_the_double_releases_hangs_and_reports_live_sandboxes():
    double = E2BDouble()
    activate(double)
    try:
        double.hang("Template.exists")
        outcome = []
        worker = threading.Thread(target=lambda: outcome.append(_raised(lambda: Template.exists("alias"))))
        worker.start()
        while not double.script.hanging:
            time.sleep(0.005)
        sandbox = run(AsyncSandbox.create())
    finally:
        deactivate(double)
        leaked = double.close()
    worker.join(5)
    assert leaked == [sandbox.sandbox_id]
    assert isinstance(outcome[0], HangReleased)
    assert not sandbox._backend.alive


def _raised(function):
    try:
        function()
    except BaseException as error:  # noqa: BLE001 - the test inspects it
        return error
    return None


# ------------------------------------------------------------------------------ switches


@pytest.mark.parametrize("mode", ["sync", "async", "absent"])
def test_download_url_forms_serve_the_file_over_loopback(e2b_doubles, mode):
    e2b_doubles.download_url_mode = mode

    async def scenario():
        sandbox = await AsyncSandbox.create()
        await sandbox.files.write("/files/report.bin", b"\x00\x01")
        try:
            if mode == "absent":
                return hasattr(sandbox, "download_url"), None
            url = sandbox.download_url("/files/report.bin")
            if mode == "async":
                assert not isinstance(url, str)
                url = await url
            return True, await _fetch(url)
        finally:
            await sandbox.kill()

    present, response = run(scenario())
    assert present is (mode != "absent")
    if response is not None:
        assert (response.status_code, response.content) == (200, b"\x00\x01")


def test_download_server_failures_and_dead_sandboxes(e2b_doubles):
    async def scenario():
        sandbox = await AsyncSandbox.create()
        url = sandbox.download_url("/files/missing.txt")
        missing = await _fetch(url)
        await sandbox.files.write("/files/missing.txt", b"now here")
        e2b_doubles.file_server.respond(status=500)
        failed = await _fetch(url)
        found = await _fetch(url)
        await sandbox.kill()
        gone = await _fetch(url)
        with pytest.raises(NotFoundException):
            sandbox.download_url("/files/missing.txt")
        return [r.status_code for r in (missing, failed, found, gone)], found.content

    statuses, content = run(scenario())
    assert statuses == [404, 500, 200, 502] and content == b"now here"


@pytest.mark.parametrize("mode", ["sync", "async", "absent"])
def test_set_timeout_forms(e2b_doubles, mode):
    e2b_doubles.set_timeout_mode = mode

    async def scenario():
        sandbox = await AsyncSandbox.create(timeout=60)
        before = sandbox._backend.expires_at
        if mode == "absent":
            assert getattr(sandbox, "set_timeout", None) is None
        else:
            outcome = sandbox.set_timeout(600)
            if mode == "async":
                outcome = await outcome
            assert outcome is None
            assert sandbox._backend.expires_at > before + 500
        await sandbox.kill()

    run(scenario())


def test_non_zero_exits_raise_or_return(e2b_doubles):
    e2b_doubles.returns("commands.run", CommandResult("out", "err", 2), times=2)

    async def scenario():
        sandbox = await AsyncSandbox.create()
        with pytest.raises(CommandExitException) as caught:
            await sandbox.commands.run("false")
        e2b_doubles.commands_raise_on_exit = False
        returned = await sandbox.commands.run("false")
        await sandbox.kill()
        return caught.value, returned

    error, returned = run(scenario())
    assert (error.exit_code, error.stdout, error.stderr) == (2, "out", "err")
    assert returned == CommandResult("out", "err", 2)


def test_the_transport_belongs_to_the_loop_that_made_it(e2b_doubles):
    async def create_and_kill():
        sandbox = await AsyncSandbox.create()
        await sandbox.kill()

    run(create_and_kill())
    assert e2b_doubles.transports_created == 1 and AsyncTransportWithLogger.singleton is not None
    with pytest.raises(RuntimeError, match="Event loop is closed"):
        run(create_and_kill())
    AsyncTransportWithLogger.singleton = None
    run(create_and_kill())
    assert e2b_doubles.transports_created == 2


# ------------------------------------------------------------------------------ templates


def test_recipe_steps_are_immutable_and_recorded_by_build(e2b_doubles):
    base = Template().from_image("registry/img:1", username="u", password="p")
    with_packages = base.run_cmd("pip install -q a b")
    final = with_packages.set_start_cmd("start.sh", wait_for_port(49999))
    logger = default_build_logger()
    assert default_build_logger() is not logger
    assert [step.name for step in base.steps] == ["from_image"]
    assert not Template.exists("my-alias")

    info = Template.build(final, alias="my-alias", on_build_logs=logger, api_key="key")

    assert info.alias == "my-alias"
    (build,) = e2b_doubles.builds
    assert build.steps == (
        Step("from_image", ("registry/img:1",), {"username": "u", "password": "p"}),
        Step("run_cmd", ("pip install -q a b",)),
        Step("set_start_cmd", ("start.sh", wait_for_port(49999))),
    )
    assert build.steps[2].args[1].get_cmd() == "ss -tuln | grep :49999"
    assert build.options["api_key"] == "key" and build.options["on_build_logs"] is logger
    assert logger.entries and logger.entries == e2b_doubles.build_logs
    assert Template.exists("my-alias") and Template.get_tags("my-alias") == ["default"]


def test_template_service_failures_and_registry(e2b_doubles):
    e2b_doubles.add_alias("half-built", tags=[])
    e2b_doubles.fail("Template.build", BuildException("builder exploded"))
    e2b_doubles.fail("Template.from_dockerfile", ValueError("bad dockerfile"))
    definition = Template().from_template("base-alias")
    with pytest.raises(BuildException, match="exploded"):
        Template.build(definition, alias="x")
    with pytest.raises(BuildException, match="no base"):
        Template.build(Template(), alias="x")
    with pytest.raises(ValueError, match="bad dockerfile"):
        Template().from_dockerfile("FROM scratch")
    assert Template.exists("half-built") and Template.get_tags("half-built") == []
    with pytest.raises(NotFoundException):
        Template.get_tags("never")
    assert e2b_doubles.builds == []


def test_template_calls_from_a_worker_thread_can_hang_and_be_slow(e2b_doubles):
    e2b_doubles.script_outcome("Template.get_tags", Delay(0.2))
    e2b_doubles.add_alias("a")

    async def scenario():
        started = time.monotonic()
        tags = await asyncio.to_thread(Template.get_tags, "a")
        return tags, time.monotonic() - started

    tags, elapsed = run(scenario())
    assert tags == ["default"] and elapsed >= 0.2
    e2b_doubles.hang("Template.exists")
    with pytest.raises(RuntimeError, match="event loop's thread"):
        run(_on_loop(lambda: Template.exists("a")))


async def _on_loop(function):
    return function()


# -------------------------------------------------------------------- executing sandboxes


def test_executing_sandbox_runs_code_commands_and_files(e2b_executing):
    lines = []

    async def scenario():
        sandbox = await AsyncSandbox.create(envs={"FROM_CREATE": "yes"})
        await sandbox.files.write("/files/input.txt", "42")
        execution = await sandbox.run_code(
            "import os\n"
            "value = int(open(os.environ['LOCAL_SANDBOX_ROOT'] + '/files/input.txt').read())\n"
            "print(os.environ['FROM_CREATE'], os.environ['RUN_ONLY'])\n"
            "value + 1",
            envs={"RUN_ONLY": "run"},
            timeout=30,
            on_stdout=lambda message: lines.append(message.line),
        )
        failed = await sandbox.run_code("value / 0", timeout=30)
        command = await sandbox.commands.run("echo $E2B_SANDBOX_ID > out.txt && cat out.txt", timeout=30)
        written = await sandbox.files.read("out.txt", format="bytes")
        with pytest.raises(TimeoutException, match="after 0.3 seconds"):
            await sandbox.run_code("import time\ntime.sleep(30)", timeout=0.3)
        with pytest.raises(TimeoutException):
            await sandbox.commands.run("sleep 30", timeout=0.3)
        with pytest.raises(CommandExitException):
            await sandbox.commands.run("exit 5")
        engine = e2b_executing.engine(sandbox)
        await sandbox.kill()
        with pytest.raises(NotFoundException):
            await sandbox.run_code("value")
        return sandbox, execution, failed, command, written, engine

    sandbox, execution, failed, command, written, engine = run(scenario())
    assert execution.text == "43" and execution.logs.stdout == ["yes run\n"] and lines == ["yes run\n"]
    assert (failed.error.name, failed.error.value) == ("ZeroDivisionError", "division by zero")
    assert command.stdout == f"{sandbox.sandbox_id}\n"
    assert written == bytearray(f"{sandbox.sandbox_id}\n".encode())
    assert not engine.root.exists()


def test_executing_sandbox_installs_through_the_fake_pip(e2b_executing):
    install = (
        "import subprocess, sys, importlib\n"
        "from importlib.metadata import distribution\n"
        "done = subprocess.run([sys.executable, '-m', 'pip', 'install', 'numpy', 'pandas>=2.0'],"
        " capture_output=True, text=True)\n"
        "importlib.invalidate_caches()\n"
        "(done.returncode, distribution('pandas').version)"
    )

    async def scenario():
        sandbox = await AsyncSandbox.create()
        execution = await sandbox.run_code(install, timeout=60)
        await sandbox.kill()
        return sandbox, execution

    sandbox, execution = run(scenario())
    assert execution.text == "(0, '0.0')"
    assert e2b_executing.fake_pip.entries() == [{"argv": ["install", "numpy", "pandas>=2.0"], "sandbox": sandbox.sandbox_id}]


def test_cancelling_an_executing_run_code_leaves_the_kernel_usable(e2b_executing):
    async def scenario():
        sandbox = await AsyncSandbox.create()
        await sandbox.run_code("kept = 'yes'")
        task = asyncio.create_task(sandbox.run_code("import time\ntime.sleep(30)", timeout=0))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        after = await sandbox.run_code("kept", timeout=5)
        await sandbox.kill()
        return after

    assert run(scenario()).text == "'yes'"


def test_executing_sandboxes_left_alive_are_killed_and_reported():
    double = E2BDouble()
    double.mode = "executing"
    activate(double)
    try:
        sandbox = run(AsyncSandbox.create())
        engine = double.engine(sandbox)
        kernel = engine.kernel.pid
    finally:
        deactivate(double)
        leaked = double.close()
    assert leaked == [sandbox.sandbox_id]
    assert not engine.alive and not engine.root.exists()
    assert not local_engine._running(local_engine._proc_table_entry(kernel))
    assert local_engine.live_sandboxes() == []
