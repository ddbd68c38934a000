from __future__ import annotations

import math
import random
import re

import polars as pl
import pytest
from helpers import assert_same_across_layouts
from irr_reference import irr as reference_irr

import quorvane as qv


@pytest.mark.parametrize(
    ("flows", "expected"),
    [
        ([-100.0, 110.0], 0.1),  # found in the first Newton step
        ([-100.0, 60.0, 60.0], pytest.approx(0.1306623863, abs=1e-9)),
        ([100.0, 50.0], None),  # only positive flows
        ([0.0, 0.0, 0.0], None),  # zeros count as neither sign
        ([-100.0, None, 200.0], None),  # a null inside the list
        ([], None),
        (None, None),
        ([-100.0, 30.0, 30.0, 30.0, 30.0], pytest.approx(0.0771385, abs=1e-6)),
    ],
)
def test_irr_rows(select, flows, expected) -> None:
    df = pl.DataFrame({"cf": [flows]}, schema={"cf": pl.List(pl.Float64)})
    out = select(df, qv.irr("cf")).to_series()
    assert out.dtype == pl.Float64
    assert out[0] == expected


def test_nan_flow_gives_the_last_bisection_midpoint() -> None:
    df = pl.DataFrame({"cf": [[-100.0, float("nan"), 200.0]]})
    value = df.select(qv.irr("cf")).item()
    assert value is not None
    assert 0.9999999 < value < 1.0


@pytest.mark.parametrize(
    "dtype", [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.Float32, pl.Decimal(10, 2)]
)
def test_numeric_inner_types_are_converted(dtype) -> None:
    df = pl.DataFrame({"cf": [[-100, 60, 60], [-100, 110]]}).with_columns(
        pl.col("cf").cast(pl.List(dtype))
    )
    got = df.select(qv.irr("cf")).to_series().to_list()
    assert got[0] == pytest.approx(0.1306623863, abs=1e-9)
    assert got[1] == 0.1


def test_guess_as_number_and_as_column() -> None:
    df = pl.DataFrame(
        {"cf": [[-100.0, 60.0, 60.0]] * 3, "g": [0.5, None, -0.5]},
    )
    by_column = df.select(qv.irr("cf", guess="g")).to_series().to_list()
    by_number = df.select(qv.irr("cf", guess=0.5)).to_series().to_list()
    assert by_column[0] == by_number[0] == reference_irr([-100.0, 60.0, 60.0], 0.5)
    assert by_column[1] == reference_irr([-100.0, 60.0, 60.0], 0.1)  # null falls back
    assert by_column[2] == reference_irr([-100.0, 60.0, 60.0], -0.5)


def test_start_at_or_below_minus_one_goes_to_bracket_search() -> None:
    flows = [-100.0, 60.0, 60.0]
    df = pl.DataFrame({"cf": [flows]})
    for start in (-1.0, -1.5, -3.0):
        got = df.select(qv.irr("cf", guess=start)).item()
        assert got == reference_irr(flows, start)


def test_matches_independent_reference_bit_for_bit() -> None:
    rng = random.Random(7)
    rows = []
    for _ in range(400):
        n = rng.randint(1, 30)
        rows.append([rng.uniform(-200, 200) for _ in range(n)])
    rows += [[-1000.0] + [rng.uniform(0, 150) for _ in range(12)] for _ in range(100)]
    df = pl.DataFrame({"cf": rows})
    got = df.select(qv.irr("cf")).to_series().to_list()
    for flows, value in zip(rows, got):
        want = reference_irr(flows)
        assert value == want or (value is not None and want is not None and math.isnan(value) and math.isnan(want)), flows


def _monthly_signature(rng: random.Random, months: int) -> list[float]:
    # A first-month strain, then profits falling with the in-force: the root
    # lies near 1-2 % a month, far from the default start of 10 %.
    in_force = 1.0 - rng.uniform(0.005, 0.02)
    return [-rng.uniform(200.0, 2000.0)] + [rng.uniform(9.0, 11.0) * in_force**k for k in range(1, months)]


def test_rows_of_unequal_length_match_independent_reference_bit_for_bit() -> None:
    # Long rows of different lengths share vector lanes; most leave Newton
    # after its 50 steps for the bracket search, some start at or below -1
    # (scalar path from the first step), some have a NaN flow or no rate.
    rng = random.Random(15)
    rows = [_monthly_signature(rng, rng.randint(120, 360)) for _ in range(18)]
    rows += [[-rng.uniform(1, 500)] + [rng.gauss(1.0, 3.0) for _ in range(rng.randint(100, 300))] for _ in range(6)]
    rows[3][100] = math.nan
    rows += [[-100.0] + [rng.uniform(5, 15) for _ in range(19)] for _ in range(5)]
    guesses = [rng.choice([None, 0.1, 0.015, 2.0, -0.5, -1.5]) for _ in rows]
    df = pl.DataFrame({"cf": rows, "g": guesses}, schema={"cf": pl.List(pl.Float64), "g": pl.Float64})
    got = df.select(qv.irr("cf", guess="g")).to_series().to_list()
    for flows, guess, value in zip(rows, guesses, got):
        want = reference_irr(flows, 0.1 if guess is None else guess)
        same_nan = value is not None and want is not None and math.isnan(value) and math.isnan(want)
        assert value == want or same_nan, (len(flows), guess, value, want)


@pytest.mark.parametrize(
    ("expr", "message"),
    [
        # one flow per row has no rate: a plain column is a mistake, not a column of nulls
        (lambda: qv.irr("x"), "irr: `cashflows` is Float64, but it takes a List of numbers"),
        (lambda: qv.irr(pl.lit(1)), "irr: `cashflows` is Int32, but it takes a List of numbers"),
        (lambda: qv.irr(pl.col("s")), "irr: `cashflows` is String, but it takes a List of numbers"),
        (lambda: qv.irr("cf", guess="s"), "irr: `guess` is String, but it takes numbers"),
    ],
)
def test_errors(select, expr, message) -> None:
    df = pl.DataFrame({"cf": [[-1.0, 2.0]], "s": ["x"], "x": [-1.0]})
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(message)):
        select(df, expr())


def test_a_guess_column_of_any_number_type() -> None:
    # Integer guesses widen to Float64 as every number does.
    df = pl.DataFrame({"cf": [[-100.0, 60.0, 60.0]], "g": [1]})
    assert df.select(qv.irr("cf", guess="g")).item() == reference_irr([-100.0, 60.0, 60.0], 1.0)


def test_multi_chunk_and_sliced_inputs_match_one_chunk() -> None:
    rng = random.Random(3)
    rows = [[-100.0] + [rng.uniform(0, 40) for _ in range(rng.randint(1, 8))] for _ in range(50)]
    rows[5] = None
    df = pl.DataFrame({"cf": rows, "g": [rng.uniform(-0.2, 0.3) for _ in rows]})
    assert_same_across_layouts(df, qv.irr("cf"), qv.irr("cf", guess="g").alias("with_guess"))


def test_streaming_many_threads_match_one_thread() -> None:
    rng = random.Random(11)
    base = [[-100.0] + [rng.uniform(0, 40) for _ in range(rng.randint(1, 10))] for _ in range(1000)]
    df = pl.DataFrame({"cf": base * 2000})  # 2,000,000 rows
    eager = df.select(qv.irr("cf"))
    streamed = df.lazy().select(qv.irr("cf")).collect(engine="streaming")
    assert streamed.equals(eager)
