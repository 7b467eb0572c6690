"""Helpers shared by the tests of the E2B sandbox: event loop, spans and log records."""

from __future__ import annotations

import asyncio
import logging

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

LOGGER = "halvo_sandbox.code_interpreter.e2b"
API_KEY = "e2b-test-key"


def run(coro):
    """Runs one scenario on a fresh event loop (one per test: the client's transport is loop-bound)."""
    return asyncio.run(coro)


def span_named(exporter: InMemorySpanExporter, name: str):
    found = [span for span in exporter.get_finished_spans() if span.name == name]
    assert len(found) == 1, f"expected one span {name!r}, got {[s.name for s in exporter.get_finished_spans()]}"
    return found[0]


@pytest.fixture
def records(caplog):
    """`records(level=None)`: the log records of the E2B sandbox module so far."""
    caplog.set_level(logging.DEBUG)

    def of(level: int | None = None, logger: str = LOGGER) -> list[logging.LogRecord]:
        return [r for r in caplog.records if r.name == logger and (level is None or r.levelno == level)]

    return of
