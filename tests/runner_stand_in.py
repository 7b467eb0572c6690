"""A stand-in for the in-sandbox primitive runner, for end-to-end tests of the host side.

It keeps the runner's entry point, globals and reply format (keys, order, error
reply) but none of its confinement: paths are joined, not resolved beneath a
directory descriptor, and commands run unconfined. Standard library only, and
it prints nothing, like the runner.
"""

from __future__ import annotations

import base64
import os
import subprocess
import time

_RUNNER_SOURCE = None


def _error(exc):
    return {"ok": False, "status": "error", "error": f"{type(exc).__name__}: {exc}"}


def _components(path):
    parts = path.split("/")
    if path.startswith("/") or any(part in ("", ".", "..") for part in parts):
        raise ValueError(f"invalid workspace-relative path: {path!r}")
    return parts


def _file_write(request):
    started = time.monotonic()
    data = base64.b64decode(request["data_b64"], validate=True)
    if len(data) > request["max_bytes"]:
        raise ValueError(f"data exceeds configured write limit of {request['max_bytes']} bytes")
    parts = _components(request["path"])
    target = os.path.join(request["workspace_root"], *parts)
    existed = os.path.exists(target)
    if existed and not request["overwrite"]:
        raise FileExistsError(f"destination exists: {'/'.join(parts)}")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as handle:
        handle.write(data)
    return {
        "ok": True,
        "status": "success",
        "path": "/".join(parts),
        "bytes_written": len(data),
        "overwritten": existed,
        "duration_ms": int((time.monotonic() - started) * 1000),
        "error": "",
    }


def _command(request):
    started = time.monotonic()
    limit = request["max_output_bytes"]
    env = {name: os.environ[name] for name in request["env_allowlist"] if name in os.environ}
    env.update(request["env"])
    cwd = os.path.join(request["workspace_root"], *request["cwd_components"])
    timeout = request["timeout"] if request["timeout"] > 0 else None
    try:
        done = subprocess.run(request["argv"], cwd=cwd, env=env, capture_output=True, timeout=timeout)
        code, out, err, timed_out = done.returncode, done.stdout, done.stderr, False
    except subprocess.TimeoutExpired as expired:
        code, out, err, timed_out = -9, expired.stdout or b"", expired.stderr or b"", True
    if timed_out:
        status, error = "timeout", f"command exceeded timeout of {request['timeout']} seconds"
    elif code == 0:
        status, error = "success", ""
    else:
        status, error = "error", f"command exited with code {code}"
    return {
        "ok": status == "success",
        "status": status,
        "exit_code": code,
        "stdout_b64": base64.b64encode(out[:limit]).decode("ascii"),
        "stderr_b64": base64.b64encode(err[:limit]).decode("ascii"),
        "stdout_byte_count": len(out),
        "stderr_byte_count": len(err),
        "stdout_captured_byte_count": len(out[:limit]),
        "stderr_captured_byte_count": len(err[:limit]),
        "stdout_truncated": len(out) > limit,
        "stderr_truncated": len(err) > limit,
        "stdout_byte_count_complete": True,
        "stderr_byte_count_complete": True,
        "timed_out": timed_out,
        "cwd": cwd,
        "duration_ms": int((time.monotonic() - started) * 1000),
        "error": error,
    }


def run_primitive(request):
    try:
        if request.get("version") != 1:
            raise ValueError(f"unsupported primitive protocol version: {request.get('version')}")
        operation = request.get("operation")
        if operation == "file_write":
            return _file_write(request)
        if operation == "command":
            return _command(request)
        raise ValueError(f"unsupported primitive operation: {operation}")
    except Exception as exc:
        return _error(exc)
