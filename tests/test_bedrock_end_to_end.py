"""Whole roads through `BedrockAgentCoreSandbox` on the executing aioboto3 double.

Each session is a local sandbox (local engine): a persistent kernel, a
filesystem, a recording pip, and the real primitive runner. After every test
the fixtures check that no session is left alive and no process left running.
"""

import asyncio

import pytest
from e2b_support import run

from halvo_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from halvo_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
from halvo_sandbox.errors import SandboxExecutionError, Stage
from halvo_sandbox.models import ExecutionStatus, SandboxFile, WorkspaceFileWriteRequest

pytest_plugins = ["aioboto3_fixtures"]

BLOB = bytes(range(256)) * 16


def test_run_code_commands_and_files(agentcore_executing):
    async def scenario():
        sandbox = BedrockAgentCoreSandbox(additional_packages=["requests"])
        try:
            await sandbox.execute_code("counter = 41")
            counted = await sandbox.execute_code("counter += 1\nprint(counter)")
            failed = await sandbox.execute_code("print('before')\n1 / 0")
            ok = await sandbox.execute_command("echo hello; echo note >&2", env={"WHO": "it's me"})
            who = await sandbox.execute_command('printf %s "$WHO"', env={"WHO": "it's me"})
            bad = await sandbox.execute_command("echo out; echo err >&2; exit 3")
            uploaded = await sandbox.execute_code(
                "print(open('data/blob.bin', 'rb').read() == bytes(range(256)) * 16)",
                files=[SandboxFile(filename="blob.bin", data=BLOB)],
                upload_dir="data",
            )
            fetched = await sandbox.download_file("data/blob.bin")
            missing = await sandbox.download_file("nowhere.txt")
            session = sandbox.sandbox_id
        finally:
            await sandbox.terminate()
        return locals()

    r = run(scenario())
    assert (r["counted"].status, r["counted"].stdout) == (ExecutionStatus.SUCCESS, "42\n")
    assert r["failed"].status is ExecutionStatus.ERROR and r["failed"].stdout == "before\n"
    assert r["failed"].error == "ZeroDivisionError: division by zero"
    assert (r["ok"].status, r["ok"].stdout, r["ok"].stderr) == (ExecutionStatus.SUCCESS, "hello\n", "note\n")
    assert r["who"].stdout == "it's me"
    assert (r["bad"].status, r["bad"].exit_code, r["bad"].stdout) == (ExecutionStatus.ERROR, 1, "out\n")
    assert r["uploaded"].stdout == "True\n"
    assert r["fetched"] == BLOB and r["missing"] is None
    assert [call[-1] for call in agentcore_executing.fake_pip.calls if call[0] == "install"] == ["requests"]
    assert agentcore_executing.live_sessions() == []
    assert r["session"] not in agentcore_executing.live_sessions()


def test_workspace_primitives_through_the_real_runner(agentcore_executing):
    async def scenario():
        sandbox = BedrockAgentCoreSandbox()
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


def test_restart_runs_in_a_fresh_session(agentcore_executing):
    async def scenario():
        sandbox = BedrockAgentCoreSandbox()
        await sandbox.execute_code("kept = 1")
        await sandbox.terminate()
        fresh = await sandbox.execute_code("print('kept' in globals())")
        await sandbox.terminate()
        return fresh

    assert run(scenario()).stdout == "False\n"
    assert len(agentcore_executing.calls_of("start")) == 2


def test_a_failed_install_leaves_no_session_running(agentcore_executing):
    agentcore_executing.fake_pip.configure(install_exit=1, stderr="ERROR: No matching distribution found for nothere\n")
    with pytest.raises(SandboxExecutionError) as caught:
        run(BedrockAgentCoreSandbox(additional_packages=["nothere"]).execute_code("1"))
    assert caught.value.stage is Stage.PACKAGE_INSTALL
    assert agentcore_executing.live_sessions() == []


def test_a_time_out_leaves_the_session_usable(agentcore_executing):
    async def scenario():
        sandbox = BedrockAgentCoreSandbox()
        try:
            slow = await sandbox.execute_code("import time\ntime.sleep(30)", timeout=0.5)
            await asyncio.sleep(0.1)
            after = await sandbox.execute_command("echo still here")
        finally:
            await sandbox.terminate()
        return slow, after

    slow, after = run(scenario())
    assert slow.status is ExecutionStatus.TIMEOUT
    assert after.stdout == "still here\n"
