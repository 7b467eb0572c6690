"""Shared test set-up: the provider client doubles are importable by their real names."""

import pathlib
import sys

import pytest

DOUBLES = pathlib.Path(__file__).parent / "doubles"
if str(DOUBLES) not in sys.path:
    sys.path.insert(0, str(DOUBLES))

# Fixtures of the client doubles (e2b_doubles, e2b_executing) and the
# after-test check that no sandbox or process of the doubles is left behind.
pytest_plugins = ["e2b_fixtures"]


_span_exporter = None


@pytest.fixture
def spans():
    """The spans finished during the test (`spans.get_finished_spans()`).

    A process can set its tracer provider only once, so one in-memory exporter
    is shared by every test and cleared around each.
    """
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    global _span_exporter
    if _span_exporter is None:
        provider = trace.get_tracer_provider()
        if not isinstance(provider, TracerProvider):
            provider = TracerProvider()
            trace.set_tracer_provider(provider)
        _span_exporter = InMemorySpanExporter()
        provider.add_span_processor(SimpleSpanProcessor(_span_exporter))
    _span_exporter.clear()
    yield _span_exporter
    _span_exporter.clear()
