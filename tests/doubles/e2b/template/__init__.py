"""Template definitions, readiness checks and build logs of the e2b double."""

from e2b.template.logger import BuildLogger, LogEntry, default_build_logger
from e2b.template.main import BuildInfo, BuildRecord, Step, Template, TemplateBuilder
from e2b.template.readycmd import ReadyCmd, wait_for_port

__all__ = [
    "BuildInfo",
    "BuildLogger",
    "BuildRecord",
    "LogEntry",
    "ReadyCmd",
    "Step",
    "Template",
    "TemplateBuilder",
    "default_build_logger",
    "wait_for_port",
]
