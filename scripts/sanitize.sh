#!/usr/bin/env bash
# Builds the C++ layer's test extension with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the layer's own tests against it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
build=build/sanitize
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_SANITIZE=ON \
    -DHALVO_BUILD_TESTING=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
.venv/bin/cmake --build "$build" --target _pykit_testing
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
# The interpreter itself is not instrumented: its own allocations at exit are
# not ours to report. The memory-growth checks measure the interpreter's own
# allocator and mean nothing under the sanitizer's, so they run elsewhere.
tests=$(ls tests/test_pykit_*.py | grep -v test_pykit_leaks.py)
LD_PRELOAD="$asan $ubsan" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    PYTHONPATH="$root/$build" PYTHONMALLOC=malloc \
    .venv/bin/python -m pytest $tests -q -p no:cacheprovider "$@"
