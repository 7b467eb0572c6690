"""The runner's kernel-facing helpers on this machine's real kernel, and on simulated others.

Simulations replace the runner's ctypes, os, platform or sys by stand-ins in its
namespace. Landlock itself is installed only in subprocesses.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import subprocess
import sys
import types

import pytest

from runner_support import (
    RUNNER_SOURCE,
    FakeLibc,
    ctypes_with,
    errno_answer,
    open_fds,
    os_with,
    raw_landlock_abi,
)

POLICY = "openat2/platform-policy requirement unavailable"
PATHS_MESSAGE = "platform cannot safely confine workspace paths"
LANDLOCK_MESSAGE = "platform cannot safely confine workspace writes (Landlock ABI 3 required)"


def machine(runner, monkeypatch, name):
    monkeypatch.setitem(runner, "platform", types.SimpleNamespace(machine=lambda: name))


# --- system-call table -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "numbers"),
    [
        ("x86_64", (437, 444, 445, 446, 316)),
        ("aarch64", (437, 444, 445, 446, 276)),
        ("riscv64", (437, 444, 445, 446, 276)),
    ],
)
def test_syscall_numbers_per_machine(runner, monkeypatch, name, numbers):
    machine(runner, monkeypatch, name)
    assert runner["_syscall_numbers"]() == numbers


@pytest.mark.parametrize("name", ["armv7l", "i686", "ppc64le", ""])
def test_unknown_machines_fail_before_any_system_call(runner, monkeypatch, name, tmp_path):
    machine(runner, monkeypatch, name)
    # A libc double with no answers fails the test on any system call at all.
    monkeypatch.setitem(runner, "ctypes", ctypes_with(FakeLibc({})))
    with pytest.raises(ValueError, match=PATHS_MESSAGE) as caught:
        runner["_syscall_numbers"]()
    assert isinstance(caught.value.__cause__, KeyError)
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for attempt in (
            lambda: runner["_open_beneath"](root_fd, "x", os.O_RDONLY),
            lambda: runner["_replace_beneath"](root_fd, ("x",), ".x.tmp"),
            runner["_landlock_abi"],
            lambda: runner["_install_landlock"](root_fd),
        ):
            with pytest.raises(ValueError, match=PATHS_MESSAGE):
                attempt()
    finally:
        os.close(root_fd)


def test_a_32_bit_interpreter_is_refused_even_on_a_known_machine(runner, monkeypatch):
    machine(runner, monkeypatch, "x86_64")
    monkeypatch.setitem(runner, "sys", types.SimpleNamespace(maxsize=2**31 - 1))
    with pytest.raises(ValueError, match=PATHS_MESSAGE):
        runner["_syscall_numbers"]()


def test_structures_match_the_kernel_layouts(runner):
    assert ctypes.sizeof(runner["_OpenHow"]) == 24
    assert ctypes.sizeof(runner["_LandlockRulesetAttr"]) == 16
    beneath = runner["_LandlockPathBeneath"]
    assert beneath.allowed_access.offset == 0 and beneath.parent_fd.offset == 8


# --- openat2 beneath the root ------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    """root/{dir/file, file, link-to-dir -> dir, link-to-file -> file, escape -> ../outside}."""
    root = tmp_path / "root"
    (root / "dir").mkdir(parents=True)
    (root / "dir" / "file").write_text("inner")
    (root / "file").write_text("top")
    (tmp_path / "outside").write_text("outside")
    os.symlink("dir", root / "link-to-dir")
    os.symlink("file", root / "link-to-file")
    os.symlink("../outside", root / "escape")
    os.symlink("/proc/self/fd", root / "proc-fd")
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    yield root, fd
    os.close(fd)


@pytest.mark.parametrize(
    ("path", "code"),
    [
        ("link-to-file", errno.ELOOP),
        ("link-to-dir/file", errno.ELOOP),
        ("escape", errno.ELOOP),
        ("proc-fd/0", errno.ELOOP),
        ("../outside", errno.EXDEV),
        ("dir/../../outside", errno.EXDEV),
        ("/etc/passwd", errno.EXDEV),
        ("missing", errno.ENOENT),
    ],
)
def test_open_beneath_refuses_links_and_escapes(runner, tree, path, code):
    _, root_fd = tree
    before = open_fds()
    with pytest.raises(OSError) as caught:
        runner["_open_beneath"](root_fd, path, os.O_RDONLY | os.O_CLOEXEC)
    assert caught.value.errno == code and caught.value.filename == path
    assert open_fds() == before


def test_open_beneath_refuses_magic_links_beneath_a_proc_root(runner):
    proc_fd = os.open("/proc/self", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for path in ("root/etc/passwd", "cwd", "fd/0", "exe"):
            with pytest.raises(OSError) as caught:
                runner["_open_beneath"](proc_fd, path, os.O_RDONLY | os.O_CLOEXEC)
            assert caught.value.errno == errno.ELOOP
    finally:
        os.close(proc_fd)


def test_open_beneath_opens_plain_paths_and_the_root_itself(runner, tree):
    root, root_fd = tree
    fd = runner["_open_beneath"](root_fd, "dir/file", os.O_RDONLY | os.O_CLOEXEC)
    try:
        assert os.read(fd, 10) == b"inner"
        assert not os.get_inheritable(fd)
    finally:
        os.close(fd)
    fd = runner["_open_beneath"](root_fd, ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        assert os.fstat(fd).st_ino == os.stat(root).st_ino
    finally:
        os.close(fd)


def test_open_beneath_reports_a_rejected_argument_as_the_policy_error(runner, tree):
    _, root_fd = tree
    with pytest.raises(ValueError, match=POLICY):
        runner["_open_beneath"](root_fd, "file", os.O_RDONLY, 0o600)  # a mode without O_CREAT: EINVAL


@pytest.mark.parametrize("code", [errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES])
def test_policy_errnos_of_openat2(runner, monkeypatch, code):
    """ENOSYS is what a kernel without openat2 answers; a filter may answer EPERM."""
    monkeypatch.setitem(runner, "ctypes", ctypes_with(FakeLibc({437: errno_answer(code)})))
    with pytest.raises(ValueError) as caught:
        runner["_open_beneath"](3, "x", os.O_RDONLY)
    assert str(caught.value) == POLICY and caught.value.__cause__ is None


# --- renameat2 ---------------------------------------------------------------------------------


def test_replace_beneath_replaces_in_one_step(runner, tree):
    root, root_fd = tree
    (root / "dir" / ".tmp").write_text("new")
    old_inode = os.stat(root / "dir" / "file").st_ino
    reader = open(root / "dir" / "file")
    before = open_fds()
    try:
        runner["_replace_beneath"](root_fd, ("dir", "file"), ".tmp")
        assert (root / "dir" / "file").read_text() == "new"
        assert os.stat(root / "dir" / "file").st_ino != old_inode
        assert reader.read() == "inner"
        assert not (root / "dir" / ".tmp").exists()
        assert open_fds() == before
    finally:
        reader.close()


def test_replace_beneath_in_the_root_and_without_replacing(runner, tree):
    root, root_fd = tree
    (root / ".tmp").write_text("fresh")
    runner["_replace_beneath"](root_fd, ("created",), ".tmp", noreplace=True)
    assert (root / "created").read_text() == "fresh"
    (root / ".tmp").write_text("late")
    with pytest.raises(FileExistsError):
        runner["_replace_beneath"](root_fd, ("created",), ".tmp", noreplace=True)
    assert (root / "created").read_text() == "fresh" and (root / ".tmp").exists()


def test_replace_without_replacing_falls_back_to_a_link_where_the_flag_is_unsupported(runner, monkeypatch, tree):
    root, root_fd = tree

    def renameat2(*args):
        if args[-1] == 1:
            return -1, errno.EINVAL  # a filesystem that does not know RENAME_NOREPLACE
        return FakeLibc({}, passthrough=True).syscall(316, *args), 0

    libc = FakeLibc({316: renameat2}, passthrough=True)
    monkeypatch.setitem(runner, "ctypes", ctypes_with(libc))
    (root / ".tmp").write_text("linked")
    runner["_replace_beneath"](root_fd, ("made",), ".tmp", noreplace=True)
    assert (root / "made").read_text() == "linked" and not (root / ".tmp").exists()
    assert os.stat(root / "made").st_nlink == 1
    (root / ".tmp").write_text("late")
    with pytest.raises(FileExistsError):
        runner["_replace_beneath"](root_fd, ("made",), ".tmp", noreplace=True)
    assert (root / "made").read_text() == "linked"


def test_replace_beneath_refuses_a_parent_replaced_by_a_link(runner, tree, tmp_path):
    root, root_fd = tree
    (root / "dir" / ".tmp").write_text("new")
    os.rename(root / "dir", root / "moved")
    (tmp_path / "decoy").mkdir()
    os.symlink(tmp_path / "decoy", root / "dir")
    before = open_fds()
    with pytest.raises(OSError) as caught:
        runner["_replace_beneath"](root_fd, ("dir", "file"), ".tmp")
    assert caught.value.errno == errno.ELOOP
    assert list((tmp_path / "decoy").iterdir()) == []
    assert (root / "moved" / ".tmp").exists() and open_fds() == before


def test_replace_beneath_calls_the_hook_with_the_destination_directory(runner, monkeypatch, tree):
    root, root_fd = tree
    (root / "dir" / ".tmp").write_text("new")
    seen = []
    monkeypatch.setitem(runner, "_before_replace", lambda fd: seen.append(os.fstat(fd).st_ino))
    runner["_replace_beneath"](root_fd, ("dir", "file"), ".tmp")
    assert seen == [os.stat(root / "dir").st_ino]


def test_replace_beneath_closes_its_parent_when_the_rename_fails(runner, tree):
    _, root_fd = tree
    before = open_fds()
    with pytest.raises(FileNotFoundError) as caught:
        runner["_replace_beneath"](root_fd, ("dir", "file"), ".absent")
    assert caught.value.filename == "file" and open_fds() == before


# --- directory descriptors ---------------------------------------------------------------------


def test_directory_walk_creates_missing_levels_private(runner, tmp_path, umask):
    umask(0o022)
    before = open_fds()
    fd = runner["_open_directory_fd"](tmp_path, ("a", "b", "c"), create_parents=True)
    try:
        assert os.fstat(fd).st_ino == os.stat(tmp_path / "a" / "b" / "c").st_ino
        for level in ("a", "a/b", "a/b/c"):
            assert os.stat(tmp_path / level).st_mode & 0o777 == 0o700
    finally:
        os.close(fd)
    assert open_fds() == before


def test_directory_walk_without_creation_creates_nothing(runner, tmp_path):
    before = open_fds()
    with pytest.raises(FileNotFoundError):
        runner["_open_directory_fd"](tmp_path, ("a", "b"), create_parents=False)
    assert list(tmp_path.iterdir()) == [] and open_fds() == before


@pytest.mark.parametrize("kind", ["link-to-dir", "dangling", "file", "loop"])
def test_directory_walk_refuses_links_and_non_directories(runner, tmp_path, kind):
    (tmp_path / "real").mkdir()
    target = tmp_path / "entry"
    if kind == "link-to-dir":
        os.symlink("real", target)
    elif kind == "dangling":
        os.symlink("nowhere", target)
    elif kind == "loop":
        os.symlink("entry", target)
    else:
        target.write_text("x")
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    before = open_fds()
    try:
        with pytest.raises(ValueError, match="symbolic links are not permitted in a workspace path"):
            runner["_open_directory_fd_from_root_fd"](root_fd, ("entry", "below"), create_parents=True)
        assert open_fds() == before
        assert os.path.lexists(target) and not (tmp_path / "nowhere").exists()
    finally:
        os.close(root_fd)


def test_walk_from_a_root_descriptor_leaves_it_open(runner, tmp_path):
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fd = runner["_open_directory_fd_from_root_fd"](root_fd, (), create_parents=False)
        assert fd != root_fd and os.fstat(fd).st_ino == os.fstat(root_fd).st_ino
        os.close(fd)
        os.fstat(root_fd)
    finally:
        os.close(root_fd)


@pytest.mark.parametrize("root_kind", ["link", "missing", "file"])
def test_unsafe_roots_are_refused(runner, tmp_path, root_kind):
    (tmp_path / "real").mkdir()
    root = tmp_path / "root"
    if root_kind == "link":
        os.symlink("real", root)
    elif root_kind == "file":
        root.write_text("x")
    with pytest.raises(ValueError) as caught:
        runner["_open_directory_fd"](root, (), create_parents=True)
    assert str(caught.value) == f"cannot open workspace root safely: {root}"


@pytest.mark.parametrize("missing", [{"O_NOFOLLOW": None}, {"O_DIRECTORY": None}, {"supports_dir_fd": set()}])
def test_platforms_without_no_follow_traversal_are_refused(runner, monkeypatch, tmp_path, missing):
    monkeypatch.setitem(runner, "os", os_with(**missing))
    with pytest.raises(ValueError, match=PATHS_MESSAGE):
        runner["_directory_flags"]()
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    before = open_fds()
    try:
        with pytest.raises(ValueError, match=PATHS_MESSAGE):
            runner["_open_directory_fd_from_root_fd"](root_fd, ("a",), create_parents=True)
        assert open_fds() == before and list(tmp_path.iterdir()) == []
    finally:
        os.close(root_fd)


# --- Landlock ----------------------------------------------------------------------------------


def test_landlock_abi_of_this_kernel(runner, landlock_abi):
    assert runner["_landlock_abi"]() == landlock_abi == raw_landlock_abi()
    print(f"Landlock ABI of this kernel: {landlock_abi}")


@pytest.mark.parametrize(
    ("answer", "cause_errno"),
    [((-1, errno.ENOSYS), errno.ENOSYS), ((-1, errno.EOPNOTSUPP), errno.EOPNOTSUPP), ((2, 0), errno.EINVAL),
     ((1, 0), errno.EINVAL), ((0, 0), errno.EINVAL)],
)
def test_landlock_missing_disabled_or_too_old(runner, monkeypatch, answer, cause_errno):
    monkeypatch.setitem(runner, "ctypes", ctypes_with(FakeLibc({444: lambda *args: answer})))
    with pytest.raises(ValueError) as caught:
        runner["_landlock_abi"]()
    assert str(caught.value) == LANDLOCK_MESSAGE
    assert isinstance(caught.value.__cause__, OSError) and caught.value.__cause__.errno == cause_errno


class RecordingLandlock:
    """A libc double for _install_landlock that records the policy and confines nothing."""

    def __init__(self, abi: int, fail_rule: int | None = None, fail: str | None = None) -> None:
        self.abi, self.fail_rule, self.fail = abi, fail_rule, fail
        self.handled = None
        self.rules: list[tuple[int, int]] = []
        self.ruleset_fd = None
        self.restricted = False
        self.libc = FakeLibc({444: self.create, 445: self.add, 446: self.restrict}, prctl=self.prctl)

    def create(self, attr, size, flags):
        if attr is None:
            return self.abi, 0
        assert size == 16 and flags == 0
        self.handled = ctypes.cast(attr, ctypes.POINTER(ctypes.c_uint64 * 2)).contents[:]
        self.ruleset_fd = os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)
        return self.ruleset_fd, 0

    def add(self, ruleset, rule_type, rule, flags):
        assert ruleset == self.ruleset_fd and rule_type == 1 and flags == 0
        rights = ctypes.cast(rule, ctypes.POINTER(ctypes.c_uint64)).contents.value
        parent_fd = ctypes.cast(rule, ctypes.POINTER(ctypes.c_int32 * 4)).contents[2]
        self.rules.append((rights, os.fstat(parent_fd).st_ino))
        if self.fail_rule == len(self.rules):
            return -1, errno.EINVAL
        return 0, 0

    def prctl(self, *args):
        assert args == (38, 1, 0, 0, 0)
        return (-1, errno.EPERM) if self.fail == "prctl" else (0, 0)

    def restrict(self, ruleset, flags):
        self.restricted = True
        return (-1, errno.EPERM) if self.fail == "restrict" else (0, 0)


@pytest.mark.parametrize(("abi", "handled"), [(3, 0x7FFF), (4, 0x7FFF), (5, 0xFFFF), (7, 0xFFFF)])
def test_landlock_policy_handles_every_right_the_kernel_knows(runner, monkeypatch, tmp_path, abi, handled):
    double = RecordingLandlock(abi)
    monkeypatch.setitem(runner, "ctypes", ctypes_with(double.libc))
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    before = open_fds()
    try:
        runner["_install_landlock"](root_fd)
        assert double.handled == [handled, 0]
        assert double.rules == [(handled, os.stat(tmp_path).st_ino), (13, os.stat("/").st_ino)]
        assert double.restricted and open_fds() == before
        os.fstat(root_fd)
    finally:
        os.close(root_fd)


@pytest.mark.parametrize(
    ("fail_rule", "fail", "name"),
    [(1, None, "landlock_add_rule"), (2, None, "landlock_add_rule"), (None, "prctl", "PR_SET_NO_NEW_PRIVS"),
     (None, "restrict", "landlock_restrict_self")],
)
def test_landlock_failures_name_the_call_and_close_everything(runner, monkeypatch, tmp_path, fail_rule, fail, name):
    double = RecordingLandlock(7, fail_rule=fail_rule, fail=fail)
    monkeypatch.setitem(runner, "ctypes", ctypes_with(double.libc))
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    before = open_fds()
    try:
        with pytest.raises(OSError) as caught:
            runner["_install_landlock"](root_fd)
        assert caught.value.filename == name
        assert open_fds() == before
        os.fstat(root_fd)
    finally:
        os.close(root_fd)


def test_landlock_ruleset_creation_failure(runner, monkeypatch, tmp_path):
    libc = FakeLibc({444: lambda attr, size, flags: (7, 0) if attr is None else (-1, errno.ENOMEM)})
    monkeypatch.setitem(runner, "ctypes", ctypes_with(libc))
    with pytest.raises(OSError) as caught:
        runner["_install_landlock"](3)
    assert caught.value.errno == errno.ENOMEM and caught.value.filename == "landlock_create_ruleset"


CONFINED_PROBE = r"""
import json, os, subprocess, sys
namespace = {"__name__": "halvo_sandbox_primitive_runner", "__file__": "halvo_sandbox_primitive_runner.py"}
exec(compile(sys.stdin.read(), "halvo_sandbox_primitive_runner.py", "exec"), namespace)
root, outside = sys.argv[1], sys.argv[2]
root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
namespace["_landlock_abi"]()
probe_only = open("/proc/self/status").read().count("NoNewPrivs:\t0")
namespace["_install_landlock"](root_fd)
results = {"probe_left_process_unconfined": probe_only == 1}

def attempt(name, action):
    try:
        action()
        results[name] = "allowed"
    except OSError as error:
        # Landlock answers EACCES, and EXDEV for a link or rename across its rules.
        if error.errno not in (13, 18):
            raise
        results[name] = "denied"

attempt("inside create", lambda: open(os.path.join(root, "new"), "w").write("x"))
attempt("inside truncate", lambda: os.truncate(os.path.join(root, "new"), 0))
attempt("inside mkdir", lambda: os.mkdir(os.path.join(root, "dir")))
attempt("inside symlink", lambda: os.symlink("new", os.path.join(root, "link")))
attempt("inside rename", lambda: os.rename(os.path.join(root, "new"), os.path.join(root, "dir", "moved")))
attempt("inside remove", lambda: os.unlink(os.path.join(root, "dir", "moved")))
attempt("outside create", lambda: open(os.path.join(outside, "new"), "w"))
attempt("outside write", lambda: open(os.path.join(outside, "canary.txt"), "a"))
attempt("outside truncate", lambda: os.truncate(os.path.join(outside, "canary.txt"), 0))
attempt("outside remove", lambda: os.unlink(os.path.join(outside, "canary.txt")))
attempt("outside mkdir", lambda: os.mkdir(os.path.join(outside, "dir")))
attempt("null device write", lambda: open("/dev/null", "w"))
attempt("outside read", lambda: open(os.path.join(outside, "canary.txt")).read())
attempt("outside list", lambda: os.listdir(outside))
attempt("execute", lambda: subprocess.run(["/bin/true"], check=True))
attempt("link into root", lambda: os.link(os.path.join(outside, "canary.txt"), os.path.join(root, "hard")))
results["root_fd_open"] = os.fstat(root_fd) is not None
print(json.dumps(results))
"""


def test_installed_landlock_confines_writes_to_the_root(workspace):
    completed = subprocess.run(
        [sys.executable, "-I", "-S", "-c", CONFINED_PROBE, str(workspace.root), str(workspace.canary.directory)],
        input=RUNNER_SOURCE, capture_output=True, text=True, timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    results = json.loads(completed.stdout)
    assert results.pop("probe_left_process_unconfined") is True
    assert results.pop("root_fd_open") is True
    assert results == {
        "inside create": "allowed", "inside truncate": "allowed", "inside mkdir": "allowed",
        "inside symlink": "allowed", "inside rename": "allowed", "inside remove": "allowed",
        "outside create": "denied", "outside write": "denied", "outside truncate": "denied",
        "outside remove": "denied", "outside mkdir": "denied", "null device write": "denied",
        "outside read": "allowed", "outside list": "allowed", "execute": "allowed",
        "link into root": "denied",
    }
    workspace.canary.assert_untouched()
