"""Synchronous sandbox manager of the OpenSandbox client double: the snapshot listing."""

from __future__ import annotations

from typing import Any

from opensandbox import _double
from opensandbox.models.sandboxes import Pagination, SnapshotPage


class SandboxManagerSync:
    def __init__(self, double: _double.OpenSandboxDouble, connection_config: Any) -> None:
        self._double = double
        self.connection_config = connection_config

    @classmethod
    def create(cls, *, connection_config: Any = None) -> SandboxManagerSync:
        double = _double.active()
        double.record("manager", {"connection_config": connection_config})
        double.step_sync("manager")
        return cls(double, connection_config)

    def list_snapshots(self, snapshot_filter: Any) -> SnapshotPage:
        double = self._double
        double.record("list_snapshots", snapshot_filter)
        double.step_sync("list_snapshots")
        answer = double.answer("list_snapshots")
        if answer is not None:
            return answer
        states = snapshot_filter.states
        chosen = [s for s in double.snapshots if states is None or (s.status is not None and s.status.state in states)]
        size = snapshot_filter.page_size or 100
        page = snapshot_filter.page or 1
        start = (page - 1) * size
        return SnapshotPage(chosen[start : start + size], Pagination(page, start + size < len(chosen)))

    def _find(self, snapshot_id: str) -> _double.Snapshot:
        for snapshot in self._double.snapshots:
            if snapshot.id == snapshot_id:
                return snapshot
        raise KeyError(f"snapshot {snapshot_id!r} not found")

    def get_snapshot(self, snapshot_id: str) -> _double.Snapshot:
        double = self._double
        double.record("get_snapshot", snapshot_id)
        double.step_sync("get_snapshot")
        snapshot = self._find(snapshot_id)
        pending = getattr(snapshot, "polls_left", 0)
        if pending > 0:
            snapshot.polls_left = pending - 1
            if snapshot.polls_left == 0:
                snapshot.status = _double.snapshot_status(double.snapshot_final_state)
        return snapshot

    def delete_snapshot(self, snapshot_id: str) -> None:
        double = self._double
        double.record("delete_snapshot", snapshot_id)
        double.step_sync("delete_snapshot")
        double.snapshots.remove(self._find(snapshot_id))
