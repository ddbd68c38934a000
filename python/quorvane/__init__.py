"""quorvane: actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal, projection, tables
from quorvane._log import refresh_logging
from quorvane.batches import run
from quorvane.curves import Curve, curve_eval
from quorvane.finance import irr, npv, pv, xirr, xnpv, yearfrac
from quorvane.projection import Projection
from quorvane.rollforward import Rollforward, StateRef
from quorvane.tables import SelectUltimateTable, Table, lookup
from quorvane.vectors import (
    accumulate,
    annual_rate,
    fill_series,
    list_clip,
    list_conditional,
    list_pow,
    list_shift,
    monthly_rate,
    sum_by_period,
    survival,
)

__version__: str = _internal.__version__

__all__ = [
    "Curve",
    "Projection",
    "Rollforward",
    "SelectUltimateTable",
    "StateRef",
    "Table",
    "__version__",
    "accumulate",
    "annual_rate",
    "curve_eval",
    "fill_series",
    "irr",
    "list_clip",
    "list_conditional",
    "list_pow",
    "list_shift",
    "lookup",
    "monthly_rate",
    "projection",
    "run",
    "npv",
    "pv",
    "refresh_logging",
    "sum_by_period",
    "survival",
    "tables",
    "xirr",
    "xnpv",
    "yearfrac",
]


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
