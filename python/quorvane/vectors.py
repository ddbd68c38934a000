"""Per-policy vector functions over List columns (one list per policy row)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

import polars as pl

from quorvane._plugin import call_plugin, plain, plugin_expr, to_expr, to_float

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr

__all__ = [
    "accumulate",
    "annual_rate",
    "fill_series",
    "list_clip",
    "list_conditional",
    "list_pow",
    "list_shift",
    "monthly_rate",
    "sum_by_period",
    "survival",
]

#: The comparison words `list_conditional` understands.
Operator = Literal["eq", "ne", "lt", "gt", "lte", "gte"]
OPERATORS: tuple[str, ...] = ("eq", "ne", "lt", "gt", "lte", "gte")

_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def accumulate(initial: IntoExpr, multiply: IntoExpr, add: IntoExpr, *, reverse: bool = False) -> pl.Expr:
    """
    Roll a starting value forward through per-period factors and amounts.

    For each row, starting from ``x = initial``, every period ``k`` gives the
    balance ``x = x * multiply[k] + add[k]`` (product then sum, each rounded to
    double). The result holds one balance per period; the starting value itself
    is not part of it.

    With ``reverse=True`` the recurrence runs from the last period back to the
    first: ``initial`` is the value at the end of the last period, and for
    ``k = n - 1 ... 0`` the balance at period ``k`` is
    ``x = x * multiply[k] + add[k]``. This is the backward recursion behind
    reserves and present values of cash-flow vectors.

    Parameters
    ----------
    initial
        Starting value per row (any numeric column, or a single value for every row).
    multiply
        List column of multiplicative factors per period (growth factors, survival, ...),
        or, beside a List `add`, one value for every period of the row: a number
        (e.g. ``1.0``), ``pl.lit(x)``, a plain column (one value per row) or an
        aggregation.
    add
        List column of amounts added after each multiplication (premiums, charges, ...),
        as long as each row's ``multiply`` list, or, beside a List `multiply`,
        one value for every period of the row, as `multiply` takes.
    reverse
        Run from the last period to the first instead of the first to the last.

    Returns
    -------
    pl.Expr
        A List(Float64) expression.

    Raises
    ------
    TypeError
        When `reverse` is not a bool, or `multiply` and `add` are both plain
        numbers (neither gives the periods).
    polars.exceptions.ComputeError
        When the query runs, if an operand is not numeric (text included), or a
        row's `multiply` and `add` lists differ in length.

    Notes
    -----
    A null ``multiply`` or ``add`` row gives an empty list; a null starting value
    or a null one-value ``multiply`` or ``add`` gives a row of nulls; a null element gives a null balance and NaN for every
    later balance of that row (with ``reverse=True``, every earlier one). Lists
    of different lengths in a row are an error, even beside a null starting
    value; the row it names counts within the chunk or streaming batch that
    Polars hands over, not within the whole frame.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame(
    ...     {"fund": [100.0, 50.0], "growth": [[1.1, 1.1], [1.0, 1.02]], "premium": [[0, 10], [5, 5]]}
    ... )
    >>> df.select(qv.accumulate("fund", "growth", "premium").list.eval(pl.element().round(2)))
    shape: (2, 1)
    ┌────────────────┐
    │ fund           │
    │ ---            │
    │ list[f64]      │
    ╞════════════════╡
    │ [110.0, 131.0] │
    │ [55.0, 61.1]   │
    └────────────────┘

    Backwards, the present value at each period of the payments still to come,
    here 100 a year at 10% interest, paid at the end of each year:

    >>> v = 1 / 1.1
    >>> pl.select(qv.accumulate(0.0, [v] * 3, [100 * v] * 3, reverse=True).list.eval(pl.element().round(2)))
    shape: (1, 1)
    ┌─────────────────────────┐
    │ literal                 │
    │ ---                     │
    │ list[f64]               │
    ╞═════════════════════════╡
    │ [248.69, 173.55, 90.91] │
    └─────────────────────────┘
    """
    if not isinstance(reverse, bool):
        msg = f"`reverse` must be True or False, got {reverse!r}"
        raise TypeError(msg)
    multiply, add = _per_period(multiply, add, "multiply", "add")
    add, multiply = _per_period(add, multiply, "add", "multiply")
    return plugin_expr("accumulate_reverse" if reverse else "accumulate", [initial, multiply, add])


def _per_period(value: IntoExpr, beside: IntoExpr, name: str, other: str) -> tuple[IntoExpr, IntoExpr]:
    """Two plain numbers give no periods: one of the two must be a List."""
    value, beside = plain(value), plain(beside)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return value, beside
    if isinstance(beside, (bool, int, float)):
        msg = f"`{name}` and `{other}` are both single numbers: one of them must be a List giving the periods"
        raise TypeError(msg)
    return pl.lit(to_float(value, name), dtype=pl.Float64), beside


def _int64(name: str, value: object) -> int:
    value = plain(value)
    if isinstance(value, bool) or not isinstance(value, int):
        msg = f"`{name}` must be an int, got {type(value).__name__}"
        raise TypeError(msg)
    if not _INT64_MIN <= value <= _INT64_MAX:
        msg = f"`{name}` must fit in a signed 64-bit integer, got {value}"
        raise ValueError(msg)
    return value


def fill_series(counts: IntoExpr, start: int, increment: int) -> pl.Expr:
    """
    Build per-row arithmetic sequences: ``start, start + increment, ...``.

    A row holding ``n`` gets ``n`` values ``k * increment + start`` for
    ``k = 0 ... n - 1`` (64-bit integers that wrap around on overflow); ``0`` gives
    an empty list, and a null or negative count a list holding one null.

    Parameters
    ----------
    counts
        Integer column of lengths, of any width (signed or unsigned; a count
        beyond the Int64 range fails), or one value for every row (an int,
        ``pl.lit(3)``, an aggregation). Other types are an error: floats and
        text are not read as counts.
    start
        First value of every sequence.
    increment
        Step between consecutive values.

    Returns
    -------
    pl.Expr
        A List(Int64) expression.

    Raises
    ------
    TypeError
        When `start` or `increment` is not an int.
    ValueError
        When `start`, `increment` or a plain integer `counts` does not fit in
        a signed 64-bit integer.
    polars.exceptions.ComputeError
        When the query runs, if `counts` is not an integer column (floats and text
        included), or a count is beyond the Int64 range.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"months": [3, 0, 1]})
    >>> df.select(qv.fill_series("months", 1, 1))
    shape: (3, 1)
    ┌───────────┐
    │ months    │
    │ ---       │
    │ list[i64] │
    ╞═══════════╡
    │ [1, 2, 3] │
    │ []        │
    │ [1]       │
    └───────────┘
    """
    start = _int64("start", start)
    increment = _int64("increment", increment)
    counts = plain(counts)
    if isinstance(counts, int) and not isinstance(counts, bool):
        counts = pl.lit(_int64("counts", counts), dtype=pl.Int64)
    return plugin_expr("fill_series", [counts], {"start": start, "increment": increment})


def list_conditional(
    left: IntoExpr,
    operator: Operator,
    right: IntoExpr,
    then: IntoExpr,
    otherwise: IntoExpr,
) -> pl.Expr:
    """
    Choose element by element: ``then`` where ``left <operator> right``, else ``otherwise``.

    Parameters
    ----------
    left
        List column whose elements are compared (cast to Float64).
    operator
        One of ``"eq"``, ``"ne"``, ``"lt"``, ``"gt"``, ``"lte"``, ``"gte"``. Comparisons
        follow IEEE 754: NaN compares false, except for ``"ne"``.
    right
        Value compared with: a List column (one value per element) or a plain
        column or value (one per row, or one for all rows).
    then, otherwise
        The branches, each a List column or a plain column or value. Both numeric
        (the result is List(Float64)) or both text, i.e. String, Categorical or
        Enum (the result is List(String)). A str is a column name: wrap a text
        label in ``pl.lit``.

    Returns
    -------
    pl.Expr
        A List(Float64) or List(String) expression.

    Raises
    ------
    ValueError
        When `operator` is not one of the six names.
    polars.exceptions.ComputeError
        When the query runs, if a List operand's length differs from `left`'s in
        a row, the branches mix numbers and text, or a plain numeric operand
        is null.

    Notes
    -----
    Every List operand holds as many elements as ``left`` in each row, else the
    call fails naming the row. Numeric branches: a null in any list input nulls
    that element, a null ``left`` row gives an empty list, and a null scalar
    operand is an error. Text branches: a null ``left`` row or null ``right``
    value gives a null row, and a null branch value shows only where that
    branch is taken. Rows named in error messages count within the chunk or
    streaming batch that Polars hands over, not within the whole frame.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"age": [[58, 67]]})
    >>> df.select(qv.list_conditional("age", "gte", 65, pl.lit("retired"), pl.lit("active")))
    shape: (1, 1)
    ┌───────────────────────┐
    │ age                   │
    │ ---                   │
    │ list[str]             │
    ╞═══════════════════════╡
    │ ["active", "retired"] │
    └───────────────────────┘
    """
    if operator not in OPERATORS:
        msg = f"`operator` must be one of {', '.join(repr(o) for o in OPERATORS)}; got {operator!r}"
        raise ValueError(msg)
    return plugin_expr("list_conditional", [left, right, then, otherwise], {"operator": operator})


def list_pow(base: IntoExpr, exponent: IntoExpr) -> pl.Expr:
    """
    Raise every element of a List column to a power.

    Parameters
    ----------
    base
        List column of numbers, or a plain column or value: one base per row
        (or one for all rows), raised to each exponent of a List ``exponent``.
    exponent
        A List column paired element by element with ``base``, or a plain column
        or value giving one exponent per row (or one for all rows).

    Returns
    -------
    pl.Expr
        A List(Float64) expression when either operand is a List (Float64 when
        both are plain).

    Raises
    ------
    polars.exceptions.ComputeError
        When the query runs, if an operand is not numeric (text included), two
        List operands differ in length in a row, or a per-row exponent is
        null.

    Notes
    -----
    Two List operands hold equally many elements in each row, else the call
    fails naming the row. A null ``base`` or ``exponent`` list row gives an
    empty list; a null element gives a null; a null per-row exponent is an
    error (the row it names counts within the chunk or streaming batch that
    Polars hands over), and a null
    per-row base beside a List exponent gives that row's elements as nulls. Powers follow
    the C library's ``pow`` (``x ** 0`` is 1, a negative base with a fractional
    exponent gives NaN).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"v": [[1.0, 1.5], [2.0, 3.0]], "p": [2, 3]})
    >>> df.select(qv.list_pow("v", "p"))
    shape: (2, 1)
    ┌─────────────┐
    │ v           │
    │ ---         │
    │ list[f64]   │
    ╞═════════════╡
    │ [1.0, 2.25] │
    │ [8.0, 27.0] │
    └─────────────┘

    A plain base with a List exponent, e.g. discount factors ``0.99 ** k``:

    >>> pl.DataFrame({"k": [[0, 1, 2]]}).select(qv.list_pow(0.5, "k").alias("v"))
    shape: (1, 1)
    ┌──────────────────┐
    │ v                │
    │ ---              │
    │ list[f64]        │
    ╞══════════════════╡
    │ [1.0, 0.5, 0.25] │
    └──────────────────┘
    """
    return plugin_expr("list_pow", [base, exponent])


def list_clip(values: IntoExpr, lower: IntoExpr, upper: IntoExpr) -> pl.Expr:
    """
    Bound every element of a List column between ``lower`` and ``upper``.

    Each element becomes ``min(max(x, lower), upper)`` where a NaN operand is
    ignored: a NaN bound has no effect, a NaN value becomes ``lower`` (then
    limited by ``upper``), and ``lower > upper`` gives ``upper``.

    Parameters
    ----------
    values
        List column of numbers.
    lower, upper
        Each a List column paired element by element with ``values``, or a plain
        column or value (one bound per row, or one for all rows). For a one-sided
        bound pass ``float("-inf")`` or ``float("inf")``.

    Returns
    -------
    pl.Expr
        A List(Float64) expression.

    Raises
    ------
    polars.exceptions.ComputeError
        When the query runs, if `values` or a bound is not numeric, a List bound's
        length differs from `values`' in a row, or a per-row bound is null.

    Notes
    -----
    A List bound holds as many elements as ``values`` in each row, else the call
    fails naming the row. A null list row gives an empty list, a null element a
    null, and a null per-row bound is an error (the row it names counts within
    the chunk or streaming batch that Polars hands over, not within the whole
    frame).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"rate": [[-0.01, 0.03, 0.12]]})
    >>> df.select(qv.list_clip("rate", 0.0, 0.1))
    shape: (1, 1)
    ┌──────────────────┐
    │ rate             │
    │ ---              │
    │ list[f64]        │
    ╞══════════════════╡
    │ [0.0, 0.03, 0.1] │
    └──────────────────┘
    """
    return plugin_expr("list_clip", [values, lower, upper])


def sum_by_period(values: IntoExpr) -> pl.Expr:
    """
    Add List columns element by element across rows: a portfolio's totals per period.

    An aggregation: element ``k`` of the result is the sum of element ``k`` of
    every row, so a block of policies' cash-flow vectors becomes the block's
    cash-flow vector. In ``select`` it gives one row; in
    ``group_by(...).agg(...)`` one list per group. It equals exploding the
    lists, grouping by the element's index and summing, in one pass.

    Parameters
    ----------
    values
        List column of numbers (integers, Decimal and Boolean read as Float64), one vector per row.

    Returns
    -------
    pl.Expr
        A List(Float64) aggregation, as long as the longest row.

    Raises
    ------
    polars.exceptions.ComputeError
        When the query runs, if `values` is not a List of numbers per row.

    Notes
    -----
    A shorter row adds nothing past its end. Null rows and null elements are
    skipped; NaN and infinities are added like any number. With no row to add
    (an empty frame, a group whose rows are all null or empty) the result is an
    empty list. Each total is summed in row order, starting from 0.0; the whole
    column reaches the sum at once in every engine (eager, lazy, streaming), so
    the totals are the same to the last bit however the frame is chunked. They
    can differ from ``explode`` + ``group_by`` + ``sum`` in the last bits,
    because Polars sums floats in another order.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame(
    ...     {"block": ["a", "a", "b"], "cf": [[10.0, 20.0, 30.0], [1.0, 2.0], [5.0, None]]}
    ... )
    >>> df.select(qv.sum_by_period("cf"))
    shape: (1, 1)
    ┌────────────────────┐
    │ cf                 │
    │ ---                │
    │ list[f64]          │
    ╞════════════════════╡
    │ [16.0, 22.0, 30.0] │
    └────────────────────┘
    >>> df.group_by("block", maintain_order=True).agg(qv.sum_by_period("cf"))
    shape: (2, 2)
    ┌───────┬────────────────────┐
    │ block ┆ cf                 │
    │ ---   ┆ ---                │
    │ str   ┆ list[f64]          │
    ╞═══════╪════════════════════╡
    │ a     ┆ [11.0, 22.0, 30.0] │
    │ b     ┆ [5.0, 0.0]         │
    └───────┴────────────────────┘
    """
    return call_plugin("sum_by_period", [to_expr(values)], is_elementwise=False, returns_scalar=True)


def list_shift(values: IntoExpr, n: IntoExpr = 1, fill: IntoExpr = None) -> pl.Expr:
    """
    Move each row's list ``n`` places (later for ``n > 0``), setting vacated places to ``fill``.

    Parameters
    ----------
    values
        List column of numbers.
    n
        Places to move, a whole number per row (or one for all rows); negative
        moves earlier.
    fill
        Value of the vacated places, per row or for all rows (null by default).

    Returns
    -------
    pl.Expr
        A List(Float64) expression, each row as long as ``values``'.

    Raises
    ------
    polars.exceptions.ComputeError
        When the query runs, if `values` is not a List of numbers per row, or a
        row's `n` is not a whole number.

    Notes
    -----
    A null list row gives an empty list (as in :func:`list_pow`), a null ``n``
    gives a row of nulls, a ``n`` that is not a whole number is an error naming
    the row.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"q": [[0.1, 0.2, 0.3]]})
    >>> df.select(qv.list_shift("q", 1, 0.0))
    shape: (1, 1)
    ┌─────────────────┐
    │ q               │
    │ ---             │
    │ list[f64]       │
    ╞═════════════════╡
    │ [0.0, 0.1, 0.2] │
    └─────────────────┘
    """
    return plugin_expr("list_shift", [values, n, pl.lit(fill, dtype=pl.Float64) if fill is None else fill])


def survival(p: IntoExpr, start: IntoExpr = 1.0) -> pl.Expr:
    """
    Probability of being in force at the start of each period.

    ``start``, then the running product of ``p`` (``start * p[0]``,
    ``start * p[0] * p[1]``, ...), as long as ``p``: what
    ``list.shift(1).list.eval(pl.element().fill_null(1.0).cum_prod())`` gives
    for ``start = 1``, in one pass.

    Parameters
    ----------
    p
        List column of per-period survival probabilities (``1 - q``).
    start
        In-force probability at the start of the first period, per row or for all rows.

    Returns
    -------
    pl.Expr
        A List(Float64) expression.

    Raises
    ------
    polars.exceptions.ComputeError
        When the query runs, if `p` is not a List of numbers per row, or `start` is
        not numeric.

    Notes
    -----
    A null list row gives an empty list (as in :func:`list_pow`), a null
    ``start`` gives a row of nulls, and a null ``p[k]`` makes element ``k + 1``
    null and every later one NaN.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"p": [[0.5, 0.5, 0.5]]})
    >>> df.select(qv.survival("p"))
    shape: (1, 1)
    ┌──────────────────┐
    │ p                │
    │ ---              │
    │ list[f64]        │
    ╞══════════════════╡
    │ [1.0, 0.5, 0.25] │
    └──────────────────┘
    """
    return plugin_expr("survival", [p, start])


def _periods(periods_per_year: object) -> float:
    value = plain(periods_per_year)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        msg = f"`periods_per_year` must be a positive number, got {periods_per_year!r}"
        raise ValueError(msg)
    return float(value)


def _named(expr: pl.Expr) -> pl.Expr:
    # The input column's name rather than the literal 1's; a value has none to keep.
    return expr.name.keep() if expr.meta.root_names() else expr


def monthly_rate(annual: IntoExpr, periods_per_year: float = 12) -> pl.Expr:
    """
    Convert annual rates of decrement to rates per period: ``1 - (1 - annual) ** (1 / periods_per_year)``.

    Bit for bit ``1 - qv.list_pow(1 - annual, 1 / periods_per_year)``.

    Parameters
    ----------
    annual
        Annual rates: a List column, a plain column or a value.
    periods_per_year
        Periods in a year (12 for months).

    Returns
    -------
    pl.Expr
        List(Float64) for a List input, else Float64.

    Raises
    ------
    ValueError
        When `periods_per_year` is not a positive number.
    polars.exceptions.ComputeError
        When the query runs, if `annual` is not numeric (text included).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> pl.DataFrame({"q": [0.12]}).select(qv.monthly_rate("q").round(6))
    shape: (1, 1)
    ┌──────────┐
    │ q        │
    │ ---      │
    │ f64      │
    ╞══════════╡
    │ 0.010596 │
    └──────────┘
    """
    return _named(1 - list_pow(1 - to_expr(annual), 1 / _periods(periods_per_year)))


def annual_rate(rate: IntoExpr, periods_per_year: float = 12) -> pl.Expr:
    """
    Convert rates per period back to annual rates: ``1 - (1 - rate) ** periods_per_year``.

    The inverse of :func:`monthly_rate` (up to rounding).

    Parameters
    ----------
    rate
        Rates per period: a List column, a plain column or a value.
    periods_per_year
        Periods in a year (12 for months).

    Returns
    -------
    pl.Expr
        List(Float64) for a List input, else Float64.

    Raises
    ------
    ValueError
        When `periods_per_year` is not a positive number.
    polars.exceptions.ComputeError
        When the query runs, if `rate` is not numeric (text included).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> pl.DataFrame({"q": [0.12]}).select(qv.annual_rate(qv.monthly_rate("q")).round(12))
    shape: (1, 1)
    ┌──────┐
    │ q    │
    │ ---  │
    │ f64  │
    ╞══════╡
    │ 0.12 │
    └──────┘
    """
    return _named(1 - list_pow(1 - to_expr(rate), _periods(periods_per_year)))


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
