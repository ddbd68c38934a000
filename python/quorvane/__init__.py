"""quorvane: actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal, tables
from quorvane._log import refresh_logging
from quorvane.irr import irr
from quorvane.tables import Table, lookup

__version__: str = _internal.__version__

__all__ = [
    "Table",
    "__version__",
    "irr",
    "lookup",
    "refresh_logging",
    "tables",
]
