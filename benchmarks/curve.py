"""curve_eval over 10,000,000 times: linear against numpy's interp, pchip against scipy.

Three layouts of the same number of times: random order, ascending order, and
List rows of 120 monthly projection times (numpy and scipy get the flat array).

Then Smith-Wilson discount factors at the same 10,000,000 times: Curve.discount
against the route through rates, (1 + rate)^-t with t kept above 0, in List rows
(list_pow, list_clip) and in a plain column (Polars' clip and pow).
"""

from __future__ import annotations

import numpy as np
import polars as pl
from _common import one_vs_all_threads, report, scale
from scipy.interpolate import PchipInterpolator

import quorvane as qv

ROWS = scale(10_000_000)
MONTHS = 120
XS = [0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 25.0, 30.0, 40.0, 50.0]
YS = [0.031, 0.030, 0.028, 0.027, 0.0275, 0.029, 0.031, 0.0325, 0.034, 0.0345, 0.0348, 0.035, 0.0352, 0.0353]


def main() -> None:
    rng = np.random.default_rng(1)
    shuffled = rng.uniform(0.0, 55.0, ROWS)
    ordered = np.sort(shuffled)
    starts = rng.uniform(0.0, 45.0, max(1, ROWS // MONTHS))
    monthly = (starts[:, None] + np.arange(MONTHS) / 12.0).ravel()
    layouts = {
        "random order": (pl.DataFrame({"t": shuffled}), shuffled),
        "ascending": (pl.DataFrame({"t": ordered}), ordered),
        f"List rows of {MONTHS}": (
            pl.DataFrame({"t": pl.Series(monthly).reshape((len(starts), MONTHS)).cast(pl.List(pl.Float64))}),
            monthly,
        ),
    }
    curves = {
        "linear": (qv.Curve.linear(XS, YS), "numpy interp", lambda t: np.interp(t, XS, YS)),
        "pchip": (qv.Curve.pchip(XS, YS), "scipy PchipInterpolator", PchipInterpolator(XS, YS)),
    }

    for method, (curve, other, reference) in curves.items():
        for layout, (df, times) in layouts.items():
            expr = qv.curve_eval("t", curve)
            got = df.select(expr).to_series()
            got = got.explode() if got.dtype == pl.List else got
            inside = (times > XS[0]) & (times < XS[-1])
            np.testing.assert_allclose(got.to_numpy()[inside], reference(times[inside]), rtol=1e-12)
            report(
                f"curve_eval {method}, {len(times):,} times, {layout}",
                lambda df=df, expr=expr: df.select(expr),
                {other: lambda times=times: reference(times)},
            )
            one_vs_all_threads(f"curve_eval {method}, {layout}", lambda df=df, expr=expr: df.select(expr), 5)

    smith_wilson_discount(layouts[f"List rows of {MONTHS}"][0], layouts["random order"][0])


def smith_wilson_discount(lists: pl.DataFrame, plain: pl.DataFrame) -> None:
    curve = qv.Curve.smith_wilson_fit(XS, YS, ufr=0.0345, alpha=0.1)
    inf = float("inf")
    routes = {
        f"List rows of {MONTHS}": (
            lists,
            qv.list_pow(1 + qv.curve_eval(qv.list_clip("t", 1e-9, inf), curve), pl.col("t") * -1.0),
        ),
        "plain column": (plain, (1 + qv.curve_eval(pl.col("t").clip(1e-9, inf), curve)).pow(pl.col("t") * -1.0)),
    }
    for layout, (df, via_rates) in routes.items():
        direct = curve.discount("t")
        got = df.select(direct).to_series()
        expected = df.select(via_rates).to_series()
        if got.dtype == pl.List:
            got, expected = got.explode(), expected.explode()
        np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-9)
        title = f"Curve.discount smith_wilson, {got.len():,} times, {layout}"
        report(
            title,
            lambda df=df, direct=direct: df.select(direct),
            {"(1 + curve_eval) ** -t": lambda df=df, via_rates=via_rates: df.select(via_rates)},
        )


if __name__ == "__main__":
    main()
