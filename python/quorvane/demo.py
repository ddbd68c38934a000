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
    pl.Config.set_tbl_width_chars(120)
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


if __name__ == "__main__":
    main()
