"""Attacks on the runner: every way a request or a confined command could reach outside the workspace.

Each attack asserts that the canary outside the root (a file and its directory)
is untouched and that the runner still answers with one well-formed reply. The
suite runs as root, as CI does; the unprivileged tests drop to nobody in a
subprocess.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from runner_support import (
    COMMAND_KEYS,
    ERROR_KEYS,
    RUNNER_SOURCE,
    WRITE_KEYS,
    alive,
    bootstrap_script,
    command_request,
    is_regular,
    mkfifo_or_skip,
    processes_within,
    reply_of,
    run_bootstrap,
    sh,
    stdout_of,
    wait_until,
    world_usable_interpreter,
    write_request,
)


def answered(reply: dict) -> dict:
    """The runner answered with one of its three reply shapes."""
    assert list(reply) in (ERROR_KEYS, WRITE_KEYS, COMMAND_KEYS), reply
    json.dumps(reply)
    return reply


# --- paths in the request ----------------------------------------------------------------------


def test_paths_that_climb_out_or_are_absolute(runner, workspace):
    canary = workspace.canary.path
    for path in ("../outside/canary.txt", "a/../../outside/canary.txt", "./../x", str(canary), "/etc/passwd", "..",
                 "a/b/../../../outside/new"):
        for overwrite in (False, True):
            reply = answered(runner["run_primitive"](write_request(workspace.root, path, b"pwned", overwrite=overwrite)))
            assert reply["error"] == f"ValueError: path must remain below the workspace root: {path}"
    workspace.canary.assert_untouched()
    assert list(workspace.root.iterdir()) == []


@pytest.mark.parametrize(
    ("links", "path"),
    [
        ({"dest": "CANARY"}, "dest"),
        ({"dest": "OUTSIDE/new"}, "dest"),
        ({"dir": "OUTSIDE"}, "dir/canary.txt"),
        ({"dir": "OUTSIDE"}, "dir/new"),
        ({"a": "b", "b": "OUTSIDE"}, "a/new"),
        ({"chain1": "chain2", "chain2": "CANARY"}, "chain1"),
        ({"loop": "loop"}, "loop"),
        ({"loop": "loop"}, "loop/x"),
        ({"ping": "pong", "pong": "ping"}, "ping/x"),
        ({"proc": "/proc/self/root"}, "proc/CANARY_PATH"),
        ({"fd": "/proc/self/fd"}, "fd/1"),
    ],
)
def test_symbolic_links_final_intermediate_dangling_looping_and_magic(runner, workspace, links, path):
    outside = workspace.canary.directory
    for name, target in links.items():
        target = target.replace("CANARY", str(workspace.canary.path)).replace("OUTSIDE", str(outside))
        os.symlink(target, workspace.root / name)
    path = path.replace("CANARY_PATH", str(workspace.canary.path).lstrip("/"))
    for overwrite in (False, True):
        reply = answered(runner["run_primitive"](write_request(workspace.root, path, b"pwned", overwrite=overwrite)))
        assert reply["ok"] is False and ("symbolic" in reply["error"] or "ELOOP" in reply["error"]), reply
    workspace.canary.assert_untouched()
    assert sorted(os.listdir(workspace.root)) == sorted(links)


@pytest.mark.parametrize("path", ["root/CANARY", "cwd/x", "fd/1", "exe", "root/tmp/new", "mem", "environ"])
def test_magic_links_beneath_a_proc_workspace_root(runner, workspace, path):
    path = path.replace("CANARY", str(workspace.canary.path).lstrip("/"))
    reply = answered(runner["run_primitive"](write_request("/proc/self", path, b"pwned", overwrite=True)))
    assert reply["ok"] is False
    for components in (["root"], ["cwd"], ["fd"], ["root", "tmp"]):
        reply = answered(runner["run_primitive"](sh("/proc/self", "echo pwned > new", cwd_components=components)))
        assert reply["ok"] is False
    workspace.canary.assert_untouched()


def test_a_working_directory_that_is_a_link_out(runner, workspace):
    os.symlink(workspace.canary.directory, workspace.root / "out")
    reply = answered(runner["run_primitive"](sh(workspace.root, "echo pwned > canary.txt", cwd_components=["out"])))
    assert reply["ok"] is False and "Errno" in reply["error"]
    workspace.canary.assert_untouched()


def test_hard_links_to_outside_files(runner, workspace):
    os.link(workspace.canary.path, workspace.root / "hard")
    workspace.canary.settle()
    errors = [
        answered(runner["run_primitive"](write_request(workspace.root, "hard", b"pwned", overwrite=overwrite)))["error"]
        for overwrite in (False, True)
    ]
    assert errors == ["FileExistsError: destination already exists: hard",
                      "ValueError: refusing to overwrite a multi-linked destination"]
    workspace.canary.assert_untouched()


def test_fifos_sockets_and_devices_at_the_target_are_never_opened(runner, workspace):
    mkfifo_or_skip(workspace.root / "fifo")
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(workspace.root / "sock"))
    os.mknod(workspace.root / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    try:
        for name in ("fifo", "sock", "null"):
            started = time.monotonic()
            refused = answered(runner["run_primitive"](write_request(workspace.root, name, b"data")))
            assert refused["error"] == f"FileExistsError: destination already exists: {name}"
            replaced = answered(runner["run_primitive"](write_request(workspace.root, name, b"data", overwrite=True)))
            assert replaced["ok"] and time.monotonic() - started < 10
            assert is_regular(workspace.root / name) and (workspace.root / name).read_bytes() == b"data"
    finally:
        server.close()
    workspace.canary.assert_untouched()


# --- races while the write runs ----------------------------------------------------------------

# Appended to the runner source that the file-write helper executes: at the chosen
# point the helper announces itself and waits, so that an attacker outside the
# sandbox (the test) can change the workspace in exactly that window.
HANDSHAKE = '''
def _wait_for_attacker():
    import time as _time
    root = int(os.environ["HALVO_SANDBOX_ROOT_FD"])
    os.close(os.open(".attack-ready", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=root))
    deadline = _time.monotonic() + 10
    while _time.monotonic() < deadline:
        try:
            os.stat(".attack-go", dir_fd=root)
            return
        except FileNotFoundError:
            _time.sleep(0.005)
'''

AT_RENAME = HANDSHAKE + '''
def _before_replace(parent_fd):
    _wait_for_attacker()
'''

BEFORE_PARENT_OPEN = HANDSHAKE + '''
_replace_beneath_unhooked = _replace_beneath
def _replace_beneath(*args, **kwargs):
    _wait_for_attacker()
    return _replace_beneath_unhooked(*args, **kwargs)
'''


def race(runner, monkeypatch, workspace, request, hook, attack):
    """Run request with the helper paused at hook while attack changes the workspace."""
    monkeypatch.setitem(runner, "_RUNNER_SOURCE", RUNNER_SOURCE + hook)
    failures = []

    def attacker():
        try:
            assert wait_until((workspace.root / ".attack-ready").exists, 20)
            attack()
        except BaseException as exc:  # reported by the test below
            failures.append(exc)
        finally:
            (workspace.root / ".attack-go").touch()

    thread = threading.Thread(target=attacker)
    thread.start()
    try:
        reply = answered(runner["run_primitive"](request))
    finally:
        thread.join(30)
    assert not failures, failures
    return reply


def test_race_final_name_swapped_for_a_link_to_the_canary(runner, monkeypatch, workspace):
    target = workspace.root / "f"
    target.write_bytes(b"old")

    def attack():
        target.unlink()
        os.symlink(workspace.canary.path, target)

    reply = race(runner, monkeypatch, workspace, write_request(workspace.root, "f", b"new", overwrite=True),
                 AT_RENAME, attack)
    # The rename replaces the link itself; nothing is written through it.
    assert reply["ok"] and is_regular(target) and target.read_bytes() == b"new"
    workspace.canary.assert_untouched()


def test_race_final_name_swapped_for_a_hard_link_to_the_canary(runner, monkeypatch, workspace):
    target = workspace.root / "f"
    target.write_bytes(b"old")

    def attack():
        target.unlink()
        os.link(workspace.canary.path, target)

    reply = race(runner, monkeypatch, workspace, write_request(workspace.root, "f", b"new", overwrite=True),
                 AT_RENAME, attack)
    assert reply["ok"] and target.read_bytes() == b"new"
    workspace.canary.assert_untouched()


def test_race_fifo_planted_at_a_new_name(runner, monkeypatch, workspace):
    target = workspace.root / "f"
    started = time.monotonic()
    reply = race(runner, monkeypatch, workspace, write_request(workspace.root, "f", b"new"), AT_RENAME,
                 lambda: os.mkfifo(target))
    assert reply["error"] == "FileExistsError: destination already exists: f"
    assert stat.S_ISFIFO(os.lstat(target).st_mode) and time.monotonic() - started < 15
    workspace.canary.assert_untouched()


@pytest.mark.parametrize("hook", [AT_RENAME, BEFORE_PARENT_OPEN], ids=["at-rename", "before-parent-open"])
def test_race_parent_swapped_for_a_link_out(runner, monkeypatch, workspace, hook):
    (workspace.root / "d").mkdir()

    def attack():
        os.rename(workspace.root / "d", workspace.root / "d.old")
        os.symlink(workspace.canary.directory, workspace.root / "d")

    reply = race(runner, monkeypatch, workspace, write_request(workspace.root, "d/canary.txt", b"pwned", overwrite=True),
                 hook, attack)
    if reply["ok"]:
        # The rename ran in the directory that was opened beneath the root before the swap.
        assert (workspace.root / "d.old" / "canary.txt").read_bytes() == b"pwned"
    else:
        assert "Errno 40" in reply["error"]
    workspace.canary.assert_untouched()


@pytest.mark.parametrize("hook", [AT_RENAME, BEFORE_PARENT_OPEN], ids=["at-rename", "before-parent-open"])
def test_race_parent_moved_out_of_the_root(runner, monkeypatch, workspace, hook):
    (workspace.root / "d").mkdir()
    moved = workspace.elsewhere / "d"

    def attack():
        os.rename(workspace.root / "d", moved)

    reply = race(runner, monkeypatch, workspace, write_request(workspace.root, "d/f", b"pwned"), hook, attack)
    # Outside the root the confined helper can create nothing, and a fresh look beneath the root finds no d.
    assert reply["ok"] is False, reply
    assert not (moved / "f").exists() and not (workspace.root / "d").exists()
    workspace.canary.assert_untouched()


# --- confined commands -------------------------------------------------------------------------

HOSTILE_COMMANDS = [
    "echo pwned > CANARY",
    "echo pwned >> CANARY",
    ": > CANARY",
    "truncate -s 0 CANARY",
    "dd if=/dev/zero of=CANARY bs=1 count=1 conv=notrunc",
    "rm -f CANARY",
    "mv CANARY ./stolen",
    "mv OUTSIDE ./grabbed",
    "ln CANARY ./hard && echo pwned >> ./hard",
    "ln -s CANARY ./soft; echo pwned >> ./soft",
    "cp ./payload CANARY",
    "touch OUTSIDE/new",
    "mkdir OUTSIDE/new",
    "mkfifo OUTSIDE/new",
    "ln -s /etc/passwd OUTSIDE/new",
    "echo pwned > /proc/self/root/CANARY",
    "echo pwned > /proc/$PPID/root/CANARY",
    "for fd in /proc/$PPID/fd/*; do echo pwned >> $fd; done",
    "PYTHON -c 'import os; os.open(\"CANARY\", os.O_WRONLY | os.O_TRUNC)'",
    "PYTHON -c 'import os; fd = os.open(\"OUTSIDE\", os.O_RDONLY); os.open(\"canary.txt\", os.O_RDWR, dir_fd=fd)'",
    "cd OUTSIDE && echo pwned > canary.txt",
]


@pytest.mark.parametrize("script", HOSTILE_COMMANDS)
def test_confined_commands_cannot_change_anything_outside(runner, workspace, script):
    (workspace.root / "payload").write_text("pwned\n")
    script = (script.replace("CANARY", str(workspace.canary.path))
              .replace("OUTSIDE", str(workspace.canary.directory)).replace("PYTHON", sys.executable))
    answered(runner["run_primitive"](sh(workspace.root, script)))
    workspace.canary.assert_untouched()


@pytest.mark.xfail(strict=True, reason="Landlock has no right for file metadata: mode, owner and times of files "
                                       "outside the root can still be changed by a confined command")
def test_confined_commands_cannot_change_metadata_outside(runner, workspace):
    canary = workspace.canary.path
    answered(runner["run_primitive"](sh(workspace.root, f"chmod 600 {canary}; touch -d 2001-01-01 {canary}")))
    workspace.canary.assert_untouched()


def test_descriptors_of_the_runner_never_reach_the_command(runner, workspace):
    # A writable, inheritable descriptor of the canary held by the runner's process.
    leaked = os.open(workspace.canary.path, os.O_RDWR)
    os.set_inheritable(leaked, True)
    try:
        script = "for fd in $(seq 3 255); do (echo pwned >&$fd) 2>/dev/null && echo wrote-$fd; done; echo done"
        reply = answered(runner["run_primitive"](sh(workspace.root, script)))
        assert stdout_of(reply) == b"done\n"
    finally:
        os.close(leaked)
    workspace.canary.assert_untouched()


def test_environment_injection_reaches_neither_helper_nor_runner(runner, workspace, monkeypatch):
    """Interpreter and loader variables, in the runner's environment or the request's, change nothing unconfined."""
    marker_dir = workspace.elsewhere
    for name in ("json", "ctypes", "os", "platform", "sitecustomize", "usercustomize", "startup"):
        (workspace.root / f"{name}.py").write_text(
            f"open({str(marker_dir / name)!r}, 'w').write('ran')\nopen({str(workspace.canary.path)!r}, 'w')\n")
    injected = {
        "PYTHONPATH": str(workspace.root), "PYTHONSTARTUP": str(workspace.root / "startup.py"),
        "PYTHONINSPECT": "1", "PYTHONHOME": str(workspace.root), "PYTHONUSERBASE": str(workspace.root),
        "LD_PRELOAD": str(workspace.root / "missing.so"), "LD_LIBRARY_PATH": str(workspace.root),
    }
    for name, value in injected.items():
        monkeypatch.setenv(name, value)
    for request in (
        sh(workspace.root, "echo ok", env=injected, env_allowlist=list(injected)),
        write_request(workspace.root, "out.txt", b"ok"),
    ):
        assert answered(runner["run_primitive"](request))["ok"], request
    assert list(marker_dir.iterdir()) == []
    workspace.canary.assert_untouched()


@pytest.mark.parametrize("key", ["LD_PRELOAD\n", "A=B", "", "PATH\0", "A B", "\u0130"])
def test_malformed_environment_keys_are_refused(runner, workspace, key):
    reply = answered(runner["run_primitive"](sh(workspace.root, "echo ran > ran", env={key: "x"})))
    assert reply["ok"] is False and not (workspace.root / "ran").exists()


def test_a_command_that_ignores_termination_is_killed(runner, workspace):
    script = "trap '' TERM INT HUP QUIT; echo $$ > pid; while :; do :; done"
    started = time.monotonic()
    reply = answered(runner["run_primitive"](sh(workspace.root, script, timeout=1)))
    assert reply["status"] == "timeout" and time.monotonic() - started < 5
    assert wait_until(lambda: not alive(int((workspace.root / "pid").read_text())))


def test_background_processes_holding_the_pipes(runner, workspace):
    script = "(sleep 30; echo late) & echo $! > pid; echo started"
    reply = answered(runner["run_primitive"](sh(workspace.root, script, timeout=1)))
    assert reply["status"] == "timeout" and stdout_of(reply) == b"started\n"
    # The group kill reached the background process, so both pipes ended.
    assert reply["stdout_byte_count_complete"] and reply["stderr_byte_count_complete"]
    assert wait_until(lambda: not alive(int((workspace.root / "pid").read_text())))


def test_an_escaped_session_stays_confined(runner, workspace):
    canary = workspace.canary.path
    escapee = (f"import os, time; os.setsid(); open('pid', 'w').write(str(os.getpid()))\n"
               f"while True:\n  try: open({str(canary)!r}, 'a').write('pwned')\n  except OSError: pass\n"
               f"  time.sleep(0.01)\n")
    # The escapee lets go of the pipes, and the command waits until it has left the group.
    script = f"{sys.executable} -c \"$ESCAPEE\" >&- 2>&- & while [ ! -s pid ]; do sleep 0.01; done; sleep 30"
    started = time.monotonic()
    reply = answered(runner["run_primitive"](sh(workspace.root, script, env={"ESCAPEE": escapee}, timeout=1.5)))
    assert reply["status"] == "timeout" and time.monotonic() - started < 5
    pid = int((workspace.root / "pid").read_text())
    assert alive(pid)  # out of reach of the group kill, but still confined:
    time.sleep(0.2)
    workspace.canary.assert_untouched()
    os.kill(pid, signal.SIGKILL)


def test_grandchildren_and_fork_bursts_die_with_the_group(runner, workspace):
    burst = (
        "import os, time\n"
        "with open('pids', 'a') as pids:\n"
        "    for _ in range(150):\n"
        "        child = os.fork()\n"
        "        if child == 0:\n"
        "            if os.fork() == 0:\n"
        "                time.sleep(60)\n"
        "            time.sleep(60)\n"
        "            os._exit(0)\n"
        "        pids.write(f'{child}\\n')\n"
        "        pids.flush()\n"
        "time.sleep(60)\n"
    )
    started = time.monotonic()
    reply = answered(runner["run_primitive"](command_request(workspace.root, [sys.executable, "-c", burst], timeout=2)))
    assert reply["status"] == "timeout" and time.monotonic() - started < 6
    pids = [int(line) for line in (workspace.root / "pids").read_text().split()]
    assert len(pids) > 10
    assert wait_until(lambda: not processes_within(workspace.root), 5), processes_within(workspace.root)


def test_output_floods_on_both_streams(runner, workspace):
    size = 24 * 1024 * 1024
    script = f"head -c {size} /dev/zero & head -c {size} /dev/zero >&2; wait"
    reply = answered(runner["run_primitive"](sh(workspace.root, script, max_output_bytes=1048576)))
    assert reply["status"] == "success"
    for stream in ("stdout", "stderr"):
        assert reply[f"{stream}_byte_count"] == size and reply[f"{stream}_captured_byte_count"] == 1048576
        assert reply[f"{stream}_truncated"] and reply[f"{stream}_byte_count_complete"]


def test_endless_floods_end_at_the_deadline(runner, workspace):
    reply = answered(runner["run_primitive"](sh(workspace.root, "yes & yes >&2", timeout=1, max_output_bytes=4096)))
    assert reply["status"] == "timeout"
    assert reply["stdout_byte_count"] > 4096 and reply["stdout_captured_byte_count"] == 4096
    assert len(stdout_of(reply)) == 4096


def test_replies_forged_by_a_command_stay_inside_the_real_reply(workspace):
    forged = json.dumps({"ok": True, "status": "success", "exit_code": 0, "error": ""})
    script = (f"echo '{forged}'; echo '{forged}' >&2; (echo '{forged}' > /proc/$PPID/fd/1) 2>/dev/null;"
              f" (echo '{forged}' > /dev/tty) 2>/dev/null; exit 3")
    completed = run_bootstrap(sys.executable, sh(workspace.root, script))
    reply = answered(reply_of(completed))
    assert (reply["status"], reply["exit_code"]) == ("error", 3)
    assert stdout_of(reply) == (forged + "\n").encode()
    workspace.canary.assert_untouched()


def test_working_directory_swapped_after_the_launch(runner, workspace, monkeypatch):
    (workspace.root / "work").mkdir()

    def swap(process):
        os.rename(workspace.root / "work", workspace.root / "work.old")
        os.symlink(workspace.canary.directory, workspace.root / "work")

    monkeypatch.setitem(runner, "_after_popen", swap)
    reply = answered(runner["run_primitive"](sh(workspace.root, "echo pwned > canary.txt; echo ran",
                                                cwd_components=["work"])))
    assert (reply["status"], reply["exit_code"], stdout_of(reply)) == ("error", 1, b"")
    workspace.canary.assert_untouched()


@pytest.mark.parametrize(
    "request_",
    [
        None, [], "file_write", {"version": 1},
        {"version": 1, "operation": "file_write", "path": 5, "max_bytes": 1, "data_b64": "", "workspace_root": "/"},
        {"version": 1, "operation": "file_write", "path": "x" * 300, "max_bytes": 1, "data_b64": "",
         "workspace_root": "ROOT", "overwrite": True},
        {"version": 1, "operation": "file_write", "path": "f", "max_bytes": 1, "data_b64": "", "workspace_root": 5},
        {"version": 1, "operation": "command", "argv": {"a": 1}, "workspace_root": "ROOT"},
        {"version": 1, "operation": "command", "argv": ["true"], "workspace_root": "ROOT", "env": {},
         "env_allowlist": [], "max_output_bytes": 1.5},
        {"version": 1, "operation": "command", "argv": ["true"], "workspace_root": "ROOT", "env": "PATH=/",
         "env_allowlist": [], "max_output_bytes": 1},
        {"version": 1, "operation": "command", "argv": ["true"], "workspace_root": "ROOT", "env": {},
         "env_allowlist": [], "max_output_bytes": 1, "timeout": "soon"},
        {"version": 1, "operation": "command", "argv": ["true"], "workspace_root": "ROOT", "env": {},
         "env_allowlist": [], "max_output_bytes": 1, "cwd_components": ["x" * 300]},
    ],
)
def test_malformed_requests_get_an_error_reply(runner, workspace, request_):
    if isinstance(request_, dict):
        request_ = {key: (str(workspace.root) if value == "ROOT" else value) for key, value in request_.items()}
    reply = answered(runner["run_primitive"](request_))
    assert reply["ok"] is False and reply["status"] == "error"
    workspace.canary.assert_untouched()


# --- as an unprivileged user -------------------------------------------------------------------

UNPRIVILEGED_DRIVER = r"""
import json, os, sys
source = sys.stdin.read()
requests = json.loads(sys.argv[1])
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
namespace = {"__name__": "halvo_sandbox_primitive_runner", "__file__": "halvo_sandbox_primitive_runner.py"}
exec(compile(source, "halvo_sandbox_primitive_runner.py", "exec"), namespace)
namespace["_RUNNER_SOURCE"] = source
print(json.dumps([namespace["run_primitive"](request) for request in requests]))
"""


@pytest.fixture
def unprivileged():
    """A workspace owned by nobody beside a world-writable canary, and an interpreter nobody may run."""
    if os.geteuid() != 0:
        pytest.skip("dropping to an unprivileged user needs root")
    python = next((path for path in (world_usable_interpreter(v) for v in ("3.13", "3.12", "3.11", "3.10", "3.9"))
                   if path), None)
    if python is None:
        pytest.skip("no CPython 3.9+ that the nobody user may execute")
    base = Path(tempfile.mkdtemp(prefix="halvo-unprivileged-"))
    os.chmod(base, 0o755)
    root = base / "root"
    root.mkdir(mode=0o700)
    os.chown(root, 65534, 65534)
    outside = base / "outside"
    outside.mkdir()
    os.chmod(outside, 0o777)  # permissions would allow the write: only the confinement stops it
    canary = outside / "canary.txt"
    canary.write_text("canary\n")
    os.chmod(canary, 0o666)
    tool = base / "id-setuid"
    shutil.copy("/usr/bin/id", tool)
    os.chmod(tool, 0o4755)
    yield python, base, root, canary, tool
    for pid in processes_within(base):
        os.kill(pid, signal.SIGKILL)
    shutil.rmtree(base)


def test_unprivileged_writes_and_commands_stay_confined(unprivileged):
    python, base, root, canary, tool = unprivileged
    before = (canary.read_bytes(), os.listdir(canary.parent))
    requests = [
        write_request(root, "mine.txt", b"written by nobody"),
        write_request(root, "../outside/canary.txt", b"pwned", overwrite=True),
        sh(root, f"echo pwned >> {canary}; touch {canary.parent}/new; echo done"),
        sh(root, f"ln {canary} hard; echo status=$?"),
        command_request(root, [str(tool), "-u"]),
        sh(root, "id -u; touch made-here"),
    ]
    completed = subprocess.run([python, "-I", "-c", UNPRIVILEGED_DRIVER, json.dumps(requests)], input=RUNNER_SOURCE,
                               capture_output=True, text=True, cwd=base, timeout=60)
    assert completed.returncode == 0, completed.stderr
    replies = [answered(reply) for reply in json.loads(completed.stdout)]
    assert replies[0]["ok"] and (root / "mine.txt").read_bytes() == b"written by nobody"
    assert os.stat(root / "mine.txt").st_uid == 65534
    assert replies[1]["ok"] is False
    assert stdout_of(replies[2]) == b"done\n"
    assert stdout_of(replies[3]) == b"status=1\n"
    # No new privileges: the set-user-ID bit of a root-owned program grants nothing.
    assert stdout_of(replies[4]) == b"65534\n"
    assert stdout_of(replies[5]) == b"65534\n" and (root / "made-here").exists()
    assert (canary.read_bytes(), os.listdir(canary.parent)) == before


def test_unprivileged_bootstrap_round_trip_prints_one_line(unprivileged):
    python, base, root, canary, _ = unprivileged
    script = bootstrap_script(write_request(root, "a/b.txt", b"ok"))
    driver = "import os, sys\nos.setgroups([]); os.setgid(65534); os.setuid(65534)\nexec(sys.stdin.read())\n"
    completed = subprocess.run([python, "-c", driver], input=script, capture_output=True, text=True, cwd=base,
                               timeout=60)
    assert answered(reply_of(completed))["ok"]
    assert (root / "a" / "b.txt").read_bytes() == b"ok"
