"""Demo: a market-consistent discount curve inside a cash-flow projection."""

from __future__ import annotations

from collections.abc import Callable

import polars as pl

from quorvane.curves import Curve, curve_eval

# Illustrative annually compounded zero rates up to a last liquid point of 20
# years, extrapolated towards an ultimate forward rate of 3.3%.
MATURITIES = [1, 2, 3, 4, 5, 7, 10, 12, 15, 20]
ZERO_RATES = [0.0321, 0.0301, 0.0289, 0.0283, 0.0281, 0.0283, 0.0290, 0.0295, 0.0300, 0.0303]
UFR, ALPHA = 0.033, 0.1


def demo_curves(out: Callable[[str], object] = print) -> pl.DataFrame:
    """
    Value monthly annuity payments with a fitted Smith-Wilson curve.

    Each policy's projection times (a List column, one time per month) go
    through `curve_eval`; the rates become discount factors, which weight the
    projected payments. Returns one row per policy with its present value on
    the curve and at a flat 3%.
    """
    curve = Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, UFR, ALPHA)
    out(f"Smith-Wilson curve fitted to {len(MATURITIES)} zero rates, UFR {UFR:.1%}, alpha {ALPHA}:")
    probe = pl.DataFrame({"years": [1.0, 10.0, 20.0, 40.0, 80.0]})
    for years, rate in probe.with_columns(rate=curve_eval("years", curve)).iter_rows():
        out(f"  {years:>5.0f} years  {rate:.4%}")

    policies = pl.DataFrame(
        {"policy": ["A", "B", "C", "D"], "annual_payment": [12_000.0, 6_000.0, 24_000.0, 9_000.0],
         "months_left": [60, 180, 300, 480]}
    )
    projection = (
        policies.lazy()
        .with_columns(t=pl.int_ranges(1, pl.col("months_left") + 1).cast(pl.List(pl.Float64)) / 12.0)
        .with_columns(rate=curve_eval("t", curve))
        .explode("t", "rate")
        .with_columns(payment=pl.col("annual_payment") / 12.0)
        .group_by("policy", maintain_order=True)
        .agg(
            pl.col("months_left").first(),
            pv_curve=(pl.col("payment") * (1.0 + pl.col("rate")).pow(-pl.col("t"))).sum(),
            pv_flat_3pct=(pl.col("payment") * pl.lit(1.03).pow(-pl.col("t"))).sum(),
        )
        .collect(engine="streaming")
    )
    out("")
    out("Present value of the remaining monthly payments:")
    out(str(projection.with_columns(pl.col("pv_curve", "pv_flat_3pct").round(2))))
    return projection
