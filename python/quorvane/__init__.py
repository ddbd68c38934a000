"""quorvane: actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal
from quorvane._log import refresh_logging
from quorvane.irr import irr

__version__: str = _internal.__version__

__all__ = [
    "__version__",
    "irr",
    "refresh_logging",
]
