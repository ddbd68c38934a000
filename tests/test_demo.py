"""`make demo` runs the whole projection end to end."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

from quorvane import demo
from quorvane.demo import valuation as _valuation


def test_demo_runs_every_section(capsys: pytest.CaptureFixture[str]) -> None:
    demo.main([])
    out = capsys.readouterr().out
    for heading in (
        "internal rates of return",
        "Durations and the value of premiums still due",
        "Mortality per projection month",
        "Smith-Wilson",
        "Universal-life projection of the block",
        "In-force term-life block valued at 2025-12-31",
        "Block cash flows by projection year",
    ):
        assert heading in out
    assert "Block of 8 policies over their terms: premiums" in out


def test_in_force_valuation_agrees_with_itself_two_ways() -> None:
    """The backward recursion equals the present values on the curve; block totals equal per-policy sums."""
    policies = _valuation.term_block(200)
    values = _valuation.value_block(policies)
    in_force = values.filter(pl.col("months") > 0)
    assert 0 < in_force.height < values.height  # some terms have run out: zero periods, not an error
    np.testing.assert_allclose(
        in_force["best_estimate_by_recursion"], in_force["best_estimate_by_pv"], rtol=1e-10, atol=1e-6
    )
    flows = _valuation.block_cash_flows(policies)
    assert flows.height == in_force["months"].max()
    per_policy = _valuation.project(policies).select("premiums").collect().explode("premiums")
    assert flows["premiums"].sum() == pytest.approx(per_policy["premiums"].sum(), rel=1e-12)


def test_premiums_are_priced_on_the_valuation_basis() -> None:
    """Valued at issue, each premium meets the claims with the pricing margin and the expenses."""
    block = _valuation.term_block(40).with_columns(issue_date=pl.lit(_valuation.VALUATION_DATE))
    block = _valuation.price(block)
    values = _valuation.value_block(block)
    assert (values["months"] == values["term_months"]).all()
    margin = values["pv_premiums"] - values["pv_expenses"] - (1.0 + _valuation.CLAIMS_MARGIN) * values["pv_claims"]
    # Premiums are rounded to cents: the margin is off by at most half a cent a month in force.
    annuity = values["pv_premiums"] / values["premium"]
    assert (margin.abs() <= 0.005 * annuity * (1.0 - _valuation.EXPENSE_SHARE) + 1e-9).all()
    assert (values["best_estimate_by_pv"] < 0).all()  # a new policy is an asset on its pricing basis


def test_the_demo_block_is_plausible() -> None:
    values = _valuation.value_block(_valuation.term_block(300)).filter(pl.col("months") > 0)
    assert (values["prudent_reserve"] >= 0).all()
    assert (values["prudent_reserve"] > 0).mean() > 0.8  # held reserves are not all floored at zero
    assert (values["prudent_reserve"] >= values["best_estimate_by_pv"] - 1e-6).all()
    # A rate a year (not a monthly rate compounded into thousands of per cent): a few policies whose
    # prudent reserve is floored at zero return more on the small capital they tie up.
    assert -0.1 < values["profit_irr"].median() < 0.2
    assert values["profit_irr"].is_between(-0.5, 5.0).all()


@pytest.mark.parametrize("n", [3, 20])
def test_every_section_takes_the_block_size(capsys: pytest.CaptureFixture[str], n: int) -> None:
    demo.main(["--policies", str(n)])
    out = capsys.readouterr().out
    assert f"{n} policies, " in out  # the valuation's block
    assert f"Block of {n} policies over their terms" in out
