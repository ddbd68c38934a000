"""
Projections: the grid of periods a model runs over (`Schedule`), and whole models.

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

__all__ = ["InForceSchedule", "Schedule", "get", "month", "period_dates", "reset", "set", "t_years"]
