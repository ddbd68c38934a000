"""
Projections: whole models run by the core in one pass (`Projection`), and the grid of periods they run over (`Schedule`).

The schedule code lives in `quorvane.projection.schedule`; every name of it is
importable from here, and ``projection.set/get/reset/month/...`` keep the
module's current schedule.

Examples
--------
>>> import polars as pl
>>> from quorvane import projection
>>> pl.select(projection.Schedule.uniform(2).month()).item().to_list()
[0, 1, 2]
"""

from __future__ import annotations

from quorvane.projection.model import Projection
from quorvane.projection.nodes import Node, exp, floor, log, maximum, minimum, round, sqrt, where  # noqa: A004
from quorvane.projection.schedule import (
    InForceSchedule,
    Schedule,
    get,
    month,
    period_dates,
    reset,
    set,  # noqa: A004 - the module's verb, used as quorvane.projection.set(...)
    t_years,
)

__all__ = [
    "InForceSchedule",
    "Node",
    "Projection",
    "Schedule",
    "exp",
    "floor",
    "get",
    "log",
    "maximum",
    "minimum",
    "month",
    "period_dates",
    "reset",
    "round",
    "set",
    "sqrt",
    "t_years",
    "where",
]


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
