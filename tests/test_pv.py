"""quorvane.pv: spreadsheet present value over plain and List columns."""

from __future__ import annotations

import datetime as dt
import math

import numpy as np
import numpy_financial as npf
import polars as pl
import pytest
from helpers import assert_same_across_layouts, run_query

import quorvane as qv
from quorvane._plugin import call_plugin


def raw_pv(*args: pl.Expr, **kwargs: object) -> pl.Expr:
    """The plugin call itself, without the helper's operand handling."""
    return call_plugin("pv", list(args), {"fv": None, **kwargs})


def column(df: pl.DataFrame) -> list:
    return df.to_series().to_list()


# rate, nper, pmt, fv, typ, expected
SPREADSHEET_CASES = [
    pytest.param(0.05, 10, 100, None, None, -772.1734929184817, id="end-of-period"),
    pytest.param(0.05, 10, 100, None, 1, -810.7821675644058, id="beginning-of-period"),
    pytest.param(0.05, 10, 100, None, 0, -772.1734929184817, id="typ-0-is-end"),
    pytest.param(0.05, 10, -100, None, None, 772.1734929184817, id="money-received-is-positive"),
    pytest.param(0.05, 10, 0, 1000, None, -613.9132535407591, id="future-value-only"),
    pytest.param(-0.05, 10, 100, 50, None, -1423.874268735942, id="negative-rate"),
    pytest.param(0.0, 10, 100, 1000, None, -2000.0, id="zero-rate"),
    pytest.param(0.0, 10, 100, 1000, 1, -2000.0, id="zero-rate-timing-plays-no-part"),
    pytest.param(1e-13, 10, 100, 1000, None, -2000.0, id="tiny-rate-counts-as-zero"),
    pytest.param(-1e-13, 10, 100, None, 1, -1000.0, id="tiny-negative-rate-counts-as-zero"),
    pytest.param(0.05, 0, 100, 1000, None, -1000.0, id="no-periods"),
]


@pytest.mark.parametrize(("rate", "nper", "pmt", "fv", "typ", "expected"), SPREADSHEET_CASES)
def test_spreadsheet_values(select, rate, nper, pmt, fv, typ, expected):
    df = pl.DataFrame({"rate": [rate], "nper": [nper], "pmt": [pmt]})
    out = select(df, qv.pv("rate", "nper", "pmt", fv=fv, typ=typ))
    assert out.schema == pl.Schema({"rate": pl.Float64})
    assert column(out)[0] == pytest.approx(expected, rel=1e-14)


def test_any_nonzero_typ_means_beginning():
    df = pl.DataFrame({"r": [0.05]})
    ends = df.select(raw_pv(pl.col("r"), pl.lit(10.0), pl.lit(100.0), typ=0))
    begins = [df.select(raw_pv(pl.col("r"), pl.lit(10.0), pl.lit(100.0), typ=t)) for t in (1, -3, 7)]
    assert {column(b)[0] for b in begins} == {column(ends)[0] * 1.05}


def test_nan_rate_flows_through():
    out = pl.DataFrame({"r": [math.nan]}).select(qv.pv("r", 10, 100))
    assert math.isnan(column(out)[0])


@pytest.mark.parametrize(("fv", "typ"), [(None, None), (0.0, 1), (1234.5, 0), (-500.0, 1)])
def test_agrees_with_numpy_financial(fv, typ):
    rng = np.random.default_rng(20240229)
    n = 2000
    rate = rng.uniform(-0.9, 1.0, n)
    rate[:50] = 0.0
    nper = rng.uniform(0.0, 120.0, n)
    nper[50:100] = np.round(nper[50:100])
    # Payments share the future value's sign so the two terms do not cancel,
    # which would leave only rounding noise to compare.
    pmt = rng.uniform(0.0, 5000.0, n) * (-1.0 if (fv or 0.0) < 0 else 1.0)
    df = pl.DataFrame({"rate": rate, "nper": nper, "pmt": pmt})
    got = df.select(qv.pv("rate", "nper", "pmt", fv=fv, typ=typ)).to_series().to_numpy()
    with np.errstate(invalid="ignore"):  # its zero-rate branch divides 0 by 0 before choosing
        want = npf.pv(rate, nper, pmt, fv or 0.0, when=typ or 0)
    both_infinite = ~np.isfinite(got) & ~np.isfinite(want)
    close = np.abs(got - want) <= 1e-12 * np.abs(want)
    assert np.all(close | both_infinite), np.flatnonzero(~(close | both_infinite))[:10]


def test_integer_and_other_numeric_columns_are_cast(select):
    df = pl.DataFrame(
        {"r": pl.Series([0.05], dtype=pl.Float32), "n": pl.Series([10], dtype=pl.UInt8), "p": [100]}
    )
    out = select(df, qv.pv("r", "n", "p"))
    assert column(out)[0] == pytest.approx(npf.pv(float(np.float32(0.05)), 10, 100), rel=1e-12)


def test_nulls_give_null_rows(select):
    df = pl.DataFrame({"r": [0.05, None, 0.05, 0.05], "n": [10, 10, None, 10], "p": [100, 100, 100, None]})
    out = column(select(df, qv.pv("r", "n", "p")))
    assert out[0] == pytest.approx(-772.1734929184817)
    assert out[1:] == [None, None, None]


class TestBroadcasting:
    def test_plain_values_stand_for_every_row(self, select):
        df = pl.DataFrame({"n": [1.0, 2.0, 3.0, 4.0, 5.0]})
        out = column(select(df, qv.pv(0.05, "n", 100)))
        assert out == pytest.approx([npf.pv(0.05, n, 100) for n in range(1, 6)], rel=1e-14)

    @pytest.mark.parametrize(
        "one_row",
        [pl.lit(0.05), pl.col("rate").first(), pl.Series([0.05])],
        ids=["literal", "aggregate", "one-row-series"],
    )
    def test_one_row_operands(self, select, one_row):
        df = pl.DataFrame({"rate": [0.05, 0.1, 0.2], "n": [10.0, 20.0, 30.0]})
        out = column(select(df, qv.pv(one_row, "n", 100).alias("pv")))
        assert out == pytest.approx([npf.pv(0.05, n, 100) for n in (10, 20, 30)], rel=1e-14)

    def test_unequal_plain_columns_panic(self):
        df = pl.DataFrame({"a": [0.1, 0.2, 0.3, 0.4, 0.5]})
        with pytest.raises(pl.exceptions.ComputeError, match="panicked"):
            df.select(raw_pv(pl.col("a"), pl.col("a").head(3), pl.lit(100.0)))

    def test_empty_frame_with_plain_values(self, select):
        df = pl.DataFrame({"rate": pl.Series([], dtype=pl.Float64)})
        out = select(df, qv.pv("rate", 10, 100))
        assert out.shape == (0, 1)
        assert out.dtypes == [pl.Float64]

    def test_empty_column_against_one_row_columns_in_the_plugin(self):
        out = pl.DataFrame({"a": [0.1]}).select(raw_pv(pl.col("a").head(0), pl.lit(10.0), pl.lit(100.0)))
        assert out.height == 0


def npf_row(rates, npers, pmts, fv=0.0, when=0):
    """Expected elements of one row by numpy-financial, None where an input is None."""
    out = []
    for r, n, p in zip(rates, npers, pmts):
        out.append(None if None in (r, n, p) else float(npf.pv(r, n, p, fv, when=when)))
    return out


class TestListLayouts:
    RATES = [[0.01, 0.02, 0.03], [0.05], [], None]
    NPER = [[1.0, 2.0, 3.0], [10.0], [], [4.0]]

    @pytest.mark.parametrize("position", [0, 1, 2], ids=["rate", "nper", "pmt"])
    def test_one_list_in_each_position(self, select, position):
        lists = [[0.02, 0.04], [12.0], [], None]
        plain = {"rate": 0.03, "nper": 7.0, "pmt": 250.0}
        name = list(plain)[position]
        df = pl.DataFrame({name: lists}, schema={name: pl.List(pl.Float64)})
        args = [name if k == name else v for k, v in plain.items()]
        out = select(df, qv.pv(*args, fv=100.0, typ=1))
        assert out.dtypes == [pl.List(pl.Float64)]
        expected = []
        for row in lists:
            if row is None:
                expected.append(None)
                continue
            vals = [[plain["rate"]] * len(row), [plain["nper"]] * len(row), [plain["pmt"]] * len(row)]
            vals[position] = row
            expected.append(npf_row(*vals, fv=100.0, when=1))
        got = column(out)
        assert got[3] is None
        for g, e in zip(got[:3], expected[:3]):
            assert g == pytest.approx(e, rel=1e-12)

    @pytest.mark.parametrize(
        ("data", "operands", "row", "message"),
        [
            # the longer list used to be cut to the shorter
            (
                {"r": [[0.01, 0.02, 0.03], [0.05, 0.06]], "p": [[10.0, 20.0, 30.0], [1.0]]},
                ("r", 5, "p", None),
                1,
                "`rate` has 2 elements but `pmt` has 1; give lists of equal length per row",
            ),
            (
                {"r": [[0.01, 0.02], None], "n": [[3.0, 4.0, 5.0], [1.0]], "p": [[9.0, 8.0], [1.0]]},
                ("r", "n", "p", None),
                0,
                "`rate` has 2 elements but `nper` has 3",
            ),
            # the first List operand is compared with each of the others
            (
                {"n": [[3.0, 4.0]], "p": [[9.0, 8.0]], "f": [[1.0, 2.0, 3.0]]},
                (0.1, "n", "p", "f"),
                0,
                "`nper` has 2 elements but `fv` has 3",
            ),
        ],
    )
    def test_lists_of_unequal_length_fail(self, engine, data, operands, row, message):
        rate, nper, pmt, fv = operands
        with pytest.raises(pl.exceptions.ComputeError, match=message) as err:
            run_query(pl.DataFrame(data), qv.pv(rate, nper, pmt, fv=fv), engine=engine)
        if engine != "streaming":  # streaming counts rows per slice
            assert f"pv: row {row}: {message}" in str(err.value)

    def test_a_null_row_is_not_compared(self, select):
        df = pl.DataFrame({"r": [[0.01, 0.02], None], "n": [[3.0, 4.0], [1.0, 2.0, 3.0]], "p": [[9.0, 8.0], [1.0]]})
        got = column(select(df, qv.pv("r", "n", "p")))
        assert got[0] == pytest.approx(npf_row([0.01, 0.02], [3.0, 4.0], [9.0, 8.0]), rel=1e-12)
        assert got[1] is None

    def test_null_plain_value_one_list_nulls_elements_two_lists_null_the_row(self, select):
        df = pl.DataFrame(
            {"r": [[0.01, 0.02], [0.03]], "n": [None, 5.0], "p": [[1.0, 2.0], [3.0]]},
            schema={"r": pl.List(pl.Float64), "n": pl.Float64, "p": pl.List(pl.Float64)},
        )
        one_list = column(select(df, qv.pv("r", "n", 100.0)))
        assert one_list[0] == [None, None]
        two_lists = column(select(df, qv.pv("r", "n", "p")))
        assert two_lists[0] is None
        assert two_lists[1] == pytest.approx(npf_row([0.03], [5.0], [3.0]), rel=1e-12)

    def test_null_elements_give_null_elements(self, select):
        df = pl.DataFrame({"r": [[0.01, None, 0.03]], "p": [[None, 2.0, 3.0]]})
        got = column(select(df, qv.pv("r", 4, "p")))
        assert got[0][:2] == [None, None]
        assert got[0][2] == pytest.approx(npf.pv(0.03, 4, 3.0), rel=1e-12)

    def test_integer_lists_are_cast(self, select):
        df = pl.DataFrame({"n": [[1, 2, 3]]}, schema={"n": pl.List(pl.Int64)})
        got = column(select(df, qv.pv(0.05, "n", 100)))
        assert got[0] == pytest.approx(npf_row([0.05] * 3, [1, 2, 3], [100] * 3), rel=1e-12)

    def test_one_list_value_stands_for_every_row(self, select):
        df = pl.DataFrame({"rate": [0.01, 0.02, 0.03]})
        got = column(select(df, qv.pv("rate", [1.0, 2.0], 100.0)))
        assert got == [pytest.approx(npf_row([r, r], [1.0, 2.0], [100.0] * 2), rel=1e-12) for r in (0.01, 0.02, 0.03)]


def test_same_result_across_chunks_and_slices():
    rng = np.random.default_rng(7)
    n = 30
    df = pl.DataFrame(
        {
            "r": pl.Series(rng.uniform(0, 0.1, n)).scatter([3, 17], None),
            "n": rng.integers(1, 40, n),
            "lists": [[float(x) for x in rng.uniform(0, 0.1, i % 4)] if i % 7 else None for i in range(n)],
        }
    )
    assert_same_across_layouts(
        df,
        qv.pv("r", "n", 100.0, fv=10.0).alias("plain"),
        qv.pv("lists", "n", "r").alias("lists"),
    )


class TestErrors:
    def test_fewer_than_three_inputs_panic(self):
        with pytest.raises(pl.exceptions.ComputeError, match="panicked"):
            pl.DataFrame({"a": [0.1]}).select(raw_pv(pl.col("a"), pl.col("a")))

    @pytest.mark.parametrize(
        ("column", "operands", "message"),
        [
            ({"x": 1.0}, ("r", "s", 100), r"pv: `nper` is Struct\(\{'x': Float64\}\), but it takes numbers"),
            # text is refused, not parsed (it gave -772.17), nor turned into null
            ("0.05", ("s", 10, 100), r"pv: `rate` is String, .*text is not read as numbers"),
            ("x", ("s", 10, 100), r"pv: `rate` is String"),
            (dt.date(2024, 1, 1), ("r", 10, "s"), r"pv: `pmt` is Date"),
        ],
    )
    def test_operands_that_are_no_numbers(self, engine, column, operands, message):
        df = pl.DataFrame({"r": [0.05], "s": [column]})
        with pytest.raises(pl.exceptions.ComputeError, match=message):
            run_query(df, qv.pv(*operands), engine=engine)

    def test_undecodable_kwargs(self):
        with pytest.raises(pl.exceptions.ComputeError, match="could not parse kwargs: '"):
            pl.DataFrame({"a": [0.1]}).select(raw_pv(pl.col("a"), pl.col("a"), pl.col("a"), typ="start"))

    @pytest.mark.parametrize(
        ("kwargs", "match"),
        [
            ({"fv": True}, "a column name or an expression, got bool"),
            ({"fv": [1000.0]}, "a column name or an expression, got list"),
            ({"typ": 1.0}, "`typ` must be 0"),
            ({"typ": "begin"}, "`typ` must be 0"),
        ],
    )
    def test_helper_rejects_bad_options(self, kwargs, match):
        with pytest.raises(TypeError, match=match):
            qv.pv("r", "n", "p", **kwargs)
