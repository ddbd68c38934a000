"""
Demo piece: an in-force term-life block valued at a valuation date.

Each policy runs from the valuation date to the end of its term
(`Schedule.in_force`). Mortality is select-and-ultimate by duration and
attained age, lapses by policy year; cash flows are discounted on the demo's
Smith-Wilson curve. Premiums were priced at issue on this same basis, with a
margin on the claims (`price`). The piece shows:

- the best-estimate value as present values on the curve's discount factors,
  and the same value by the backward (reserve) recursion, `.lead()`: the
  two agree;
- reserves on a prudent basis (mortality +20%, no lapses, never negative) by
  the same recursion;
- each policy's profit signature from the valuation date: the reserve and
  required capital it ties up at that date, then the profits as they emerge
  (the reserve and capital released as policies die, lapse or expire); its
  internal rate of return is the return on those assets, above the curve's
  yield where premiums exceed best-estimate claims and costs;
- the block's expected cash flows per month, added across policies with
  `Projection.totals`.
"""

from __future__ import annotations

import datetime as dt
import random

import polars as pl

import quorvane as qv
from quorvane.demo.common import run_alone, section
from quorvane.demo.curves import demo_curve
from quorvane.demo.tables import mortality
from quorvane import projection as qp
from quorvane.projection import Projection, Schedule

__all__ = [
    "CLAIMS_MARGIN",
    "LAPSE_RATES",
    "TITLE",
    "VALUATION_DATE",
    "block_cash_flows",
    "price",
    "project",
    "register_lapses",
    "run",
    "term_block",
    "value_block",
    "valuation",
    "valued",
]

TITLE = "In-force term-life block valued at 2025-12-31"
VALUATION_DATE = dt.date(2025, 12, 31)

#: Annual lapse rates in policy years 1 to 5; 3% a year after them.
LAPSE_RATES = (0.10, 0.08, 0.06, 0.05, 0.04)
ULTIMATE_LAPSE = 0.03
#: The prudent reserve basis loads best-estimate mortality by 20% and assumes no lapses.
RESERVE_MORTALITY_LOADING = 1.2
#: Required capital per policy in force, as a share of the sum assured.
CAPITAL_RATE = 0.003
#: Monthly expense per policy, and a share of each premium.
EXPENSE_PER_POLICY, EXPENSE_SHARE = 4.0, 0.025
#: Premiums cover the best-estimate claims with this margin, and the expenses.
CLAIMS_MARGIN = 0.5


def term_block(n: int = 1_000, seed: int = 11) -> pl.DataFrame:
    """
    A synthetic in-force block of level-premium term policies.

    Issue dates fall in the 15 years before the valuation date, so a few
    terms have already run out; each monthly premium is priced at issue on
    the valuation basis (`price`).
    """
    rng = random.Random(seed)
    rows = []
    for i in range(n):
        term_years = rng.choice([10, 20, 30])
        rows.append(
            {
                "policy_id": i + 1,
                "issue_date": VALUATION_DATE - dt.timedelta(days=rng.randrange(15 * 365)),
                "issue_age": rng.randint(25, 55),
                "term_months": 12 * term_years,
                "sum_assured": rng.choice([100_000.0, 250_000.0, 500_000.0]),
            }
        )
    return price(pl.DataFrame(rows))


def price(block: pl.DataFrame) -> pl.DataFrame:
    """
    Price each policy's level monthly premium at issue, on the basis the block is valued on.

    From issue to the end of the term, with the same mortality, lapses and
    curve as the valuation: the premium P, paid at the start of each month
    while in force, meets the claims with a margin and the expenses,
    ``P * annuity = (1 + margin) * PV(claims) + E * annuity + share * P * annuity``,
    rounded to cents.
    """
    lapse = register_lapses()
    curve = demo_curve()
    month = pl.int_ranges(1, pl.col("term_months") + 1)
    year = month.list.eval((pl.element() - 1) // 12 + 1)
    t = month.list.eval(pl.element().cast(pl.Float64) / 12.0)
    q = _monthly(mortality().lookup("issue_age", year))
    p = (1.0 - q) * (1.0 - _monthly(lapse(year)))
    in_force = _shifted(p, 1.0, 1).list.eval(pl.element().cum_prod())
    annuity = (in_force * curve.discount(t - 1.0 / 12.0)).list.sum()
    claims = (in_force * q * curve.discount(t)).list.sum() * pl.col("sum_assured")
    premium = ((1.0 + CLAIMS_MARGIN) * claims / annuity + EXPENSE_PER_POLICY) / (1.0 - EXPENSE_SHARE)
    return block.with_columns(premium=premium.round(2))


def register_lapses() -> qv.Table:
    """Register the demo's lapse table: annual rates by policy year."""
    years = list(range(1, 61))
    rates = [LAPSE_RATES[y - 1] if y <= len(LAPSE_RATES) else ULTIMATE_LAPSE for y in years]
    return qv.Table.register(
        "demo_lapse", pl.DataFrame({"policy_year": years, "w": rates}), "policy_year", "w", replace=True
    )


def _monthly(annual: pl.Expr) -> pl.Expr:
    """A monthly rate from an annual one, with a constant force over the year."""
    return 1.0 - qv.list_pow(1.0 - annual, 1.0 / 12.0)


def _shifted(values: pl.Expr, fill: float, n: int) -> pl.Expr:
    """Each list moved `n` places along (later for n > 0), the vacated places set to `fill`."""
    return values.list.shift(n).list.eval(pl.element().fill_null(fill))


def valuation() -> Projection:
    """The valuation's variables per policy and month from the valuation date, as one projection."""
    lapse = register_lapses()
    curve = demo_curve()
    proj = Projection(n_periods=Schedule.in_force(VALUATION_DATE, "issue_date", "term_months"))
    year = proj.policy_year
    S, P = proj.col("sum_assured"), proj.col("premium")  # noqa: N806 - the formulas' symbols
    E = EXPENSE_PER_POLICY + EXPENSE_SHARE * P  # noqa: N806
    # Select rates by issue age and policy year, ultimate by attained age after the select period.
    q = proj.var("q", _monthly_of(proj.lookup(mortality(), proj.col("issue_age"), year)))
    w = proj.var("w", _monthly_of(proj.lookup(lapse, year)))
    p = proj.var("p", (1.0 - q) * (1.0 - w))
    # Cash flows at the start of month k are discounted from t - 1/12, at its end from t.
    proj.var("df_start", proj.discount(curve, proj.t_years - 1.0 / 12.0))
    proj.var("df_end", proj.discount(curve, proj.t_years))
    v = proj.var("v", proj["df_end"] / proj["df_start"])
    # Policies in force at the start of each month, per policy at the valuation date.
    in_force = proj.var("in_force", qp.where(proj.t == 0, 1.0, proj["in_force"].lag() * p.lag()))
    proj.var("premiums", P * in_force)
    proj.var("expenses", E * in_force)
    proj.var("claims", S * in_force * q)
    # The reserve per policy in force at the start of each month, by the backward recursion
    # V(k) = (q(k+1) * S + p(k+1) * V(k+1)) * v(k+1) - (P - E), from V = 0 at the end of the term.
    proj.var("best_estimate", proj["best_estimate"].lead(fill=0.0) * (p * v) + (q * S * v - (P - E)))
    q_reserve = qp.minimum(qp.maximum(q * RESERVE_MORTALITY_LOADING, 0.0), 1.0)
    prudent = proj.var(
        "prudent", proj["prudent"].lead(fill=0.0) * ((1.0 - q_reserve) * v) + (q_reserve * S * v - (P - E))
    )
    # Held reserves are never negative (a negative reserve would be an asset).
    reserve = proj.var("reserve", qp.maximum(prudent, 0.0))
    held = proj.var("held", reserve + CAPITAL_RATE * S)
    # Profit in month k: the prudent reserve and capital held at its start, with premiums
    # less expenses, earn the curve's forward rate; claims are paid; the survivors' reserve
    # and capital are set up again (none after the end of the term).
    proj.var("profit", in_force * ((held + P - E) / v - q * S - p * held.lead(fill=0.0)))
    return proj


def _monthly_of(annual: qp.Node) -> qp.Node:
    """A monthly rate from an annual one, with a constant force over the year."""
    return 1.0 - (1.0 - annual) ** (1.0 / 12.0)


PROJECTED = ("q", "w", "p", "df_start", "df_end", "v", "in_force", "premiums", "expenses", "claims")
VALUED = ("best_estimate", "reserve", "held", "profit")


def _with_variables(block: pl.DataFrame, names: tuple[str, ...]) -> pl.LazyFrame:
    proj = valuation()
    grid = Schedule.in_force(VALUATION_DATE, "issue_date", "term_months")
    lists = proj.expr(**{name: proj[name] for name in names})
    return block.lazy().with_columns(lists, months=grid.n_periods, month=grid.month()).unnest("projection")


def project(block: pl.DataFrame) -> pl.LazyFrame:
    """Every policy's monthly vectors from the valuation date: decrements, in force, cash flows, discounting."""
    return _with_variables(block, PROJECTED)


def valued(block: pl.DataFrame) -> pl.LazyFrame:
    """`project` with the best-estimate value, the prudent reserve and the profit per month, all per policy."""
    return _with_variables(block, PROJECTED + VALUED)


def value_block(block: pl.DataFrame) -> pl.DataFrame:
    """Per policy: present values on the curve, reserves by recursion, and the profit signature's IRR."""
    proj = valuation()
    grid = Schedule.in_force(VALUATION_DATE, "issue_date", "term_months")
    return (
        block.lazy()
        .select(
            "policy_id",
            "issue_date",
            "issue_age",
            "term_months",
            "sum_assured",
            "premium",
            grid.n_periods.alias("months"),
            proj.expr(
                pv_premiums=proj.pv(proj["premiums"], proj["df_start"]),
                pv_claims=proj.pv(proj["claims"], proj["df_end"]),
                pv_expenses=proj.pv(proj["expenses"], proj["df_start"]),
                best_estimate_by_recursion=proj.first(proj["best_estimate"]),
                prudent_reserve=proj.first(proj["reserve"]),
                # The return on the assets the policy ties up: its reserve and capital at the valuation
                # date, paid back by the profits as they emerge.
                monthly_irr=proj.irr(proj["profit"], initial=-proj.first(proj["held"])),
            ),
        )
        .unnest("projection")
        .with_columns(profit_irr=(1.0 + pl.col("monthly_irr")).pow(12) - 1.0)
        .drop("monthly_irr")
        .with_columns(best_estimate_by_pv=pl.col("pv_claims") + pl.col("pv_expenses") - pl.col("pv_premiums"))
        .collect()
    )


def block_cash_flows(block: pl.DataFrame) -> pl.DataFrame:
    """The block's expected premiums, claims and expenses per month, added across policies."""
    proj = valuation()
    return (
        block.select(proj.totals(**{c: proj[c] for c in ("premiums", "claims", "expenses")}))
        .unnest("projection")
        .explode("premiums", "claims", "expenses")
        .with_row_index("month", offset=1)
        .with_columns(net=pl.col("premiums") - pl.col("claims") - pl.col("expenses"))
    )


def run(block: pl.DataFrame) -> None:
    """Print this piece's section of the demo: a term block as large as the demo's block."""
    section(TITLE)
    policies = term_block(block.height)
    values = value_block(policies)
    in_force = values.filter(pl.col("months") > 0)
    expired = values.height - in_force.height
    print(
        f"{values.height:,} policies, {in_force.height:,} in force ({expired} past their term); "
        f"best-estimate liability {in_force['best_estimate_by_pv'].sum():,.0f}, "
        f"prudent reserve {in_force['prudent_reserve'].sum():,.0f}"
    )
    print(
        f"Premiums priced at issue on the valuation basis with a {CLAIMS_MARGIN:.0%} margin on claims. Per policy "
        "(first 8 in force): present values on the curve, reserves by backward recursion, and the profit "
        "signature's internal rate of return in % a year"
    )
    print(
        in_force.head(8).select(
            "policy_id",
            "issue_date",
            "issue_age",
            "sum_assured",
            "premium",
            "months",
            pl.col("pv_premiums", "pv_claims", "best_estimate_by_pv", "best_estimate_by_recursion").round(2),
            pl.col("prudent_reserve").round(2),
            (100.0 * pl.col("profit_irr")).round(1).alias("profit_irr_%pa"),
        )
    )
    flows = block_cash_flows(policies)
    yearly = (
        flows.group_by(year=(pl.col("month") - 1) // 12 + 1, maintain_order=True)
        .agg(pl.col("premiums", "claims", "expenses", "net").sum().round(0))
        .head(10)
    )
    print("Block cash flows by projection year (Projection.totals over every policy's months)")
    print(yearly)


if __name__ == "__main__":
    run_alone(run)
