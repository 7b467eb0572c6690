"""Test double of the e2b client package.

It records every call and does what the test scripted (``e2b._double``); with
nothing scripted, sandboxes either only record (fast, no processes) or really
execute on this machine through ``local_engine``.
"""

from e2b.exceptions import (
    AuthenticationException,
    BuildException,
    InvalidArgumentException,
    NotFoundException,
    RateLimitException,
    SandboxException,
    TemplateException,
    TimeoutException,
)
from e2b.sandbox_async.commands.command import CommandExitException, CommandResult
from e2b.sandbox_async.main import AsyncSandbox
from e2b.template import (
    BuildInfo,
    LogEntry,
    ReadyCmd,
    Template,
    TemplateBuilder,
    default_build_logger,
    wait_for_port,
)

__all__ = [
    "AsyncSandbox",
    "AuthenticationException",
    "BuildException",
    "BuildInfo",
    "CommandExitException",
    "CommandResult",
    "InvalidArgumentException",
    "LogEntry",
    "NotFoundException",
    "RateLimitException",
    "ReadyCmd",
    "SandboxException",
    "Template",
    "TemplateBuilder",
    "TemplateException",
    "TimeoutException",
    "default_build_logger",
    "wait_for_port",
]
