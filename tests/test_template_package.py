"""The template package: its exports and what importing it loads."""

import json
import subprocess
import sys

import halvo_sandbox.template as template
from halvo_sandbox.template import base, models

EXPORTS = [
    "AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
    "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec",
]

# Records every attempt to import a provider client package, even one that
# fails, so a guarded import cannot slip by.
PROBE = r"""
import importlib.abc, json, sys
PROVIDERS = {"e2b", "e2b_code_interpreter", "aioboto3", "boto3", "opensandbox", "code_interpreter", "httpx"}
attempts = []
class Recorder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in PROVIDERS:
            attempts.append(name)
        return None
sys.meta_path.insert(0, Recorder())
import halvo_sandbox.template
print(json.dumps({
    "attempts": attempts,
    "loaded": sorted(m for m in sys.modules if m.startswith("halvo_sandbox")),
}))
"""


def test_exports_in_order():
    assert template.__all__ == EXPORTS
    for name in EXPORTS:
        assert getattr(template, name) is (base if name == "BaseTemplateBuilder" else models).__dict__[name]


def test_docstring_points_to_the_provider_modules():
    assert "halvo_sandbox.template.e2b" in template.__doc__
    assert models.__doc__.startswith("Data models for sandbox template building.")


def test_import_loads_no_provider_package():
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, check=True)
    report = json.loads(run.stdout)
    assert report["attempts"] == []
    assert report["loaded"] == [
        "halvo_sandbox", "halvo_sandbox.base", "halvo_sandbox.constants", "halvo_sandbox.errors",
        "halvo_sandbox.models", "halvo_sandbox.template", "halvo_sandbox.template.base",
        "halvo_sandbox.template.models",
    ]


def test_models_module_namespace():
    assert not hasattr(models, "__all__") and not hasattr(models, "logger")
    public = {n for n, v in vars(models).items() if not n.startswith("_")}
    assert public == {
        "Enum", "Path", "Annotated", "Literal", "BaseModel", "Field", "SecretStr", "model_validator", "Stage",
        "TemplateBuildStatus", "SandboxProvider", "BasicAuth", "AwsAuth", "GcpAuth", "RegistryAuth",
        "TemplateSpec", "TemplateRef", "TemplateBuildResult",
    }
