"""Host-side cost of one workspace write: request, bootstrap script, reply parsing.

Prints, per payload size, the library's time next to a plain-Python baseline that
does the same essential work (base64 and JSON of the payload, the runner source
in base64, the script text, json.loads and base64 decoding of a reply), and their
ratio. Run: .venv/bin/python bench/bench_primitive_requests.py
"""

import base64
import importlib.resources
import json
import time

import halvo_sandbox.primitives as primitives
from halvo_sandbox.models import WorkspaceFileWriteResult

SIZES = [1024, 1024 * 1024, 16 * 1024 * 1024]


def library(data):
    request = primitives.build_file_write_payload("a/b.bin", data, max_bytes=len(data), overwrite=True,
                                                  workspace_root=None)
    script = primitives.runner_bootstrap(request)
    reply = {"ok": True, "bytes_written": len(data), "overwritten": False, "duration_ms": 1}
    primitives.parse_write_response("a/b.bin", reply)
    return len(script)


def baseline(data):
    request = {"data_b64": base64.b64encode(data).decode("ascii"), "max_bytes": len(data), "operation": "file_write",
               "overwrite": True, "path": "a/b.bin", "workspace_root": None, "version": 1}
    source = importlib.resources.files("halvo_sandbox").joinpath("primitive_runner.py").read_text(encoding="utf-8")
    encoded = base64.b64encode(source.encode("utf-8")).decode("ascii")
    script = f"import base64\n_source = base64.b64decode({encoded!r})\n_request = json.loads({json.dumps(request)!r})\n"
    reply = {"ok": True, "bytes_written": len(data), "overwritten": False, "duration_ms": 1}
    WorkspaceFileWriteResult(bytes_written=int(reply["bytes_written"]), duration_ms=reply["duration_ms"],
                             overwritten=bool(reply["overwritten"]), path="a/b.bin")
    return len(script)


def best_of(func, data, rounds):
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        func(data)
        best = min(best, time.perf_counter() - started)
    return best


def main():
    print(f"{'payload':>10} {'library ms':>11} {'baseline ms':>12} {'ratio':>6}")
    for size in SIZES:
        data = bytes(range(256)) * (size // 256)
        rounds = 200 if size <= 1024 else 10
        ours, theirs = best_of(library, data, rounds), best_of(baseline, data, rounds)
        print(f"{size:>10} {ours * 1000:>11.3f} {theirs * 1000:>12.3f} {ours / theirs:>6.2f}")


if __name__ == "__main__":
    main()
