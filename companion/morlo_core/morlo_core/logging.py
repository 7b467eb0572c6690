"""Logger source of the companion library.

``LoggerManager().get_logger(name)`` hands out standard :mod:`logging` loggers,
so records carry the ``extra`` keys as attributes (``record.error_code``) and
tests can capture them with pytest's ``caplog``.
"""

import logging as _logging

__all__ = ["LoggerManager"]


class LoggerManager:
    """Source of named loggers; one instance per importing module is fine."""

    def get_logger(self, name: str) -> _logging.Logger:
        return _logging.getLogger(name)
