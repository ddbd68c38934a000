"""curve_eval against numpy's interp (linear) and scipy's PCHIP, side by side.

Run: .venv/bin/python benchmarks/curve.py [--rows N] [--repeat K]
(QUORVANE_BENCH_QUICK=1 runs a small size.) Prints time ratios, alternative / plugin:
above 1 means the plugin is faster.
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable

import numpy as np
import polars as pl
from scipy.interpolate import PchipInterpolator

import quorvane as qv

XS = [0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 25.0, 30.0, 40.0, 50.0]
YS = [0.031, 0.030, 0.028, 0.027, 0.0275, 0.029, 0.031, 0.0325, 0.034, 0.0345, 0.0348, 0.035, 0.0352, 0.0353]


def best_of(repeat: int, run: Callable[[], object]) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    quick = os.environ.get("QUORVANE_BENCH_QUICK") == "1"
    parser.add_argument("--rows", type=int, default=200_000 if quick else 10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    times = rng.uniform(0.0, 55.0, args.rows)
    ordered = np.sort(times)
    df = pl.DataFrame({"t": times})
    df_sorted = pl.DataFrame({"t": ordered})
    # Per-policy projection times: monthly steps from a random start, 120 per row.
    months = 120
    starts = rng.uniform(0.0, 45.0, args.rows // months)
    flat = (starts[:, None] + np.arange(months) / 12.0).ravel()
    df_lists = pl.DataFrame({"t": pl.Series(flat).reshape((len(starts), months)).cast(pl.List(pl.Float64))})
    linear = qv.Curve.linear(XS, YS)
    pchip = qv.Curve.pchip(XS, YS)
    scipy_pchip = PchipInterpolator(XS, YS, extrapolate=True)

    # Same answers inside the knot range before timing anything.
    inside = times[(times > XS[0]) & (times < XS[-1])][:10_000]
    probe = pl.DataFrame({"t": inside})
    np.testing.assert_allclose(probe.select(qv.curve_eval("t", linear)).to_series().to_numpy(),
                               np.interp(inside, XS, YS), rtol=1e-12)
    np.testing.assert_allclose(probe.select(qv.curve_eval("t", pchip)).to_series().to_numpy(),
                               scipy_pchip(inside), rtol=1e-12)

    cases = [
        ("linear, random times", lambda: df.select(qv.curve_eval("t", linear)),
         "numpy interp", lambda: np.interp(times, XS, YS)),
        ("linear, sorted times", lambda: df_sorted.select(qv.curve_eval("t", linear)),
         "numpy interp", lambda: np.interp(ordered, XS, YS)),
        ("linear, List rows", lambda: df_lists.select(qv.curve_eval("t", linear)),
         "numpy interp", lambda: np.interp(flat, XS, YS)),
        ("pchip, random times", lambda: df.select(qv.curve_eval("t", pchip)),
         "scipy PchipInterpolator", lambda: scipy_pchip(times)),
        ("pchip, sorted times", lambda: df_sorted.select(qv.curve_eval("t", pchip)),
         "scipy PchipInterpolator", lambda: scipy_pchip(ordered)),
        ("pchip, List rows", lambda: df_lists.select(qv.curve_eval("t", pchip)),
         "scipy PchipInterpolator", lambda: scipy_pchip(flat)),
    ]
    print(
        f"curve_eval over {args.rows:,} times (List rows: {len(flat):,} in rows of {months}), "
        f"{len(XS)} knots, best of {args.repeat}"
    )
    for label, ours, other_label, other in cases:
        t_ours = best_of(args.repeat, ours)
        t_other = best_of(args.repeat, other)
        print(f"  {label:<22} {other_label} / curve_eval = {t_other / t_ours:5.2f}x")


if __name__ == "__main__":
    main()
