"""Per-call overhead of the C++ layer versus the same Python code.

- a native function called with two keyword arguments vs an equivalent `def`
  (goal: ratio at most 1.0);
- awaiting a native coroutine that awaits asyncio.sleep(0) a thousand times vs
  the same `async def` (goal: ratio at most 1.0).

Needs the test-only extension `_pykit_testing` (built by scripts/setup.sh).
Run: .venv/bin/python bench/bench_calls.py
"""

import asyncio
import timeit

import _pykit_testing as t


def bench_keyword_call() -> None:
    native = t.make_first_argument("(a, b)", {})

    def python(a, b):
        return a

    rounds = 2_000_000
    n = min(timeit.repeat(lambda: native(a=1, b=2), number=rounds, repeat=5))
    p = min(timeit.repeat(lambda: python(a=1, b=2), number=rounds, repeat=5))
    print(f"keyword call   native {n / rounds * 1e9:6.1f} ns   def {p / rounds * 1e9:6.1f} ns   ratio {n / p:.3f} (goal <= 1.0)")


async def python_sleep_chain(count):
    for _ in range(count):
        await asyncio.sleep(0)
    return count


def bench_sleep_chain() -> None:
    def run(factory):
        return asyncio.run(factory(1000))

    n = min(timeit.repeat(lambda: run(t.sleep_chain), number=20, repeat=5))
    p = min(timeit.repeat(lambda: run(python_sleep_chain), number=20, repeat=5))
    print(f"sleep(0) x1000 native {n / 20 * 1e3:6.2f} ms   async def {p / 20 * 1e3:6.2f} ms   ratio {n / p:.3f} (goal <= 1.0)")


if __name__ == "__main__":
    bench_keyword_call()
    bench_sleep_chain()
