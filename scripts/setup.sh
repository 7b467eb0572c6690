#!/usr/bin/env bash
# Sets up the development environment from nothing but the machine's own tools:
# finds a CPython 3.13, creates .venv at the checkout root, installs the build
# tools and dependencies from the package registry, and builds and installs the
# extension (incrementally: the CMake build directory under build/ is reused).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

find_python() {
    local candidate
    for candidate in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
        # A pyenv shim answers on PATH even when its version is not selected, so try it.
        if command -v "$candidate" >/dev/null 2>&1 &&
           "$candidate" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    python="$(find_python)" || { echo "setup: no CPython 3.13 found (python3.13 or ~/.pyenv/versions/3.13*)" >&2; exit 1; }
    echo "setup: creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
fi

stamp=.venv/.halvo-requirements
want="$(cat requirements-dev.txt companion/morlo_core/pyproject.toml | sha256sum | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    .venv/bin/python -m pip install --quiet --upgrade pip
    .venv/bin/python -m pip install --quiet -r requirements-dev.txt
    .venv/bin/python -m pip install --quiet --no-build-isolation ./companion/morlo_core
    echo "$want" > "$stamp"
fi

# The build directory is kept between runs, so a rebuild compiles only what changed.
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps \
    -C build-dir=build/dev -C cmake.define.HALVO_BUILD_TESTING=ON .
