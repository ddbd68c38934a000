"""Shared plumbing: turning operands into expressions and calling the plugin."""

from __future__ import annotations

import datetime as _dt
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

import polars as pl
from polars.plugins import register_plugin_function

from quorvane import _internal

if TYPE_CHECKING:
    from collections.abc import Sequence

# The module file itself: Polars picks the first shared library of a directory,
# so pointing at the file is the robust choice.
PLUGIN_PATH = Path(_internal.__file__)

#: An operand: an expression, a column name, or a plain Python value.
IntoExpr = Union[pl.Expr, pl.Series, str, int, float, bool, _dt.date, _dt.datetime, None]


def to_expr(value: Any, *, str_as_lit: bool = False) -> pl.Expr:
    """Turn an operand into an expression: column names become `pl.col`."""
    if isinstance(value, pl.Expr):
        return value
    if isinstance(value, str) and not str_as_lit:
        return pl.col(value)
    if isinstance(value, pl.Series):
        return pl.lit(value)
    return pl.lit(value)


def is_literal(value: Any) -> bool:
    """True for plain Python values (not expressions, names or series)."""
    return not isinstance(value, (pl.Expr, pl.Series, str))


def call_plugin(
    name: str,
    args: Sequence[pl.Expr],
    kwargs: dict[str, Any] | None = None,
    *,
    is_elementwise: bool = True,
    **flags: Any,
) -> pl.Expr:
    """
    Build the expression that calls plugin function `name` on `args`.

    Polars sends no bytes for an empty or missing `kwargs`; functions with a
    keyword record need at least one key present (None counts as absent).
    """
    return register_plugin_function(
        plugin_path=PLUGIN_PATH,
        function_name=name,
        args=list(args),
        kwargs=kwargs,
        is_elementwise=is_elementwise,
        **flags,
    )
