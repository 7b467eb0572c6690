"""The runner as a module: what loading it does, run_primitive's dispatch and the error reply."""

from __future__ import annotations

import json
import sys
import threading

import pytest

from runner_support import (
    ERROR_KEYS,
    RUNNER_SOURCE,
    command_request,
    load_runner,
    reply_of,
    run_bootstrap,
    write_request,
)

# The module-level names the rest of the runner and the host rely on, in their definition order.
DEFINED_IN_ORDER = [
    "_CHUNK_SIZE", "_ENV_KEY_CHARACTERS", "_DEFAULT_TIMEOUT", "_RUNNER_SOURCE", "_SYSCALL_ABI",
    "_RESOLVE_NO_MAGICLINKS", "_RESOLVE_NO_SYMLINKS", "_RESOLVE_BENEATH",
    "_LANDLOCK_CREATE_RULESET_VERSION", "_LANDLOCK_RULE_PATH_BENEATH", "_LANDLOCK_ACCESS_FS_EXECUTE",
    "_LANDLOCK_ACCESS_FS_IOCTL_DEV", "_syscall_numbers", "_OpenHow", "_LandlockRulesetAttr",
    "_LandlockPathBeneath", "_LANDLOCK_ALL", "_LANDLOCK_BASE", "_LANDLOCK_READ_EXECUTE", "_LANDLOCK_MIN_ABI",
    "_LANDLOCK_IOCTL_ABI", "_OPENAT2_POLICY_ERROR", "_open_beneath", "_landlock_abi", "_install_landlock",
    "_replace_beneath", "_before_replace", "_command_helper_source", "_error", "_validate_relative_path",
    "_validate_relative_components", "_validate_positive_int", "_validate_timeout", "_directory_flags",
    "_open_directory_fd", "_open_directory_fd_from_root_fd", "_run_file_write", "run_file_write",
    "_file_write_helper_source", "_run_restricted_file_write", "_BoundedCapture", "_child_environment",
    "_remaining_timeout", "_kill_process_group", "_drain_streams", "_after_popen", "_spawn_process",
    "run_command", "run_primitive",
]


def test_loading_binds_names_only(capsys):
    path_before = list(sys.path)
    path_object = sys.path
    threads_before = threading.active_count()

    namespace = {"__name__": "halvo_sandbox_primitive_runner", "__file__": "halvo_sandbox_primitive_runner.py"}
    exec(compile(RUNNER_SOURCE, "halvo_sandbox_primitive_runner.py", "exec"), namespace)

    assert namespace["_RUNNER_SOURCE"] is None
    names = [name for name in namespace if name in DEFINED_IN_ORDER]
    assert names == DEFINED_IN_ORDER
    assert namespace["_DEFAULT_TIMEOUT"] == 30.0 and namespace["_CHUNK_SIZE"] == 65536
    assert namespace["_LANDLOCK_ALL"] == 0xFFFF and namespace["_LANDLOCK_BASE"] == 0x7FFF
    assert namespace["_LANDLOCK_READ_EXECUTE"] == 13
    # No working names of the import guard are left behind, and sys.path is the same list again.
    assert not [name for name in namespace if name.startswith("_PROVIDER")]
    assert sys.path is path_object and sys.path == path_before
    assert threading.active_count() == threads_before
    assert capsys.readouterr() == ("", "")


def test_bootstrap_sets_runner_source_after_the_body_ran(runner):
    assert runner["_RUNNER_SOURCE"] == RUNNER_SOURCE
    assert runner["__name__"] == "halvo_sandbox_primitive_runner"


@pytest.mark.parametrize(
    ("version", "error"),
    [
        ("1", "ValueError: unsupported primitive protocol version: 1"),
        (2, "ValueError: unsupported primitive protocol version: 2"),
        (None, "ValueError: unsupported primitive protocol version: None"),
        ("missing", "ValueError: unsupported primitive protocol version: None"),
    ],
)
def test_version_other_than_one_is_refused(runner, version, error):
    request = {"operation": "command"}
    if version != "missing":
        request["version"] = version
    assert runner["run_primitive"](request) == {"ok": False, "status": "error", "error": error}


@pytest.mark.parametrize("version", [1, 1.0, True])
@pytest.mark.parametrize(
    ("operation", "error"),
    [
        ("missing", "ValueError: unsupported primitive operation: None"),
        ("FILE_WRITE", "ValueError: unsupported primitive operation: FILE_WRITE"),
        ("shell", "ValueError: unsupported primitive operation: shell"),
    ],
)
def test_unknown_operation_is_refused_without_touching_anything(runner, monkeypatch, version, operation, error):
    def forbidden(*args, **kwargs):
        raise AssertionError("a refused request reached an operation")

    monkeypatch.setitem(runner, "_run_restricted_file_write", forbidden)
    monkeypatch.setitem(runner, "run_command", forbidden)
    monkeypatch.setitem(runner, "_spawn_process", forbidden)
    request = {"version": version}
    if operation != "missing":
        request["operation"] = operation
    assert runner["run_primitive"](request) == {"ok": False, "status": "error", "error": error}


def test_operations_are_routed_and_their_results_returned_unchanged(runner, monkeypatch):
    seen = []
    monkeypatch.setitem(runner, "_run_restricted_file_write", lambda params: seen.append(params) or {"w": 1})
    monkeypatch.setitem(runner, "run_command", lambda params: seen.append(params) or {"c": 2})
    write = {"version": 1, "operation": "file_write"}
    command = {"version": 1, "operation": "command"}
    assert runner["run_primitive"](write) == {"w": 1}
    assert runner["run_primitive"](command) == {"c": 2}
    assert seen[0] is write and seen[1] is command


@pytest.mark.parametrize(
    ("exception", "text"),
    [
        (ValueError(""), "ValueError: "),
        (KeyError("argv"), "KeyError: 'argv'"),
        (RuntimeError("line one\nline two"), "RuntimeError: line one\nline two"),
        (FileExistsError("destination already exists: a"), "FileExistsError: destination already exists: a"),
    ],
)
def test_error_reply_names_the_bare_class_and_keeps_the_text(runner, exception, text):
    reply = runner["_error"](exception)
    assert list(reply) == ERROR_KEYS
    assert reply == {"ok": False, "status": "error", "error": text}


def test_exceptions_deep_in_an_operation_become_error_replies(runner, workspace):
    request = command_request(workspace.root, ["true"])
    del request["argv"]
    assert runner["run_primitive"](request)["error"] == "KeyError: 'argv'"
    assert runner["run_primitive"]({"version": 1, "operation": "file_write"})["error"] == "KeyError: 'workspace_root'"


def test_interrupts_are_not_turned_into_replies(runner, monkeypatch):
    def interrupted(params):
        raise KeyboardInterrupt

    monkeypatch.setitem(runner, "run_command", interrupted)
    with pytest.raises(KeyboardInterrupt):
        runner["run_primitive"]({"version": 1, "operation": "command"})


def test_printed_reply_is_one_ascii_line_even_for_multiline_unicode_errors(workspace):
    python = sys.executable
    request = write_request(workspace.root, "caf\u00e9/../x\nline")
    completed = run_bootstrap(python, request)
    line = completed.stdout
    assert line.isascii() and line.count("\n") == 1
    assert "\\u00e9" in line and "\\n" in line
    assert reply_of(completed) == {
        "ok": False,
        "status": "error",
        "error": "ValueError: path must remain below the workspace root: caf\u00e9/../x\nline",
    }


def test_null_workspace_root_means_the_interpreters_directory(workspace):
    request = command_request(None, ["/bin/pwd"])
    request["workspace_root"] = None
    reply = reply_of(run_bootstrap(sys.executable, request, cwd=workspace.root))
    assert reply["status"] == "success"
    assert json.loads(json.dumps(reply))["cwd"].startswith("/proc/self/fd/")


PLANTED_MODULES = ["platform", "secrets", "selectors", "subprocess", "tempfile", "typing", "pathlib", "contextlib",
                   "threading", "signal", "math", "stat", "errno", "json", "ctypes", "os", "__future__"]


@pytest.mark.parametrize("operation", ["file_write", "command"])
def test_modules_planted_in_the_workspace_never_run(workspace, operation):
    """The provider's interpreter and both helpers start in the workspace with its files in reach.

    A planted module that ran would leave a marker outside the workspace.
    """
    marker_dir = workspace.elsewhere
    for name in PLANTED_MODULES:
        (workspace.root / f"{name}.py").write_text(
            f"open({str(marker_dir / name)!r}, 'w').write('ran')\nraise ImportError('planted')\n"
        )
    if operation == "file_write":
        request = write_request(workspace.root, "out.txt", b"ok")
    else:
        request = command_request(workspace.root, ["/bin/echo", "ok"])
    request["workspace_root"] = None

    # `python -` puts the empty entry, the current directory, first on sys.path.
    completed = run_bootstrap(sys.executable, request, cwd=workspace.root)

    assert reply_of(completed)["status"] == "success"
    assert sorted(p.name for p in marker_dir.iterdir()) == []
