"""Whole roads through `OpenSandbox` on the executing OpenSandbox double.

Each sandbox is a local sandbox (local engine): a persistent kernel behind the
code-interpreter client, shell commands behind the command daemon, a
filesystem, a recording pip and the real primitive runner. After every test the
fixtures check that no sandbox is left alive and no process left running.
"""

import asyncio

import pytest
from e2b_support import run

from halvo_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from halvo_sandbox.code_interpreter.opensandbox import OpenSandbox
from halvo_sandbox.errors import SandboxExecutionError, Stage
from halvo_sandbox.models import ExecutionStatus, SandboxFile, WorkspaceFileWriteRequest

pytest_plugins = ["opensandbox_fixtures"]

BLOB = bytes(range(256)) * 16


def test_code_commands_and_files(opensandbox_executing):
    async def scenario():
        streamed = []
        sandbox = await OpenSandbox.create(additional_packages=["requests"], env={"WHO": "it's me"})
        try:
            await sandbox.execute_code("counter = 41")
            counted = await sandbox.execute_code("counter += 1\nprint(counter)", on_stdout=streamed.append)
            failed = await sandbox.execute_code("print('before')\n1 / 0")
            slow = await sandbox.execute_code("import time\ntime.sleep(10)", timeout=0.3)
            after = await sandbox.execute_code("print(counter)")
            ok = await sandbox.execute_command("echo hello; echo note >&2")
            who = await sandbox.execute_command('printf %s "$WHO"')
            mine = await sandbox.execute_command('printf %s "$MINE"', env={"MINE": "x y"})
            bad = await sandbox.execute_command("echo out; exit 3")
            uploaded = await sandbox.execute_code(
                "print(open('data/blob.bin', 'rb').read() == bytes(range(256)) * 16)",
                files=[SandboxFile(filename="blob.bin", data=BLOB)],
                upload_dir="data",
            )
            fetched = await sandbox.download_file("data/blob.bin")
            missing = await sandbox.download_file("nowhere.txt")
        finally:
            await sandbox.terminate()
        return locals()

    r = run(scenario())
    assert (r["counted"].status, r["counted"].stdout, r["streamed"]) == (ExecutionStatus.SUCCESS, "42\n", ["42"])
    assert (r["failed"].status, r["failed"].stdout) == (ExecutionStatus.ERROR, "before\n")
    assert r["failed"].error == "ZeroDivisionError: division by zero"
    assert r["slow"].status is ExecutionStatus.TIMEOUT
    assert opensandbox_executing.calls_of("interrupt")
    assert r["after"].stdout == "42\n"
    assert (r["ok"].status, r["ok"].stdout, r["ok"].stderr) == (ExecutionStatus.SUCCESS, "hello", "note")
    assert (r["who"].stdout, r["mine"].stdout) == ("it's me", "x y")
    assert (r["bad"].status, r["bad"].stdout, r["bad"].error) == (ExecutionStatus.ERROR, "out", "command exited with code 3")
    assert r["uploaded"].stdout == "True\n"
    assert r["fetched"] == BLOB and r["missing"] is None
    assert [call[-1] for call in opensandbox_executing.fake_pip.calls if call[0] == "install"] == ["requests"]
    assert opensandbox_executing.live_sandboxes() == []


def test_workspace_primitives_through_the_real_runner(opensandbox_executing):
    async def scenario():
        sandbox = await OpenSandbox.create()
        try:
            written = await write_workspace_file(
                sandbox, WorkspaceFileWriteRequest(relative_path="notes/hello.txt", data=b"hi there\n", max_bytes=1024)
            )
            shown = await run_workspace_command(sandbox, ["cat", "notes/hello.txt"])
            made = await run_workspace_command(sandbox, ["/bin/sh", "-c", "echo made > made.txt"])
            fetched = await sandbox.download_file("/home/user/made.txt")
        finally:
            await sandbox.terminate()
        return locals()

    r = run(scenario())
    assert (r["written"].path, r["written"].bytes_written) == ("notes/hello.txt", 9)
    assert (r["shown"].status, r["shown"].stdout, r["shown"].exit_code) == (ExecutionStatus.SUCCESS, "hi there\n", 0)
    assert r["made"].status is ExecutionStatus.SUCCESS and r["fetched"] == b"made\n"


def test_cancelled_primitive_terminates_the_sandbox(opensandbox_executing):
    async def scenario():
        sandbox = await OpenSandbox.create()
        task = asyncio.create_task(run_workspace_command(sandbox, ["sleep", "30"]))
        await opensandbox_executing.wait_for_calls("code")
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sandbox

    sandbox = run(scenario())
    assert sandbox.sandbox_id is None and opensandbox_executing.live_sandboxes() == []


def test_failed_install_leaves_nothing_behind(opensandbox_executing):
    opensandbox_executing.fake_pip.configure(install_exit=1, stderr="ERROR: No matching distribution found for nope\n")

    async def scenario():
        with pytest.raises(SandboxExecutionError) as caught:
            await OpenSandbox.create(additional_packages=["nope"], create_backoff=0)
        return caught.value

    error = run(scenario())
    assert error.stage == Stage.PACKAGE_INSTALL and "nope" in str(error)
    # Not transient: one attempt, rolled back.
    assert len(opensandbox_executing.calls_of("create")) == 1 and opensandbox_executing.calls_of("kill")
    assert opensandbox_executing.live_sandboxes() == []
