"""One value stands for every row, in every helper and in every form it is given.

Each case calls a helper with one operand given as a single value; the
reference is the same call with a column holding that value in every row. A
helper whose only operand is the single value gives one row.
"""

from __future__ import annotations

import datetime as dt
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_frame_equal
from tables_util import registry  # noqa: F401  (fixture)

import quorvane as qv
from quorvane import projection

D = dt.date

FRAME = pl.DataFrame(
    {
        "cf": [[-100.0, 110.0], [-100.0, 120.0], [-100.0, 50.0, 70.0]],
        "rate": [0.05, 0.0, 0.125],
        "rates": [[0.05, 0.0], [0.125], []],
        "nper": [10.0, 4.0, 1.0],
        "pmt": [100.0, -50.0, 8.0],
        "d": [D(2023, 1, 31), D(2020, 2, 29), D(2026, 7, 1)],
        "dates": [[D(2023, 1, 31), D(2024, 3, 1)], [], [D(2019, 12, 31)]],
        "age": [30, 31, 32],
        "ages": [[30, 31], [32], []],
        "x": [100.0, 0.0, -5.0],
        "m": [[1.5, 1.0], [2.0], []],
        "a": [[1.0, 2.0], [0.5], []],
        "v": [[-0.25, 0.5, 3.0], [1.0], []],
        "hi": [2.0, 0.75, 0.5],
        "p": [2.0, 0.5, 3.0],
        "n": [2, 0, 1],
    }
)
CURVE = qv.Curve.linear([1.0, 2.0], [0.01, 0.03])


@pytest.fixture
def tables(registry):  # noqa: F811 - the shared fixture, emptied around the test
    ages = pl.DataFrame({"age": [30, 30, 31, 31, 32, 32], "dur": [1, 2] * 3, "q": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]})
    qv.tables.register("q_select", ages, ["age", "dur"], "q", replace=True)


def rollforward_initial(value: Any) -> pl.Expr:
    rf = qv.Rollforward(states=["av"]).grow("av", "rate").add("av", "x")
    return rf.expr(initial={"av": value}, n_periods=1)


def rollforward_operand(value: Any) -> pl.Expr:
    rf = qv.Rollforward(states=["av"]).grow("av", value).add("av", "x")
    return rf.expr(initial={"av": "x"}, n_periods=1)


def rollforward_counts(value: Any) -> pl.Expr:
    rf = qv.Rollforward(states=["av"]).grow("av", 0.5)
    return rf.expr(initial={"av": "x"}, n_periods=value)


@dataclass(frozen=True)
class Case:
    """`build(value)` makes the helper's expression; `value` is the one value."""

    build: Callable[[Any], pl.Expr]
    value: Any
    alone: bool = False  # the value is the helper's only operand
    numbers_refused: bool = False  # a plain number means something else here and is refused


CASES = {
    "irr guess": Case(lambda v: qv.irr("cf", guess=v), 0.125),
    "irr flows": Case(lambda v: qv.irr(v, guess="rate"), [-100.0, 60.0, 60.0]),
    "pv rate": Case(lambda v: qv.pv(v, "nper", "pmt"), 0.125),
    "pv nper beside a list": Case(lambda v: qv.pv("rates", v, "pmt", typ=1), 3.0),
    "pv pmt list": Case(lambda v: qv.pv("rate", "nper", v), [100.0, 200.0]),
    "yearfrac end": Case(lambda v: qv.yearfrac("d", v, basis=1), D(2024, 12, 31)),
    "yearfrac start beside a list": Case(lambda v: qv.yearfrac(v, "dates", basis=3), D(2022, 6, 30)),
    "lookup key": Case(lambda v: qv.lookup("q_select", "age", v), 2),
    "lookup list key": Case(lambda v: qv.lookup("q_select", "ages", v), 1),
    "Table call": Case(lambda v: qv.Table("q_select")(dur=v, age="age"), 2),
    "accumulate initial": Case(lambda v: qv.accumulate(v, "m", "a"), 2.0),
    "accumulate factors": Case(lambda v: qv.accumulate("x", v, [1.0, 2.0]), [1.5, 0.5]),
    "accumulate reverse initial": Case(lambda v: qv.accumulate(v, "m", "a", reverse=True), 2.0),
    "accumulate reverse factors": Case(lambda v: qv.accumulate("x", v, [1.0, 2.0], reverse=True), [1.5, 0.5]),
    "fill_series counts": Case(lambda v: qv.fill_series(v, 1, 2), 3, alone=True),
    "list_conditional right": Case(lambda v: qv.list_conditional("v", "gte", v, "v", "hi"), 0.5),
    "list_conditional then": Case(lambda v: qv.list_conditional("v", "lt", 1.0, v, "hi"), -1.0),
    "list_pow exponent": Case(lambda v: qv.list_pow("v", v), 2.0),
    "list_pow base": Case(lambda v: qv.list_pow(v, "p"), [4.0, 0.25]),
    "list_clip lower": Case(lambda v: qv.list_clip("v", v, "hi"), 0.0),
    "curve_eval times": Case(lambda v: qv.curve_eval(v, CURVE), 1.5, alone=True),
    "rollforward initial": Case(rollforward_initial, 8.0),
    "rollforward operand": Case(rollforward_operand, 0.125),
    "rollforward counts": Case(rollforward_counts, 2),
    "schedule counts": Case(lambda v: projection.Schedule.from_per_policy_grid(v).t_years(), 3, alone=True,
                            numbers_refused=True),
}


def numpy_value(value: Any) -> Any:
    if isinstance(value, float):
        return np.float32(value)  # the cases' floats are exact in float32
    if isinstance(value, int):
        return np.int64(value)
    if isinstance(value, dt.date):
        return np.datetime64(value)
    return None  # a list


FORMS: dict[str, Callable[[Any], Any]] = {
    "python": lambda v: v,
    "numpy": numpy_value,
    "lit": pl.lit,
    "one-row series": lambda v: pl.Series([v]),
    "first of a column": lambda _v: pl.col("same").first(),
}


@pytest.mark.usefixtures("tables")
@pytest.mark.parametrize(
    ("case", "form"),
    # numpy has no scalar for a list value
    [(c, f) for c, spec in CASES.items() for f in FORMS if f != "numpy" or numpy_value(spec.value) is not None],
)
def test_one_value_stands_for_every_row(select, case: str, form: str) -> None:
    spec = CASES[case]
    operand = FORMS[form](spec.value)
    if spec.numbers_refused and form in ("python", "numpy"):
        with pytest.raises(TypeError, match="got the number 3"):
            spec.build(operand)
        return
    df = FRAME.with_columns(same=pl.Series([spec.value] * FRAME.height))
    want = select(df, spec.build(pl.col("same")).alias("out"))
    got = select(df, spec.build(operand).alias("out"))
    assert_frame_equal(got, want.head(1) if spec.alone else want)


@pytest.mark.usefixtures("tables")
@pytest.mark.parametrize("case", [c for c, spec in CASES.items() if not spec.alone])
def test_an_empty_frame_gives_no_rows(select, case: str) -> None:
    spec = CASES[case]
    assert select(FRAME.clear(), spec.build(pl.lit(spec.value)).alias("out")).height == 0


def test_the_reported_irr_query_keeps_both_rows() -> None:
    df = pl.DataFrame({"cf": [[-100.0, 110.0], [-100.0, 120.0]]})
    for guess in (pl.lit(0.05), np.float32(0.1)):
        assert [round(r, 9) for r in df.select(qv.irr("cf", guess=guess)).to_series()] == [0.1, 0.2]


@pytest.mark.parametrize(
    ("call", "value"),
    [
        (lambda v: qv.fill_series("n", v, 1), np.int64(5)),
        (lambda v: qv.fill_series("n", 0, v), np.int32(5)),
        (lambda v: qv.pv("rate", "nper", "pmt", fv=v), np.float64(10.0)),
        (lambda v: qv.yearfrac("d", D(2024, 1, 1), basis=v), np.int64(3)),
        (lambda v: qv.Rollforward(states=["av"]).floor("av", v).expr(initial={"av": "x"}, n_periods=1), np.float32(0.5)),
        (lambda v: qv.Rollforward(states=["av"]).round("av", v).expr(initial={"av": "x"}, n_periods=1), np.int16(1)),
        (lambda v: qv.Rollforward(states=["av"]).grow("av", 0.5).expr(initial={"av": "x"}, n_periods=v), np.int64(2)),
        (lambda v: projection.Schedule.uniform(2, periods_per_year=v).t_years(), np.int8(4)),
    ],
    ids=["fill_series start", "fill_series increment", "pv fv", "yearfrac basis", "floor value", "round decimals",
         "uniform n_periods", "periods per year"],
)
def test_numpy_numbers_as_settings(call, value) -> None:
    assert_frame_equal(FRAME.select(call(value)), FRAME.select(call(value.item())))
