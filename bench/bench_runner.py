"""Benchmarks of the in-sandbox primitive runner, each against a baseline measured in the same run.

Run from the repository root with any CPython 3.9 or later (the project's own is 3.13):

    python bench/bench_runner.py [--rounds N] [--gib G]

It loads src/halvo_sandbox/primitive_runner.py the way the host's bootstrap script
does (a fresh namespace named "halvo_sandbox_primitive_runner", `_RUNNER_SOURCE`
set) and prints, with their goals:

1. command: `run_primitive` running /bin/true, against starting
   `sys.executable -I -S -c pass` once in a subprocess (goal: at most 1.5 times);
2. write: a 1 MiB file write through `run_primitive`, against the same baseline
   (goal: at most 1.5 times);
3. flood: a command writing 1 GiB to standard output under the default 1 MiB cap;
   the runner's peak memory growth (goal: at most 16 MiB) and its time against
   reading the same stream from a plain subprocess pipe (goal: at most 2 times).
   This one runs in a child interpreter of its own, so that the peak resident
   size it reports belongs to the runner alone.

Times are medians over interleaved rounds, so that drift of the machine affects
the runner and its baseline alike. The figures are printed, never asserted.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNNER_PATH = Path(__file__).resolve().parent.parent / "src" / "halvo_sandbox" / "primitive_runner.py"
MIB = 1024 * 1024


def load_runner() -> dict:
    """Execute the runner source as the bootstrap script does and return its namespace."""
    source = RUNNER_PATH.read_text(encoding="utf-8")
    namespace = {"__name__": "halvo_sandbox_primitive_runner", "__file__": "halvo_sandbox_primitive_runner.py"}
    exec(compile(source, "halvo_sandbox_primitive_runner.py", "exec"), namespace)
    namespace["_RUNNER_SOURCE"] = source
    return namespace


def timed(action) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def checked(reply: dict) -> dict:
    if not reply.get("ok"):
        raise SystemExit(f"runner failed: {reply}")
    return reply


def bench_round_trips(rounds: int) -> None:
    runner = load_runner()
    run_primitive = runner["run_primitive"]
    workspace = tempfile.mkdtemp(prefix="halvo-bench-")
    payload = base64.b64encode(os.urandom(MIB)).decode("ascii")
    command = {
        "argv": ["/bin/true"],
        "cwd_components": [],
        "env": {},
        "env_allowlist": [],
        "max_output_bytes": MIB,
        "operation": "command",
        "timeout": 30.0,
        "workspace_root": workspace,
        "version": 1,
    }
    write = {
        "data_b64": payload,
        "max_bytes": 16 * MIB,
        "operation": "file_write",
        "overwrite": True,
        "path": "bench/data.bin",
        "workspace_root": workspace,
        "version": 1,
    }
    baseline_argv = [sys.executable, "-I", "-S", "-c", "pass"]
    # One warm-up of each, so that first-touch costs (page cache, pyc) are not counted.
    subprocess.run(baseline_argv, check=True)
    checked(run_primitive(command))
    checked(run_primitive(write))

    baseline, commands, writes = [], [], []
    for _ in range(rounds):
        baseline.append(timed(lambda: subprocess.run(baseline_argv, check=True)))
        commands.append(timed(lambda: checked(run_primitive(command))))
        writes.append(timed(lambda: checked(run_primitive(write))))
    base = statistics.median(baseline)
    command_time = statistics.median(commands)
    write_time = statistics.median(writes)
    print(f"interpreter: {sys.executable} ({sys.version.split()[0]}), {rounds} rounds")
    print(f"baseline  {sys.executable} -I -S -c pass: {base * 1000:8.2f} ms")
    print(f"command   /bin/true via run_primitive: {command_time * 1000:8.2f} ms  ratio {command_time / base:5.2f}  (goal <= 1.5)")
    print(f"write     1 MiB via run_primitive:     {write_time * 1000:8.2f} ms  ratio {write_time / base:5.2f}  (goal <= 1.5)")


FLOOD_CHILD = r"""
import json, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from bench_runner import load_runner
size = int(sys.argv[2])
workspace = sys.argv[3]
runner = load_runner()
producer = ["head", "-c", str(size), "/dev/zero"]

started = time.perf_counter()
pipe = subprocess.Popen(producer, stdout=subprocess.PIPE, bufsize=0)
total = 0
while True:
    chunk = pipe.stdout.read(65536)
    if not chunk:
        break
    total += len(chunk)
pipe.wait()
plain = time.perf_counter() - started

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no " + field + " in /proc/self/status")

# Reset the peak resident size, so that the peak read afterwards is the run's own.
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
before = status_kib("VmRSS")
started = time.perf_counter()
reply = runner["run_primitive"]({
    "argv": producer, "cwd_components": [], "env": {}, "env_allowlist": ["PATH"],
    "max_output_bytes": 1048576, "operation": "command", "timeout": 600.0,
    "workspace_root": workspace, "version": 1,
})
elapsed = time.perf_counter() - started
after = status_kib("VmHWM")
print(json.dumps({"plain": plain, "runner": elapsed, "growth_kib": after - before, "total": total,
                  "observed": reply.get("stdout_byte_count"), "status": reply.get("status")}))
"""


def bench_flood(gib: float) -> None:
    size = int(gib * 1024 * MIB)
    workspace = tempfile.mkdtemp(prefix="halvo-bench-")
    result = subprocess.run(
        [sys.executable, "-c", FLOOD_CHILD, str(Path(__file__).resolve().parent), str(size), workspace],
        check=True,
        capture_output=True,
        text=True,
    )
    figures = json.loads(result.stdout)
    if figures["status"] != "success" or figures["observed"] != size or figures["total"] != size:
        raise SystemExit(f"flood run failed: {figures}")
    ratio = figures["runner"] / figures["plain"]
    print(f"flood     {gib:g} GiB on stdout, 1 MiB cap: plain pipe {figures['plain']:6.2f} s, "
          f"runner {figures['runner']:6.2f} s  ratio {ratio:5.2f}  (goal <= 2)")
    print(f"flood     runner peak memory growth: {figures['growth_kib'] / 1024:6.2f} MiB  (goal <= 16)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30, help="interleaved rounds of the round-trip benchmarks")
    parser.add_argument("--gib", type=float, default=1.0, help="GiB the flood command writes")
    arguments = parser.parse_args()
    bench_round_trips(arguments.rounds)
    bench_flood(arguments.gib)


if __name__ == "__main__":
    main()
