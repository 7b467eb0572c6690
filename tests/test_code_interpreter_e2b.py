"""The E2B sandbox: its module and class, creation with retry and rollback, and termination.

Runs on the recording e2b double (no processes); code, command and file
behaviour is in test_code_interpreter_e2b_io.py, whole roads on the executing
double in test_e2b_end_to_end.py.
"""

import asyncio
import importlib
import inspect
import logging
import os
import pathlib
import subprocess
import sys
import threading
import types
from datetime import timedelta

import httpx
import pytest
from e2b.api.client_async import AsyncTransportWithLogger
from e2b.exceptions import AuthenticationException, RateLimitException, SandboxException, TimeoutException
from e2b_code_interpreter import Execution, ExecutionError
from e2b_support import API_KEY, records, run, span_named

import halvo_sandbox.code_interpreter.e2b as e2b_module
from halvo_sandbox.code_interpreter.base import CodeInterpreterSandbox
from halvo_sandbox.code_interpreter.e2b import E2BSandbox
from halvo_sandbox.errors import (
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
)
from halvo_sandbox.models import SandboxFile

pytest_plugins = ["e2b_fixtures"]

HINT = "e2b-code-interpreter and httpx packages are required. Install them with: pip install 'halvo-sandbox[e2b]'"
MODULE = "halvo_sandbox.code_interpreter.e2b"


async def live_sandbox(**options):
    return await E2BSandbox.create(API_KEY, **options)


# ---- module -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "missing", ["httpx", "e2b.exceptions", "e2b.sandbox_async.filesystem.filesystem", "e2b_code_interpreter"]
)
def test_import_without_a_client_package_names_the_extra(monkeypatch, missing):
    monkeypatch.delitem(sys.modules, MODULE)
    monkeypatch.setitem(sys.modules, missing, None)  # what a missing package looks like to `import`
    with pytest.raises(ImportError) as caught:
        importlib.import_module(MODULE)
    assert str(caught.value) == HINT
    assert isinstance(caught.value.__cause__, ImportError)
    assert MODULE not in sys.modules
    assert importlib.import_module("halvo_sandbox.code_interpreter") is not None


def test_loading_the_module_leaves_the_template_module_and_the_transport_alone():
    script = (
        "import sys\n"
        "from e2b.api.client_async import AsyncTransportWithLogger\n"
        "import halvo_sandbox.code_interpreter.e2b\n"
        "assert 'halvo_sandbox.template.e2b' not in sys.modules, 'template module loaded'\n"
        "assert AsyncTransportWithLogger.singleton is None\n"
    )
    path = [str(pathlib.Path(__file__).parent / "doubles"), *filter(None, [os.environ.get("PYTHONPATH")])]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_module_names():
    assert e2b_module.logger.name == MODULE
    assert e2b_module._TERMINATE_FAILED == "Failed to terminate E2B sandbox: {}"
    assert e2b_module._URL_ATTEMPT_SHARE == 0.5 and isinstance(e2b_module._URL_ATTEMPT_SHARE, float)
    from e2b.exceptions import TimeoutException as E2BTimeout

    assert e2b_module.TimeoutException is E2BTimeout


# ---- the class and its members ----------------------------------------------------------

# name, kind, span, signature
MEMBERS = [
    ("__init__", "method", None,
     "(self, language: str = Language.PYTHON, additional_packages: list[str] | None = None) -> None"),
    ("_is_transient_create_error", "classmethod", None, "(cls, exc: BaseException) -> bool"),
    ("create", "classmethod coroutine", "halvo_sandbox.sandbox.create",
     "(cls, api_key: str, domain: str | None = None, template: str | None = None, language: str = Language.PYTHON,"
     " additional_packages: list[str] | None = None, sandbox_timeout: int | None = None, create_retries: int = 3,"
     " create_backoff: float = 2.0, ensure_default_template: bool = False, **kwargs: Any) -> Self"),
    ("_create_once", "classmethod coroutine", None,
     "(cls, *, api_key: str, domain: str | None, template: str | None, language: str,"
     " additional_packages: list[str] | None, session_timeout: int, **kwargs: Any) -> Self"),
    ("_rollback", "staticmethod coroutine", None, "(sandbox: AsyncSandbox) -> None"),
    ("execute_code", "coroutine", "halvo_sandbox.execute_code",
     "(self, code: str, timeout: int | None = None, files: list[SandboxFile] | None = None,"
     " upload_dir: str | None = None, env: dict[str, str] | None = None,"
     " on_stdout: Callable[[str], None] | None = None, on_stderr: Callable[[str], None] | None = None,"
     " **kwargs: Any) -> ExecutionResult"),
    ("_format_execution_error", "staticmethod", None, "(error: Any) -> str"),
    ("execute_command", "coroutine", "halvo_sandbox.execute_command",
     "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None) -> ExecutionResult"),
    ("set_timeout", "coroutine", None, "(self, seconds: int) -> None"),
    ("sandbox_id", "property", None, "(self) -> str | None"),
    ("reset_transport_singleton", "staticmethod", None, "() -> None"),
    ("reset_transport", "method", None, "(self) -> None"),
    ("terminate", "coroutine", "halvo_sandbox.sandbox.terminate",
     "(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None"),
    ("download_file", "coroutine", "halvo_sandbox.file.download",
     "(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) -> bytes | None"),
    ("_read_file", "coroutine", None, "(self, file_path: str, effective_timeout: float | None) -> bytes | None"),
    ("_read_via_filesystem", "coroutine", None, "(self, file_path: str, request_timeout: float) -> bytes"),
    ("_download_via_url", "coroutine", None,
     "(self, file_path: str, effective_timeout: float | None = None) -> bytes | None"),
    ("_upload_files", "coroutine", "halvo_sandbox.file.upload",
     "(self, files: list[SandboxFile], upload_dir: str | None = None) -> None"),
]


def _reference_signature(text):
    namespace = dict(vars(e2b_module))
    exec(f"def reference{text}: pass", namespace)
    return inspect.signature(namespace["reference"])


@pytest.mark.parametrize("name, kind, span, signature", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_member_kind_and_signature(name, kind, span, signature):
    static = inspect.getattr_static(E2BSandbox, name)
    wrapper = {"classmethod": classmethod, "staticmethod": staticmethod, "property": property}.get(kind.split()[0])
    if wrapper is not None:
        assert isinstance(static, wrapper)
        function = static.fget if wrapper is property else static.__func__
    else:
        function = static
    assert inspect.iscoroutinefunction(function) == kind.endswith("coroutine")
    # Traced members are wrappers that keep the operation's own signature and name.
    assert hasattr(function, "__wrapped__") == (span is not None)
    assert function.__name__ == name
    assert inspect.signature(function) == _reference_signature(signature)
    if kind == "property":
        assert static.fset is None


def test_members_are_defined_in_order_and_the_class_is_concrete():
    names = [m[0] for m in MEMBERS]
    assert [n for n in vars(E2BSandbox) if n in names] == names
    assert E2BSandbox.__bases__ == (CodeInterpreterSandbox,)
    assert not getattr(E2BSandbox, "__abstractmethods__", None)


def test_a_new_object_is_unwired():
    sandbox = E2BSandbox()
    assert (sandbox.language, sandbox.additional_packages) == ("python", [])
    assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
    packages = ["numpy"]
    assert E2BSandbox(language="r", additional_packages=packages).additional_packages is packages
    with pytest.raises(TypeError):
        E2BSandbox(timeout=5)


def test_sandbox_id_reads_the_handle():
    sandbox = E2BSandbox()
    sandbox.sandbox = types.SimpleNamespace(sandbox_id="abc")
    assert sandbox.sandbox_id == "abc"
    sandbox.sandbox = object()
    assert sandbox.sandbox_id is None


def test_keyword_only_parameters_refuse_positions():
    sandbox = E2BSandbox()
    for call in (lambda: sandbox.terminate(5), lambda: sandbox.download_file("/f", 5),
                 lambda: sandbox.execute_command("ls", {})):
        with pytest.raises(TypeError):
            run(call())
    with pytest.raises(TypeError):
        E2BSandbox._create_once(api_key="k", domain=None, template=None, language="python", additional_packages=None)


# ---- transport reset --------------------------------------------------------------------


def test_reset_transport_drops_the_process_wide_transport(monkeypatch, records):
    for reset in (E2BSandbox.reset_transport_singleton, E2BSandbox().reset_transport):
        AsyncTransportWithLogger.singleton = object()
        assert reset() is None
        assert AsyncTransportWithLogger.singleton is None
    assert E2BSandbox.reset_transport_singleton() is None  # twice in a row is harmless
    monkeypatch.setitem(sys.modules, "e2b.api.client_async", None)
    assert E2BSandbox.reset_transport_singleton() is None
    assert records() == []


def test_reset_transport_lets_a_new_event_loop_use_the_client(e2b_doubles):
    async def lifecycle():
        sandbox = await live_sandbox()
        await sandbox.terminate()

    run(lifecycle())
    # The transport made on the first loop refuses the second one ...
    with pytest.raises(SandboxStartError, match="earlier event loop"):
        run(lifecycle())
    # ... until it is dropped between the runs.
    E2BSandbox.reset_transport_singleton()
    run(lifecycle())
    assert e2b_doubles.transports_created == 2


# ---- create: lifetime, template, provider keywords --------------------------------------


@pytest.mark.parametrize(
    "sandbox_timeout, extra, lifetime",
    [
        (None, {}, 600),
        (None, {"timeout": 120}, 120),
        (300, {"timeout": 120}, 300),
        (None, {"timeout": None}, 600),
        (1.9, {}, 1),
        (timedelta(minutes=2), {}, 120),
    ],
)
def test_lifetime_and_provider_keywords(e2b_doubles, sandbox_timeout, extra, lifetime):
    async def scenario():
        sandbox = await live_sandbox(sandbox_timeout=sandbox_timeout, metadata={"team": "a"}, **extra)
        await sandbox.terminate()

    run(scenario())
    (call,) = e2b_doubles.calls_of("create")
    assert call.args == ()
    # The four named keywords first, then the extra ones; a legacy `timeout` never passes through.
    assert list(call.kwargs.items()) == [
        ("api_key", API_KEY), ("domain", None), ("template", None), ("timeout", lifetime), ("metadata", {"team": "a"}),
    ]


@pytest.mark.parametrize("bad", [0.5, 0, -3, True, "60"])
def test_an_invalid_lifetime_fails_before_anything_happens(e2b_doubles, monkeypatch, bad):
    builders = install_fake_template_module(monkeypatch, "halvosandbox-base")
    with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds"):
        run(live_sandbox(sandbox_timeout=bad, ensure_default_template=True))
    assert e2b_doubles.calls == [] and builders == []


def install_fake_template_module(monkeypatch, answer):
    """A stand-in `halvo_sandbox.template.e2b` whose builder ensures `answer`; returns its record."""
    made = []

    class FakeBuilder:
        def __init__(self, *, api_key=None, domain=None):
            made.append({"api_key": api_key, "domain": domain})

        def ensure_default(self):
            made[-1]["thread"] = threading.current_thread()
            return answer

    module = types.ModuleType("halvo_sandbox.template.e2b")
    module.E2BTemplateBuilder = FakeBuilder
    monkeypatch.setitem(sys.modules, "halvo_sandbox.template.e2b", module)
    return made


@pytest.mark.parametrize(
    "ensure, template, ensured, provider_template",
    [
        (True, None, "halvosandbox-base", "halvosandbox-base"),
        (True, None, None, None),  # a failed ensure leaves the choice to E2B
        (True, "", "halvosandbox-base", ""),  # an empty name is a name
        (True, "custom", "halvosandbox-base", "custom"),
        (False, None, "halvosandbox-base", None),
    ],
)
def test_default_template_is_ensured_only_when_asked_and_unnamed(
    e2b_doubles, monkeypatch, spans, ensure, template, ensured, provider_template
):
    builders = install_fake_template_module(monkeypatch, ensured)

    async def scenario():
        sandbox = await live_sandbox(domain="e2b.example", template=template, ensure_default_template=ensure)
        await sandbox.terminate()

    run(scenario())
    assert e2b_doubles.calls_of("create")[0].kwargs["template"] == provider_template
    asked = ensure and template is None
    assert [(b["api_key"], b["domain"]) for b in builders] == ([(API_KEY, "e2b.example")] if asked else [])
    if asked:
        assert builders[0]["thread"] is not threading.main_thread()  # never on the event loop's thread
    attributes = span_named(spans, "halvo_sandbox.sandbox.create").attributes
    assert attributes.get("halvo_sandbox.template_id") == provider_template


def test_default_template_from_the_real_builder_nests_its_build_span(e2b_doubles, spans):
    async def scenario():
        sandbox = await live_sandbox(ensure_default_template=True)
        await sandbox.terminate()

    run(scenario())  # the alias does not exist yet: the ensure builds it
    assert [b.alias for b in e2b_doubles.builds] == ["halvosandbox-base"]
    assert e2b_doubles.calls_of("create")[0].kwargs["template"] == "halvosandbox-base"
    create_span = span_named(spans, "halvo_sandbox.sandbox.create")
    build_span = span_named(spans, "halvo_sandbox.template.build")
    assert build_span.parent.span_id == create_span.context.span_id

    builds = e2b_doubles.calls_of("Template.build")
    E2BSandbox.reset_transport_singleton()
    run(scenario())  # now usable: no second build
    assert e2b_doubles.calls_of("Template.build") == builds


# ---- create: retries ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "exc, transient",
    [
        (TimeoutException("slow"), True),
        (RateLimitException("busy"), True),
        (httpx.ReadTimeout("read"), True),
        (httpx.ConnectError("refused"), True),
        (TimeoutError("builtin"), False),
        (ConnectionError("builtin"), False),
        (AuthenticationException("bad key"), False),
        (SandboxStartError("wrapped", stage=Stage.CREATE), False),  # judges this exception alone
    ],
)
def test_transient_create_errors(exc, transient):
    assert E2BSandbox._is_transient_create_error(exc) is transient


@pytest.mark.parametrize(
    "errors, retries, created, transient",
    [
        ([TimeoutException("cold start"), TimeoutException("cold start")], 3, 3, None),
        ([RateLimitException("busy"), RateLimitException("busy")], 2, 2, True),
        ([AuthenticationException("bad key")], 3, 1, False),
        ([httpx.ConnectError("refused")], 1, 1, True),
        ([TimeoutError("builtin")], 3, 1, False),
    ],
    ids=["recovers", "gives-up", "not-transient", "single-attempt", "builtin-timeout"],
)
def test_retry_outcomes(e2b_doubles, records, errors, retries, created, transient):
    for error in errors:
        e2b_doubles.fail("create", error)

    async def scenario():
        sandbox = await live_sandbox(create_retries=retries, create_backoff=0.01)
        await sandbox.terminate()
        return sandbox

    retried = lambda: [r.getMessage() for r in records(logging.INFO, "halvo_sandbox.utils")]  # noqa: E731
    if transient is None:
        assert run(scenario()).sandbox is None
        assert retried() == [
            f"Sandbox operation retry {n}/3 after: Failed to start E2B sandbox: cold start" for n in (1, 2)
        ]
    else:
        with pytest.raises(SandboxStartError) as caught:
            run(scenario())
        last = errors[min(created, len(errors)) - 1]
        assert str(caught.value) == f"Failed to start E2B sandbox: {last}"
        assert caught.value.stage is Stage.CREATE
        assert caught.value.__cause__ is last
        assert caught.value.transient is transient
        assert len(retried()) == created - 1
    assert len(e2b_doubles.calls_of("create")) == created


def test_create_retries_below_one_fail_after_the_lifetime_check(e2b_doubles):
    with pytest.raises(ValueError, match="attempts"):
        run(live_sandbox(create_retries=0))
    with pytest.raises(ValueError, match="sandbox timeout"):
        run(live_sandbox(create_retries=0, sandbox_timeout=0))
    assert e2b_doubles.calls_of("create") == []


# ---- create: rollback of a half-built sandbox -------------------------------------------

FAILED_INSTALL = Execution(error=ExecutionError("RuntimeError", "pip exploded", "Traceback ..."))


def test_a_failed_install_kills_the_sandbox_and_is_not_retried(e2b_doubles):
    e2b_doubles.returns("run_code", FAILED_INSTALL)
    with pytest.raises(SandboxExecutionError) as caught:
        run(live_sandbox(additional_packages=["requests"]))
    assert caught.value.stage is Stage.PACKAGE_INSTALL
    assert len(e2b_doubles.calls_of("create")) == 1
    assert len(e2b_doubles.calls_of("kill")) == 1
    assert e2b_doubles.calls_of("run_code")[0].kwargs["timeout"] == 300
    assert e2b_doubles.live_sandboxes() == []


def test_a_failed_rollback_is_logged_and_the_install_error_wins(e2b_doubles, records):
    e2b_doubles.returns("run_code", FAILED_INSTALL)
    e2b_doubles.fail("kill", SandboxException("kill refused"))
    e2b_doubles.allow_leaks()  # the kill was refused: E2B would reap it at the end of its lifetime
    with pytest.raises(SandboxExecutionError):
        run(live_sandbox(additional_packages=["requests"]))
    assert [r.getMessage() for r in records(logging.WARNING)] == [
        "Failed to kill E2B sandbox after a failed create: kill refused"
    ]


def test_a_language_without_installer_skips_the_install(e2b_doubles):
    async def scenario():
        sandbox = await live_sandbox(language="javascript", additional_packages=["left-pad"])
        await sandbox.terminate()
        return sandbox

    assert run(scenario()).language == "javascript"
    assert e2b_doubles.calls_of("run_code") == []


async def _cancel_when(task, reached):
    await reached()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_cancelled_while_ensuring_the_default_template(e2b_doubles, monkeypatch):
    release = threading.Event()
    entered = threading.Event()

    class BlockingBuilder:
        def __init__(self, **options):
            pass

        def ensure_default(self):
            entered.set()
            release.wait(5)
            return "halvosandbox-base"

    module = types.ModuleType("halvo_sandbox.template.e2b")
    module.E2BTemplateBuilder = BlockingBuilder
    monkeypatch.setitem(sys.modules, "halvo_sandbox.template.e2b", module)

    async def scenario():
        task = asyncio.ensure_future(live_sandbox(ensure_default_template=True))

        async def reached():
            while not entered.is_set():
                await asyncio.sleep(0.005)

        try:
            await _cancel_when(task, reached)  # at once, while the worker thread still runs
        finally:
            release.set()

    run(scenario())
    assert e2b_doubles.calls_of("create") == []


@pytest.mark.parametrize("point", ["provider-call", "install", "backoff"])
def test_cancelled_at_an_await_point_of_create_leaks_nothing(e2b_doubles, point):
    options = {}
    if point == "provider-call":
        e2b_doubles.hang("create")
        reached_op = "create"
    elif point == "install":
        e2b_doubles.hang("run_code")
        options["additional_packages"] = ["requests"]
        reached_op = "run_code"
    else:
        e2b_doubles.fail("create", TimeoutException("cold start"))
        options["create_backoff"] = 30
        reached_op = "create"

    async def scenario():
        task = asyncio.ensure_future(live_sandbox(**options))

        async def reached():
            await e2b_doubles.wait_for_calls(reached_op)
            await asyncio.sleep(0.02)

        await _cancel_when(task, reached)

    run(scenario())
    assert len(e2b_doubles.calls_of("create")) == 1  # a cancellation is never retried
    assert len(e2b_doubles.calls_of("kill")) == (1 if point == "install" else 0)
    assert e2b_doubles.live_sandboxes() == []


def test_a_second_cancellation_cannot_stop_the_rollback(e2b_doubles):
    e2b_doubles.hang("run_code")
    e2b_doubles.slow("kill", 0.3)

    async def scenario():
        task = asyncio.ensure_future(live_sandbox(additional_packages=["requests"]))
        await e2b_doubles.wait_for_calls("run_code")
        task.cancel()
        await e2b_doubles.wait_for_calls("kill")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The shielded kill runs on to its end in the background.
        for _ in range(200):
            if not e2b_doubles.live_sandboxes():
                break
            await asyncio.sleep(0.01)

    run(scenario())
    assert e2b_doubles.live_sandboxes() == []


# ---- terminate ----------------------------------------------------------------------------


def _wired(sandbox):
    return (sandbox.sandbox, sandbox.files, sandbox.commands)


def test_terminate_without_a_handle_does_nothing(e2b_doubles):
    assert run(E2BSandbox().terminate(timeout=0)) is None
    assert e2b_doubles.calls == []


def test_terminate_clears_the_handle_after_a_kill(e2b_doubles):
    async def scenario():
        sandbox = await live_sandbox()
        await sandbox.terminate()
        await sandbox.terminate()  # already terminated: nothing to kill
        return sandbox

    sandbox = run(scenario())
    assert _wired(sandbox) == (None, None, None) and sandbox.sandbox_id is None
    assert len(e2b_doubles.calls_of("kill")) == 1
    with pytest.raises(SandboxNotInitializedError):
        run(sandbox.execute_code("1"))


@pytest.mark.parametrize(
    "outcome, timeout, error, message",
    [
        ("raises", 10, SandboxTerminateError, "Failed to terminate E2B sandbox: kill refused"),
        ("hangs", 0.2, SandboxTerminateError, "Failed to terminate E2B sandbox: "),
        ("live", 0, ValueError, "`timeout` must be positive"),
    ],
)
def test_a_failed_terminate_keeps_the_handle_for_a_retry(e2b_doubles, outcome, timeout, error, message):
    if outcome == "raises":
        e2b_doubles.fail("kill", SandboxException("kill refused"), times=None)
    elif outcome == "hangs":
        e2b_doubles.hang("kill", times=None)

    async def scenario():
        sandbox = await live_sandbox()
        wired = _wired(sandbox)
        with pytest.raises(error) as caught:
            await sandbox.terminate(timeout=timeout)
        assert _wired(sandbox) == wired
        e2b_doubles.script.clear()
        await sandbox.terminate()  # the retry that the kept handle allows
        assert _wired(sandbox) == (None, None, None)
        return caught.value

    raised = run(scenario())
    assert str(raised) == message
    if error is SandboxTerminateError:
        assert raised.stage is Stage.TERMINATE and raised.__cause__ is not None
    kills = len(e2b_doubles.calls_of("kill"))
    assert kills == {"raises": 4, "hangs": 2, "live": 1}[outcome]
    assert e2b_doubles.live_sandboxes() == []


def test_any_return_of_kill_counts_as_success(e2b_doubles):
    e2b_doubles.returns("kill", False)

    async def scenario():
        sandbox = await live_sandbox()
        handle = sandbox.sandbox
        await sandbox.terminate()
        return sandbox, handle

    sandbox, handle = run(scenario())
    assert _wired(sandbox) == (None, None, None)
    handle._backend.kill()  # the scripted answer replaced the double's own kill


# ---- spans ---------------------------------------------------------------------------------


def test_lifecycle_spans_carry_backend_ids_paths_and_statuses(e2b_doubles, spans):
    async def scenario():
        sandbox = await live_sandbox(template="tpl")
        await sandbox.execute_code("x = 1", files=[SandboxFile(filename="a.txt", data=b"a")])
        await sandbox.execute_command("true")
        await sandbox.download_file("/files/a.txt")
        sandbox_id = sandbox.sandbox_id
        await sandbox.terminate()
        return sandbox_id

    sandbox_id = run(scenario())
    expected = {
        "halvo_sandbox.sandbox.create": {"halvo_sandbox.template_id": "tpl", "halvo_sandbox.sandbox_id": sandbox_id},
        "halvo_sandbox.execute_code": {"halvo_sandbox.sandbox_id": sandbox_id, "halvo_sandbox.status": "success"},
        "halvo_sandbox.file.upload": {"halvo_sandbox.sandbox_id": sandbox_id},
        "halvo_sandbox.execute_command": {"halvo_sandbox.sandbox_id": sandbox_id, "halvo_sandbox.status": "success"},
        "halvo_sandbox.file.download": {
            "halvo_sandbox.sandbox_id": sandbox_id, "halvo_sandbox.file_path": "/files/a.txt",
            "halvo_sandbox.status": "success",
        },
        "halvo_sandbox.sandbox.terminate": {"halvo_sandbox.sandbox_id": sandbox_id},
    }
    for name, attributes in expected.items():
        assert dict(span_named(spans, name).attributes) == {"halvo_sandbox.backend": "e2b", **attributes}, name
    upload = span_named(spans, "halvo_sandbox.file.upload")
    assert upload.parent.span_id == span_named(spans, "halvo_sandbox.execute_code").context.span_id
