"""
A monthly term model four ways: numpy arrays (lifelib's style), heavylight, Polars List expressions, and a projection.

The model: mortality by attained age and duration from a select table (rates
annual, made monthly), lapses by duration, maintenance expenses with
inflation, an acquisition expense, a first-year commission, a monthly premium
priced from the model's own present values and rounded to cents, present
values of premiums, claims, expenses, commissions and net cash flow per
policy, and the portfolio's net cash flow by month. Each side runs in a
subprocess of its own (its time and peak memory alone); the results are
checked equal to 1e-9 relative.

The tutorial's valuation (docs/tutorial.md: best estimate both ways, prudent reserve,
profit IRR, cash flows) is then timed as a projection beside its Polars-expression
version on the same policies.

Run: python benchmarks/projection.py [--policies 10000 100000]
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import polars as pl

INTEREST = 0.04
SELECT_YEARS = 5
AGES = range(18, 100)


def policies(n: int) -> pl.DataFrame:
    rng = np.random.default_rng(7)
    return pl.DataFrame(
        {
            "issue_age": rng.integers(20, 60, n),
            "term": rng.integers(5, 21, n) * 12,  # months
            "sa": rng.integers(50, 500, n) * 1000.0,
        }
    )


def mortality() -> pl.DataFrame:
    rows = [
        (a, d, min(1.0, 0.0004 * 1.09 ** (a - 20) * (0.6 + 0.08 * d))) for a in AGES for d in range(SELECT_YEARS + 1)
    ]
    return pl.DataFrame(rows, schema={"age": pl.Int64, "dur": pl.Int64, "q": pl.Float64}, orient="row")


# --- numpy arrays over policies x months (lifelib's style) -------------------------


def run_numpy(df: pl.DataFrame) -> dict[str, np.ndarray]:
    table = mortality()
    grid = np.full((max(AGES) + 1, SELECT_YEARS + 1), np.nan)
    grid[table["age"].to_numpy(), table["dur"].to_numpy()] = table["q"].to_numpy()
    age0 = df["issue_age"].to_numpy()[:, None]
    term = df["term"].to_numpy()[:, None]
    sa = df["sa"].to_numpy()[:, None]
    width = int(term.max())
    t = np.arange(width)[None, :]
    live = t < term
    year = t // 12

    def q_monthly() -> np.ndarray:
        age = np.minimum(age0 + year, max(AGES))
        return 1 - (1 - grid[age, np.minimum(year, SELECT_YEARS)]) ** (1 / 12)

    def lapse_monthly() -> np.ndarray:
        return np.broadcast_to(1 - (1 - np.maximum(0.1 - 0.02 * year, 0.02)) ** (1 / 12), live.shape)

    q, w = q_monthly(), lapse_monthly()
    survive = (1 - q) * (1 - w)
    pols_if = np.ones_like(q)
    pols_if[:, 1:] = np.cumprod(survive[:, :-1], axis=1)
    pols_if = pols_if * live
    disc = (1 + INTEREST) ** (-(t + 1) / 12)
    claims = pols_if * q * sa
    expenses = pols_if * 5.0 * 1.02 ** (t / 12) + (t == 0) * 300.0 * live
    annuity = (pols_if * disc).sum(axis=1)
    annuity_y1 = (pols_if * (t < 12) * disc).sum(axis=1)
    pv_claims = (claims * disc).sum(axis=1)
    pv_expenses = (expenses * disc).sum(axis=1)
    premium = np.round((pv_claims + pv_expenses) / (annuity - 0.5 * annuity_y1), 2)
    premiums = pols_if * premium[:, None]
    commissions = premiums * 0.5 * (t < 12)
    net = premiums - claims - expenses - commissions
    return {
        "premium": premium,
        "pv_premiums": (premiums * disc).sum(axis=1),
        "pv_claims": pv_claims,
        "pv_expenses": pv_expenses,
        "pv_commissions": (commissions * disc).sum(axis=1),
        "pv_net": (net * disc).sum(axis=1),
        "net_by_month": net.sum(axis=0),
    }


# --- heavylight ---------------------------------------------------------------------


def run_heavylight(df: pl.DataFrame) -> dict[str, np.ndarray]:
    from heavylight import LightModel

    table = mortality()
    grid = np.full((max(AGES) + 1, SELECT_YEARS + 1), np.nan)
    grid[table["age"].to_numpy(), table["dur"].to_numpy()] = table["q"].to_numpy()
    age0, term, sa = df["issue_age"].to_numpy(), df["term"].to_numpy(), df["sa"].to_numpy()
    width = int(term.max())

    class Term(LightModel):
        def __init__(self) -> None:
            super().__init__(agg_function=None)

        def q(self, t):
            year = t // 12
            return 1 - (1 - grid[np.minimum(age0 + year, max(AGES)), min(year, SELECT_YEARS)]) ** (1 / 12)

        def w(self, t):
            return 1 - (1 - max(0.1 - 0.02 * (t // 12), 0.02)) ** (1 / 12)

        def pols_if(self, t):
            if t == 0:
                return (term > 0) * 1.0
            return self.pols_if(t - 1) * (1 - self.q(t - 1)) * (1 - self.w(t - 1)) * (t < term)

        def disc(self, t):
            return (1 + INTEREST) ** (-(t + 1) / 12)

        def claims(self, t):
            return self.pols_if(t) * self.q(t) * sa

        def expenses(self, t):
            return self.pols_if(t) * 5.0 * 1.02 ** (t / 12) + (t == 0) * 300.0 * (term > 0)

        def premium(self):
            pv = sum((self.claims(t) + self.expenses(t)) * self.disc(t) for t in range(width))
            annuity = sum(self.pols_if(t) * self.disc(t) for t in range(width))
            annuity_y1 = sum(self.pols_if(t) * self.disc(t) for t in range(min(12, width)))
            return np.round(pv / (annuity - 0.5 * annuity_y1), 2)

        def premiums(self, t):
            return self.pols_if(t) * self.premium()

        def commissions(self, t):
            return self.premiums(t) * 0.5 * (t < 12)

        def net(self, t):
            return self.premiums(t) - self.claims(t) - self.expenses(t) - self.commissions(t)

    m = Term()
    m.RunModel(width - 1)

    def pv(f) -> np.ndarray:
        return sum(f(t) * m.disc(t) for t in range(width))

    return {
        "premium": m.premium(),
        "pv_premiums": pv(m.premiums),
        "pv_claims": pv(m.claims),
        "pv_expenses": pv(m.expenses),
        "pv_commissions": pv(m.commissions),
        "pv_net": pv(m.net),
        "net_by_month": np.array([m.net(t).sum() for t in range(width)]),
    }


# --- a projection ------------------------------------------------------------------------


def projection_model():
    import quorvane as qv
    from quorvane import projection as qp

    table = qv.Table.register("bench_term_q", mortality(), ["age", "dur"], "q", replace=True)
    proj = qv.Projection(n_periods="term")
    t = proj.t
    year = t // 12
    q = proj.var(
        "q",
        1
        - (1 - proj.lookup(table, qp.minimum(proj.col("issue_age") + year, max(AGES)), qp.minimum(year, SELECT_YEARS)))
        ** (1 / 12),
    )
    w = proj.var("w", 1 - (1 - qp.maximum(0.1 - 0.02 * year, 0.02)) ** (1 / 12))
    proj.var("pols_if", qp.where(t == 0, 1.0, proj["pols_if"].lag() * ((1 - q.lag()) * (1 - w.lag()))))
    disc = proj.var("disc", (1 + INTEREST) ** (-(t + 1) / 12))
    proj.var("claims", proj["pols_if"] * q * proj.col("sa"))
    proj.var("expenses", proj["pols_if"] * 5.0 * 1.02 ** (t / 12) + (t == 0) * 300.0)
    annuity = proj.pv(proj["pols_if"], disc)
    annuity_y1 = proj.pv(proj["pols_if"] * (t < 12), disc)
    pv_claims, pv_expenses = proj.pv(proj["claims"], disc), proj.pv(proj["expenses"], disc)
    proj.scalar("premium", qp.round((pv_claims + pv_expenses) / (annuity - 0.5 * annuity_y1), 2))
    proj.var("premiums", proj["pols_if"] * proj["premium"])
    proj.var("commissions", proj["premiums"] * 0.5 * (t < 12))
    proj.var("net", proj["premiums"] - proj["claims"] - proj["expenses"] - proj["commissions"])
    results = {
        "premium": proj["premium"],
        "pv_premiums": proj.pv(proj["premiums"], disc),
        "pv_claims": pv_claims,
        "pv_expenses": pv_expenses,
        "pv_commissions": proj.pv(proj["commissions"], disc),
        "pv_net": proj.pv(proj["net"], disc),
    }
    return proj, table, results


def run_projection(df: pl.DataFrame) -> dict[str, np.ndarray]:
    import quorvane as qv

    proj, _table, results = projection_model()
    # One pass gives the per-policy values and the net flows the portfolio's
    # are added from (sum_by_period adds as proj.totals does).
    per_policy = df.lazy().select(proj.expr(**results, net=proj["net"])).unnest("projection").collect()
    out = {k: per_policy[k].to_numpy() for k in results}
    out["net_by_month"] = per_policy.select(qv.sum_by_period("net")).item().to_numpy()
    return out


# --- Polars List expressions ---------------------------------------------------------------


def run_polars(df: pl.DataFrame) -> dict[str, np.ndarray]:
    import quorvane as qv

    table = qv.Table.register("bench_term_q", mortality(), ["age", "dur"], "q", replace=True)
    t = pl.int_ranges(0, pl.col("term"))
    year = t.list.eval(pl.element() // 12)
    lf = df.lazy().with_columns(t=t, year=year)
    lf = lf.with_columns(
        q=1
        - (
            1
            - table.lookup(
                (pl.col("year") + pl.col("issue_age")).list.eval(pl.element().clip(upper_bound=max(AGES))),
                pl.col("year").list.eval(pl.element().clip(upper_bound=SELECT_YEARS)),
            )
        ).list.eval(pl.element() ** (1 / 12)),
        w=pl.col("year").list.eval(1 - (1 - (0.1 - 0.02 * pl.element()).clip(lower_bound=0.02)) ** (1 / 12)),
        disc=pl.col("t").list.eval((1 + INTEREST) ** (-(pl.element() + 1) / 12)),
        y1=pl.col("t").list.eval((pl.element() < 12).cast(pl.Float64)),
        infl=pl.col("t").list.eval(1.02 ** (pl.element() / 12)),
        first=pl.col("t").list.eval((pl.element() == 0).cast(pl.Float64)),
    )
    survive = ((1 - pl.col("q")) * (1 - pl.col("w"))).list.eval(pl.element().shift(1, fill_value=1.0).cum_prod())
    lf = lf.with_columns(pols_if=survive)
    lf = lf.with_columns(
        claims=pl.col("pols_if") * pl.col("q") * pl.col("sa"),
        expenses=pl.col("pols_if") * 5.0 * pl.col("infl") + pl.col("first") * 300.0,
    )
    lf = lf.with_columns(
        premium=(
            ((pl.col("claims") * pl.col("disc")).list.sum() + (pl.col("expenses") * pl.col("disc")).list.sum())
            / (
                (pl.col("pols_if") * pl.col("disc")).list.sum()
                - 0.5 * (pl.col("pols_if") * pl.col("y1") * pl.col("disc")).list.sum()
            )
        ).round(2)
    )
    lf = lf.with_columns(premiums=pl.col("pols_if") * pl.col("premium"))
    lf = lf.with_columns(commissions=pl.col("premiums") * 0.5 * pl.col("y1"))
    lf = lf.with_columns(net=pl.col("premiums") - pl.col("claims") - pl.col("expenses") - pl.col("commissions"))
    pv = {
        f"pv_{k}": (pl.col(k) * pl.col("disc")).list.sum()
        for k in ("premiums", "claims", "expenses", "commissions", "net")
    }
    per_policy, totals = pl.collect_all([lf.select(pl.col("premium"), **pv), lf.select(qv.sum_by_period("net"))])
    out = {k: per_policy[k].to_numpy() for k in per_policy.columns}
    out["net_by_month"] = np.array(totals.item().to_list())
    return out


# --- the tutorial's valuation (docs/tutorial.md), both ways ------------------------------

VALUATION_DATE = dt.date(2025, 12, 31)
EXPENSE_PER_POLICY, EXPENSE_SHARE, CAPITAL_RATE = 4.0, 0.025, 0.003


def tutorial_block(n: int) -> pl.DataFrame:
    rng = np.random.default_rng(2025)
    return pl.DataFrame(
        {
            "policy_id": np.arange(1, n + 1),
            "issue_date": [VALUATION_DATE - dt.timedelta(days=int(d)) for d in rng.integers(1, 15 * 365, n)],
            "issue_age": rng.integers(25, 56, n),
            "term_years": rng.choice([10, 20, 30], n),
            "sum_assured": rng.choice([100_000.0, 250_000.0, 500_000.0], n),
        }
    ).with_columns(term_months=12 * pl.col("term_years"))


def tutorial_basis() -> dict[str, Any]:
    """The tutorial's tables and curve, and its block's premiums (outside the timed model)."""
    import quorvane as qv

    vbt = qv.tables.register_soa("vbt15_male_ns", 3265, replace=True)
    experience = qv.Table.register(
        "mortality_experience",
        pl.DataFrame({"policy_year": range(1, 61), "factor": [0.80] * 2 + [0.90] * 3 + [0.95] * 55}),
        "policy_year",
        "factor",
        replace=True,
    )
    lapse_wide = pl.DataFrame(
        {
            "term_years": [10, 20, 30],
            "1": [0.08, 0.10, 0.11],
            "2": [0.07, 0.08, 0.09],
            "3": [0.06, 0.06, 0.07],
            "4": [0.05, 0.05, 0.06],
            "5": [0.04, 0.04, 0.05],
            "6": [0.03, 0.03, 0.03],
        }
    )
    lapse = qv.Table.from_wide("lapse", lapse_wide, row_key="term_years", column_key="policy_year", replace=True)
    curve = qv.Curve.smith_wilson_fit(
        [1, 2, 3, 4, 5, 7, 10, 12, 15, 20],
        [0.0321, 0.0301, 0.0289, 0.0283, 0.0281, 0.0283, 0.0290, 0.0295, 0.0300, 0.0303],
        ufr=0.033,
        alpha=0.1,
    )
    return {"vbt": vbt, "experience": experience, "lapse": lapse, "curve": curve}


def tutorial_premiums(block: pl.DataFrame, basis: dict[str, Any]) -> pl.DataFrame:
    mid_term = pl.col("term_years") // 2 + 1
    return block.with_columns(
        premium=(pl.col("sum_assured") * basis["vbt"]("issue_age", mid_term) * 1.4 / 12 + 5.0).round(2)
    )


def annual(monthly_rate: pl.Expr) -> pl.Expr:
    return (1.0 + monthly_rate).pow(12) - 1.0


def tutorial_results(per_policy: pl.DataFrame, flows: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    import quorvane as qv

    signature = [-float(flows.pop("held_0")), *flows.pop("profit")]
    out = {k: per_policy[k].to_numpy() for k in ("by_recursion", "by_pv", "gross", "held_0", "profit_irr")}
    out["block_irr"] = np.array([pl.select(annual(qv.irr(pl.lit(signature)))).item()])
    return {**out, **flows}


def run_tutorial_projection(block: pl.DataFrame, basis: dict[str, Any]) -> dict[str, np.ndarray]:
    import quorvane as qv
    from quorvane import projection as qp
    from quorvane.projection import Projection, Schedule

    vbt, experience, lapse, curve = basis["vbt"], basis["experience"], basis["lapse"], basis["curve"]
    grid = Schedule.in_force(VALUATION_DATE, "issue_date", "term_months")
    proj = Projection(n_periods=grid)
    year = proj.policy_year
    S, P = proj.col("sum_assured"), proj.col("premium")  # noqa: N806 - the formulas' symbols
    E = EXPENSE_PER_POLICY + EXPENSE_SHARE * P  # noqa: N806
    q_annual = proj.lookup(vbt, proj.col("issue_age"), year) * proj.lookup(experience, year)
    q = proj.var("q", 1.0 - (1.0 - q_annual) ** (1.0 / 12.0))
    w = proj.var("w", 1.0 - (1.0 - proj.lookup(lapse, proj.col("term_years"), qp.minimum(year, 6))) ** (1.0 / 12.0))
    p = proj.var("p", (1.0 - q) * (1.0 - w))
    df_start = proj.var("df_start", proj.discount(curve, proj.t_years - 1.0 / 12.0))
    df_end = proj.var("df_end", proj.discount(curve, proj.t_years))
    v = proj.var("v", df_end / df_start)
    in_force = proj.var("in_force", qp.where(proj.t == 0, 1.0, proj["in_force"].lag() * p.lag()))
    # Written as the Polars side's accumulate runs them: V(k + 1) * multiply + add.
    proj.var("best_estimate", proj["best_estimate"].lead(fill=0.0) * (p * v) + (q * S * v - (P - E)))
    q_prudent = qp.minimum(qp.maximum(q * 1.2, 0.0), 1.0)
    prudent = proj.var(
        "prudent", proj["prudent"].lead(fill=0.0) * ((1.0 - q_prudent) * v) + (q_prudent * S * v - (P - E))
    )
    held = proj.var("held", qp.maximum(prudent, 0.0) + CAPITAL_RATE * S)
    proj.var("profit", in_force * ((held + P - E) / v - q * S - p * held.lead(fill=0.0)))
    proj.var("premiums", P * in_force)
    proj.var("claims", q * S * in_force)
    proj.var("expenses", E * in_force)

    # One pass gives the per-policy values and the flows the block's are added
    # from (sum_by_period adds as proj.totals does).
    cash = ("premiums", "claims", "expenses", "profit")
    per_policy = (
        block.lazy()
        .filter(grid.n_periods > 0)
        .select(
            proj.expr(
                by_recursion=proj.first(proj["best_estimate"]),
                pv_premiums=proj.pv(proj["premiums"], df_start),
                pv_expenses=proj.pv(proj["expenses"], df_start),
                pv_claims=proj.pv(proj["claims"], df_end),
                held_0=proj.first(held),
                monthly_irr=proj.irr(proj["profit"], initial=-proj.first(held)),
                **{k: proj[k] for k in cash},
            ),
        )
        .unnest("projection")
        .collect()
    )
    flows = {k: np.array(v) for k, v in per_policy.select(qv.sum_by_period(k) for k in cash).row(0, named=True).items()}
    flows["held_0"] = np.array(per_policy["held_0"].sum())
    per_policy = per_policy.select(
        "by_recursion",
        "held_0",
        by_pv=pl.col("pv_claims") + pl.col("pv_expenses") - pl.col("pv_premiums"),
        gross=pl.col("pv_claims") + pl.col("pv_expenses") + pl.col("pv_premiums"),
        profit_irr=annual(pl.col("monthly_irr")),
    )
    return tutorial_results(per_policy, flows)


def run_tutorial_polars(block: pl.DataFrame, basis: dict[str, Any]) -> dict[str, np.ndarray]:
    import quorvane as qv
    from quorvane.projection import Schedule

    vbt, experience, lapse, curve = basis["vbt"], basis["experience"], basis["lapse"], basis["curve"]
    grid = Schedule.in_force(VALUATION_DATE, "issue_date", "term_months")

    def monthly(rate: pl.Expr) -> pl.Expr:
        return 1.0 - qv.list_pow(1.0 - rate, 1.0 / 12.0)

    year, t = grid.policy_year(), grid.t_years()
    base = (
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
        .with_columns(in_force=pl.col("p").list.shift(1).list.eval(pl.element().fill_null(1.0).cum_prod()))
    )
    S, P, E = pl.col("sum_assured"), pl.col("premium"), pl.col("expense")  # noqa: N806 - the formulas' symbols
    q, p, v, in_force = pl.col("q"), pl.col("p"), pl.col("v"), pl.col("in_force")

    def reserve(q: pl.Expr, p: pl.Expr) -> pl.Expr:
        return qv.accumulate(0.0, p * v, q * S * v - (P - E), reverse=True)

    q_prudent = qv.list_clip(q * 1.2, 0.0, 1.0)
    held = qv.list_clip(reserve(q_prudent, 1.0 - q_prudent), 0.0, float("inf")) + CAPITAL_RATE * S
    next_held = held.list.shift(-1).list.eval(pl.element().fill_null(0.0))
    profit = in_force * ((held + P - E) / v - q * S - p * next_held)
    per_policy = (
        base.filter(pl.col("months") > 0)
        .select(
            by_recursion=reserve(q, p).list.first(),
            by_pv=(q * S * in_force * pl.col("df_end")).list.sum()
            + (E * in_force * pl.col("df_start")).list.sum()
            - (P * in_force * pl.col("df_start")).list.sum(),
            gross=(q * S * in_force * pl.col("df_end")).list.sum()
            + (E * in_force * pl.col("df_start")).list.sum()
            + (P * in_force * pl.col("df_start")).list.sum(),
            held_0=held.list.first(),
            profit=profit,
        )
        .with_columns(profit_irr=annual(qv.irr(pl.concat_list(-pl.col("held_0"), pl.col("profit")))))
    )
    totals = per_policy.select(qv.sum_by_period(pl.concat_list(-pl.col("held_0"), pl.col("profit"))).alias("signature"))
    cash = base.select(
        premiums=qv.sum_by_period(P * in_force),
        claims=qv.sum_by_period(q * S * in_force),
        expenses=qv.sum_by_period(E * in_force),
    )
    per_policy, totals, cash = pl.collect_all([per_policy, totals, cash])
    signature = totals["signature"].item().to_numpy()
    flows = {k: np.array(cash[k].item()) for k in cash.columns}
    flows["profit"], flows["held_0"] = signature[1:], -signature[0]
    return tutorial_results(per_policy, flows)


SIDES = {"numpy": run_numpy, "heavylight": run_heavylight, "polars": run_polars, "projection": run_projection}
TUTORIAL_SIDES = {"tutorial-polars": run_tutorial_polars, "tutorial-projection": run_tutorial_projection}


def side(name: str, n: int, out: Path) -> None:
    import heavylight  # noqa: F401 - libraries load before the clock starts: it times the model
    import quorvane  # noqa: F401

    if name in TUTORIAL_SIDES:
        basis = tutorial_basis()
        block = tutorial_premiums(tutorial_block(n), basis)
        start = time.perf_counter()
        result = TUTORIAL_SIDES[name](block, basis)
    else:
        df = policies(n)
        start = time.perf_counter()
        result = SIDES[name](df)
    seconds = time.perf_counter() - start
    np.savez(out, **result)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak}))


# A present value of a net flow is a sum of terms of both signs that nearly
# cancel (the premium is priced to break even), so its rounding error follows
# the size of its terms, not of the result: it is measured against the sum of
# the absolute present values it nets. Rates of return are compared as rates
# (their scale is 1).
TERMS = {
    "pv_net": ("pv_premiums", "pv_claims", "pv_expenses", "pv_commissions"),
    "by_pv": ("gross",),
    "by_recursion": ("gross",),
}
RATES = {"profit_irr", "block_irr"}


def compare(a: dict[str, np.ndarray], b: dict[str, np.ndarray]) -> float:
    """The largest difference of `b` from `a`, relative to each value's magnitude."""
    worst = 0.0
    for k in a:
        x, y = a[k], b[k]
        n = min(len(x), len(y))
        assert np.all(x[n:] == 0) and np.all(y[n:] == 0), k
        scale = np.maximum(np.abs(x[:n]), np.abs(y[:n]))
        if k in TERMS:
            scale = sum(np.abs(a[term][:n]) for term in TERMS[k])
        if k in RATES:
            scale = np.maximum(scale, 1.0)
        diff = np.abs(x[:n] - y[:n])
        both_nan = np.isnan(x[:n]) & np.isnan(y[:n])
        diff[both_nan] = 0.0
        rel = np.divide(diff, scale, out=np.zeros_like(diff), where=scale > 0)
        rel[(scale == 0) & (diff > 0)] = np.inf
        rel[np.isnan(rel)] = np.inf  # NaN on one side only
        worst = max(worst, float(rel.max(initial=0.0)))
    return worst


def run_sides(sides: dict[str, Any], n: int) -> tuple[dict[str, dict[str, float]], dict[str, dict[str, np.ndarray]]]:
    """Each side in a subprocess of its own: its time, peak memory and results."""
    stats, results = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in sides:
            out = Path(tmp) / f"{name}.npz"
            done = subprocess.run(
                [sys.executable, __file__, "--side", name, "--policies", str(n), "--out", str(out)],
                capture_output=True,
                text=True,
                check=False,
            )
            if done.returncode != 0:
                print(f"{name}: failed\n{done.stderr[-2000:]}")
                continue
            stats[name] = json.loads(done.stdout.strip().splitlines()[-1])
            results[name] = dict(np.load(out))
    return stats, results


def report(
    stats: dict[str, dict[str, float]], results: dict[str, dict[str, np.ndarray]], base: str, months: int
) -> None:
    for name, s in stats.items():
        diff = compare(results[base], results[name]) if name != base else 0.0
        print(
            f"  {name:<19} {s['seconds']:8.3f} s  {s['seconds'] * 1e9 / months:8.1f} ns/policy-month  "
            f"peak {s['peak'] / 1e6:8.1f} MB  x{s['seconds'] / stats[base]['seconds']:6.1f} the projection's time  "
            f"max rel diff {diff:.1e}"
        )
        assert diff <= 1e-9, f"{name} differs from {base} by {diff:.1e}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--policies", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--side", choices=[*SIDES, *TUTORIAL_SIDES])
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if args.side:
        side(args.side, args.policies[0], args.out)
        return
    for n in args.policies:
        stats, results = run_sides(SIDES, n)
        months = int(policies(n)["term"].sum())
        print(f"\nThe monthly term model: {n:,} policies, {months:,} policy-months")
        report(stats, results, "projection", months)
        stats, results = run_sides(TUTORIAL_SIDES, n)
        from quorvane.projection import Schedule

        grid = Schedule.in_force(VALUATION_DATE, "issue_date", "term_months")
        months = int(tutorial_block(n).select(grid.n_periods).sum().item())
        print(f"The tutorial's valuation: {n:,} policies, {months:,} policy-months in force")
        report(stats, results, "tutorial-projection", months)


if __name__ == "__main__":
    main()
