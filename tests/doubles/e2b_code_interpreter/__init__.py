"""Test double of the e2b_code_interpreter package (see ``e2b._double``)."""

from e2b_code_interpreter.code_interpreter_async import AsyncSandbox
from e2b_code_interpreter.models import Execution, ExecutionError, Logs, OutputMessage, Result

__all__ = ["AsyncSandbox", "Execution", "ExecutionError", "Logs", "OutputMessage", "Result"]
