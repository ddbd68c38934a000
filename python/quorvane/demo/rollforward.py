"""
A worked universal-life example for the demo: one account value rolled forward monthly.

Each month: the premium is credited, the expense charge taken, the cost of
insurance deducted on the net amount at risk (with the corridor test), then
interest credited at the scenario rate held between a floor and a cap. A
policy lapses once its account value is exhausted at the end of a month.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import polars as pl

from quorvane.demo.common import run_alone, section
from quorvane.demo.curves import demo_curve
from quorvane.demo.tables import mortality
from quorvane.curves import curve_eval
from quorvane.rollforward import Rollforward

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = [
    "BLOCK_TITLE",
    "CAP_RATE",
    "FLOOR_RATE",
    "TITLE",
    "UL_INPUTS",
    "demo_rollforward",
    "first_months",
    "monthly_coi_from_tables",
    "monthly_rate_from_curve",
    "portfolio_from_block",
    "run",
    "universal_life_portfolio",
    "universal_life_program",
]

#: Inputs the program reads: plain columns hold one value per policy, lists one value per month.
UL_INPUTS = {
    "premium": "monthly premium",
    "expense_charge": "monthly policy fee plus premium load",
    "coi_rate": "list: monthly cost-of-insurance rate by attained age",
    "death_benefit": "specified amount",
    "corridor_factor": "corridor factor (NAR >= (k - 1) AV)",
    "credited_rate": "list: monthly credited-rate scenario",
}

#: Monthly floor and cap on the credited rate (0% and about 6% a year).
FLOOR_RATE = 0.0
CAP_RATE = 0.00486755


def universal_life_program(
    *, round_coi: int | None = 2, captures: Sequence[str] = ("av@bop", "av@eop")
) -> Rollforward:
    """
    The universal-life roll-forward: premium, expense, COI on the NAR with a corridor, capped interest, lapse.

    Parameters
    ----------
    round_coi
        Decimals the monthly cost of insurance is rounded to (None: not rounded).
    captures
        The account values returned: at the start ("av@bop") and end ("av@eop") of each month.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane.demo.rollforward import universal_life_program
    >>> policy = pl.DataFrame({
    ...     "av0": [1000.0], "premium": [100.0], "expense_charge": [10.0],
    ...     "coi_rate": [[0.0001, 0.0001]], "death_benefit": [100000.0],
    ...     "corridor_factor": [2.5], "credited_rate": [[0.004, 0.004]],
    ... })
    >>> expr = universal_life_program().expr(initial={"av": "av0"}, n_periods=2)
    >>> policy.select(expr).unnest("rollforward").to_dicts()
    [{'av@bop': [1000.0, 1084.4304399999999], 'av@eop': [1084.4304399999999, 1169.2086417599999]}]
    """
    rf = Rollforward(states=["av"], points=["bop", "eop"])
    rf.add("av", "premium", label="premium")
    rf.subtract("av", "expense_charge", label="expense")
    rf.deduct_nar(
        "av", "coi_rate", "death_benefit", corridor_factor="corridor_factor", round_charge=round_coi, label="coi"
    )
    rf.grow_capped("av", "credited_rate", floor=FLOOR_RATE, cap=CAP_RATE, label="interest")
    rf.lapse_when_non_positive("av")
    rf.capture(*captures)
    return rf


def universal_life_portfolio(n_policies: int, n_months: int, *, seed: int = 7) -> pl.DataFrame:
    """
    A synthetic portfolio with the program's inputs: issue ages 25-65, level premiums, a rate scenario.

    COI rates follow a Gompertz mortality curve by attained age (annual rates
    turned monthly); the credited-rate scenario wanders around 4% a year.
    """
    rng = np.random.default_rng(seed)
    issue_age = rng.integers(25, 66, n_policies)
    face = rng.choice([50_000.0, 100_000.0, 250_000.0, 500_000.0], n_policies)
    coi = _monthly_coi(issue_age, n_months)
    # Level premiums a little above the first year's cost: funded early, strained later.
    premium = np.round(face * coi[:, 0] * rng.uniform(1.2, 2.5, n_policies) + 25.0, 2)
    return pl.DataFrame(
        {
            "policy_id": np.arange(n_policies),
            "issue_age": issue_age,
            "av0": np.round(rng.uniform(0.0, 5_000.0, n_policies), 2),
            "premium": premium,
            "expense_charge": np.round(5.0 + 0.05 * premium, 2),
            "coi_rate": _as_lists(coi),
            "death_benefit": face,
            "corridor_factor": np.where(issue_age < 40, 2.5, 1.85),
            "credited_rate": _as_lists(_credited_scenario(rng, n_policies, n_months)),
        }
    )


def _monthly_coi(issue_age: np.ndarray, n_months: int) -> np.ndarray:
    age = issue_age[:, None] + np.arange(n_months)[None, :] / 12.0
    q_annual = np.minimum(0.00005 * np.exp(0.09 * age), 1.0)
    return 1.0 - (1.0 - q_annual) ** (1.0 / 12.0)


def _credited_scenario(rng: np.random.Generator, n_policies: int, n_months: int) -> np.ndarray:
    shocks = rng.normal(0.0, 0.0015, (n_policies, n_months)).cumsum(axis=1)
    return (1.0 + np.clip(0.04 + shocks, -0.02, 0.10)) ** (1.0 / 12.0) - 1.0


def _as_lists(matrix: np.ndarray) -> pl.Series:
    n, t = matrix.shape
    return pl.Series(np.ascontiguousarray(matrix).ravel()).reshape((n, t)).cast(pl.List(pl.Float64))


def portfolio_from_block(
    block: pl.DataFrame, *, coi_rate: pl.Expr | None = None, credited_rate: pl.Expr | None = None, seed: int = 7
) -> pl.DataFrame:
    """
    Universal-life inputs for a block of policies, each running its own term.

    `block` needs ``policy_id``, ``issue_age``, ``premium`` (annual) and
    ``term`` (years). Each policy runs ``term * 12`` months: its lists have that
    many values. `coi_rate` and `credited_rate` may supply the monthly lists
    (e.g. rates looked up in a mortality table, forward rates of a curve);
    by default a Gompertz curve and a random scenario stand in.
    """
    rng = np.random.default_rng(seed)
    months = block["term"].to_numpy() * 12
    ages = block["issue_age"].to_numpy()
    frame = block.select(
        "policy_id",
        "issue_age",
        "term",
        n_months=pl.col("term") * 12,
        av0=pl.lit(0.0),
        premium=(pl.col("premium") / 12.0).round(2),
        expense_charge=(5.0 + 0.05 * pl.col("premium") / 12.0).round(2),
        death_benefit=pl.col("premium") * 40.0,
        corridor_factor=pl.when(pl.col("issue_age") < 40).then(2.5).otherwise(1.85),
    )
    default_coi = [_monthly_coi(np.array([a]), int(m))[0].tolist() for a, m in zip(ages, months)]
    default_credited = [_credited_scenario(rng, 1, int(m))[0].tolist() for m in months]
    return frame.with_columns(
        coi_rate=coi_rate if coi_rate is not None else pl.Series(default_coi, dtype=pl.List(pl.Float64)),
        credited_rate=(
            credited_rate if credited_rate is not None else pl.Series(default_credited, dtype=pl.List(pl.Float64))
        ),
    )


TITLE = "Universal life month by month: premium, expense, COI on the net amount at risk (corridor), capped interest"
BLOCK_TITLE = "Universal-life projection of the block: COI from the mortality tables, interest from the fitted curve"


def demo_rollforward(
    block: pl.DataFrame | None = None,
    *,
    coi_rate: pl.Expr | None = None,
    credited_rate: pl.Expr | None = None,
) -> pl.DataFrame:
    """
    Roll each policy's account value forward and summarise it per policy.

    Without `block`, six synthetic policies run 120 months each (a uniform
    schedule); with a block (see `portfolio_from_block`) each policy runs its
    own term (per-policy period counts). Returns, per policy, the account value
    after 1, 5 and 10 years (null past the term), the months the policy stayed
    in force, and the totals of the four movements.
    """
    n_periods: int | pl.Expr
    if block is None:
        portfolio, n_periods = universal_life_portfolio(6, 120), 120
    else:
        portfolio = portfolio_from_block(block, coi_rate=coi_rate, credited_rate=credited_rate)
        n_periods = pl.col("n_months")
    program = universal_life_program()
    movements = ("premium", "expense", "coi", "interest")
    return (
        portfolio.lazy()
        .select(
            "policy_id",
            "issue_age",
            "death_benefit",
            program.expr(initial={"av": "av0"}, n_periods=n_periods, track_increments=True),
        )
        .unnest("rollforward")
        .select(
            "policy_id",
            "issue_age",
            "death_benefit",
            *(pl.col("av@eop").list.get(m - 1, null_on_oob=True).round(2).alias(f"av_month_{m}") for m in (12, 60, 120)),
            # After a lapse every month is zero.
            months_in_force=pl.col("av@eop").list.eval(pl.element() > 0).list.sum(),
            **{m: pl.col(f"increment_{m}").list.sum().round(2) for m in movements},
        )
        .collect()
    )


def first_months(months: int = 6) -> pl.DataFrame:
    """The first months of the first synthetic policy: the account value and each movement."""
    portfolio = universal_life_portfolio(1, months)
    row = (
        portfolio.select(universal_life_program().expr(initial={"av": "av0"}, n_periods=months, track_increments=True))
        .unnest("rollforward")
        .row(0, named=True)
    )
    return pl.DataFrame(
        {
            "month": list(range(1, months + 1)),
            "av_bop": row["av@bop"],
            **{m: row[f"increment_{m}"] for m in ("premium", "expense", "coi", "interest")},
            "av_eop": row["av@eop"],
        }
    )


def monthly_coi_from_tables() -> pl.Expr:
    """Monthly COI rates per policy month from the demo's select-and-ultimate mortality."""
    duration = pl.int_ranges(0, pl.col("term") * 12).list.eval(pl.element() // 12 + 1)
    q = mortality().lookup("issue_age", duration)
    return q.list.eval(1.0 - (1.0 - pl.element()).pow(1.0 / 12.0))


def monthly_rate_from_curve(spread: float = 0.01) -> pl.Expr:
    """Monthly credited rates: the fitted curve's annual rate at each month's maturity plus a spread."""
    times = pl.int_ranges(1, pl.col("term") * 12 + 1).list.eval(pl.element() / 12.0)
    annual = curve_eval(times, demo_curve())
    return annual.list.eval((1.0 + pl.element() + spread).pow(1.0 / 12.0) - 1.0)


def run(block: pl.DataFrame) -> None:
    """Print this piece's sections: one policy's first months, then the block with the tables' and curve's rates."""
    section(TITLE)
    print(first_months(6))
    section(BLOCK_TITLE)
    projection = demo_rollforward(block, coi_rate=monthly_coi_from_tables(), credited_rate=monthly_rate_from_curve())
    print(projection)
    totals = projection.select(pl.col("premium", "expense", "coi", "interest").sum().round(2)).row(0, named=True)
    print(
        f"\nBlock of {projection.height} policies over their terms: premiums {totals['premium']:,.2f}, "
        f"expense charges {totals['expense']:,.2f}, cost of insurance {totals['coi']:,.2f}, "
        f"interest credited {totals['interest']:,.2f}."
    )


if __name__ == "__main__":
    run_alone(run)
