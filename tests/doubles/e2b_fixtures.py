"""Pytest fixtures of the e2b doubles and the local engine's leak check.

- ``e2b_doubles``: the active :class:`e2b._double.E2BDouble`, recording only.
- ``e2b_executing``: the same double with sandboxes that really execute.
- an automatic check after every test: no local sandbox left alive and no
  process of the engine left running (leftovers are killed and fail the test).

Register it once, as ``pytest_plugins = ["e2b_fixtures"]`` (``tests/doubles`` is on
``sys.path``) or by its dotted name, not both: each name would add the fixtures again.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

_DOUBLES = str(Path(__file__).resolve().parent)
if _DOUBLES not in sys.path:
    sys.path.insert(0, _DOUBLES)

import local_engine  # noqa: E402
from e2b._double import E2BDouble, activate, deactivate  # noqa: E402
from e2b.api.client_async import AsyncTransportWithLogger  # noqa: E402

_PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


def _keep_loopback_direct(monkeypatch: pytest.MonkeyPatch) -> None:
    # httpx honours proxy variables; the download links point at 127.0.0.1 and must not leave the host.
    if any(os.environ.get(name) for name in _PROXY_VARIABLES):
        for name in ("NO_PROXY", "no_proxy"):
            present = os.environ.get(name, "")
            monkeypatch.setenv(name, ",".join(filter(None, [present, "127.0.0.1", "localhost"])))


@pytest.fixture(autouse=True)
def local_engine_leak_check() -> Iterator[None]:
    yield
    problems = local_engine.reap_leaks()
    if problems:
        pytest.fail("the local engine was left running:\n" + "\n".join(problems), pytrace=False)


@pytest.fixture
def e2b_doubles(monkeypatch: pytest.MonkeyPatch) -> Iterator[E2BDouble]:
    double = E2BDouble()
    _keep_loopback_direct(monkeypatch)
    AsyncTransportWithLogger.singleton = None
    activate(double)
    try:
        yield double
    finally:
        deactivate(double)
        leaked = double.close()
    if leaked and not double.leaks_allowed:
        pytest.fail(
            f"e2b sandboxes left alive: {', '.join(leaked)} (kill them, or call allow_leaks() when that is the point)",
            pytrace=False,
        )


@pytest.fixture
def e2b_executing(e2b_doubles: E2BDouble) -> E2BDouble:
    e2b_doubles.mode = "executing"
    return e2b_doubles
