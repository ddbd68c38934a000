"""
Projection schedules: the grid of periods a projection runs over.

A schedule is uniform (every policy runs the same number of periods) or per
policy (each policy carries its own count, e.g. months to maturity). Its axes
are list expressions with one value per period *boundary*, ``n_periods + 1``
in total: `month()` (0, 1, ..., n), `t_years()` and `period_dates()`. Roll-forward
inputs are period-indexed instead (one value per period): derive them from an
axis and drop the final boundary once with ``.list.head(n)``, or use
`Schedule.periods_of` on the axis.

An in-force schedule (`Schedule.in_force`) values policies already on the
books: each policy runs from a valuation date to the end of its term, and its
axes are period-indexed instead (one value per projected period, ``n`` in
total) and know how long the policy has been in force: `InForceSchedule.month`,
`InForceSchedule.policy_month`, `InForceSchedule.policy_year`,
`InForceSchedule.attained_age`, `InForceSchedule.t_years` and
`InForceSchedule.period_dates`. They serve as roll-forward inputs and lookup
keys as they are.

The module keeps a current schedule, set with `set`, which
`quorvane.Rollforward.expr` uses when no ``n_periods=`` is given.
"""

from __future__ import annotations

import datetime as _dt
from typing import TYPE_CHECKING, Any

import polars as pl

from quorvane._plugin import call_plugin, plain, to_expr

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr

__all__ = ["InForceSchedule", "Schedule", "get", "month", "period_dates", "reset", "set", "t_years"]


class Schedule:
    """
    A grid of projection periods, uniform or per policy.

    Build one with `Schedule.uniform` or `Schedule.from_per_policy_grid` (or
    `quorvane.projection.set`, which also makes it the current schedule).

    Parameters
    ----------
    n_periods
        A non-negative integer (uniform), or with ``per_policy=True`` a column
        name or expression holding each policy's count.
    per_policy
        Whether each policy carries its own period count.
    periods_per_year
        Periods in one year: 12 for monthly, 4 for quarterly, 1 for annual.
    start
        Date of the first boundary (a date, or a column name or expression of
        dates per policy); needed by `period_dates` only.

    Raises
    ------
    ValueError
        If `periods_per_year` is not a positive integer, or a uniform
        `n_periods` is not a non-negative integer (or exceeds the Int64 range).
    TypeError
        If a per-policy schedule is given a number instead of a column.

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
        elif n_periods > _INT64_MAX:  # type: ignore[operator]
            msg = f"`n_periods` is {n_periods}, more periods than any list can hold; ask for fewer periods"
            raise ValueError(msg)
        self._n_periods = n_periods
        self._per_policy = per_policy
        self._periods_per_year = periods_per_year
        self._start = start

    @classmethod
    def uniform(
        cls, n_periods: int, *, periods_per_year: int = 12, start: IntoExpr | _dt.date | None = None
    ) -> Schedule:
        """
        Every policy runs `n_periods` periods.

        Parameters
        ----------
        n_periods
            The number of periods, a non-negative integer.
        periods_per_year
            Periods in one year: 12 for monthly, 4 for quarterly, 1 for annual.
        start
            Date of the first boundary (a date, or a column name or expression of
            dates per policy); needed by `period_dates` only.

        Returns
        -------
        Schedule
            A uniform schedule.

        Raises
        ------
        ValueError
            If `n_periods` is not a non-negative integer or `periods_per_year` is
            not a positive integer.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.uniform(4, periods_per_year=4)
        >>> grid.n_periods, grid.per_policy
        (4, False)
        >>> pl.select(grid.t_years()).item().to_list()
        [0.0, 0.25, 0.5, 0.75, 1.0]
        """
        return cls(n_periods, per_policy=False, periods_per_year=periods_per_year, start=start)

    @classmethod
    def from_per_policy_grid(
        cls, n_periods: IntoExpr, *, periods_per_year: int = 12, start: IntoExpr | _dt.date | None = None
    ) -> Schedule:
        """
        Each policy runs its own number of periods, read from `n_periods` (a column name or expression).

        Parameters
        ----------
        n_periods
            A column name or expression with each policy's period count.
        periods_per_year
            Periods in one year: 12 for monthly, 4 for quarterly, 1 for annual.
        start
            Date of the first boundary (a date, or a column name or expression of
            dates per policy); needed by `period_dates` only.

        Returns
        -------
        Schedule
            A per-policy schedule.

        Raises
        ------
        TypeError
            If `n_periods` is a number (use `uniform` for one count).
        ValueError
            If `periods_per_year` is not a positive integer.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.from_per_policy_grid("n", periods_per_year=1)
        >>> pl.DataFrame({"n": [1, 3]}).select(grid.month())["month"].to_list()
        [[0, 1], [0, 1, 2, 3]]
        """
        return cls(n_periods, per_policy=True, periods_per_year=periods_per_year, start=start)

    @classmethod
    def in_force(
        cls,
        valuation_date: IntoExpr | _dt.date,
        issue_date: IntoExpr | _dt.date,
        term_months: IntoExpr,
        *,
        periods_per_year: int = 12,
    ) -> InForceSchedule:
        """
        Each policy in force at `valuation_date` runs from there to the end of its term.

        See `InForceSchedule` for how elapsed time is counted and what each
        axis holds.

        Parameters
        ----------
        valuation_date
            The valuation date: a date for the whole block, or a column of dates.
        issue_date
            Each policy's issue date (a column name or expression of Date).
        term_months
            Each policy's term in months from issue (a column name, expression or integer):
            a whole number of months of any number type; a fraction or a negative term
            fails the query naming the row.
        periods_per_year
            Projection periods a year: 12 (monthly), 4, 2 or 1; a period is
            ``12 // periods_per_year`` months.

        Returns
        -------
        InForceSchedule
            A per-policy schedule whose axes are period-indexed.

        Raises
        ------
        ValueError
            If `periods_per_year` does not divide 12, or an integer
            `term_months` is negative.
        TypeError
            If `term_months` is not a column name, an expression or an integer.
        polars.exceptions.ComputeError
            When the query runs, if a term in a column is fractional or
            negative (the message names the row).

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", "term")
        >>> df = pl.DataFrame({"issue": [dt.date(2024, 12, 31), dt.date(2020, 6, 30)], "term": [15, 60]})
        >>> df.select(grid.month(), grid.policy_month(), grid.policy_year()).to_dicts()
        [{'month': [1, 2, 3], 'policy_month': [13, 14, 15], 'policy_year': [2, 2, 2]}, {'month': [], 'policy_month': [], 'policy_year': []}]
        """
        return InForceSchedule(valuation_date, issue_date, term_months, periods_per_year=periods_per_year)

    @property
    def per_policy(self) -> bool:
        """
        Whether each policy carries its own period count.

        Returns
        -------
        bool
            True for a per-policy schedule, False for a uniform one.

        Examples
        --------
        >>> from quorvane.projection import Schedule
        >>> Schedule.uniform(12).per_policy, Schedule.from_per_policy_grid("n").per_policy
        (False, True)
        """
        return self._per_policy

    @property
    def periods_per_year(self) -> int:
        """
        Periods in one year (12 for monthly).

        Returns
        -------
        int
            The number of periods a year the schedule was built with.

        Examples
        --------
        >>> from quorvane.projection import Schedule
        >>> Schedule.uniform(8, periods_per_year=4).periods_per_year
        4
        """
        return self._periods_per_year

    @property
    def n_periods(self) -> int | pl.Expr:
        """
        The uniform period count, or the expression of per-policy counts.

        Returns
        -------
        int or pl.Expr
            The count of a uniform schedule; for a per-policy one, the counts'
            expression cast to Int64.

        Examples
        --------
        >>> from quorvane.projection import Schedule
        >>> Schedule.uniform(12).n_periods
        12
        >>> Schedule.from_per_policy_grid("n").n_periods.meta.output_name()
        'n'
        """
        if self._per_policy:
            return to_expr(self._n_periods).cast(pl.Int64)
        return int(self._n_periods)  # type: ignore[arg-type]

    def month(self) -> pl.Expr:
        """
        Period boundaries 0, 1, ..., n per policy (List[Int64], ``n + 1`` values).

        Returns
        -------
        pl.Expr
            A List[Int64] expression named "month".

        Raises
        ------
        polars.exceptions.ComputeError
            When the query runs, if a policy's list would not fit in memory (a
            count near the Int64 limit).

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> pl.select(Schedule.uniform(3).month()).item().to_list()
        [0, 1, 2, 3]
        """
        return pl.int_ranges(0, self._count_expr() + 1, dtype=pl.Int64).alias("month")

    def t_years(self) -> pl.Expr:
        """
        Time in years at each period boundary (List[Float64], ``n + 1`` values).

        Returns
        -------
        pl.Expr
            A List[Float64] expression named "t_years": ``month / periods_per_year``.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> pl.select(Schedule.uniform(2, periods_per_year=2).t_years()).item().to_list()
        [0.0, 0.5, 1.0]
        """
        ppy = float(self._periods_per_year)
        return self.month().list.eval(pl.element().cast(pl.Float64) / ppy).alias("t_years")

    def period_dates(self) -> pl.Expr:
        """
        Calendar date of each period boundary from the schedule's start (List[Date], ``n + 1`` values).

        Returns
        -------
        pl.Expr
            A List[Date] expression named "period_dates"; a start at a month's end
            stays at month ends.

        Raises
        ------
        ValueError
            If the schedule has no `start`, or its periods are not whole months
            (`periods_per_year` does not divide 12).

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.uniform(2, periods_per_year=4, start=dt.date(2024, 1, 1))
        >>> pl.select(grid.period_dates()).item().to_list()
        [datetime.date(2024, 1, 1), datetime.date(2024, 4, 1), datetime.date(2024, 7, 1)]
        """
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
        """
        Drop the final boundary of a point-indexed axis: one value per period, as roll-forward inputs need.

        Parameters
        ----------
        axis
            A list expression or column name with ``n + 1`` values per policy.

        Returns
        -------
        pl.Expr
            The same lists without their last value (``n`` values).

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.uniform(3)
        >>> pl.select(Schedule.periods_of(grid.month())).item().to_list()
        [0, 1, 2]
        """
        expr = to_expr(axis)
        return expr.list.head(expr.list.len() - 1)

    def _count_expr(self) -> pl.Expr:
        if self._per_policy:
            counts = to_expr(self._n_periods).cast(pl.Int64)
        else:
            counts = pl.lit(int(self._n_periods), dtype=pl.Int64)  # type: ignore[arg-type]
        return _fitting_counts(counts)

    def __repr__(self) -> str:
        kind = "per-policy" if self._per_policy else "uniform"
        return f"Schedule({kind}, n_periods={self._n_periods!r}, periods_per_year={self._periods_per_year})"


def _date_expr(value: IntoExpr | _dt.date) -> pl.Expr:
    expr = pl.lit(value) if isinstance(value, _dt.date) else to_expr(value)
    return expr.cast(pl.Date)


class InForceSchedule(Schedule):
    """
    Projection periods of policies in force, from a valuation date to each policy's term.

    Elapsed time is counted in whole policy months: a policy issued on the
    31st of January has completed one month on the 29th (or 28th) of
    February, its first monthiversary. At the valuation date a policy has
    completed ``e`` months, the largest ``e`` with issue date + ``e`` months
    on or before the valuation date. Period ``k`` (1, 2, ...) runs from the
    valuation date + ``k - 1`` periods to + ``k`` periods; a policy runs
    ``ceil((term_months - e) / m)`` periods (``m`` months a period), zero when
    its term has run out. Policies issued after the valuation date, or with a
    null issue date or term, get null axes.

    The axes hold one value per period (``n``, not ``n + 1`` boundaries):

    - `month`: 1, 2, ..., n, the projection period from the valuation date;
    - `policy_month`: ``e + (k - 1) * m + 1``, the policy month (1 = the first
      month after issue) in which period ``k`` starts;
    - `policy_year`: ``(policy_month - 1) // 12 + 1``, the policy year or
      duration, 1 in the first year: the key of select tables;
    - `attained_age`: issue age + ``(policy_month - 1) // 12``, the age rising
      at each policy anniversary;
    - `t_years`: ``k / periods_per_year``, the time from the valuation date to
      the end of period ``k``, at which end-of-period cash flows are discounted;
    - `period_dates`: the valuation date + ``k`` periods, the end of period ``k``.

    Build one with `Schedule.in_force`, which takes the same parameters.

    Parameters
    ----------
    valuation_date
        The valuation date: a date for the whole block, or a column of dates.
    issue_date
        Each policy's issue date (a column name or expression of Date).
    term_months
        Each policy's term in months from issue (a column name, expression or
        integer).
    periods_per_year
        Projection periods a year: 1, 2, 3, 4, 6 or 12.

    Raises
    ------
    ValueError
        If `periods_per_year` does not divide 12, or an integer `term_months`
        is negative.
    TypeError
        If `term_months` is not a column name, an expression or an integer.

    Examples
    --------
    >>> import datetime as dt
    >>> import polars as pl
    >>> from quorvane.projection import Schedule
    >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 36)
    >>> df = pl.DataFrame({"issue": [dt.date(2024, 2, 29)], "age": [40]})
    >>> df.select(grid.policy_month().list.head(3), grid.attained_age("age").list.head(3)).to_dicts()
    [{'policy_month': [23, 24, 25], 'attained_age': [41, 41, 42]}]
    """

    def __init__(
        self,
        valuation_date: IntoExpr | _dt.date,
        issue_date: IntoExpr | _dt.date,
        term_months: IntoExpr,
        *,
        periods_per_year: int = 12,
    ) -> None:
        periods_per_year = plain(periods_per_year)
        valid = isinstance(periods_per_year, int) and not isinstance(periods_per_year, bool)
        if not valid or periods_per_year < 1 or 12 % periods_per_year != 0:
            msg = (
                "an in-force schedule needs whole months per period: `periods_per_year` must be "
                f"1, 2, 3, 4, 6 or 12, got {periods_per_year!r}"
            )
            raise ValueError(msg)
        term = plain(term_months)
        if isinstance(term, bool) or not (_is_count(term) or isinstance(term, (pl.Expr, pl.Series, str))):
            msg = f"`term_months` must be a column name, an expression or an integer, got {term!r}"
            raise TypeError(msg)
        if _is_count(term) and term < 0:
            msg = f"`term_months` must not be negative, got {term}"
            raise ValueError(msg)
        self._valuation = _date_expr(valuation_date)
        self._issue = _date_expr(issue_date)
        # A column of terms is checked row by row: a fraction or a negative term fails naming
        # the row, rather than being truncated or counting no periods.
        self._term = (
            pl.lit(term, dtype=pl.Int64) if _is_count(term) else call_plugin("in_force_terms", [to_expr(term)], None)
        )
        self._step = 12 // periods_per_year
        super().__init__(self._remaining_periods(), per_policy=True, periods_per_year=periods_per_year)
        self._description = (valuation_date, issue_date, term_months)

    def elapsed_months(self) -> pl.Expr:
        """
        Whole policy months completed at the valuation date (null when issued after it).

        Returns
        -------
        pl.Expr
            An Int64 expression named "elapsed_months", one value per policy.

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 3, 30), "issue", 120)
        >>> df = pl.DataFrame({"issue": [dt.date(2025, 1, 31), dt.date(2025, 1, 30), dt.date(2025, 4, 1)]})
        >>> df.select(grid.elapsed_months())["elapsed_months"].to_list()
        [1, 2, None]
        """
        val, iss = self._valuation, self._issue
        months = (val.dt.year().cast(pl.Int64) - iss.dt.year()) * 12 + (val.dt.month().cast(pl.Int64) - iss.dt.month())
        # The monthiversary in the valuation month falls on the issue day, or on
        # the month's last day when the month is shorter.
        anniversary_day = pl.min_horizontal(iss.dt.day(), val.dt.month_end().dt.day())
        elapsed = months - (val.dt.day() < anniversary_day).cast(pl.Int64)
        return pl.when(elapsed >= 0).then(elapsed).alias("elapsed_months")

    def _remaining_periods(self) -> pl.Expr:
        remaining = (self._term - self.elapsed_months()).clip(lower_bound=0)
        # Rounded up without adding first: a term near the Int64 limit must not wrap.
        return remaining // self._step + (remaining % self._step > 0).cast(pl.Int64)

    def month(self) -> pl.Expr:
        """
        Projection periods 1, 2, ..., n from the valuation date (List[Int64]).

        Returns
        -------
        pl.Expr
            A List[Int64] expression named "month", one value per projected period.

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 24, periods_per_year=4)
        >>> pl.DataFrame({"issue": [dt.date(2025, 6, 30)]}).select(grid.month()).item().to_list()
        [1, 2, 3, 4, 5, 6]
        """
        return pl.int_ranges(1, self._count_expr() + 1, dtype=pl.Int64).alias("month")

    def policy_month(self) -> pl.Expr:
        """
        The policy month (1 = first after issue) in which each period starts (List[Int64]).

        Returns
        -------
        pl.Expr
            A List[Int64] expression named "policy_month".

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 24, periods_per_year=4)
        >>> pl.DataFrame({"issue": [dt.date(2025, 6, 30)]}).select(grid.policy_month()).item().to_list()
        [7, 10, 13, 16, 19, 22]
        """
        start = self.elapsed_months() + 1
        stop = start + self._count_expr() * self._step
        return pl.int_ranges(start, stop, self._step, dtype=pl.Int64).alias("policy_month")

    def policy_year(self) -> pl.Expr:
        """
        The policy year (duration, 1 in the first year) of each period (List[Int64]).

        Returns
        -------
        pl.Expr
            A List[Int64] expression named "policy_year".

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 24, periods_per_year=4)
        >>> pl.DataFrame({"issue": [dt.date(2025, 6, 30)]}).select(grid.policy_year()).item().to_list()
        [1, 1, 2, 2, 2, 2]
        """
        return self.policy_month().list.eval((pl.element() - 1) // 12 + 1).alias("policy_year")

    def attained_age(self, issue_age: IntoExpr) -> pl.Expr:
        """
        The age in each period: `issue_age` plus completed policy years (List[Int64]).

        Parameters
        ----------
        issue_age
            Each policy's age at issue: a column name, an expression or an integer.

        Returns
        -------
        pl.Expr
            A List[Int64] expression named "attained_age".

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 24, periods_per_year=4)
        >>> df = pl.DataFrame({"issue": [dt.date(2025, 6, 30)], "age": [40]})
        >>> df.select(grid.attained_age("age")).item().to_list()
        [40, 40, 41, 41, 41, 41]
        """
        age = to_expr(plain(issue_age)).cast(pl.Int64)
        years = self.policy_year().list.eval(pl.element() - 1)
        # Adding a per-row value to every element: the list is broadcast per row by Polars.
        return (years + age).alias("attained_age")

    def t_years(self) -> pl.Expr:
        """
        Time in years from the valuation date to the end of each period (List[Float64]).

        Returns
        -------
        pl.Expr
            A List[Float64] expression named "t_years": ``k / periods_per_year``.

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 24, periods_per_year=4)
        >>> pl.DataFrame({"issue": [dt.date(2025, 6, 30)]}).select(grid.t_years()).item().to_list()
        [0.25, 0.5, 0.75, 1.0, 1.25, 1.5]
        """
        ppy = float(self._periods_per_year)
        return self.month().list.eval(pl.element().cast(pl.Float64) / ppy).alias("t_years")

    def period_dates(self) -> pl.Expr:
        """
        The date at the end of each period: the valuation date + k periods (List[Date]).

        Returns
        -------
        pl.Expr
            A List[Date] expression named "period_dates"; null where the policy's
            period count is null.

        Examples
        --------
        >>> import datetime as dt
        >>> import polars as pl
        >>> from quorvane.projection import Schedule
        >>> grid = Schedule.in_force(dt.date(2025, 12, 31), "issue", 12, periods_per_year=4)
        >>> pl.DataFrame({"issue": [dt.date(2025, 6, 30)]}).select(grid.period_dates()).item().to_list()
        [datetime.date(2026, 3, 31), datetime.date(2026, 6, 30)]
        """
        step, count = self._step, self._count_expr()
        # A null count formats as "null" on some Polars versions: offset those rows by zero.
        end = self._valuation.dt.offset_by(pl.format("{}mo", (count * step).fill_null(0)))
        # Every date is offset from the valuation date (not from the previous
        # date), so a month-end valuation keeps month ends; the first, the
        # valuation date itself, is a boundary and not a period end.
        dates = pl.date_ranges(self._valuation, end, f"{step}mo").list.slice(1)
        return pl.when(count.is_not_null()).then(dates).alias("period_dates")

    def __repr__(self) -> str:
        valuation, issue, term = self._description
        return (
            f"InForceSchedule(valuation_date={valuation!r}, issue_date={issue!r}, term_months={term!r}, "
            f"periods_per_year={self._periods_per_year})"
        )


def _is_count(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


_INT64_MAX = 2**63 - 1


def _fitting_counts(counts: pl.Expr) -> pl.Expr:
    """
    `counts` as they are, once lists of ``count + 1`` values per row are known to fit.

    The axes are Polars' own list builders, which abort the process on a size
    beyond memory (or wrap around past Int64): the native check fails the
    query with a clear error first, before anything is allocated.
    """
    return call_plugin("sequence_sizes", [counts], {"extra": 1, "what": "a projection schedule's axis"})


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
        The new current schedule.

    Raises
    ------
    ValueError, TypeError
        As `Schedule` raises them for its parameters; the current schedule
        stays as it was then.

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
    """
    The current projection schedule, or None when none is set.

    Returns
    -------
    Schedule or None
        The schedule last given to `set`, unless `reset` has run since.

    Examples
    --------
    >>> from quorvane import projection
    >>> projection.get() is None
    True
    >>> projection.set(12).n_periods
    12
    >>> projection.get().n_periods
    12
    >>> projection.reset()
    """
    return _current


def reset() -> None:
    """
    Forget the current projection schedule.

    Examples
    --------
    >>> from quorvane import projection
    >>> _ = projection.set(12)
    >>> projection.reset()
    >>> projection.get() is None
    True
    """
    global _current  # noqa: PLW0603
    _current = None


def _require() -> Schedule:
    if _current is None:
        msg = "no projection schedule is set: call `quorvane.projection.set(n_periods, ...)` first"
        raise ValueError(msg)
    return _current


def month() -> pl.Expr:
    """
    Period boundaries 0, 1, ..., n of the current schedule.

    Returns
    -------
    pl.Expr
        The current schedule's `Schedule.month`.

    Raises
    ------
    ValueError
        If no schedule is set.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import projection
    >>> _ = projection.set(2)
    >>> pl.select(projection.month()).item().to_list()
    [0, 1, 2]
    >>> projection.reset()
    """
    return _require().month()


def t_years() -> pl.Expr:
    """
    Time in years at each boundary of the current schedule.

    Returns
    -------
    pl.Expr
        The current schedule's `Schedule.t_years`.

    Raises
    ------
    ValueError
        If no schedule is set.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import projection
    >>> _ = projection.set(2, periods_per_year=1)
    >>> pl.select(projection.t_years()).item().to_list()
    [0.0, 1.0, 2.0]
    >>> projection.reset()
    """
    return _require().t_years()


def period_dates() -> pl.Expr:
    """
    Calendar date of each boundary of the current schedule.

    Returns
    -------
    pl.Expr
        The current schedule's `Schedule.period_dates`.

    Raises
    ------
    ValueError
        If no schedule is set, it has no start date, or its periods are not
        whole months.

    Examples
    --------
    >>> import datetime as dt
    >>> import polars as pl
    >>> from quorvane import projection
    >>> _ = projection.set(1, periods_per_year=1, start=dt.date(2024, 2, 29))
    >>> pl.select(projection.period_dates()).item().to_list()
    [datetime.date(2024, 2, 29), datetime.date(2025, 2, 28)]
    >>> projection.reset()
    """
    return _require().period_dates()


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
