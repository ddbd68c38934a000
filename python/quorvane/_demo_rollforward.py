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

from quorvane.rollforward import Rollforward

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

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
    >>> from quorvane._demo_rollforward import universal_life_program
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
    age = issue_age[:, None] + np.arange(n_months)[None, :] / 12.0
    q_annual = np.minimum(0.00005 * np.exp(0.09 * age), 1.0)
    coi = 1.0 - (1.0 - q_annual) ** (1.0 / 12.0)
    # Level premiums a little above the first year's cost: funded early, strained later.
    premium = np.round(face * coi[:, 0] * rng.uniform(1.2, 2.5, n_policies) + 25.0, 2)
    shocks = rng.normal(0.0, 0.0015, (n_policies, n_months)).cumsum(axis=1)
    credited = (1.0 + np.clip(0.04 + shocks, -0.02, 0.10)) ** (1.0 / 12.0) - 1.0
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
            "credited_rate": _as_lists(credited),
        }
    )


def _as_lists(matrix: np.ndarray) -> pl.Series:
    n, t = matrix.shape
    return pl.Series(np.ascontiguousarray(matrix).ravel()).reshape((n, t)).cast(pl.List(pl.Float64))


def demo_rollforward(
    n_policies: int = 6, n_months: int = 120, *, out: Callable[[object], None] = print
) -> pl.DataFrame:
    """
    Run the universal-life example and show its results; returns the per-policy summary.

    Prints one policy's first months (account value and the four movements)
    and, per policy, the account value after 1, 5 and 10 years and the month
    the policy lapsed (if it did).
    """
    portfolio = universal_life_portfolio(n_policies, n_months)
    program = universal_life_program()
    result = portfolio.select(
        "policy_id",
        "issue_age",
        "death_benefit",
        program.expr(initial={"av": "av0"}, n_periods=n_months, track_increments=True),
    ).unnest("rollforward")

    out("Universal life: premium, expense charge, COI on the net amount at risk (corridor), capped interest")
    first = result.row(0, named=True)
    months = min(6, n_months)
    out(
        pl.DataFrame(
            {
                "month": list(range(1, months + 1)),
                "av_bop": first["av@bop"][:months],
                "premium": first["increment_premium"][:months],
                "expense": first["increment_expense"][:months],
                "coi": first["increment_coi"][:months],
                "interest": first["increment_interest"][:months],
                "av_eop": first["av@eop"][:months],
            }
        )
    )
    summary = result.select(
        "policy_id",
        "issue_age",
        "death_benefit",
        *(pl.col("av@eop").list.get(m - 1, null_on_oob=True).alias(f"av_month_{m}") for m in (12, 60, 120)),
        # A lapsed policy's months after the lapse are all zero.
        pl.col("av@eop").list.eval(pl.element() > 0).list.sum().alias("months_in_force"),
    )
    out(summary)
    return summary
