"""IRR of 1,000,000 rows x 20 cash flows: the plugin versus row-by-row Python.

Row-by-row alternatives run on a sample and are scaled to the full row count.
"""

from __future__ import annotations

import numpy as np
import numpy_financial as npf
import polars as pl
import pyxirr
from _common import best_of, one_vs_all_threads, report, scale

import quorvane as qv

ROWS = scale(1_000_000)
SAMPLE = min(ROWS, 20_000)


def main() -> None:
    rng = np.random.default_rng(42)
    flows = rng.uniform(5.0, 15.0, size=(ROWS, 20))
    flows[:, 0] = -100.0
    df = pl.DataFrame({"cf": flows}).with_columns(pl.col("cf").cast(pl.List(pl.Float64)))
    sample = flows[:SAMPLE].tolist()

    ours = best_of(lambda: df.select(qv.irr("cf")))
    per_row_npf = best_of(lambda: [npf.irr(row) for row in sample[:2_000]], repeat=1) * ROWS / 2_000
    per_row_pyxirr = best_of(lambda: [pyxirr.irr(row) for row in sample], repeat=1) * ROWS / SAMPLE

    got = df.head(SAMPLE).select(qv.irr("cf")).to_series().to_numpy()
    want = np.array([pyxirr.irr(row) for row in sample], dtype=float)
    agree = np.nanmax(np.abs(got - want))
    report(
        f"irr: {ROWS:,} rows x 20 flows (max |difference| to pyxirr {agree:.1e})",
        ours,
        {"numpy-financial irr, row by row": per_row_npf, "pyxirr irr, row by row": per_row_pyxirr},
    )
    one_vs_all_threads("irr", lambda: df.select(qv.irr("cf")), unit=("row", ROWS))


if __name__ == "__main__":
    main()
