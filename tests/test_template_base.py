"""The template builder interface and its never-raising ensure flow."""

import asyncio
import inspect
import logging

import pytest

import halvo_sandbox.template.base as base_module
from halvo_sandbox.errors import CodeInterpreterError, SandboxStartError, Stage
from halvo_sandbox.template import (
    BaseTemplateBuilder,
    BasicAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)

LOGGER = "halvo_sandbox.template.base"
ALREADY = "already usable"
AFTER_FAILED = "usable after failed build (concurrent build?)"
S = TemplateBuildStatus


class ScriptedBuilder(BaseTemplateBuilder):
    """Answers each resolution and the build from a script and records the calls."""

    def __init__(self, resolves=(), build=None, provider=SandboxProvider.E2B):
        self.resolves = list(resolves)
        self.build_outcome = build
        self.the_provider = provider
        self.calls = []

    @property
    def provider(self):
        return self.the_provider

    @property
    def supports_build(self):
        return True

    def is_usable(self, template_id):
        raise AssertionError("the scripted _resolve_ref replaces is_usable")

    def _resolve_ref(self, template_id):
        self.calls.append("resolve")
        outcome = self.resolves.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def build(self, spec):
        self.calls.append("build")
        if isinstance(self.build_outcome, BaseException):
            raise self.build_outcome
        return self.build_outcome


class UsableBuilder(BaseTemplateBuilder):
    """Keeps the default `_resolve_ref`, so `is_usable` decides."""

    provider = SandboxProvider.OPENSANDBOX
    supports_build = True

    def __init__(self, usable):
        self.usable = usable

    def is_usable(self, template_id):
        if isinstance(self.usable, BaseException):
            raise self.usable
        return self.usable

    def build(self, spec):
        return TemplateBuildResult(status=S.SUCCESS)


def result(status, **fields):
    return TemplateBuildResult(status=status, **fields)


def spec(force=False, **fields):
    return TemplateSpec(template_id="tpl", force_rebuild=force, **fields)


# Each case: force_rebuild, what each _resolve_ref call gives, what build gives,
# then the expected status, detail, stage, calls, reference value and whether
# the very result of build comes back.
BUILT = "built"
CASES = {
    "usable before: no build": (False, ["alias-1"], None, S.SKIPPED, ALREADY, None, ["resolve"], "alias-1", False),
    "empty reference counts as usable": (False, [""], None, S.SKIPPED, ALREADY, None, ["resolve"], "", False),
    "built": (False, [None], result(S.SUCCESS), S.SUCCESS, "", None, ["resolve", "build"], None, True),
    "build skipped": (False, [None], result(S.SKIPPED, detail="x"), S.SKIPPED, "x", None, ["resolve", "build"], None, True),
    "unsupported: no second look": (
        False, [None, "never"], result(S.UNSUPPORTED, detail="no templates"),
        S.UNSUPPORTED, "no templates", None, ["resolve", "build"], None, True),
    "failed, then a concurrent build won": (
        False, [None, "tpl"], result(S.FAILED, detail="boom"),
        S.SKIPPED, AFTER_FAILED, None, ["resolve", "build", "resolve"], "tpl", False),
    "failed and still unusable": (
        False, [None, None], result(S.FAILED, detail="boom", stage=Stage.CREATE),
        S.FAILED, "boom", Stage.CREATE, ["resolve", "build", "resolve"], None, True),
    "forced: failed comes back as is": (
        True, [], result(S.FAILED, detail="boom"), S.FAILED, "boom", None, ["build"], None, True),
    "forced: success": (True, [], result(S.SUCCESS, logs="log"), S.SUCCESS, "", None, ["build"], None, True),
    "resolution raises": (
        False, [RuntimeError("lookup down")], None,
        S.FAILED, "lookup down", Stage.TEMPLATE_BUILD, ["resolve"], None, False),
    "build raises a stage-attributed error": (
        False, [None], SandboxStartError("no quota", stage=Stage.CREATE),
        S.FAILED, "no quota", Stage.CREATE, ["resolve", "build"], None, False),
    "build raises: no second look even if usable now": (
        False, [None, "tpl"], ValueError("bad recipe"),
        S.FAILED, "bad recipe", Stage.TEMPLATE_BUILD, ["resolve", "build"], None, False),
    "second resolution raises": (
        False, [None, OSError("gone")], result(S.FAILED, detail="boom"),
        S.FAILED, "gone", Stage.TEMPLATE_BUILD, ["resolve", "build", "resolve"], None, False),
    "build returns no result": (
        False, [None], None, S.FAILED, "'NoneType' object has no attribute 'status'",
        Stage.TEMPLATE_BUILD, ["resolve", "build"], None, False),
}


@pytest.mark.parametrize(
    "force, resolves, build, status, detail, stage, calls, ref_value, same", CASES.values(), ids=CASES.keys()
)
def test_ensure_outcomes(caplog, force, resolves, build, status, detail, stage, calls, ref_value, same):
    builder = ScriptedBuilder(resolves, build)
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    outcome = builder.ensure(spec(force))

    assert builder.calls == calls
    assert outcome.status is status
    assert outcome.detail == detail
    assert outcome.stage is stage
    assert (outcome is build) is same
    if ref_value is None:
        assert same or outcome.template_ref is None
    else:
        assert outcome.template_ref == TemplateRef(provider=SandboxProvider.E2B, value=ref_value)
        assert outcome.template_ref.provider is SandboxProvider.E2B
    records = [r for r in caplog.records if r.name == LOGGER]
    # A FAILED result of ensure's own making means an exception was caught.
    if status is S.FAILED and not same:
        assert [(r.levelno, r.error_code) for r in records] == [(logging.WARNING, stage)]
        assert outcome.logs == ""
    else:
        assert records == []


def test_failure_record_names_the_template_and_carries_the_traceback(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    failure = CodeInterpreterError("quota: 100%", stage=Stage.PACKAGE_INSTALL)
    outcome = ScriptedBuilder([None], failure).ensure(spec())

    (record,) = caplog.records
    assert record.getMessage() == "ensure failed for template 'tpl': quota: 100%"
    assert record.error_code is Stage.PACKAGE_INSTALL
    assert record.exc_info[1] is failure
    assert "Traceback" in caplog.text and "raise self.build_outcome" in caplog.text
    assert outcome.model_dump(mode="json") == {
        "status": "failed", "template_ref": None, "detail": "quota: 100%", "stage": "package_install", "logs": "",
    }


def test_failure_keeps_credentials_out_of_the_record(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    secret = "hunter2-registry"
    credentials = BasicAuth(username="robot", password=secret)
    outcome = ScriptedBuilder([None], RuntimeError("pull failed")).ensure(
        spec(image="registry.example/app:1", registry_auth=credentials)
    )

    assert outcome.status is S.FAILED
    (record,) = caplog.records
    assert secret not in caplog.text
    assert secret not in repr(record.__dict__)


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), asyncio.CancelledError()], ids=type)
@pytest.mark.parametrize("where", ["resolve", "build"])
def test_ensure_lets_non_exceptions_through(caplog, exc, where):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    builder = ScriptedBuilder([exc] if where == "resolve" else [None], exc)
    with pytest.raises(BaseException) as raised:
        builder.ensure(spec())
    assert raised.value is exc
    assert caplog.records == []


def test_failure_in_the_handler_propagates_with_its_context(monkeypatch):
    class BrokenLogger:
        def warning(self, *args, **kwargs):
            raise LookupError("log sink gone")

    monkeypatch.setattr(base_module, "logger", BrokenLogger())
    failure = RuntimeError("build broke")
    with pytest.raises(LookupError) as raised:
        ScriptedBuilder([None], failure).ensure(spec())
    assert raised.value.__context__ is failure


def test_ensure_reads_the_patched_module_globals(monkeypatch, caplog):
    other = logging.getLogger("tests.template.other")
    monkeypatch.setattr(base_module, "logger", other)
    caplog.set_level(logging.WARNING, logger="tests.template.other")
    ScriptedBuilder([None], RuntimeError("x")).ensure(spec())
    assert [r.name for r in caplog.records] == ["tests.template.other"]


@pytest.mark.parametrize(
    "usable, resolved",
    [(True, "tpl"), (1, "tpl"), ("yes", "tpl"), ([0], "tpl"), (False, None), (0, None), ("", None), (None, None)],
)
def test_default_resolution_follows_the_truth_of_is_usable(usable, resolved):
    assert UsableBuilder(usable)._resolve_ref("tpl") == resolved


def test_default_resolution_lets_is_usable_errors_through():
    with pytest.raises(ConnectionError, match="api down"):
        UsableBuilder(ConnectionError("api down"))._resolve_ref("tpl")


def test_ensure_on_the_default_resolution():
    skipped = UsableBuilder(True).ensure(spec())
    assert (skipped.status, skipped.detail, skipped.template_ref.value) == (S.SKIPPED, ALREADY, "tpl")
    assert skipped.template_ref.provider is SandboxProvider.OPENSANDBOX
    assert UsableBuilder(False).ensure(spec()).status is S.SUCCESS


def test_make_ref_reads_the_provider_on_every_call():
    builder = ScriptedBuilder()
    assert builder._make_ref("a") == TemplateRef(provider="e2b", value="a")
    builder.the_provider = SandboxProvider.BEDROCK
    assert builder._make_ref("a").provider is SandboxProvider.BEDROCK


def test_skipped_result():
    outcome = ScriptedBuilder()._skipped("alias", "why")
    assert outcome == TemplateBuildResult(
        status=S.SKIPPED, template_ref=TemplateRef(provider="e2b", value="alias"), detail="why"
    )
    assert outcome.stage is None and outcome.logs == ""


def test_invalid_provider_fails_the_ensure_instead_of_raising(caplog):
    builder = ScriptedBuilder(["alias"], provider="docker")
    outcome = builder.ensure(spec())
    assert outcome.status is S.FAILED
    assert outcome.stage is Stage.TEMPLATE_BUILD
    assert "provider" in outcome.detail


class TestInterface:
    def test_base_and_partial_subclasses_cannot_be_instantiated(self):
        with pytest.raises(TypeError):
            BaseTemplateBuilder()

        class NoBuild(BaseTemplateBuilder):
            provider = SandboxProvider.E2B
            supports_build = True

            def is_usable(self, template_id):
                return True

        with pytest.raises(TypeError, match="build"):
            NoBuild()
        assert BaseTemplateBuilder.__abstractmethods__ == {"provider", "supports_build", "is_usable", "build"}
        assert BaseTemplateBuilder.__mro__[1:] == (base_module.ABC, object)

    def test_abstract_members_raise_bare_not_implemented(self):
        class Delegating(BaseTemplateBuilder):
            @property
            def provider(self):
                return super().provider

            @property
            def supports_build(self):
                return super().supports_build

            def is_usable(self, template_id):
                return super().is_usable(template_id)

            def build(self, spec):
                return super().build(spec)

        builder = Delegating()
        for reach in (
            lambda: builder.provider,
            lambda: builder.supports_build,
            lambda: builder.is_usable("t"),
            lambda: builder.build(spec()),
        ):
            with pytest.raises(NotImplementedError) as raised:
                reach()
            assert raised.value.args == ()

    def test_members_in_order_with_their_signatures(self):
        members = [n for n in vars(BaseTemplateBuilder) if not n.startswith("__") and n != "_abc_impl"]
        assert members == [
            "provider", "supports_build", "is_usable", "build", "ensure", "_resolve_ref", "_make_ref", "_skipped",
        ]
        assert isinstance(vars(BaseTemplateBuilder)["provider"], property)
        signature = inspect.signature
        assert signature(BaseTemplateBuilder.provider.fget).return_annotation is SandboxProvider
        assert signature(BaseTemplateBuilder.supports_build.fget).return_annotation is bool
        assert str(signature(BaseTemplateBuilder.ensure)) == (
            "(self, spec: halvo_sandbox.template.models.TemplateSpec)"
            " -> halvo_sandbox.template.models.TemplateBuildResult"
        )
        assert str(signature(BaseTemplateBuilder._resolve_ref)) == "(self, template_id: str) -> str | None"
        assert str(signature(BaseTemplateBuilder._skipped)) == (
            "(self, value: str, detail: str) -> halvo_sandbox.template.models.TemplateBuildResult"
        )

    def test_module_logger_and_namespace(self):
        assert base_module.logger.name == LOGGER
        assert not hasattr(base_module, "__all__")
        assert base_module.TemplateSpec is TemplateSpec
        assert base_module.Stage is Stage
