"""The asynchronous sandbox handle of the e2b client double."""

from __future__ import annotations

import numbers
import types
from typing import Any

from e2b._script import PROCEED, bind, positive
from e2b.api.client_async import use_transport
from e2b.exceptions import InvalidArgumentException
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem

DEFAULT_LIFETIME = 300


def _create_shape(template=None, timeout=None, metadata=None, envs=None, api_key=None, domain=None,
                  debug=None, request_timeout=None, secure=True, **opts):
    pass


def _kill_shape(request_timeout=None):
    pass


def _set_timeout_shape(timeout, request_timeout=None):
    pass


def _download_url_shape(path, user=None, use_signature_expiration=None):
    pass


def _lifetime(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or value <= 0:
        raise InvalidArgumentException(f"timeout must be a positive number of seconds, got {value!r}")
    return float(value)


class _Switchable:
    """A method that a handle has in the double's chosen form: awaitable
    ("async"), plain ("sync"), or not at all ("absent")."""

    def __init__(self, setting: str, async_form: Any, sync_form: Any) -> None:
        self._setting = setting
        self._forms = {"async": async_form, "sync": sync_form}

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name

    def __get__(self, handle: Any, owner: type | None = None) -> Any:
        if handle is None:
            return self
        mode = getattr(handle._double, self._setting)
        if mode == "absent":
            raise AttributeError(f"{type(handle).__name__!r} object has no attribute {self._name!r}")
        return types.MethodType(self._forms[mode], handle)


class AsyncSandbox:
    """A sandbox handle; made by :meth:`create`, never by calling the class."""

    default_template = "base"

    def __init__(self, *, sandbox_id: str, template: str, backend: Any, double: Any) -> None:
        self.sandbox_id = sandbox_id
        self.template = template
        self._backend = backend
        self._double = double
        self.files = Filesystem(self)
        self.commands = Commands(self)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.sandbox_id} {'alive' if self._backend.alive else 'dead'}>"

    @classmethod
    async def create(cls, *args: Any, **kwargs: Any) -> AsyncSandbox:
        """Start a sandbox; ``timeout`` is its lifetime in seconds (default 300)."""
        from e2b._double import current

        double = current()
        call = double.script.record("create", args, kwargs)
        options = bind(_create_shape, args, kwargs)
        use_transport(double)
        value = await double.script.enact_async(call, limit=positive(options["request_timeout"]))
        if value is not PROCEED:
            return value
        lifetime = DEFAULT_LIFETIME if options["timeout"] is None else _lifetime(options["timeout"])
        return double._start_sandbox(cls, options["template"] or cls.default_template, lifetime, options["envs"])

    async def kill(self, *args: Any, **kwargs: Any) -> bool:
        """Kill the sandbox: True when it was running."""
        call = self._double.script.record("kill", args, kwargs, self.sandbox_id)
        options = bind(_kill_shape, args, kwargs)
        use_transport(self._double)
        value = await self._double.script.enact_async(call, limit=positive(options["request_timeout"]))
        return self._backend.kill() if value is PROCEED else value

    async def is_running(self, *args: Any, **kwargs: Any) -> bool:
        call = self._double.script.record("is_running", args, kwargs, self.sandbox_id)
        options = bind(_kill_shape, args, kwargs)
        use_transport(self._double)
        value = await self._double.script.enact_async(call, limit=positive(options["request_timeout"]))
        return self._backend.alive if value is PROCEED else value

    # -- lease renewal

    def _renew(self, value: Any, options: dict) -> Any:
        if value is not PROCEED:
            return value
        self._backend.check_alive()
        self._backend.set_lifetime(_lifetime(options["timeout"]))
        return None

    async def _set_timeout_async(self, *args: Any, **kwargs: Any) -> None:
        call = self._double.script.record("set_timeout", args, kwargs, self.sandbox_id)
        options = bind(_set_timeout_shape, args, kwargs)
        use_transport(self._double)
        value = await self._double.script.enact_async(call, limit=positive(options["request_timeout"]))
        return self._renew(value, options)

    def _set_timeout_sync(self, *args: Any, **kwargs: Any) -> None:
        call = self._double.script.record("set_timeout", args, kwargs, self.sandbox_id)
        options = bind(_set_timeout_shape, args, kwargs)
        value = self._double.script.enact_sync(call, limit=positive(options["request_timeout"]))
        return self._renew(value, options)

    set_timeout = _Switchable("set_timeout_mode", _set_timeout_async, _set_timeout_sync)

    # -- signed download links

    def _url(self, value: Any, options: dict) -> Any:
        if value is not PROCEED:
            return value
        self._backend.check_alive()
        path = options["path"]
        return self._double.file_server.url_for(self._backend.reader(path), name=path)

    async def _download_url_async(self, *args: Any, **kwargs: Any) -> str:
        call = self._double.script.record("download_url", args, kwargs, self.sandbox_id)
        options = bind(_download_url_shape, args, kwargs)
        return self._url(await self._double.script.enact_async(call), options)

    def _download_url_sync(self, *args: Any, **kwargs: Any) -> str:
        call = self._double.script.record("download_url", args, kwargs, self.sandbox_id)
        options = bind(_download_url_shape, args, kwargs)
        return self._url(self._double.script.enact_sync(call), options)

    download_url = _Switchable("download_url_mode", _download_url_async, _download_url_sync)
