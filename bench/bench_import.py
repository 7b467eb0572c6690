"""Import cost of the package root.

Each statement runs in fresh interpreters (median of ROUNDS, interleaved so
machine noise hits every side alike). Two baselines:

- `import asyncio, logging, pydantic`: what the root must load anyway (goal:
  at most 1.10 times). pydantic 2 imports lazily, so this baseline builds no
  model at all, while the root builds its five record models.
- the same baseline plus the root's modules written in plain Python (records,
  errors, constants, the base class): what the native package replaces.

Run: .venv/bin/python bench/bench_import.py
"""

import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 21

PLAIN_PYTHON_ROOT = '''
import asyncio, contextlib, logging
from abc import ABC, abstractmethod
from collections.abc import Callable, Coroutine
from enum import Enum, StrEnum
from typing import Any
from pydantic import BaseModel, ConfigDict, PositiveInt
from morlo_core.logging import LoggerManager

logger = LoggerManager().get_logger(__name__)

class Stage(StrEnum):
    SNAPSHOT_RESOLVE = "snapshot_resolve"; CREATE = "create"; GET_INFO = "get_info"
    EXECD_PROBE = "execd_probe"; JUPYTER_PROBE = "jupyter_probe"; INTERPRETER_INIT = "interpreter_init"
    SESSION_START = "session_start"; PROCESS_START = "process_start"; TEMPLATE_BUILD = "template_build"
    PACKAGE_INSTALL = "package_install"; EXECUTION = "execution"; TERMINATE = "terminate"
    DOWNLOAD = "download"; NOT_INITIALIZED = "not_initialized"

class CodeInterpreterError(RuntimeError):
    def __init__(self, message: str, *, stage: Stage, classifier=None) -> None:
        super().__init__(message); self.stage = stage; self._classifier = classifier
class SandboxStartError(CodeInterpreterError): pass
class SandboxExecutionError(CodeInterpreterError): pass
class SandboxTerminateError(CodeInterpreterError): pass
class TemplateBuildError(CodeInterpreterError): pass
class SandboxNotInitializedError(CodeInterpreterError): pass

class BaseSandbox(ABC):
    def __init__(self, **kwargs: Any) -> None: super().__init__()
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool: return isinstance(exc, (TimeoutError, ConnectionError))
    @staticmethod
    async def _shielded_rollback(teardown: Coroutine[Any, Any, None], *, timeout: float = 10) -> None: pass
    @abstractmethod
    async def terminate(self, *, timeout: float = 10) -> None: raise NotImplementedError
    @abstractmethod
    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None: raise NotImplementedError

class ExecutionStatus(Enum):
    SUCCESS = "success"; ERROR = "error"; TIMEOUT = "timeout"
class SandboxFile(BaseModel):
    filename: str
    data: bytes
class ExecutionResult(BaseModel):
    status: ExecutionStatus
    code: str = ""; stdout: str = ""; stderr: str = ""; text: str = ""; error: str = ""
    exit_code: int = 0
    duration_ms: int | None = None
class WorkspaceFileWriteRequest(BaseModel):
    model_config = ConfigDict(frozen=True)
    data: bytes; max_bytes: PositiveInt; overwrite: bool = False; relative_path: str
class WorkspaceFileWriteResult(BaseModel):
    model_config = ConfigDict(frozen=True)
    bytes_written: int; duration_ms: int | None = None; overwritten: bool; path: str
class CommandResult(BaseModel):
    model_config = ConfigDict(frozen=True)
    argv: tuple[str, ...]; duration_ms: int | None = None; error: str = ""; exit_code: int | None = None
    status: ExecutionStatus; stderr: str = ""; stderr_byte_count: int; stderr_captured_byte_count: int
    stderr_truncated: bool; stderr_byte_count_complete: bool = True; stdout: str = ""
    stdout_byte_count: int; stdout_captured_byte_count: int; stdout_truncated: bool
    stdout_byte_count_complete: bool = True; timed_out: bool = False
'''


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        pathlib.Path(tmp, "plain_root.py").write_text(PLAIN_PYTHON_ROOT)
        statements = {
            "baseline": "import asyncio, logging, pydantic",
            "plain Python root": f"import sys; sys.path.insert(0, {tmp!r}); import plain_root",
            "halvo_sandbox": "import halvo_sandbox",
        }
        samples = {name: [] for name in statements}
        for _ in range(ROUNDS):
            for name, statement in statements.items():
                start = time.perf_counter()
                subprocess.run([sys.executable, "-c", statement], check=True)
                samples[name].append(time.perf_counter() - start)
    median = {name: statistics.median(values) for name, values in samples.items()}
    for name, value in median.items():
        print(f"{name:18} {value * 1000:7.1f} ms   ({statements[name][:60]})")
    print(f"ratio to baseline:          {median['halvo_sandbox'] / median['baseline']:.3f} (goal <= 1.10)")
    print(f"ratio to plain Python root: {median['halvo_sandbox'] / median['plain Python root']:.3f}")


if __name__ == "__main__":
    main()
