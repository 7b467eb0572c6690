"""Import cost of the package root versus what the root must load anyway.

Each side runs in fresh interpreters; the figure is the ratio of medians of
`import halvo_sandbox` to `import asyncio, logging, pydantic` (goal: at most
1.10). Run: .venv/bin/python bench/bench_import.py
"""

import statistics
import subprocess
import sys
import time

ROUNDS = 25


def time_import(statement: str) -> float:
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", statement], check=True)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    baseline = time_import("import asyncio, logging, pydantic")
    package = time_import("import halvo_sandbox")
    print(f"baseline  import asyncio, logging, pydantic: {baseline * 1000:7.1f} ms")
    print(f"package   import halvo_sandbox:              {package * 1000:7.1f} ms")
    print(f"ratio: {package / baseline:.3f} (goal <= 1.10)")


if __name__ == "__main__":
    main()
