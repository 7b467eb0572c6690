"""The public face of the code-running capability."""

import json
import subprocess
import sys

import halvo_sandbox.base
import halvo_sandbox.errors
from halvo_sandbox import code_interpreter
from halvo_sandbox.code_interpreter import base, primitives

EXPORTS = [
    "BaseSandbox", "CodeInterpreterError", "CodeInterpreterSandbox", "SandboxExecutionError",
    "SandboxNotInitializedError", "SandboxStartError", "SandboxTerminateError", "Stage", "TemplateBuildError",
    "run_workspace_command", "write_workspace_file",
]


def test_star_import_binds_exactly_the_exports():
    namespace = {}
    exec("from halvo_sandbox.code_interpreter import *", namespace)
    assert code_interpreter.__all__ == EXPORTS
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(EXPORTS)


def test_exports_are_the_defining_modules_objects():
    assert code_interpreter.BaseSandbox is halvo_sandbox.base.BaseSandbox
    assert code_interpreter.Stage is halvo_sandbox.errors.Stage
    assert code_interpreter.CodeInterpreterSandbox is base.CodeInterpreterSandbox
    assert code_interpreter.run_workspace_command is primitives.run_workspace_command
    assert code_interpreter.write_workspace_file is primitives.write_workspace_file


def test_package_layout():
    assert code_interpreter.__package__ == "halvo_sandbox.code_interpreter"
    assert code_interpreter.__file__.endswith("halvo_sandbox/code_interpreter/__init__.py")
    assert base.__file__.endswith("halvo_sandbox/code_interpreter/base.py")
    assert primitives.__package__ == "halvo_sandbox.code_interpreter"
    assert "not re-exported" in code_interpreter.__doc__


PROBE = """
import importlib.abc, json, sys

attempted = []

class Refuse(importlib.abc.MetaPathFinder):
    # Any provider client package, or a backend module, counts as loaded.
    def find_spec(self, name, path=None, target=None):
        top = name.split(".")[0]
        backend = name.rsplit(".", 1)[-1] in ("e2b", "bedrock", "opensandbox")
        if top in ("e2b", "e2b_code_interpreter", "aioboto3", "opensandbox", "code_interpreter") or backend:
            attempted.append(name)
            raise ImportError(name)
        return None

sys.meta_path.insert(0, Refuse())
import halvo_sandbox.code_interpreter
print(json.dumps({"attempted": attempted, "loaded": sorted(m for m in sys.modules if m.startswith("halvo_sandbox"))}))
"""


def test_import_loads_no_provider_package():
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["attempted"] == []
    assert "halvo_sandbox.code_interpreter.primitives" in report["loaded"]
    assert "halvo_sandbox.primitives" in report["loaded"]
