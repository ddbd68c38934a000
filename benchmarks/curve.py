"""curve_eval over 10,000,000 times: linear against numpy's interp, pchip against scipy.

Three layouts of the same number of times: random order, ascending order, and
List rows of 120 monthly projection times (numpy and scipy get the flat array).
"""

from __future__ import annotations

import numpy as np
import polars as pl
from _common import best_of, report, scale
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
            ours = best_of(lambda df=df, expr=expr: df.select(expr), repeat=5)
            theirs = best_of(lambda times=times: reference(times), repeat=5)
            report(f"curve_eval {method}, {len(times):,} times, {layout}", ours, {other: theirs})


if __name__ == "__main__":
    main()
