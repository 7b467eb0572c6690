"""Pytest fixtures of the OpenSandbox double and the local engine's leak check.

- ``opensandbox_double``: the active :class:`opensandbox.OpenSandboxDouble`, recording only.
- ``opensandbox_executing``: the same double whose sandboxes really execute.
- after every test: no sandbox of the double left alive and no process of the
  engine left running (leftovers are killed and fail the test).

Register it as ``pytest_plugins = ["opensandbox_fixtures"]``.
"""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

_DOUBLES = str(Path(__file__).resolve().parent)
if _DOUBLES not in sys.path:
    sys.path.insert(0, _DOUBLES)

import local_engine  # noqa: E402
from opensandbox import OpenSandboxDouble, activate, deactivate  # noqa: E402


@pytest.fixture(autouse=True)
def opensandbox_engine_leak_check() -> Iterator[None]:
    yield
    problems = local_engine.reap_leaks()
    if problems:
        pytest.fail("the local engine was left running:\n" + "\n".join(problems), pytrace=False)


@pytest.fixture
def opensandbox_double() -> Iterator[OpenSandboxDouble]:
    double = OpenSandboxDouble()
    activate(double)
    try:
        yield double
    finally:
        deactivate(double)
        leaked = double.close()
    if leaked:
        pytest.fail(f"OpenSandbox sandboxes left alive: {', '.join(leaked)} (terminate them)", pytrace=False)


@pytest.fixture
def opensandbox_executing(opensandbox_double: OpenSandboxDouble) -> OpenSandboxDouble:
    opensandbox_double.mode = "executing"
    return opensandbox_double
