"""Select-and-ultimate lookups, 100,000 policies x 360 months.

A scalar issue age per policy and a List of policy-year durations per month
(policies 0..10 years in force),
on a 25-year select grid (issue ages 18..95) with its ultimate column (ages
18..120), against:
(a) one plain vector lookup of the same size (List attained ages on the
    ultimate column alone), the floor a one-pass lookup can reach;
(b) what users write today: explode, join the select grid and the ultimate
    column, pick per month, implode.

Set QUORVANE_BENCH_SCALE=10 (or more) for a quick run.
"""

from __future__ import annotations

import numpy as np
import polars as pl
from _common import best_of, one_vs_all_threads, scale
from polars.testing import assert_series_equal

import quorvane as qv

POLICIES = scale(100_000)
MONTHS = 360
SELECT_PERIOD = 25


def tables() -> tuple[pl.DataFrame, pl.DataFrame]:
    issue, dur = np.meshgrid(np.arange(18, 96), np.arange(1, SELECT_PERIOD + 1), indexing="ij")
    issue, dur = issue.ravel(), dur.ravel()
    select = pl.DataFrame(
        {"issue_age": issue, "duration": dur, "rate": 0.0004 * np.exp(0.08 * issue) * (0.6 + 0.016 * dur)}
    )
    ages = np.arange(18, 121)
    ultimate = pl.DataFrame({"age": ages, "rate": np.minimum(1.0, 0.0005 * np.exp(0.085 * ages))})
    return select, ultimate


def main() -> None:
    rng = np.random.default_rng(11)
    select, ultimate = tables()
    mort = qv.SelectUltimateTable.register("bench_su", select, ultimate, replace=True)
    qv.tables.register("bench_su_plain", ultimate, "age", "rate", replace=True)
    # Policies in force for 0..10 years: the policy year of each projection month.
    policies = pl.DataFrame(
        {"issue_age": rng.integers(18, 71, POLICIES), "elapsed": rng.integers(0, 120, POLICIES)}
    ).with_columns(durations=(pl.int_ranges("elapsed", pl.col("elapsed") + MONTHS) // 12 + 1).cast(pl.List(pl.Int64)))
    policies = policies.with_columns(ages=pl.col("durations").list.eval(pl.element() - 1) + pl.col("issue_age"))

    def ours() -> pl.DataFrame:
        return policies.select(mort.lookup("issue_age", "durations"))

    def plain() -> pl.DataFrame:
        return policies.select(qv.lookup("bench_su_plain", "ages"))

    sel = select.rename({"rate": "q_select"})
    ult = ultimate.rename({"age": "attained", "rate": "q_ultimate"})

    def explode_joins() -> pl.DataFrame:
        return (
            policies.with_row_index("policy")
            .select("policy", "issue_age", "durations")
            .explode("durations")
            .rename({"durations": "duration"})
            .with_columns(attained=pl.col("issue_age") + pl.col("duration") - 1)
            .join(sel, on=["issue_age", "duration"], how="left", maintain_order="left")
            .join(ult, on="attained", how="left", maintain_order="left")
            .with_columns(q=pl.when(pl.col("duration") <= SELECT_PERIOD).then("q_select").otherwise("q_ultimate"))
            .group_by("policy", maintain_order=True)
            .agg("q")
            .select("q")
        )

    assert_series_equal(ours().to_series(), explode_joins().to_series(), check_names=False)
    t_ours, t_plain, t_joins = best_of(ours, 5), best_of(plain, 5), best_of(explode_joins, 3)
    print(f"select-and-ultimate vector lookups: {POLICIES:,} policies x {MONTHS} months")
    print(f"  select-and-ultimate lookup: {t_ours:.3f} s")
    print(f"  plain vector lookup:        {t_plain:.3f} s  (ours / plain = {t_ours / t_plain:.2f}, target <= 1.5)")
    print(f"  explode + two joins:        {t_joins:.3f} s  (joins / ours = {t_joins / t_ours:.1f}x, target >= 5)")
    one_vs_all_threads("select-and-ultimate lookup", ours, 5)


if __name__ == "__main__":
    main()
