"""Whole roads through `E2BSandbox` on the executing e2b double.

Sandboxes really run on this machine (local engine): a persistent kernel,
shell commands, a filesystem, signed download links, a recording pip that
never touches the test environment, and the real primitive runner with real
Landlock. After every test the fixtures check that no sandbox is left alive
and no process left running.
"""

import asyncio

import pytest
from e2b_support import API_KEY, run

from halvo_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from halvo_sandbox.code_interpreter.e2b import E2BSandbox
from halvo_sandbox.errors import SandboxExecutionError, Stage
from halvo_sandbox.models import ExecutionStatus, SandboxFile, WorkspaceFileWriteRequest

pytest_plugins = ["e2b_fixtures"]

BLOB = bytes(range(256)) * 64


def test_create_run_move_files_and_terminate(e2b_executing):
    async def scenario():
        sandbox = await E2BSandbox.create(API_KEY, additional_packages=["requests", "pandas>=2.0"])
        try:
            installed = await sandbox.execute_code(
                "import importlib.metadata as m\nprint(m.version('requests'), m.version('pandas'))"
            )
            await sandbox.execute_code("counter = 41")
            counted = await sandbox.execute_code("counter += 1\nprint(counter)")
            lines = []
            streamed = await sandbox.execute_code("for i in range(3):\n    print(i)", on_stdout=lines.append)
            failed = await sandbox.execute_code("print('before')\n1 / 0")
            timed_out = await sandbox.execute_code("import time\ntime.sleep(30)", timeout=0.5)
            alive = await sandbox.execute_code("print(counter)")
            ok = await sandbox.execute_command("echo hello; echo note >&2")
            bad = await sandbox.execute_command("echo out; echo err >&2; exit 3")
            env = await sandbox.execute_command('printf %s "$GREETING"', env={"GREETING": "hi"})

            uploaded = await sandbox.execute_code(
                "import os\nprint(os.path.getsize(os.environ['LOCAL_SANDBOX_ROOT'] + '/files/data/blob.bin'))",
                files=[SandboxFile(filename="data/blob.bin", data=BLOB)],
            )
            through_url = await sandbox.download_file("/files/data/blob.bin")
            e2b_executing.download_url_mode = "absent"
            through_filesystem = await sandbox.download_file("/files/data/blob.bin")
            missing = await sandbox.download_file("/files/none.bin")
            await sandbox.set_timeout(120)
        finally:
            await sandbox.terminate()
        return locals()

    r = run(scenario())
    # pip inside the sandbox is a recording stand-in: the test environment is untouched.
    assert e2b_executing.fake_pip.calls == [["--version"], ["install", "requests", "pandas>=2.0"]]
    assert r["installed"].stdout == "0.0 0.0\n"
    assert r["counted"].stdout == "42\n"
    assert r["lines"] == ["0", "1", "2"] and r["streamed"].stdout == "0\n1\n2\n"
    assert r["failed"].status == ExecutionStatus.ERROR and r["failed"].stdout == "before\n"
    assert r["failed"].error.startswith("Traceback")
    assert r["failed"].error.endswith("ZeroDivisionError: division by zero")
    assert r["timed_out"].status == ExecutionStatus.TIMEOUT
    assert r["alive"].stdout == "42\n"  # the interrupted kernel kept its state
    ok = r["ok"]
    assert (ok.status, ok.stdout, ok.stderr, ok.error) == (ExecutionStatus.SUCCESS, "hello\n", "note\n", "")
    assert (r["bad"].status, r["bad"].stdout, r["bad"].error) == (ExecutionStatus.ERROR, "out\n", "err\n")
    assert r["env"].stdout == "hi"
    assert r["uploaded"].stdout == f"{len(BLOB)}\n"
    assert r["through_url"] == BLOB and r["through_filesystem"] == BLOB
    assert r["missing"] is None
    assert r["sandbox"].sandbox is None
    assert e2b_executing.live_sandboxes() == []


def test_workspace_primitives_through_the_real_runner_and_landlock(e2b_executing):
    async def scenario():
        sandbox = await E2BSandbox.create(API_KEY)
        try:
            written = await write_workspace_file(
                sandbox, WorkspaceFileWriteRequest(relative_path="notes/hello.txt", data=b"hi there\n", max_bytes=1024)
            )
            shown = await run_workspace_command(sandbox, ["cat", "notes/hello.txt"])
            inside = await run_workspace_command(sandbox, ["/bin/sh", "-c", "echo made > made.txt"])
            outside = await run_workspace_command(sandbox, ["/bin/sh", "-c", "echo leak > ../leak.txt"])
            made = await sandbox.download_file("/home/user/made.txt")
            leaked = await sandbox.execute_command('test -e "$LOCAL_SANDBOX_ROOT/home/leak.txt"')
            fetched = await sandbox.download_file("/home/user/notes/hello.txt")
        finally:
            await sandbox.terminate()
        return locals()

    r = run(scenario())
    assert (r["written"].path, r["written"].bytes_written) == ("notes/hello.txt", 9)
    assert (r["shown"].status, r["shown"].stdout, r["shown"].exit_code) == (ExecutionStatus.SUCCESS, "hi there\n", 0)
    assert r["inside"].status == ExecutionStatus.SUCCESS and r["made"] == b"made\n"
    # The helper is confined beneath the workspace: a write one level up is refused by the kernel.
    assert r["outside"].exit_code != 0 and "ermission denied" in r["outside"].stderr
    assert r["leaked"].status == ExecutionStatus.ERROR
    assert r["fetched"] == b"hi there\n"


def test_cancelling_a_primitive_tears_the_sandbox_down(e2b_executing):
    async def scenario():
        sandbox = await E2BSandbox.create(API_KEY)
        task = asyncio.ensure_future(run_workspace_command(sandbox, ["sleep", "30"], timeout=60))
        await e2b_executing.wait_for_calls("run_code")
        await asyncio.sleep(0.5)  # the command is running inside the sandbox
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sandbox

    sandbox = run(scenario())
    assert sandbox.sandbox is None
    assert len(e2b_executing.calls_of("kill")) == 1
    assert e2b_executing.live_sandboxes() == []


def test_a_failed_install_leaves_no_sandbox_running(e2b_executing):
    e2b_executing.fake_pip.configure(install_exit=1, stderr="ERROR: No matching distribution found for nothere\n")
    with pytest.raises(SandboxExecutionError) as caught:
        run(E2BSandbox.create(API_KEY, additional_packages=["nothere"]))
    assert caught.value.stage is Stage.PACKAGE_INSTALL
    assert "No matching distribution found for nothere" in str(caught.value)
    assert e2b_executing.live_sandboxes() == []
