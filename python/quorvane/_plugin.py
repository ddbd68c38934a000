"""Shared plumbing: turning operands into expressions and calling the plugin."""

from __future__ import annotations

import datetime as _dt
import json
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, SupportsFloat, Union

import polars as pl
from polars.plugins import register_plugin_function

from quorvane import _internal

if TYPE_CHECKING:
    from collections.abc import Sequence

# Large calls split their rows over as many threads as Polars' own pool has.
# (A private setting, left out of the native module's stub.)
getattr(_internal, "_parallel")(threads=pl.thread_pool_size())  # noqa: B009

__all__ = [
    "PLUGIN_PATH",
    "IntoExpr",
    "call_plugin",
    "is_one_value",
    "plain",
    "plugin_expr",
    "spread",
    "to_expr",
    "to_float",
    "to_float_expr",
]

# The module file itself: Polars picks the first shared library of a directory,
# so pointing at the file is the robust choice.
PLUGIN_PATH = Path(_internal.__file__)

#: An operand: an expression, a column name, a Series, or a plain Python or numpy value.
if TYPE_CHECKING:
    import numpy as np

    # numpy scalars and arrays go in where Python numbers and sequences do (numpy is no
    # runtime dependency: only type checkers read this branch).
    IntoExpr = Union[pl.Expr, pl.Series, str, int, float, bool, _dt.date, _dt.datetime, None, np.generic, np.ndarray]
else:
    IntoExpr = Union[pl.Expr, pl.Series, str, int, float, bool, _dt.date, _dt.datetime, None]

# The integers a Polars literal holds (Int128).
_LITERAL_INT_MIN, _LITERAL_INT_MAX = -(2**127), 2**127 - 1


def plain(value: Any) -> Any:
    """
    A numpy number or bool (or 0-d array) as the Python value it holds; anything else unchanged.

    Keyword records are pickled for the native core, which reads Python's own
    types only, and `isinstance(x, int)` is False for ``numpy.int64``.
    """
    if type(value).__module__ == "numpy" and getattr(value, "ndim", None) == 0:
        if value.dtype.kind in "biuf":
            return value.item()
    return value


def to_expr(value: Any) -> pl.Expr:
    """
    Turn an operand into an expression.

    A str names a column, a one-row Series stands for the value it holds, and
    numpy numbers become the Python numbers they hold.
    """
    value = plain(value)
    if isinstance(value, pl.Expr):
        return value
    if isinstance(value, str):
        return pl.col(value)
    if isinstance(value, pl.Series) and value.len() == 1:
        return pl.lit(value).first()
    if isinstance(value, int) and not isinstance(value, bool) and not _LITERAL_INT_MIN <= value <= _LITERAL_INT_MAX:
        msg = (
            f"the integer {value} is beyond what a Polars column holds (128 bits); "
            "pass it as a float if it stands for a number"
        )
        raise ValueError(msg)
    return pl.lit(value)


def to_float(value: SupportsFloat, name: str) -> float:
    """
    A Python number as a float; an int beyond the float range is a ValueError naming `name`.

    The native functions read every number as a 64-bit float.
    """
    try:
        return float(value)
    except OverflowError:
        msg = f"`{name}` is {value}, beyond the range of a 64-bit float (about 1.8e308)"
        raise ValueError(msg) from None


def to_float_expr(value: Any, name: str = "operand") -> pl.Expr:
    """`to_expr`, with a plain number or None as a Float64 literal (not Int32); `name` names it in errors."""
    value = plain(value)
    if value is None:
        return pl.lit(None, dtype=pl.Float64)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return pl.lit(to_float(value, name), dtype=pl.Float64)
    return to_expr(value)


def is_one_value(expr: pl.Expr) -> bool | None:
    """
    Whether `expr` yields one value (a literal, an aggregation) rather than a column.

    None when this Polars cannot tell; such an operand is spread like a
    one-value one, which is harmless for a full column (see `spread`).
    """
    is_scalar = getattr(expr.meta, "is_scalar", None)
    if is_scalar is not None:
        try:
            return bool(is_scalar())
        except Exception:  # noqa: BLE001 - a part that needs the frame's schema (pipe_with_dtype)
            return None
    if expr.meta.is_column():
        return False
    # Polars 1.x has no `meta.is_scalar`: read the expression's tree instead.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = json.loads(expr.meta.serialize(format="json"))
    except Exception:  # noqa: BLE001 - e.g. Python functions inside do not serialize
        return None
    return _tree_one_value(tree)


def _tree_one_value(node: Any) -> bool | None:
    """`is_one_value` over a serialized expression tree (Polars 1.x layout)."""
    if node == "Len":
        return True
    if not isinstance(node, dict) or len(node) != 1:
        return None
    ((kind, body),) = node.items()
    if kind == "Agg":
        return True
    if kind == "Literal":
        # A Series literal is a column, even of one row (as Polars 2 judges it).
        return not (isinstance(body, dict) and "Series" in body)
    if kind in ("Column", "Columns", "Nth", "DtypeColumn", "IndexColumn", "Wildcard", "Selector"):
        return False
    if kind == "Alias" and isinstance(body, list) and body:
        return _tree_one_value(body[0])
    children: list[Any]
    if kind == "Cast" and isinstance(body, dict):
        children = [body.get("expr")]
    elif kind == "BinaryExpr" and isinstance(body, dict):
        children = [body.get("left"), body.get("right")]
    elif kind == "Ternary" and isinstance(body, dict):
        children = [body.get("predicate"), body.get("truthy"), body.get("falsy")]
    elif kind == "Function" and isinstance(body, dict) and isinstance(body.get("input"), list):
        children = body["input"]
    else:
        return None
    kinds = [_tree_one_value(c) for c in children]
    if any(k is False for k in kinds):
        return False
    return True if kinds and all(kinds) else None


def spread(args: Sequence[pl.Expr]) -> list[pl.Expr]:
    """
    Give every one-value operand the length of the full columns beside it.

    One value stands for every row, in every helper alike, whatever the native
    function would do with a one-row column (some stop at the shorter input).
    When every operand is one value, nothing changes and the result is one row.
    """
    kinds = [is_one_value(e) for e in args]
    if all(k is True for k in kinds):
        return list(args)
    # A bare column costs nothing to read twice; any other reference is evaluated again.
    candidates = [i for i, k in enumerate(kinds) if k is not True]
    full = next((i for i in candidates if kinds[i] is False and args[i].meta.is_column()), candidates[0])
    reference = args[full].is_null()
    return [
        e if i == full or k is False else pl.when(reference).then(e).otherwise(e)
        for i, (e, k) in enumerate(zip(args, kinds))
    ]


def plugin_expr(
    name: str,
    operands: Sequence[Any],
    kwargs: dict[str, Any] | None = None,
    *,
    is_elementwise: bool = True,
) -> pl.Expr:
    """
    Build a helper's expression: plugin function `name` on `operands`.

    Every helper goes through here, so that operands mean the same everywhere:
    each becomes an expression (`to_expr`) and one-value operands stand for
    every row (`spread`).
    """
    return call_plugin(name, spread([to_expr(v) for v in operands]), kwargs, is_elementwise=is_elementwise)


def call_plugin(
    name: str,
    args: Sequence[pl.Expr],
    kwargs: dict[str, Any] | None = None,
    *,
    is_elementwise: bool = True,
    **flags: Any,
) -> pl.Expr:
    """
    Build the expression that calls plugin function `name` on `args` as they are.

    The native function's own rules then apply to one-row inputs; helpers use
    `plugin_expr`. Polars sends no bytes for an empty or missing `kwargs`;
    functions with a keyword record need at least one key present (None
    counts as absent).
    """
    return register_plugin_function(
        plugin_path=PLUGIN_PATH,
        function_name=name,
        args=list(args),
        kwargs=kwargs,
        is_elementwise=is_elementwise,
        **flags,
    )
