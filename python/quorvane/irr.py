"""Internal rate of return over per-row cash-flow lists."""

from __future__ import annotations

from typing import TYPE_CHECKING

import polars as pl

from quorvane._plugin import plain, plugin_expr, to_expr

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr


def irr(cashflows: IntoExpr, guess: IntoExpr | float | None = None) -> pl.Expr:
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
        kwargs["guess"] = float(guess)
    else:
        args.append(to_expr(guess).cast(pl.Float64))
    return plugin_expr("irr", args, kwargs)
