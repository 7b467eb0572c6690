"""Exceptions of the e2b client double."""


class SandboxException(Exception):
    """Base of the sandbox-side failures."""


class TimeoutException(SandboxException):
    """A request, a code run or a command ran out of time (not a built-in TimeoutError)."""


class RateLimitException(SandboxException):
    """The service refused the request for now."""


class NotFoundException(SandboxException):
    """The sandbox, the file or the template does not exist."""


class InvalidArgumentException(SandboxException):
    """The service refused an argument."""


class AuthenticationException(SandboxException):
    """The API key was refused."""


class TemplateException(SandboxException):
    """The template cannot be used."""


class BuildException(Exception):
    """A template build failed."""
