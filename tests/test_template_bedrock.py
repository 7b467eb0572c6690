"""BedrockTemplateBuilder: a total, stateless builder that can build nothing."""

import logging
import subprocess
import sys

import pytest

from halvo_sandbox.template.base import BaseTemplateBuilder
from halvo_sandbox.template.bedrock import BedrockTemplateBuilder
from halvo_sandbox.template.models import BasicAuth, SandboxProvider, TemplateBuildStatus, TemplateSpec

DETAIL = (
    "Bedrock AgentCore has no template mechanism; install packages per session via "
    "BedrockAgentCoreSandbox.execute_command('pip install ...')."
)

SPECS = [
    TemplateSpec(template_id="plain"),
    TemplateSpec(template_id="img", image="python:3.13", packages=["pandas", "numpy"]),
    TemplateSpec(
        template_id="auth",
        image="registry.example/img:1",
        registry_auth=BasicAuth(username="u", password="p"),
        force_rebuild=True,
    ),
]


def assert_unsupported(result):
    assert result.status is TemplateBuildStatus.UNSUPPORTED
    assert (result.template_ref, result.detail, result.stage, result.logs) == (None, DETAIL, None, "")


class TestIdentity:
    def test_provider_and_build_support(self):
        builder = BedrockTemplateBuilder()
        assert isinstance(builder, BaseTemplateBuilder)
        assert builder.provider is SandboxProvider.BEDROCK
        assert builder.supports_build is False

    def test_takes_no_arguments(self):
        with pytest.raises(TypeError):
            BedrockTemplateBuilder("x")

    @pytest.mark.parametrize("template_id", ["", "bedrock-default", "any/thing"])
    def test_no_template_is_ever_usable(self, template_id):
        assert BedrockTemplateBuilder().is_usable(template_id) is False

    @pytest.mark.parametrize("name", ["provider", "supports_build"])
    def test_properties_are_read_only(self, name):
        with pytest.raises(AttributeError):
            setattr(BedrockTemplateBuilder(), name, None)


class TestBuildAndEnsure:
    @pytest.mark.parametrize("spec", SPECS, ids=lambda s: s.template_id)
    def test_build_and_ensure_answer_unsupported_without_logging(self, spec, caplog):
        caplog.set_level(logging.DEBUG)
        builder = BedrockTemplateBuilder()
        assert_unsupported(builder.build(spec))
        assert_unsupported(builder.ensure(spec))
        assert [r for r in caplog.records if r.name.startswith("halvo_sandbox.template")] == []

    def test_each_build_is_a_new_result(self):
        builder = BedrockTemplateBuilder()
        first, second = builder.build(SPECS[0]), builder.build(SPECS[0])
        assert first is not second
        first.detail = "changed"
        assert second.detail == DETAIL


def test_importing_needs_no_client_package():
    # A fresh interpreter where the AWS SDK cannot be imported at all.
    probe = (
        "import sys; sys.modules['aioboto3'] = None\n"
        "import halvo_sandbox.template.bedrock as b\n"
        "print(b.BedrockTemplateBuilder().build(b.TemplateSpec(template_id='t')).status.value)\n"
        "print('aioboto3' in sys.modules and sys.modules['aioboto3'] is not None)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["unsupported", "False"]
