"""The runner on every CPython 3 that sandbox images still ship, through the bootstrap as a provider runs it.

Each interpreter of 3.9 to 3.13 found on the machine runs the bootstrap script
in a fresh process (the runner's helpers then run on that same interpreter); an
absent version is skipped, never substituted.
"""

from __future__ import annotations

import os
import stat

import pytest

from runner_support import (
    PYTHON_VERSIONS,
    find_interpreter,
    reply_of,
    run_bootstrap,
    sh,
    stderr_of,
    stdout_of,
    write_request,
)

INTERPRETERS = {version: find_interpreter(version) for version in PYTHON_VERSIONS}


@pytest.fixture(params=PYTHON_VERSIONS, ids=[f"python{version}" for version in PYTHON_VERSIONS])
def python(request):
    path = INTERPRETERS[request.param]
    if path is None:
        pytest.skip(f"no CPython {request.param} on this machine")
    return path


def run(python, request, **kwargs):
    return reply_of(run_bootstrap(python, request, **kwargs))


def test_file_writes(python, workspace, umask):
    umask(0o022)
    created = run(python, write_request(workspace.root, "a/b/c.txt", b"first"))
    assert created == {"ok": True, "status": "success", "path": "a/b/c.txt", "bytes_written": 5,
                       "overwritten": False, "duration_ms": created["duration_ms"], "error": ""}
    target = workspace.root / "a" / "b" / "c.txt"
    os.chmod(target, 0o640)
    replaced = run(python, write_request(workspace.root, "a/b/c.txt", b"second", overwrite=True))
    assert replaced["ok"] and replaced["overwritten"] is True
    assert target.read_bytes() == b"second" and stat.S_IMODE(target.stat().st_mode) == 0o640
    refused = run(python, write_request(workspace.root, "a/b/c.txt", b"third"))
    assert refused["error"] == "FileExistsError: destination already exists: a/b/c.txt"
    outside = run(python, write_request(workspace.root, "../outside/canary.txt", b"x", overwrite=True))
    assert outside["ok"] is False
    workspace.canary.assert_untouched()


def test_commands(python, workspace):
    (workspace.root / "sub").mkdir()
    reply = run(python, sh(workspace.root, "pwd; echo err >&2; echo \"$GREETING\"; exit 4",
                           cwd_components=["sub"], env={"GREETING": "hi"}))
    assert (reply["status"], reply["exit_code"], reply["error"]) == ("error", 4, "command exited with code 4")
    assert stdout_of(reply) == f"{workspace.root / 'sub'}\nhi\n".encode() and stderr_of(reply) == b"err\n"
    confined = run(python, sh(workspace.root, f"echo pwned >> {workspace.canary.path}; echo in > inside"))
    assert confined["exit_code"] == 0 and (workspace.root / "inside").read_text() == "in\n"
    workspace.canary.assert_untouched()
    late = run(python, sh(workspace.root, "echo before; sleep 30", timeout=1))
    assert (late["status"], late["exit_code"], late["timed_out"]) == ("timeout", -9, True)
    assert stdout_of(late) == b"before\n"


def test_planted_standard_modules_never_run(python, workspace):
    marker_dir = workspace.elsewhere
    for name in ("platform", "selectors", "secrets", "subprocess", "tempfile", "typing", "json", "ctypes", "os"):
        (workspace.root / f"{name}.py").write_text(f"open({str(marker_dir / name)!r}, 'w')\nraise ImportError\n")
    for request in (write_request(None, "f.txt"), sh(None, "echo ok")):
        request["workspace_root"] = None
        assert run(python, request, cwd=workspace.root)["ok"]
    assert list(marker_dir.iterdir()) == []
