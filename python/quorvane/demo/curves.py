"""Demo piece: each policy's cash flows valued on a market-consistent discount curve."""

from __future__ import annotations

import polars as pl

from quorvane.demo.common import run_alone, section
from quorvane.curves import Curve, curve_eval

__all__ = ["ALPHA", "MATURITIES", "TITLE", "UFR", "ZERO_RATES", "demo_curve", "demo_curves", "run"]

# Illustrative annually compounded zero rates up to a last liquid point of 20
# years, extrapolated towards an ultimate forward rate of 3.3%.
MATURITIES = [1, 2, 3, 4, 5, 7, 10, 12, 15, 20]
ZERO_RATES = [0.0321, 0.0301, 0.0289, 0.0283, 0.0281, 0.0283, 0.0290, 0.0295, 0.0300, 0.0303]
UFR, ALPHA = 0.033, 0.1

TITLE = "Cash flows valued on a Smith-Wilson curve fitted to 1-20 year zero rates (UFR 3.3%)"


def demo_curve() -> Curve:
    """The demo's discount curve: Smith-Wilson, calibrated to the zero rates above."""
    return Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, UFR, ALPHA)


def demo_curves(block: pl.DataFrame) -> pl.DataFrame:
    """
    Value each policy's annual cash flows on the demo curve and at a flat 3%.

    `block` needs the columns ``policy_id`` and ``cashflows`` (a list per
    policy, the first flow now and one flow per year after it). Each policy's
    payment times form a List column that goes through `curve_eval`; the rates
    become discount factors, which weight the flows.
    """
    curve = demo_curve()
    t = pl.col("t")
    discount = pl.when(t > 0).then((1.0 + pl.col("rate")).pow(-t)).otherwise(1.0)
    return (
        block.lazy()
        .select(
            "policy_id",
            "cashflows",
            t=pl.int_ranges(0, pl.col("cashflows").list.len()).cast(pl.List(pl.Float64)),
        )
        .with_columns(rate=curve_eval("t", curve), last_rate=curve_eval(t.list.last(), curve))
        .explode("cashflows", "t", "rate")
        .group_by("policy_id", maintain_order=True)
        .agg(
            years=t.max().cast(pl.Int64),
            rate_at_term=pl.col("last_rate").first().round(5),
            pv_on_curve=(pl.col("cashflows") * discount).sum().round(2),
            pv_flat_3pct=(pl.col("cashflows") * pl.lit(1.03).pow(-t)).sum().round(2),
        )
        .collect()
    )


def run(block: pl.DataFrame) -> None:
    """Print this piece's section of the demo."""
    section(TITLE)
    print(demo_curves(block))


if __name__ == "__main__":
    run_alone(run)
