"""Operands the helpers take beyond plain and List columns: fixed-size Arrays,
a plain base under a List exponent, a column of future values, counts of any
integer width."""

from __future__ import annotations

import datetime as dt
import math

import numpy as np
import polars as pl
import pytest
from helpers import split_chunks
from polars.exceptions import ComputeError
from polars.testing import assert_frame_equal

import quorvane as qv
from quorvane._plugin import call_plugin

WIDTH = 4
D0 = dt.date(2024, 1, 1)

# One List column per kind of vector operand; every row has WIDTH elements
# (or is null), so each converts to a fixed-size Array. Row 1 holds a null
# element, row 3 is a null row where the function allows one.
LISTS = pl.DataFrame(
    {
        "cf": [[-100.0, 30.0, 40.0, 50.0], [-50.0, 20.0, 20.0, 20.0], [-10.0, 1.0, 2.0, 3.0], [-1.0, 0.5, 0.5, 0.5]],
        "v": [[0.1, 0.4, 0.7, 1.0], [0.2, None, 0.9, 1.5], [1.0, 1.0, 0.5, 0.0], None],
        "m": [[1.01, 1.02, 1.03, 1.04], [1.0, 1.0, 1.0, 1.0], [0.9, 1.1, 0.9, 1.1], [1.0, 1.0, 1.0, 1.0]],
        "k": [[0, 1, 2, 3], [1, 2, 3, 4], [-1, 0, 1, 2], [0, 0, 0, 0]],
        "t": [[0.0, 0.5, 1.0, 1.5], [1.0, 2.0, 3.0, 4.0], [0.25, 5.0, 10.0, 40.0], [0.0, 0.0, 0.0, 0.0]],
        "t2": [[0.5, 1.0, 1.5, 2.0], [2.0, 3.0, 4.0, 5.0], [1.0, 6.0, 12.0, 50.0], [1.0, 1.0, 1.0, 1.0]],
        "ages": [[30, 31, 32, 33], [31, 31, 32, 32], [33, 32, 31, 30], [30, 30, 30, 30]],
        "d": [[D0 + dt.timedelta(days=k * 180) for k in range(WIDTH)]] * 4,
        "r": [0.03, 0.05, 0.0, None],
        "av0": [100.0, 50.0, 0.0, 10.0],
    },
    schema_overrides={"k": pl.List(pl.Int32), "ages": pl.List(pl.Int16)},
)
VECTORS = [c for c, t in LISTS.schema.items() if isinstance(t, pl.List)]


def as_arrays(df: pl.DataFrame) -> pl.DataFrame:
    """`df` with every List column as the fixed-size Array of its inner type."""
    return df.with_columns(pl.col(c).cast(pl.Array(df.schema[c].inner, WIDTH)) for c in VECTORS)


def assert_rows(got: list, want: list, rel: float = 0.0) -> None:
    """Rows of floats equal within `rel` (0: exactly), None for None and NaN for NaN."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if isinstance(w, list):
            assert isinstance(g, list)
            assert_rows(g, w, rel)
        elif w is None or g is None:
            assert g is w
        elif math.isnan(w):
            assert math.isnan(g)
        else:
            assert g == w if rel == 0.0 else math.isclose(g, w, rel_tol=rel), (g, w)


def layout(df: pl.DataFrame, kind: str) -> pl.DataFrame:
    """The frame as one chunk, as several, or as a slice (Arrays with an offset)."""
    if kind == "chunked":
        return split_chunks(df, 2)
    if kind == "sliced":
        return pl.concat([df.head(3), df], rechunk=True).slice(3, df.height)
    return df


@pytest.fixture(scope="module")
def rate_table() -> str:
    grid = pl.DataFrame({"age": [30, 31, 32, 33], "q": [0.001, 0.002, 0.003, 0.004]})
    qv.tables.register("operand_gaps_q", grid, "age", "q", replace=True)
    return "operand_gaps_q"


def rollforward_expr() -> pl.Expr:
    rf = qv.Rollforward(states=["av"], points=["bop", "eop"])
    rf.add("av", 10.0, label="premium").grow("av", "m", label="interest")
    return rf.expr(initial={"av": "av0"}, n_periods=WIDTH, track_increments=True)


CURVE = qv.Curve.smith_wilson_fit([1.0, 5.0, 10.0], [0.03, 0.035, 0.04], ufr=0.042, alpha=0.12)
FLAT = qv.Curve.linear([1.0, 10.0], [0.03, 0.03])

# Each helper with its vector operands named as List columns; the same call on
# the same rows held as Arrays must give the same result, bit for bit.
ARRAY_CASES = {
    "irr": lambda: qv.irr("cf"),
    "npv": lambda: qv.npv("r", "cf"),
    "xnpv": lambda: qv.xnpv(0.05, "cf", "d"),
    "xirr": lambda: qv.xirr("cf", "d"),
    "pv list rate": lambda: qv.pv("v", 10, 100.0),
    "pv two lists": lambda: qv.pv("v", "k", "cf"),
    "list_pow list exponent": lambda: qv.list_pow("m", "k"),
    "list_pow plain exponent": lambda: qv.list_pow("v", 2),
    "list_pow plain base": lambda: qv.list_pow(0.99, "k"),
    "list_clip": lambda: qv.list_clip("v", 0.2, "m"),
    "list_conditional": lambda: qv.list_conditional("v", "gt", 0.5, "m", "k"),
    "curve_eval": lambda: qv.curve_eval("t", CURVE),
    "Curve.rate": lambda: FLAT.rate("t"),
    "Curve.discount": lambda: CURVE.discount("t"),
    "Curve.forward": lambda: CURVE.forward("t", "t2"),
    "accumulate": lambda: qv.accumulate(1.0, "m", "v"),
    "accumulate reverse": lambda: qv.accumulate(0.0, "m", "cf", reverse=True),
    "Rollforward": rollforward_expr,
}


@pytest.mark.parametrize("kind", ["whole", "chunked", "sliced"])
@pytest.mark.parametrize("case", list(ARRAY_CASES))
def test_array_operands_equal_list_operands(select, case, kind) -> None:
    expr = ARRAY_CASES[case]()
    want = select(layout(LISTS, kind), expr.alias("out"))
    got = select(layout(as_arrays(LISTS), kind), expr.alias("out"))
    assert_frame_equal(got, want, check_exact=True)
    assert not isinstance(got.schema["out"], pl.Array)


@pytest.mark.parametrize("kind", ["whole", "sliced"])
def test_array_keys_look_up_every_element(select, rate_table, kind) -> None:
    got = select(layout(as_arrays(LISTS), kind), qv.lookup(rate_table, "ages"))
    assert got.schema[rate_table] == pl.List(pl.Float64)
    q = {30: 0.001, 31: 0.002, 32: 0.003, 33: 0.004}
    assert got[rate_table].to_list() == [[q[a] for a in ages] for ages in LISTS["ages"]]


def test_sum_by_period_adds_arrays_in_groups(select) -> None:
    df = as_arrays(LISTS.with_columns(block=pl.Series(["a", "b", "a", "b"])))
    got = select(df, qv.sum_by_period("cf"))
    assert got["cf"].to_list() == [[-161.0, 51.5, 62.5, 73.5]]
    grouped = df.group_by("block", maintain_order=True).agg(qv.sum_by_period("m"))
    m = LISTS["m"].to_list()
    # each block's rows added in row order
    assert grouped["m"].to_list() == [[a + b for a, b in zip(m[0], m[2])], [a + b for a, b in zip(m[1], m[3])]]
    assert grouped.schema["m"] == pl.List(pl.Float64)


def test_two_dimensional_numpy_arrays_are_taken_as_they_come(select) -> None:
    # What a user gets from pl.DataFrame({"cf": matrix}): an Array(Float64, n) column.
    matrix = np.array([[-100.0, 60.0, 60.0], [-100.0, 110.0, 0.0]])
    df = pl.DataFrame({"cf": matrix, "t": np.array([[1.0, 2.0, 3.0], [0.5, 1.0, 1.5]])})
    assert isinstance(df.schema["cf"], pl.Array)
    out = select(df, qv.irr("cf"), qv.list_pow(1.05, pl.col("t") * -1.0).alias("df"))
    # -100 + 60x + 60x^2 = 0 with x = 1 / (1 + r)
    x = (-60.0 + math.sqrt(60.0**2 + 4 * 60.0 * 100.0)) / (2 * 60.0)
    assert out["cf"].to_list() == pytest.approx([1.0 / x - 1.0, 0.1], abs=1e-10)
    assert out["df"].to_list() == [[1.05**-1.0, 1.05**-2.0, 1.05**-3.0], [1.05**-0.5, 1.05**-1.0, 1.05**-1.5]]


def test_arrays_of_zoned_datetimes_are_reduced_to_their_local_dates() -> None:
    if not hasattr(pl, "pipe_with_dtype"):
        pytest.skip("zoned datetimes are reduced to dates with Polars 2")
    stamps = [dt.datetime(2024, 1, 1, 23, 30), dt.datetime(2025, 1, 1, 23, 30)]
    zone = "America/New_York"
    df = pl.DataFrame({"cf": [[-100.0, 110.0]], "d": [stamps]}).with_columns(
        pl.col("d").list.eval(pl.element().dt.replace_time_zone(zone)).cast(pl.Array(pl.Datetime("us", zone), 2)),
        pl.col("cf").cast(pl.Array(pl.Float64, 2)),
    )
    # 366 days between the local dates: (110 / 100) ** (365 / 366) - 1.
    assert df.select(qv.xirr("cf", "d")).item() == pytest.approx(1.1 ** (365 / 366) - 1.0, rel=1e-9)


def test_arrays_keep_the_errors_of_lists(select) -> None:
    df = pl.DataFrame({"a": [[1.0, 2.0]], "b": [[1.0, 2.0, 3.0]]}).with_columns(
        pl.col("a").cast(pl.Array(pl.Float64, 2)), pl.col("b").cast(pl.Array(pl.Float64, 3))
    )
    with pytest.raises(ComputeError, match="list_pow: row 0: `base` has 2 elements but `exponent` has 3"):
        select(df, qv.list_pow("a", "b"))
    text = pl.DataFrame({"s": [["x"]]}).with_columns(pl.col("s").cast(pl.Array(pl.String, 1)))
    with pytest.raises(ComputeError, match=r"sum_by_period: `values` is List\(String\), but it takes a List of numbers"):
        select(text, qv.sum_by_period("s"))


# ---------------------------------------------------------------- list_pow with a plain base

# base, exponent lists, expected rows (None: a null row or element; numpy gives the rest)
PLAIN_BASE_CASES = {
    "one base for all rows": (0.99, [[0, 1, 2, 3], [12, -1], []], None),
    "a base per row": ([0.5, 2.0, 1.1], [[1, 2], [0.5, -3.0], [100.0]], None),
    "integer bases": ([2, 3, 10], [[1, 2], [3], [-2]], None),
    "null exponent element": (0.9, [[1.0, None, 3.0]], [[0.9, None, 0.9**3.0]]),
    "null exponent row": (0.9, [None, [2.0]], [[], [0.9**2.0]]),
    "null base": ([None, 0.5], [[1.0, 2.0], [1.0]], [[None, None], [0.5]]),
    "negative base, fractional exponent": (-8.0, [[1.0 / 3.0, 2.0]], [[math.nan, 64.0]]),
}


@pytest.mark.parametrize("case", list(PLAIN_BASE_CASES))
def test_plain_base_with_list_exponent(select, case) -> None:
    base, exponents, expected = PLAIN_BASE_CASES[case]
    df = pl.DataFrame({"k": exponents}, schema={"k": pl.List(pl.Float64)})
    if isinstance(base, list):
        df = df.with_columns(b=pl.Series(base))
        out = select(df, qv.list_pow("b", "k"))["b"]
    else:
        out = select(df, qv.list_pow(base, "k")).to_series()
    assert out.dtype == pl.List(pl.Float64)
    if expected is None:
        bases = base if isinstance(base, list) else [base] * len(exponents)
        expected = [np.power(float(b), np.array(e, dtype=float)).tolist() for b, e in zip(bases, exponents)]
    # numpy's power may round its last bit otherwise than the C library's pow
    assert_rows(out.to_list(), expected, rel=1e-15)


def test_plain_base_column_shorter_than_the_lists_stops_the_call() -> None:
    df = pl.DataFrame({"k": [[1.0], [2.0], [3.0]]})
    with pytest.raises(ComputeError, match="the plugin panicked"):
        df.select(call_plugin("list_pow", [pl.lit(pl.Series([0.5, 0.25])), pl.col("k")]))


# ---------------------------------------------------------------- pv with a column of future values


def pv_closed_form(rate: float, nper: float, pmt: float, fv: float, typ: int = 0) -> float:
    """The spreadsheet's PV written out: fv and the payments discounted at `rate`."""
    if rate == 0.0:
        return -(fv + pmt * nper)
    v = (1.0 + rate) ** -nper
    return -(fv * v + pmt * (1.0 + rate * typ) * (1.0 - v) / rate)


FV_ROWS = {"rate": [0.05, 0.0, 0.01, 0.05], "nper": [10.0, 10.0, 360.0, 1.0], "pmt": [100.0, 100.0, 0.0, -5.0]}
FV_VALUES = [1000.0, 1000.0, -250000.0, 0.0]


@pytest.mark.parametrize("typ", [0, 1])
def test_fv_column_per_row(select, typ) -> None:
    df = pl.DataFrame({**FV_ROWS, "fv": FV_VALUES})
    out = select(df, qv.pv("rate", "nper", "pmt", fv="fv", typ=typ)).to_series().to_list()
    want = [pv_closed_form(*row, typ) for row in zip(*FV_ROWS.values(), FV_VALUES)]
    assert out == pytest.approx(want, rel=1e-13)
    # rate 0.05, 10 periods of 100, fv 1000: the spreadsheet's -1386.09 (end) / -1424.70 (start)
    assert out[0] == pytest.approx([-1386.0867, -1424.6954][typ], abs=1e-4)


def test_fv_column_gives_what_the_same_number_gives(select) -> None:
    df = pl.DataFrame({**FV_ROWS, "fv": [1000.0] * 4})
    as_column = select(df, qv.pv("rate", "nper", "pmt", fv=pl.col("fv")))
    as_number = select(df, qv.pv("rate", "nper", "pmt", fv=1000.0))
    assert_frame_equal(as_column, as_number, check_exact=True)


FV_MIXES = {
    # fv per element of the List rate's row
    "List fv beside a List rate": (
        {"rate": [[0.05, 0.0, 0.02]], "fv": [[1000.0, 500.0, None]]},
        lambda: qv.pv("rate", 10, 100.0, fv="fv"),
        [[pv_closed_form(0.05, 10, 100, 1000), pv_closed_form(0.0, 10, 100, 500), None]],
    ),
    # a plain fv per row applied to every element of the row's List
    "plain fv beside a List nper": (
        {"nper": [[1.0, 2.0], [3.0]], "fv": [100.0, None]},
        lambda: qv.pv(0.1, "nper", 0.0, fv="fv"),
        [[pv_closed_form(0.1, 1, 0, 100), pv_closed_form(0.1, 2, 0, 100)], [None]],
    ),
    "one-value fv expression": (
        {"rate": [0.05, 0.1]},
        lambda: qv.pv("rate", 2, 0.0, fv=pl.lit(121.0)),
        [pv_closed_form(0.05, 2, 0, 121), pv_closed_form(0.1, 2, 0, 121)],
    ),
    "null fv": ({"rate": [0.05], "fv": [None]}, lambda: qv.pv("rate", 2, 1.0, fv="fv"), [None]),
}


@pytest.mark.parametrize("case", list(FV_MIXES))
def test_fv_mixes_like_the_other_operands(select, case) -> None:
    columns, build, want = FV_MIXES[case]
    df = pl.DataFrame(columns, nan_to_null=True, strict=False)
    assert_rows(select(df, build()).to_series().to_list(), want, rel=1e-13)


def test_fv_given_twice_to_the_plugin() -> None:
    df = pl.DataFrame({"a": [0.1]})
    with pytest.raises(ComputeError, match="pv: fv is given twice"):
        df.select(call_plugin("pv", [pl.col("a")] * 4, {"fv": 1.0, "typ": None}))


# ---------------------------------------------------------------- fill_series counts of any width

INT_WIDTHS = [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64]


@pytest.mark.parametrize("dtype", INT_WIDTHS, ids=str)
def test_fill_series_takes_every_integer_width(select, dtype) -> None:
    counts = [3, 0, None, 1] + ([-2] if dtype.is_signed_integer() else [])
    df = pl.DataFrame({"n": counts}, schema={"n": dtype})
    out = select(df, qv.fill_series("n", 10, 5))["n"]
    assert out.dtype == pl.List(pl.Int64)
    # a null or negative count gives one null, as for Int64 counts
    assert out.to_list() == [[10, 15, 20], [], [None], [10]] + ([[None]] if dtype.is_signed_integer() else [])


@pytest.mark.parametrize(
    ("count", "message"),
    [
        (2**40, "work in smaller parts"),
        (2**64 - 1, r"fill_series: row \d: `counts` holds a count outside the Int64 range"),
    ],
)
def test_fill_series_too_large_unsigned_counts(select, count, message) -> None:
    df = pl.DataFrame({"n": [1, count]}, schema={"n": pl.UInt64})
    with pytest.raises(ComputeError, match=message):
        select(df, qv.fill_series("n", 1, 1))
