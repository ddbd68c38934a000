"""The tutorial's valuation as Polars expressions: the route it teaches, and the same model on the fast helpers.

The block, tables, curve and schedule are the tutorial's (docs/tutorial.md), with 100,000
policies. "Before" is the code of the tutorial's section "The same valuation as Polars
expressions" (the projection, reserves and present values, profit signature and IRR) as
it stands. "After" is the same model written with the helpers that do each step in one
pass:

- every rate that depends on the table keys alone (issue age, term, policy year) is
  computed once per key, in the same expressions, and registered as a table: one lookup
  per element gives the monthly `q`, `p = (1 - q)(1 - w)` and the prudent `q`, where the
  tutorial's route looks up, multiplies and raises to a power per element;
- `survival` for the shifted running product, `list_shift` for next month's reserve;
- the discount curve on the schedule's shared grid of times;
- one query for both results, so the projection runs once.

Both give every policy's best estimate (by the recursion and by present values), the
reserve held at the valuation date and the profit IRR; they are checked equal to 1e-12
relative before timing. The "after" code between the two AFTER markers is written to be
pasted into the tutorial. QUORVANE_BENCH_SCALE=10 runs a tenth of the policies.
"""

from __future__ import annotations

import datetime as dt
import os

import numpy as np
import polars as pl
from _common import report, scale

import quorvane as qv
from quorvane.projection import Schedule

# ---------------------------------------------------------------- the tutorial's block and bases

VALUATION_DATE = dt.date(2025, 12, 31)
rng = np.random.default_rng(2025)
n = scale(100_000)
block = pl.DataFrame(
    {
        "policy_id": np.arange(1, n + 1),
        "issue_date": [VALUATION_DATE - dt.timedelta(days=int(d)) for d in rng.integers(1, 15 * 365, n)],
        "issue_age": rng.integers(25, 56, n),
        "term_years": rng.choice([10, 20, 30], n),
        "sum_assured": rng.choice([100_000.0, 250_000.0, 500_000.0], n),
    }
).with_columns(term_months=12 * pl.col("term_years"))

vbt = qv.tables.register_soa("vbt15_male_ns", 3265, replace=True)
experience = qv.Table.register(
    "mortality_experience",
    pl.DataFrame({"policy_year": range(1, 61), "factor": [0.80] * 2 + [0.90] * 3 + [0.95] * 55}),
    "policy_year",
    "factor",
    replace=True,
)
mid_term = pl.col("term_years") // 2 + 1
block = block.with_columns(premium=(pl.col("sum_assured") * vbt("issue_age", mid_term) * 1.4 / 12 + 5.0).round(2))
lapse_wide = pl.DataFrame(
    {
        "term_years": [10, 20, 30],
        "1": [0.08, 0.10, 0.11],
        "2": [0.07, 0.08, 0.09],
        "3": [0.06, 0.06, 0.07],
        "4": [0.05, 0.05, 0.06],
        "5": [0.04, 0.04, 0.05],
        "6": [0.03, 0.03, 0.03],  # policy year 6 and later
    }
)
lapse = qv.Table.from_wide("lapse", lapse_wide, row_key="term_years", column_key="policy_year", replace=True)
MATURITIES = [1, 2, 3, 4, 5, 7, 10, 12, 15, 20]
ZERO_RATES = [0.0321, 0.0301, 0.0289, 0.0283, 0.0281, 0.0283, 0.0290, 0.0295, 0.0300, 0.0303]
curve = qv.Curve.smith_wilson_fit(MATURITIES, ZERO_RATES, ufr=0.033, alpha=0.1)
grid = Schedule.in_force(VALUATION_DATE, "issue_date", "term_months")
EXPENSE_PER_POLICY, EXPENSE_SHARE = 4.0, 0.025  # a month, and a share of each premium
CAPITAL_RATE = 0.003


def annual(monthly_rate: pl.Expr) -> pl.Expr:
    return (1.0 + monthly_rate).pow(12) - 1.0


# ---------------------------------------------------------------- BEFORE: the tutorial's route


def monthly(annual: pl.Expr) -> pl.Expr:
    """A monthly rate from an annual one, with a constant force over the year."""
    return 1.0 - qv.list_pow(1.0 - annual, 1.0 / 12.0)


def project(block: pl.DataFrame, experience: qv.Table) -> pl.LazyFrame:
    year = grid.policy_year()
    t = grid.t_years()
    return (
        block.lazy()
        .with_columns(
            months=grid.n_periods,
            q=monthly(vbt("issue_age", year) * experience(year)),
            w=monthly(lapse("term_years", qv.list_clip(year, 1, 6))),
            df_start=curve.discount(t - 1.0 / 12.0),
            df_end=curve.discount(t),
            expense=EXPENSE_PER_POLICY + EXPENSE_SHARE * pl.col("premium"),
        )
        .with_columns(p=(1.0 - pl.col("q")) * (1.0 - pl.col("w")), v=pl.col("df_end") / pl.col("df_start"))
        # In force at the start of month k: the product of p over the months before it.
        .with_columns(in_force=pl.col("p").list.shift(1).list.eval(pl.element().fill_null(1.0).cum_prod()))
    )


S, P, E = pl.col("sum_assured"), pl.col("premium"), pl.col("expense")
q, p, v, in_force = pl.col("q"), pl.col("p"), pl.col("v"), pl.col("in_force")


def reserve(q: pl.Expr, p: pl.Expr) -> pl.Expr:
    """The reserve per policy in force at the start of each month, backwards from 0 at the term."""
    return qv.accumulate(0.0, p * v, q * S * v - (P - E), reverse=True)


def before() -> tuple[pl.DataFrame, pl.DataFrame]:
    base = project(block, experience)
    values = (
        base.with_columns(best_estimate=reserve(q, p))
        .select(
            "policy_id",
            "months",
            by_recursion=pl.col("best_estimate").list.first(),
            pv_premiums=(P * in_force * pl.col("df_start")).list.sum(),
            pv_expenses=(E * in_force * pl.col("df_start")).list.sum(),
            pv_claims=(q * S * in_force * pl.col("df_end")).list.sum(),
        )
        .with_columns(by_pv=pl.col("pv_claims") + pl.col("pv_expenses") - pl.col("pv_premiums"))
        .filter(pl.col("months") > 0)
        .collect()
    )
    q_prudent = qv.list_clip(q * 1.2, 0.0, 1.0)
    held = qv.list_clip(reserve(q_prudent, 1.0 - q_prudent), 0.0, float("inf")) + CAPITAL_RATE * S
    next_held = held.list.shift(-1).list.eval(pl.element().fill_null(0.0))  # nothing held after the term
    profit = in_force * ((held + P - E) / v - q * S - p * next_held)
    signatures = (
        base.filter(pl.col("months") > 0)
        .select("policy_id", "issue_age", "term_years", held_0=held.list.first(), profit=profit)
        .with_columns(profit_irr=annual(qv.irr(pl.concat_list(-pl.col("held_0"), pl.col("profit")))))
        .collect()
    )
    return values, signatures


# ---------------------------------------------------------------- AFTER: the same model on the fast helpers
# From here to the END AFTER marker, as the tutorial would show it; `S`, `P`, `E`, `q`,
# `p`, `v`, `in_force`, `reserve` and `annual` are the tutorial's, defined above.


def rates_by_key(block: pl.DataFrame, experience: qv.Table) -> tuple[qv.Table, qv.Table, qv.Table]:
    """The monthly rates of every (issue age, term, policy year) in the block, registered as tables.

    They depend on the keys alone, so each is computed once per key, by the same
    expressions as per element: the lookups then give the very same values.
    """
    years = pl.DataFrame({"policy_year": range(1, block["term_years"].max() + 1)})
    keys = block.select("issue_age", "term_years").unique().join(years, how="cross")
    year = pl.col("policy_year")
    rates = keys.with_columns(
        q=qv.monthly_rate(vbt("issue_age", year) * experience(year)),
        w=qv.monthly_rate(lapse("term_years", year.clip(1, 6))),
    ).with_columns(
        p=(1.0 - pl.col("q")) * (1.0 - pl.col("w")),
        q_prudent=(pl.col("q") * 1.2).clip(0.0, 1.0),
    )
    by_age = rates.unique(["issue_age", "policy_year"])
    keyed = ["issue_age", "policy_year"]
    q = qv.Table.register("q_monthly", by_age, keyed, "q", replace=True)
    q_prudent = qv.Table.register("q_prudent_monthly", by_age, keyed, "q_prudent", replace=True)
    p = qv.Table.register("p_monthly", rates, ["issue_age", "term_years", "policy_year"], "p", replace=True)
    return q, p, q_prudent


def valuation(block: pl.DataFrame, experience: qv.Table) -> pl.DataFrame:
    q_table, p_table, q_prudent_table = rates_by_key(block, experience)
    year, t = grid.policy_year(), grid.t_years()
    q_prudent = pl.col("q_prudent")
    held = pl.col("held")
    return (
        block.lazy()
        .with_columns(months=grid.n_periods)
        .filter(pl.col("months") > 0)  # the policies still in force
        .with_columns(year=year, t=t)
        .with_columns(
            q=q_table("issue_age", "year"),
            p=p_table("issue_age", "term_years", "year"),
            q_prudent=q_prudent_table("issue_age", "year"),
            df_start=curve.discount(pl.col("t") - 1.0 / 12.0),
            df_end=curve.discount("t"),
            expense=EXPENSE_PER_POLICY + EXPENSE_SHARE * P,
        )
        .with_columns(v=pl.col("df_end") / pl.col("df_start"), in_force=qv.survival("p"))
        .with_columns(
            best_estimate=reserve(q, p),
            held=qv.list_clip(reserve(q_prudent, 1.0 - q_prudent), 0.0, float("inf")) + CAPITAL_RATE * S,
        )
        .with_columns(profit=in_force * ((held + P - E) / v - q * S - p * qv.list_shift(held, -1, 0.0)))
        .select(
            "policy_id",
            "months",
            "issue_age",
            "term_years",
            by_recursion=pl.col("best_estimate").list.first(),
            pv_premiums=(P * in_force * pl.col("df_start")).list.sum(),
            pv_expenses=(E * in_force * pl.col("df_start")).list.sum(),
            pv_claims=(q * S * in_force * pl.col("df_end")).list.sum(),
            held_0=held.list.first(),
            profit_irr=annual(qv.irr(pl.concat_list(-held.list.first(), pl.col("profit")))),
        )
        .with_columns(by_pv=pl.col("pv_claims") + pl.col("pv_expenses") - pl.col("pv_premiums"))
        .collect()
    )


# ---------------------------------------------------------------- END AFTER


def after() -> pl.DataFrame:
    return valuation(block, experience)


def assert_close(a: pl.Series, b: pl.Series, rel: float = 1e-12) -> None:
    x, y = a.to_numpy(), b.to_numpy()
    assert np.array_equal(np.isnan(x), np.isnan(y)), a.name
    ok = ~np.isnan(x)
    scale_ = np.maximum(np.abs(x[ok]), np.abs(y[ok]))
    assert np.all(np.abs(x[ok] - y[ok]) <= rel * scale_), (a.name, np.max(np.abs(x[ok] - y[ok]) / scale_))


def main() -> None:
    print(f"{n:,} policies; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    values, signatures = before()
    fast = after()
    assert fast["policy_id"].equals(values["policy_id"]) and fast["policy_id"].equals(signatures["policy_id"])
    for name in ("by_recursion", "pv_premiums", "pv_expenses", "pv_claims", "by_pv"):
        assert_close(fast[name], values[name])
    for name in ("held_0", "profit_irr"):
        assert_close(fast[name], signatures[name])
    elements = int(values["months"].sum())
    print(f"{elements:,} policy-months; results equal to 1e-12 relative")
    report("tutorial valuation (reserves, present values, held, profit IRR)", after, {"the tutorial's route": before})


if __name__ == "__main__":
    main()
