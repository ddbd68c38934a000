"""Control of the native core's log records, which go to Python's `logging`."""

from __future__ import annotations

import logging

__all__ = ["refresh_logging"]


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
