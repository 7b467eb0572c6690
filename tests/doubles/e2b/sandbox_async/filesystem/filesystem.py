"""The filesystem of a sandbox of the e2b client double."""

from __future__ import annotations

import posixpath
from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from e2b._script import PROCEED, bind, positive
from e2b.exceptions import InvalidArgumentException

if TYPE_CHECKING:
    from e2b.sandbox_async.main import AsyncSandbox


@dataclass(frozen=True)
class WriteInfo:
    name: str
    path: str
    type: str = "file"


@dataclass(frozen=True)
class EntryInfo:
    name: str
    path: str
    type: str


def _read_shape(path, format="text", user=None, request_timeout=None):
    pass


def _write_shape(path, data, user=None, request_timeout=None):
    pass


def _path_shape(path, user=None, request_timeout=None):
    pass


def _list_shape(path, depth=1, user=None, request_timeout=None):
    pass


def _as_bytes(data: Any) -> bytes:
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    if hasattr(data, "read"):
        return _as_bytes(data.read())
    raise InvalidArgumentException(f"cannot write data of type {type(data).__name__}")


async def _stream(data: bytes) -> AsyncIterator[bytes]:
    yield data


class Filesystem:
    def __init__(self, sandbox: AsyncSandbox) -> None:
        self._sandbox = sandbox

    async def _begin(self, op: str, shape: Any, args: tuple, kwargs: dict) -> tuple[Any, dict]:
        sandbox = self._sandbox
        call = sandbox._double.script.record(op, args, kwargs, sandbox.sandbox_id)
        options = bind(shape, args, kwargs)
        value = await sandbox._double.script.enact_async(call, limit=positive(options["request_timeout"]))
        return value, options

    async def read(self, *args: Any, **kwargs: Any) -> str | bytearray | AsyncIterator[bytes]:
        """A file's content: text (``format="text"``, the default), a bytearray
        (``"bytes"``), or an async iterator of chunks (``"stream"``)."""
        value, options = await self._begin("files.read", _read_shape, args, kwargs)
        if value is not PROCEED:
            return value
        data = self._sandbox._backend.read(options["path"])
        fmt = options["format"]
        if fmt == "text":
            return data.decode("utf-8", "replace")
        if fmt == "bytes":
            return bytearray(data)
        if fmt == "stream":
            return _stream(data)
        raise InvalidArgumentException(f"unknown read format {fmt!r}")

    async def write(self, *args: Any, **kwargs: Any) -> WriteInfo:
        """Store data (str, bytes or a readable object), creating directories."""
        value, options = await self._begin("files.write", _write_shape, args, kwargs)
        if value is not PROCEED:
            return value
        path = self._sandbox._backend.write(options["path"], _as_bytes(options["data"]))
        return WriteInfo(name=posixpath.basename(path), path=path)

    async def exists(self, *args: Any, **kwargs: Any) -> bool:
        value, options = await self._begin("files.exists", _path_shape, args, kwargs)
        return self._sandbox._backend.exists(options["path"]) if value is PROCEED else value

    async def remove(self, *args: Any, **kwargs: Any) -> None:
        value, options = await self._begin("files.remove", _path_shape, args, kwargs)
        if value is PROCEED:
            self._sandbox._backend.remove(options["path"])

    async def list(self, *args: Any, **kwargs: Any) -> list[EntryInfo]:
        """The entries directly inside a directory (``depth`` is accepted, not used)."""
        value, options = await self._begin("files.list", _list_shape, args, kwargs)
        if value is not PROCEED:
            return value
        return [EntryInfo(posixpath.basename(path), path, kind) for path, kind in self._sandbox._backend.list(options["path"])]
