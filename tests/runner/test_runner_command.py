"""The bounded command run: validation, outcome, capture, deadlines and clean-up."""

from __future__ import annotations

import errno
import os
import signal
import sys
import time
import types

import pytest

from runner_support import (
    COMMAND_KEYS,
    alive,
    command_request,
    open_fds,
    sh,
    stderr_of,
    stdout_of,
    wait_until,
)


@pytest.mark.parametrize(
    ("argv", "error"),
    [
        ([], "ValueError: argv must be a non-empty sequence of strings"),
        (["echo", 1], "ValueError: argv must be a non-empty sequence of strings"),
        ("echo hi", "ValueError: argv must be a non-empty sequence of strings"),
        (("echo",), "ValueError: argv must be a non-empty sequence of strings"),
        (["echo", "a\0b"], "ValueError: argv must not contain NUL"),
    ],
)
def test_argument_vectors_are_validated(runner, workspace, monkeypatch, argv, error):
    monkeypatch.setitem(runner, "_spawn_process", lambda *a, **k: pytest.fail("a refused command was started"))
    assert runner["run_primitive"](command_request(workspace.root, argv))["error"] == error


@pytest.mark.parametrize(
    ("change", "error"),
    [
        ({"max_output_bytes": 0}, "ValueError: max_output_bytes must be a positive integer"),
        ({"max_output_bytes": True}, "ValueError: max_output_bytes must be a positive integer"),
        ({"timeout": True}, "ValueError: timeout must be a number"),
        ({"timeout": float("nan")}, "ValueError: timeout must be finite"),
        ({"cwd_components": ["a/b"]}, "ValueError: cwd_components must be validated workspace-relative names"),
        ({"cwd_components": "a"}, "ValueError: cwd_components must be a sequence of strings"),
        ({"env": None}, "ValueError: env must be a mapping and env_allowlist must be a list"),
        ({"env_allowlist": None}, "ValueError: env must be a mapping and env_allowlist must be a list"),
        ({"env": {"A-B": "1"}}, "ValueError: environment key contains unsupported characters: A-B"),
    ],
)
def test_request_values_are_validated_before_anything_opens(runner, workspace, monkeypatch, change, error):
    monkeypatch.setitem(runner, "_spawn_process", lambda *a, **k: pytest.fail("a refused command was started"))
    before = open_fds()
    assert runner["run_primitive"](command_request(workspace.root, ["true"], **change))["error"] == error
    assert open_fds() == before


@pytest.mark.parametrize("key", ["argv", "workspace_root", "max_output_bytes"])
def test_required_keys(runner, workspace, key):
    request = command_request(workspace.root, ["true"])
    del request[key]
    assert runner["run_primitive"](request)["error"] == f"KeyError: '{key}'"


def test_unusable_roots_and_working_directories(runner, workspace):
    (workspace.root / "file").write_text("x")
    os.symlink(".", workspace.root / "link")
    assert runner["run_primitive"](command_request(workspace.root / "absent", ["true"]))["error"].startswith(
        "FileNotFoundError: ")
    assert runner["run_primitive"](command_request(workspace.root / "file", ["true"]))["error"] == (
        f"ValueError: workspace root is not a directory: {workspace.root / 'file'}")
    # A link as the last component meets O_NOFOLLOW with O_DIRECTORY, which the kernel answers with ENOTDIR.
    for components, codes in ((["missing"], {errno.ENOENT}), (["file"], {errno.ENOTDIR}),
                              (["link"], {errno.ELOOP, errno.ENOTDIR}), (["link", "file"], {errno.ELOOP})):
        error = runner["run_primitive"](command_request(workspace.root, ["true"], cwd_components=components))["error"]
        assert any(error.startswith(f"{type(OSError(code, '')).__name__}: [Errno {code}]") for code in codes), error
        assert error.endswith(repr("/".join(components)))


def test_success_reply_and_working_directory(runner, workspace):
    (workspace.root / "sub" / "dir").mkdir(parents=True)
    reply = runner["run_primitive"](sh(workspace.root, "pwd", cwd_components=["sub", "dir"]))
    assert list(reply) == COMMAND_KEYS
    assert reply["ok"] is True and reply["status"] == "success" and reply["exit_code"] == 0
    assert stdout_of(reply) == f"{workspace.root / 'sub' / 'dir'}\n".encode()
    assert reply["cwd"].startswith("/proc/self/fd/") and reply["cwd"][14:].isdigit()
    assert reply["error"] == "" and reply["timed_out"] is False and isinstance(reply["duration_ms"], int)


@pytest.mark.parametrize("components", ["absent", None, []])
def test_no_components_means_the_root(runner, workspace, components):
    request = sh(workspace.root, "pwd")
    if components == "absent":
        del request["cwd_components"]
    else:
        request["cwd_components"] = components
    assert stdout_of(runner["run_primitive"](request)) == f"{workspace.root}\n".encode()


def test_output_is_counted_in_full_and_kept_up_to_the_limit_per_stream(runner, workspace):
    reply = runner["run_primitive"](sh(workspace.root, "printf 0123456789; printf abcdefgh >&2", max_output_bytes=4))
    assert stdout_of(reply) == b"0123" and stderr_of(reply) == b"abcd"
    assert (reply["stdout_byte_count"], reply["stdout_captured_byte_count"], reply["stdout_truncated"]) == (10, 4, True)
    assert (reply["stderr_byte_count"], reply["stderr_captured_byte_count"], reply["stderr_truncated"]) == (8, 4, True)
    assert reply["stdout_byte_count_complete"] and reply["stderr_byte_count_complete"]


@pytest.mark.parametrize(
    ("script", "exit_code"),
    [("exit 3", 3), ("kill -TERM $$", -signal.SIGTERM), ("kill -KILL $$", -signal.SIGKILL)],
)
def test_failures_are_replies_not_errors(runner, workspace, script, exit_code):
    reply = runner["run_primitive"](sh(workspace.root, script))
    assert (reply["ok"], reply["status"], reply["exit_code"], reply["timed_out"]) == (False, "error", exit_code, False)
    assert reply["error"] == f"command exited with code {exit_code}"


def test_a_missing_program_fails_in_the_helper(runner, workspace):
    for argv, failure in ((["no-such-program-anywhere"], b"FileNotFoundError"), ([""], b"ValueError")):
        reply = runner["run_primitive"](command_request(workspace.root, argv))
        assert (reply["status"], reply["exit_code"], reply["error"]) == ("error", 1, "command exited with code 1")
        assert stderr_of(reply).startswith(b"Traceback") and failure in stderr_of(reply)


def test_standard_input_is_empty(runner, workspace):
    reply = runner["run_primitive"](sh(workspace.root, "cat; echo done"))
    assert stdout_of(reply) == b"done\n"


def test_a_command_past_its_deadline_is_killed_with_its_output_kept(runner, workspace):
    started = time.monotonic()
    reply = runner["run_primitive"](sh(workspace.root, "echo before; exec sleep 30", timeout=1))
    assert time.monotonic() - started < 5
    assert (reply["ok"], reply["status"], reply["timed_out"], reply["exit_code"]) == (False, "timeout", True, -9)
    assert reply["error"] == "command exceeded timeout of 1.0 seconds"
    assert stdout_of(reply) == b"before\n"
    assert reply["stdout_byte_count_complete"] and reply["stderr_byte_count_complete"]


def test_a_command_that_closes_its_pipes_and_lingers_times_out(runner, workspace):
    reply = runner["run_primitive"](sh(workspace.root, "exec >&- 2>&-; sleep 30", timeout=0.5))
    assert reply["status"] == "timeout" and reply["exit_code"] == -9
    assert reply["stdout_byte_count_complete"] and reply["stderr_byte_count_complete"]


def test_an_escaped_background_process_leaves_a_lower_bound(runner, workspace):
    """A process in a session of its own survives the group kill and keeps standard output open."""
    escapee = ("import os, time; os.setsid(); print('x' * 5, flush=True)\n"
               "open('pid', 'w').write(str(os.getpid())); time.sleep(30)")
    # The command waits until the escapee has left the group and written its output.
    script = f"{sys.executable} -c \"$ESCAPEE\" & while [ ! -s pid ]; do sleep 0.01; done; sleep 30"
    started = time.monotonic()
    reply = runner["run_primitive"](sh(workspace.root, script, env={"ESCAPEE": escapee}, timeout=1.5))
    elapsed = time.monotonic() - started
    assert reply["status"] == "timeout" and 2.4 < elapsed < 6
    assert reply["stdout_byte_count_complete"] is False and reply["stderr_byte_count_complete"] is False
    assert reply["stdout_byte_count"] == 6


def test_no_deadline_for_zero_or_negative_timeouts(runner, workspace, monkeypatch):
    deadlines = []
    real_spawn = runner["_spawn_process"]

    def spying_spawn(argv, *, deadline, **kwargs):
        deadlines.append(deadline)
        return real_spawn(argv, deadline=deadline, **kwargs)

    monkeypatch.setitem(runner, "_spawn_process", spying_spawn)
    for timeout in (0, -5):
        assert runner["run_primitive"](sh(workspace.root, "sleep 0.2", timeout=timeout))["status"] == "success"
    request = sh(workspace.root, "true")
    del request["timeout"]
    began = time.monotonic()
    assert runner["run_primitive"](request)["status"] == "success"
    assert deadlines[:2] == [None, None] and 29 < deadlines[2] - began <= 30.5


def test_long_timeouts_are_honoured(runner, workspace):
    reply = runner["run_primitive"](sh(workspace.root, "sleep 0.2; echo done", timeout=1e12))
    assert reply["status"] == "success" and stdout_of(reply) == b"done\n"


def test_without_a_deadline_the_clean_up_reap_is_bounded(runner, workspace, monkeypatch):
    budgets = []
    real_kill = runner["_kill_process_group"]

    def recording_kill(process, *, timeout):
        budgets.append(timeout)
        return real_kill(process, timeout=timeout)

    real_read = os.read

    def failing_read(fd, size):
        raise OSError(errno.EIO, "read failed")

    proxy = types.ModuleType("os")
    proxy.__dict__.update(vars(os))
    proxy.read = failing_read
    monkeypatch.setitem(runner, "os", proxy)
    monkeypatch.setitem(runner, "_kill_process_group", recording_kill)
    pid_file = workspace.root / "pid"
    reply = runner["run_primitive"](sh(workspace.root, "echo $$ > pid; echo go; exec sleep 30", timeout=0))
    assert reply["error"] == "OSError: [Errno 5] read failed"
    assert budgets == [1.0]
    assert wait_until(pid_file.exists) and not alive(int(real_read(os.open(pid_file, os.O_RDONLY), 32)))


def test_the_runner_keeps_no_descriptor_after_any_outcome(runner, workspace):
    before = open_fds()
    runner["run_primitive"](sh(workspace.root, "echo ok"))
    runner["run_primitive"](sh(workspace.root, "sleep 30", timeout=0.3))
    runner["run_primitive"](command_request(workspace.root, ["true"], cwd_components=["missing"]))
    runner["run_primitive"](command_request(workspace.root, ["no-such-program"]))
    assert open_fds() == before


def test_a_launch_that_misses_the_deadline_is_an_error_reply(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "_after_popen", lambda process: time.sleep(0.6))
    reply = runner["run_primitive"](sh(workspace.root, "echo never", timeout=0.3))
    assert list(reply) == ["ok", "status", "error"] and reply["error"].startswith("TimeoutExpired: ")


def test_the_runners_own_descriptors_are_close_on_exec_while_a_command_starts(runner, workspace, monkeypatch):
    """Anything else this interpreter starts meanwhile must not inherit the root or working directory."""
    before = open_fds()
    inheritable = []

    def inspect(process):
        inheritable.extend(fd for fd in open_fds() - before if os.get_inheritable(fd))

    monkeypatch.setitem(runner, "_after_popen", inspect)
    (workspace.root / "sub").mkdir()
    assert runner["run_primitive"](sh(workspace.root, "true", cwd_components=["sub"]))["ok"]
    assert inheritable == []
