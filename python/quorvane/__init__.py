"""quorvane: actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal
from quorvane._log import refresh_logging
from quorvane.curves import Curve, curve_eval
from quorvane.irr import irr

__version__: str = _internal.__version__

__all__ = [
    "Curve",
    "__version__",
    "curve_eval",
    "irr",
    "refresh_logging",
]
