"""
Control of the native core's log records, which go to Python's `logging`.

The core logs under "quorvane_core_lib.<module>" (the core itself) and
"quorvane_core_python.<module>" (its Python bindings), the Python package
under "quorvane.<module>". Each top logger has a `logging.NullHandler`, as a
library's loggers should: without a handler configured by the application,
Python's last-resort handler would print every warning and error to stderr,
and an error the package also raises as an exception would show twice.
Records still reach the handlers an application configures.
"""

from __future__ import annotations

import logging

__all__ = ["refresh_logging"]

#: The top loggers of the package and of the native core.
TOP_LOGGERS = ("quorvane", "quorvane_core_lib", "quorvane_core_python")


def _install_null_handlers() -> None:
    for name in TOP_LOGGERS:
        logger = logging.getLogger(name)
        if not any(isinstance(h, logging.NullHandler) for h in logger.handlers):
            logger.addHandler(logging.NullHandler())


_install_null_handlers()


def refresh_logging() -> None:
    """
    Make the native core re-read the levels of its loggers.

    The core caches each logger's level, so that a record no level admits costs
    nothing. The cache follows every change made through `logging` itself
    (``Logger.setLevel``, ``logging.disable``, ``logging.config``); call this
    after changing levels behind its back, e.g. by assigning ``Logger.level``.

    Examples
    --------
    >>> import logging
    >>> import quorvane
    >>> logger = logging.getLogger("quorvane_core_python")
    >>> before = logger.level
    >>> logger.level = logging.DEBUG
    >>> quorvane.refresh_logging()
    >>> logger.level = before
    >>> quorvane.refresh_logging()
    """
    # setLevel clears every logger's level cache, and the core watches that.
    root = logging.getLogger()
    root.setLevel(root.level)
