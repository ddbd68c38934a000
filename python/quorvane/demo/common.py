"""What every demo piece shares: the block of policies, the display settings and the section heading."""

from __future__ import annotations

import random
from typing import TYPE_CHECKING

import polars as pl

if TYPE_CHECKING:
    from collections.abc import Callable

__all__ = ["display", "policies", "run_alone", "section"]


def policies(n: int = 8, seed: int = 7) -> pl.DataFrame:
    """A block of synthetic policies with annual cash-flow vectors."""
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


def display() -> pl.Config:
    """The demo's table display, for a ``with`` block: every row and column of its small frames."""
    return pl.Config(tbl_rows=20, tbl_width_chars=200, tbl_cols=-1)


def section(title: str) -> None:
    """Print a section heading, underlined."""
    print()
    print(title)
    print("-" * len(title))


def run_alone(run: Callable[[pl.DataFrame], None]) -> None:
    """Print one piece's sections on the demo's block (``python -m quorvane.demo.<piece>``)."""
    with display():
        run(policies())
