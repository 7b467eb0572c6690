"""Sandbox and snapshot models of the OpenSandbox client double."""

from __future__ import annotations

import dataclasses
from typing import Any

from opensandbox._double import Snapshot as SnapshotInfo


@dataclasses.dataclass
class SnapshotFilter:
    states: list[str] | None = None
    page_size: int | None = None
    page: int | None = None


@dataclasses.dataclass
class SandboxImageAuth:
    username: str
    password: str


@dataclasses.dataclass
class SandboxImageSpec:
    image: str
    auth: SandboxImageAuth | None = None


@dataclasses.dataclass
class Pagination:
    page: int
    has_next_page: bool


@dataclasses.dataclass
class SnapshotPage:
    snapshot_infos: list[Any]
    pagination: Pagination | None


__all__ = ["Pagination", "SandboxImageAuth", "SandboxImageSpec", "SnapshotFilter", "SnapshotInfo", "SnapshotPage"]
