"""
A small projection of a block of synthetic policies, run by `make demo`.

Every number printed is computed by the library's plugin inside Polars queries.
"""

from __future__ import annotations

import polars as pl

import quorvane as qv


def policies(n: int = 8, seed: int = 7) -> pl.DataFrame:
    """A block of synthetic policies with annual cash-flow vectors."""
    import random

    rng = random.Random(seed)
    rows = []
    for i in range(n):
        premium = rng.choice([1_000.0, 2_500.0, 5_000.0])
        term = rng.choice([5, 10, 15])
        benefit_growth = rng.uniform(0.02, 0.06)
        flows = [-premium] + [premium * benefit_growth * 2 + premium / term] * (term - 1)
        flows[-1] += premium * 0.3
        rows.append(
            {
                "policy_id": i + 1,
                "issue_age": rng.randint(25, 60),
                "premium": premium,
                "term": term,
                "cashflows": flows,
            }
        )
    return pl.DataFrame(rows)


def section(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def main() -> None:
    pl.Config.set_tbl_rows(20)
    pl.Config.set_tbl_width_chars(200)
    pl.Config.set_tbl_cols(-1)
    print(f"quorvane {qv.__version__} demo")

    block = policies()
    section("Policy cash flows and their internal rates of return")
    result = block.with_columns(qv.irr("cashflows").alias("irr")).select(
        "policy_id", "issue_age", "premium", "term", pl.col("irr").round(6)
    )
    print(result)

    from quorvane._demo_excel import demo_excel

    section("Durations and the value of premiums still due")
    print(demo_excel())

    from quorvane._demo_tables import TITLE as TABLES_TITLE
    from quorvane._demo_tables import demo_tables

    section(TABLES_TITLE)
    print(demo_tables(block))

    from quorvane._demo_curves import TITLE as CURVES_TITLE
    from quorvane._demo_curves import demo_curves

    section(CURVES_TITLE)
    print(demo_curves(block))

    from quorvane._demo_vector import TITLE as VECTOR_TITLE
    from quorvane._demo_vector import demo_vector

    section(VECTOR_TITLE)
    print(demo_vector(block))

    from quorvane._demo_rollforward import TITLE as UL_TITLE
    from quorvane._demo_rollforward import demo_rollforward, first_months

    section(UL_TITLE)
    print(first_months(6))
    section("Universal-life projection of the block: COI from the mortality tables, interest from the fitted curve")
    projection = demo_rollforward(block, coi_rate=monthly_coi_from_tables(), credited_rate=monthly_rate_from_curve())
    print(projection)
    totals = projection.select(pl.col("premium", "expense", "coi", "interest").sum().round(2)).row(0, named=True)
    print(
        f"\nBlock of {projection.height} policies over their terms: premiums {totals['premium']:,.2f}, "
        f"expense charges {totals['expense']:,.2f}, cost of insurance {totals['coi']:,.2f}, "
        f"interest credited {totals['interest']:,.2f}."
    )


def monthly_coi_from_tables() -> pl.Expr:
    """Monthly COI rates per policy month: select mortality for three years, then ultimate."""
    from quorvane._demo_tables import SELECT_FACTORS, register_tables

    select, ultimate = register_tables()
    years = pl.int_ranges(0, pl.col("term") * 12).list.eval(pl.element() // 12)
    duration = years + 1
    q = select(issue_age="issue_age", duration=duration).list.eval(pl.element().fill_nan(0.0)) + duration.list.eval(
        (pl.element() > len(SELECT_FACTORS)).cast(pl.Float64)
    ) * ultimate(years + pl.col("issue_age"))
    return q.list.eval(1.0 - (1.0 - pl.element()).pow(1.0 / 12.0))


def monthly_rate_from_curve(spread: float = 0.01) -> pl.Expr:
    """Monthly credited rates: the fitted curve's annual rate at each month's maturity plus a spread."""
    from quorvane._demo_curves import demo_curve

    times = pl.int_ranges(1, pl.col("term") * 12 + 1).list.eval(pl.element() / 12.0)
    annual = qv.curve_eval(times, demo_curve())
    return annual.list.eval((1.0 + pl.element() + spread).pow(1.0 / 12.0) - 1.0)

if __name__ == "__main__":
    main()
