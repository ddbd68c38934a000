"""Spreadsheet-compatible functions: internal rate of return, present values and year fraction."""

from __future__ import annotations

import datetime as _dt
import numbers
from typing import TYPE_CHECKING, Any

import polars as pl

from quorvane._options import positional_options
from quorvane._plugin import plain, plugin_expr, to_expr, to_float, to_float_expr

if TYPE_CHECKING:
    from collections.abc import Callable

    from quorvane._plugin import IntoExpr

__all__ = ["irr", "npv", "pv", "xirr", "xnpv", "yearfrac"]

_BASES = (0, 1, 2, 3, 4)

# Polars 2 can pick an expression by its input dtypes at plan time; before it,
# Datetime operands reach the plugin unchanged (see `yearfrac`).
_pipe_with_dtype: Callable[..., pl.Expr] | None = getattr(pl, "pipe_with_dtype", None)


@positional_options("guess")
def irr(cashflows: IntoExpr, *, guess: IntoExpr | float | None = None) -> pl.Expr:
    """
    Compute the internal rate of return of each row's cash flows.

    The first flow is undiscounted; the rate solves NPV(r) = 0 as a spreadsheet's
    IRR does (Newton steps from the guess, then a bracketed bisection). Rows
    without a rate (no sign change, a null flow, no convergence) give null.

    Parameters
    ----------
    cashflows
        A List column of numeric flows per row (a column name or expression).
    guess
        Starting rate: a number for every row (default 0.1), or a numeric
        column/expression with one starting rate per row (null rows use 0.1);
        a one-value expression such as ``pl.lit(0.05)`` stands for every row.

    Returns
    -------
    pl.Expr
        A Float64 expression (named after `cashflows`, as Polars names results).

    Raises
    ------
    ValueError
        When `guess` is beyond the range of a 64-bit float.
    polars.exceptions.ComputeError
        When the query runs, if `cashflows` is not a List of numbers per row, or
        `guess` is not numeric.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"cf": [[-100.0, 110.0], [-100.0, 60.0, 60.0], [1.0, 2.0]]})
    >>> df.select(qv.irr("cf").round(6))
    shape: (3, 1)
    ┌──────────┐
    │ cf       │
    │ ---      │
    │ f64      │
    ╞══════════╡
    │ 0.1      │
    │ 0.130662 │
    │ null     │
    └──────────┘
    """
    args: list[object] = [cashflows]
    # Never an empty dict: Polars sends no bytes at all for one.
    kwargs: dict[str, object] = {"guess": None}
    guess = plain(guess)
    if guess is None:
        pass
    elif isinstance(guess, (int, float)) and not isinstance(guess, bool):
        kwargs["guess"] = to_float(guess, "guess")
    else:
        args.append(to_expr(guess))
    return plugin_expr("irr", args, kwargs)


def npv(rate: IntoExpr, values: IntoExpr) -> pl.Expr:
    """
    Compute the net present value of each row's cash flows by the spreadsheet's NPV convention (first flow discounted).

    Flow i (counting from 1) is discounted by ``(1 + rate) ** i``: the first flow
    is one period away, as in the spreadsheet. numpy-financial's and pyxirr's
    ``npv`` take the first flow undiscounted (at time 0); the same figure here is
    ``values.list.first() + qv.npv(rate, values.list.slice(1))``, or
    ``(1 + rate) * qv.npv(rate, values)``. A null rate, a null row or a null flow gives null, and so does a
    rate of exactly -1; an empty list gives 0.

    Parameters
    ----------
    rate
        Rate per period: a number for every row, or a numeric column/expression.
    values
        A List column of numeric cash flows per row.

    Returns
    -------
    pl.Expr
        A Float64 expression, named after `values` where it names a column (so
        that several calls with one rate do not collide), else after `rate`.

    Raises
    ------
    ValueError
        When `rate` is beyond the range of a 64-bit float.
    polars.exceptions.ComputeError
        When the query runs, if `values` is not a List of numbers per row, or
        `rate` is not numeric.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"cf": [[-10_000.0, 3_000.0, 4_200.0, 6_800.0]]})
    >>> df.select(npv=qv.npv(0.1, "cf").round(2))
    shape: (1, 1)
    ┌─────────┐
    │ npv     │
    │ ---     │
    │ f64     │
    ╞═════════╡
    │ 1188.44 │
    └─────────┘
    """
    return _named_after(plugin_expr("npv", [to_float_expr(rate, "rate"), values]), values)


def xnpv(rate: IntoExpr, values: IntoExpr, dates: IntoExpr) -> pl.Expr:
    """
    Compute the net present value of cash flows on given dates, as a spreadsheet's XNPV.

    Flow i is discounted by ``(1 + rate) ** ((d_i - d_0) / 365)``, d_0 being the
    row's first date, which must be its earliest (the others may come in any
    order). Datetimes count by their calendar date, as in `yearfrac`. A row gives
    null when it has a null flow or date or a date before the first, or when the
    rate is at or below -1; an empty list gives 0. Flows and dates of different
    lengths in a row are an error naming the row.

    The arguments come in the spreadsheet's order, flows before dates: pyxirr's
    ``xnpv(rate, dates, amounts)`` takes them the other way round.

    Parameters
    ----------
    rate
        Annual effective rate: a number for every row, or a numeric column/expression.
    values
        A List column of numeric cash flows per row.
    dates
        A List column of Date (or Datetime) per row, one per flow.

    Returns
    -------
    pl.Expr
        A Float64 expression, named after `values` where it names a column (so
        that several calls with one rate do not collide), else after `rate`.

    Raises
    ------
    ValueError
        When `rate` is beyond the range of a 64-bit float.
    polars.exceptions.ComputeError
        When the query runs, if `values` is not a List of numbers per row,
        `dates` not a List of dates, `rate` not numeric, or a row's two lists
        differ in length.

    Examples
    --------
    >>> import datetime as dt
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame(
    ...     {
    ...         "cf": [[-10_000.0, 2_750.0, 4_250.0, 3_250.0, 2_750.0]],
    ...         "on": [[dt.date(2008, 1, 1), dt.date(2008, 3, 1), dt.date(2008, 10, 30),
    ...                 dt.date(2009, 2, 15), dt.date(2009, 4, 1)]],
    ...     }
    ... )
    >>> df.select(xnpv=qv.xnpv(0.09, "cf", "on").round(2))
    shape: (1, 1)
    ┌─────────┐
    │ xnpv    │
    │ ---     │
    │ f64     │
    ╞═════════╡
    │ 2086.65 │
    └─────────┘
    """
    operands = [to_float_expr(rate, "rate"), to_expr(values), _date_operand(dates)]

    def build(inputs: list[tuple[pl.Expr, pl.DataType | None]]) -> pl.Expr:
        return plugin_expr("xnpv", [_to_date(e, t) for e, t in inputs])

    return _named_after(_with_dtypes(operands, build), values)


@positional_options("guess")
def xirr(values: IntoExpr, dates: IntoExpr, *, guess: IntoExpr | float = 0.1) -> pl.Expr:
    """
    Compute the internal rate of return of cash flows on given dates, as a spreadsheet's XIRR.

    The rate (annual effective) at which `xnpv` of the row is zero, found by
    Newton steps from the guess and, when they fail, a bracket search and
    bisection. Rows without a rate give null, as in `irr`: no sign change
    among the flows, a null flow or date, a date before the first, every flow
    on one date (its value is the same at every rate), an empty list, no
    convergence. Flows and dates of different lengths in a row are an error
    naming the row.

    The arguments come in the spreadsheet's order, flows before dates: pyxirr's
    ``xirr(dates, amounts)`` takes them the other way round.

    Parameters
    ----------
    values
        A List column of numeric cash flows per row.
    dates
        A List column of Date (or Datetime) per row, one per flow; the first is
        the earliest.
    guess
        Starting rate: a number for every row (default 0.1), or a numeric
        column/expression with one starting rate per row (null rows use 0.1).

    Returns
    -------
    pl.Expr
        A Float64 expression (named after `values`, as Polars names results).

    Raises
    ------
    ValueError
        When `guess` is beyond the range of a 64-bit float.
    polars.exceptions.ComputeError
        When the query runs, if `values` is not a List of numbers per row,
        `dates` not a List of dates, `guess` not numeric, or a row's two lists
        differ in length.

    Examples
    --------
    >>> import datetime as dt
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame(
    ...     {
    ...         "cf": [[-10_000.0, 2_750.0, 4_250.0, 3_250.0, 2_750.0]],
    ...         "on": [[dt.date(2008, 1, 1), dt.date(2008, 3, 1), dt.date(2008, 10, 30),
    ...                 dt.date(2009, 2, 15), dt.date(2009, 4, 1)]],
    ...     }
    ... )
    >>> df.select(xirr=qv.xirr("cf", "on").round(6))
    shape: (1, 1)
    ┌──────────┐
    │ xirr     │
    │ ---      │
    │ f64      │
    ╞══════════╡
    │ 0.373363 │
    └──────────┘
    """
    kwargs: dict[str, object] = {"guess": None}
    operands = [to_expr(values), _date_operand(dates)]
    guess = plain(guess)
    if guess is None:
        pass
    elif isinstance(guess, (int, float)) and not isinstance(guess, bool):
        kwargs["guess"] = to_float(guess, "guess")
    else:
        operands.append(to_expr(guess))

    def build(inputs: list[tuple[pl.Expr, pl.DataType | None]]) -> pl.Expr:
        return plugin_expr("xirr", [_to_date(e, t) for e, t in inputs], kwargs)

    return _with_dtypes(operands, build)


@positional_options("fv", "typ")
def pv(
    rate: IntoExpr,
    nper: IntoExpr,
    pmt: IntoExpr,
    *,
    fv: IntoExpr | float | None = None,
    typ: int | None = None,
) -> pl.Expr:
    """
    Compute the present value of equal periodic payments, as a spreadsheet's PV.

    Money paid out is negative: positive payments give a negative present value.
    Each of `rate`, `nper` and `pmt` may be a plain numeric column (one value per
    row) or a List column (one vector per row, e.g. a projection per policy), in
    any mix; a plain value stands for every row. List operands hold equally many
    elements in each row (else the call fails naming the row). A null operand
    gives a null result; with one List operand a null plain value nulls that
    row's elements, with two or more it nulls the row. Text is not read as
    numbers.

    Parameters
    ----------
    rate
        Interest rate per period: an expression, a column name or a number.
    nper
        Number of periods.
    pmt
        Payment per period.
    fv
        Future value (default 0): a number for every row, or a column or
        expression, plain (one value per row) or List (one per element), which
        mixes with the other operands as they mix with each other.
    typ
        Payment timing: 0 or None for the end of each period, any other value for
        the beginning.

    Returns
    -------
    pl.Expr
        Float64 when no operand is a List, otherwise List(Float64). A rate whose
        absolute value is below 1e-12 counts as zero: ``-(fv + pmt * nper)``.

    Raises
    ------
    TypeError
        When `typ` is not an integer, or `fv` is neither a number, a column
        name nor an expression.
    ValueError
        When a plain number is beyond the range of a 64-bit float.
    polars.exceptions.ComputeError
        When the query runs, if an operand is not numeric (text included), or
        a row's List operands differ in length (the message names the row).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"rate": [0.05, 0.0], "nper": [10, 10]})
    >>> df.select(
    ...     end=qv.pv("rate", "nper", 100.0).round(4),
    ...     begin=qv.pv("rate", "nper", 100.0, typ=1).round(4),
    ... )
    shape: (2, 2)
    ┌───────────┬───────────┐
    │ end       ┆ begin     │
    │ ---       ┆ ---       │
    │ f64       ┆ f64       │
    ╞═══════════╪═══════════╡
    │ -772.1735 ┆ -810.7822 │
    │ -1000.0   ┆ -1000.0   │
    └───────────┴───────────┘
    """
    # Never an empty dict: Polars sends no bytes at all for one.
    kwargs: dict[str, Any] = {"fv": None, "typ": None}
    operands = [to_float_expr(v, name) for v, name in ((rate, "rate"), (nper, "nper"), (pmt, "pmt"))]
    fv = plain(fv)
    if isinstance(fv, (str, pl.Expr, pl.Series)):
        # A column of future values is the plugin's fourth input.
        operands.append(to_float_expr(fv, "fv"))
    elif fv is not None:
        kwargs["fv"] = _fv_number(fv)
    if typ is not None:
        if not isinstance(typ, numbers.Integral):
            msg = f"`typ` must be 0 (payments at period end) or 1 (at period start), got {typ!r}"
            raise TypeError(msg)
        kwargs["typ"] = 1 if typ else 0
    return plugin_expr("pv", operands, kwargs)


@positional_options("basis")
def yearfrac(start: IntoExpr, end: IntoExpr, *, basis: int = 0) -> pl.Expr:
    """
    Compute the fraction of a year between two dates, as a spreadsheet's YEARFRAC.

    `start` and `end` may each be a Date or Datetime column (one date per row) or
    a List of them (e.g. a schedule of projection dates per policy); a plain
    date stands for every row. Datetimes count by their calendar date in their
    own time zone; times of day play no part. An end before its start gives the
    negative of the fraction for the swapped pair. A null date gives null.

    With Polars 1.x, a zoned Datetime column must be turned into dates first
    (``pl.col("t").dt.date()``, or ``.list.eval(pl.element().dt.date())`` for a
    List): only Polars 2 lets this function see the time zone when it builds the
    query, and the call otherwise fails saying so. Naive Datetimes and Python
    datetimes work with either.

    Parameters
    ----------
    start
        Start dates: an expression, a column name or a `datetime.date`.
    end
        End dates, in the same forms.
    basis
        Day count: 0 US (NASD) 30/360, 1 actual/actual, 2 actual/360,
        3 actual/365, 4 European 30/360.

    Returns
    -------
    pl.Expr
        Float64 when both operands are plain dates, otherwise List(Float64). Two
        List operands must have lists of equal length in every row; the row the
        error names counts within the chunk or streaming batch that Polars hands
        over, not within the whole frame.

    Raises
    ------
    TypeError
        When `basis` is not an int.
    ValueError
        When `basis` is not 0, 1, 2, 3 or 4.
    polars.exceptions.ComputeError
        When the query runs, if `start` or `end` holds no dates (text
        included), or a row's two lists differ in length.

    Examples
    --------
    >>> import datetime as dt
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"start": [dt.date(2023, 1, 31), dt.date(2024, 2, 29)]})
    >>> df.select(
    ...     us=qv.yearfrac("start", dt.date(2025, 2, 28)).round(6),
    ...     act=qv.yearfrac("start", dt.date(2025, 2, 28), basis=1).round(6),
    ... )
    shape: (2, 2)
    ┌──────────┬──────────┐
    │ us       ┆ act      │
    │ ---      ┆ ---      │
    │ f64      ┆ f64      │
    ╞══════════╪══════════╡
    │ 2.077778 ┆ 2.077555 │
    │ 1.0      ┆ 1.0      │
    └──────────┴──────────┘
    """
    if isinstance(basis, bool) or not isinstance(basis, numbers.Integral):
        msg = f"`basis` must be an int 0, 1, 2, 3 or 4, got {basis!r}"
        raise TypeError(msg)
    basis = int(basis)
    if basis not in _BASES:
        msg = (
            f"`basis` must be 0 (US 30/360), 1 (actual/actual), 2 (actual/360), "
            f"3 (actual/365) or 4 (European 30/360), got {basis}"
        )
        raise ValueError(msg)
    kwargs = {"basis": basis}
    operands = [_date_operand(start), _date_operand(end)]

    def build(inputs: list[tuple[pl.Expr, pl.DataType | None]]) -> pl.Expr:
        return plugin_expr("yearfrac", [_to_date(e, t) for e, t in inputs], kwargs)

    return _with_dtypes(operands, build)


def _fv_number(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        msg = (
            "`fv` must be a number (the same for every row), a column name or an expression, "
            f"got {type(value).__name__}"
        )
        raise TypeError(msg)
    return to_float(value, "fv")


def _date_operand(value: Any) -> pl.Expr:
    if value is None:
        return pl.lit(None, dtype=pl.Date)
    if isinstance(value, _dt.datetime):
        # Its own calendar date, whatever its tzinfo (Polars would move it to UTC).
        return pl.lit(value.date(), dtype=pl.Date)
    if isinstance(value, _dt.date):
        return pl.lit(value, dtype=pl.Date)
    return to_expr(value)


def _to_date(expr: pl.Expr, dtype: pl.DataType | None) -> pl.Expr:
    # `.dt.date()` gives the local calendar date of a zoned Datetime, which the
    # plugin cannot work out (it has no time-zone database).
    if isinstance(dtype, pl.Datetime):
        return expr.dt.date()
    if isinstance(dtype, pl.Array) and isinstance(dtype.inner, pl.Datetime):
        expr, dtype = expr.arr.to_list(), pl.List(dtype.inner)
    if isinstance(dtype, pl.List) and isinstance(dtype.inner, pl.Datetime):
        return expr.list.eval(pl.element().dt.date())
    return expr


def _with_dtypes(
    operands: list[pl.Expr],
    build: Callable[[list[tuple[pl.Expr, pl.DataType | None]]], pl.Expr],
) -> pl.Expr:
    """`build` on the operands and their dtypes when Polars can tell them, else None."""
    if _pipe_with_dtype is None:
        return build([(e, None) for e in operands])
    return _pipe_with_dtype(operands, build)


def _named_after(result: pl.Expr, source: IntoExpr) -> pl.Expr:
    """`result` named after `source` where that names a column (a name, a Series or an expression of one)."""
    source = plain(source)
    if isinstance(source, str):
        return result.alias(source)
    if isinstance(source, pl.Series) and source.name:
        return result.alias(source.name)
    if isinstance(source, pl.Expr):
        try:
            return result.alias(source.meta.output_name())
        except pl.exceptions.ComputeError:  # no column to name it after (a literal, say)
            return result
    return result


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
