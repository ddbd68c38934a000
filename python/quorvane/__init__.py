"""quorvane: actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal
from quorvane._log import refresh_logging
from quorvane.irr import irr
from quorvane.vector import accumulate, fill_series, list_clip, list_conditional, list_pow

__version__: str = _internal.__version__

__all__ = [
    "__version__",
    "accumulate",
    "fill_series",
    "irr",
    "list_clip",
    "list_conditional",
    "list_pow",
    "refresh_logging",
]
