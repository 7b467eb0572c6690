"""Fixtures of the runner's tests: the runner as the bootstrap loads it, workspaces with canaries.

These tests run on the real kernel of the machine. Landlock is only ever
installed in subprocesses; a session check makes sure this process never was.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from runner_support import Canary, kill_processes_within, load_runner, no_new_privs, raw_landlock_abi


@pytest.fixture(scope="session", autouse=True)
def _test_process_stays_unconfined():
    assert no_new_privs() == 0, "the test process must start unconfined"
    yield
    # Landlock confinement always sets no-new-privileges first: if this flag is
    # set, some test confined the test process itself.
    assert no_new_privs() == 0, "a test installed Landlock in the test process"


@pytest.fixture(scope="session")
def landlock_abi() -> int:
    """The kernel's Landlock ABI; a kernel below ABI 3 fails the suite loudly instead of skipping."""
    abi = raw_landlock_abi()
    assert abi >= 3, f"this kernel's Landlock ABI is {abi}; the runner needs ABI 3 or later"
    return abi


@pytest.fixture
def runner() -> dict[str, Any]:
    """A fresh runner namespace per test, so that patches never leak between tests."""
    return load_runner()


@dataclass
class Workspace:
    root: Path
    canary: Canary
    elsewhere: Path

    def request_root(self) -> str:
        return str(self.root)


@pytest.fixture
def workspace(tmp_path: Path, landlock_abi: int):
    """A workspace root beside a canary directory; stray processes inside it are killed afterwards."""
    root = tmp_path / "root"
    root.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    space = Workspace(root=root, canary=Canary(tmp_path / "outside"), elsewhere=elsewhere)
    yield space
    kill_processes_within(tmp_path)


@pytest.fixture
def umask():
    """Set the process umask for one test and restore it afterwards."""
    previous = os.umask(0o022)
    os.umask(previous)

    def set_umask(value: int) -> int:
        os.umask(value)
        return value

    yield set_umask
    os.umask(previous)
