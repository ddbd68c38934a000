from __future__ import annotations

import datetime as dt
import logging

import polars as pl
import pyarrow as pa
import pytest
from helpers import assert_same_across_layouts
from polars.exceptions import ComputeError
from vector_helpers import field_export

import quorvane as qv
from quorvane._plugin import call_plugin

INT64_MAX = 2**63 - 1
LOGGER = "quorvane_core_lib.polars_functions.vector"


def wrapped(k: int, start: int, increment: int) -> int:
    """k * increment + start in two's-complement 64-bit arithmetic."""
    v = (k * increment + start) & (2**64 - 1)
    return v - 2**64 if v > INT64_MAX else v


@pytest.mark.parametrize(
    ("counts", "start", "increment", "expected"),
    [
        ([3, 0, 1], 1, 1, [[1, 2, 3], [], [1]]),
        ([None, -2, 2], 5, 5, [[None], [None], [5, 10]]),
        ([3], 0, -12, [[0, -12, -24]]),
        ([2], INT64_MAX, 1, [[INT64_MAX, -(2**63)]]),  # wraps instead of failing
        ([], 1, 1, []),
    ],
)
def test_rows(select, counts, start, increment, expected) -> None:
    df = pl.DataFrame({"n": counts}, schema={"n": pl.Int64})
    out = select(df, qv.fill_series("n", start, increment)).to_series()
    assert out.dtype == pl.List(pl.Int64)
    assert out.to_list() == expected


@pytest.mark.parametrize(("start", "increment"), [(7, 3), (-(2**62), 2**61 + 3), (INT64_MAX, INT64_MAX)])
def test_long_rows_match_the_plain_formula(start, increment) -> None:
    counts = [0, 1, 2, 3, 4, 5, 37, 64]
    df = pl.DataFrame({"n": counts}, schema={"n": pl.Int64})
    got = df.select(qv.fill_series("n", start, increment)).to_series().to_list()
    assert got == [[wrapped(k, start, increment) for k in range(n)] for n in counts]


def test_layouts_agree() -> None:
    df = pl.DataFrame({"n": [4, None, 0, 2, -1, 7, 1, 3]}, schema={"n": pl.Int64})
    assert_same_across_layouts(df, qv.fill_series("n", 10, -3))


def test_a_plain_int_count_is_taken_as_int64() -> None:
    assert pl.select(qv.fill_series(2, 0, 1)).to_series().to_list() == [[0, 1]]


@pytest.mark.parametrize(
    ("counts", "shown"),
    [
        (pl.col("f"), "Float64"),
        (pl.col("s"), "String"),
        (pl.lit(2.0), "Float64"),  # one value is no exception
        (pl.col("d"), "Date"),
    ],
)
@pytest.mark.parametrize("helper", [True, False], ids=["helper", "plugin"])
def test_counts_must_be_integers(select, counts, shown, helper) -> None:
    df = pl.DataFrame({"f": [1.0], "s": ["1"], "d": [dt.date(2024, 1, 1)]})
    if helper:
        expr = qv.fill_series(counts, 1, 1)
    else:
        expr = call_plugin("fill_series", [counts], {"start": 1, "increment": 1})
    with pytest.raises(ComputeError) as err:
        select(df, expr)
    assert f"fill_series: `counts` is {shown}, but it takes integers (any integer type)" in str(err.value)


@pytest.mark.parametrize(
    ("kwargs", "fragment"),
    [
        ({"start": 1}, "missing field `increment`"),
        ({"start": 1.5, "increment": 1}, "invalid type: "),
        ([1], "invalid length 1, expected struct FillSeriesKwargs with 2 elements"),
    ],
)
def test_kwargs_errors(kwargs, fragment) -> None:
    df = pl.DataFrame({"n": [1]})
    with pytest.raises(ComputeError, match="could not parse kwargs") as err:
        df.select(call_plugin("fill_series", [pl.col("n")], kwargs))
    assert fragment in str(err.value)


@pytest.mark.parametrize(
    ("counts", "start", "increment", "error", "fragment"),
    [
        ("n", 1.0, 1, TypeError, "`start` must be an int, got float"),
        ("n", 1, True, TypeError, "`increment` must be an int, got bool"),
        ("n", 2**63, 1, ValueError, "`start` must fit in a signed 64-bit integer"),
        (2**64, 0, 1, ValueError, "`counts` must fit in a signed 64-bit integer"),
    ],
)
def test_python_helper_checks_its_options(counts, start, increment, error, fragment) -> None:
    with pytest.raises(error, match=fragment):
        qv.fill_series(counts, start, increment)


def test_logs_inputs_at_info(caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    pl.DataFrame({"months": [2, None]}).select(qv.fill_series("months", 1, 1))
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [
        "fill_series called with inputs: [shape: (2,)\nSeries: 'months' [i64]\n[\n\t2\n\tnull\n]]",
        "fill_series completed",
    ]


def test_silent_above_info(caplog) -> None:
    caplog.set_level(logging.WARNING, logger=LOGGER)
    pl.DataFrame({"months": [2]}).select(qv.fill_series("months", 1, 1))
    assert not [r for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("fields", [[], [pa.field("n", pa.uint8())]])
def test_field_is_fixed(fields) -> None:
    field = field_export("fill_series", fields)
    assert (field.name, field.type) == ("list_int64", pa.large_list(pa.int64()))


def test_a_lazy_query_of_float_counts_fails_when_planned() -> None:
    assert field_export("fill_series", [pa.field("n", pa.float64())]).startswith(
        "fill_series: `counts` is Float64, but it takes integers"
    )
    with pytest.raises(ComputeError, match="fill_series: `counts` is Float64"):
        pl.LazyFrame({"n": [1.0]}).select(qv.fill_series("n", 0, 1)).collect_schema()
