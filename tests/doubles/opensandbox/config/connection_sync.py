"""Synchronous connection settings of the OpenSandbox client double."""

from __future__ import annotations

import dataclasses
import datetime


@dataclasses.dataclass
class ConnectionConfigSync:
    domain: str | None = None
    protocol: str = "http"
    api_key: str | None = None
    request_timeout: datetime.timedelta | None = None
    use_server_proxy: bool = False
