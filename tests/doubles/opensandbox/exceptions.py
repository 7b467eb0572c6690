"""Exceptions of the OpenSandbox client double."""


class SandboxException(Exception):
    pass


class SandboxReadyTimeoutException(SandboxException):
    pass


class SandboxUnhealthyException(SandboxException):
    pass


class PoolEmptyException(SandboxException):
    pass


class PoolAcquireFailedException(SandboxException):
    pass


class PoolStateStoreUnavailableException(SandboxException):
    pass


class PoolNotRunningException(SandboxException):
    pass
