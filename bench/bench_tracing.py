"""Per-call cost of `traced`, as ratios against baselines measured in the same run.

Baselines: the bare call, and the same decorator written in plain Python over
`contextlib.contextmanager` and the same tracer (what it would cost as ordinary
Python).
Cases: tracing off, tracing on with no tracer provider (non-recording spans),
and tracing on with the SDK recording every span.

    .venv/bin/python bench/bench_tracing.py
"""

import asyncio
import contextlib
import functools
import inspect
import sys
import timeit

from halvo_sandbox import observability as obs


def python_traced(name, **static_attrs):
    """The decorator in plain Python over the same tracer and flag, the baseline."""

    @contextlib.contextmanager
    def start_span(name, **attrs):
        if not obs._TRACING_AVAILABLE:
            yield None
            return
        with obs._tracer.start_as_current_span(name) as span:
            for key, value in attrs.items():
                if value is not None:
                    span.set_attribute(key, value)
            yield span

    def decorator(func):
        if inspect.iscoroutinefunction(func):

            @functools.wraps(func)
            async def async_wrapper(*args, **kwargs):
                with start_span(name, **static_attrs):
                    return await func(*args, **kwargs)

            return async_wrapper

        @functools.wraps(func)
        def sync_wrapper(*args, **kwargs):
            with start_span(name, **static_attrs):
                return func(*args, **kwargs)

        return sync_wrapper

    return decorator


def operation(a, b=1):
    return a + b


async def async_operation(a, b=1):
    return a + b


ATTRS = {obs.SpanAttr.BACKEND: "e2b"}


def per_call(func, number=200_000):
    return min(timeit.repeat(lambda: func(1, b=2), number=number, repeat=5)) / number


def per_async_call(func, number=50_000):
    async def loop():
        for _ in range(number):
            await func(1, b=2)

    best = min(timeit.repeat(lambda: asyncio.run(loop()), number=1, repeat=5))
    return best / number


def report(label, seconds, bare, python):
    print(f"{label:<44} {seconds * 1e9:8.0f} ns   x{seconds / bare:5.2f} bare   x{seconds / python:5.2f} python")


def main():
    native_sync = obs.traced(obs.SpanName.EXECUTE_CODE, **ATTRS)(operation)
    native_async = obs.traced(obs.SpanName.EXECUTE_CODE, **ATTRS)(async_operation)
    python_sync = python_traced(obs.SpanName.EXECUTE_CODE, **ATTRS)(operation)
    python_async = python_traced(obs.SpanName.EXECUTE_CODE, **ATTRS)(async_operation)
    bare, abare = per_call(operation), per_async_call(async_operation)
    print(f"bare sync call {bare * 1e9:.0f} ns, bare async call {abare * 1e9:.0f} ns")

    def case(label, number=200_000, anumber=50_000):
        report(f"sync, {label}", per_call(native_sync, number), bare, per_call(python_sync, number))
        report(f"async, {label}", per_async_call(native_async, anumber), abare, per_async_call(python_async, anumber))

    available = obs._TRACING_AVAILABLE
    obs._TRACING_AVAILABLE = False
    case("tracing off")
    obs._TRACING_AVAILABLE = available
    if not available:
        print("OpenTelemetry is not installed: the enabled cases are skipped")
        return
    case("no tracer provider (non-recording)", 20_000, 10_000)

    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider

    trace.set_tracer_provider(TracerProvider())
    case("SDK recording", 20_000, 10_000)


if __name__ == "__main__":
    sys.exit(main())
