"""The confined file write, in its helper process and through the in-process entry."""

from __future__ import annotations

import base64
import errno
import json
import os
import resource
import signal
import stat
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from runner_support import (
    RUNNER_PATH,
    RUNNER_SOURCE,
    WRITE_KEYS,
    alive,
    bootstrap_script,
    command_request,
    is_regular,
    mkfifo_or_skip,
    open_fds,
    reply_of,
    write_request,
)


def temporaries(directory: Path) -> list[str]:
    return sorted(name for name in os.listdir(directory) if ".halvo-skill-" in name)


# --- the write itself, through run_primitive and its confined helper ----------------------------


def test_creates_missing_parents_and_a_private_file(runner, workspace, umask):
    umask(0o022)
    reply = runner["run_primitive"](write_request(workspace.root, "./a//b/c.txt", b"hello"))
    assert list(reply) == WRITE_KEYS
    assert reply["duration_ms"] >= 0 and isinstance(reply["duration_ms"], int)
    assert {**reply, "duration_ms": 0} == {
        "ok": True, "status": "success", "path": "a/b/c.txt", "bytes_written": 5, "overwritten": False,
        "duration_ms": 0, "error": "",
    }
    target = workspace.root / "a" / "b" / "c.txt"
    assert target.read_bytes() == b"hello"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert stat.S_IMODE((workspace.root / "a").stat().st_mode) == 0o700
    assert temporaries(target.parent) == []


def test_overwrite_installs_a_new_file_with_the_old_permissions(runner, workspace, umask):
    umask(0o077)
    target = workspace.root / "report.txt"
    target.write_bytes(b"old content")
    os.chmod(target, 0o644)
    old_inode = target.stat().st_ino
    with open(target, "rb") as reader:
        reply = runner["run_primitive"](write_request(workspace.root, "report.txt", b"new", overwrite=True))
        assert reader.read() == b"old content"
    assert reply["ok"] and reply["overwritten"] is True and reply["bytes_written"] == 3
    assert target.read_bytes() == b"new" and target.stat().st_ino != old_inode
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert temporaries(workspace.root) == []


def test_overwrite_never_carries_a_privilege_bit_over(runner, workspace):
    target = workspace.root / "tool"
    target.write_bytes(b"#!/bin/sh\n")
    os.chmod(target, 0o7755)
    reply = runner["run_primitive"](write_request(workspace.root, "tool", b"#!/bin/sh\necho\n", overwrite=True))
    assert reply["ok"]
    assert stat.S_IMODE(target.stat().st_mode) == 0o1755


@pytest.mark.parametrize("name", ["n" * 255, "\u00e9" * 127 + "x"])
@pytest.mark.parametrize("overwrite_existing", [False, True])
def test_longest_names_can_be_created_and_overwritten(runner, workspace, name, overwrite_existing):
    assert len(os.fsencode(name)) == 255
    if overwrite_existing:
        (workspace.root / name).write_bytes(b"old")
    reply = runner["run_primitive"](write_request(workspace.root, name, b"new", overwrite=overwrite_existing))
    assert reply["ok"], reply
    assert (workspace.root / name).read_bytes() == b"new" and temporaries(workspace.root) == []


@pytest.mark.parametrize(
    ("setup", "overwrite", "error"),
    [
        ("file", False, "FileExistsError: destination already exists: dest"),
        ("link", False, "ValueError: refusing to write through a symbolic-link destination"),
        ("link", True, "ValueError: refusing to write through a symbolic-link destination"),
        ("dangling", True, "ValueError: refusing to write through a symbolic-link destination"),
        ("directory", False, "IsADirectoryError: destination is a directory: dest"),
        ("directory", True, "IsADirectoryError: destination is a directory: dest"),
        ("hardlink", False, "FileExistsError: destination already exists: dest"),
        ("hardlink", True, "ValueError: refusing to overwrite a multi-linked destination"),
        ("parent-file", True, "ValueError: symbolic links are not permitted in a workspace path"),
        ("parent-link", True, "ValueError: symbolic links are not permitted in a workspace path"),
    ],
)
def test_refused_destinations_stay_as_they_were(runner, workspace, setup, overwrite, error):
    root = workspace.root
    (root / "other").write_text("other")
    path = "dest"
    if setup == "file":
        (root / "dest").write_text("kept")
    elif setup == "link":
        os.symlink("other", root / "dest")
    elif setup == "dangling":
        os.symlink("nowhere", root / "dest")
    elif setup == "directory":
        (root / "dest").mkdir()
    elif setup == "hardlink":
        os.link(root / "other", root / "dest")
    elif setup == "parent-file":
        path = "other/dest"
    elif setup == "parent-link":
        (root / "real").mkdir()
        os.symlink("real", root / "linked")
        path = "linked/dest"
    before = {entry: os.lstat(root / entry) for entry in os.listdir(root)}
    reply = runner["run_primitive"](write_request(root, path, b"new", overwrite=overwrite))
    assert reply == {"ok": False, "status": "error", "error": error}
    assert {entry: os.lstat(root / entry) for entry in os.listdir(root)} == before
    assert (root / "other").read_text() == "other"


def test_special_files_are_replaced_without_ever_being_opened(runner, workspace):
    fifo = workspace.root / "pipe"
    mkfifo_or_skip(fifo)
    os.chmod(fifo, 0o640)
    started = time.monotonic()
    reply = runner["run_primitive"](write_request(workspace.root, "pipe", b"regular now", overwrite=True))
    assert reply["ok"] and reply["overwritten"] is True
    assert time.monotonic() - started < 10
    assert is_regular(fifo) and fifo.read_bytes() == b"regular now"
    assert stat.S_IMODE(fifo.stat().st_mode) == 0o640


@pytest.mark.parametrize(
    ("data_b64", "max_bytes", "error"),
    [
        ("aGVsbG8=", 4, "ValueError: data exceeds the configured write limit of 4 bytes"),
        ("aGVs\nbG8=", 100, "Error: "),  # the decoder's own text, which differs between versions
        ("aGVsbG8", 100, "Error: Incorrect padding"),
        (12, 100, "ValueError: data must be base64 text"),
        ("aGVsbG8=", 0, "ValueError: max_bytes must be a positive integer"),
        ("aGVsbG8=", 5.0, "ValueError: max_bytes must be a positive integer"),
    ],
)
def test_bad_data_is_refused_before_the_workspace_is_touched(runner, workspace, data_b64, max_bytes, error):
    request = write_request(workspace.root, "deep/er/file")
    request.update(data_b64=data_b64, max_bytes=max_bytes)
    reply = runner["run_primitive"](request)
    assert reply["ok"] is False and reply["error"].startswith(error), reply
    assert list(workspace.root.iterdir()) == []


def test_limits_are_inclusive_and_empty_data_writes_an_empty_file(runner, workspace):
    assert runner["run_primitive"](write_request(workspace.root, "exact", b"12345", max_bytes=5))["ok"]
    assert (workspace.root / "exact").read_bytes() == b"12345"
    reply = runner["run_primitive"](write_request(workspace.root, "empty", b""))
    assert reply["ok"] and reply["bytes_written"] == 0
    assert (workspace.root / "empty").read_bytes() == b""


def test_a_large_request_travels_both_ways(runner, workspace):
    data = os.urandom(4 * 1024 * 1024)
    reply = runner["run_primitive"](write_request(workspace.root, "big.bin", data))
    assert reply["ok"] and reply["bytes_written"] == len(data)
    assert (workspace.root / "big.bin").read_bytes() == data


@pytest.mark.parametrize(
    ("root", "error"),
    [
        ("missing", "FileNotFoundError: "),
        ("file", "ValueError: workspace root is not a directory: "),
    ],
)
def test_unusable_roots(runner, workspace, root, error):
    target = workspace.elsewhere / "root"
    if root == "file":
        target.write_text("x")
    reply = runner["run_primitive"](write_request(target, "f"))
    assert reply["error"].startswith(error)
    if root == "file":
        assert reply["error"] == error + str(target)


def test_a_home_relative_root_is_expanded(runner, workspace, monkeypatch):
    monkeypatch.setenv("HOME", str(workspace.root.parent))
    reply = runner["run_primitive"](write_request("~/root", "f", b"home"))
    assert reply["ok"] and (workspace.root / "f").read_bytes() == b"home"


def test_the_runner_keeps_no_descriptor_after_any_outcome(runner, workspace):
    before = open_fds()
    runner["run_primitive"](write_request(workspace.root, "f", b"x"))
    runner["run_primitive"](write_request(workspace.root, "f", b"x"))  # exists: refused in the helper
    runner["run_primitive"](write_request(workspace.root, "../f", b"x"))
    assert open_fds() == before


# --- new files never appear partial ------------------------------------------------------------


def test_a_failing_write_leaves_no_partial_file_and_a_retry_succeeds(workspace, tmp_path):
    """A file-size limit makes the kernel refuse the write half way (EFBIG)."""
    limit = 256 * 1024
    data = os.urandom(limit + 4096)
    (workspace.root / "old.bin").write_bytes(b"old")

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    for path, overwrite in (("new.bin", False), ("old.bin", True)):
        completed = subprocess.run(
            [sys.executable, "-"], input=bootstrap_script(write_request(workspace.root, path, data, overwrite=overwrite)),
            capture_output=True, text=True, preexec_fn=limit_file_size, timeout=60,
        )
        reply = reply_of(completed)
        assert reply["ok"] is False and reply["error"].startswith("OSError: [Errno 27]"), reply
    assert not (workspace.root / "new.bin").exists()
    assert (workspace.root / "old.bin").read_bytes() == b"old"
    assert temporaries(workspace.root) == []

    completed = subprocess.run([sys.executable, "-"], input=bootstrap_script(write_request(workspace.root, "new.bin", data)),
                               capture_output=True, text=True, timeout=60)
    assert reply_of(completed)["ok"] and (workspace.root / "new.bin").read_bytes() == data


def test_a_helper_killed_before_the_rename_leaves_the_name_absent(runner, workspace, monkeypatch):
    kill_in_hook = "\nimport signal as _signal\ndef _before_replace(parent_fd):\n    os.kill(os.getpid(), _signal.SIGKILL)\n"
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + kill_in_hook)
    reply = runner["run_primitive"](write_request(workspace.root, "dir/new.txt", b"complete content"))
    assert reply == {"ok": False, "status": "error", "error": "RuntimeError: file-write helper exited with code -9"}
    assert not (workspace.root / "dir" / "new.txt").exists()
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE)
    assert runner["run_primitive"](write_request(workspace.root, "dir/new.txt", b"complete content"))["ok"]
    assert (workspace.root / "dir" / "new.txt").read_bytes() == b"complete content"


# --- the in-process entry: hooks, races and simulated failures ----------------------------------


def test_in_process_entry_writes_without_starting_a_process(runner, workspace, monkeypatch):
    def no_process(*args, **kwargs):
        raise AssertionError("run_file_write started a process")

    monkeypatch.setitem(runner, "_spawn_process", no_process)
    before = open_fds()
    reply = runner["run_file_write"](write_request(workspace.root, "x/y", b"direct"))
    assert reply["ok"] and (workspace.root / "x" / "y").read_bytes() == b"direct"
    request = write_request(workspace.root, "z")
    del request["workspace_root"]
    with pytest.raises(KeyError):
        runner["run_file_write"](request)
    assert open_fds() == before


def test_root_descriptor_override_is_left_open(runner, workspace):
    root_fd = os.open(workspace.root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        request = write_request("/nonexistent-root-is-not-read", "f", b"via fd")
        reply = runner["_run_file_write"](request, root_fd_override=root_fd)
        assert reply["ok"] and (workspace.root / "f").read_bytes() == b"via fd"
        os.fstat(root_fd)
    finally:
        os.close(root_fd)


@pytest.mark.parametrize("existing", [False, True])
def test_the_hook_runs_once_per_write_with_the_destination_directory(runner, workspace, monkeypatch, existing):
    (workspace.root / "d").mkdir()
    if existing:
        (workspace.root / "d" / "f").write_text("old")
    seen = []
    monkeypatch.setitem(runner, "_before_replace", lambda fd: seen.append(os.fstat(fd).st_ino))
    assert runner["run_file_write"](write_request(workspace.root, "d/f", b"new", overwrite=True))["ok"]
    assert seen == [(workspace.root / "d").stat().st_ino]


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_name_that_appears_during_the_write_is_kept(runner, workspace, monkeypatch, overwrite):
    target = workspace.root / "contested"

    def appear(parent_fd):
        target.write_bytes(b"theirs")

    monkeypatch.setitem(runner, "_before_replace", appear)
    with pytest.raises(FileExistsError, match="destination already exists: contested"):
        runner["run_file_write"](write_request(workspace.root, "contested", b"ours", overwrite=overwrite))
    assert target.read_bytes() == b"theirs" and temporaries(workspace.root) == []


def test_clean_up_removes_only_its_own_temporary(runner, workspace, monkeypatch):
    def swap_temporary(parent_fd):
        (name,) = temporaries(workspace.root)
        os.rename(workspace.root / name, workspace.elsewhere / "ours")
        (workspace.root / name).write_bytes(b"someone else's file")
        raise RuntimeError("interrupted")

    monkeypatch.setitem(runner, "_before_replace", swap_temporary)
    with pytest.raises(RuntimeError, match="interrupted"):
        runner["run_file_write"](write_request(workspace.root, "f", b"ours"))
    (name,) = temporaries(workspace.root)
    assert (workspace.root / name).read_bytes() == b"someone else's file"
    assert not (workspace.root / "f").exists()


def test_all_temporary_names_taken(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "secrets", types.SimpleNamespace(token_hex=lambda size: "0" * (2 * size)))
    (workspace.root / "f").write_bytes(b"old")
    (workspace.root / ".f.halvo-skill-0000000000000000.tmp").write_bytes(b"squatter")
    with pytest.raises(FileExistsError, match="could not allocate an atomic workspace temporary"):
        runner["run_file_write"](write_request(workspace.root, "f", b"new", overwrite=True))
    assert (workspace.root / "f").read_bytes() == b"old"
    assert (workspace.root / ".f.halvo-skill-0000000000000000.tmp").read_bytes() == b"squatter"


def test_temporary_names_fit_the_name_limit(runner):
    for name in ("report.txt", "x" * 255, "\u00e9" * 127 + "x", "\U0001f600" * 63):
        temporary = runner["_temporary_name"](name)
        assert len(os.fsencode(temporary)) <= 255
        assert temporary.startswith(".") and temporary.endswith(".tmp") and ".halvo-skill-" in temporary
    short = runner["_temporary_name"]("report.txt")
    assert len(short) == len("report.txt") + 34 and short[:12] == ".report.txt."
    assert all(c in "0123456789abcdef" for c in short[-20:-4])


@pytest.mark.parametrize("existing", [False, True])
def test_a_failed_sync_loses_nothing(runner, workspace, monkeypatch, existing):
    target = workspace.root / "f"
    if existing:
        target.write_bytes(b"old")
    real_fsync = os.fsync

    def failing_fsync(fd):
        if stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        real_fsync(fd)

    proxy = types.ModuleType("os")
    proxy.__dict__.update(vars(os))
    proxy.fsync = failing_fsync
    monkeypatch.setitem(runner, "os", proxy)
    before = open_fds()
    with pytest.raises(OSError) as caught:
        runner["run_file_write"](write_request(workspace.root, "f", b"new", overwrite=True))
    assert caught.value.errno == errno.ENOSPC
    assert (target.read_bytes() == b"old") if existing else not target.exists()
    assert temporaries(workspace.root) == [] and open_fds() == before


# --- the helper process ------------------------------------------------------------------------


def test_helper_environment_and_descriptors(runner, workspace, monkeypatch):
    report = workspace.elsewhere / "helper.json"
    probe = (
        "\nimport json as _json\n"
        f"_fds = sorted(int(n) for n in os.listdir('/proc/self/fd'))\n"
        f"_root = int(os.environ['HALVO_SANDBOX_ROOT_FD'])\n"
        # The environment the helper was started with (the interpreter may add its own locale variable).
        "_env = dict(e.split('=', 1) for e in open('/proc/self/environ').read().split('\\0') if e)\n"
        f"open({str(report)!r}, 'w').write(_json.dumps({{'env': _env, 'fds': _fds,"
        " 'root_ino': os.fstat(_root).st_ino, 'flags': sys.flags.isolated, 'no_site': sys.flags.no_site}))\n"
    )
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + probe)
    assert runner["run_primitive"](write_request(workspace.root, "f"))["ok"]
    seen = json.loads(report.read_text())
    assert sorted(seen["env"]) == ["HALVO_SANDBOX_ROOT_FD", "HALVO_SANDBOX_SOURCE_FD"]
    assert seen["root_ino"] == workspace.root.stat().st_ino
    root_fd = int(seen["env"]["HALVO_SANDBOX_ROOT_FD"])
    # The source descriptor was read and closed before the runner source ran; the
    # listing itself holds one more descriptor.
    assert int(seen["env"]["HALVO_SANDBOX_SOURCE_FD"]) not in seen["fds"]
    assert len([fd for fd in seen["fds"] if fd not in (0, 1, 2, root_fd)]) == 1
    assert seen["flags"] == 1 and seen["no_site"] == 1


def test_helper_reads_the_module_file_when_no_source_was_set(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", None)
    monkeypatch.setitem(runner, "__file__", str(RUNNER_PATH))
    assert runner["run_primitive"](write_request(workspace.root, "f", b"from file"))["ok"]
    monkeypatch.setitem(runner, "__file__", str(workspace.elsewhere / "absent.py"))
    assert runner["run_primitive"](write_request(workspace.root, "g"))["error"].startswith("FileNotFoundError: ")


@pytest.mark.parametrize(
    ("appended", "error"),
    [
        ("\ndef broken(:\n", "RuntimeError: Traceback (most recent call last):"),
        ("\nos.kill(os.getpid(), 9)\n", "RuntimeError: file-write helper exited with code -9"),
        ("\nraise SystemExit(0)\n", "ValueError: file-write helper returned malformed JSON"),
        ("\nprint('[1, 2]')\nraise SystemExit(0)\n", "ValueError: file-write helper response must be an object"),
        ("\nsys.stdout.buffer.write(b'\\xff\\n')\nraise SystemExit(0)\n",
         "ValueError: file-write helper returned malformed JSON"),
    ],
)
def test_helper_failures_become_error_replies(runner, workspace, monkeypatch, appended, error):
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + appended)
    reply = runner["run_primitive"](write_request(workspace.root, "f"))
    assert reply["ok"] is False and reply["error"].startswith(error), reply
    assert list(workspace.root.iterdir()) == []


def test_helper_traceback_is_stripped_into_the_error(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + "\nraise LookupError('early')\n")
    error = runner["run_primitive"](write_request(workspace.root, "f"))["error"]
    assert error.startswith("RuntimeError: Traceback") and error.endswith("LookupError: early")


def test_a_helper_past_its_deadline_is_killed(runner, workspace, monkeypatch):
    pid_file = workspace.elsewhere / "helper.pid"
    hang = f"\nopen({str(pid_file)!r}, 'w').write(str(os.getpid()))\ntime.sleep(60)\n"
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + hang)
    monkeypatch.setitem(runner, "_DEFAULT_TIMEOUT", 1.5)
    before = open_fds()
    started = time.monotonic()
    reply = runner["run_primitive"](write_request(workspace.root, "f"))
    assert reply == {"ok": False, "status": "error", "error": "TimeoutError: file-write helper exceeded its deadline"}
    assert time.monotonic() - started < 5
    assert not alive(int(pid_file.read_text()))
    assert open_fds() == before and list(workspace.root.iterdir()) == []


def test_landlock_below_abi_3_in_the_helper_writes_nothing(runner, workspace, monkeypatch):
    old_kernel = (
        "\nclass _OldKernel:\n"
        "    def __init__(self, *args, **kwargs):\n"
        "        pass\n"
        "    def syscall(self, number, *args):\n"
        "        return 2 if number == 444 else -1\n"
        "ctypes = type(sys)('ctypes')\n"
        "ctypes.__dict__.update(vars(__import__('ctypes')))\n"
        "ctypes.CDLL = _OldKernel\n"
    )
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + old_kernel)
    reply = runner["run_primitive"](write_request(workspace.root, "a/f"))
    assert reply == {
        "ok": False, "status": "error",
        "error": "ValueError: platform cannot safely confine workspace writes (Landlock ABI 3 required)",
    }
    assert list(workspace.root.iterdir()) == []


def test_launch_past_its_deadline(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "_DEFAULT_TIMEOUT", 0.0)
    reply = runner["run_primitive"](write_request(workspace.root, "f"))
    assert reply["error"].startswith("TimeoutExpired: Command '[")
    assert list(workspace.root.iterdir()) == []


def test_duration_excludes_the_helper_start_up(runner, workspace):
    slow_start = "\ntime.sleep(0.5)\n"
    runner["_RUNNER_SOURCE"] = RUNNER_SOURCE + slow_start
    reply = runner["run_primitive"](write_request(workspace.root, "f"))
    assert reply["ok"] and reply["duration_ms"] < 400


def test_written_bytes_come_back_base64_exact(runner, workspace):
    data = bytes(range(256)) * 3
    request = write_request(workspace.root, "bin")
    request["data_b64"] = base64.b64encode(data).decode()
    request["max_bytes"] = len(data)
    assert runner["run_primitive"](request)["bytes_written"] == len(data)
    assert (workspace.root / "bin").read_bytes() == data


def test_the_writes_own_descriptors_are_close_on_exec(runner, workspace, monkeypatch):
    """Checked while the temporary is open (at its sync) and at the rename."""
    before = open_fds()
    seen = []

    def inheritable():
        seen.append([fd for fd in open_fds() - before if os.get_inheritable(fd)])

    proxy = types.ModuleType("os")
    proxy.__dict__.update(vars(os))
    proxy.fsync = lambda fd: (inheritable(), os.fsync(fd))
    monkeypatch.setitem(runner, "os", proxy)
    monkeypatch.setitem(runner, "_before_replace", lambda fd: inheritable())
    assert runner["run_file_write"](write_request(workspace.root, "d/f", b"x"))["ok"]
    assert seen == [[], [], []]


def test_helper_inputs_are_memory_files_that_no_directory_names(runner, workspace, monkeypatch):
    report = workspace.elsewhere / "inputs.json"
    probe = (f"import json, os\nopen({str(report)!r}, 'w').write(json.dumps("
             "[os.readlink('/proc/self/fd/' + os.environ[name]) for name in sorted(os.environ)"
             " if name in ('HALVO_SANDBOX_SOURCE_FD', 'HALVO_SANDBOX_ENV_FD')]))\n")
    real_write_helper = runner["_file_write_helper_source"]
    monkeypatch.setitem(runner, "_file_write_helper_source", lambda: probe + real_write_helper())
    assert runner["run_primitive"](write_request(workspace.root, "f"))["ok"]
    (source,) = json.loads(report.read_text())
    real_exec_helper = runner["_command_helper_source"]
    monkeypatch.setitem(runner, "_command_helper_source", lambda cwd, argv: probe + real_exec_helper(cwd, argv))
    assert runner["run_primitive"](command_request(workspace.root, ["true"]))["ok"]
    (environment,) = json.loads(report.read_text())
    for target in (source, environment):
        assert target.startswith("/memfd:halvo-sandbox"), target


def test_helper_inputs_fall_back_to_anonymous_temporary_files(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "os", types.ModuleType("os"))
    runner["os"].__dict__.update({k: v for k, v in vars(os).items() if k != "memfd_create"})
    assert runner["run_primitive"](write_request(workspace.root, "f", b"via tempfile"))["ok"]
    assert runner["run_primitive"](command_request(workspace.root, ["true"]))["ok"]
    assert (workspace.root / "f").read_bytes() == b"via tempfile"
