"""Tracing: a span around every traced call, and a silent no-op without OpenTelemetry.

The file runs twice: here with the real OpenTelemetry SDK exporting to memory,
and again in a subprocess where `opentelemetry` cannot be imported (see
`test_whole_file_passes_without_opentelemetry`). Tests without a mark must hold
in both runs.
"""

import asyncio
import contextlib
import importlib
import inspect
import os
import pathlib
import subprocess
import sys
import types

import pytest

try:
    from opentelemetry import trace as otel_trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from opentelemetry.trace import StatusCode

    HAVE_OTEL = True
except ImportError:
    HAVE_OTEL = False

import _pykit_testing
import halvo_sandbox
from halvo_sandbox import observability as obs
from halvo_sandbox.base import BaseSandbox
from halvo_sandbox.observability import SpanAttr, SpanName, set_current_span_attributes, traced

with_otel = pytest.mark.skipif(not HAVE_OTEL, reason="needs the OpenTelemetry SDK")
without_otel = pytest.mark.skipif(HAVE_OTEL, reason="runs in the subprocess where OpenTelemetry is blocked")

BACKEND = {SpanAttr.BACKEND: "e2b"}


@pytest.fixture(scope="session")
def exporter():
    provider = otel_trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        otel_trace.set_tracer_provider(provider)
    memory = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(memory))
    return memory


@pytest.fixture
def finished(exporter):
    """The spans finished during the test."""
    exporter.clear()
    return exporter.get_finished_spans


# ---- both runs: the wrappers ------------------------------------------------------------


async def add(a, b=2):
    """Adds later."""
    await asyncio.sleep(0)
    return a + b


def multiply(a, b=3):
    """Multiplies now."""
    return a * b


async def numbers():
    yield 1


@pytest.mark.parametrize(
    "func, is_async",
    [
        (add, True),
        (_pykit_testing.return_value, True),  # a native coroutine function
        (BaseSandbox._shielded_rollback, True),  # the package's own
        (multiply, False),
        (numbers, False),  # an async generator is iterated, not awaited
        (lambda: add(1), False),  # returns an awaitable, but is a plain function
    ],
)
def test_wrapper_kind_follows_the_wrapped_function(func, is_async):
    wrapper = traced(SpanName.CREATE, **BACKEND)(func)
    assert inspect.iscoroutinefunction(wrapper) is is_async
    assert wrapper.__wrapped__ is func
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == (func.__name__, func.__qualname__, func.__doc__)


def test_calls_pass_arguments_and_results_through():
    calls = []
    result = object()

    def sync(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    async def later(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    assert traced(SpanName.UPLOAD)(sync)(1, x=2) is result
    assert asyncio.run(traced(SpanName.UPLOAD)(later)(3, y=4)) is result
    assert asyncio.run(traced(SpanName.UPLOAD)(_pykit_testing.return_value)(result)) is result
    assert calls == [((1,), {"x": 2}), ((3,), {"y": 4})]


def test_exception_reaches_the_caller_as_the_same_object():
    error = LookupError("gone")

    def sync():
        raise error

    async def later():
        await asyncio.sleep(0)
        raise error

    with pytest.raises(LookupError) as sync_caught:
        traced(SpanName.DOWNLOAD)(sync)()
    with pytest.raises(LookupError) as async_caught:
        asyncio.run(traced(SpanName.DOWNLOAD)(later)())
    assert sync_caught.value is error and async_caught.value is error


def test_traced_methods_bind_self():
    class Sandbox:
        @traced(SpanName.EXECUTE_CODE, **BACKEND)
        async def execute_code(self, code):
            return (self, code)

        @traced(SpanName.TERMINATE)
        def close(self):
            return self

    sandbox = Sandbox()
    assert asyncio.run(sandbox.execute_code("1")) == (sandbox, "1")
    assert sandbox.close() is sandbox


def test_static_attribute_cannot_be_keyed_name():
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        traced("op", **{"name": "x"})


def test_cancellation_passes_through_unchanged():
    seen = []

    @traced(SpanName.EXECUTE_COMMAND)
    async def forever():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        task = asyncio.create_task(forever())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert seen == ["cancelled"]


@pytest.mark.parametrize("is_async", [False, True])
def test_wrappers_enter_the_start_span_found_in_the_module(monkeypatch, is_async):
    log = []

    @contextlib.contextmanager
    def recording_span(name, **attrs):
        log.append(("enter", name, attrs))
        try:
            yield "span"
        except LookupError as exc:
            log.append(("suppressed", exc))  # a context that swallows the failure

    monkeypatch.setattr(obs, "_start_span", recording_span)

    def sync(key):
        return {"present": "done"}[key]

    async def later(key):
        return sync(key)

    wrapper = traced(SpanName.UPLOAD, **BACKEND)(later if is_async else sync)
    run = (lambda key: asyncio.run(wrapper(key))) if is_async else wrapper
    assert run("present") == "done"
    assert run("missing") is None
    assert [entry[0] for entry in log] == ["enter", "enter", "suppressed"]
    assert log[0][1:] == (SpanName.UPLOAD, BACKEND)


def test_set_current_span_attributes_outside_a_span_does_nothing():
    assert set_current_span_attributes(**{SpanAttr.STATUS: "success"}) is None


def test_names_and_keys_are_dotted_under_the_package():
    names = [SpanName.TEMPLATE_BUILD, SpanName.CREATE, SpanName.EXECUTE_CODE, SpanName.EXECUTE_COMMAND,
             SpanName.UPLOAD, SpanName.DOWNLOAD, SpanName.TERMINATE]
    keys = [SpanAttr.BACKEND, SpanAttr.SANDBOX_ID, SpanAttr.TEMPLATE_ID, SpanAttr.FILE_PATH, SpanAttr.STATUS]
    assert names == ["halvo_sandbox.template.build", "halvo_sandbox.sandbox.create", "halvo_sandbox.execute_code",
                     "halvo_sandbox.execute_command", "halvo_sandbox.file.upload", "halvo_sandbox.file.download",
                     "halvo_sandbox.sandbox.terminate"]
    assert keys == ["halvo_sandbox.backend", "halvo_sandbox.sandbox_id", "halvo_sandbox.template_id",
                    "halvo_sandbox.file_path", "halvo_sandbox.status"]


# ---- without OpenTelemetry ------------------------------------------------------------------


@without_otel
def test_tracing_is_off_without_the_api():
    assert obs._TRACING_AVAILABLE is False
    assert obs._tracer is None and obs.trace is None
    with obs._start_span("op", a=1) as span:
        assert span is None


# ---- with OpenTelemetry -------------------------------------------------------------------


@with_otel
def test_every_call_gets_a_span_with_the_static_attributes_in_order(finished):
    static = {SpanAttr.BACKEND: "e2b", SpanAttr.TEMPLATE_ID: None, "flag": False, "count": 0, "empty": ""}
    sync = traced(SpanName.TERMINATE, **static)(multiply)
    later = traced(SpanName.CREATE, **static)(add)
    assert sync(2) == 6 and sync(3) == 9
    assert asyncio.run(later(1)) == 3
    spans = finished()
    assert [s.name for s in spans] == [SpanName.TERMINATE, SpanName.TERMINATE, SpanName.CREATE]
    for span in spans:
        assert list(span.attributes.items()) == [(SpanAttr.BACKEND, "e2b"), ("flag", False), ("count", 0), ("empty", "")]
        assert span.status.status_code is StatusCode.UNSET


@with_otel
def test_span_stays_current_across_awaits_and_parents_nested_spans(finished):
    @traced(SpanName.UPLOAD)
    async def inner():
        await asyncio.sleep(0)
        return otel_trace.get_current_span()

    @traced(SpanName.CREATE, **BACKEND)
    async def outer():
        mine = otel_trace.get_current_span()
        await asyncio.sleep(0)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1", SpanAttr.TEMPLATE_ID: None, SpanAttr.STATUS: ""})
        child = await inner()
        assert otel_trace.get_current_span() is mine
        return mine, child

    mine, child = asyncio.run(outer())
    spans = {s.name: s for s in finished()}
    assert spans[SpanName.CREATE].context.span_id == mine.get_span_context().span_id
    assert spans[SpanName.UPLOAD].parent.span_id == mine.get_span_context().span_id
    assert spans[SpanName.UPLOAD].context.span_id == child.get_span_context().span_id
    assert dict(spans[SpanName.CREATE].attributes) == {SpanAttr.BACKEND: "e2b", SpanAttr.SANDBOX_ID: "sb-1",
                                                      SpanAttr.STATUS: ""}


@with_otel
def test_concurrent_calls_each_have_their_own_span(finished):
    @traced(SpanName.EXECUTE_CODE)
    async def run(sandbox_id, delay):
        await asyncio.sleep(delay)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: sandbox_id})

    async def main():
        await asyncio.gather(run("a", 0.01), run("b", 0))

    asyncio.run(main())
    assert sorted(s.attributes[SpanAttr.SANDBOX_ID] for s in finished()) == ["a", "b"]
    assert all(s.parent is None for s in finished())


@with_otel
@pytest.mark.parametrize("is_async", [False, True])
def test_exception_is_recorded_and_ends_the_span_in_error(finished, is_async):
    error = ValueError("bad input")

    async def later():
        raise error

    def sync():
        raise error

    wrapper = traced(SpanName.EXECUTE_CODE)(later if is_async else sync)
    with pytest.raises(ValueError) as caught:
        asyncio.run(wrapper()) if is_async else wrapper()
    assert caught.value is error
    (span,) = finished()
    assert span.status.status_code is StatusCode.ERROR
    assert [e.name for e in span.events] == ["exception"]
    assert span.events[0].attributes["exception.message"] == "bad input"


@with_otel
def test_unawaited_call_opens_no_span(finished):
    coroutine = traced(SpanName.CREATE)(add)(1)
    coroutine.close()
    assert finished() == ()


@with_otel
def test_async_generator_span_covers_only_its_creation(finished):
    generator = traced(SpanName.DOWNLOAD)(numbers)()
    assert len(finished()) == 1
    assert inspect.isasyncgen(generator)


@with_otel
def test_failing_static_attributes_keep_the_operation_from_running(finished, monkeypatch):
    def refuse(span, attrs):
        raise TypeError("bad attribute")

    monkeypatch.setattr(obs, "_apply_attrs", refuse)
    calls = []
    with pytest.raises(TypeError, match="bad attribute"):
        traced(SpanName.CREATE, **BACKEND)(calls.append)(1)
    assert calls == []
    (span,) = finished()
    assert span.status.status_code is StatusCode.ERROR


@with_otel
def test_start_span_yields_the_current_span(finished):
    with obs._start_span(SpanName.UPLOAD, **{SpanAttr.FILE_PATH: "/files/a"}) as span:
        assert span is otel_trace.get_current_span()
    with pytest.raises(KeyError):
        with obs._start_span(SpanName.DOWNLOAD):
            raise KeyError("k")
    upload, download = finished()
    assert dict(upload.attributes) == {SpanAttr.FILE_PATH: "/files/a"}
    assert download.status.status_code is StatusCode.ERROR
    assert otel_trace.get_current_span() is otel_trace.INVALID_SPAN


@with_otel
def test_availability_is_read_at_every_call(finished, monkeypatch):
    wrapper = traced(SpanName.CREATE)(multiply)
    monkeypatch.setattr(obs, "_TRACING_AVAILABLE", False)
    assert wrapper(2) == 6
    with obs._start_span("op") as span:
        assert span is None
    assert set_current_span_attributes(x=1) is None
    assert finished() == ()


class FakeSpan:
    def __init__(self, recording):
        self.recording = recording
        self.set = []

    def is_recording(self):
        return self.recording

    def set_attribute(self, key, value):
        self.set.append((key, value))


@with_otel
@pytest.mark.parametrize("recording, expected", [(False, []), (True, [("b", 0), ("c", False)])])
def test_current_span_attributes_only_on_a_recording_span(monkeypatch, recording, expected):
    span = FakeSpan(recording)
    monkeypatch.setattr(obs, "trace", types.SimpleNamespace(get_current_span=lambda: span))
    assert set_current_span_attributes(a=None, b=0, c=False) is None
    assert span.set == expected
    monkeypatch.setattr(obs, "trace", types.SimpleNamespace(get_current_span=lambda: None))
    assert set_current_span_attributes(b=1) is None


def reimport_observability(monkeypatch):
    """Run the module body again (restored to the original module afterwards)."""
    monkeypatch.delitem(sys.modules, "halvo_sandbox.observability")
    monkeypatch.setattr(halvo_sandbox, "observability", obs)
    return importlib.import_module("halvo_sandbox.observability")


@with_otel
def test_a_failing_get_tracer_turns_tracing_off_silently(monkeypatch, capsys):
    def refuse(name):
        raise RuntimeError("no tracer")

    monkeypatch.setattr(otel_trace, "get_tracer", refuse)
    fresh = reimport_observability(monkeypatch)
    assert (fresh._TRACING_AVAILABLE, fresh._tracer, fresh.trace) == (False, None, None)
    assert fresh.traced(SpanName.CREATE)(multiply)(2) == 6
    assert capsys.readouterr() == ("", "")


@with_otel
def test_a_base_exception_from_get_tracer_fails_the_import(monkeypatch):
    class Halt(BaseException):
        pass

    def halt(name):
        raise Halt

    monkeypatch.setattr(otel_trace, "get_tracer", halt)
    with pytest.raises(Halt):
        reimport_observability(monkeypatch)


BLOCKED = "import sys; sys.modules['opentelemetry'] = None; "


@with_otel
def test_whole_file_passes_without_opentelemetry():
    here = pathlib.Path(__file__)
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    run = subprocess.run(
        [sys.executable, "-c", BLOCKED + "import pytest; raise SystemExit(pytest.main(sys.argv[1:]))",
         str(here), "-q", "-rA", "-p", "no:cacheprovider"],
        cwd=here.parent.parent, env=env, capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"PASSED {here.parent.name}/{here.name}::test_tracing_is_off_without_the_api" in run.stdout
    quiet = subprocess.run([sys.executable, "-c", BLOCKED + "import halvo_sandbox.observability"],
                           env=env, capture_output=True, text=True, timeout=60)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")
