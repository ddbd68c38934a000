"""In-force schedules: elapsed policy months at a valuation date and the axes built on them."""

from __future__ import annotations

import calendar
import datetime as dt
import random

import polars as pl
import pytest

import quorvane as qv
from quorvane.projection import Schedule

D = dt.date

# Worked by hand: (valuation, issue, term months, issue age) -> elapsed months,
# policy months, policy years and attained ages of the first (up to) three periods.
# fmt: off
HAND = {
    "a year in, three months left": (D(2025, 12, 31), D(2024, 12, 31), 15, 40, 12, [13, 14, 15], [2, 2, 2], [41, 41, 41]),
    "issued on the valuation date": (D(2025, 12, 31), D(2025, 12, 31), 3, 30, 0, [1, 2, 3], [1, 1, 1], [30, 30, 30]),
    "crosses an anniversary": (D(2025, 12, 31), D(2025, 1, 15), 36, 45, 11, [12, 13, 14], [1, 2, 2], [45, 46, 46]),
    "leap-day issue": (D(2025, 12, 31), D(2024, 2, 29), 24, 50, 22, [23, 24], [2, 2], [51, 51]),
    "a day before the monthiversary": (D(2025, 12, 30), D(2025, 1, 31), 13, 60, 10, [11, 12, 13], [1, 1, 2], [60, 60, 61]),
    "short month's last day is the monthiversary": (D(2025, 2, 28), D(2024, 1, 31), 15, 35, 13, [14, 15], [2, 2], [36, 36]),
    "the day before it": (D(2025, 2, 27), D(2024, 1, 31), 14, 35, 12, [13, 14], [2, 2], [36, 36]),
    "term ran out years ago": (D(2025, 12, 31), D(2015, 6, 15), 120, 40, 126, [], [], []),
    "term ends on the valuation date": (D(2025, 12, 31), D(2024, 12, 31), 12, 40, 12, [], [], []),
}
# fmt: on


def test_axes_match_a_hand_table() -> None:
    cases = list(HAND.values())
    df = pl.DataFrame(
        {
            "val": [c[0] for c in cases],
            "issue": [c[1] for c in cases],
            "term": [c[2] for c in cases],
            "age": [c[3] for c in cases],
        }
    )
    grid = Schedule.in_force("val", "issue", "term")
    out = df.select(
        grid.elapsed_months(),
        n=grid.n_periods,
        month=grid.month(),
        policy_month=grid.policy_month().list.head(3),
        policy_year=grid.policy_year().list.head(3),
        attained_age=grid.attained_age("age").list.head(3),
    )
    for name, row, case in zip(HAND, out.iter_rows(named=True), cases, strict=True):
        _, _, term, _, elapsed, months, years, ages = case
        n = max(term - elapsed, 0)
        assert (row["elapsed_months"], row["n"], row["month"]) == (elapsed, n, list(range(1, n + 1))), name
        assert (row["policy_month"], row["policy_year"], row["attained_age"]) == (months, years, ages), name


def _add_months(day: dt.date, months: int) -> dt.date:
    y, m = divmod(day.month - 1 + months, 12)
    year, month = day.year + y, m + 1
    return dt.date(year, month, min(day.day, calendar.monthrange(year, month)[1]))


def test_elapsed_months_is_the_last_monthiversary_on_or_before_the_valuation_date() -> None:
    rng = random.Random(11)
    issues = [dt.date(2000, 1, 1) + dt.timedelta(days=rng.randrange(9000)) for _ in range(2000)]
    vals = [d + dt.timedelta(days=rng.randrange(4000)) for d in issues]
    expected = []
    for issue, val in zip(issues, vals, strict=True):
        m = 0
        while _add_months(issue, m + 1) <= val:
            m += 1
        expected.append(m)
    df = pl.DataFrame({"val": vals, "issue": issues})
    got = df.select(Schedule.in_force("val", "issue", 600).elapsed_months()).to_series().to_list()
    assert got == expected


def test_policies_not_yet_issued_or_without_dates_get_null_axes() -> None:
    df = pl.DataFrame({"issue": [D(2026, 1, 1), None, D(2025, 1, 1)], "term": [12, 12, None]})
    grid = Schedule.in_force(D(2025, 12, 31), "issue", "term")
    out = df.select(grid.month(), grid.policy_year(), grid.t_years(), grid.period_dates())
    assert all(v is None for row in out.iter_rows() for v in row)


def test_quarterly_periods_and_end_of_period_times_and_dates() -> None:
    # Elapsed 1 month, 14 left: ceil(14 / 3) = 5 quarters, the last one partly past the term.
    df = pl.DataFrame({"issue": [D(2024, 12, 31)]})
    grid = Schedule.in_force(D(2025, 1, 31), "issue", 15, periods_per_year=4)
    row = df.select(grid.month(), grid.policy_month(), grid.t_years(), grid.period_dates()).row(0, named=True)
    assert row["month"] == [1, 2, 3, 4, 5]
    assert row["policy_month"] == [2, 5, 8, 11, 14]
    assert row["t_years"] == [0.25, 0.5, 0.75, 1.0, 1.25]
    # Offsets from the month-end valuation date stay month ends.
    assert row["period_dates"] == [D(2025, 4, 30), D(2025, 7, 31), D(2025, 10, 31), D(2026, 1, 31), D(2026, 4, 30)]


def test_axes_drive_lookups_and_the_roll_forward() -> None:
    qv.tables.register(
        "in_force_q",
        pl.DataFrame({"age": list(range(40, 45)), "q": [0.010, 0.011, 0.012, 0.013, 0.014]}),
        "age",
        "q",
        replace=True,
    )
    df = pl.DataFrame({"issue": [D(2024, 12, 31), D(2025, 1, 15)], "age": [40, 41], "term": [15, 14]})
    grid = Schedule.in_force(D(2025, 12, 31), "issue", "term")
    q = qv.lookup("in_force_q", grid.attained_age("age"))
    program = qv.Rollforward(states=["lives"]).charge("lives", q)
    out = df.select(q.alias("q"), lives=program.expr(initial={"lives": 1.0}, n_periods=grid).struct.field("lives@eop"))
    assert out["q"].to_list() == [[0.011] * 3, [0.011, 0.012, 0.012]]
    lives = out["lives"].to_list()
    assert [len(v) for v in lives] == [3, 3]
    assert lives[1][-1] == pytest.approx(0.989 * 0.988 * 0.988, rel=1e-15)


@pytest.mark.parametrize(
    ("build", "error", "match"),
    [
        (lambda: Schedule.in_force(D(2025, 1, 1), "issue", 12, periods_per_year=5), ValueError, "1, 2, 3, 4, 6 or 12"),
        (lambda: Schedule.in_force(D(2025, 1, 1), "issue", 2.5), TypeError, "`term_months` must be"),
        (lambda: Schedule.in_force(D(2025, 1, 1), "issue", -1), ValueError, "must not be negative"),
    ],
)
def test_bad_arguments_name_the_value(build, error, match) -> None:
    with pytest.raises(error, match=match):
        build()


@pytest.mark.parametrize(
    ("terms", "dtype", "match"),
    [
        ([120, 72.7], pl.Float64, r"row 1: `term_months` is 72.7, not a whole number of months"),
        ([120, -12], pl.Int64, r"row 1: `term_months` is -12, a negative term"),
        ([-12.0, 120], pl.Float64, r"row 0: `term_months` is -12.0, a negative term"),
        ([float("nan")], pl.Float64, r"row 0: `term_months` is NaN, not a whole number"),
        ([1e300], pl.Float64, r"row 0: `term_months` is 1e\+300, beyond any term"),
        (["120"], pl.String, r"`term_months` is String, but it takes numbers"),
    ],
    ids=["fraction", "negative", "negative-float", "nan", "huge", "text"],
)
def test_a_term_column_that_is_no_term_fails_naming_the_row(engine, select, terms, dtype, match) -> None:
    # A fractional term used to be truncated (72.7 -> 72 months), a negative one to count no periods.
    if engine == "streaming":  # rows count within the piece of the column a call is handed
        match = match.replace("row 1:", r"row \d+:")
    df = pl.DataFrame({"issue": [D(2025, 1, 31)] * len(terms), "term": pl.Series(terms, dtype=dtype)})
    grid = Schedule.in_force(D(2025, 12, 31), "issue", "term")
    for axis in (grid.month(), grid.policy_year()):
        with pytest.raises(pl.exceptions.ComputeError, match=match):
            select(df, axis)


@pytest.mark.parametrize("dtype", [pl.Int32, pl.UInt8, pl.Float64, pl.Float32])
def test_whole_terms_of_any_number_type_count_as_integers(select, dtype) -> None:
    df = pl.DataFrame({"issue": [D(2025, 11, 30), D(2025, 1, 31)], "term": pl.Series([3, None], dtype=dtype)})
    got = select(df, Schedule.in_force(D(2025, 12, 31), "issue", "term").month())
    assert got["month"].to_list() == [[1, 2], None]
