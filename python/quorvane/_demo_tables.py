"""Demo piece: select-and-ultimate mortality looked up per policy and per projection month."""

from __future__ import annotations

import math

import polars as pl

import quorvane as qv
from quorvane._demo_common import run_alone, section

__all__ = ["SELECT_FACTORS", "TITLE", "demo_tables", "register_tables", "run", "ultimate_rate"]

TITLE = "Mortality per projection month: 3-year select table by issue age x duration, then ultimate by attained age"

SELECT_FACTORS = (0.55, 0.70, 0.85)  # of the ultimate rate, in policy years 1 to 3


def ultimate_rate(age: int) -> float:
    """An illustrative Makeham-style annual mortality rate at an attained age."""
    return min(1.0, 0.0002 + 0.00003 * math.exp(0.095 * age))


def register_tables() -> tuple[qv.Table, qv.Table]:
    """Register the demo's select table (issue age x duration) and ultimate table (attained age)."""
    ages = range(18, 121)
    ultimate = pl.DataFrame({"attained_age": list(ages), "q": [ultimate_rate(x) for x in ages]})
    select = pl.DataFrame(
        [
            (x, d, ultimate_rate(x + d - 1) * f)
            for x in range(18, 81)
            for d, f in enumerate(SELECT_FACTORS, start=1)
        ],
        schema={"issue_age": pl.Int64, "duration": pl.Int64, "q": pl.Float64},
        orient="row",
    )
    return (
        qv.Table.register("demo_select", select, ["issue_age", "duration"], "q", replace=True, on_missing="nan"),
        qv.Table.register("demo_ultimate", ultimate, "attained_age", "q", replace=True),
    )


def demo_tables(block: pl.DataFrame) -> pl.DataFrame:
    """
    Project each policy month by month with select-and-ultimate mortality.

    `block` needs the columns ``policy_id``, ``issue_age`` and ``term`` (years).
    Each policy gets one list element per month: its policy year (duration)
    and attained age. The select table is looked up with the scalar issue age
    against the duration list (NaN after the select period), the ultimate
    table with the attained-age list; both are list lookups, one call per
    table for the whole block. Annual rates become monthly ones, and their
    product the probability of surviving the term.
    """
    select, ultimate = register_tables()
    months = pl.int_ranges(0, pl.col("term") * 12)
    years = months.list.eval(pl.element() // 12)
    return (
        block.lazy()
        .select(
            "policy_id",
            "issue_age",
            "term",
            duration=years + 1,
            attained_age=years + pl.col("issue_age"),
        )
        .with_columns(
            q_select=select(issue_age="issue_age", duration="duration"),
            q_ultimate=ultimate("attained_age"),
        )
        .with_columns(
            # Select rates in years 1-3, ultimate rates after them.
            q=pl.col("q_select").list.eval(pl.element().fill_nan(0.0))
            + pl.col("duration").list.eval((pl.element() > len(SELECT_FACTORS)).cast(pl.Float64))
            * pl.col("q_ultimate"),
        )
        .with_columns(q_month=pl.col("q").list.eval(1.0 - (1.0 - pl.element()).pow(1.0 / 12.0)))
        .select(
            "policy_id",
            "issue_age",
            "term",
            months=pl.col("q_month").list.len(),
            q_year_1=pl.col("q").list.first().round(6),
            q_final_year=pl.col("q").list.last().round(6),
            survival_to_term=pl.col("q_month").list.eval((1.0 - pl.element()).product()).list.first().round(4),
        )
        .collect()
    )


def run(block: pl.DataFrame) -> None:
    """Print this piece's section of the demo."""
    section(TITLE)
    print(demo_tables(block))


if __name__ == "__main__":
    run_alone(run)
