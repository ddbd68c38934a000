"""XIRR of 100,000 rows x 20 dated cash flows: the plugin versus pyxirr row by row.

pyxirr runs on a sample of rows and is scaled to the full row count.
"""

from __future__ import annotations

import datetime as dt

import numpy as np
import polars as pl
import pyxirr
from _common import one_vs_all_threads, report, scale

import quorvane as qv

ROWS = scale(100_000)
FLOWS = 20
SAMPLE = min(ROWS, 10_000)


def main() -> None:
    rng = np.random.default_rng(42)
    flows = rng.uniform(5.0, 15.0, size=(ROWS, FLOWS))
    flows[:, 0] = -100.0
    # Each row starts on its own day; flows follow at irregular gaps of 20 to 40 days.
    starts = rng.integers(0, 3_650, size=(ROWS, 1))
    gaps = rng.integers(20, 41, size=(ROWS, FLOWS))
    gaps[:, 0] = 0
    days = starts + np.cumsum(gaps, axis=1)
    days += (dt.date(2010, 1, 1) - dt.date(1970, 1, 1)).days
    df = pl.DataFrame({"cf": flows, "on": days}).with_columns(
        pl.col("cf").cast(pl.List(pl.Float64)), pl.col("on").cast(pl.List(pl.Int32)).cast(pl.List(pl.Date))
    )
    sample_cf = flows[:SAMPLE].tolist()
    sample_on = df["on"].head(SAMPLE).to_list()

    got = df.head(SAMPLE).select(qv.xirr("cf", "on")).to_series().to_numpy()
    want = np.array([pyxirr.xirr(d, c) for d, c in zip(sample_on, sample_cf)], dtype=float)
    agree = np.nanmax(np.abs(got - want))
    report(
        f"xirr: {ROWS:,} rows x {FLOWS} dated flows (max |difference| to pyxirr {agree:.1e})",
        lambda: df.select(qv.xirr("cf", "on")),
        {"pyxirr xirr, row by row": (lambda: [pyxirr.xirr(d, c) for d, c in zip(sample_on, sample_cf)], ROWS / SAMPLE)},
        runs=3,
    )
    one_vs_all_threads("xirr", lambda: df.select(qv.xirr("cf", "on")), unit=("row", ROWS))


if __name__ == "__main__":
    main()
