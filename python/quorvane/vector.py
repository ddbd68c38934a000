"""Per-policy vector functions over List columns (one list per policy row)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

import polars as pl

from quorvane._plugin import call_plugin, to_expr

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr

__all__ = ["accumulate", "fill_series", "list_clip", "list_conditional", "list_pow"]

#: The comparison words `list_conditional` understands.
Operator = Literal["eq", "ne", "lt", "gt", "lte", "gte"]
OPERATORS: tuple[str, ...] = ("eq", "ne", "lt", "gt", "lte", "gte")

_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def accumulate(initial: IntoExpr, multiply: IntoExpr, add: IntoExpr) -> pl.Expr:
    """
    Roll a starting value forward through per-period factors and amounts.

    For each row, starting from ``x = initial``, every period ``k`` gives the
    balance ``x = x * multiply[k] + add[k]`` (product then sum, each rounded to
    double). The result holds one balance per period; the starting value itself
    is not part of it.

    Parameters
    ----------
    initial
        Starting value per row (any numeric column, or a single value for every row).
    multiply
        List column of multiplicative factors per period (growth factors, survival, ...).
    add
        List column of amounts added after each multiplication (premiums, charges, ...),
        as long as each row's ``multiply`` list.

    Returns
    -------
    pl.Expr
        A List(Float64) expression.

    Notes
    -----
    A null ``multiply`` or ``add`` row gives an empty list; a null starting value
    gives a row of nulls; a null element gives a null balance and NaN for every
    later balance of that row. Lists of different lengths in a row are an error.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame(
    ...     {"fund": [100.0, 50.0], "growth": [[1.1, 1.1], [1.0, 1.02]], "premium": [[0, 10], [5, 5]]}
    ... )
    >>> df.select(qv.accumulate("fund", "growth", "premium").list.eval(pl.element().round(2)))
    shape: (2, 1)
    ┌──────────────┐
    │ fund         │
    │ ---          │
    │ list[f64]    │
    ╞══════════════╡
    │ [110.0, 131.0] │
    │ [55.0, 61.1] │
    └──────────────┘
    """
    return call_plugin("accumulate", [to_expr(initial), to_expr(multiply), to_expr(add)])
