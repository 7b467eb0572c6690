"""The process-wide asynchronous transport of the e2b client double.

Like the real client's, the transport is made on first use and stays bound to
the event loop that was running then; used from another loop it fails, until
``AsyncTransportWithLogger.singleton`` is set back to None.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from e2b._double import E2BDouble


class AsyncTransportWithLogger:
    singleton: AsyncTransportWithLogger | None = None

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop

    def __repr__(self) -> str:
        return f"<AsyncTransportWithLogger bound to {self.loop!r}>"


def use_transport(double: E2BDouble) -> AsyncTransportWithLogger:
    """The transport for a call on the running loop, made when there is none."""
    loop = asyncio.get_running_loop()
    transport = AsyncTransportWithLogger.singleton
    if transport is None:
        transport = AsyncTransportWithLogger(loop)
        AsyncTransportWithLogger.singleton = transport
        double.transports_created += 1
    elif transport.loop is not loop and double.strict_transport:
        state = "is closed" if transport.loop.is_closed() else "is not the running loop"
        raise RuntimeError(
            f"Event loop {state}: the e2b transport was made on an earlier event loop "
            "(set AsyncTransportWithLogger.singleton to None between loops)"
        )
    return transport
