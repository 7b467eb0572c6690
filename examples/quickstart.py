"""Quick start: one E2B sandbox from create to terminate.

Creates an `E2BSandbox`, runs Python code and a shell command in it, writes a
file and runs a command through the workspace primitives, downloads the file
and terminates the sandbox, printing what each step did.

It runs against E2B itself when the E2B client package (e2b-code-interpreter)
is installed and E2B_API_KEY is set. Otherwise it runs against the executing
test doubles in tests/doubles, whose sandboxes really run on this machine, and
says so.

    scripts/demo.sh            # sets everything up, then runs this file
"""

from __future__ import annotations

import asyncio
import importlib.util
import os
import sys
from pathlib import Path
from typing import Any

DOUBLES = Path(__file__).resolve().parent.parent / "tests" / "doubles"
WORKSPACE_FILE = "quickstart/hello.txt"


def step(title: str) -> None:
    print(f"\n== {title}")


def show(label: str, text: str) -> None:
    lines = text.rstrip("\n").splitlines() or [""]
    print(f"   {label}: {lines[0]}")
    for line in lines[1:]:
        print(f"   {' ' * len(label)}  {line}")


def choose_backend() -> tuple[str, Any]:
    """The API key to use and, when falling back to the local doubles, the active double."""
    api_key = os.environ.get("E2B_API_KEY")
    if api_key and importlib.util.find_spec("e2b_code_interpreter") is not None:
        print("Running against E2B (E2B_API_KEY is set and the E2B client package is installed).")
        return api_key, None
    reason = "E2B_API_KEY is not set" if not api_key else "the E2B client package is not installed"
    print(f"{reason}: running against the local test doubles in {DOUBLES}.")
    print("Their sandboxes are real processes on this machine, not E2B sandboxes.")
    sys.path.insert(0, str(DOUBLES))
    from e2b._double import E2BDouble, activate

    double = E2BDouble()
    double.mode = "executing"
    activate(double)
    return "local-demo-key", double


def require_success(what: str, result: Any) -> None:
    if result.status.value != "success":
        raise SystemExit(f"{what} did not succeed: {result.status.value}: {result.error}")


async def tour(api_key: str) -> None:
    from halvo_sandbox.code_interpreter import run_workspace_command, write_workspace_file
    from halvo_sandbox.code_interpreter.e2b import E2BSandbox
    from halvo_sandbox.models import WorkspaceFileWriteRequest

    step("Create a sandbox")
    sandbox = await E2BSandbox.create(api_key, sandbox_timeout=300)
    show("sandbox id", str(sandbox.sandbox_id))
    try:
        step("Run Python code (state persists between runs)")
        await sandbox.execute_code("greeting = 'Hello from the sandbox'")
        code = await sandbox.execute_code("import platform\nprint(greeting, 'on Python', platform.python_version())")
        require_success("The code run", code)
        show("status", code.status.value)
        show("stdout", code.stdout)
        show("took", f"{code.duration_ms} ms")

        step("Run a shell command")
        command = await sandbox.execute_command("uname -srm")
        require_success("The command", command)
        show("stdout", command.stdout)

        step(f"Write {WORKSPACE_FILE} through the confined workspace write")
        request = WorkspaceFileWriteRequest(relative_path=WORKSPACE_FILE, data=b"Hello, workspace!\n", max_bytes=4096)
        written = await write_workspace_file(sandbox, request)
        show("wrote", f"{written.bytes_written} bytes to {written.path} in {written.duration_ms} ms")

        step("Run an exact argument vector through the workspace command")
        listed = await run_workspace_command(sandbox, ["cat", WORKSPACE_FILE], timeout=30)
        require_success("The workspace command", listed)
        show("argv", " ".join(listed.argv))
        show("stdout", listed.stdout)
        show("exit code", str(listed.exit_code))

        step(f"Download {WORKSPACE_FILE}")
        content = await sandbox.download_file(WORKSPACE_FILE)
        if content is None:
            raise SystemExit("The download failed.")
        show("content", content.decode())
    finally:
        step("Terminate the sandbox")
        await sandbox.terminate()
        show("terminated", str(sandbox.sandbox is None))


def main() -> None:
    api_key, double = choose_backend()
    try:
        asyncio.run(tour(api_key))
    finally:
        if double is not None:
            from e2b._double import deactivate

            deactivate(double)
            double.close()
    print("\nDone.")


if __name__ == "__main__":
    main()
