from __future__ import annotations

import math
import random

import numpy as np
import polars as pl
import pytest
from helpers import assert_same_across_layouts
from polars.exceptions import ComputeError
from vector_helpers import nan_safe

import quorvane as qv

LIST_F64 = pl.List(pl.Float64)
INF, NAN = float("inf"), float("nan")


def explode_sum(df: pl.DataFrame, column: str, by: list[str] | None = None) -> dict:
    """The long way round: explode, group by (keys and) the element's index, sum.

    Returns {group key tuple: list of totals}; a group with no value at all is absent.
    """
    by = by or []
    long = (
        df.select(*by, pl.col(column), pl.int_ranges(pl.col(column).list.len()).alias("_k"))
        .explode([column, "_k"])
        .filter(pl.col("_k").is_not_null())
        .group_by([*by, "_k"])
        .agg(pl.col(column).cast(pl.Float64).sum())
        .sort([*by, "_k"])
    )
    out: dict = {}
    for row in long.iter_rows(named=True):
        out.setdefault(tuple(row[b] for b in by), []).append(row[column])
    return out


def row_order_sum(rows: list) -> list[float]:
    """Element k of every row, added in row order from 0.0 (Python floats are IEEE doubles)."""
    width = max((len(r) for r in rows if r is not None), default=0)
    total = [0.0] * width
    for r in rows:
        for k, v in enumerate(r or []):
            if v is not None:
                total[k] += v
    return total


def random_lists(rng: random.Random, rows: int, *, null_rate: float = 0.1) -> list:
    """Ragged rows (some empty or null), values of mixed signs and magnitudes, some null."""
    out: list = []
    for _ in range(rows):
        if rng.random() < null_rate:
            out.append(None)
            continue
        n = rng.choice([0, 1, 5, 12, 12, 12, rng.randrange(0, 30)])
        out.append(
            [
                None if rng.random() < null_rate else rng.uniform(-1.0, 1.0) * 10 ** rng.randrange(-3, 9)
                for _ in range(n)
            ]
        )
    return out


def close(got: list, expected: list) -> bool:
    return len(got) == len(expected) and all(
        math.isclose(g, e, rel_tol=1e-12, abs_tol=1e-6) for g, e in zip(got, expected)
    )


@pytest.mark.parametrize(
    ("rows", "expected"),
    [
        ([[1.0, 2.0, 3.0], [10.0, 20.0, 30.0]], [11.0, 22.0, 33.0]),
        # a shorter row adds nothing past its end, wherever the longest row is
        ([[1.0, 2.0], [10.0, 20.0, 30.0], [100.0]], [111.0, 22.0, 30.0]),
        ([[], [1.5]], [1.5]),
        # null rows and null elements are skipped
        ([None, [1.0, 2.0], None], [1.0, 2.0]),
        ([[1.0, None, 3.0], [None, 2.0, 4.0]], [1.0, 2.0, 7.0]),
        # an index where every value is null totals 0, as explode + sum gives
        ([[1.0, None], [2.0]], [3.0, 0.0]),
        # nothing to add: an empty list
        ([None, None], []),
        ([[], []], []),
        ([], []),
        # NaN and infinities are numbers like any other
        ([[NAN, 1.0, INF], [1.0, -INF, INF]], [NAN, -INF, INF]),
        # row order: 1e16 + 1 rounds back to 1e16, so a 1 added after 1e16 is lost
        ([[1e16], [1.0], [1.0], [-1e16]], [0.0]),
        ([[1.0], [1e16], [1.0], [-1e16]], [0.0]),
        ([[1.0], [1.0], [1e16], [-1e16]], [2.0]),
        ([[1e16], [-1e16], [1.0], [1.0]], [2.0]),
    ],
)
def test_hand_table(select, rows, expected) -> None:
    df = pl.DataFrame({"cf": rows}, schema={"cf": LIST_F64})
    out = select(df, qv.sum_by_period("cf"))
    assert out.schema == {"cf": LIST_F64}
    assert nan_safe(out["cf"].to_list()) == nan_safe([expected])


@pytest.mark.parametrize(
    ("dtype", "rows", "expected"),
    [
        (pl.Int64, [[1, 2], [3], None, [2**53, 1]], [float(2**53 + 4), 3.0]),
        (pl.Int32, [[-5, 7], [None, 1]], [-5.0, 8.0]),
        (pl.UInt8, [[255, 255], [255]], [510.0, 255.0]),
        (pl.UInt64, [[2**64 - 1], [1]], [float(2**64)]),
        (pl.Float32, [[0.5, 0.25], [0.25]], [0.75, 0.25]),
        (pl.Null, [[None], [None, None]], [0.0, 0.0]),
    ],
)
def test_number_lists_are_summed_as_float64(select, dtype, rows, expected) -> None:
    df = pl.DataFrame({"cf": rows}, schema={"cf": pl.List(dtype)})
    out = select(df, qv.sum_by_period("cf"))
    assert out.schema == {"cf": LIST_F64}
    assert out["cf"].to_list() == [expected]


def test_a_column_of_nothing_but_nulls(select) -> None:
    df = pl.DataFrame({"cf": [None, None]})
    assert df.schema == {"cf": pl.Null}
    assert select(df, qv.sum_by_period("cf"))["cf"].to_list() == [[]]


@pytest.mark.parametrize("seed", range(4))
def test_random_against_explode_group_by(select, seed) -> None:
    rng = random.Random(seed)
    rows = random_lists(rng, 300)
    df = pl.DataFrame({"cf": rows}, schema={"cf": LIST_F64})
    got = select(df, qv.sum_by_period("cf"))["cf"].to_list()[0]
    assert close(got, explode_sum(df, "cf").get((), []))
    # and exactly the row-order sums, whatever order Polars' own sum uses
    assert got == row_order_sum(rows)


def test_group_by_gives_one_list_per_group(engine) -> None:
    rng = random.Random(11)
    keys = [rng.choice("abcd") for _ in range(400)]
    rows = random_lists(rng, 400)
    # group "e": only null rows; group "f": only empty lists
    df = pl.DataFrame(
        {"block": [*keys, "e", "e", "f"], "cf": [*rows, None, None, []]},
        schema={"block": pl.String, "cf": LIST_F64},
    )
    query = df.lazy().group_by("block").agg(qv.sum_by_period("cf"), pl.len()).sort("block")
    out = query.collect() if engine == "eager" else query.collect(engine="in-memory" if engine == "lazy" else engine)
    assert out.schema["cf"] == LIST_F64
    reference = explode_sum(df, "cf", ["block"])
    for block, got in zip(out["block"], out["cf"].to_list()):
        assert close(got, reference.get((block,), [])), block
        assert got == row_order_sum([r for k, r in zip(df["block"], df["cf"].to_list()) if k == block])
    assert out.filter(pl.col("block").is_in(["e", "f"]))["cf"].to_list() == [[], []]


def test_group_by_over_integer_keys_and_lists() -> None:
    df = pl.DataFrame({"year": [2025, 2026, 2025, 2026], "cf": [[1, 2], [10], [3], [20, 30, 40]]})
    out = df.group_by("year").agg(qv.sum_by_period("cf")).sort("year")
    assert out.to_dict(as_series=False) == {"year": [2025, 2026], "cf": [[4.0, 2.0], [30.0, 30.0, 40.0]]}


def test_streaming_large_frame_is_bit_identical(tmp_path) -> None:
    """A frame big enough for the streaming engine to split, with sums where order shows in the bits."""
    rng = np.random.default_rng(5)
    rows, width = 250_000, 3
    values = rng.uniform(-1.0, 1.0, (rows, width)) * 10.0 ** rng.integers(-3, 12, (rows, width))
    # row order, one row after another (numpy adds element by element, no reordering)
    expected = np.zeros(width)
    for r in values:
        expected += r
    df = pl.DataFrame({"cf": pl.Series(values).cast(LIST_F64)})
    path = tmp_path / "cf.parquet"
    df.write_parquet(path, row_group_size=20_000)
    expr = qv.sum_by_period("cf")
    results = [
        df.select(expr),
        df.lazy().select(expr).collect(engine="streaming"),
        pl.scan_parquet(path).select(expr).collect(engine="streaming"),
        pl.concat([df.slice(i, 30_000) for i in range(0, rows, 30_000)], rechunk=False).select(expr),
    ]
    for out in results:
        assert out["cf"].to_list() == [expected.tolist()]


def test_same_across_layouts() -> None:
    rows = random_lists(random.Random(3), 40)
    df = pl.DataFrame({"cf": rows}, schema={"cf": LIST_F64})
    assert_same_across_layouts(df, qv.sum_by_period("cf"))


def test_beside_other_aggregations_and_expressions(select) -> None:
    df = pl.DataFrame({"cf": [[1.0, 2.0], [3.0, 4.0]], "sa": [100.0, 200.0]})
    out = select(df, qv.sum_by_period(pl.col("cf") * 2).alias("total"), pl.col("sa").sum())
    assert out.to_dict(as_series=False) == {"total": [[8.0, 12.0]], "sa": [300.0]}
    # the result is a list like any other: explode it back into periods
    periods = select(df, qv.sum_by_period("cf").explode())
    assert periods["cf"].to_list() == [4.0, 6.0]


def test_filtered_rows_only(select) -> None:
    df = pl.DataFrame({"cf": [[1.0], [2.0], [4.0]], "in_force": [True, False, True]})
    out = select(df, qv.sum_by_period(pl.col("cf").filter("in_force")))
    assert out["cf"].to_list() == [[5.0]]


@pytest.mark.parametrize(
    ("series", "shown", "fix"),
    [
        (pl.Series("cf", [1.0, 2.0]), "Float64", "give each row a List of values"),
        (pl.Series("cf", [["a"], ["b"]]), "List(String)", "text is not read as numbers"),
        (pl.Series("cf", ["x"]), "String", "text is not read as numbers"),
    ],
)
def test_not_lists_of_numbers(select, series, shown, fix) -> None:
    with pytest.raises(ComputeError) as info:
        select(series.to_frame(), qv.sum_by_period("cf"))
    text = str(info.value)
    assert f"sum_by_period: `values` is {shown}, but it takes a List of numbers" in text
    assert fix in text


def test_booleans_count_as_numbers(select) -> None:
    # true is 1, as for every function that reads numbers
    df = pl.DataFrame({"in_force": [[True, True], [True, False]]})
    assert select(df, qv.sum_by_period("in_force")).item().to_list() == [2.0, 1.0]


def test_schema_is_known_before_running() -> None:
    lf = pl.LazyFrame({"g": [1], "cf": [[1]]}, schema={"g": pl.Int64, "cf": pl.List(pl.Int16)})
    assert lf.select(qv.sum_by_period("cf")).collect_schema() == {"cf": LIST_F64}
    assert lf.group_by("g").agg(qv.sum_by_period("cf").alias("t")).collect_schema() == {"g": pl.Int64, "t": LIST_F64}


def test_over_gives_each_row_its_groups_totals(select) -> None:
    df = pl.DataFrame({"block": ["a", "b", "a"], "cf": [[1.0, 2.0], [5.0], [3.0]]})
    out = select(df, "block", qv.sum_by_period("cf").over("block").alias("block_cf"))
    assert out["block_cf"].to_list() == [[4.0, 2.0], [5.0], [4.0, 2.0]]
