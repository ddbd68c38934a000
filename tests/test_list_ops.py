"""list_pow and list_clip."""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import struct

import polars as pl
import pyarrow as pa
import pytest
from helpers import assert_same_across_layouts, run_query
from polars.exceptions import ComputeError
from vector_helpers import field_export, nan_safe

import quorvane as qv
from quorvane._plugin import call_plugin

NAN = float("nan")
INF = float("inf")
LIST_F64 = pl.List(pl.Float64)


def frame(**columns: list) -> pl.DataFrame:
    """Columns of one value are repeated to the frame's height."""
    height = max(len(v) for v in columns.values())
    return pl.DataFrame({k: v * height if len(v) == 1 else v for k, v in columns.items()}, strict=False)


# ---------------------------------------------------------------- list_pow


@pytest.mark.parametrize(
    ("base", "exponent", "expected"),
    [
        ([[1, 2, 3]], [2], [[1.0, 4.0, 9.0]]),
        ([[2, 3], None], [[3, 2], [1]], [[8.0, 9.0], []]),  # a null base row: empty list
        ([[2.0, None, 4.0]], [[2, 2, None]], [[4.0, None, None]]),
        ([[2.0, None]], [0.5], [[math.sqrt(2.0), None]]),
        ([[-8.0, 0.0, 5.0]], [[0.5, 0.0, -1.0]], [[NAN, 1.0, 0.2]]),  # C pow special cases
        ([[]], [3], [[]]),
    ],
)
def test_pow_lists(select, base, exponent, expected) -> None:
    df = frame(b=base, e=exponent)
    out = select(df, qv.list_pow("b", "e")).to_series()
    assert out.dtype == LIST_F64
    assert nan_safe(out.to_list()) == nan_safe(expected)


@pytest.mark.parametrize(
    ("base", "exponent", "expected"),
    [
        ([2.0, 3.0, None], [2, 3, 2], [4.0, 27.0, None]),
        ([2.0, 3.0], [2], [4.0, 9.0]),
        ([2], [1.0, 0.5], [2.0, math.sqrt(2.0)]),
    ],
)
def test_pow_plain_columns(base, exponent, expected) -> None:
    out = pl.select(qv.list_pow(pl.Series("b", base), pl.Series("e", exponent))).to_series()
    assert out.dtype == pl.Float64
    assert out.to_list() == expected


# The C library's pow, which defines every power's bits.
_C_POW = ctypes.CDLL(ctypes.util.find_library("m")).pow
_C_POW.restype = ctypes.c_double
_C_POW.argtypes = (ctypes.c_double, ctypes.c_double)


def _bits(values: list) -> list:
    return [None if v is None else struct.pack("<d", v) for v in values]


# Bases that repeat (rates from a table) beside exponents that differ, signed
# zeros and NaNs of two payloads: every power is the one C pow gives for the
# same two doubles, whatever was computed before it in the call.
_NAN2 = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
_REPEATS = [0.25, -0.0, 0.0, NAN, _NAN2, 0.97, 1e-300, -2.0] * 700


@pytest.mark.parametrize(
    ("base", "exponent"),
    [
        (_REPEATS, [1 / 12] * len(_REPEATS)),
        (_REPEATS, [(-1.0, 1 / 12, 3.0, 0.5)[i % 4] for i in range(len(_REPEATS))]),
        ([0.97] * len(_REPEATS), [(-1.0, 1 / 12, 3.0, 0.5, -0.0, 0.0)[i % 6] for i in range(len(_REPEATS))]),
    ],
)
@pytest.mark.parametrize("shape", ["lists", "list_plain", "plain_list", "plain"])
def test_pow_repeated_values_bit_identical(select, base, exponent, shape) -> None:
    n = len(base)
    expected = [_C_POW(b, e) for b, e in zip(base, exponent)]
    if shape == "lists":
        df = pl.DataFrame(
            {"b": [base[i : i + 7] for i in range(0, n, 7)], "e": [exponent[i : i + 7] for i in range(0, n, 7)]}
        )
    elif shape == "list_plain":
        # One exponent per row: rows of one element each.
        df = pl.DataFrame({"b": [[v] for v in base], "e": exponent})
    elif shape == "plain_list":
        df = pl.DataFrame({"b": base, "e": [[v] for v in exponent]})
    else:
        df = pl.DataFrame({"b": base, "e": exponent})
    out = select(df, qv.list_pow("b", "e")).to_series()
    got = out.explode().to_list() if out.dtype == LIST_F64 else out.to_list()
    assert _bits(got) == _bits(expected)


def test_pow_of_an_empty_column_with_one_exponent_is_empty() -> None:
    df = pl.DataFrame({"b": []}, schema={"b": pl.Float64})
    assert df.select(qv.list_pow("b", 2)).height == 0


@pytest.mark.parametrize(
    ("base", "exponent", "message"),
    [
        ([[1, 2]], [[1, 2, 3]], "list_pow: row 0: `base` has 2 elements but `exponent` has 3"),
        ([[1, 2]], [["1", "2"]], "list_pow: `exponent` is List(String)"),
        # a List of Lists was a panic
        ([[[1.0]]], [2.0], "list_pow: `base` is List(List(Float64))"),
        # the null exponent is reported even though the base row is null too
        ([[1.0], None], [1.0, None], "rhs scalar at row 1 is null"),
    ],
)
@pytest.mark.parametrize("engine", ["eager", "lazy"])
def test_pow_errors(engine, base, exponent, message) -> None:
    df = pl.DataFrame({"b": base, "e": exponent})
    with pytest.raises(ComputeError, match="failed with message") as err:
        run_query(df, qv.list_pow("b", "e"), engine=engine)
    assert message in str(err.value)


def test_pow_plain_lengths_must_match() -> None:
    with pytest.raises(ComputeError, match=r"list_pow: base and exponent lengths differ \(3 vs 2\)"):
        pl.select(qv.list_pow(pl.Series([1.0, 2.0, 3.0]), pl.Series([1.0, 2.0])))


@pytest.mark.parametrize(
    "args",
    [
        [pl.col("b")],  # too few inputs
        [pl.col("b"), pl.lit(pl.Series([1.0, 2.0]))],  # exponent column shorter than base
    ],
)
def test_pow_fatal_inputs_panic(args) -> None:
    df = pl.DataFrame({"b": [[1.0], [2.0], [3.0]]})
    with pytest.raises(ComputeError, match="the plugin panicked"):
        df.select(call_plugin("list_pow", args))


# ---------------------------------------------------------------- list_clip


@pytest.mark.parametrize(
    ("values", "lower", "upper", "expected"),
    [
        ([[-1, 5, 12, NAN]], [0], [10], [[0.0, 5.0, 10.0, 0.0]]),  # NaN value becomes lo
        ([[-1, 5, 12]], [10], [0], [[0.0, 0.0, 0.0]]),  # lo > hi gives hi
        ([[-1, 5, 12]], [NAN], [10], [[-1.0, 5.0, 10.0]]),  # NaN bound has no effect
        ([[-1.0, None]], [-INF], [0], [[-1.0, None]]),
        ([None, [3]], [0], [1], [[], [1.0]]),  # null values row: empty list
        # List bounds, element by element; a null bound element nulls the result
        ([[1, 5, 9]], [[2, 2, None]], [[4, 4, 4]], [[2.0, 4.0, None]]),
        ([[1, 5, 9]], [[2, 6, 0]], [8], [[2.0, 6.0, 8.0]]),
        ([[1, 5, 9]], [3], [[2, 6, None]], [[2.0, 5.0, None]]),
        ([[1, 5], [1]], [[0, 0], None], [9], [[1.0, 5.0], []]),  # null bound row: empty list
    ],
)
def test_clip(select, values, lower, upper, expected) -> None:
    df = frame(v=values, lo=lower, hi=upper)
    out = select(df, qv.list_clip("v", "lo", "hi")).to_series()
    assert out.dtype == LIST_F64
    assert out.to_list() == expected


@pytest.mark.parametrize(
    ("values", "lower", "upper", "message"),
    [
        ([1.0], [0], [1], "list_clip: `values` is Float64, but it takes a List of numbers"),
        ([[1.0]], ["0"], [1], "list_clip: `lower` is String"),
        ([[1.0], None], [0, None], [1], "lower bound at row 1 is null"),  # before the row's own null
        ([[1.0], [1.0]], [0], [1, None], "upper bound at row 1 is null"),
        ([[1.0], [1.0]], [[0.0], [0.0]], [1, None], "upper bound at row 1 is null"),
        ([[1.0, 2.0]], [[0.0]], [1], "list_clip: row 0: `values` has 2 elements but `lower` has 1"),
        ([[1.0, 2.0]], [[0.0, 0.0]], [[1.0]], "list_clip: row 0: `values` has 2 elements but `upper` has 1"),
    ],
)
@pytest.mark.parametrize("engine", ["eager", "lazy"])
def test_clip_errors(engine, values, lower, upper, message) -> None:
    df = frame(v=values, lo=lower, hi=upper)
    with pytest.raises(ComputeError, match="failed with message") as err:
        run_query(df, qv.list_clip("v", "lo", "hi"), engine=engine)
    assert message in str(err.value)


def test_clip_too_few_inputs_panic() -> None:
    df = pl.DataFrame({"v": [[1.0]], "lo": [0.0]})
    with pytest.raises(ComputeError, match="the plugin panicked"):
        df.select(call_plugin("list_clip", [pl.col("v"), pl.col("lo")]))


# ---------------------------------------------------------------- shared


def test_layouts_agree() -> None:
    df = pl.DataFrame(
        {
            "v": [[1.0, 5.0], None, [7.0, None, -2.0], [], [3.0], [9.0, 9.5]],
            "lo": [[0.0, 6.0], [1.0], [0.0, 0.0, 0.0], [], [4.0], [9.2, 9.2]],
            "hi": [2.0, 3.0, 4.0, 5.0, 6.0, 9.4],
        }
    )
    assert_same_across_layouts(
        df,
        qv.list_clip("v", "lo", "hi").alias("c"),
        qv.list_pow("v", "hi").alias("p"),
        qv.list_pow("v", "lo").alias("q"),
    )


@pytest.mark.parametrize(
    ("function", "fields", "expected"),
    [
        ("list_pow", [("b", pa.large_list(pa.int64())), ("e", pa.int64())], ("b", pa.large_list(pa.float64()))),
        ("list_pow", [("b", pa.int32()), ("e", pa.int64())], ("b", pa.float64())),
        ("list_pow", [("b", pa.int32()), ("e", pa.large_list(pa.int64()))], ("b", pa.large_list(pa.float64()))),
        ("list_pow", [], "PANIC"),
        ("list_clip", [("v", pa.large_list(pa.int8())), ("lo", pa.int64())], ("v", pa.large_list(pa.float64()))),
        # a lazy query fails when it is planned
        (
            "list_clip",
            [("v", pa.int64()), ("lo", pa.int64())],
            "list_clip: `values` is Int64, but it takes a List of numbers (integer, float, Decimal or Boolean) "
            "per row; give each row a List of values, e.g. with `pl.concat_list`",
        ),
        (
            "list_pow",
            [("b", pa.large_list(pa.large_list(pa.float64()))), ("e", pa.int64())],
            "list_pow: `base` is List(List(Float64)), but it takes numbers (integer, float, Decimal or Boolean), "
            "or a List of them per row",
        ),
        ("list_clip", [], ("list_clip", pa.large_list(pa.float64()))),
    ],
)
def test_fields(function, fields, expected) -> None:
    field = field_export(function, [pa.field(n, t) for n, t in fields])
    if isinstance(expected, str):
        assert field == expected
    else:
        assert (field.name, field.type) == expected
