"""
Frames on their way into the table registry.

The native registry reads a Polars DataFrame or an Arrow stream with a Float64
value column. These helpers take what users hold instead: a LazyFrame, a value
column of integers or decimals (cast when every value survives the cast), and
the wide layout published tables come in (one column per duration).
"""

from __future__ import annotations

import decimal
from collections.abc import Mapping, Sequence
from typing import Any

import polars as pl

__all__ = ["collected", "float_values", "wide_to_long"]

# Exact whatever the values: every one of these has a Float64 of equal value.
_ALWAYS_EXACT = (pl.Float32, pl.Float16) if hasattr(pl, "Float16") else (pl.Float32,)


def collected(df: Any) -> Any:
    """A LazyFrame collected; anything else as it is."""
    return df.collect() if isinstance(df, pl.LazyFrame) else df


def _inexact_integer(column: pl.Series, floats: pl.Series) -> Any:
    back = floats.cast(column.dtype, strict=False)
    bad = ~back.eq_missing(column)
    return column.filter(bad)[0] if bad.any() else None


def _decimal_floats(column: pl.Series) -> tuple[pl.Series, Any]:
    # Python's float(Decimal) rounds correctly, and repr gives the shortest
    # text that reads back as the same double: a value is exact when the
    # Float64 it becomes shows as that same number.
    out: list[float | None] = []
    first_bad = None
    for value in column.to_list():
        if value is None:
            out.append(None)
            continue
        f = float(value)
        if first_bad is None and decimal.Decimal(repr(f)) != value:
            first_bad = value
        out.append(f)
    return pl.Series(column.name, out, dtype=pl.Float64), first_bad


def float_values(df: Any, value: str) -> Any:
    """
    `df` with its value column as Float64 when the cast is exact.

    Integer and decimal columns are cast when every value comes back unchanged
    from Float64, a decimal as the number the Float64 shows (integers up to
    2**53 in size and decimals of up to 15 significant digits always do);
    otherwise a ValueError names the column and the first
    value that would change. Other frames and other dtypes pass through for
    the registry to judge.

    Examples
    --------
    >>> import polars as pl
    >>> float_values(pl.DataFrame({"age": [30], "q": [2]}), "q")["q"].dtype
    Float64
    >>> float_values(pl.DataFrame({"q": [2**53 + 1]}), "q")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    ValueError: value column 'q' holds 9007199254740993, which Float64 cannot hold exactly ...
    """
    if not isinstance(df, pl.DataFrame) or value not in df.columns:
        return df
    column = df.get_column(value)
    dtype = column.dtype
    if dtype == pl.Float64:
        return df
    if isinstance(dtype, _ALWAYS_EXACT):
        return df.with_columns(column.cast(pl.Float64))
    if dtype.is_integer():
        floats = column.cast(pl.Float64)
        bad = _inexact_integer(column, floats)
    elif isinstance(dtype, pl.Decimal):
        floats, bad = _decimal_floats(column)
    else:
        return df
    if bad is not None:
        msg = (
            f"value column {value!r} holds {bad}, which Float64 cannot hold exactly (it would become "
            f"{float(bad)!r}); round the values or cast them yourself with pl.col({value!r}).cast(pl.Float64)"
        )
        raise ValueError(msg)
    return df.with_columns(floats)


def _header_keys(headers: Sequence[str]) -> dict[str, Any]:
    """Column headers as key values: integers when every header is one, else the text."""
    try:
        return {h: int(h) for h in headers}
    except ValueError:
        return {h: h for h in headers}


def wide_to_long(
    df: Any,
    *,
    row_key: str | Sequence[str],
    column_key: str,
    value_name: str,
    columns: Sequence[str] | Mapping[str, Any] | None,
) -> tuple[pl.DataFrame, list[str]]:
    """
    The long frame of a wide one, and its key columns (the row keys, then `column_key`).

    Examples
    --------
    >>> import polars as pl
    >>> wide = pl.DataFrame({"issue_age": [40, 41], "1": [0.1, 0.2], "2": [0.3, None]})
    >>> long, keys = wide_to_long(
    ...     wide, row_key="issue_age", column_key="duration", value_name="q", columns=None
    ... )
    >>> keys
    ['issue_age', 'duration']
    >>> long.sort(keys).rows()
    [(40, 1, 0.1), (40, 2, 0.3), (41, 1, 0.2)]
    """
    frame = collected(df)
    if not isinstance(frame, pl.DataFrame):
        frame = pl.DataFrame(frame)
    row_keys = [row_key] if isinstance(row_key, str) else list(row_key)
    missing = [k for k in row_keys if k not in frame.columns]
    if not row_keys or missing:
        msg = f"`row_key` must name the frame's row key column(s); {missing or row_keys} not among {frame.columns}"
        raise ValueError(msg)
    if column_key in row_keys or value_name in row_keys or column_key == value_name:
        msg = f"`column_key` ({column_key!r}), `value_name` ({value_name!r}) and `row_key` {row_keys} must differ"
        raise ValueError(msg)
    if columns is None:
        keyed = _header_keys([c for c in frame.columns if c not in row_keys])
    elif isinstance(columns, Mapping):
        keyed = dict(columns)
    else:
        keyed = _header_keys(list(columns))
    absent = [c for c in keyed if c not in frame.columns or c in row_keys]
    if not keyed or absent:
        msg = f"`columns` must name value columns of the frame other than the row keys; {absent or 'none given'} (frame columns: {frame.columns})"
        raise ValueError(msg)
    long = frame.unpivot(on=list(keyed), index=row_keys, variable_name=column_key, value_name=value_name)
    long = long.with_columns(pl.col(column_key).replace_strict(keyed))
    # An empty cell (a triangular table's corner) is no key of the table.
    long = long.filter(pl.col(value_name).is_not_null())
    return long, [*row_keys, column_key]
