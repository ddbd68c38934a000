"""
Projection schedules: the grid of periods a projection runs over.

A schedule is uniform (every policy runs the same number of periods) or per
policy (each policy carries its own count, e.g. months to maturity). Its axes
are list expressions with one value per period *boundary*, ``n_periods + 1``
in total: `month()` (0, 1, ..., n), `t_years()` and `period_dates()`. Roll-forward
inputs are period-indexed instead (one value per period): derive them from an
axis and drop the final boundary once with ``.list.head(n)``, or use
`Schedule.periods_of` on the axis.

The module keeps a current schedule, set with `set`, which
`quorvane.Rollforward.expr` uses when no ``n_periods=`` is given.
"""

from __future__ import annotations

import datetime as _dt
from typing import TYPE_CHECKING, Any

import polars as pl

from quorvane._plugin import plain, to_expr

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr

__all__ = ["Schedule", "get", "month", "period_dates", "reset", "set", "t_years"]


class Schedule:
    """
    A grid of projection periods, uniform or per policy.

    Build one with `Schedule.uniform` or `Schedule.from_per_policy_grid` (or
    `quorvane.projection.set`, which also makes it the current schedule).

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane.projection import Schedule
    >>> grid = Schedule.from_per_policy_grid("term")
    >>> df = pl.DataFrame({"term": [2, 3]})
    >>> df.select(grid.month(), grid.t_years())
    shape: (2, 2)
    ┌─────────────┬───────────────────────────┐
    │ month       ┆ t_years                   │
    │ ---         ┆ ---                       │
    │ list[i64]   ┆ list[f64]                 │
    ╞═════════════╪═══════════════════════════╡
    │ [0, 1, 2]   ┆ [0.0, 0.083333, 0.166667] │
    │ [0, 1, … 3] ┆ [0.0, 0.083333, … 0.25]   │
    └─────────────┴───────────────────────────┘
    """

    def __init__(
        self,
        n_periods: int | IntoExpr,
        *,
        per_policy: bool,
        periods_per_year: int = 12,
        start: IntoExpr | _dt.date | None = None,
    ) -> None:
        n_periods, periods_per_year = plain(n_periods), plain(periods_per_year)
        if not isinstance(periods_per_year, int) or isinstance(periods_per_year, bool) or periods_per_year < 1:
            msg = f"`periods_per_year` must be a positive integer, got {periods_per_year!r}"
            raise ValueError(msg)
        if per_policy:
            if _is_count(n_periods):
                msg = (
                    "a per-policy schedule takes its period counts from a column or expression; "
                    f"got the number {n_periods!r} (use a uniform schedule for one count)"
                )
                raise TypeError(msg)
        elif not _is_count(n_periods) or n_periods < 0:  # type: ignore[operator]
            msg = (
                "a uniform schedule needs a non-negative integer `n_periods`, got "
                f"{n_periods!r}; for counts that differ by policy pass `per_policy=True`"
            )
            raise ValueError(msg)
        self._n_periods = n_periods
        self._per_policy = per_policy
        self._periods_per_year = periods_per_year
        self._start = start

    @classmethod
    def uniform(
        cls, n_periods: int, *, periods_per_year: int = 12, start: IntoExpr | _dt.date | None = None
    ) -> Schedule:
        """Every policy runs `n_periods` periods."""
        return cls(n_periods, per_policy=False, periods_per_year=periods_per_year, start=start)

    @classmethod
    def from_per_policy_grid(
        cls, n_periods: IntoExpr, *, periods_per_year: int = 12, start: IntoExpr | _dt.date | None = None
    ) -> Schedule:
        """Each policy runs its own number of periods, read from `n_periods` (a column name or expression)."""
        return cls(n_periods, per_policy=True, periods_per_year=periods_per_year, start=start)

    @property
    def per_policy(self) -> bool:
        """Whether each policy carries its own period count."""
        return self._per_policy

    @property
    def periods_per_year(self) -> int:
        """Periods in one year (12 for monthly)."""
        return self._periods_per_year

    @property
    def n_periods(self) -> int | pl.Expr:
        """The uniform period count, or the expression of per-policy counts."""
        if self._per_policy:
            return to_expr(self._n_periods).cast(pl.Int64)
        return int(self._n_periods)  # type: ignore[arg-type]

    def month(self) -> pl.Expr:
        """Period boundaries 0, 1, ..., n per policy (List[Int64], ``n + 1`` values)."""
        return pl.int_ranges(0, self._count_expr() + 1, dtype=pl.Int64).alias("month")

    def t_years(self) -> pl.Expr:
        """Time in years at each period boundary (List[Float64], ``n + 1`` values)."""
        ppy = float(self._periods_per_year)
        return self.month().list.eval(pl.element().cast(pl.Float64) / ppy).alias("t_years")

    def period_dates(self) -> pl.Expr:
        """Calendar date of each period boundary from the schedule's start (List[Date], ``n + 1`` values)."""
        if self._start is None:
            msg = "`period_dates()` needs a start date: pass `start=` (a date, or a column of dates) to the schedule"
            raise ValueError(msg)
        if 12 % self._periods_per_year != 0:
            msg = (
                f"`period_dates()` needs whole months per period; {self._periods_per_year} periods a year "
                "do not divide 12"
            )
            raise ValueError(msg)
        step = 12 // self._periods_per_year
        start = pl.lit(self._start) if isinstance(self._start, _dt.date) else to_expr(self._start)
        start = start.cast(pl.Date)
        end = start.dt.offset_by(pl.format("{}mo", self._count_expr() * step))
        return pl.date_ranges(start, end, f"{step}mo").alias("period_dates")

    @staticmethod
    def periods_of(axis: IntoExpr) -> pl.Expr:
        """Drop the final boundary of a point-indexed axis: one value per period, as roll-forward inputs need."""
        expr = to_expr(axis)
        return expr.list.head(expr.list.len() - 1)

    def _count_expr(self) -> pl.Expr:
        if self._per_policy:
            return to_expr(self._n_periods).cast(pl.Int64)
        return pl.lit(int(self._n_periods), dtype=pl.Int64)  # type: ignore[arg-type]

    def __repr__(self) -> str:
        kind = "per-policy" if self._per_policy else "uniform"
        return f"Schedule({kind}, n_periods={self._n_periods!r}, periods_per_year={self._periods_per_year})"


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


_current: Schedule | None = None


def set(  # noqa: A001 - the module's verb, used as quorvane.projection.set(...)
    n_periods: int | IntoExpr,
    *,
    per_policy: bool = False,
    periods_per_year: int = 12,
    start: IntoExpr | _dt.date | None = None,
) -> Schedule:
    """
    Set the current projection schedule and return it.

    Parameters
    ----------
    n_periods
        The number of periods of every policy (uniform), or with
        ``per_policy=True`` a column name or expression holding each policy's count.
    per_policy
        Whether each policy carries its own period count.
    periods_per_year
        Periods in one year: 12 for monthly, 4 for quarterly, 1 for annual.
    start
        Date of the first boundary (a date, or a column of dates per policy);
        needed by `period_dates`.

    Returns
    -------
    Schedule

    Examples
    --------
    >>> import datetime as dt
    >>> import polars as pl
    >>> from quorvane import projection
    >>> _ = projection.set(2, start=dt.date(2024, 1, 31))
    >>> pl.select(projection.month(), projection.period_dates()).to_dicts()
    [{'month': [0, 1, 2], 'period_dates': [datetime.date(2024, 1, 31), datetime.date(2024, 2, 29), datetime.date(2024, 3, 31)]}]
    >>> projection.reset()
    """
    global _current  # noqa: PLW0603 - the module's one piece of state
    _current = Schedule(n_periods, per_policy=per_policy, periods_per_year=periods_per_year, start=start)
    return _current


def get() -> Schedule | None:
    """The current projection schedule, or None when none is set."""
    return _current


def reset() -> None:
    """Forget the current projection schedule."""
    global _current  # noqa: PLW0603
    _current = None


def _require() -> Schedule:
    if _current is None:
        msg = "no projection schedule is set: call `quorvane.projection.set(n_periods, ...)` first"
        raise ValueError(msg)
    return _current


def month() -> pl.Expr:
    """Period boundaries 0, 1, ..., n of the current schedule."""
    return _require().month()


def t_years() -> pl.Expr:
    """Time in years at each boundary of the current schedule."""
    return _require().t_years()


def period_dates() -> pl.Expr:
    """Calendar date of each boundary of the current schedule."""
    return _require().period_dates()
