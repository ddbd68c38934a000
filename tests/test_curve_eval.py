"""curve_eval: the five curve methods, null rules, errors, and the Curve API."""

from __future__ import annotations

import math
from decimal import Decimal

import numpy as np
import polars as pl
import pytest
from helpers import assert_same_across_layouts
from polars.testing import assert_frame_equal, assert_series_equal
from scipy.interpolate import CubicHermiteSpline, PchipInterpolator

import quorvane as qv
from quorvane._plugin import call_plugin

NAN = float("nan")
INF = float("inf")
LN97, LN93 = math.log(0.97), math.log(0.93)

LINEAR = {"method": "linear", "xs": [1, 2], "ys": [0.01, 0.03]}
PCHIP = {"method": "pchip", "xs": [1.0, 2.0], "ys": [0.01, 0.03], "slopes": [0.0, 0.0]}
LOG_LINEAR = {"method": "log_linear", "xs": [1.0, 2.0], "ys": [LN97, LN93]}
SVENSSON = {"method": "svensson", "b0": 0.03, "b1": -0.01, "b2": 0.02, "b3": 0.01, "tau1": 2, "tau2": 5}
SMITH_WILSON = {"method": "smith_wilson", "u": [1.0], "zeta": [0.5], "omega": math.log(1.04), "alpha": 0.1}


def raw(times: pl.Expr | str, kwargs: dict | list) -> pl.Expr:
    """The plugin with a hand-written record (no Curve checks in between)."""
    return call_plugin("curve_eval", [pl.col(times) if isinstance(times, str) else times], kwargs)


def values(df: pl.DataFrame) -> list:
    return df.to_series().to_list()


def assert_close(got: list, expected: list, rel: float = 1e-12) -> None:
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None or (isinstance(e, float) and math.isnan(e)):
            assert g is e or (g is not None and math.isnan(g) and e is not None), (got, expected)
        else:
            assert g == pytest.approx(e, rel=rel, abs=1e-15), (got, expected)


# --- the methods on known values -------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "times", "expected"),
    [
        pytest.param(LINEAR, [0.5, 1.5, 5.0, 1.0, 2.0], [0.01, 0.02, 0.03, 0.01, 0.03], id="linear"),
        pytest.param(
            {**LINEAR, "extrapolation": "flat"}, [-3.0, 9.0], [0.01, 0.03], id="linear-explicit-flat"
        ),
        pytest.param(PCHIP, [0.0, 1.5, 3.0], [0.01, 0.02, 0.03], id="pchip-midpoint"),
        pytest.param(
            {"method": "pchip", "xs": [0, 1], "ys": [0, 0], "slopes": [1, 1]},
            [0.5, 0.25],
            # h10 + h11 at s: (s^3 - 2s^2 + s) + (s^3 - s^2)
            [0.0, 0.25**3 - 2 * 0.25**2 + 0.25 + 0.25**3 - 0.25**2],
            id="pchip-slopes-only",
        ),
        pytest.param(LOG_LINEAR, [1.5], [0.0349398407062], id="log-linear-inside"),
        pytest.param(LOG_LINEAR, [3.0], [0.0369516947304], id="log-linear-flat"),
        pytest.param(
            {**LOG_LINEAR, "extrapolation": "forward"}, [3.0], [0.0389674596646], id="log-linear-forward"
        ),
        pytest.param(LOG_LINEAR, [0.5, 1.0], [1 / 0.97 - 1, 1 / 0.97 - 1], id="log-linear-before-first"),
        pytest.param(
            {"method": "log_linear", "xs": [1.0], "ys": [math.log(0.95)], "extrapolation": "forward"},
            [0.25, 1.0, 7.0],
            [1 / 0.95 - 1] * 3,
            id="log-linear-one-knot",
        ),
        pytest.param(SVENSSON, [1.0], [0.0269722687868], id="svensson"),
        pytest.param(SVENSSON, [0.0], [math.exp(0.03 - 0.01) - 1], id="svensson-at-zero"),
        pytest.param(SMITH_WILSON, [2.0], [0.0355313665493], id="smith-wilson"),
        pytest.param(
            {**SMITH_WILSON, "u": [], "zeta": []},
            [0.5, 3.0, 40.0],
            [0.04] * 3,
            id="smith-wilson-no-instruments",
        ),
    ],
)
def test_known_values(select, kwargs, times, expected):
    df = pl.DataFrame({"t": times}, schema={"t": pl.Float64})
    assert_close(values(select(df, raw("t", kwargs))), expected, rel=1e-11)


@pytest.mark.parametrize(
    "kwargs", [LINEAR, PCHIP, LOG_LINEAR, SVENSSON, SMITH_WILSON], ids=lambda k: k["method"]
)
def test_null_nan_and_infinite_times(select, kwargs):
    df = pl.DataFrame({"t": [None, NAN, INF, -INF, 1.5]}, schema={"t": pl.Float64})
    got = values(select(df, raw("t", kwargs)))
    assert got[0] is None
    assert all(math.isnan(v) for v in got[1:4])
    assert math.isfinite(got[4])


@pytest.mark.parametrize("method", ["log_linear", "smith_wilson"])
def test_non_positive_times_give_nan_before_any_check(select, method):
    df = pl.DataFrame({"t": [0.0, -1.0, None]})
    got = values(select(df, raw("t", {"method": method})))
    assert math.isnan(got[0]) and math.isnan(got[1]) and got[2] is None


def test_svensson_accepts_negative_times(select):
    df = pl.DataFrame({"t": [-1.0]})
    got = values(select(df, raw("t", SVENSSON)))
    assert got == [math.exp(0.03 - 0.01) - 1]  # x1 < 1e-8: G = 1, H = J = 0


@pytest.mark.parametrize("method", ["no_such_curve", "Linear", ""])
def test_times_that_need_no_curve_succeed_with_any_method(select, method):
    df = pl.DataFrame({"t": [None, NAN, INF]}, schema={"t": pl.Float64})
    got = values(select(df, raw("t", {"method": method})))
    assert got[0] is None and math.isnan(got[1]) and math.isnan(got[2])


# --- input types and shapes ------------------------------------------------------------


@pytest.mark.parametrize(
    ("series", "expected"),
    [
        (pl.Series("t", [1, 2, None], dtype=pl.Int32), [0.01, 0.03, None]),
        (pl.Series("t", [1, 2], dtype=pl.UInt8), [0.01, 0.03]),
        (pl.Series("t", [1.5], dtype=pl.Float32), [0.02]),
        pytest.param(
            pl.Series("t", [1.5, None], dtype=pl.Float16) if hasattr(pl, "Float16") else None,
            [0.02, None],
            marks=pytest.mark.skipif(not hasattr(pl, "Float16"), reason="Float16 arrived in Polars 1.36"),
        ),
        (pl.Series("t", [Decimal("1.50")], dtype=pl.Decimal(10, 2)), [0.02]),
        (pl.Series("t", [], dtype=pl.Float64), []),
        (pl.Series("t", [None, None], dtype=pl.Float64), [None, None]),
    ],
    ids=["int32", "uint8", "float32", "float16", "decimal", "empty", "all-null"],
)
def test_numeric_inputs_are_cast(select, series, expected):
    out = select(series.to_frame(), raw("t", LINEAR))
    assert out.schema == pl.Schema({"t": pl.Float64})
    assert_close(values(out), expected)


@pytest.mark.parametrize(
    ("series", "expected"),
    [
        (
            pl.Series("t", [[0.5, 1.5], None, [2.0, None, 1.5], []], dtype=pl.List(pl.Float64)),
            [[0.01, 0.02], None, [0.03, None, 0.02], []],
        ),
        (pl.Series("t", [[1, 2], None], dtype=pl.List(pl.Int64)), [[0.01, 0.03], None]),
        (pl.Series("t", [None, None], dtype=pl.List(pl.Float64)), [None, None]),
        (pl.Series("t", [], dtype=pl.List(pl.Float64)), []),
    ],
    ids=["nulls", "int-items", "all-null-rows", "no-rows"],
)
def test_list_inputs(select, series, expected):
    out = select(series.to_frame(), raw("t", LINEAR))
    assert out.schema == pl.Schema({"t": pl.List(pl.Float64)})
    got = values(out)
    assert [r is None for r in got] == [r is None for r in expected]
    for g, e in zip(got, expected):
        if e is not None:
            assert_close(g, e)


def test_the_type_decides_not_the_values(select):
    # Datetimes are no times in years, even when every row is null ...
    df = pl.DataFrame({"t": pl.Series([None], dtype=pl.List(pl.Datetime))})
    with pytest.raises(pl.exceptions.ComputeError, match=r"`times` is List\(Datetime\('μs'\)\)"):
        select(df, raw("t", LINEAR))
    # ... while a column of nothing but nulls is any type: null times give null.
    df = pl.DataFrame({"t": pl.Series([None], dtype=pl.List(pl.Null)), "u": [None]})
    assert values(select(df, raw("t", LINEAR))) == [None]
    assert values(select(df, raw("u", LINEAR).alias("t"))) == [None]


def test_length_one_literal_broadcasts(select):
    df = pl.DataFrame({"id": [1, 2, 3]})
    out = select(
        df,
        pl.col("id"),
        raw(pl.lit(1.5), LINEAR).alias("scalar"),
        raw(pl.lit([1.0, 2.0]), LINEAR).alias("list"),
    )
    assert_close(out["scalar"].to_list(), [0.02] * 3)
    assert out["list"].to_list() == [[0.01, 0.03]] * 3


@pytest.mark.parametrize(
    ("dtype", "expected"),
    [
        (pl.Float64, pl.Float64),
        (pl.Int16, pl.Float64),
        (pl.List(pl.Float64), pl.List(pl.Float64)),
        (pl.List(pl.Int32), pl.List(pl.Float64)),
    ],
)
def test_output_field_is_named_after_the_input(dtype, expected):
    lf = pl.LazyFrame(schema={"t": dtype})
    assert lf.select(raw("t", LINEAR)).collect_schema() == pl.Schema({"t": expected})


@pytest.mark.parametrize(
    "kwargs", [LINEAR, PCHIP, LOG_LINEAR, SVENSSON, SMITH_WILSON], ids=lambda k: k["method"]
)
def test_chunking_and_slicing_do_not_change_results(kwargs):
    rng = np.random.default_rng(7)
    t = rng.uniform(-1.0, 4.0, 40).tolist()
    t[3] = None
    df = pl.DataFrame({"t": t, "lists": [t[i : i + 3] if i % 5 else None for i in range(40)]})
    assert_same_across_layouts(df, raw("t", kwargs), raw("lists", kwargs))


# --- errors ----------------------------------------------------------------------------

LINEAR_LIKE = {"xs": [1.0, 2.0], "ys": [0.01, 0.02]}


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"method": "cubic"}, "curve_eval: unknown method 'cubic'"),
        ({"method": "linear", "ys": [0.01]}, "curve_eval linear: missing xs"),
        ({"method": "linear", "xs": [1.0]}, "curve_eval linear: missing ys"),
        (
            {"method": "linear", "xs": [], "ys": []},
            "curve_eval linear: xs must be non-empty and the same length as ys",
        ),
        (
            {"method": "linear", "xs": [1.0, 2.0], "ys": [0.01]},
            "curve_eval linear: xs must be non-empty and the same length as ys",
        ),
        (
            {"method": "linear", **LINEAR_LIKE, "extrapolation": "forward"},
            'curve_eval linear: extrapolation "forward" is not supported; '
            'only "flat" applies to rate-space knots',
        ),
        ({"method": "pchip", "ys": [0.0], "slopes": [0.0]}, "curve_eval pchip: missing xs"),
        ({"method": "pchip", "xs": [1.0], "slopes": [0.0]}, "curve_eval pchip: missing ys"),
        ({"method": "pchip", **LINEAR_LIKE}, "curve_eval pchip: missing slopes"),
        (
            {"method": "pchip", **LINEAR_LIKE, "slopes": [0.0]},
            "curve_eval pchip: xs, ys, slopes must be non-empty and equal length",
        ),
        (
            {"method": "pchip", "xs": [], "ys": [], "slopes": []},
            "curve_eval pchip: xs, ys, slopes must be non-empty and equal length",
        ),
        (
            {"method": "pchip", **LINEAR_LIKE, "slopes": [0.0, 0.0], "extrapolation": 'a"b'},
            r'curve_eval pchip: extrapolation "a\"b" is not supported; '
            'only "flat" applies to rate-space knots',
        ),
        ({"method": "log_linear", "ys": [0.0]}, "curve_eval log_linear: missing xs"),
        ({"method": "log_linear", "xs": [1.0]}, "curve_eval log_linear: missing ys"),
        (
            {"method": "log_linear", "xs": [1.0], "ys": []},
            "curve_eval log_linear: xs must be non-empty and the same length as ys",
        ),
        (
            {"method": "log_linear", **LINEAR_LIKE, "extrapolation": "Flat"},
            'curve_eval log_linear: unknown extrapolation "Flat"; expected "flat" or "forward"',
        ),
        *[
            (
                {k: v for k, v in SVENSSON.items() if k != key},
                f"curve_eval svensson: missing {key}",
            )
            for key in ["b0", "b1", "b2", "b3", "tau1", "tau2"]
        ],
        ({"method": "svensson"}, "curve_eval svensson: missing b0"),
        *[
            (
                {k: v for k, v in SMITH_WILSON.items() if k != key},
                f"curve_eval smith_wilson: missing {key}",
            )
            for key in ["u", "zeta", "omega", "alpha"]
        ],
        ({"method": "smith_wilson"}, "curve_eval smith_wilson: missing u"),
        (
            {**SMITH_WILSON, "zeta": [0.5, 0.1]},
            "curve_eval smith_wilson: u and zeta length differ",
        ),
    ],
)
def test_error_messages(select, kwargs, message):
    df = pl.DataFrame({"t": [None, 1.5]})
    with pytest.raises(pl.exceptions.ComputeError) as info:
        select(df, raw("t", kwargs))
    assert message in str(info.value)


def test_error_only_when_a_time_needs_the_curve(select):
    # Nulls and NaN never reach the curve; nor do empty lists or null rows.
    df = pl.DataFrame({"t": [[None], [], None, [NAN]]}, schema={"t": pl.List(pl.Float64)})
    out = select(df, raw("t", {"method": "linear"}))
    assert out["t"].to_list()[:3] == [[None], [], None]
    with pytest.raises(pl.exceptions.ComputeError, match="curve_eval linear: missing xs"):
        select(pl.DataFrame({"t": [[None, 2.0]]}), raw("t", {"method": "linear"}))


@pytest.mark.parametrize(
    ("series", "shown"),
    [
        (pl.Series("t", ["1.0"]), "String"),
        (pl.Series("t", [None], dtype=pl.Date), "Date"),
        (pl.Series("t", [{"a": 1.0}]), "Struct({'a': Float64})"),
        (pl.Series("t", ["b"], dtype=pl.Enum(["a", "b"])), "Enum(['a', 'b'])"),
    ],
)
def test_unsupported_input_types(select, series, shown):
    with pytest.raises(pl.exceptions.ComputeError) as info:
        select(series.to_frame(), raw("t", LINEAR))
    assert (
        f"curve_eval: `times` is {shown}, but it takes numbers (integer, float, Decimal or Boolean), "
        "or a List of them per row" in str(info.value)
    )


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"xs": [1.0]}, "missing field `method`"),
        (
            ["linear", [1.0], [0.01], *[None] * 11],
            "invalid length 14, expected struct CurveEvalKwargs with 15 elements",
        ),
        ({"method": "linear", "xs": "1,2"}, "decoding error: invalid type"),
    ],
)
def test_bad_records_are_kwargs_errors(kwargs, message):
    with pytest.raises(pl.exceptions.ComputeError) as info:
        pl.DataFrame({"t": [1.0]}).select(raw("t", kwargs))
    text = str(info.value)
    assert "could not parse kwargs: '" in text and message in text


def test_sequence_form_record():
    record = ["linear", [1.0, 2.0], [0.01, 0.03], *[None] * 12]
    out = pl.DataFrame({"t": [1.5]}).select(raw("t", record))
    assert_close(values(out), [0.02])


def test_unordered_or_nan_knots_never_crash():
    df = pl.DataFrame({"t": np.linspace(-1.0, 5.0, 61)})
    for knots in ([3.0, 1.0, 2.0, 0.0], [NAN, 1.0, 2.0, 3.0], [1.0, NAN, NAN, 3.0], [NAN]):
        ys = [0.01 * (k + 1) for k in range(len(knots))]
        for method, extra in (("linear", {}), ("pchip", {"slopes": [0.0] * len(knots)}), ("log_linear", {})):
            out = df.select(raw("t", {"method": method, "xs": knots, "ys": ys, **extra}))
            assert out.height == df.height


# --- agreement with independent references -----------------------------------------------

XS = [0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 30.0]
YS = [0.031, 0.030, 0.028, 0.027, 0.0275, 0.029, 0.031, 0.0325, 0.034, 0.0345, 0.035]


@pytest.fixture(scope="module")
def times() -> np.ndarray:
    rng = np.random.default_rng(2024)
    inside = rng.uniform(XS[0], XS[-1], 5000)
    return np.concatenate([inside, XS, np.sort(inside[:500])])  # knots and a sorted run


def inside_range(curve: qv.Curve, t: np.ndarray) -> np.ndarray:
    return pl.DataFrame({"t": t}).select(qv.curve_eval("t", curve)).to_series().to_numpy()


def test_linear_matches_numpy_interp(times):
    got = inside_range(qv.Curve.linear(XS, YS), times)
    np.testing.assert_allclose(got, np.interp(times, XS, YS), rtol=1e-12)


def test_pchip_with_given_slopes_matches_cubic_hermite(times):
    slopes = np.cos(np.arange(len(XS))) * 1e-3
    got = inside_range(qv.Curve.pchip(XS, YS, slopes), times)
    np.testing.assert_allclose(got, CubicHermiteSpline(XS, YS, slopes)(times), rtol=1e-12)


@pytest.mark.parametrize(
    ("xs", "ys"),
    [
        (XS, YS),
        ([1.0, 2.0], [0.01, 0.03]),
        ([1.0, 2.0, 4.0], [0.02, 0.02, 0.03]),  # a flat segment
        ([1.0, 3.0, 4.0, 8.0], [0.05, 0.01, 0.04, 0.03]),  # sign changes at both ends
    ],
    ids=["market", "two-knots", "flat-segment", "wiggly"],
)
def test_pchip_slopes_match_scipy(times, xs, ys):
    t = times[(times >= xs[0]) & (times <= xs[-1])]
    got = inside_range(qv.Curve.pchip(xs, ys), t)
    np.testing.assert_allclose(got, PchipInterpolator(xs, ys)(t), rtol=1e-12)


@pytest.mark.parametrize("curve", [qv.Curve.linear(XS, YS), qv.Curve.pchip(XS, YS)], ids=["linear", "pchip"])
def test_knot_search_is_independent_of_time_order(times, curve):
    # Ascending runs walk the knots segment by segment; shuffled times bisect.
    t = np.concatenate([times, [-1.0, 0.0, 40.0, NAN]])
    order = np.argsort(t)
    shuffled = pl.DataFrame({"t": t}).select(qv.curve_eval("t", curve)).to_series()
    expected = shuffled.to_numpy()[order]
    ordered = pl.DataFrame({"t": t[order]})
    got = ordered.select(qv.curve_eval("t", curve)).to_series().to_numpy()
    assert np.array_equal(got, expected, equal_nan=True)
    # The same ascending times with nulls between them, and as List rows.
    with_nulls = pl.DataFrame({"t": [None if k % 7 == 0 else v for k, v in enumerate(t[order].tolist())]})
    got = with_nulls.select(qv.curve_eval("t", curve)).to_series()
    kept = with_nulls["t"].is_not_null().to_numpy()
    assert got.is_null().to_numpy().tolist() == (~kept).tolist()
    assert np.array_equal(got.to_numpy()[kept], expected[kept], equal_nan=True)
    rows = pl.DataFrame({"t": [t[order][k : k + 120].tolist() for k in range(0, len(t), 120)]})
    flat = rows.select(qv.curve_eval("t", curve)).explode("t").to_series().to_numpy()
    assert np.array_equal(flat, expected, equal_nan=True)


@pytest.mark.parametrize("curve", [qv.Curve.linear(XS, YS), qv.Curve.pchip(XS, YS)], ids=["linear", "pchip"])
def test_flat_beyond_the_ends(curve):
    got = inside_range(curve, np.array([-5.0, 0.0, XS[0], XS[-1], 31.0, 1e9]))
    assert got.tolist() == [YS[0]] * 3 + [YS[-1]] * 3


def test_svensson_matches_closed_form(times):
    b0, b1, b2, b3, tau1, tau2 = 0.04, -0.02, 0.015, -0.01, 1.7, 8.0
    t = np.concatenate([times, [60.0, 100.0]])
    x1, x2 = t / tau1, t / tau2
    g = (1 - np.exp(-x1)) / x1
    zero = b0 + b1 * g + b2 * (g - np.exp(-x1)) + b3 * ((1 - np.exp(-x2)) / x2 - np.exp(-x2))
    got = inside_range(qv.Curve.svensson(b0, b1, b2, b3, tau1, tau2), t)
    np.testing.assert_allclose(got, np.expm1(zero), rtol=1e-11)


def smith_wilson_discount(t: np.ndarray, u: list, zeta: list, omega: float, alpha: float) -> np.ndarray:
    t = t[:, None]
    uu = np.asarray(u)[None, :]
    lo, hi = np.minimum(t, uu), np.maximum(t, uu)
    inner = alpha * lo - 0.5 * np.exp(-alpha * hi) * (np.exp(alpha * lo) - np.exp(-alpha * lo))
    w = np.exp(-omega * (t + uu)) * inner
    return np.exp(-omega * t[:, 0]) + w @ np.asarray(zeta)


def test_smith_wilson_matches_closed_form(times):
    u, zeta, ufr, alpha = [1.0, 3.0, 10.0, 20.0], [0.3, -0.1, 0.05, 0.02], 0.0345, 0.12
    curve = qv.Curve.smith_wilson(u, zeta, ufr, alpha)
    p = smith_wilson_discount(times, u, zeta, math.log1p(ufr), alpha)
    np.testing.assert_allclose(inside_range(curve, times), p ** (-1 / times) - 1, rtol=1e-11)


# --- Smith-Wilson calibration ------------------------------------------------------------

MATURITIES = [1, 2, 3, 4, 5, 7, 10, 12, 15, 20]
ZERO_RATES = [0.0321, 0.0301, 0.0289, 0.0283, 0.0281, 0.0283, 0.0290, 0.0295, 0.0300, 0.0303]


@pytest.mark.parametrize("alpha", [0.1, 0.2])
def test_smith_wilson_fit_reprices_zero_rates(alpha):
    curve = qv.Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, ufr=0.0345, alpha=alpha)
    got = inside_range(curve, np.asarray(MATURITIES, dtype=float))
    np.testing.assert_allclose(got, ZERO_RATES, rtol=0, atol=1e-10)


def test_smith_wilson_fit_reprices_par_swaps():
    swap_rates = [0.030, 0.031, 0.032, 0.033, 0.0335, 0.034]
    maturities = [1, 2, 3, 5, 10, 20]
    curve = qv.Curve.smith_wilson_fit(maturities, swap_rates, ufr=0.036, alpha=0.15, instrument="swap")
    years = np.arange(1.0, 21.0)
    discount = (1.0 + inside_range(curve, years)) ** -years
    for m, c in zip(maturities, swap_rates):
        assert c * discount[:m].sum() + discount[m - 1] == pytest.approx(1.0, abs=1e-10)


def test_smith_wilson_forward_rate_converges_to_ufr():
    ufr = 0.0345
    curve = qv.Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, ufr=ufr, alpha=0.15)
    t = np.array([20.0, 21.0, 60.0, 61.0, 150.0, 151.0])
    discount = (1.0 + inside_range(curve, t)) ** -t
    forwards = discount[0::2] / discount[1::2] - 1.0
    gaps = np.abs(forwards - ufr)
    assert gaps[0] > gaps[1] > gaps[2]
    assert gaps[2] < 1e-6


# --- the Curve API -------------------------------------------------------------------------


def test_log_linear_takes_discount_factors(select):
    curve = qv.Curve.log_linear([1, 2], [0.97, 0.93], extrapolation="forward")
    assert curve.params["ys"] == [LN97, LN93]
    df = pl.DataFrame({"t": [1.5, 3.0]})
    assert_close(values(select(df, qv.curve_eval("t", curve))), [0.0349398407062, 0.0389674596646], rel=1e-11)


def test_log_linear_with_a_knot_at_zero():
    curve = qv.Curve.log_linear([0.0, 1.0, 2.0], [1.0, 0.97, 0.93])
    got = inside_range(curve, np.array([0.5, 1.0]))
    np.testing.assert_allclose(got, [1 / 0.97 - 1, 1 / 0.97 - 1], rtol=1e-12)


def test_smith_wilson_passes_the_continuous_ufr():
    curve = qv.Curve.smith_wilson([], [], ufr=0.04, alpha=0.1)
    assert curve.params["omega"] == pytest.approx(math.log(1.04), rel=1e-15)
    np.testing.assert_allclose(inside_range(curve, np.array([1.0, 50.0])), [0.04, 0.04], rtol=1e-12)


def test_operands_may_be_names_expressions_or_values():
    curve = qv.Curve.linear([1, 2], [0.01, 0.03])
    df = pl.DataFrame({"t": [1.5]})
    by_name = df.select(qv.curve_eval("t", curve))
    assert_frame_equal(df.select(qv.curve_eval(pl.col("t"), curve)), by_name)
    by_value = df.select(qv.curve_eval(1.5, curve)).to_series()
    assert_series_equal(by_value, by_name.to_series(), check_names=False)


@pytest.mark.parametrize(
    ("build", "error", "match"),
    [
        (lambda: qv.Curve.linear([], []), ValueError, "at least one knot"),
        (lambda: qv.Curve.linear([1, 2], [0.01]), ValueError, "one value per knot"),
        (lambda: qv.Curve.linear([2, 1], [0.01, 0.02]), ValueError, "strictly ascending"),
        (lambda: qv.Curve.linear([1, 1], [0.01, 0.02]), ValueError, "strictly ascending"),
        (lambda: qv.Curve.linear([1, NAN], [0.01, 0.02]), ValueError, "finite"),
        (lambda: qv.Curve.linear(["a"], [0.01]), TypeError, "sequence of numbers"),
        (lambda: qv.Curve.pchip([1, 2], [0.01, 0.02], [0.0]), ValueError, "one slope per knot"),
        (lambda: qv.Curve.log_linear([1, 2], [0.97, 0.0]), ValueError, "must be positive"),
        (lambda: qv.Curve.log_linear([1], [0.97], extrapolation="linear"), ValueError, '"flat" or "forward"'),
        (lambda: qv.Curve.log_linear([-1, 2], [0.97, 0.9]), ValueError, "must not be negative"),
        (lambda: qv.Curve.log_linear([0, 2], [0.99, 0.9]), ValueError, "discount factor 1"),
        (lambda: qv.Curve.svensson(0.03, 0, 0, 0, 0.0, 5.0), ValueError, "`tau1` must be positive"),
        (lambda: qv.Curve.svensson(0.03, 0, 0, 0, 1.0, "x"), TypeError, "`tau2` must be a number"),
        (lambda: qv.Curve.smith_wilson([1.0], [], 0.03, 0.1), ValueError, "one weight per date"),
        (lambda: qv.Curve.smith_wilson([1.0], [0.1], -1.0, 0.1), ValueError, "above -1"),
        (lambda: qv.Curve.smith_wilson([1.0], [0.1], 0.03, 0.0), ValueError, "`alpha` must be positive"),
        (lambda: qv.Curve.smith_wilson_fit([0, 1], [0.01, 0.02], 0.03, 0.1), ValueError, "`maturities` must be positive"),
        # its messages name its own parameters
        (lambda: qv.Curve.smith_wilson_fit([], [], 0.03, 0.1), ValueError, "`maturities` is empty"),
        (lambda: qv.Curve.smith_wilson_fit([1, 2], [0.01], 0.03, 0.1), ValueError, "`maturities` has 2 knots but `rates`"),
        (
            lambda: qv.Curve.smith_wilson_fit([2, 1], [0.01, 0.02], 0.03, 0.1),
            ValueError,
            r"`maturities` must be strictly ascending; maturities\[0\] = 2.0",
        ),
        (lambda: qv.Curve.smith_wilson_fit(["a"], [0.01], 0.03, 0.1), TypeError, "`maturities` must be a sequence"),
        (
            lambda: qv.Curve.smith_wilson_fit([1.5, 2], [0.01, 0.02], 0.03, 0.1, instrument="swap"),
            ValueError,
            "`maturities` must be whole years for swaps",
        ),
        (
            lambda: qv.Curve.smith_wilson_fit([1, 2], [0.01, 0.02], 0.03, 0.1, instrument="bond"),
            ValueError,
            '"zero" or "swap"',
        ),
        (lambda: qv.curve_eval("t", {"method": "linear"}), TypeError, "must be a Curve"),
    ],
)
def test_curve_api_rejects_bad_market_data(build, error, match):
    with pytest.raises(error, match=match):
        build()


def test_demo_values_cash_flows_on_the_curve():
    from quorvane.demo.curves import demo_curves

    block = pl.DataFrame({"policy_id": [1, 2], "cashflows": [[-100.0, 110.0], [5.0]]})
    got = demo_curves(block)
    assert got["years"].to_list() == [1, 0]
    # One year on the curve discounts at the fitted 1-year zero rate.
    assert got["pv_on_curve"].to_list() == [round(-100.0 + 110.0 / 1.0321, 2), 5.0]


# --- precision as t -> 0+ ------------------------------------------------------------------

mp = pytest.importorskip("mpmath")


def mp_log_linear_rate(t: float, xs: list[float], dfs: list[float]) -> mp.mpf:
    """Zero rate of log-linear discount factors, flat zero rates beyond the end knots."""
    t = mp.mpf(t)
    logs = [mp.log(mp.mpf(d)) for d in dfs]
    if t <= xs[0]:
        u = t / xs[0] * logs[0]
    elif t >= xs[-1]:
        u = t / xs[-1] * logs[-1]
    else:
        k = max(i for i in range(len(xs)) if xs[i] <= t)
        u = logs[k] + (logs[k + 1] - logs[k]) * (t - xs[k]) / (xs[k + 1] - xs[k])
    return mp.expm1(-u / t)


def mp_svensson_rate(t: float, b0: float, b1: float, b2: float, b3: float, tau1: float, tau2: float) -> mp.mpf:
    t = mp.mpf(t)
    x1, x2 = t / tau1, t / tau2
    g1 = -mp.expm1(-x1) / x1
    g2 = -mp.expm1(-x2) / x2
    return mp.expm1(b0 + b1 * g1 + b2 * (g1 - mp.exp(-x1)) + b3 * (g2 - mp.exp(-x2)))


def mp_smith_wilson_rate(t: float, u: list[float], zeta: list[float], ufr: float, alpha: float) -> mp.mpf:
    t, omega = mp.mpf(t), mp.log1p(mp.mpf(ufr))
    p = mp.exp(-omega * t)
    for ui, zi in zip(u, zeta):
        lo, hi = min(t, mp.mpf(ui)), max(t, mp.mpf(ui))
        p += zi * mp.exp(-omega * (t + ui)) * (alpha * lo - mp.exp(-alpha * hi) * mp.sinh(alpha * lo))
    return mp.expm1(-mp.log(p) / t)


SHORT_TIMES = [1e-300, 1e-200, 1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 0.25, 0.999999, 1.0, 1.000001, 1.5, 7.0]


@pytest.mark.parametrize(
    ("curve", "reference"),
    [
        pytest.param(
            qv.Curve.log_linear([1, 2], [0.97, 0.93]),
            lambda t: mp_log_linear_rate(t, [1, 2], [0.97, 0.93]),
            id="log-linear",
        ),
        pytest.param(
            qv.Curve.log_linear([0, 0.5, 2], [1.0, 0.985, 0.93]),
            lambda t: mp_log_linear_rate(t, [0, 0.5, 2], [1.0, 0.985, 0.93]),
            id="log-linear-knot-at-zero",
        ),
        pytest.param(
            qv.Curve.svensson(0.04, -0.02, 0.015, -0.01, 1.7, 8.0),
            lambda t: mp_svensson_rate(t, 0.04, -0.02, 0.015, -0.01, 1.7, 8.0),
            id="svensson",
        ),
        pytest.param(
            qv.Curve.smith_wilson([1.0, 3.0, 10.0, 20.0], [0.3, -0.1, 0.05, 0.02], 0.0345, 0.12),
            lambda t: mp_smith_wilson_rate(t, [1.0, 3.0, 10.0, 20.0], [0.3, -0.1, 0.05, 0.02], 0.0345, 0.12),
            id="smith-wilson",
        ),
        pytest.param(
            qv.Curve.smith_wilson([0.5, 2.0], [0.4, 0.1], 0.04, 0.1),
            lambda t: mp_smith_wilson_rate(t, [0.5, 2.0], [0.4, 0.1], 0.04, 0.1),
            id="smith-wilson-short-instrument",
        ),
    ],
)
def test_rates_keep_full_precision_towards_zero(curve, reference):
    # A rate at t -> 0+ must not lose digits to exp/pow of numbers near 1
    # (log_linear gave 0.0 at t = 1e-15 instead of the first zero rate).
    got = pl.DataFrame({"t": SHORT_TIMES}).select(curve.rate("t")).to_series().to_list()
    with mp.workdps(400):  # enough digits that 1e-300 is not lost beside 1
        expected = [float(reference(t)) for t in SHORT_TIMES]
    for t, g, e in zip(SHORT_TIMES, got, expected):
        assert g == pytest.approx(e, rel=1e-13, abs=1e-17), (t, g, e)
