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
