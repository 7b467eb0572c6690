"""Snapshot look-up against the OpenSandbox double: the paged scan, name matching,
ordering, failures and the import guard."""

import datetime
import inspect
import logging
import subprocess
import sys
from pathlib import Path

import pytest
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.sandboxes import Pagination, SnapshotPage
from opensandbox.sync.manager import SandboxManagerSync

from halvo_sandbox.providers.opensandbox import snapshot
from halvo_sandbox.providers.opensandbox.snapshot import list_snapshots_named, newest_ready_snapshot_id

pytest_plugins = ["opensandbox_fixtures"]

LOGGER = "halvo_sandbox.providers.opensandbox.snapshot"
DOUBLES = str(Path(__file__).parent / "doubles")
T0 = datetime.datetime(2026, 3, 1)


def at(minutes):
    return T0 + datetime.timedelta(minutes=minutes)


def manager():
    return SandboxManagerSync.create(connection_config=ConnectionConfigSync(domain="os.test"))


def ids(snapshots):
    return [s.id for s in snapshots]


def warnings(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


class TestModule:
    def test_constants_and_signatures(self):
        assert (snapshot.SNAPSHOT_READY_STATE, snapshot.SNAPSHOT_FAILED_STATE) == ("Ready", "Failed")
        assert snapshot.SNAPSHOT_LIST_PAGE_SIZE == 100
        assert not hasattr(snapshot, "__all__")
        assert str(inspect.signature(list_snapshots_named)).startswith(
            "(manager: opensandbox.sync.manager.SandboxManagerSync, name: str, *, ready_only: bool, page_size: int = 100)"
        )
        assert str(inspect.signature(newest_ready_snapshot_id)).startswith(
            "(name: str, *, connection_config: opensandbox.config.connection_sync.ConnectionConfigSync, "
            "page_size: int = 100)"
        )

    def test_ready_only_is_required(self, opensandbox_double):
        with pytest.raises(TypeError, match="ready_only"):
            list_snapshots_named(manager(), "t")

    @pytest.mark.parametrize("blocked", ["opensandbox", "opensandbox.sync.manager", "opensandbox.models.sandboxes"])
    def test_import_guard_names_the_extra_and_chains_the_cause(self, blocked):
        probe = (
            f"import sys; sys.path.insert(0, {DOUBLES!r}); sys.modules[{blocked!r}] = None\n"
            "import halvo_sandbox.providers.opensandbox as package\n"
            "print(sorted(k for k in vars(package) if not k.startswith('__')))\n"
            "try:\n"
            "    import halvo_sandbox.providers.opensandbox.snapshot\n"
            "except ImportError as e:\n"
            "    print(type(e).__name__, e); print(type(e.__cause__).__name__)\n"
        )
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
        assert done.stdout.splitlines() == [
            "[]",
            "ImportError opensandbox is required for OpenSandbox snapshot lookup. "
            "Install it with: pip install 'halvo-sandbox[opensandbox]'",
            "ModuleNotFoundError",
        ]


class TestScan:
    def test_matches_across_pages_newest_first(self, opensandbox_double):
        d = opensandbox_double
        old = d.add_snapshot("tpl", created_at=at(1))
        d.add_snapshot("other", created_at=at(9))
        newest = d.add_snapshot("tpl", created_at=at(5))
        middle = d.add_snapshot("tpl", created_at=at(3))
        found = list_snapshots_named(manager(), "tpl", ready_only=True, page_size=2)
        assert ids(found) == [newest.id, middle.id, old.id]
        filters = d.calls_of("list_snapshots")
        assert [(f.states, f.page_size, f.page) for f in filters] == [(["Ready"], 2, 1), (["Ready"], 2, 2)]

    def test_exact_name_match_only(self, opensandbox_double):
        for name in ("Tpl", "tpl ", " tpl", "tpl-2"):
            opensandbox_double.add_snapshot(name)
        assert list_snapshots_named(manager(), "tpl", ready_only=True) == []

    def test_equal_creation_times_keep_server_order(self, opensandbox_double):
        d = opensandbox_double
        first = d.add_snapshot("tpl", created_at=at(2))
        d.add_snapshot("tpl", created_at=at(1))
        second = d.add_snapshot("tpl", created_at=at(2))
        found = list_snapshots_named(manager(), "tpl", ready_only=False, page_size=1)
        assert ids(found)[:2] == [first.id, second.id]

    def test_all_states_when_not_ready_only(self, opensandbox_double):
        d = opensandbox_double
        failed = d.add_snapshot("tpl", "Failed", created_at=at(2))
        ready = d.add_snapshot("tpl", created_at=at(1))
        assert ids(list_snapshots_named(manager(), "tpl", ready_only=False)) == [failed.id, ready.id]
        assert d.calls_of("list_snapshots")[0].states is None
        assert ids(list_snapshots_named(manager(), "tpl", ready_only=True)) == [ready.id]

    @pytest.mark.parametrize(
        "pages, expected_requests",
        [
            # A page without pagination ends the scan even if more would follow.
            ([SnapshotPage([], None), SnapshotPage([], None)], 1),
            # A page without snapshots but with a next page goes on.
            ([SnapshotPage(None, Pagination(1, True)), SnapshotPage([], Pagination(2, False))], 2),
        ],
    )
    def test_paging_ends(self, opensandbox_double, pages, expected_requests):
        for page in pages:
            opensandbox_double.respond("list_snapshots", page)
        assert list_snapshots_named(manager(), "tpl", ready_only=True) == []
        assert [f.page for f in opensandbox_double.calls_of("list_snapshots")] == list(range(1, expected_requests + 1))

    def test_failed_page_drops_earlier_matches_and_warns_once(self, opensandbox_double, caplog):
        d = opensandbox_double
        for minute in range(4):
            d.add_snapshot("tpl", created_at=at(minute))
        d.add_snapshot("tpl", created_at=at(9))
        # Pages 1 and 2 come from the server; page 3 fails.
        real = SandboxManagerSync.list_snapshots
        calls = []

        def failing(self, snapshot_filter):
            calls.append(snapshot_filter.page)
            if snapshot_filter.page == 3:
                raise ConnectionError("server went away")
            return real(self, snapshot_filter)

        caplog.set_level(logging.DEBUG)
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(SandboxManagerSync, "list_snapshots", failing)
            assert list_snapshots_named(manager(), "tpl", ready_only=True, page_size=2) == []
        assert calls == [1, 2, 3]
        [record] = warnings(caplog)
        assert record.getMessage() == "OpenSandbox snapshot lookup failed for 'tpl': server went away"
        assert record.exc_info is None

    def test_no_match_logs_nothing(self, opensandbox_double, caplog):
        caplog.set_level(logging.DEBUG)
        assert list_snapshots_named(manager(), "tpl", ready_only=True) == []
        assert [r for r in caplog.records if r.name == LOGGER] == []

    def test_incomparable_creation_times_raise(self, opensandbox_double):
        opensandbox_double.add_snapshot("tpl", created_at=at(1))
        opensandbox_double.add_snapshot("tpl").created_at = None
        with pytest.raises(TypeError):
            list_snapshots_named(manager(), "tpl", ready_only=True)

    def test_base_exceptions_pass_through(self, opensandbox_double):
        opensandbox_double.fail("list_snapshots", KeyboardInterrupt())
        with pytest.raises(KeyboardInterrupt):
            list_snapshots_named(manager(), "tpl", ready_only=True)


class TestNewestReady:
    def test_newest_ready_id_through_own_manager(self, opensandbox_double):
        d = opensandbox_double
        d.add_snapshot("tpl", created_at=at(1))
        d.add_snapshot("tpl", "Failed", created_at=at(8))
        newest = d.add_snapshot("tpl", created_at=at(4))
        config = ConnectionConfigSync(domain="os.test", api_key="k")
        assert newest_ready_snapshot_id("tpl", connection_config=config) == newest.id
        assert d.calls_of("manager") == [{"connection_config": config}]
        assert {f.page_size for f in d.calls_of("list_snapshots")} == {100}

    def test_none_without_match_or_after_failed_scan(self, opensandbox_double, caplog):
        config = ConnectionConfigSync()
        assert newest_ready_snapshot_id("tpl", connection_config=config) is None
        opensandbox_double.add_snapshot("tpl")
        opensandbox_double.fail("list_snapshots", RuntimeError("boom"))
        caplog.set_level(logging.DEBUG)
        assert newest_ready_snapshot_id("tpl", connection_config=config) is None
        assert len(warnings(caplog)) == 1

    def test_manager_failure_propagates(self, opensandbox_double):
        opensandbox_double.fail("manager", ValueError("bad domain"))
        with pytest.raises(ValueError, match="bad domain"):
            newest_ready_snapshot_id("tpl", connection_config=ConnectionConfigSync())
