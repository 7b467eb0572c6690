"""The coroutine bridge: C++ coroutines behave as native Python coroutines."""

import asyncio
import collections.abc
import contextvars
import gc
import inspect
import sys
import tracemalloc
import warnings
import weakref

import pytest

import _pykit_testing as t


async def py_value(value):
    await asyncio.sleep(0)
    return value


async def py_raise(exc):
    await asyncio.sleep(0)
    raise exc


class Ready:
    """An awaitable that logs when it is first driven."""

    def __init__(self, log):
        self.log = log

    def __await__(self):
        self.log.append("driven")
        yield
        return "ready"


def run(coro):
    return asyncio.run(coro)


class TestAwaiting:
    def test_sleep_chain_counts(self):
        assert run(t.sleep_chain(5)) == 5

    def test_python_coroutine_result(self):
        assert run(t.await_value(py_value(42))) == 42

    def test_future_result(self):
        async def main():
            fut = asyncio.get_running_loop().create_future()
            asyncio.get_running_loop().call_later(0.01, fut.set_result, "done")
            return await t.await_value(fut)

        assert run(main()) == "done"

    def test_native_inside_native_and_python_inside_native(self):
        async def main():
            inner = t.await_value(py_value("x"))
            return await t.await_two(inner, t.sleep_chain(2))

        assert run(main()) == ("x", 2)

    @pytest.mark.parametrize("value", [(1, 2), ValueError("as a value"), None, [1]])
    def test_return_values_intact(self, value):
        # Tuples and exceptions are values too (StopIteration must not unpack them).
        assert run(t.return_value(value)) is value

    def test_python_exception_reaches_cpp(self):
        exc = KeyError("k")
        kind, caught = run(t.await_and_catch(py_raise(exc)))
        assert kind == "raised" and caught is exc

    def test_cpp_exception_reaches_python_unchanged(self):
        exc = LookupError("from c++")
        with pytest.raises(LookupError) as info:
            run(t.raise_value(exc))
        assert info.value is exc

    def test_stop_iteration_becomes_runtime_error(self):
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
            run(t.raise_stop_iteration())
        assert isinstance(info.value.__cause__, StopIteration)

    def test_cpp_exception_becomes_runtime_error(self):
        with pytest.raises(RuntimeError, match="a C\\+\\+ failure"):
            run(t.throw_cpp_exception())

    def test_non_awaitable(self):
        with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
            run(t.await_value(1))

    def test_await_returning_non_iterator(self):
        class Bad:
            def __await__(self):
                return 5

        with pytest.raises(TypeError, match="__await__\\(\\) returned non-iterator of type 'int'"):
            run(t.await_value(Bad()))

    def test_generator_based_awaitable(self):
        log = []
        assert run(t.await_value(Ready(log))) == "ready"
        assert log == ["driven"]


class TestProtocol:
    def test_recognised_as_coroutine(self):
        coro = t.return_value(1)
        try:
            assert asyncio.iscoroutine(coro)
            assert isinstance(coro, collections.abc.Coroutine)
            assert coro.__name__ == "return_value" and coro.__qualname__ == "return_value"
            assert coro.cr_await is None and coro.cr_running is False
        finally:
            coro.close()

    def test_function_is_coroutine_function(self):
        assert inspect.iscoroutinefunction(t.sleep_chain)
        assert asyncio.iscoroutinefunction(t.sleep_chain)
        assert not inspect.iscoroutinefunction(t.make_function)

    def test_lazy_until_first_send(self):
        log = []
        coro = t.hold_probe(Ready(log), log)
        assert log == []
        coro.close()
        assert log == []  # the body never ran, so its local never existed

    def test_send_non_none_first(self):
        coro = t.return_value(1)
        with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
            coro.send(1)
        coro.close()

    def test_reuse_after_end(self):
        coro = t.return_value(7)
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        assert info.value.value == 7
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

    def test_throw_before_first_step_does_not_run_body(self):
        log = []
        coro = t.hold_probe(Ready(log), log)
        with pytest.raises(KeyError):
            coro.throw(KeyError("early"))
        assert log == []
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

    def test_reentrant_step(self):
        holder = {}

        class Reenter:
            def __await__(self):
                holder["coro"].send(None)
                yield

        coro = t.await_value(Reenter())
        holder["coro"] = coro
        with pytest.raises(ValueError, match="coroutine already executing"):
            coro.send(None)

    def test_cr_await_while_suspended(self):
        coro = t.sleep_chain(1)
        coro.send(None)
        assert coro.cr_await is not None and coro.cr_suspended
        coro.close()

    def test_never_awaited_warns(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t.return_value(1)
            gc.collect()
        messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
        assert "coroutine 'return_value' was never awaited" in messages

    def test_awaited_twice(self):
        async def main():
            coro = t.sleep_chain(3)
            task = asyncio.ensure_future(coro)
            await asyncio.sleep(0)
            with pytest.raises(RuntimeError, match="being awaited already"):
                await t.await_value(coro)
            return await task

        assert run(main()) == 3

    def test_close_of_suspended_runs_destructors(self):
        log = []
        coro = t.hold_probe(Ready([]), log)
        coro.send(None)
        assert log == []
        coro.close()
        assert log == ["destroyed"]

    @pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
    def test_close_ignored_generator_exit(self):
        class Stubborn:
            def __await__(self):
                while True:
                    try:
                        yield
                    except GeneratorExit:
                        pass

        coro = t.await_value(Stubborn())
        coro.send(None)
        # Our own close goes to the inner iterator first; it ignores it.
        with pytest.raises(RuntimeError):
            coro.close()

    def test_throw_reaches_innermost(self):
        seen = []

        class Inner:
            def __await__(self):
                try:
                    yield "token"
                except KeyError as exc:
                    seen.append(exc)
                    return "recovered"

        coro = t.await_value(Inner())
        assert coro.send(None) == "token"  # yielded values go up unchanged
        with pytest.raises(StopIteration) as info:
            coro.throw(KeyError("down"))
        assert info.value.value == "recovered" and len(seen) == 1

    def test_await_protocol_from_python(self):
        it = t.return_value(3).__await__()
        with pytest.raises(StopIteration) as info:
            next(it)
        assert info.value.value == 3


class TestCancellation:
    def test_cancel_reaches_innermost_and_is_catchable(self):
        async def main():
            started = asyncio.Event()
            inner_cancelled = []

            async def innermost():
                started.set()
                try:
                    await asyncio.sleep(10)
                except asyncio.CancelledError:
                    inner_cancelled.append(True)
                    raise

            log = []
            task = asyncio.create_task(t.cancel_then_cleanup(innermost(), log, py_value("cleaned")))
            await started.wait()
            task.cancel("stop now")
            with pytest.raises(asyncio.CancelledError) as info:
                await task
            assert inner_cancelled == [True]
            assert isinstance(log[0], asyncio.CancelledError) and log[1] == "cleaned"
            # The same exception object travels on: its message survives.
            assert info.value.args == ("stop now",)

        run(main())

    def test_cancel_before_first_step(self):
        async def main():
            log = []
            task = asyncio.create_task(t.hold_probe(Ready(log), log))
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert log == []

        run(main())

    def test_wait_for_timeout(self):
        async def main():
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(t.await_value(asyncio.sleep(10)), timeout=0.01)

        run(main())

    def test_asyncio_timeout(self):
        async def main():
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.01):
                    await t.await_value(asyncio.sleep(10))

        run(main())

    def test_shield_survives_outer_cancel(self):
        async def main():
            inner = asyncio.ensure_future(t.await_value(py_value("kept")))
            outer = asyncio.create_task(t.await_value(asyncio.shield(inner)))
            await asyncio.sleep(0)
            outer.cancel()
            with pytest.raises(asyncio.CancelledError):
                await outer
            assert await inner == "kept"

        run(main())

    def test_gather_and_task_group(self):
        async def main():
            gathered = await asyncio.gather(t.sleep_chain(2), t.await_value(py_value(1)), t.return_value("r"))
            async with asyncio.TaskGroup() as group:
                a = group.create_task(t.sleep_chain(3))
                b = group.create_task(t.await_value(py_value("b")))
            return gathered, a.result(), b.result()

        assert run(main()) == ([2, 1, "r"], 3, "b")

    def test_task_group_failure_cancels_siblings(self):
        async def main():
            log = []
            with pytest.raises(ExceptionGroup) as info:
                async with asyncio.TaskGroup() as group:
                    group.create_task(t.cancel_then_cleanup(asyncio.sleep(10), log, py_value("c")))
                    group.create_task(t.raise_value(ValueError("boom")))
            assert isinstance(info.value.exceptions[0], ValueError)
            assert log[1] == "c"

        run(main())


class TestContext:
    def test_contextvars_and_current_task(self):
        var = contextvars.ContextVar("var")

        async def probe():
            await asyncio.sleep(0)
            return var.get(), asyncio.current_task().get_name()

        async def main():
            var.set("set outside")
            task = asyncio.create_task(t.await_value(probe()), name="native-task")
            return await task

        assert run(main()) == ("set outside", "native-task")


class TestMemory:
    def test_suspended_coroutine_in_cycle_is_collected(self):
        class Holder:
            pass

        log = []
        holder = Holder()
        fut = asyncio.Future(loop=asyncio.new_event_loop())
        holder.coro = t.hold_probe(fut, log)
        holder.coro.send(None)
        fut.holder = holder  # coroutine -> future -> holder -> coroutine
        ref = weakref.ref(holder)
        loop = fut.get_loop()
        del holder, fut
        gc.collect()
        loop.close()
        assert ref() is None
        assert log == ["destroyed"]

    def test_no_growth_over_many_rounds(self):
        async def rounds(n):
            for _ in range(n):
                await t.sleep_chain(3)
                await t.await_value(py_value((1, 2)))
                kind, _ = await t.await_and_catch(py_raise(ValueError("x")))
                assert kind == "raised"

        run(rounds(200))  # warm caches
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            run(rounds(3000))
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        assert after - before < 64 * 1024

    def test_refcounts_stable(self):
        value = object()
        start = sys.getrefcount(value)
        for _ in range(1000):
            assert run_sync(t.return_value(value)) is value
        assert sys.getrefcount(value) == start


def run_sync(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("coroutine suspended")
