"""Shared defaults, provider configuration, wire names and message templates."""

import enum

import pytest

import halvo_sandbox.constants as constants
from halvo_sandbox.constants import (
    BedrockAgentCoreSandboxContentType,
    BedrockAgentCoreSandboxErrorMessage,
    BedrockAgentCoreSandboxField,
    BedrockAgentCoreSandboxOperation,
    BedrockClientConfig,
    E2BConfig,
    Language,
    OpenSandboxConfig,
    OpenSandboxErrorMessage,
    PackageInstallErrorMessage,
)

MODULE_CONSTANTS = [
    ("DEFAULT_UPLOAD_DIR", "/files"),
    ("DEFAULT_EXECUTION_TIMEOUT", 30),
    ("DEFAULT_INSTALL_TIMEOUT", 300),
    ("DEFAULT_SANDBOX_TIMEOUT", 600),
    ("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 10),
    ("DEFAULT_DOWNLOAD_TIMEOUT", 30),
    ("DOWNLOAD_TIMEOUT_MESSAGE", "Download of {} exceeded timeout of {} seconds"),
]

# Plain namespace classes: every upper-case attribute, in declaration order, with
# its exact value. The two settings are checked on their own below.
NAMESPACE_CLASSES = {
    PackageInstallErrorMessage: [
        (
            "UNSUPPORTED_LANGUAGE",
            "`additional_packages` cannot install packages for language '{}': automatic installs cover "
            "Python (pip) only. The sandbox still executes '{}' normally — install packages yourself via "
            "`execute_command(...)`.",
        ),
        ("INSTALL_FAILED", "Failed to install additional packages {}: {}"),
        (
            "NON_PYTHON_SKIPPED",
            "Skipping automatic Python setup for language '{}': `additional_packages` installs cover "
            "Python (pip) only. {}The sandbox still executes '{}' normally — install packages yourself via "
            "`execute_command(...)`.",
        ),
        ("PACKAGES_DROPPED", "{} was NOT installed. "),
        (
            "PIP_UNAVAILABLE",
            "pip is not available in the sandbox interpreter '{}'. Automatic installs of "
            "`additional_packages` require pip — use a sandbox image that ships pip, or install packages "
            "yourself via `execute_command(...)`.",
        ),
    ],
    E2BConfig: [("DEFAULT_TEMPLATE_ALIAS", "halvosandbox-base")],
    BedrockClientConfig: [
        ("AWS_SERVICE_NAME", "bedrock-agentcore"),
        ("CODE_INTERPRETER_ID", "aws.codeinterpreter.v1"),
        ("DEFAULT_REGION", "us-east-1"),
        ("SESSION_NAME_PREFIX", "bedrock-sandbox-"),
    ],
    BedrockAgentCoreSandboxOperation: [
        ("EXECUTE_CODE", "executeCode"),
        ("WRITE_FILES", "writeFiles"),
        ("READ_FILES", "readFiles"),
    ],
    BedrockAgentCoreSandboxField: [
        ("STREAM", "stream"),
        ("RESULT", "result"),
        ("SESSION_ID", "sessionId"),
        ("IS_ERROR", "isError"),
        ("CONTENT", "content"),
        ("TYPE", "type"),
        ("TEXT", "text"),
        ("DATA", "data"),
        ("BLOB", "blob"),
        ("RESOURCE", "resource"),
        ("PATHS", "paths"),
        ("PATH", "path"),
        ("LANGUAGE", "language"),
        ("CODE", "code"),
        ("STRUCTURED_CONTENT", "structuredContent"),
        ("STDOUT", "stdout"),
        ("STDERR", "stderr"),
    ],
    OpenSandboxConfig: [
        ("DEFAULT_IMAGE", constants.DEFAULT_SANDBOX_IMAGE),
        ("DEFAULT_DOMAIN", OpenSandboxConfig.DEFAULT_DOMAIN),
        ("DEFAULT_PROTOCOL", "http"),
        ("DEFAULT_READY_TIMEOUT", 60),
        ("UPLOAD_DIR", "/files"),
        ("DEFAULT_CI_ENTRYPOINT", ["bash", "/opt/opensandbox/code-interpreter.sh"]),
    ],
    OpenSandboxErrorMessage: [
        ("SANDBOX_NOT_INITIALIZED", "Sandbox is not initialized"),
        ("SANDBOX_START_FAILED", "Failed to start OpenSandbox: {}"),
        ("SANDBOX_TERMINATE_FAILED", "Failed to terminate OpenSandbox: {}"),
        ("EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"),
        (
            "EXECD_NOT_REACHABLE",
            "Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes "
            "the opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2).",
        ),
    ],
    BedrockAgentCoreSandboxErrorMessage: [
        ("EXECUTION_FAILED", "Execution failed"),
        ("UNSUPPORTED_LANGUAGE", "Bedrock AgentCore only supports Python, got: {}"),
        ("SESSION_START_FAILED", "Failed to start Bedrock session: {}"),
        ("SESSION_NOT_STARTED", "Sandbox is not started"),
        ("SESSION_STOP_FAILED", "Error stopping session: {}"),
        ("EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"),
    ],
}


def test_module_constants_in_order_with_exact_types():
    declared = [name for name in vars(constants) if name in dict(MODULE_CONSTANTS)]
    assert declared == [name for name, _ in MODULE_CONSTANTS]
    for name, value in MODULE_CONSTANTS:
        actual = getattr(constants, name)
        assert actual == value, name
        assert type(actual) is type(value), name  # time-outs are int, never float or bool


def test_module_binds_nothing_beyond_its_values():
    public = {name for name in vars(constants) if not name.startswith("__")}
    assert public == {name for name, _ in MODULE_CONSTANTS} | {
        "DEFAULT_SANDBOX_IMAGE",
        "StrEnum",
        "Language",
        "BedrockAgentCoreSandboxContentType",
        *(cls.__name__ for cls in NAMESPACE_CLASSES),
    }
    assert constants.StrEnum is enum.StrEnum


@pytest.mark.parametrize("cls", list(NAMESPACE_CLASSES), ids=lambda cls: cls.__name__)
def test_namespace_class_values_in_declaration_order(cls):
    expected = NAMESPACE_CLASSES[cls]
    assert cls.__bases__ == (object,)
    assert [name for name in vars(cls) if name.isupper()] == [name for name, _ in expected]
    for name, value in expected:
        actual = getattr(cls, name)
        assert actual == value, name
        assert type(actual) is type(value), name


@pytest.mark.parametrize(
    "note, expected",
    [
        pytest.param(
            "",
            "Skipping automatic Python setup for language 'r': `additional_packages` installs cover Python "
            "(pip) only. The sandbox still executes 'r' normally",
            id="no-packages",
        ),
        pytest.param(
            PackageInstallErrorMessage.PACKAGES_DROPPED.format("['numpy']"),
            "installs cover Python (pip) only. ['numpy'] was NOT installed. The sandbox still executes 'r' normally",
            id="packages-dropped",
        ),
    ],
)
def test_non_python_skipped_fills_the_dropped_packages_note(note, expected):
    assert expected in PackageInstallErrorMessage.NON_PYTHON_SKIPPED.format("r", note, "r")


def test_default_sandbox_image_setting():
    image = constants.DEFAULT_SANDBOX_IMAGE
    assert type(image) is str
    repository, _, tag = image.rpartition(":")
    assert tag == "base"
    assert repository.endswith("-sandbox")


def test_default_domain_setting_is_a_local_server_on_port_8080():
    host, _, port = OpenSandboxConfig.DEFAULT_DOMAIN.rpartition(":")
    assert port == "8080"
    assert host in {"localhost", "127.0.0.1", "[::1]"}


def test_copied_values_follow_their_module_constants():
    assert OpenSandboxConfig.DEFAULT_IMAGE == constants.DEFAULT_SANDBOX_IMAGE
    assert OpenSandboxConfig.UPLOAD_DIR == constants.DEFAULT_UPLOAD_DIR == "/files"
    # One shared entry-point list, not a fresh copy per read.
    assert OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT is OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT


def test_pool_extension_returns_a_fresh_mapping_each_call():
    assert isinstance(vars(OpenSandboxConfig)["pool_extension"], staticmethod)
    first = OpenSandboxConfig.pool_extension("warm-pool")
    second = OpenSandboxConfig.pool_extension(pool_ref="warm-pool")
    assert type(first) is dict
    assert first == second == {"poolRef": "warm-pool"}
    assert first is not second
    first["poolRef"] = "changed"
    first["extra"] = "x"
    assert second == {"poolRef": "warm-pool"}
    assert OpenSandboxConfig.pool_extension("warm-pool") == {"poolRef": "warm-pool"}


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (Language, [("PYTHON", "python")]),
        (
            BedrockAgentCoreSandboxContentType,
            [("TEXT", "text"), ("IMAGE", "image"), ("RESOURCE", "resource"), ("BLOB", "blob")],
        ),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_string_enumerations(enumeration, members):
    assert issubclass(enumeration, enum.StrEnum)
    assert [(m.name, m.value) for m in enumeration] == members
    for name, value in members:
        member = enumeration[name]
        assert member == value
        assert f"{member}" == value
        assert enumeration(value) is member
    with pytest.raises(ValueError):
        enumeration("cobol")
