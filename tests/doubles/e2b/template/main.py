"""Template definitions and the (synchronous) template service of the e2b double.

A definition is immutable: each recipe call returns a new :class:`TemplateBuilder`
holding one more :class:`Step`, so code that drops a returned definition drops
its step, as it would with the real client.  ``Template.build`` records the
definition's steps (``E2BDouble.builds``) and gives the alias a tag;
``Template.exists`` and ``Template.get_tags`` answer from those aliases.
"""

from __future__ import annotations

import secrets
from dataclasses import dataclass, field
from typing import Any

from e2b._script import PROCEED, bind
from e2b.exceptions import BuildException, InvalidArgumentException, NotFoundException
from e2b.template.logger import LogEntry

DEFAULT_TAG = "default"


@dataclass(frozen=True)
class Step:
    """One recipe call: its name and the arguments exactly as passed."""

    name: str
    args: tuple
    kwargs: dict = field(default_factory=dict)


@dataclass(frozen=True)
class BuildInfo:
    alias: str
    template_id: str
    build_id: str


@dataclass(frozen=True)
class BuildRecord:
    """A build the service accepted: the alias, the recipe and the other options."""

    alias: str
    steps: tuple[Step, ...]
    options: dict


def _current() -> Any:
    from e2b._double import current

    return current()


def _recipe_call(op: str, name: str, shape: Any, args: tuple, kwargs: dict, steps: tuple[Step, ...]) -> Any:
    double = _current()
    call = double.script.record(op, args, kwargs)
    bind(shape, args, kwargs)
    value = double.script.enact_sync(call)
    if value is not PROCEED:
        return value
    return TemplateBuilder(steps + (Step(name, tuple(args), dict(kwargs)),))


def _run_cmd_shape(command, user=None):
    pass


def _set_start_cmd_shape(start_cmd, ready_cmd):
    pass


def _from_image_shape(image, username=None, password=None):
    pass


def _from_aws_shape(image, access_key_id, secret_access_key, region):
    pass


def _from_gcp_shape(image, service_account_json):
    pass


def _from_dockerfile_shape(dockerfile_content_or_path):
    pass


def _from_template_shape(template):
    pass


def _build_shape(template, alias, cpu_count=2, memory_mb=1024, skip_cache=False, on_build_logs=None,
                 api_key=None, domain=None):
    pass


def _alias_shape(alias, api_key=None, domain=None):
    pass


class TemplateBuilder:
    """A template definition: a base source followed by recipe steps."""

    def __init__(self, steps: tuple[Step, ...] = ()) -> None:
        self._steps = tuple(steps)

    @property
    def steps(self) -> tuple[Step, ...]:
        return self._steps

    def __repr__(self) -> str:
        return f"TemplateBuilder({', '.join(step.name for step in self._steps)})"

    def run_cmd(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("TemplateBuilder.run_cmd", "run_cmd", _run_cmd_shape, args, kwargs, self._steps)

    def set_start_cmd(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("TemplateBuilder.set_start_cmd", "set_start_cmd", _set_start_cmd_shape, args, kwargs, self._steps)


class Template:
    """Entry to template definitions (``Template().from_image(...)``) and to the
    template service (``Template.build``, ``exists``, ``get_tags``)."""

    def __init__(self, file_context_path: str | None = None, ignore_file_paths: list[str] | None = None) -> None:
        self.file_context_path = file_context_path
        self.ignore_file_paths = ignore_file_paths

    def from_image(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("Template.from_image", "from_image", _from_image_shape, args, kwargs, ())

    def from_aws_registry(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("Template.from_aws_registry", "from_aws_registry", _from_aws_shape, args, kwargs, ())

    def from_gcp_registry(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("Template.from_gcp_registry", "from_gcp_registry", _from_gcp_shape, args, kwargs, ())

    def from_dockerfile(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("Template.from_dockerfile", "from_dockerfile", _from_dockerfile_shape, args, kwargs, ())

    def from_template(self, *args: Any, **kwargs: Any) -> TemplateBuilder:
        return _recipe_call("Template.from_template", "from_template", _from_template_shape, args, kwargs, ())

    @staticmethod
    def build(*args: Any, **kwargs: Any) -> BuildInfo:
        """Build a definition under an alias; returns once the build succeeded."""
        double = _current()
        call = double.script.record("Template.build", args, kwargs)
        options = bind(_build_shape, args, kwargs)
        value = double.script.enact_sync(call)
        if value is not PROCEED:
            return value
        definition, alias = options["template"], options["alias"]
        if not isinstance(alias, str) or not alias:
            raise InvalidArgumentException(f"alias must be a non-empty string, got {alias!r}")
        if not isinstance(definition, TemplateBuilder) or not definition.steps:
            raise BuildException("the template definition has no base (from_image, from_dockerfile, ...)")
        log = options["on_build_logs"]
        if log is not None:
            log(LogEntry(f"Building template {alias}"))
            for number, step in enumerate(definition.steps, 1):
                log(LogEntry(f"Step {number}/{len(definition.steps)}: {step.name}"))
            log(LogEntry(f"Template {alias} built"))
        others = {key: value for key, value in options.items() if key not in ("template", "alias")}
        with double.lock:
            double.builds.append(BuildRecord(alias, definition.steps, others))
            tags = double.aliases.setdefault(alias, [])
            if DEFAULT_TAG not in tags:
                tags.append(DEFAULT_TAG)
        return BuildInfo(alias=alias, template_id=f"tpl-{secrets.token_hex(6)}", build_id=secrets.token_hex(8))

    @staticmethod
    def exists(*args: Any, **kwargs: Any) -> bool:
        double = _current()
        call = double.script.record("Template.exists", args, kwargs)
        options = bind(_alias_shape, args, kwargs)
        value = double.script.enact_sync(call)
        if value is not PROCEED:
            return value
        with double.lock:
            return options["alias"] in double.aliases

    @staticmethod
    def get_tags(*args: Any, **kwargs: Any) -> list[str]:
        double = _current()
        call = double.script.record("Template.get_tags", args, kwargs)
        options = bind(_alias_shape, args, kwargs)
        value = double.script.enact_sync(call)
        if value is not PROCEED:
            return value
        with double.lock:
            if options["alias"] not in double.aliases:
                raise NotFoundException(f"template alias {options['alias']!r} not found")
            return list(double.aliases[options["alias"]])
