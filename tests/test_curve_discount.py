"""Curve.discount and Curve.forward: discount factors and forward rates of the five curve methods."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest
from helpers import assert_same_across_layouts
from polars.testing import assert_series_equal

import quorvane as qv
from quorvane._plugin import call_plugin

NAN = float("nan")
INF = float("inf")

SW_U, SW_ZETA, SW_UFR, SW_ALPHA = [1.0, 3.0, 10.0, 20.0], [0.3, -0.1, 0.05, 0.02], 0.0345, 0.12

CURVES = {
    "linear": qv.Curve.linear([1, 2], [0.01, 0.03]),
    "pchip": qv.Curve.pchip([1, 2], [0.01, 0.03], slopes=[0.0, 0.0]),
    "log_linear": qv.Curve.log_linear([1, 2], [0.97, 0.93]),
    "log_linear_forward": qv.Curve.log_linear([1, 2], [0.97, 0.93], extrapolation="forward"),
    "svensson": qv.Curve.svensson(0.03, -0.01, 0.02, 0.01, 2.0, 5.0),
    "smith_wilson": qv.Curve.smith_wilson(SW_U, SW_ZETA, SW_UFR, SW_ALPHA),
}
ALL = list(CURVES.values())
IDS = list(CURVES)


def discount(curve: qv.Curve, t: list | np.ndarray) -> list:
    return pl.DataFrame({"t": t}, schema={"t": pl.Float64}).select(curve.discount("t")).to_series().to_list()


def svensson_zero(t: np.ndarray, b0: float, b1: float, b2: float, b3: float, tau1: float, tau2: float) -> np.ndarray:
    """The continuously compounded Nelson-Siegel-Svensson zero rate."""
    x1, x2 = t / tau1, t / tau2
    g = (1 - np.exp(-x1)) / x1
    return b0 + b1 * g + b2 * (g - np.exp(-x1)) + b3 * ((1 - np.exp(-x2)) / x2 - np.exp(-x2))


def smith_wilson_price(t: np.ndarray, u: list, zeta: list, omega: float, alpha: float) -> np.ndarray:
    """exp(-omega t) + sum zeta_i W(t, u_i), the kernel in its min/max form."""
    t = np.asarray(t, dtype=float)[:, None]
    uu = np.asarray(u)[None, :]
    lo, hi = np.minimum(t, uu), np.maximum(t, uu)
    inner = alpha * lo - 0.5 * np.exp(-alpha * hi) * (np.exp(alpha * lo) - np.exp(-alpha * lo))
    return np.exp(-omega * t[:, 0]) + (np.exp(-omega * (t + uu)) * inner) @ np.asarray(zeta)


# --- discount factors on hand values and closed forms ---------------------------------------------


@pytest.mark.parametrize(
    ("curve", "times", "expected"),
    [
        pytest.param(
            CURVES["linear"],
            [1.0, 1.5, 2.0, 0.5, 4.0],
            [1 / 1.01, 1.02**-1.5, 1.03**-2, 1.01**-0.5, 1.03**-4],
            id="linear",
        ),
        pytest.param(CURVES["pchip"], [1.5, 3.0], [1.02**-1.5, 1.03**-3], id="pchip"),
        pytest.param(
            CURVES["log_linear"],
            # knots as given, geometric between them, the first zero rate before, the last after
            [1.0, 2.0, 1.5, 0.5, 3.0],
            [0.97, 0.93, math.sqrt(0.97 * 0.93), math.sqrt(0.97), 0.93**1.5],
            id="log-linear",
        ),
        pytest.param(
            CURVES["log_linear_forward"], [3.0, 4.0], [0.93**2 / 0.97, 0.93**3 / 0.97**2], id="log-linear-forward"
        ),
        pytest.param(
            qv.Curve.log_linear([0.0, 1.0, 2.0], [1.0, 0.97, 0.93]),
            [0.5, 1.0],
            [math.sqrt(0.97), 0.97],
            id="log-linear-knot-at-zero",
        ),
        pytest.param(
            qv.Curve.smith_wilson([], [], ufr=0.04, alpha=0.1),
            [1.0, 2.5, 50.0],
            [1.04**-1, 1.04**-2.5, 1.04**-50],
            id="smith-wilson-no-instruments",
        ),
    ],
)
def test_discount_hand_values(curve, times, expected):
    assert discount(curve, times) == pytest.approx(expected, rel=1e-13)


def test_svensson_discount_is_the_continuous_zero_rate():
    params = (0.04, -0.02, 0.015, -0.01, 1.7, 8.0)
    t = np.array([0.01, 0.5, 1.0, 3.3, 10.0, 30.0, 100.0])
    got = discount(qv.Curve.svensson(*params), t)
    # (1 + r)^-t with r = exp(z) - 1 is exp(-z t)
    np.testing.assert_allclose(got, np.exp(-svensson_zero(t, *params) * t), rtol=1e-12)


@pytest.mark.parametrize(
    ("u", "zeta", "ufr", "alpha"),
    [
        pytest.param(SW_U, SW_ZETA, SW_UFR, SW_ALPHA, id="ascending-dates"),
        pytest.param([10.0, 1.0, 20.0, 3.0], [0.05, 0.3, 0.02, -0.1], 0.042, 0.5, id="dates-in-any-order"),
        pytest.param([0.5], [-0.7], -0.01, 0.05, id="one-date-negative-ufr"),
    ],
)
def test_smith_wilson_discount_is_its_price_function(u, zeta, ufr, alpha):
    t = np.array([1e-9, 0.01, 0.5, 1.0, 2.0, 3.0, 7.5, 10.0, 20.0, 45.0, 120.0, 300.0])
    got = discount(qv.Curve.smith_wilson(u, zeta, ufr, alpha), t)
    np.testing.assert_allclose(got, smith_wilson_price(t, u, zeta, math.log1p(ufr), alpha), rtol=1e-13)


MATURITIES = [1, 2, 3, 4, 5, 7, 10, 12, 15, 20]
ZERO_RATES = [0.0321, 0.0301, 0.0289, 0.0283, 0.0281, 0.0283, 0.0290, 0.0295, 0.0300, 0.0303]


@pytest.mark.parametrize("alpha", [0.1, 0.2])
def test_smith_wilson_fit_discount_reprices_zero_coupon_bonds(alpha):
    curve = qv.Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, ufr=0.0345, alpha=alpha)
    prices = [(1 + r) ** -m for m, r in zip(MATURITIES, ZERO_RATES)]
    assert discount(curve, [float(m) for m in MATURITIES]) == pytest.approx(prices, rel=0, abs=1e-13)


def test_smith_wilson_fit_discount_reprices_par_swaps():
    swap_rates = [0.030, 0.031, 0.032, 0.033, 0.0335, 0.034]
    maturities = [1, 2, 3, 5, 10, 20]
    curve = qv.Curve.smith_wilson_fit(maturities, swap_rates, ufr=0.036, alpha=0.15, instrument="swap")
    df = discount(curve, np.arange(1.0, 21.0))
    for m, c in zip(maturities, swap_rates):
        assert c * sum(df[:m]) + df[m - 1] == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("curve", [CURVES["log_linear"], CURVES["smith_wilson"]], ids=["log_linear", "smith_wilson"])
def test_rate_of_the_discount_factor_methods_is_consistent(curve):
    # these methods define the rate through the discount factor: (1 + rate)^-t gives it back
    t = np.array([0.3, 1.0, 1.7, 2.0, 9.0])
    rate = pl.DataFrame({"t": t}).select(curve.rate("t")).to_series().to_numpy()
    np.testing.assert_allclose(discount(curve, t), (1 + rate) ** -t, rtol=1e-13)


# --- time 0, negative, null and non-finite times ------------------------------------------------


@pytest.mark.parametrize("curve", ALL, ids=IDS)
def test_time_zero_is_exactly_one_and_negative_times_are_null(select, curve):
    df = pl.DataFrame({"t": [0.0, -0.0, -1e-300, -2.0, -INF, None, NAN, INF, 1.5]}, schema={"t": pl.Float64})
    got = select(df, curve.discount("t")).to_series().to_list()
    assert got[:2] == [1.0, 1.0]
    assert got[2:6] == [None] * 4
    assert math.isnan(got[6]) and math.isnan(got[7])
    assert 0.0 < got[8] < 1.0


def test_fitted_smith_wilson_is_exactly_one_at_zero():
    # its price function only comes within rounding of 1 at t = 0
    curve = qv.Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, ufr=0.0345, alpha=0.1)
    assert discount(curve, [0.0, 0.0]) == [1.0, 1.0]


@pytest.mark.parametrize("dtype", [pl.Int64, pl.Int8, pl.UInt16, pl.Float32])
def test_numeric_times_are_cast(dtype):
    got = pl.DataFrame({"t": [0, 2, None]}, schema={"t": dtype}).select(CURVES["linear"].discount("t")).to_series()
    assert got.dtype == pl.Float64 and got.name == "t"
    assert got[0] == 1.0 and got[1] == pytest.approx(1.03**-2, rel=1e-15) and got[2] is None


def test_list_times(select):
    curve = CURVES["log_linear"]
    df = pl.DataFrame({"t": [[0.0, 1.0, 2.0], [], None, [None, -1.0, 1.5]]}, schema={"t": pl.List(pl.Float64)})
    got = select(df, curve.discount("t")).to_series()
    assert got.dtype == pl.List(pl.Float64) and got.name == "t"
    rows = got.to_list()
    assert rows[0] == pytest.approx([1.0, 0.97, 0.93], rel=1e-15) and rows[0][0] == 1.0
    assert rows[1] == [] and rows[2] is None
    assert rows[3][:2] == [None, None] and rows[3][2] == pytest.approx(math.sqrt(0.97 * 0.93), rel=1e-15)


@pytest.mark.parametrize("curve", ALL, ids=IDS)
def test_list_and_plain_times_agree_across_layouts(curve):
    rng = np.random.default_rng(7)
    t = np.round(rng.uniform(-1.0, 40.0, 240), 3)
    t[::17] = 0.0
    lists = pl.DataFrame({"t": pl.Series(t).reshape((20, 12)).cast(pl.List(pl.Float64))})
    plain = pl.DataFrame({"t": t})
    exploded = lists.select(curve.discount("t")).to_series().explode()
    assert_series_equal(exploded, plain.select(curve.discount("t")).to_series(), check_names=False)
    assert_same_across_layouts(lists, curve.discount("t"))
    assert_same_across_layouts(plain, curve.discount("t"))


def test_operands_may_be_names_expressions_or_values():
    curve = CURVES["svensson"]
    df = pl.DataFrame({"t": [2.5]})
    by_name = df.select(curve.discount("t")).item()
    assert df.select(curve.discount(pl.col("t"))).item() == by_name
    assert pl.select(curve.discount(2.5)).item() == by_name
    assert pl.select(curve.discount(pl.lit([0.0, 2.5]))).item().to_list() == [1.0, by_name]


def test_rate_is_curve_eval():
    curve = CURVES["pchip"]
    df = pl.DataFrame({"t": [[0.5, 1.25, 1.5, 7.0]]})
    assert_series_equal(df.select(curve.rate("t")).to_series(), df.select(qv.curve_eval("t", curve)).to_series())


def test_an_unsound_record_fails_only_when_a_time_needs_it():
    record = {"method": "no_such_curve"}
    df = pl.DataFrame({"t": [0.0, -1.0, None, NAN]}, schema={"t": pl.Float64})
    got = df.select(call_plugin("curve_discount", [pl.col("t")], record)).to_series().to_list()
    assert got[:3] == [1.0, None, None] and math.isnan(got[3])
    with pytest.raises(pl.exceptions.ComputeError, match="unknown method 'no_such_curve'"):
        pl.DataFrame({"t": [1.0]}).select(call_plugin("curve_discount", [pl.col("t")], record))


# --- forward rates --------------------------------------------------------------------------------


def forward(curve: qv.Curve, start, end) -> list:
    df = pl.DataFrame({"s": start, "e": end}, schema={"s": pl.Float64, "e": pl.Float64})
    return df.select(curve.forward("s", "e")).to_series().to_list()


@pytest.mark.parametrize(
    ("curve", "start", "end", "expected"),
    [
        pytest.param(
            CURVES["log_linear"],
            [1.0, 0.0, 0.0],
            [2.0, 1.0, 2.0],
            [0.97 / 0.93 - 1, 1 / 0.97 - 1, 0.93**-0.5 - 1],
            id="log-linear",
        ),
        pytest.param(
            qv.Curve.linear([1, 5], [0.03, 0.03]), [0.0, 2.5, 7.0], [3.0, 0.5, 7.25], [0.03] * 3, id="flat-curve"
        ),
        # 1.03^-2 / 1.01^-1 over one year
        pytest.param(CURVES["linear"], [1.0], [2.0], [1.03**2 / 1.01 - 1], id="linear"),
        pytest.param(
            qv.Curve.smith_wilson([], [], ufr=0.04, alpha=0.1),
            [0.0, 10.0],
            [1.0, 60.0],
            [0.04, 0.04],
            id="smith-wilson-ufr",
        ),
    ],
)
def test_forward_hand_values(curve, start, end, expected):
    assert forward(curve, start, end) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("curve", ALL, ids=IDS)
def test_forward_is_the_discount_factor_ratio(curve):
    rng = np.random.default_rng(11)
    start = np.round(rng.uniform(0.0, 30.0, 200), 2)
    end = start + np.round(rng.uniform(0.01, 10.0, 200), 2)
    start[:5] = 0.0
    ds, de = np.array(discount(curve, start)), np.array(discount(curve, end))
    expected = (ds / de) ** (1.0 / (end - start)) - 1.0
    np.testing.assert_allclose(forward(curve, start, end), expected, rtol=1e-13)
    # swapped times: the same forward rate
    np.testing.assert_allclose(forward(curve, end, start), expected, rtol=1e-12)


def test_smith_wilson_forward_converges_to_the_ufr():
    ufr = 0.0345
    curve = qv.Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, ufr=ufr, alpha=0.15)
    gaps = [abs(f - ufr) for f in forward(curve, [20.0, 60.0, 150.0], [21.0, 61.0, 151.0])]
    assert gaps[0] > gaps[1] > gaps[2] and gaps[2] < 1e-6


@pytest.mark.parametrize(
    ("start", "end", "expected"),
    [
        pytest.param([-1.0, 0.0, 1.0], [1.0, -0.5, 2.0], [None, None, "finite"], id="negative-no-null-inputs"),
        pytest.param([None, 1.0, NAN], [1.0, None, 2.0], [None, None, "nan"], id="null-and-nan"),
    ],
)
def test_forward_negative_or_null_times_are_null(select, start, end, expected):
    df = pl.DataFrame({"s": start, "e": end}, schema={"s": pl.Float64, "e": pl.Float64})
    got = select(df, CURVES["svensson"].forward("s", "e")).to_series().to_list()
    assert got[:2] == expected[:2]
    assert math.isfinite(got[2]) if expected[2] == "finite" else math.isnan(got[2])


@pytest.mark.parametrize(
    ("start", "end", "shown"),
    [
        pytest.param(2.0, 2.0, "both 2.0", id="plain"),
        pytest.param(pl.lit([1.0, 0.0]), 0.0, "both 0.0", id="list-beside-plain"),
        pytest.param(-1.0, -1.0, "both -1.0", id="negative"),
    ],
)
def test_forward_with_start_equal_to_end_is_an_error(start, end, shown):
    with pytest.raises(pl.exceptions.ComputeError, match=f"start and end are {shown}; .*end time other than the start"):
        pl.select(CURVES["linear"].forward(start, end))


def test_forward_mixes_list_and_plain_operands(select):
    curve = CURVES["log_linear"]
    df = pl.DataFrame(
        {"t": [[0.0, 1.0, -2.0, None], [1.5], None], "s": [0.0, None, 1.0]},
        schema={"t": pl.List(pl.Float64), "s": pl.Float64},
    )
    # each list element against its row's start; a null start nulls the row's elements
    got = select(df, curve.forward("s", pl.col("t").list.eval(pl.element() + 1.0)).alias("f")).to_series()
    assert got.dtype == pl.List(pl.Float64)
    rows = got.to_list()
    assert rows[0][:2] == pytest.approx([1 / 0.97 - 1, 0.93**-0.5 - 1], rel=1e-14)
    assert rows[0][2:] == [None, None]
    assert rows[1] == [None] and rows[2] is None
    # a plain value stands for every row
    rows = select(df, curve.forward(0.5, "t").alias("f")).to_series().to_list()
    assert rows[0][:2] == pytest.approx([1 / 0.97 - 1, 1 / 0.97 - 1], rel=1e-14)
    assert rows[0][2:] == [None, None]
    assert rows[1] == pytest.approx([0.93**-0.5 - 1], rel=1e-14) and rows[2] is None


def test_forward_result_shapes():
    curve = CURVES["linear"]
    df = pl.DataFrame({"s": [0.5, 1.0], "e": [[1.0, 2.0], [3.0]]})
    assert df.select(curve.forward("s", 2.0)).to_series().dtype == pl.Float64
    assert df.select(curve.forward("s", "e")).to_series().dtype == pl.List(pl.Float64)
    assert pl.select(curve.forward(0.0, 1.0)).item() == pytest.approx(0.01, rel=1e-14)
