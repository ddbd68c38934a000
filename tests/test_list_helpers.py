"""list_shift, survival, monthly_rate and annual_rate against plain Python; accumulate's one-value forms against two Lists."""

from __future__ import annotations

import math
import struct

import polars as pl
import pytest
from polars.exceptions import ComputeError

import quorvane as qv

NAN = float("nan")


def _bits(value: object) -> object:
    """Nested lists with each float as its bytes, so that == compares bits (NaN and -0.0 included)."""
    if isinstance(value, list):
        return [_bits(v) for v in value]
    if isinstance(value, float):
        return struct.pack("<d", value)
    return value


def _column(frame: pl.DataFrame, name: str, value: object) -> list:
    """One value per row of `frame`: a column of it by name, else the value repeated."""
    return frame[value].to_list() if isinstance(value, str) else [value] * frame.height


# ---------------------------------------------------------------- list_shift


def ref_shift(values: list | None, n: int | None, fill: float | None) -> list:
    if values is None:
        return []  # a null row gives an empty list, as in the rest of the List family
    if n is None:
        return [None] * len(values)
    return [values[k - n] if 0 <= k - n < len(values) else fill for k in range(len(values))]


SHIFT = pl.DataFrame(
    {
        "v": [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0, None, 3.0, 4.0], [], None, [5.0, 6.0], [7.0, 8.0], [9.0]],
        "n": [1, -1, 2, 3, 1, None, 0, 5],
        "f": [0.0, -1.0, None, 2.0, 2.0, 3.0, 4.0, 5.0],
    }
)
# No null element anywhere: rows are moved whole.
SHIFT_COMPLETE = SHIFT.with_columns(
    pl.Series("v", [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [1.0, 2.5, 3.0, 4.0], [], None, [5.0, 6.0], [7.0, 8.0], [9.0]])
)


@pytest.mark.parametrize("frame", [SHIFT, SHIFT_COMPLETE], ids=["null elements", "complete"])
@pytest.mark.parametrize(
    ("n", "fill", "n_rows", "fill_rows"),
    [
        # per-row n (later, earlier, none, past the end, null) and per-row fill (null too)
        ("n", "f", "n", "f"),
        # one value for every row
        (1, 0.5, 1, 0.5),
        (-2, 0.5, -2, 0.5),
        (0, None, 0, None),
        (10, 1.0, 10, 1.0),
        (-10, None, -10, None),
        (pl.lit(2), pl.lit(9.0), 2, 9.0),
        # one-row aggregations broadcast to every row
        (pl.col("n").min(), pl.col("f").max(), -1, 5.0),
    ],
    ids=["per_row", "one", "minus_two", "zero", "past_end", "past_start", "lit", "aggregation"],
)
def test_list_shift(select, frame, n, fill, n_rows, fill_rows) -> None:
    got = select(frame, qv.list_shift("v", n, fill)).to_series()
    assert got.dtype == pl.List(pl.Float64)
    expected = [
        ref_shift(v, k, f)
        for v, k, f in zip(frame["v"].to_list(), _column(frame, "n", n_rows), _column(frame, "f", fill_rows))
    ]
    assert got.to_list() == expected


def test_list_shift_of_integer_lists_and_default_fill(select) -> None:
    df = pl.DataFrame({"v": [[1, 2, 3], [4]]})
    assert select(df, qv.list_shift("v")).to_series().to_list() == [[None, 1.0, 2.0], [None]]


def test_list_shift_of_an_empty_frame(select) -> None:
    df = pl.DataFrame({"v": []}, schema={"v": pl.List(pl.Float64)})
    assert select(df, qv.list_shift("v", 1, 0.0)).height == 0


@pytest.mark.parametrize(
    ("n", "fill", "message"),
    [
        (1.5, 0.0, r"list_shift: row 0: `n` is 1.5, not a whole number"),
        (NAN, 0.0, r"list_shift: row 0: `n` is NaN, not a whole number"),
        ("v", 0.0, r"list_shift: `n` is List\(Float64\), but it takes numbers"),
        (1, "v", r"list_shift: `fill` is List\(Float64\), but it takes numbers"),
    ],
    ids=["fraction", "nan", "list_n", "list_fill"],
)
def test_list_shift_errors(select, n, fill, message) -> None:
    with pytest.raises(ComputeError, match=message):
        select(pl.DataFrame({"v": [[1.0, 2.0]]}), qv.list_shift("v", n, fill))


def test_list_shift_needs_a_list(select) -> None:
    with pytest.raises(ComputeError, match=r"list_shift: `values` is Float64, but it takes a List"):
        select(pl.DataFrame({"v": [1.0]}), qv.list_shift("v", 1, 0.0))


# ---------------------------------------------------------------- survival


def ref_survival(p: list | None, start: float | None) -> list:
    if p is None:
        return []
    if start is None:
        return [None] * len(p)
    out: list = []
    acc = start
    for k in range(len(p)):
        if k == 0:
            out.append(acc)
        elif p[k - 1] is None:
            acc = NAN  # what follows a missing probability is unknown
            out.append(None)
        else:
            acc = acc * p[k - 1]
            out.append(acc)
    return out


SURVIVAL = pl.DataFrame(
    {
        "p": [[0.9, 0.8, 0.7], [0.5], [], None, [0.9, None, 0.8, 0.7], [None, 0.5], [0.99] * 40],
        "s": [1.0, 0.5, 2.0, 1.0, None, 0.25, 0.75],
    }
)


@pytest.mark.parametrize(
    ("start", "start_rows"),
    [
        (1.0, 1.0),
        ("s", "s"),
        (0.3, 0.3),
        (pl.lit(0.3), 0.3),
        (pl.col("s").max(), 2.0),
    ],
    ids=["default", "per_row", "number", "lit", "aggregation"],
)
def test_survival(select, start, start_rows) -> None:
    expr = qv.survival("p") if isinstance(start, float) and start == 1.0 else qv.survival("p", start)
    got = select(SURVIVAL, expr).to_series()
    assert got.dtype == pl.List(pl.Float64)
    expected = [ref_survival(p, s) for p, s in zip(SURVIVAL["p"].to_list(), _column(SURVIVAL, "s", start_rows))]
    assert _bits(got.to_list()) == _bits(expected)


def test_survival_is_the_shifted_cumulative_product(select) -> None:
    # Bit for bit the in-force probabilities the tutorial's list.eval route gives.
    df = pl.DataFrame({"p": [[1 - 0.001 * k * (r + 1) for k in range(1, 30)] for r in range(5)] + [[]]})
    route = pl.col("p").list.shift(1).list.eval(pl.element().fill_null(1.0).cum_prod())
    got = select(df, qv.survival("p").alias("s"), route.alias("r"))
    assert _bits(got["s"].to_list()) == _bits(got["r"].to_list())


def test_survival_needs_a_list(select) -> None:
    with pytest.raises(ComputeError, match=r"survival: `p` is Float64, but it takes a List"):
        select(pl.DataFrame({"p": [0.5]}), qv.survival("p"))


# ---------------------------------------------------------------- monthly_rate, annual_rate

RATES = pl.DataFrame(
    {
        "lists": [[0.0, 0.001, 0.12, 0.5, 1.0], [], None, [0.3, None, 0.999999]],
        "plain": [0.0, 0.12, None, 0.999999],
    }
)


@pytest.mark.parametrize("column", ["lists", "plain"])
@pytest.mark.parametrize("periods", [12, 4, 365.25])
def test_monthly_rate_against_python(select, column, periods) -> None:
    got = select(RATES, qv.monthly_rate(column, periods)).to_series()
    assert got.name == column

    def ref(a: float | None) -> float | None:
        return None if a is None else 1 - math.pow(1 - a, 1 / periods)

    values = RATES[column].to_list()
    expected = [[ref(a) for a in v or []] for v in values] if column == "lists" else map(ref, values)
    assert _bits(got.to_list()) == _bits(list(expected))


@pytest.mark.parametrize("column", ["lists", "plain"])
def test_monthly_rate_is_the_list_pow_form(select, column) -> None:
    got = select(
        RATES,
        qv.monthly_rate(column).alias("m"),
        (1 - qv.list_pow(1 - pl.col(column), 1 / 12)).alias("p"),
    )
    assert _bits(got["m"].to_list()) == _bits(got["p"].to_list())


@pytest.mark.parametrize("column", ["lists", "plain"])
@pytest.mark.parametrize("periods", [12, 4])
def test_annual_rate_inverts_monthly_rate(select, column, periods) -> None:
    got = select(RATES, qv.annual_rate(qv.monthly_rate(column, periods), periods)).to_series()
    values = RATES[column].to_list()
    rows = got.to_list()
    if column == "plain":
        rows, values = [rows], [values]
    assert [len(r) for r in rows] == [len(v or []) for v in values]
    for g, a in zip([x for r in rows for x in r], [x for v in values for x in v or []]):
        assert (g is None) == (a is None)
        if a is not None:
            assert abs(g - a) <= 1e-15


def test_monthly_rate_of_a_value() -> None:
    assert pl.select(qv.monthly_rate(0.12)).item() == 1 - math.pow(0.88, 1 / 12)
    assert pl.select(qv.annual_rate(0.01)).item() == 1 - math.pow(0.99, 12)


@pytest.mark.parametrize("function", [qv.monthly_rate, qv.annual_rate])
@pytest.mark.parametrize("periods", [0, -12, True, "12", None, NAN])
def test_periods_per_year_must_be_positive(function, periods) -> None:
    with pytest.raises(ValueError, match="`periods_per_year` must be a positive number"):
        function("q", periods)


# ---------------------------------------------------------------- tables registered converted


@pytest.mark.parametrize("via", ["Table.register", "tables.register"])
def test_register_converted_rates(select, via) -> None:
    annual = pl.DataFrame({"age": [40, 41, 42], "q": [0.001, 0.12, 0.5]})
    if via == "Table.register":
        table = qv.Table.register("annual_as_monthly", annual, "age", "q", replace=True, convert=qv.monthly_rate)
    else:
        table = qv.tables.register("annual_as_monthly", annual, "age", "q", replace=True, convert=qv.monthly_rate)
    df = pl.DataFrame({"age": [[40, 41, 42], [42]]})
    got = select(df, table("age")).to_series().to_list()
    monthly = {a: 1 - math.pow(1 - q, 1 / 12) for a, q in zip(annual["age"], annual["q"])}
    assert _bits(got) == _bits([[monthly[a] for a in ages] for ages in df["age"].to_list()])
    # the frame given is left as it was
    assert annual["q"].to_list() == [0.001, 0.12, 0.5]


def test_register_convert_must_be_a_function() -> None:
    with pytest.raises(TypeError, match="`convert` must be a function of an expression"):
        qv.Table.register("not_converted", pl.DataFrame({"k": [1], "v": [0.1]}), "k", "v", replace=True, convert=12)


# ---------------------------------------------------------------- accumulate with one-value operands

ACCUMULATE = pl.DataFrame(
    {
        "x": [100.0, 50.0, None, 7.0, 1.0, 3.0],
        "lists": [[1.1, 1.2, 0.9], [], [1.0, 2.0], None, [1.5, None, 2.0], [0.5] * 50],
        "per_row": [2.0, 3.0, 4.0, 5.0, None, 1.01],
    }
)


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("list_side", ["multiply", "add"])
@pytest.mark.parametrize(
    ("value", "per_row"),
    [
        (1.03, lambda: [1.03] * ACCUMULATE.height),
        (pl.lit(1.03), lambda: [1.03] * ACCUMULATE.height),
        (pl.col("per_row"), lambda: ACCUMULATE["per_row"].to_list()),
        (pl.col("per_row").first(), lambda: [2.0] * ACCUMULATE.height),
    ],
    ids=["number", "lit", "column", "aggregation"],
)
def test_accumulate_one_value_is_the_two_list_form(select, reverse, list_side, value, per_row) -> None:
    # The one value repeated into a List of the other operand's length.
    lengths = [None if v is None else len(v) for v in ACCUMULATE["lists"].to_list()]
    repeated = [None if n is None else [v] * n for v, n in zip(per_row(), lengths)]
    df = ACCUMULATE.with_columns(pl.Series("repeated", repeated, dtype=pl.List(pl.Float64)))
    one, two = (
        (("lists", value), ("lists", "repeated"))
        if list_side == "multiply"
        else ((value, "lists"), ("repeated", "lists"))
    )
    got = select(
        df,
        qv.accumulate("x", *one, reverse=reverse).alias("one"),
        qv.accumulate("x", *two, reverse=reverse).alias("two"),
    )
    assert _bits(got["one"].to_list()) == _bits(got["two"].to_list())
    # and the recurrence is actually run: the first row against plain Python
    v = per_row()[0]
    m, a = ([1.1, 1.2, 0.9], [v] * 3) if list_side == "multiply" else ([v] * 3, [1.1, 1.2, 0.9])
    acc, expected = 100.0, [0.0] * 3
    for k in reversed(range(3)) if reverse else range(3):
        acc = acc * m[k] + a[k]
        expected[k] = acc
    assert _bits(got["one"][0].to_list()) == _bits(expected)
