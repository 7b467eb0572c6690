"""Pytest fixtures of the aioboto3 double and the local engine's leak check.

- ``agentcore``: the active :class:`aioboto3.AgentCoreDouble`, recording only.
- ``agentcore_executing``: the same double whose sessions really execute.
- an automatic check after every test: no local sandbox left alive and no
  process of the engine left running (leftovers are killed and fail the test).

Register it as ``pytest_plugins = ["aioboto3_fixtures"]``.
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
from aioboto3 import AgentCoreDouble, activate, deactivate  # noqa: E402


@pytest.fixture(autouse=True)
def agentcore_engine_leak_check() -> Iterator[None]:
    yield
    problems = local_engine.reap_leaks()
    if problems:
        pytest.fail("the local engine was left running:\n" + "\n".join(problems), pytrace=False)


@pytest.fixture
def agentcore() -> Iterator[AgentCoreDouble]:
    double = AgentCoreDouble()
    activate(double)
    try:
        yield double
    finally:
        deactivate(double)
        leaked = double.close()
    if leaked:
        pytest.fail(f"Bedrock sessions left alive: {', '.join(leaked)} (terminate them)", pytrace=False)


@pytest.fixture
def agentcore_executing(agentcore: AgentCoreDouble) -> AgentCoreDouble:
    agentcore.mode = "executing"
    return agentcore
