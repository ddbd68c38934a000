"""quorvane.yearfrac: spreadsheet year fractions over Date, Datetime and List columns."""

from __future__ import annotations

import datetime as dt

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from helpers import assert_same_across_layouts, polars_before, run_query
from plugin_ffi import PluginError, call_export

import quorvane as qv
import quorvane.finance
from quorvane._plugin import call_plugin

D = dt.date


def raw_yearfrac(start: pl.Expr, end: pl.Expr, **kwargs: object) -> pl.Expr:
    """The plugin call itself, without the helper's conversions and broadcasting."""
    return call_plugin("yearfrac", [start, end], {"basis": None, **kwargs})


def column(df: pl.DataFrame) -> list:
    return df.to_series().to_list()


# A column's time zone is known only when the query is planned, which Polars 2 lets the helper see.
zoned_columns = pytest.mark.skipif(polars_before("2.0"), reason="zoned Datetime columns need Polars 2, as documented")


# start, end, basis, expected
SPREADSHEET_CASES = [
    # US 30/360 and its end-of-month rules
    (D(2023, 1, 31), D(2023, 3, 31), 0, 0.16666666666666666),
    (D(2023, 1, 15), D(2023, 3, 31), 0, 76 / 360),  # end stays 31 below a start day of 30
    (D(2023, 1, 30), D(2023, 3, 31), 0, 60 / 360),
    (D(2023, 2, 28), D(2023, 3, 31), 0, 30 / 360),  # start on the last day of February
    (D(2024, 2, 28), D(2024, 3, 31), 0, 33 / 360),  # 28 February of a leap year is no month end
    (D(2024, 2, 29), D(2024, 3, 31), 0, 30 / 360),
    (D(2024, 2, 29), D(2025, 2, 28), 0, 1.0),  # both on the last day of February
    (D(2023, 2, 28), D(2024, 2, 29), 0, 1.0),
    (D(2023, 2, 28), D(2024, 2, 28), 0, 358 / 360),
    (D(2012, 1, 1), D(2012, 7, 30), 0, 0.5805555555555556),
    # actual/actual
    (D(2012, 1, 1), D(2012, 7, 30), 1, 211 / 366),
    (D(2024, 1, 1), D(2024, 7, 1), 1, 182 / 366),
    (D(2023, 1, 1), D(2023, 7, 1), 1, 181 / 365),
    (D(2024, 2, 29), D(2025, 2, 28), 1, 1.0),  # from 29 February, 365 days
    (D(1960, 2, 29), D(1961, 2, 28), 1, 1.0),
    (D(2023, 3, 1), D(2024, 3, 1), 1, 1.0),  # 366 days holding 29 February
    (D(2023, 3, 15), D(2024, 2, 29), 1, 351 / 366),  # ends on 29 February
    (D(2024, 3, 1), D(2025, 2, 28), 1, 364 / 365),  # 29 February 2024 lies before the start
    (D(2023, 1, 1), D(2024, 1, 2), 1, 366 / 365),  # 366 days, no 29 February
    (D(1899, 12, 31), D(1900, 12, 31), 1, 1.0),  # 1900 is no leap year
    (D(2023, 1, 1), D(2025, 1, 1), 1, 731 / (1096 / 3)),
    (D(1999, 1, 1), D(2001, 1, 1), 1, 731 / (1096 / 3)),  # 2000 is one
    (D(1899, 1, 1), D(1901, 1, 1), 1, 2.0),
    # actual/360 and actual/365
    (D(2023, 1, 1), D(2023, 7, 1), 2, 181 / 360),
    (D(2023, 1, 1), D(2023, 7, 1), 3, 181 / 365),
    (D(1969, 12, 31), D(1970, 1, 1), 3, 1 / 365),
    # European 30/360
    (D(2023, 1, 31), D(2023, 3, 31), 4, 0.16666666666666666),
    (D(2023, 1, 15), D(2023, 3, 31), 4, 75 / 360),
    (D(2023, 2, 28), D(2023, 3, 31), 4, 32 / 360),  # no February rule
    (D(2024, 2, 29), D(2025, 2, 28), 4, 359 / 360),
    # swapped and equal dates
    (D(2023, 3, 31), D(2023, 1, 31), 0, -0.16666666666666666),
    (D(2025, 2, 28), D(2024, 2, 29), 1, -1.0),
    (D(2023, 7, 1), D(2023, 1, 1), 3, -181 / 365),
    (D(2023, 5, 5), D(2023, 5, 5), 1, 0.0),
]


@pytest.mark.parametrize(("start", "end", "basis", "expected"), SPREADSHEET_CASES)
def test_spreadsheet_values(select, start, end, basis, expected):
    df = pl.DataFrame({"start": [start], "end": [end]})
    out = select(df, qv.yearfrac("start", "end", basis=basis))
    assert out.schema == pl.Schema({"start": pl.Float64})
    assert column(out) == [expected]


def test_swapped_dates_give_the_exact_negative():
    rng = np.random.default_rng(1)
    days = rng.integers(-80_000, 80_000, size=(3000, 2)).astype(np.int32)
    df = pl.DataFrame({"a": days[:, 0], "b": days[:, 1]}).cast(pl.Date)
    for basis in range(5):
        out = df.select(
            fwd=qv.yearfrac("a", "b", basis=basis), back=qv.yearfrac("b", "a", basis=basis)
        )
        assert out["fwd"].to_list() == (-out["back"]).to_list()


def test_the_whole_date_range():
    lo, hi = -(2**31), 2**31 - 1
    df = pl.DataFrame({"a": [lo, lo, 0], "b": [hi, lo, hi]}).cast(pl.Date)
    out = df.select(pl.concat_list(qv.yearfrac("a", "b", basis=b) for b in range(5)))
    assert column(out)[1] == [0.0] * 5
    assert column(out)[0][3] == (hi - lo) / 365
    assert all(11_000_000 < x < 12_000_000 for x in column(out)[0])


def test_nulls_give_null_rows(select):
    df = pl.DataFrame({"s": [D(2023, 1, 1), None, D(2023, 1, 1)], "e": [D(2024, 1, 1), D(2024, 1, 1), None]})
    assert column(select(df, qv.yearfrac("s", "e", basis=3))) == [1.0, None, None]


class TestDatetimes:
    # timestamps around midnight on both sides of 1970 and far before it
    INSTANTS = [
        (dt.datetime(1969, 12, 31, 23, 59, 59), D(1969, 12, 31)),
        (dt.datetime(1970, 1, 1, 0, 0, 0), D(1970, 1, 1)),
        (dt.datetime(1970, 1, 1, 23, 59, 59), D(1970, 1, 1)),
        (dt.datetime(1900, 3, 1, 0, 0, 1), D(1900, 3, 1)),
        (dt.datetime(1800, 2, 28, 12, 0), D(1800, 2, 28)),
    ]

    @pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
    def test_every_unit_reduces_to_the_date_in_the_plugin(self, unit):
        if unit == "ns":
            instants = [(t, d) for t, d in self.INSTANTS if t.year >= 1678]
        else:
            instants = self.INSTANTS
        starts = pa.array([t for t, _ in instants], type=pa.timestamp(unit))
        ends = pa.array([D(2000, 1, 1)] * len(instants), type=pa.date32())
        got = call_export("yearfrac", [starts, ends], {"basis": 3}).to_pylist()
        assert got == [(D(2000, 1, 1) - d).days / 365 for _, d in instants]
        got = call_export("yearfrac", [ends, starts.cast(pa.timestamp(unit, tz="UTC"))], {"basis": 3})
        assert got.to_pylist() == [(d - D(2000, 1, 1)).days / 365 for _, d in instants]

    @pytest.mark.parametrize("unit", ["ms", "us", "ns"])
    def test_polars_datetimes(self, select, unit):
        df = pl.DataFrame(
            {"t": [t for t, _ in self.INSTANTS], "ref": [D(2000, 1, 1)] * len(self.INSTANTS)},
            schema={"t": pl.Datetime(unit), "ref": pl.Date},
        )
        want = [(D(2000, 1, 1) - d).days / 365 for _, d in self.INSTANTS]
        assert column(select(df, qv.yearfrac("t", "ref", basis=3))) == want
        assert column(select(df, raw_yearfrac(pl.col("t"), pl.col("ref"), basis=3))) == want

    @zoned_columns
    def test_zoned_datetimes_count_by_their_local_date(self, select):
        # 2023-12-31 20:00 UTC is already 1 January in Tokyo and still 31 December in New York
        utc = dt.datetime(2023, 12, 31, 20, 0)
        df = pl.DataFrame({"t": [utc]}, schema={"t": pl.Datetime("us", "UTC")}).with_columns(
            tokyo=pl.col("t").dt.convert_time_zone("Asia/Tokyo"),
            ny=pl.col("t").dt.convert_time_zone("America/New_York"),
        )
        out = select(
            df,
            qv.yearfrac("tokyo", D(2024, 1, 2), basis=3).alias("tokyo"),
            qv.yearfrac("ny", D(2024, 1, 2), basis=3).alias("ny"),
            qv.yearfrac("t", D(2024, 1, 2), basis=3).alias("utc"),
        )
        assert out.row(0) == (1 / 365, 2 / 365, 2 / 365)

    @pytest.mark.skipif(not polars_before("2.0"), reason="Polars 2 converts zoned columns itself")
    def test_zoned_columns_on_polars_1_ask_for_dates_and_work_as_dates(self, select):
        tokyo = pl.DataFrame({"t": [dt.datetime(2023, 12, 31, 20, 0)]}, schema={"t": pl.Datetime("us", "UTC")})
        tokyo = tokyo.with_columns(pl.col("t").dt.convert_time_zone("Asia/Tokyo"))
        with pytest.raises(pl.exceptions.ComputeError, match=r"convert the column to Date first"):
            select(tokyo, qv.yearfrac("t", D(2024, 1, 2), basis=3))
        assert column(select(tokyo, qv.yearfrac(pl.col("t").dt.date(), D(2024, 1, 2), basis=3))) == [1 / 365]

    def test_zoned_datetime_python_values(self):
        tokyo = dt.timezone(dt.timedelta(hours=9))
        df = pl.DataFrame({"end": [D(2024, 1, 2)]})
        out = df.select(qv.yearfrac(dt.datetime(2024, 1, 1, 5, 0, tzinfo=tokyo), "end", basis=3))
        assert column(out) == [1 / 365]

    @zoned_columns
    def test_list_of_zoned_datetimes(self, select):
        df = pl.DataFrame(
            {"ts": [[dt.datetime(2023, 12, 31, 20, 0), None]]},
            schema={"ts": pl.List(pl.Datetime("ms", "UTC"))},
        ).with_columns(pl.col("ts").list.eval(pl.element().dt.convert_time_zone("Asia/Tokyo")))
        assert column(select(df, qv.yearfrac("ts", D(2024, 1, 2), basis=3))) == [[1 / 365, None]]

    @pytest.mark.parametrize(("position", "side"), [(0, "start"), (1, "end")])
    def test_zoned_datetime_reaching_the_plugin_asks_for_dates(self, position, side):
        df = pl.DataFrame({"t": [dt.datetime(2024, 1, 1)]}, schema={"t": pl.Datetime("us", "Europe/Paris")})
        args = [pl.col("t").dt.date(), pl.col("t").dt.date()]
        args[position] = pl.col("t")
        with pytest.raises(pl.exceptions.ComputeError) as info:
            df.select(raw_yearfrac(*args))
        assert (
            f"Failed to convert {side} datetime to date: cannot reduce datetime[μs, Europe/Paris] values "
            "to dates here: the time zone 'Europe/Paris' is not known to this library; convert the "
            "column to Date first (for example with `.dt.date()`)"
        ) in str(info.value)

    def test_zoned_datetime_list_reaching_the_plugin(self):
        df = pl.DataFrame({"t": [[dt.datetime(2024, 1, 1)]]}, schema={"t": pl.List(pl.Datetime("us", "Asia/Tokyo"))})
        with pytest.raises(pl.exceptions.ComputeError, match="the time zone 'Asia/Tokyo' is not known") as info:
            df.select(raw_yearfrac(pl.col("t"), pl.lit(D(2024, 1, 1))))
        assert "Failed to convert" not in str(info.value)

    def test_datetime_beyond_the_date_range(self):
        starts = pa.array([2**62], type=pa.timestamp("s"))
        with pytest.raises(PluginError, match="Failed to convert start datetime to date: .* outside the range of Date"):
            call_export("yearfrac", [starts, pa.array([0], type=pa.date32())])


def test_without_plan_time_dtypes(monkeypatch):
    """Polars versions without pipe_with_dtype: the plugin converts, zoned values are refused."""
    monkeypatch.setattr(quorvane.finance, "_pipe_with_dtype", None)
    df = pl.DataFrame(
        {"t": [dt.datetime(1969, 12, 31, 23, 0)], "l": [[D(2023, 1, 1)]]}, schema_overrides={"t": pl.Datetime("ms")}
    )
    out = df.select(qv.yearfrac("t", D(1970, 12, 31), basis=3), qv.yearfrac("l", D(2024, 1, 1), basis=3))
    assert out.row(0) == (1.0, [1.0])
    zoned = df.select(pl.col("t").dt.replace_time_zone("Asia/Tokyo"))
    with pytest.raises(pl.exceptions.ComputeError, match="convert the column to Date first"):
        zoned.select(qv.yearfrac("t", D(2024, 1, 1)))


class TestBroadcasting:
    @pytest.mark.parametrize(
        "valuation",
        [D(2024, 1, 1), pl.lit(D(2024, 1, 1)), pl.col("d").max(), pl.Series([D(2024, 1, 1)]),
         dt.datetime(2024, 1, 1, 18, 30)],
        ids=["date", "literal", "aggregate", "one-row-series", "datetime"],
    )
    def test_one_date_for_every_row(self, select, valuation):
        df = pl.DataFrame({"d": [D(2023, 1, 1), D(2022, 1, 1), D(2024, 1, 1)]})
        assert column(select(df, qv.yearfrac("d", valuation, basis=3))) == [1.0, 730 / 365, 0.0]
        assert column(select(df, qv.yearfrac(valuation, "d", basis=3))) == [-1.0, -730 / 365, 0.0]

    def test_one_date_against_a_list_column(self, select):
        df = pl.DataFrame({"l": [[D(2024, 1, 1), D(2025, 1, 1)], None, []]})
        assert column(select(df, qv.yearfrac(D(2023, 1, 1), "l", basis=3))) == [[1.0, 731 / 365], None, []]

    def test_one_list_value_against_a_date_column(self, select):
        df = pl.DataFrame({"d": [D(2023, 1, 1), D(2022, 1, 1)]})
        schedule = [D(2024, 1, 1), D(2025, 1, 1)]
        out = column(select(df, qv.yearfrac("d", pl.lit(schedule), basis=3)))
        assert out == [[1.0, 731 / 365], [730 / 365, 1096 / 365]]

    def test_the_plugin_itself_stops_at_the_shorter_column(self):
        df = pl.DataFrame({"d": [D(2023, 1, 1), D(2022, 1, 1)]})
        out = df.select(raw_yearfrac(pl.col("d"), pl.lit(D(2024, 1, 1)), basis=3))
        assert column(out) == [1.0]


class TestListLayouts:
    def test_list_and_date_either_side(self, select):
        df = pl.DataFrame(
            {
                "l": [[D(2023, 1, 31), None, D(2023, 3, 31)], None, [], [D(2024, 1, 1)]],
                "d": [D(2023, 3, 31), D(2023, 1, 1), D(2023, 1, 1), None],
            }
        )
        out = select(df, qv.yearfrac("l", "d").alias("fwd"), qv.yearfrac("d", "l").alias("back"))
        assert out.dtypes == [pl.List(pl.Float64)] * 2
        assert out["fwd"].to_list() == [[1 / 6, None, 0.0], None, [], [None]]
        assert out["back"].to_list() == [[-1 / 6, None, 0.0], None, [], [None]]

    def test_two_lists(self, select):
        df = pl.DataFrame(
            {
                "s": [[D(2023, 1, 1), D(2023, 1, 1), None], None, [D(2024, 1, 1)], []],
                "e": [[D(2023, 7, 1), D(2022, 1, 1), D(2023, 1, 1)], [D(2023, 1, 1)], None, []],
            }
        )
        assert column(select(df, qv.yearfrac("s", "e", basis=2))) == [[181 / 360, -1.0 * 365 / 360, None], None, None, []]

    def test_unequal_list_lengths(self, engine):
        df = pl.DataFrame(
            {
                "s": [[D(2023, 1, 1)], None, [D(2023, 1, 1)] * 3, [D(2023, 1, 1)]],
                "e": [[D(2024, 1, 1)], [D(2024, 1, 1)] * 2, [D(2024, 1, 1)] * 2, []],
            }
        )
        msg = "yearfrac: row 2: `start` has 3 elements but `end` has 2; give lists of equal length per row"
        with pytest.raises(pl.exceptions.ComputeError, match=msg):
            run_query(df, qv.yearfrac("s", "e"), engine="eager" if engine == "streaming" else engine)


def test_same_result_across_chunks_and_slices():
    rng = np.random.default_rng(3)
    n = 30
    days = rng.integers(-20_000, 30_000, size=n)
    df = pl.DataFrame(
        {
            "s": pl.Series(days, dtype=pl.Int32).cast(pl.Date).scatter([4, 9], None),
            "e": pl.Series(days[::-1].copy(), dtype=pl.Int32).cast(pl.Date),
        }
    ).with_columns(l=pl.concat_list("s", "e").list.head(pl.int_range(pl.len()) % 3))
    assert_same_across_layouts(
        df,
        *(qv.yearfrac("s", "e", basis=b).alias(f"b{b}") for b in range(5)),
        qv.yearfrac("l", "e", basis=1).alias("list"),
        qv.yearfrac("l", "l", basis=0).alias("lists"),
    )


class TestErrors:
    @pytest.mark.parametrize("basis", [-1, 5, 100])
    def test_invalid_basis_in_the_plugin(self, basis):
        df = pl.DataFrame({"d": [D(2024, 1, 1)]})
        msg = f"Invalid basis '{basis}'. Must be 0, 1, 2, 3, or 4"
        with pytest.raises(pl.exceptions.ComputeError, match=msg):
            df.select(raw_yearfrac(pl.col("d"), pl.col("d"), basis=basis))

    @pytest.mark.parametrize(("basis", "error"), [(5, ValueError), (-1, ValueError), (1.0, TypeError), (True, TypeError)])
    def test_invalid_basis_in_the_helper(self, basis, error):
        with pytest.raises(error, match="`basis` must be"):
            qv.yearfrac("a", "b", basis=basis)

    @pytest.mark.parametrize(
        ("start", "end", "shown"),
        [
            (pl.lit(1), pl.lit(D(2024, 1, 1)), "`start` is Int32"),
            (pl.lit(D(2024, 1, 1)), pl.lit("2024-01-01"), "`end` is String"),
            (pl.lit([1.0]), pl.lit(D(2024, 1, 1)), "`start` is List(Float64)"),
        ],
    )
    def test_unsupported_types(self, engine, start, end, shown):
        msg = f"yearfrac: {shown}, but it takes dates (Date or Datetime), or a List of them per row"
        with pytest.raises(pl.exceptions.ComputeError) as info:
            run_query(pl.DataFrame({"x": [1]}), qv.yearfrac(start, end), engine=engine)
        assert msg in str(info.value)

    def test_the_compute_export_checks_types_too(self):
        # The host asks the output-type rule first; a direct call is checked all the same.
        start = pa.array([1], type=pa.int64())
        end = pa.array([0], type=pa.timestamp("ms"))
        with pytest.raises(PluginError) as info:
            call_export("yearfrac", [start, end])
        assert str(info.value).startswith("yearfrac: `start` is Int64, but it takes dates")

    def test_fewer_than_two_inputs_panic(self):
        with pytest.raises(pl.exceptions.ComputeError, match="panicked"):
            pl.DataFrame({"d": [D(2024, 1, 1)]}).select(call_plugin("yearfrac", [pl.col("d")], {"basis": None}))

    def test_undecodable_kwargs(self):
        with pytest.raises(pl.exceptions.ComputeError, match="could not parse kwargs: '"):
            pl.DataFrame({"d": [D(2024, 1, 1)]}).select(raw_yearfrac(pl.col("d"), pl.col("d"), basis="act"))
