"""No references leak from the layer's hot paths, over many runs."""

import gc
import subprocess
import sys
import textwrap
import tracemalloc

import _pykit_testing as t


def growth(action, rounds):
    action()  # warm caches
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            action()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def test_calls_and_binding_errors_do_not_leak():
    f = t.make_function("f", "(a, b=2, /, *args, c, d=4, **kwargs)", {})

    def calls():
        f(1, c=3)
        f(1, 2, 3, 4, c=3, e=5)
        for bad in ((), {"c": 1}), ((1,), {}), ((1,), {"c": 1, "b": 2}):
            try:
                f(*bad[0], **bad[1])
            except TypeError:
                pass

    assert growth(calls, 20_000) < 32 * 1024


def test_package_operations_do_not_leak():
    from halvo_sandbox import ExecutionResult, ExecutionStatus, SandboxNotInitializedError, SandboxStartError, Stage

    def operations():
        ExecutionResult.create(status=ExecutionStatus.ERROR, code="x", stdout="o", error="e")
        ExecutionResult.create(status="success", code="x")
        err = SandboxStartError("boom", stage=Stage.CREATE)
        err.__cause__ = TimeoutError()
        assert err.transient
        assert SandboxNotInitializedError(stage=Stage.CREATE).stage is Stage.NOT_INITIALIZED

    assert growth(operations, 5_000) < 64 * 1024


def test_reimport_of_the_package_does_not_leak():
    script = textwrap.dedent(
        """
        import gc, sys, tracemalloc
        import halvo_sandbox

        def reimport():
            for name in [n for n in sys.modules if n == "halvo_sandbox" or n.startswith("halvo_sandbox.")]:
                del sys.modules[name]
            import halvo_sandbox  # noqa: F401

        for _ in range(5):
            reimport()
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        sizes = []
        for _ in range(3):
            for _ in range(15):
                reimport()
            gc.collect()
            sizes.append(tracemalloc.get_traced_memory()[0] - before)
        print(sizes[0], sizes[2])
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    # Each round builds fresh classes; caches settle after the first rounds,
    # so thirty more rounds must not keep what they built.
    after_15, after_45 = map(int, out.stdout.split())
    assert after_45 - after_15 < 128 * 1024, out.stdout
