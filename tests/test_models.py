"""Result and request records: fields, defaults, the `create` factory and frozenness."""

import enum
import inspect

import pydantic
import pytest

import halvo_sandbox.models as models
from halvo_sandbox.models import (
    CommandResult,
    ExecutionResult,
    ExecutionStatus,
    SandboxFile,
    WorkspaceFileWriteRequest,
    WorkspaceFileWriteResult,
)

REQUIRED = object()

# Each record's fields in declaration order: (name, annotation, default).
# `max_bytes` is a PositiveInt, which pydantic records as `int` plus a bound.
FIELDS = {
    SandboxFile: [("filename", str, REQUIRED), ("data", bytes, REQUIRED)],
    ExecutionResult: [
        ("status", ExecutionStatus, REQUIRED),
        ("code", str, ""),
        ("stdout", str, ""),
        ("stderr", str, ""),
        ("text", str, ""),
        ("error", str, ""),
        ("exit_code", int, 0),
        ("duration_ms", int | None, None),
    ],
    WorkspaceFileWriteRequest: [
        ("data", bytes, REQUIRED),
        ("max_bytes", int, REQUIRED),
        ("overwrite", bool, False),
        ("relative_path", str, REQUIRED),
    ],
    WorkspaceFileWriteResult: [
        ("bytes_written", int, REQUIRED),
        ("duration_ms", int | None, None),
        ("overwritten", bool, REQUIRED),
        ("path", str, REQUIRED),
    ],
    CommandResult: [
        ("argv", tuple[str, ...], REQUIRED),
        ("duration_ms", int | None, None),
        ("error", str, ""),
        ("exit_code", int | None, None),
        ("status", ExecutionStatus, REQUIRED),
        ("stderr", str, ""),
        ("stderr_byte_count", int, REQUIRED),
        ("stderr_captured_byte_count", int, REQUIRED),
        ("stderr_truncated", bool, REQUIRED),
        ("stderr_byte_count_complete", bool, True),
        ("stdout", str, ""),
        ("stdout_byte_count", int, REQUIRED),
        ("stdout_captured_byte_count", int, REQUIRED),
        ("stdout_truncated", bool, REQUIRED),
        ("stdout_byte_count_complete", bool, True),
        ("timed_out", bool, False),
    ],
}

DOCSTRINGS = {
    ExecutionStatus: "Status of code execution.",
    SandboxFile: "A file to upload into a sandbox before execution.",
    ExecutionResult: "Structured result of code execution.",
    WorkspaceFileWriteRequest: "A bounded byte payload addressed by a workspace-relative path.",
    WorkspaceFileWriteResult: "A durable bounded workspace write result.",
    CommandResult: "A bounded argv-command result.",
}

FROZEN = [WorkspaceFileWriteRequest, WorkspaceFileWriteResult, CommandResult]


def command_result(**overrides) -> CommandResult:
    fields = {
        "argv": ("ls", "-l"),
        "status": ExecutionStatus.SUCCESS,
        "stdout_byte_count": 4,
        "stdout_captured_byte_count": 4,
        "stdout_truncated": False,
        "stderr_byte_count": 0,
        "stderr_captured_byte_count": 0,
        "stderr_truncated": False,
    }
    fields.update(overrides)
    return CommandResult(**fields)


def write_request(**overrides) -> WorkspaceFileWriteRequest:
    fields = {"data": b"hello", "max_bytes": 16, "relative_path": "notes/a.txt"}
    fields.update(overrides)
    return WorkspaceFileWriteRequest(**fields)


def write_result(**overrides) -> WorkspaceFileWriteResult:
    fields = {"bytes_written": 5, "overwritten": False, "path": "notes/a.txt"}
    fields.update(overrides)
    return WorkspaceFileWriteResult(**fields)


SAMPLES = {
    WorkspaceFileWriteRequest: write_request,
    WorkspaceFileWriteResult: write_result,
    CommandResult: command_result,
}


# --- module and record shapes ---------------------------------------------------------


def test_module_exports_and_imports():
    assert models.__all__ == [
        "CommandResult",
        "ExecutionResult",
        "ExecutionStatus",
        "SandboxFile",
        "WorkspaceFileWriteRequest",
        "WorkspaceFileWriteResult",
    ]
    public = {name for name in vars(models) if not name.startswith("__")}
    assert public == set(models.__all__) | {"Enum", "BaseModel", "ConfigDict", "PositiveInt"}
    assert models.__doc__ == "Data models for code execution results and sandbox file transfer."


@pytest.mark.parametrize("record", list(FIELDS), ids=lambda cls: cls.__name__)
def test_record_fields(record):
    assert record.__bases__ == (pydantic.BaseModel,)
    actual = [
        (name, field.annotation, REQUIRED if field.is_required() else field.default)
        for name, field in record.model_fields.items()
    ]
    assert actual == FIELDS[record]


@pytest.mark.parametrize("cls", list(DOCSTRINGS), ids=lambda cls: cls.__name__)
def test_docstrings(cls):
    assert cls.__doc__.startswith(DOCSTRINGS[cls])


# --- ExecutionStatus --------------------------------------------------------------------


def test_execution_status_is_a_plain_enum():
    assert ExecutionStatus.__bases__ == (enum.Enum,)
    assert not issubclass(ExecutionStatus, str)
    assert [(m.name, m.value) for m in ExecutionStatus] == [
        ("SUCCESS", "success"),
        ("ERROR", "error"),
        ("TIMEOUT", "timeout"),
    ]
    assert ExecutionStatus.SUCCESS != "success"
    assert ExecutionStatus("timeout") is ExecutionStatus.TIMEOUT
    with pytest.raises(ValueError):
        ExecutionStatus("SUCCESS")


# --- SandboxFile ------------------------------------------------------------------------


def test_from_bytes_takes_content_first():
    assert [(p.name, p.kind, p.annotation) for p in inspect.signature(SandboxFile.from_bytes).parameters.values()] == [
        ("data", inspect.Parameter.POSITIONAL_OR_KEYWORD, bytes),
        ("filename", inspect.Parameter.POSITIONAL_OR_KEYWORD, str),
    ]
    assert SandboxFile.from_bytes.__doc__ == (
        "Build from raw bytes. `filename` may contain sub-paths, resolved against the upload dir."
    )

    by_position = SandboxFile.from_bytes(b"print(1)\n", "tools/x.py")
    assert (by_position.filename, by_position.data) == ("tools/x.py", b"print(1)\n")
    by_keyword = SandboxFile.from_bytes(filename="a.bin", data=b"\x00\xff")
    assert (by_keyword.filename, by_keyword.data) == ("a.bin", b"\x00\xff")


def test_from_bytes_builds_the_class_it_is_called_on():
    class Attachment(SandboxFile):
        pass

    assert type(Attachment.from_bytes(b"x", "x.txt")) is Attachment


@pytest.mark.parametrize("missing", ["filename", "data"])
def test_sandbox_file_requires_both_fields(missing):
    fields = {"filename": "a.txt", "data": b"a"}
    del fields[missing]
    with pytest.raises(pydantic.ValidationError):
        SandboxFile(**fields)


# --- ExecutionResult.create -------------------------------------------------------------


def test_create_signature():
    params = inspect.signature(ExecutionResult.create).parameters.values()
    assert [(p.name, p.kind, p.default, p.annotation) for p in params] == [
        ("status", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty, ExecutionStatus),
        ("code", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty, str),
        ("stdout", inspect.Parameter.POSITIONAL_OR_KEYWORD, "", str),
        ("stderr", inspect.Parameter.POSITIONAL_OR_KEYWORD, "", str),
        ("error", inspect.Parameter.POSITIONAL_OR_KEYWORD, "", str),
        ("duration_ms", inspect.Parameter.POSITIONAL_OR_KEYWORD, None, int | None),
    ]


@pytest.mark.parametrize(
    "status, stdout, error, stored_status, text, exit_code",
    [
        (ExecutionStatus.SUCCESS, "out", "", ExecutionStatus.SUCCESS, "out", 0),
        (ExecutionStatus.ERROR, "out", "boom", ExecutionStatus.ERROR, "boom", 1),
        (ExecutionStatus.ERROR, "out", "", ExecutionStatus.ERROR, "out", 1),
        (ExecutionStatus.TIMEOUT, "out", "", ExecutionStatus.TIMEOUT, "out", 1),
        (ExecutionStatus.TIMEOUT, "", "late", ExecutionStatus.TIMEOUT, "late", 1),
        # Plain strings are coerced first, so they decide the exit code as members do.
        ("success", "out", "", ExecutionStatus.SUCCESS, "out", 0),
        ("error", "out", "boom", ExecutionStatus.ERROR, "boom", 1),
        ("timeout", "", "", ExecutionStatus.TIMEOUT, "", 1),
    ],
)
def test_create_derives_text_and_exit_code(status, stdout, error, stored_status, text, exit_code):
    result = ExecutionResult.create(
        status=status, code="print(1)", stdout=stdout, stderr="warn", error=error, duration_ms=12
    )
    assert result.status is stored_status
    assert result.text == text
    assert result.exit_code == exit_code
    assert (result.code, result.stdout, result.stderr, result.error, result.duration_ms) == (
        "print(1)",
        stdout,
        "warn",
        error,
        12,
    )


def test_create_with_the_short_keyword_set_leaves_streams_empty():
    result = ExecutionResult.create(status=ExecutionStatus.ERROR, code="x", error="failed", duration_ms=None)
    assert (result.stdout, result.stderr, result.text, result.exit_code) == ("", "", "failed", 1)
    assert result.duration_ms is None


def test_create_by_position_and_on_a_subclass():
    class Traced(ExecutionResult):
        pass

    result = Traced.create(ExecutionStatus.SUCCESS, "code", "out")
    assert type(result) is Traced
    assert (result.text, result.exit_code, result.error, result.stderr) == ("out", 0, "", "")
    assert result.duration_ms is None


@pytest.mark.parametrize("status", ["bogus", "SUCCESS", 0, None])
def test_create_rejects_a_status_outside_the_enumeration(status):
    with pytest.raises(ValueError):
        ExecutionResult.create(status=status, code="x")


def test_direct_construction_derives_nothing():
    for status in ExecutionStatus:
        result = ExecutionResult(status=status, stdout="out", error="boom")
        assert result.text == ""
        assert result.exit_code == 0


# --- workspace records ------------------------------------------------------------------


def test_write_request_defaults_and_bounds():
    assert write_request().overwrite is False
    # The record sets no upper bound and does not compare the payload with it.
    assert write_request(max_bytes=16777217).max_bytes == 16777217
    assert write_request(data=b"x" * 10, max_bytes=1).data == b"x" * 10
    assert write_request(relative_path="../../etc/passwd").relative_path == "../../etc/passwd"


@pytest.mark.parametrize("max_bytes", [0, -1])
def test_write_request_needs_a_positive_limit(max_bytes):
    with pytest.raises(pydantic.ValidationError):
        write_request(max_bytes=max_bytes)


def test_write_result_duration_defaults_to_none():
    assert write_result().duration_ms is None


def test_command_result_defaults_from_the_required_fields_alone():
    result = command_result()
    assert (result.stdout, result.stderr, result.error) == ("", "", "")
    assert result.exit_code is None and result.duration_ms is None
    assert result.stdout_byte_count_complete is True and result.stderr_byte_count_complete is True
    assert result.timed_out is False


def test_command_result_keeps_argv_as_a_tuple_and_enforces_no_relations():
    result = command_result(
        argv=["python3", "-c", "print(1)"],
        status="timeout",
        timed_out=False,
        stdout_byte_count=1,
        stdout_captured_byte_count=5,
    )
    assert result.argv == ("python3", "-c", "print(1)")
    assert result.status is ExecutionStatus.TIMEOUT
    assert result.stdout_captured_byte_count > result.stdout_byte_count


@pytest.mark.parametrize("record", FROZEN, ids=lambda cls: cls.__name__)
def test_frozen_records_refuse_every_assignment(record):
    sample = SAMPLES[record]()
    for name in record.model_fields:
        before = getattr(sample, name)
        with pytest.raises(pydantic.ValidationError):
            setattr(sample, name, before)
        assert getattr(sample, name) == before


@pytest.mark.parametrize("record", FROZEN, ids=lambda cls: cls.__name__)
def test_frozen_records_compare_and_hash_by_value(record):
    make = SAMPLES[record]
    assert make() == make()
    assert hash(make()) == hash(make())
    assert len({make(), make()}) == 1
    changed = {
        WorkspaceFileWriteRequest: {"overwrite": True},
        WorkspaceFileWriteResult: {"overwritten": True},
        CommandResult: {"timed_out": True},
    }[record]
    assert make(**changed) != make()


def test_open_records_accept_assignment_without_validation():
    result = ExecutionResult(status=ExecutionStatus.SUCCESS)
    result.stdout = "later"
    result.exit_code = "not validated"
    assert (result.stdout, result.exit_code) == ("later", "not validated")

    upload = SandboxFile(filename="a.txt", data=b"a")
    upload.filename = "b.txt"
    assert upload.filename == "b.txt"
