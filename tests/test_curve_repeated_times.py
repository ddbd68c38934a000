"""Curves over times that repeat (every policy on one grid) give each element the bits of evaluating it alone."""

from __future__ import annotations

import struct

import polars as pl
import pytest
from helpers import run_query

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


def test_forward_over_a_shared_grid_matches_one_call_per_pair() -> None:
    curve = CURVES["smith_wilson"]
    start = [k / 12 for k in range(24)] * 50
    end = [s + 1 / 12 for s in start]
    got = pl.DataFrame({"s": start, "e": end}).select(curve.forward("s", "e")).to_series().to_list()
    alone = [pl.select(curve.forward(pl.lit(s), pl.lit(e))).item() for s, e in zip(start[:24], end[:24])]
    assert _bits(got) == _bits(alone * 50)
