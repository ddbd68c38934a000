"""Demo piece: the spreadsheet functions, for each policy's internal rate of return, duration and premiums still due."""

from __future__ import annotations

import datetime as dt

import polars as pl

from quorvane.demo.common import run_alone, section
from quorvane.finance import irr, pv, yearfrac

__all__ = ["IRR_TITLE", "TITLE", "demo_excel", "demo_irr", "run", "sample_policies"]

IRR_TITLE = "Policy cash flows and their internal rates of return"
TITLE = "Durations and the value of premiums still due"


def demo_irr(block: pl.DataFrame) -> pl.DataFrame:
    """Each policy's internal rate of return; `block` needs ``cashflows`` and the columns shown beside it."""
    return block.with_columns(irr("cashflows").alias("irr")).select(
        "policy_id", "issue_age", "premium", "term", pl.col("irr").round(6)
    )


def sample_policies() -> pl.DataFrame:
    """A few policies with issue dates, terms and annual premiums."""
    return pl.DataFrame(
        {
            "policy_id": [1, 2, 3, 4],
            "issue_date": [dt.date(2016, 2, 29), dt.date(2019, 7, 1), dt.date(2021, 1, 31), dt.date(2024, 10, 15)],
            "term_years": [20, 15, 10, 25],
            "annual_premium": [1200.0, 850.0, 2300.0, 640.0],
        }
    )


def demo_excel(
    policies: pl.DataFrame | None = None,
    *,
    valuation_date: dt.date = dt.date(2025, 12, 31),
    annual_rate: float = 0.03,
) -> pl.DataFrame:
    """
    Add each policy's duration at the valuation date and the value of its remaining premiums.

    `policies` needs the columns "issue_date" (Date or Datetime), "term_years" and
    "annual_premium"; without it a small sample is used. Premiums are received at
    the start of each policy year, so their present value is positive (money in).

    Examples
    --------
    >>> from quorvane.demo.finance import demo_excel
    >>> demo_excel().select("policy_id", "duration", "pv_premiums")
    shape: (4, 3)
    ┌───────────┬──────────┬─────────────┐
    │ policy_id ┆ duration ┆ pv_premiums │
    │ ---       ┆ ---      ┆ ---         │
    │ i64       ┆ f64      ┆ f64         │
    ╞═══════════╪══════════╪═════════════╡
    │ 1         ┆ 9.8358   ┆ 10691.81    │
    │ 2         ┆ 6.5018   ┆ 6482.54     │
    │ 3         ┆ 4.9151   ┆ 11020.03    │
    │ 4         ┆ 1.2093   ┆ 11096.83    │
    └───────────┴──────────┴─────────────┘
    """
    policies = sample_policies() if policies is None else policies
    duration = yearfrac("issue_date", valuation_date, basis=1)
    remaining = (pl.col("term_years") - duration).clip(lower_bound=0.0)
    return policies.with_columns(
        duration=duration.round(4),
        remaining_years=remaining.round(4),
        pv_premiums=pv(annual_rate, remaining, -pl.col("annual_premium"), typ=1).round(2),
    )


def run(block: pl.DataFrame) -> None:
    """Print this piece's sections: the block's rates of return, then the sample's durations."""
    section(IRR_TITLE)
    print(demo_irr(block))
    section(TITLE)
    print(demo_excel())


if __name__ == "__main__":
    run_alone(run)
