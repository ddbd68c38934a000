"""Demo piece: each policy's fund rolled forward year by year with the vector functions."""

from __future__ import annotations

import polars as pl

from quorvane.demo.common import run_alone, section
from quorvane.vectors import accumulate, fill_series, list_clip, list_conditional

__all__ = ["TITLE", "demo_vector", "run"]

TITLE = "Fund roll-forward: 4% growth for five years then 2.5%, premiums in the first three years"


def demo_vector(block: pl.DataFrame) -> pl.DataFrame:
    """
    Roll a fund forward over each policy's term, one list element per policy year.

    `block` needs the columns ``policy_id``, ``premium`` and ``term`` (years).
    The year vectors come from `fill_series`, growth factors and premiums from
    `list_conditional`, the fund from `accumulate` (``fund = fund * growth +
    premium``), and `list_clip` caps the reported fund at four premiums.
    """
    year = fill_series(pl.col("term").cast(pl.Int64), 1, 1)
    growth = list_conditional(year, "lte", 5, 1.04, 1.025)
    premiums = list_conditional(year, "lte", 3, "premium", 0.0)
    fund = accumulate(0.0, growth, premiums)
    return block.select(
        "policy_id",
        "premium",
        "term",
        fund.list.get(2, null_on_oob=True).round(2).alias("fund_year_3"),
        fund.list.last().round(2).alias("fund_at_term"),
        list_clip(fund, 0.0, pl.col("premium") * 4).list.last().round(2).alias("capped_at_term"),
    )


def run(block: pl.DataFrame) -> None:
    """Print this piece's section of the demo."""
    section(TITLE)
    print(demo_vector(block))


if __name__ == "__main__":
    run_alone(run)
