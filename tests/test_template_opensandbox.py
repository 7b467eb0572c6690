"""The OpenSandbox template builder against the recording client double:
usability, registry credentials, the snapshot build, readiness polling,
pruning, disposal and ensure."""

import base64
import inspect
import json
import logging
import subprocess
import sys
from datetime import timedelta
from pathlib import Path
from types import SimpleNamespace

import pytest
from e2b_support import span_named
from opensandbox._double import command_result, error_record, message, snapshot_status
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.sandboxes import SandboxImageAuth, SandboxImageSpec

import halvo_sandbox.template.opensandbox as module
from halvo_sandbox.constants import OpenSandboxConfig
from halvo_sandbox.errors import Stage
from halvo_sandbox.template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)
from halvo_sandbox.template.base import BaseTemplateBuilder
from halvo_sandbox.template.opensandbox import OpenSandboxTemplateBuilder

pytest_plugins = ["opensandbox_fixtures"]

LOGGER = "halvo_sandbox.template.opensandbox"
DOUBLES = str(Path(__file__).parent / "doubles")
S = TemplateBuildStatus


class FakeClock:
    """Stands in for the module's `time`: sleeping advances the clock."""

    def __init__(self):
        self.now = 100.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(module, "time", fake)
    return fake


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)

    def of(level=None):
        return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]

    return of


def spec(**fields):
    fields.setdefault("template_id", "tpl")
    return TemplateSpec(**fields)


def builder(**options):
    return OpenSandboxTemplateBuilder(**options)


class TestModule:
    def test_import_guard(self):
        probe = (
            f"import sys; sys.path.insert(0, {DOUBLES!r}); sys.modules['opensandbox.sync.sandbox'] = None\n"
            "try:\n"
            "    import halvo_sandbox.template.opensandbox\n"
            "except ImportError as e:\n"
            "    print(type(e).__name__, e); print(type(e.__cause__).__name__)\n"
        )
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
        assert done.stdout.splitlines() == [
            "ImportError opensandbox is required for OpenSandboxTemplateBuilder. "
            "Install it with: pip install 'halvo-sandbox[opensandbox]'",
            "ModuleNotFoundError",
        ]

    def test_shape_and_defaults(self, opensandbox_double):
        assert (module._SNAPSHOT_POLL_INTERVAL_SECONDS, module._SNAPSHOT_READY_TIMEOUT_SECONDS) == (2.0, 180)
        assert OpenSandboxTemplateBuilder.__bases__ == (BaseTemplateBuilder,) and not hasattr(module, "__all__")
        b = builder()
        assert vars(b) == {
            "_api_key": None, "_domain": OpenSandboxConfig.DEFAULT_DOMAIN, "_protocol": "http",
            "_use_server_proxy": True, "_ready_timeout": 60, "_snapshot_ready_timeout": 180,
            "_snapshot_poll_interval": 2.0, "_pool_ref": None,
        }
        assert (b.provider, b.supports_build) == (SandboxProvider.OPENSANDBOX, True)
        assert opensandbox_double.calls == []
        with pytest.raises(TypeError):
            OpenSandboxTemplateBuilder("key")
        assert builder(ready_timeout=-1, snapshot_ready_timeout=0)._ready_timeout == -1

    @pytest.mark.parametrize(
        "member, text",
        [
            ("_snapshots_named", "(self, name: str, *, ready_only: bool)"),
            ("_replace_older_snapshots", "(self, name: str, *, keep_id: str) -> None"),
            ("_failed", "(self, detail: str, *, logs: str = '')"),
            ("_ecr_credentials", "(auth: halvo_sandbox.template.models.AwsAuth) -> tuple[str, str]"),
            ("build", "(self, spec: halvo_sandbox.template.models.TemplateSpec)"),
        ],
    )
    def test_signatures(self, member, text):
        assert str(inspect.signature(getattr(OpenSandboxTemplateBuilder, member))).startswith(text)

    def test_connection_and_manager_are_new_each_time(self, opensandbox_double):
        b = builder(api_key="k", domain="os:1", protocol="https", use_server_proxy=False, ready_timeout=9)
        assert b._connection_config() == ConnectionConfigSync(
            domain="os:1", protocol="https", api_key="k", request_timeout=timedelta(seconds=9), use_server_proxy=False
        )
        first, second = b._manager(), b._manager()
        assert first is not second and first.connection_config is not second.connection_config

    def test_failed_result(self):
        result = builder()._failed("why")
        assert (result.status, result.template_ref, result.detail, result.logs, result.stage) == (S.FAILED, None, "why", "", None)
        assert builder()._failed("why", logs="out").logs == "out"


class TestUsability:
    def test_ready_snapshots_make_the_name_usable(self, opensandbox_double):
        opensandbox_double.add_snapshot("tpl")
        opensandbox_double.add_snapshot("tpl")
        name = "tpl"
        assert builder()._resolve_ref(name) is name and builder().is_usable(name) is True

    @pytest.mark.parametrize("states", [["Failed", "Creating"], []])
    def test_no_ready_snapshot(self, opensandbox_double, states):
        for state in states:
            opensandbox_double.add_snapshot("tpl", state)
        assert builder()._resolve_ref("tpl") is None and builder().is_usable("tpl") is False

    def test_failed_manager_is_logged_and_false(self, opensandbox_double, records):
        assert builder(ready_timeout="soon").is_usable("tpl") is False
        [warning] = records(logging.WARNING)
        assert warning.startswith("OpenSandbox snapshot lookup failed for 'tpl': ")

    def test_all_states_newest_first(self, opensandbox_double):
        d = opensandbox_double
        ids = [d.add_snapshot("tpl", state).id for state in ("Ready", "Failed", "Creating")]
        assert [s.id for s in builder()._snapshots_named("tpl", ready_only=False)] == ids[::-1]


class TestImageArg:
    @pytest.mark.parametrize(
        "fields, expected",
        [
            ({"image": "img:1"}, "img:1"),
            ({"base_template": "base:2"}, "base:2"),
            ({"image": "", "base_template": ""}, OpenSandboxConfig.DEFAULT_IMAGE),
            ({"image": "img:1", "base_template": "base:2"}, "img:1"),
        ],
    )
    def test_reference(self, fields, expected):
        assert builder()._image_arg(spec(**fields)) == expected

    def test_credentials_follow_the_chosen_reference(self):
        # Set past validation: TemplateSpec's own check refuses an empty image with credentials.
        odd = spec(image="", base_template="base:2")
        object.__setattr__(odd, "registry_auth", BasicAuth(username="u", password="p"))
        arg = builder()._image_arg(odd)
        assert arg == SandboxImageSpec(image="base:2", auth=SandboxImageAuth(username="u", password="p"))

    def test_gcp(self):
        account = json.dumps({"type": "service_account", "private_key": "k"})
        arg = builder()._image_arg(spec(image="img", registry_auth=GcpAuth(service_account_json=account)))
        assert (arg.auth.username, arg.auth.password) == ("_json_key", account)

    def test_unsupported(self):
        odd = spec(image="img")
        object.__setattr__(odd, "registry_auth", {"user": "x"})
        with pytest.raises(ValueError, match="^Unsupported registry auth: dict$"):
            builder()._image_arg(odd)


class FakeEcr:
    def __init__(self, tokens):
        self.tokens = tokens
        self.clients = []

    def client(self, *args, **kwargs):
        self.clients.append((args, kwargs))
        return SimpleNamespace(get_authorization_token=lambda: {
            "authorizationData": [{"authorizationToken": t} for t in self.tokens]})


def encoded(text):
    return base64.b64encode(text.encode()).decode()


class TestEcr:
    AUTH = AwsAuth(access_key_id="AKIA", secret_access_key="s3cr3t", region="eu-west-1")

    def test_login_from_first_token(self, monkeypatch):
        ecr = FakeEcr([encoded("AWS:pa:ss:word"), encoded("other:x")])
        monkeypatch.setitem(sys.modules, "boto3", ecr)
        arg = builder()._image_arg(spec(image="acct.dkr.ecr/img", registry_auth=self.AUTH))
        assert (arg.auth.username, arg.auth.password) == ("AWS", "pa:ss:word")
        assert ecr.clients == [(("ecr",), {"aws_access_key_id": "AKIA", "aws_secret_access_key": "s3cr3t",
                                           "region_name": "eu-west-1"})]

    @pytest.mark.parametrize(
        "tokens, error",
        [([encoded("nocolon")], ValueError), (["***"], ValueError), ([], IndexError)],
    )
    def test_bad_tokens_raise_before_any_sandbox(self, opensandbox_double, monkeypatch, tokens, error):
        monkeypatch.setitem(sys.modules, "boto3", FakeEcr(tokens))
        with pytest.raises(error):
            builder().build(spec(image="img", registry_auth=self.AUTH))
        assert opensandbox_double.calls_of("sync_create") == []

    def test_ensure_reports_the_error(self, opensandbox_double, monkeypatch):
        monkeypatch.setitem(sys.modules, "boto3", FakeEcr([encoded("nocolon")]))
        result = builder().ensure(spec(image="img", registry_auth=self.AUTH))
        assert (result.status, result.stage) == (S.FAILED, Stage.TEMPLATE_BUILD)


class TestBuild:
    def test_success_prunes_older_and_returns_the_name(self, opensandbox_double, clock, records, spans):
        d = opensandbox_double
        old_ready = d.add_snapshot("tpl")
        d.add_snapshot("tpl", "Failed")
        other = d.add_snapshot("other")
        d.respond("sync_run", command_result("Successfully installed", "a warning\n"))
        result = builder(pool_ref="gpu", ready_timeout=30).build(spec(packages=["requests", "numpy>=2"]))
        assert (result.status, result.template_ref.value, result.template_ref.provider) == (
            S.SUCCESS, "tpl", SandboxProvider.OPENSANDBOX)
        assert result.logs == "Successfully installed\na warning" and result.detail == ""
        [create] = d.calls_of("sync_create")
        assert list(create) == ["image", "connection_config", "ready_timeout", "skip_health_check", "entrypoint",
                                "extensions"]
        assert (create["ready_timeout"], create["extensions"]) == (timedelta(seconds=30), {"poolRef": "gpu"})
        assert create["entrypoint"] is OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT
        assert [c["command"] for c in d.calls_of("sync_run")] == ["pip install -q requests 'numpy>=2'"]
        names = [s.name for s in d.snapshots]
        assert names == ["other", "tpl"] and d.snapshots[0] is other and old_ready not in d.snapshots
        assert d.steps().index("sync_close") < d.steps().index("delete_snapshot")
        assert records(logging.INFO)[-1] == f"OpenSandbox snapshot built: name=tpl id={d.snapshots[1].id}"
        attributes = span_named(spans, "halvo_sandbox.template.build").attributes
        assert (attributes["halvo_sandbox.backend"], attributes["halvo_sandbox.template_id"]) == ("opensandbox", "tpl")

    def test_unset_dockerfile_raises_no_deprecation_warning(self, opensandbox_double):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            assert builder().build(spec(image="img")).status is S.SUCCESS

    def test_no_packages_no_command(self, opensandbox_double, records):
        result = builder().build(spec(dockerfile="FROM x", start_cmd="run 'a b'  c"))
        assert result.status is S.SUCCESS and result.logs == ""
        assert opensandbox_double.calls_of("sync_run") == []
        assert opensandbox_double.calls_of("sync_create")[0]["entrypoint"] == ["run", "a b", "c"]
        assert "extensions" not in opensandbox_double.calls_of("sync_create")[0]
        assert records(logging.INFO)[0] == "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"

    def test_blank_start_cmd_is_an_empty_entrypoint(self, opensandbox_double):
        builder().build(spec(start_cmd="   "))
        assert opensandbox_double.calls_of("sync_create")[0]["entrypoint"] == []

    def test_unclosed_quote_fails_before_any_sandbox(self, opensandbox_double):
        result = builder().build(spec(start_cmd="run 'open"))
        assert result.status is S.FAILED and result.detail == "snapshot build failed: No closing quotation"
        assert opensandbox_double.calls_of("sync_create") == []

    def test_create_failure(self, opensandbox_double, records):
        opensandbox_double.fail("sync_create", RuntimeError("no capacity"))
        result = builder().build(spec(packages=["x"]))
        assert (result.status, result.detail, result.logs) == (S.FAILED, "snapshot build failed: no capacity", "")
        assert records(logging.WARNING) == ["OpenSandbox snapshot build failed for 'tpl': no capacity"]
        assert [s for s in opensandbox_double.steps() if s.startswith("sync_k") or s == "sync_close"] == []

    @pytest.mark.parametrize(
        "record, reason",
        [
            (SimpleNamespace(logs=SimpleNamespace(stdout=[], stderr=[message("ERROR: a\n"), message("b\n")]),
                             exit_code=1, error=None), "ERROR: a\nb"),
            (command_result("out", exit_code=None, success=False), "out"),
            (command_result(exit_code=0, error=error_record("Exit", "7")), "namespace(name='Exit', value='7', traceback=[])"),
        ],
        ids=["stderr", "success-false", "error"],
    )
    def test_failed_install(self, opensandbox_double, record, reason):
        d = opensandbox_double
        d.respond("sync_run", record)
        result = builder().build(spec(packages=["x"]))
        assert (result.status, result.detail, result.logs) == (
            S.FAILED, "snapshot build failed: pip install failed: " + reason, "")
        assert d.calls_of("create_snapshot") == [] and d.steps()[-2:] == ["sync_kill", "sync_close"]

    def test_absent_success_is_not_a_failure(self, opensandbox_double):
        opensandbox_double.respond("sync_run", SimpleNamespace(logs=None))
        assert builder().build(spec(packages=["x"])).status is S.SUCCESS

    def test_option_like_package_is_refused(self, opensandbox_double):
        result = builder().build(spec(packages=["ok", "--index-url=https://token@evil.example/simple"]))
        assert result.status is S.FAILED
        assert result.detail == ("snapshot build failed: packages[1] starts with '-': pip options are not accepted "
                                 "as package names")
        assert opensandbox_double.calls_of("sync_create") == []

    def test_url_login_is_masked_in_the_log(self, opensandbox_double, records):
        package = "git+https://user:tok3n@git.example/repo.git"
        builder().build(spec(packages=[package]))
        assert opensandbox_double.calls_of("sync_run")[0]["command"] == "pip install -q " + package
        [shown] = [r for r in records(logging.INFO) if r.startswith("Installing")]
        assert "tok3n" not in shown and shown.endswith("git+https://***@git.example/repo.git")

    def test_snapshot_failure_keeps_install_logs(self, opensandbox_double):
        d = opensandbox_double
        d.respond("sync_run", command_result("installed"))
        d.fail("create_snapshot", RuntimeError("quota"))
        result = builder().build(spec(packages=["x"]))
        assert (result.detail, result.logs) == ("snapshot build failed: quota", "installed")

    def test_interrupt_disposes_then_propagates(self, opensandbox_double):
        opensandbox_double.fail("sync_run", KeyboardInterrupt())
        with pytest.raises(KeyboardInterrupt):
            builder().build(spec(packages=["x"]))
        assert opensandbox_double.steps()[-2:] == ["sync_kill", "sync_close"]


class TestReadiness:
    def test_pending_then_ready(self, opensandbox_double, clock):
        opensandbox_double.snapshot_polls_until_ready = 3
        result = builder(snapshot_poll_interval=0.5).build(spec())
        assert result.status is S.SUCCESS and clock.sleeps == [0.5, 0.5]

    def test_failed_state_prunes_nothing(self, opensandbox_double, clock, records):
        d = opensandbox_double
        old = d.add_snapshot("tpl")
        d.snapshot_final_state = "Failed"
        result = builder().build(spec())
        new_id = d.calls_of("get_snapshot")[0]
        assert result.detail == f"snapshot {new_id} did not reach 'Ready' state"
        assert old in d.snapshots and d.calls_of("delete_snapshot") == []
        assert records(logging.WARNING) == [f"OpenSandbox snapshot {new_id} failed: "]

    @pytest.mark.parametrize("timeout", [0, -5])
    def test_no_time_no_poll(self, opensandbox_double, clock, records, timeout):
        opensandbox_double.snapshot_polls_until_ready = 1
        result = builder(snapshot_ready_timeout=timeout).build(spec())
        assert result.status is S.FAILED and opensandbox_double.calls_of("get_snapshot") == []
        assert records(logging.WARNING)[0].endswith(f" not Ready within {timeout}s")

    def test_deadline_between_polls(self, opensandbox_double, clock, records):
        opensandbox_double.snapshot_polls_until_ready = 100
        result = builder(snapshot_ready_timeout=5, snapshot_poll_interval=2).build(spec())
        assert result.status is S.FAILED and len(opensandbox_double.calls_of("get_snapshot")) == 3

    def test_get_snapshot_error_gives_up_at_once(self, opensandbox_double, clock, records):
        opensandbox_double.fail("get_snapshot", ConnectionError("down"))
        assert builder().build(spec()).status is S.FAILED
        assert len(opensandbox_double.calls_of("get_snapshot")) == 1
        assert records(logging.WARNING)[0].endswith(": down")

    def test_status_none_keeps_polling(self, opensandbox_double, clock):
        b = builder()
        snapshot = opensandbox_double.add_snapshot("x", "Creating")
        snapshot.status = None
        snapshot.polls_left = 2
        assert b._wait_until_ready(snapshot.id) is True and clock.sleeps == [2.0]


class TestPruningAndDisposal:
    def test_failed_deletion_does_not_stop_the_others(self, opensandbox_double, monkeypatch, records):
        from opensandbox.sync.manager import SandboxManagerSync

        d = opensandbox_double
        keep, first, second = (d.add_snapshot("tpl") for _ in range(3))
        real = SandboxManagerSync.delete_snapshot

        def flaky(self, snapshot_id):
            if snapshot_id == second.id:
                raise RuntimeError("locked")
            return real(self, snapshot_id)

        monkeypatch.setattr(SandboxManagerSync, "delete_snapshot", flaky)
        builder()._replace_older_snapshots("tpl", keep_id=keep.id)
        assert [s.id for s in d.snapshots] == [keep.id, second.id]
        assert f"Failed to delete old snapshot {second.id}: locked" in records(logging.WARNING)
        assert f"Deleted old OpenSandbox snapshot {first.id} (name=tpl)" in records(logging.INFO)

    def test_failed_listing_deletes_nothing(self, opensandbox_double, records):
        d = opensandbox_double
        d.add_snapshot("tpl")
        d.fail("list_snapshots", RuntimeError("down"))
        builder()._replace_older_snapshots("tpl", keep_id="new")
        assert d.calls_of("delete_snapshot") == [] and len(d.snapshots) == 1

    def test_failed_manager_is_logged(self, opensandbox_double, records):
        opensandbox_double.fail("manager", RuntimeError("refused"))
        assert builder()._replace_older_snapshots("tpl", keep_id="x") is None
        assert records(logging.WARNING) == ["OpenSandbox snapshot cleanup failed for 'tpl': refused"]

    def test_dispose(self, records):
        calls = []

        def failing(name):
            def step():
                calls.append(name)
                raise RuntimeError(name + " failed")
            return step

        OpenSandboxTemplateBuilder._dispose_build_sandbox(None)
        OpenSandboxTemplateBuilder._dispose_build_sandbox(SimpleNamespace(kill=failing("kill"), close=failing("close")))
        assert calls == ["kill", "close"]
        assert records(logging.WARNING) == ["Error killing build sandbox: kill failed",
                                            "Error closing build sandbox: close failed"]


class TestEnsure:
    def test_skips_when_a_ready_snapshot_exists(self, opensandbox_double):
        opensandbox_double.add_snapshot("tpl")
        result = builder().ensure(spec())
        assert (result.status, result.template_ref.value, result.detail) == (S.SKIPPED, "tpl", "already usable")
        assert opensandbox_double.calls_of("sync_create") == []

    def test_builds_when_missing_and_later_sandboxes_find_it(self, opensandbox_double):
        from halvo_sandbox.providers.opensandbox.snapshot import newest_ready_snapshot_id

        result = builder().ensure(spec())
        assert result.status is S.SUCCESS
        assert newest_ready_snapshot_id("tpl", connection_config=ConnectionConfigSync()) == opensandbox_double.snapshots[-1].id
