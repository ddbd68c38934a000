"""sum_by_period over 100,000 policies x 360 months against explode + group-by + sum.

Both give the portfolio's cash flow per month. The Polars route explodes the
lists beside each element's index, groups by the index and sums; sum_by_period
adds the rows in one pass. The totals are checked to agree to 1e-12 (Polars
sums in another order, so the last bits may differ) and to equal a numpy
row-order sum exactly. QUORVANE_BENCH_SCALE=10 runs a tenth of the policies.
"""

from __future__ import annotations

import numpy as np
import polars as pl
from _common import one_vs_all_threads, report, scale

import quorvane as qv

POLICIES = scale(100_000)
MONTHS = 360


def explode_group_by(df: pl.DataFrame) -> pl.Series:
    return (
        df.select(pl.col("cf"), pl.int_ranges(pl.col("cf").list.len()).alias("k"))
        .explode(["cf", "k"])
        .group_by("k")
        .agg(pl.col("cf").sum())
        .sort("k")["cf"]
    )


def main() -> None:
    rng = np.random.default_rng(3)
    cash_flows = rng.normal(50.0, 400.0, (POLICIES, MONTHS))
    df = pl.DataFrame({"cf": pl.Series(cash_flows).cast(pl.List(pl.Float64))})

    expr = qv.sum_by_period("cf")
    got = np.array(df.select(expr)["cf"][0].to_list())
    row_order = np.zeros(MONTHS)
    for row in cash_flows:
        row_order += row
    if not (np.array_equal(got, row_order) and np.allclose(got, explode_group_by(df).to_numpy(), rtol=1e-12)):
        msg = "sum_by_period and the references disagree"
        raise SystemExit(msg)
    report(
        f"sum_by_period: {POLICIES:,} policies x {MONTHS} months (equal to explode + group-by + sum)",
        lambda: df.select(expr),
        {"explode + group_by(element index) + sum": lambda: explode_group_by(df)},
    )
    one_vs_all_threads("sum_by_period", lambda: df.select(expr), 5, ("element", POLICIES * MONTHS))


if __name__ == "__main__":
    main()
