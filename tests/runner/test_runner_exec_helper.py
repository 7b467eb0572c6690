"""The exec helper and the command's environment, on the real kernel and on simulated others."""

from __future__ import annotations

import json
import os
import sys

import pytest

from runner_support import command_request, sh, stderr_of, stdout_of

PRINT_ARGV_AND_CWD = "import json, os, sys; print(json.dumps([sys.argv[1:], os.getcwd()]))"


@pytest.mark.parametrize(
    ("inherited", "overrides", "allowlist", "expected"),
    [
        ({"PATH": "/bin", "HOME": "/root"}, {}, [], {}),
        ({"PATH": "/bin", "HOME": "/root"}, {}, ["PATH", "MISSING", "PATH"], {"PATH": "/bin"}),
        ({"PATH": "/bin"}, {"PATH": "/opt/bin", "EMPTY": ""}, ["PATH"], {"PATH": "/opt/bin", "EMPTY": ""}),
        ({"odd-name.x": "v"}, {}, ["odd-name.x"], {"odd-name.x": "v"}),
        ({}, {"HALVO_SANDBOX_ROOT_FD": "7"}, [], {"HALVO_SANDBOX_ROOT_FD": "7"}),
    ],
)
def test_child_environment(runner, inherited, overrides, allowlist, expected):
    snapshot = (dict(inherited), dict(overrides), list(allowlist))
    assert runner["_child_environment"](inherited, overrides, allowlist) == expected
    assert (inherited, overrides, allowlist) == snapshot


@pytest.mark.parametrize(
    ("overrides", "allowlist", "message"),
    [
        (None, [], "env must be a mapping and env_allowlist must be a list"),
        ([("A", "1")], [], "env must be a mapping and env_allowlist must be a list"),
        ({}, ("PATH",), "env must be a mapping and env_allowlist must be a list"),
        ({}, [3], "environment allowlist entries must be strings"),
        ({"A": 1}, [], "environment keys and values must be strings"),
        ({"": "x"}, [], "environment keys and values must be non-empty strings without NUL"),
        ({"A": "x\0y"}, [], "environment keys and values must be non-empty strings without NUL"),
        ({"A-B": "x"}, [], "environment key contains unsupported characters: A-B"),
        ({"A=B": "x"}, [], "environment key contains unsupported characters: A=B"),
        ({"\u00c4": "x"}, [], "environment key contains unsupported characters: \u00c4"),
    ],
)
def test_child_environment_refusals(runner, overrides, allowlist, message):
    with pytest.raises(ValueError) as caught:
        runner["_child_environment"]({"PATH": "/bin"}, overrides, allowlist)
    assert str(caught.value) == message


def test_helper_text_is_ascii_and_values_cannot_become_code(runner):
    hostile = ["prog", "');import os;os._exit(9);('", '"""', "\\", "line\nbreak", "caf\u00e9", "\udcff"]
    text = runner["_command_helper_source"]("dir/caf\u00e9\n'", hostile)
    assert text.startswith("\n") and text.endswith("\n") and text.isascii()
    assert f"os.execvpe({ascii('prog')}, {ascii(hostile)}, target_env)\n" in text
    compile(text, "helper", "exec")


def test_values_reach_the_command_unchanged(runner, workspace):
    name = "caf\u00e9 \"quoted\" 'single' back\\slash\nnewline"
    (workspace.root / name).mkdir()
    arguments = ["", " ", "$HOME", "`id`", "a;b", "'", '"', "\\n", "\u00e9\u00e8", "x\ny"]
    reply = runner["run_primitive"](command_request(
        workspace.root, [sys.executable, "-c", PRINT_ARGV_AND_CWD, *arguments], cwd_components=[name]))
    assert reply["status"] == "success", stderr_of(reply)
    assert json.loads(stdout_of(reply)) == [arguments, str(workspace.root / name)]


def test_the_command_environment_is_exactly_the_built_one(runner, workspace, monkeypatch):
    monkeypatch.setenv("RUNNER_SECRET", "must not leak")
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    script = "import json, os; print(json.dumps(dict(os.environ)))"
    reply = runner["run_primitive"](command_request(
        workspace.root, [sys.executable, "-I", "-c", script], env={"ONLY": "this"}, env_allowlist=["PATH"]))
    seen = json.loads(stdout_of(reply))
    seen.pop("LC_CTYPE", None)  # the interpreter's own locale coercion, not the runner's doing
    assert seen == {"ONLY": "this", "PATH": "/usr/bin:/bin"}


def test_bare_names_use_the_default_search_path_without_path(runner, workspace):
    reply = runner["run_primitive"](command_request(workspace.root, ["env"], env_allowlist=[]))
    assert reply["status"] == "success" and stdout_of(reply) == b""


def test_path_override_is_searched(runner, workspace):
    tools = workspace.root / "tools"
    tools.mkdir()
    (tools / "hello").write_text("#!/bin/sh\necho from tools\n")
    os.chmod(tools / "hello", 0o755)
    reply = runner["run_primitive"](command_request(workspace.root, ["hello"], env={"PATH": str(tools)}))
    assert stdout_of(reply) == b"from tools\n"


def test_the_command_receives_only_its_standard_streams(runner, workspace):
    probe = (
        "import os\n"
        "def is_open(fd):\n"
        "    try:\n"
        "        os.fstat(fd)\n"
        "        return True\n"
        "    except OSError:\n"
        "        return False\n"
        "print([fd for fd in range(1024) if is_open(fd)])\n"
    )
    reply = runner["run_primitive"](command_request(workspace.root, [sys.executable, "-I", "-S", "-c", probe]))
    assert stdout_of(reply) == b"[0, 1, 2]\n"


def test_the_command_is_confined(runner, workspace, landlock_abi):
    outside = workspace.canary.directory
    script = (
        "echo in > inside && echo ok-inside;"
        f" cat {outside}/canary.txt >/dev/stderr && echo ok-read;"
        " /bin/true && echo ok-exec;"
        f" (echo x > {outside}/new) 2>/dev/null || echo denied-outside;"
        f" (echo x >> {outside}/canary.txt) 2>/dev/null || echo denied-canary;"
        " (echo x > /dev/null) 2>&- || echo denied-null;"
        " (mktemp -p /tmp) 2>&- >&- || echo denied-tmp"
    )
    reply = runner["run_primitive"](sh(workspace.root, script))
    assert stdout_of(reply).split() == [
        b"ok-inside", b"ok-read", b"ok-exec", b"denied-outside", b"denied-canary", b"denied-null", b"denied-tmp"]
    assert (workspace.root / "inside").read_text() == "in\n"
    workspace.canary.assert_untouched()


# The helper runs as its own interpreter, so kernels this machine does not have are
# shown by putting a few lines in front of the helper's text that change what the
# helper will see, exactly as the kernel or platform would.
SIMULATIONS = {
    "another machine": ("import platform; platform.machine = lambda: 'armv7l'", "RuntimeError: unsupported Linux syscall ABI"),
    "32-bit interpreter": ("import sys; sys.maxsize = 2 ** 31 - 1", "RuntimeError: unsupported Linux syscall ABI"),
    "no openat2": ("NUMBER, ERRNO, RESULT = 437, 38, -1", "RuntimeError: openat2/platform-policy requirement unavailable"),
    "openat2 filtered": ("NUMBER, ERRNO, RESULT = 437, 1, -1", "RuntimeError: openat2/platform-policy requirement unavailable"),
    "no Landlock": ("NUMBER, ERRNO, RESULT = 444, 38, -1",
                    "RuntimeError: platform cannot safely confine workspace writes (Landlock ABI 3 required)"),
    "Landlock ABI 2": ("NUMBER, ERRNO, RESULT = 444, 0, 2",
                       "RuntimeError: platform cannot safely confine workspace writes (Landlock ABI 3 required)"),
}

SYSCALL_DOUBLE = """
import ctypes
_real_cdll = ctypes.CDLL
class _Kernel:
    def __init__(self, *args, **kwargs):
        self._real = _real_cdll(*args, **kwargs)
    def __getattr__(self, name):
        return getattr(self._real, name)
    def syscall(self, number, *args):
        if number == NUMBER:
            ctypes.set_errno(ERRNO)
            return RESULT
        return self._real.syscall(number, *args)
ctypes.CDLL = _Kernel
"""


@pytest.mark.parametrize("case", list(SIMULATIONS))
def test_the_command_never_runs_where_confinement_is_impossible(runner, workspace, monkeypatch, case):
    prelude, message = SIMULATIONS[case]
    if prelude.startswith("NUMBER"):
        prelude += "\n" + SYSCALL_DOUBLE
    real_source = runner["_command_helper_source"]
    monkeypatch.setitem(runner, "_command_helper_source", lambda cwd, argv: prelude + "\n" + real_source(cwd, argv))
    reply = runner["run_primitive"](sh(workspace.root, "echo ran > ran"))
    assert (reply["status"], reply["exit_code"]) == ("error", 1)
    assert stderr_of(reply).rstrip().endswith(message.encode()), stderr_of(reply)
    assert not (workspace.root / "ran").exists()


def test_a_malformed_environment_file_stops_the_helper(runner, workspace, monkeypatch):
    monkeypatch.setitem(runner, "_child_environment", lambda inherited, overrides, allowlist: ["not", "a", "mapping"])
    reply = runner["run_primitive"](sh(workspace.root, "echo ran > ran"))
    assert stderr_of(reply).rstrip().endswith(b"RuntimeError: target environment must be a string mapping")
    assert not (workspace.root / "ran").exists()
