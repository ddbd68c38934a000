"""IRR of 1,000,000 rows x 20 annual cash flows, and of 2,000 monthly profit
signatures: the plugin versus row-by-row Python.

Row-by-row alternatives run on a sample and are scaled to the full row count.
"""

from __future__ import annotations

import numpy as np
import numpy_financial as npf
import polars as pl
import pyxirr
from _common import one_vs_all_threads, report, scale

import quorvane as qv

ROWS = scale(1_000_000)
SAMPLE = min(ROWS, 20_000)
SIGNATURES = scale(2_000)


def monthly_signatures(rows: int, rng: np.random.Generator) -> list[list[float]]:
    """Monthly profit signatures of term-life policies, one list per policy.

    120 to 360 months: a new-business strain in the first month, then small
    profits that fall with the in-force (monthly lapses and deaths), scaled so
    that the monthly rate of return lies between 1 % and 2 %, with a little noise.
    """
    out = []
    for _ in range(rows):
        months = int(rng.integers(120, 361))
        decrement = rng.uniform(0.005, 0.02)
        root = rng.uniform(0.01, 0.02)
        strain = rng.uniform(200.0, 2_000.0)
        in_force = (1.0 - decrement) ** np.arange(1, months)
        profit = strain / np.sum(in_force / (1.0 + root) ** np.arange(1, months))
        flows = profit * in_force * rng.uniform(0.9, 1.1, size=months - 1)
        out.append([-strain, *flows.tolist()])
    return out


def monthly() -> None:
    rows = monthly_signatures(SIGNATURES, np.random.default_rng(7))
    df = pl.DataFrame({"cf": rows}, schema={"cf": pl.List(pl.Float64)})
    got = df.select(qv.irr("cf")).to_series().to_numpy()
    want = np.array([pyxirr.irr(row) for row in rows], dtype=float)
    agree = np.nanmax(np.abs(got - want))
    report(
        f"irr: {SIGNATURES:,} monthly profit signatures of 120-360 flows (max |difference| to pyxirr {agree:.1e})",
        lambda: df.select(qv.irr("cf")),
        {"pyxirr irr, row by row": lambda: [pyxirr.irr(row) for row in rows]},
        runs=3,
    )
    one_vs_all_threads("irr monthly", lambda: df.select(qv.irr("cf")), unit=("row", SIGNATURES))


def main() -> None:
    rng = np.random.default_rng(42)
    flows = rng.uniform(5.0, 15.0, size=(ROWS, 20))
    flows[:, 0] = -100.0
    df = pl.DataFrame({"cf": flows}).with_columns(pl.col("cf").cast(pl.List(pl.Float64)))
    sample = flows[:SAMPLE].tolist()

    got = df.head(SAMPLE).select(qv.irr("cf")).to_series().to_numpy()
    want = np.array([pyxirr.irr(row) for row in sample], dtype=float)
    agree = np.nanmax(np.abs(got - want))
    report(
        f"irr: {ROWS:,} rows x 20 flows (max |difference| to pyxirr {agree:.1e})",
        lambda: df.select(qv.irr("cf")),
        {
            "numpy-financial irr, row by row": (lambda: [npf.irr(row) for row in sample[:2_000]], ROWS / 2_000),
            "pyxirr irr, row by row": (lambda: [pyxirr.irr(row) for row in sample], ROWS / SAMPLE),
        },
    )
    one_vs_all_threads("irr", lambda: df.select(qv.irr("cf")), unit=("row", ROWS))
    monthly()


if __name__ == "__main__":
    main()
