"""Curves over times that repeat (every policy on one grid) give each element the bits of evaluating it alone."""

from __future__ import annotations

import struct

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from helpers import run_query, split_chunks

import quorvane as qv

NAN = float("nan")
INF = float("inf")

CURVES = {
    "linear": qv.Curve.linear([1, 2], [0.01, 0.03]),
    "pchip": qv.Curve.pchip([1, 2, 4], [0.01, 0.03, 0.02]),
    "log_linear": qv.Curve.log_linear([1, 2], [0.97, 0.93]),
    "svensson": qv.Curve.svensson(0.03, -0.01, 0.02, 0.01, 2.0, 5.0),
    "smith_wilson": qv.Curve.smith_wilson([1.0, 3.0, 10.0, 20.0], [0.3, -0.1, 0.05, 0.02], 0.0345, 0.12),
}
# A monthly grid with the times a grid should not hold: NaN, negative, signed
# zeros, infinity, nulls.
GRID = [k / 12 for k in range(30)] + [NAN, -1.0, -0.0, 0.0, INF, None, 2.5]
ROWS = 300


def _bits(values: list) -> list:
    return [None if v is None else struct.pack("<d", v) for v in values]


def _alone(expr_of, times: list) -> list:
    """Each time evaluated in a call of its own."""
    return [pl.select(expr_of(pl.lit(t, dtype=pl.Float64))).item() for t in times]


@pytest.mark.parametrize("curve", list(CURVES.values()), ids=list(CURVES))
@pytest.mark.parametrize("quantity", ["rate", "discount"])
@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
def test_repeated_times_bit_identical(curve, quantity, engine) -> None:
    expr_of = getattr(curve, quantity)
    alone = dict(zip(map(repr, GRID), _alone(expr_of, GRID)))
    # Rows as slices of the grid, and the same times one per row.
    lists = pl.DataFrame({"t": [GRID[k % 7 :] for k in range(ROWS)]}, schema={"t": pl.List(pl.Float64)})
    plain = pl.DataFrame({"t": GRID * 20}, schema={"t": pl.Float64})
    for df in (lists, plain):
        # A second curve in the same query shares no memo with the first.
        other = qv.Curve.linear([1, 2], [0.5, 0.6]).discount("t").alias("other")
        out = run_query(df, expr_of("t"), other, engine=engine)
        times = df["t"].explode().to_list() if df["t"].dtype == pl.List(pl.Float64) else df["t"].to_list()
        got = out["t"].explode().to_list() if out["t"].dtype == pl.List(pl.Float64) else out["t"].to_list()
        assert _bits(got) == _bits([alone[repr(t)] for t in times])


def _masked_grids(rows: int) -> pl.DataFrame:
    """Every row the same values, but a different one of them null in each row."""
    values = np.array([k / 12 for k in range(1, 25)] * rows)
    mask = np.zeros(values.size, dtype=bool)
    mask[np.arange(rows) * 24 + np.arange(rows) % 24] = True
    offsets = pa.array(np.arange(rows + 1) * 24, type=pa.int64())
    lists = pa.LargeListArray.from_arrays(offsets, pa.array(values, mask=mask))
    return pl.DataFrame({"t": pl.Series(lists)})


# Rows that repeat an earlier row's times, or a prefix of them, or of which
# an earlier row is a prefix; times that cannot be looked up; null rows.
SHORT = [k / 12 for k in range(1, 13)]
ROW_LAYOUTS = {
    "one grid": [SHORT] * 40,
    "prefixes, longest first": [SHORT[: 12 - k % 12] for k in range(40)],
    "prefixes, shortest first": [SHORT[: 1 + k % 12] for k in range(40)],
    "grid with odd times": [GRID] * 20 + [GRID[:9]] * 5 + [GRID] * 3,
    "null rows and empty rows": [SHORT, None, SHORT, [], SHORT[:5], None, [], SHORT] * 5,
    "a null time in some rows": [SHORT, [*SHORT[:4], None, *SHORT[5:]], SHORT, SHORT] * 10,
    "negative times": [[-1.0 / 12, *SHORT]] * 10 + [[-2.0 / 12, *SHORT]] * 10,
    "one element changes": [[*SHORT[:k], 9.0, *SHORT[k + 1 :]] for k in range(12)] * 3,
}


@pytest.mark.parametrize("rows", list(ROW_LAYOUTS.values()), ids=list(ROW_LAYOUTS))
@pytest.mark.parametrize("quantity", ["rate", "discount"])
@pytest.mark.parametrize("ranges", [False, True], ids=["one range", "many ranges"])
def test_rows_that_repeat_copy_the_bits_of_evaluating_each_time(rows, quantity, ranges, parallel) -> None:
    if ranges:
        parallel(2, 1)
    curve = CURVES["smith_wilson"] if quantity == "discount" else CURVES["pchip"]
    expr_of = getattr(curve, quantity)
    df = pl.DataFrame({"t": rows}, schema={"t": pl.List(pl.Float64)})
    times = sorted({t for row in rows if row for t in row if t is not None})
    alone = dict(zip(times, _alone(expr_of, times)))
    expected = [None if row is None else [None if t is None else alone[t] for t in row] for row in rows]
    for frame in (df, split_chunks(df), pl.concat([df.head(3), df], rechunk=True).slice(3, df.height)):
        got = frame.select(expr_of("t"))["t"].to_list()
        assert [None if r is None else _bits(r) for r in got] == [None if r is None else _bits(r) for r in expected]


@pytest.mark.parametrize("quantity", ["rate", "discount"])
def test_a_null_under_the_same_value_is_not_copied(quantity) -> None:
    expr_of = getattr(CURVES["smith_wilson"], quantity)
    df = _masked_grids(30)
    got = df.select(expr_of("t"))["t"].to_list()
    for r, row in enumerate(got):
        assert [k for k, v in enumerate(row) if v is None] == [r % 24]
        assert sum(v is None for v in row) == 1


def test_forward_over_a_shared_grid_matches_one_call_per_pair() -> None:
    curve = CURVES["smith_wilson"]
    start = [k / 12 for k in range(24)] * 50
    end = [s + 1 / 12 for s in start]
    got = pl.DataFrame({"s": start, "e": end}).select(curve.forward("s", "e")).to_series().to_list()
    alone = [pl.select(curve.forward(pl.lit(s), pl.lit(e))).item() for s, e in zip(start[:24], end[:24])]
    assert _bits(got) == _bits(alone * 50)


# Start and end of each month on a shared grid, with what breaks a copy: a
# plain operand that changes between rows, a null end, prefixes.
MONTHS = [k / 12 for k in range(1, 13)]
FORWARD_ROWS = {
    "one grid": ([[t - 1 / 12 for t in MONTHS]] * 30, [MONTHS] * 30),
    "prefixes, longest first": (
        [[t - 1 / 12 for t in MONTHS[: 12 - k % 5]] for k in range(30)],
        [MONTHS[: 12 - k % 5] for k in range(30)],
    ),
    "prefixes, shortest first": (
        [[t - 1 / 12 for t in MONTHS[: 1 + k % 12]] for k in range(30)],
        [MONTHS[: 1 + k % 12] for k in range(30)],
    ),
    "plain start that changes": ([0.0] * 10 + [0.3] * 10 + [None] * 5 + [0.0] * 5, [MONTHS] * 30),
    "a null end": ([[t - 1 / 12 for t in MONTHS]] * 30, [MONTHS, [*MONTHS[:3], None, *MONTHS[4:]]] * 15),
}


@pytest.mark.parametrize(("start", "end"), list(FORWARD_ROWS.values()), ids=list(FORWARD_ROWS))
@pytest.mark.parametrize("ranges", [False, True], ids=["one range", "many ranges"])
def test_forward_rows_that_repeat_copy_the_bits_of_each_pair(start, end, ranges, parallel) -> None:
    if ranges:
        parallel(2, 1)
    curve = CURVES["smith_wilson"]
    start_type = pl.Float64 if not isinstance(start[0], list) else pl.List(pl.Float64)
    df = pl.DataFrame({"s": start, "e": end}, schema={"s": start_type, "e": pl.List(pl.Float64)})
    got = df.select(curve.forward("s", "e"))["s"].to_list()

    def one(s: float | None, e: float | None) -> float | None:
        if s is None or e is None:
            return None
        return pl.select(curve.forward(pl.lit(s, dtype=pl.Float64), pl.lit(e, dtype=pl.Float64))).item()

    pairs = {(s, e) for ss, ee in zip(start, end) for s, e in zip(ss if isinstance(ss, list) else [ss] * len(ee), ee)}
    alone = {pair: one(*pair) for pair in pairs}
    for row, ss, ee in zip(got, start, end):
        firsts = ss if isinstance(ss, list) else [ss] * len(ee)
        assert _bits(row) == _bits([alone[(s, e)] for s, e in zip(firsts, ee)])
