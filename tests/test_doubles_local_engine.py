"""The local execution engine behind the provider doubles."""

import asyncio
import base64
import json
import os
import sys
import time
from pathlib import Path

import httpx
import pytest

DOUBLES = str(Path(__file__).resolve().parent / "doubles")
if DOUBLES not in sys.path:
    sys.path.insert(0, DOUBLES)

import local_engine  # noqa: E402


@pytest.fixture
def sandbox():
    box = local_engine.LocalSandbox(interrupt_grace=0.3)
    yield box
    box.kill()


def run(coro):
    return asyncio.run(coro)


def _pid_running(pid: int) -> bool:
    return local_engine._running(local_engine._proc_table_entry(pid))


# ------------------------------------------------------------------------------ kernel


def test_kernel_keeps_state_returns_last_expression_and_reports_errors(sandbox):
    async def scenario():
        first = await sandbox.kernel.execute("import os\ncounter = 41\nprint('cwd', os.getcwd())\ncounter + 1")
        second = await sandbox.kernel.execute("counter += 1\nraise ValueError(f'boom {counter}')")
        return first, second

    first, second = run(scenario())
    assert first.stdout == [f"cwd {sandbox.workspace_path}\n"]
    assert first.result == "42" and first.error is None
    assert second.error.name == "ValueError"
    assert second.error.value == "boom 42"
    assert 'File "<cell-2>", line 2' in second.error.traceback
    assert "raise ValueError(f'boom {counter}')" in second.error.traceback
    assert second.error.traceback.rstrip().endswith("ValueError: boom 42")
    assert second.execution_count == first.execution_count + 1


def test_syntax_error_is_reported_without_kernel_frames(sandbox):
    outcome = run(sandbox.kernel.execute("def broken(:\n    pass"))
    assert outcome.error.name == "SyntaxError"
    assert "<cell-1>" in outcome.error.traceback
    assert "_Kernel" not in outcome.error.traceback


def test_output_streams_to_callbacks_while_the_code_runs(sandbox):
    seen = []

    async def scenario():
        started = time.monotonic()

        def on_stdout(text):
            seen.append((text, time.monotonic() - started))

        async def on_stderr(text):  # an awaitable callback is awaited
            seen.append(("err:" + text, time.monotonic() - started))

        code = (
            "import sys, time\n"
            "print('first')\n"
            "time.sleep(0.6)\n"
            "print('partial', end='', flush=True)\n"
            "print('second', file=sys.stderr)\n"
        )
        return await sandbox.kernel.execute(code, on_stdout=on_stdout, on_stderr=on_stderr), time.monotonic() - started

    outcome, elapsed = run(scenario())
    assert [text for text, _ in seen] == ["first\n", "partial", "err:second\n"]
    assert seen[0][1] < elapsed - 0.4, "the first line must arrive while the code still runs"
    assert outcome.stdout == ["first\n", "partial"] and outcome.stderr == ["second\n"]


def test_envs_apply_to_one_run_only(sandbox):
    async def scenario():
        inside = await sandbox.kernel.execute("import os\nos.environ.get('RUN_FLAG')", envs={"RUN_FLAG": "on"})
        after = await sandbox.kernel.execute("os.environ.get('RUN_FLAG')")
        return inside, after

    inside, after = run(scenario())
    assert inside.result == "'on'" and after.result is None


def test_timeout_interrupts_and_keeps_the_kernel(sandbox):
    async def scenario():
        await sandbox.kernel.execute("kept = 'yes'")
        started = time.monotonic()
        with pytest.raises(local_engine.ExecutionTimeout) as caught:
            await sandbox.kernel.execute("import time\ntime.sleep(30)", timeout=0.2)
        elapsed = time.monotonic() - started
        return caught.value, elapsed, await sandbox.kernel.execute("kept")

    error, elapsed, after = run(scenario())
    assert not error.restarted and elapsed < 5.0
    assert after.result == "'yes'" and sandbox.kernel.restarts == 0


def test_interrupts_amid_heavy_output_never_break_the_kernel(sandbox):
    # An interrupt landing while an output frame is written must wait for the frame.
    async def scenario():
        pid = sandbox.kernel.pid
        for attempt in range(15):
            with pytest.raises(local_engine.ExecutionTimeout) as caught:
                await sandbox.kernel.execute("while True:\n    print('x' * 5000)", timeout=0.05 + attempt % 5 * 0.01)
            assert not caught.value.restarted
        return pid, await sandbox.kernel.execute("'alive'")

    pid, after = run(scenario())
    assert after.result == "'alive'" and sandbox.kernel.pid == pid and sandbox.kernel.restarts == 0


def test_code_that_ignores_the_interrupt_gets_a_fresh_kernel(sandbox):
    stubborn = "import time\nwhile True:\n    try:\n        time.sleep(30)\n    except KeyboardInterrupt:\n        pass"

    async def scenario():
        await sandbox.kernel.execute("kept = 1")
        old_pid = sandbox.kernel.pid
        with pytest.raises(local_engine.ExecutionTimeout) as caught:
            await sandbox.kernel.execute(stubborn, timeout=0.2)
        after = await sandbox.kernel.execute("'kept' in globals()")
        return caught.value, old_pid, after

    error, old_pid, after = run(scenario())
    assert error.restarted and sandbox.kernel.restarts == 1
    assert after.result == "False"
    assert not _pid_running(old_pid)


def test_cancelling_a_run_interrupts_it(sandbox):
    async def scenario():
        await sandbox.kernel.execute("kept = 'yes'")
        task = asyncio.create_task(sandbox.kernel.execute("import time\ntime.sleep(30)"))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        started = time.monotonic()
        after = await sandbox.kernel.execute("kept")
        return after, time.monotonic() - started

    after, elapsed = run(scenario())
    assert after.result == "'yes'" and elapsed < 5.0 and sandbox.kernel.restarts == 0


def test_a_failing_callback_ends_the_run_with_its_error(sandbox):
    def on_stdout(text):
        raise RuntimeError("callback broke")

    async def scenario():
        with pytest.raises(RuntimeError, match="callback broke"):
            await sandbox.kernel.execute("import time\nprint('x', flush=True)\ntime.sleep(30)", on_stdout=on_stdout)
        return await sandbox.kernel.execute("1 + 1", timeout=5)

    assert run(scenario()).result == "2"


def test_a_dead_kernel_is_reported_then_restarted(sandbox):
    async def scenario():
        with pytest.raises(local_engine.KernelDied, match="exit status 3"):
            await sandbox.kernel.execute("import os\nos._exit(3)")
        return await sandbox.kernel.execute("'back'")

    assert run(scenario()).result == "'back'"


def test_a_large_script_prints_one_json_line_through_a_confined_helper(sandbox):
    # The shape of the workspace primitives: a big base64 payload, a source run in
    # its own namespace, a helper interpreter in a new session, one JSON reply line.
    payload = base64.b64encode(os.urandom(3 * 1024 * 1024)).decode()
    source = (
        "import json, subprocess, sys\n"
        "def run_primitive(request):\n"
        "    out = subprocess.run([sys.executable, '-I', '-S', '-c', 'print(len(input()))'],\n"
        "                         input=request['data'], capture_output=True, text=True, start_new_session=True)\n"
        "    return {'ok': True, 'size': int(out.stdout), 'root': request['root']}\n"
    )
    script = (
        "import base64, json, os\n"
        f"_source = base64.b64decode({base64.b64encode(source.encode()).decode()!r}).decode()\n"
        "_globals = {'__name__': 'runner'}\n"
        "exec(compile(_source, 'runner.py', 'exec'), _globals)\n"
        f"print(json.dumps(_globals['run_primitive']({{'data': {payload!r}, 'root': os.getcwd()}})))\n"
    )
    outcome = run(sandbox.kernel.execute(script, timeout=30))
    assert outcome.error is None
    replies = [line for line in "".join(outcome.stdout).splitlines() if line.startswith("{")]
    assert [json.loads(line) for line in replies] == [
        {"ok": True, "size": len(payload), "root": str(sandbox.workspace_path)}
    ]


def test_synchronous_runs(sandbox):
    assert sandbox.kernel.execute_sync("x = 5\nx * 2").result == "10"
    with pytest.raises(local_engine.ExecutionTimeout):
        sandbox.kernel.execute_sync("import time\ntime.sleep(30)", timeout=0.2)
    assert sandbox.kernel.execute_sync("x").result == "5"
    outcome = sandbox.run_command_sync("echo hi; exit 4")
    assert (outcome.exit_code, outcome.stdout) == (4, "hi\n")


# ---------------------------------------------------------------------------- commands


@pytest.mark.parametrize(
    ("cmd", "options", "expected"),
    [
        ("echo out; echo err >&2; exit 3", {}, (3, "out\n", "err\n")),
        ('printf %s "$GREETING"', {"envs": {"GREETING": "hello there"}}, (0, "hello there", "")),
        ("pwd", {"cwd": "/tmp"}, (0, "{root}/tmp\n", "")),
        ("pwd; echo $HOME", {}, (0, "{root}/home/user\n{root}/home/user\n", "")),
        ("kill -9 $$", {}, (137, "", "")),
    ],
)
def test_commands(sandbox, cmd, options, expected):
    outcome = run(sandbox.run_command(cmd, timeout=10, **options))
    exit_code, stdout, stderr = expected
    assert outcome == local_engine.CommandOutcome(exit_code, stdout.format(root=sandbox.root), stderr)


def test_command_timeout_kills_its_whole_group(sandbox):
    async def scenario():
        with pytest.raises(local_engine.CommandTimeout) as caught:
            await sandbox.run_command("echo started; sleep 30 & sleep 30", timeout=0.3)
        return caught.value

    error = run(scenario())
    assert error.stdout == "started\n"
    assert sandbox.processes() == {sandbox.kernel.pid}


def test_cancelling_a_command_kills_it(sandbox):
    async def scenario():
        task = asyncio.create_task(sandbox.run_command("sleep 30"))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    assert sandbox.processes() == {sandbox.kernel.pid}


def test_command_in_a_missing_directory_is_refused(sandbox):
    with pytest.raises(NotADirectoryError):
        run(sandbox.run_command("true", cwd="/nowhere"))


# ------------------------------------------------------------------------ files and paths


@pytest.mark.parametrize(
    ("path", "host"),
    [
        ("/files/x.txt", "files/x.txt"),
        ("notes/a.txt", "home/user/notes/a.txt"),
        ("/../../etc/passwd", "etc/passwd"),
        ("/home/user/../../x", "x"),
        ("/", ""),
    ],
)
def test_sandbox_paths_map_beneath_the_root(sandbox, path, host):
    assert sandbox.host_path(path) == sandbox.root / host if host else sandbox.root


def test_files_round_trip_and_links_out_of_the_root_are_refused(sandbox, tmp_path):
    assert sandbox.write_file("/files/deep/a.bin", b"\x00\xff") == "/files/deep/a.bin"
    assert sandbox.read_file("/files/deep/a.bin") == b"\x00\xff"
    assert sandbox.list_dir("/files") == [("/files/deep", "dir")]
    outside = tmp_path / "outside.txt"
    outside.write_text("host secret")
    (sandbox.workspace_path / "link").symlink_to(outside)
    (sandbox.workspace_path / "dirlink").symlink_to(tmp_path)
    for path in ("link", "/home/user/dirlink/outside.txt", "/home/user/dirlink/new.txt"):
        with pytest.raises(local_engine.PathOutsideSandbox):
            sandbox.write_file(path, b"overwritten")
        with pytest.raises(local_engine.PathOutsideSandbox):
            sandbox.read_file(path)
    assert outside.read_text() == "host secret"
    assert not (tmp_path / "new.txt").exists()


# ----------------------------------------------------------------------------- lifecycle


def test_kill_stops_orphaned_daemons_and_removes_the_files():
    box = local_engine.LocalSandbox()
    # A helper in a new session starts a daemon and exits: the daemon is an orphan.
    code = (
        "import subprocess, sys\n"
        "helper = ('import subprocess; print(subprocess.Popen([\"sleep\", \"60\"], start_new_session=True,'\n"
        "          ' stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid)')\n"
        "int(subprocess.run([sys.executable, '-c', helper], capture_output=True, text=True,\n"
        "                   start_new_session=True).stdout)"
    )
    daemon = int(run(box.kernel.execute(code, timeout=10)).result)
    run(box.run_command("sleep 60 > /dev/null 2>&1 &", timeout=5))
    assert _pid_running(daemon) and len(box.processes()) == 3
    root = box.root
    assert box.kill() is True and box.kill() is False
    assert not _pid_running(daemon)
    assert not root.exists()
    assert local_engine.leaked_processes() == {}
    with pytest.raises(local_engine.SandboxGone):
        run(box.kernel.execute("1"))
    with pytest.raises(local_engine.SandboxGone):
        box.read_file("/files/x")


def test_a_kill_during_a_run_ends_it_as_gone():
    box = local_engine.LocalSandbox()

    async def scenario():
        task = asyncio.create_task(box.kernel.execute("import time\ntime.sleep(30)"))
        command = asyncio.create_task(box.run_command("sleep 30"))
        await asyncio.sleep(0.3)
        box.kill()
        for pending in (task, command):
            with pytest.raises(local_engine.SandboxGone):
                await pending

    run(scenario())


def test_lifetime_expiry_kills_the_sandbox():
    box = local_engine.LocalSandbox(lifetime=0.2)
    box.set_lifetime(0.4)  # a renewal replaces the first lifetime
    time.sleep(0.3)
    assert box.alive
    assert box.wait_dead(5)
    assert not box.alive and box.killed_because == "its lifetime expired"
    assert local_engine.leaked_processes() == {}


def test_reap_leaks_kills_and_reports_leftovers():
    box = local_engine.LocalSandbox()
    kernel = box.kernel.pid
    problems = local_engine.reap_leaks()
    assert problems == [f"sandbox {box.sandbox_id} was left alive"]
    assert not box.alive and not _pid_running(kernel)
    assert local_engine.reap_leaks() == []


# ----------------------------------------------------------------------------- fake pip


INSTALL = (
    "import importlib, subprocess, sys\n"
    "from importlib.metadata import distribution\n"
    "done = subprocess.run([sys.executable, '-m', 'pip', 'install', '-q', 'Pkg.One==1.0', 'two'],\n"
    "                      capture_output=True, text=True)\n"
    "importlib.invalidate_caches()\n"
    "(done.returncode, done.stderr, distribution('pkg-one').metadata['Name'])"
)


def test_fake_pip_records_and_installs_metadata_only():
    fake = local_engine.FakePip()
    box = local_engine.LocalSandbox(fake_pip=fake)
    try:
        assert run(box.kernel.execute(INSTALL, timeout=30)).result == "(0, '', 'Pkg.One')"
        outcome = run(box.run_command("pip --version && python -m pip freeze", timeout=30))
        assert outcome.exit_code == 2 and outcome.stdout.startswith("pip 0.0")
        assert fake.calls == [["install", "-q", "Pkg.One==1.0", "two"], ["--version"], ["freeze"]]
        assert {entry["sandbox"] for entry in fake.entries()} == {box.sandbox_id}
        fake.configure(install_exit=1, stderr="ERROR: no such package\n")
        failed = run(box.kernel.execute(INSTALL.replace("distribution('pkg-one').metadata['Name']", "0"), timeout=30))
        assert failed.result == "(1, 'ERROR: no such package\\n', 0)"
    finally:
        box.kill()
        fake.close()


def test_without_fake_pip_pip_refuses_to_run(sandbox):
    outcome = run(sandbox.run_command("pip install requests; python -m pip --version", timeout=30))
    assert outcome.exit_code == 1
    assert outcome.stderr.count("pip is disabled in this local sandbox") == 2


# -------------------------------------------------------------------------- file server


@pytest.fixture
def server():
    files = local_engine.FileServer()
    yield files
    files.stop()


def _get(url, timeout=5.0):
    async def fetch():
        async with httpx.AsyncClient(timeout=timeout) as client:
            return await client.get(url)

    return run(fetch())


def test_file_server_serves_files_and_scripted_failures(server, sandbox):
    sandbox.write_file("/files/data.bin", b"\x00payload")
    url = server.url_for(lambda: sandbox.read_file("/files/data.bin"), name="/files/data.bin")
    assert url.startswith("http://127.0.0.1:") and url.endswith("/data.bin")
    server.respond(status=503, times=1)
    assert _get(url).status_code == 503
    response = _get(url)
    assert (response.status_code, response.content) == (200, b"\x00payload")
    assert _get(server.url_for(lambda: sandbox.read_file("/files/missing"))).status_code == 404
    assert _get(url.replace("/d/", "/d/x")).status_code == 404
    sandbox.kill()
    assert _get(url).status_code == 502
    assert [request.status for request in server.requests] == [503, 200, 404, 404, 502]


def test_a_slow_file_server_trips_the_client_timeout(server):
    url = server.url_for(lambda: b"late")
    server.respond(delay=1.0)
    with pytest.raises(httpx.TimeoutException):
        _get(url, timeout=0.2)
    assert _get(url).content == b"late"
