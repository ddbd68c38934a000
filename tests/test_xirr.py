"""Spreadsheet NPV, XNPV and XIRR per row: published examples, failures, pyxirr."""

from __future__ import annotations

import datetime as dt
import random

import polars as pl
import pyxirr
import pytest
from helpers import assert_same_across_layouts, polars_before

import quorvane as qv

D = dt.date
# The spreadsheet's published XNPV/XIRR example.
EXAMPLE_FLOWS = [-10_000.0, 2_750.0, 4_250.0, 3_250.0, 2_750.0]
EXAMPLE_DATES = [D(2008, 1, 1), D(2008, 3, 1), D(2008, 10, 30), D(2009, 2, 15), D(2009, 4, 1)]

FLOWS = pl.List(pl.Float64)
DATES = pl.List(pl.Date)


def frame(flows, dates=None, **extra) -> pl.DataFrame:
    data = {"cf": pl.Series([flows], dtype=FLOWS)}
    if dates is not None:
        data["on"] = pl.Series([dates], dtype=DATES)
    return pl.DataFrame(data).with_columns(**{k: pl.lit(v) for k, v in extra.items()})


# ------------------------------------------------------------- published examples


@pytest.mark.parametrize(
    ("rate", "flows", "undiscounted", "expected"),
    [
        (0.1, [-10_000.0, 3_000.0, 4_200.0, 6_800.0], 0.0, 1_188.44),
        # The second example: an initial outlay added outside NPV, then a loss in year 6.
        (0.08, [8_000.0, 9_200.0, 10_000.0, 12_000.0, 14_500.0], -40_000.0, 1_922.06),
        (0.08, [8_000.0, 9_200.0, 10_000.0, 12_000.0, 14_500.0, -9_000.0], -40_000.0, -3_749.47),
    ],
)
def test_npv_published_examples(select, rate, flows, undiscounted, expected) -> None:
    got = select(frame(flows), qv.npv(rate, "cf") + undiscounted).item()
    assert round(got, 2) == expected


def test_xnpv_and_xirr_published_example(select) -> None:
    df = frame(EXAMPLE_FLOWS, EXAMPLE_DATES)
    out = select(df, qv.xnpv(0.09, "cf", "on").alias("v"), qv.xirr("cf", "on").alias("r"))
    assert out["v"].item() == pytest.approx(2_086.647602, abs=1e-6)
    # Stated to nine places, as the spreadsheet's solver stops (pyxirr below checks 1e-9).
    assert out["r"].item() == pytest.approx(0.373362535, abs=2e-9)


# --------------------------------------------------------------- closed forms


def test_npv_first_flow_is_one_period_away() -> None:
    # 110 / 1.1 + 121 / 1.21 = 200; a negative base keeps the signs of integer powers.
    df = pl.DataFrame({"cf": [[110.0, 121.0]] * 2, "r": [0.1, -2.0]})
    assert df.select(qv.npv("r", "cf")).to_series().to_list() == [pytest.approx(200.0), -110.0 + 121.0]


@pytest.mark.parametrize("guess", [-0.99, 0.0, 0.1, 5.0, 100.0, 1e6])
def test_xirr_finds_the_one_root_from_any_guess(guess) -> None:
    # 121 two years (730 days) after 100 is 10% a year.
    df = frame([-100.0, 121.0], [D(2021, 1, 1), D(2023, 1, 1)])
    assert df.select(qv.xirr("cf", "on", guess=guess)).item() == pytest.approx(0.1, abs=1e-12)


@pytest.mark.parametrize(("guess", "root"), [(0.05, 0.1), (0.3, 0.2), (None, 0.1)])
def test_xirr_with_two_roots_follows_the_guess(guess, root) -> None:
    # -100 + 230 x - 132 x^2 = 0 at x = 1/1.1 and x = 1/1.2 (dates 365 days apart).
    df = frame([-100.0, 230.0, -132.0], [D(2021, 1, 1), D(2022, 1, 1), D(2023, 1, 1)])
    expr = qv.xirr("cf", "on") if guess is None else qv.xirr("cf", "on", guess=guess)
    assert df.select(expr).item() == pytest.approx(root, abs=1e-12)


def test_guess_column_per_row_and_null_guess_uses_the_default() -> None:
    df = pl.concat([frame([-100.0, 230.0, -132.0], [D(2021, 1, 1), D(2022, 1, 1), D(2023, 1, 1)])] * 3)
    df = df.with_columns(g=pl.Series([0.05, 0.3, None]))
    got = df.select(qv.xirr("cf", "on", guess="g")).to_series().to_list()
    assert got == [pytest.approx(0.1, abs=1e-12), pytest.approx(0.2, abs=1e-12), pytest.approx(0.1, abs=1e-12)]


def test_dates_after_the_first_may_come_in_any_order() -> None:
    shuffled = [EXAMPLE_DATES[0], *reversed(EXAMPLE_DATES[1:])]
    df = frame([EXAMPLE_FLOWS[0], *reversed(EXAMPLE_FLOWS[1:])], shuffled)
    assert df.select(qv.xirr("cf", "on")).item() == pytest.approx(0.373362535, abs=2e-9)


# ------------------------------------------------------------------- failures

LATER = [D(2020, 1, 1), D(2020, 7, 1), D(2021, 1, 1)]


@pytest.mark.parametrize(
    ("flows", "dates"),
    [
        ([100.0, 50.0, 25.0], LATER),  # no sign change
        ([0.0, 0.0, 0.0], LATER),  # zeros have no sign
        ([-100.0, 50.0, -100.0], LATER),  # a sign change but no rate: always negative
        ([-100.0, 60.0, 60.0], [D(2020, 1, 1), D(2019, 12, 31), D(2021, 1, 1)]),  # a date before the first
        ([-100.0, None, 120.0], LATER),  # a null flow
        ([-100.0, 60.0, 60.0], [D(2020, 1, 1), None, D(2021, 1, 1)]),  # a null date
        # every flow on one date: its value is the same at every rate, so none
        # is the rate (the spreadsheet's #NUM!), whatever the guess
        ([-100.0, 100.0], [D(2020, 1, 1)] * 2),
        ([-100.0, 30.0, 80.0], [D(2020, 1, 1)] * 3),
        ([], []),
        (None, LATER),
        ([-100.0, 60.0, 60.0], None),
    ],
)
def test_xirr_rows_without_a_rate_are_null(select, flows, dates) -> None:
    df = pl.DataFrame({"cf": pl.Series([flows], dtype=FLOWS), "on": pl.Series([dates], dtype=DATES)})
    assert select(df, qv.xirr("cf", "on")).item() is None


@pytest.mark.parametrize(
    ("rate", "flows", "dates", "expected"),
    [
        (0.1, [-100.0, 60.0, 60.0], [D(2020, 1, 1), D(2019, 12, 31), D(2021, 1, 1)], None),
        (0.1, [-100.0, None], LATER[:2], None),
        (-1.0, [-100.0, 60.0], LATER[:2], None),  # cannot discount at -100%
        (-1.5, [-100.0, 60.0], LATER[:2], None),
        (None, [-100.0, 60.0], LATER[:2], None),
        (0.1, [], [], 0.0),
        (0.1, [-100.0], [D(2020, 1, 1)], -100.0),  # the first date is not discounted
    ],
)
def test_xnpv_failures_and_edges(select, rate, flows, dates, expected) -> None:
    df = frame(flows, dates, r=pl.Series([rate], dtype=pl.Float64))
    assert select(df, qv.xnpv("r", "cf", "on")).item() == expected


@pytest.mark.parametrize(
    ("rate", "flows", "expected"),
    [(-1.0, [1.0, 2.0], None), (0.1, [1.0, None], None), (None, [1.0], None), (0.1, [], 0.0), (0.1, None, None)],
)
def test_npv_failures_and_edges(select, rate, flows, expected) -> None:
    df = frame(flows, r=pl.Series([rate], dtype=pl.Float64))
    assert select(df, qv.npv("r", "cf")).item() == expected


@pytest.mark.parametrize(
    ("expr", "message"),
    [
        (qv.npv(0.1, "x"), "npv: `values` is Float64, but it takes a List of numbers"),
        (qv.npv("cf", "cf"), r"npv: `rate` is List\(Float64\), but it takes numbers"),
        (qv.xnpv(0.1, "cf", "cf"), r"xnpv: `dates` is List\(Float64\), but it takes a List of dates"),
        (qv.xnpv(0.1, "cf", "d"), "xnpv: `dates` is Date, but it takes a List of dates"),
        (qv.xirr("on", "on"), r"xirr: `values` is List\(Date\), but it takes a List of numbers"),
        (qv.xirr("cf", "on", guess="on"), r"xirr: `guess` is List\(Date\), but it takes numbers"),
        (qv.xirr("cf", "on", guess="s"), "xirr: `guess` is String"),
    ],
)
def test_operands_of_the_wrong_type_raise(expr, message) -> None:
    df = frame([-100.0, 110.0], LATER[:2], x=1.0, d=D(2020, 1, 1), s="0.1")
    with pytest.raises(pl.exceptions.ComputeError, match=message):
        df.select(expr)


@pytest.mark.parametrize(
    ("flows", "dates", "message"),
    [
        ([-100.0, 60.0, 60.0], LATER[:2], "row 0: `values` has 3 elements but `dates` has 2"),
        ([-100.0, 120.0], LATER, "row 0: `values` has 2 elements but `dates` has 3"),
    ],
)
@pytest.mark.parametrize(
    ("name", "call"), [("xirr", lambda: qv.xirr("cf", "on")), ("xnpv", lambda: qv.xnpv(0.1, "cf", "on"))]
)
def test_flows_and_dates_of_unequal_length_raise(select, flows, dates, message, name, call) -> None:
    # A mistake in the data, which the null of a row without a rate used to hide.
    df = pl.DataFrame({"cf": pl.Series([flows], dtype=FLOWS), "on": pl.Series([dates], dtype=DATES)})
    with pytest.raises(pl.exceptions.ComputeError, match=f"{name}: {message}; give lists of equal length per row"):
        select(df, call())


# ------------------------------------------------------------- operand forms


def test_one_date_schedule_and_a_rate_column_stand_for_every_row(select) -> None:
    df = pl.DataFrame({"cf": [EXAMPLE_FLOWS, [-5_000.0, 1_000.0, 1_000.0, 2_000.0, 2_000.0]], "r": [0.09, 0.05]})
    schedule = pl.lit(pl.Series([EXAMPLE_DATES], dtype=DATES))
    out = select(df, qv.xnpv("r", "cf", schedule).alias("v"), qv.xirr("cf", schedule).alias("x"))
    for row, r, v, x in zip(df["cf"].to_list(), df["r"], out["v"], out["x"]):
        assert v == pytest.approx(pyxirr.xnpv(r, EXAMPLE_DATES, row), abs=1e-9)
        assert x == pytest.approx(pyxirr.xirr(EXAMPLE_DATES, row), abs=1e-9)


@pytest.mark.parametrize(
    "zone",
    [
        None,
        *(
            pytest.param(z, marks=pytest.mark.skipif(polars_before("2.0"), reason="zoned Datetime columns need Polars 2"))
            for z in ("UTC", "Asia/Tokyo", "America/New_York")
        ),
    ],
)
def test_datetimes_count_by_their_calendar_date(zone) -> None:
    late = [dt.datetime(d.year, d.month, d.day, 23, 30) for d in EXAMPLE_DATES]
    df = pl.DataFrame({"cf": [EXAMPLE_FLOWS], "on": [late]}).with_columns(
        pl.col("on").cast(pl.List(pl.Datetime("us", zone)))
        if zone is None
        else pl.col("on").list.eval(pl.element().dt.replace_time_zone(zone))
    )
    out = df.select(v=qv.xnpv(0.09, "cf", "on"), x=qv.xirr("cf", "on"))
    assert out["v"].item() == pytest.approx(2_086.647602, abs=1e-6)
    assert out["x"].item() == pytest.approx(0.373362535, abs=2e-9)


def test_integer_flows_are_converted() -> None:
    df = frame(EXAMPLE_FLOWS, EXAMPLE_DATES).with_columns(pl.col("cf").cast(pl.List(pl.Int64)))
    assert df.select(qv.xirr("cf", "on")).item() == pytest.approx(0.373362535, abs=2e-9)


# ------------------------------------------------------------ against pyxirr


def random_rows(seed: int, rows: int) -> pl.DataFrame:
    rng = random.Random(seed)
    flows, dates, rates = [], [], []
    for _ in range(rows):
        n = rng.randint(2, 30)
        start = D(2000, 1, 1) + dt.timedelta(days=rng.randint(0, 9_000))
        # The first date is the earliest; the others in any order, some on the same day.
        offsets = [0] + [rng.randint(0, 40 * 365) for _ in range(n - 1)]
        dates.append([start + dt.timedelta(days=o) for o in offsets])
        # One sign change: an outlay, then returns; so each row has exactly one rate.
        flows.append([-rng.uniform(100.0, 10_000.0)] + [rng.uniform(0.0, 2_000.0) for _ in range(n - 1)])
        rates.append(rng.uniform(-0.5, 0.5))
    return pl.DataFrame({"cf": flows, "on": dates, "r": rates}, schema={"cf": FLOWS, "on": DATES, "r": pl.Float64})


def test_agrees_with_pyxirr_on_random_rows() -> None:
    df = random_rows(11, 300)
    out = df.select(n=qv.npv("r", "cf"), v=qv.xnpv("r", "cf", "on"), x=qv.xirr("cf", "on"))
    for row, on, r, n, v, x in zip(df["cf"], df["on"], df["r"], out["n"], out["v"], out["x"]):
        row, on = row.to_list(), on.to_list()
        # pyxirr's npv discounts the first flow by (1 + r)^0 unless told otherwise.
        assert n == pytest.approx(pyxirr.npv(r, row, start_from_zero=False), rel=1e-9, abs=1e-9)
        assert v == pytest.approx(pyxirr.xnpv(r, on, row), rel=1e-9, abs=1e-9)
        want = pyxirr.xirr(on, row)
        assert x == pytest.approx(want, abs=1e-9)


def test_results_do_not_depend_on_the_chunks() -> None:
    df = random_rows(5, 40)
    assert_same_across_layouts(
        df, qv.npv("r", "cf").alias("n"), qv.xnpv("r", "cf", "on").alias("v"), qv.xirr("cf", "on").alias("x")
    )


def test_rows_of_mixed_lengths_and_failures_side_by_side() -> None:
    # Rows are solved several at a time: a long row beside short ones, rows
    # without a rate and rows that need the bracket search (a guess below -1)
    # among them must each get their own rate.
    rng = random.Random(3)
    flows, dates, guesses, expected = [], [], [], []
    for i, n in enumerate([30, 2, 17, 1, 9, 30, 3, 2, 25, 5, 12, 2, 30, 4, 7, 2, 19, 3]):
        start = D(2001, 1, 1) + dt.timedelta(days=rng.randint(0, 5_000))
        on = [start + dt.timedelta(days=rng.randint(0, 25 * 365)) if k else start for k in range(n)]
        cf = [-rng.uniform(500.0, 5_000.0)] + [rng.uniform(10.0, 900.0) for _ in range(n - 1)]
        if i % 5 == 4:
            cf = [-abs(c) for c in cf]  # no sign change
        flows.append(cf)
        dates.append(on)
        guesses.append(-2.0 if i % 4 == 1 else None)
        expected.append(pyxirr.xirr(on, cf) if n > 1 and i % 5 != 4 else None)
    df = pl.DataFrame({"cf": flows, "on": dates, "g": guesses}, schema={"cf": FLOWS, "on": DATES, "g": pl.Float64})
    got = df.select(qv.xirr("cf", "on", guess="g")).to_series().to_list()
    for x, want in zip(got, expected):
        assert x == (None if want is None else pytest.approx(want, abs=1e-9))
    # Each rate is the one its row gets alone.
    alone = [df.slice(i, 1).select(qv.xirr("cf", "on", guess="g")).item() for i in range(df.height)]
    assert got == alone


@pytest.mark.parametrize(
    ("build", "names"),
    [
        # Several calls with one rate: each result named after its flows, so they do not collide.
        (lambda: [qv.npv(0.1, "a"), qv.npv(0.1, "b")], ["a", "b"]),
        (lambda: [qv.npv(pl.lit(0.1), pl.col("a") * 2), qv.npv("r", "b")], ["a", "b"]),
        (lambda: [qv.xnpv(0.1, "a", "on"), qv.xnpv(0.1, "b", "on")], ["a", "b"]),
    ],
    ids=["npv", "npv-expressions", "xnpv"],
)
def test_results_are_named_after_their_flows(select, build, names) -> None:
    df = pl.DataFrame(
        {"r": [0.1], "a": [[-100.0, 60.0, 60.0]], "b": [[-50.0, 30.0, 30.0]], "on": [LATER]},
        schema_overrides={"a": FLOWS, "b": FLOWS, "on": DATES},
    )
    out = select(df, *build())
    assert out.columns == names
