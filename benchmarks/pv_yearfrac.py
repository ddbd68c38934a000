"""PV and YEARFRAC over 10,000,000 rows: the plugin against what a user would write instead.

- PV: the same formula as native Polars expressions (eager and streaming), and
  numpy-financial on the same arrays.
- YEARFRAC basis 3 (actual/365): native Polars date arithmetic.
- YEARFRAC basis 1 (actual/actual): the per-row `yearfrac` package, run on a
  sample and scaled to the full row count (it is slow).

QUORVANE_BENCH_SCALE=10 divides the row count for a quick run.
"""

from __future__ import annotations

import numpy as np
import numpy_financial as npf
import polars as pl
import yearfrac as yearfrac_pkg
from _common import one_vs_all_threads, report, scale

import quorvane as qv

ROWS = scale(10_000_000)
SAMPLE = min(ROWS, 20_000)
FV, TYP = 1000.0, 1


def run(df: pl.DataFrame, expr: pl.Expr, engine: str) -> pl.DataFrame:
    if engine == "eager":
        return df.select(expr)
    return df.lazy().select(expr).collect(engine="streaming")


def native_pv(rate: str, nper: str, pmt: str, fv: float, typ: int) -> pl.Expr:
    """The spreadsheet PV as plain Polars expressions, in the same operation order."""
    r, n, p = pl.col(rate), pl.col(nper), pl.col(pmt)
    w = 1.0 if typ else 0.0
    v = (1.0 + r) ** (-n)
    annuity = p * (((1.0 - v) * (w * r + 1.0)) / r)
    return pl.when(r.abs() < 1e-12).then(-(fv + p * n)).otherwise(-(fv * v + annuity))


def bench_pv(rng: np.random.Generator) -> None:
    df = pl.DataFrame(
        {
            "rate": rng.uniform(-0.05, 0.15, ROWS),
            "nper": rng.integers(1, 600, ROWS).astype(np.float64),
            "pmt": rng.uniform(10.0, 5000.0, ROWS),
        }
    )
    ours = qv.pv("rate", "nper", "pmt", fv=FV, typ=TYP)
    native = native_pv("rate", "nper", "pmt", FV, TYP)
    check = df.head(SAMPLE)
    diff = np.nanmax(
        np.abs(check.select(ours).to_series().to_numpy() / check.select(native).to_series().to_numpy() - 1.0)
    )
    for engine in ("eager", "streaming"):
        report(
            f"pv ({engine}): {ROWS:,} rows (max relative difference to the native formula {diff:.1e})",
            lambda engine=engine: run(df, ours, engine),
            {"native Polars expressions": lambda engine=engine: run(df, native, engine)},
        )
    rate, nper, pmt = (df[c].to_numpy() for c in ("rate", "nper", "pmt"))
    report(
        f"pv (eager): {ROWS:,} rows",
        lambda: df.select(ours),
        {"numpy-financial pv on the arrays": lambda: npf.pv(rate, nper, pmt, FV, when=TYP)},
    )
    one_vs_all_threads("pv", lambda: df.select(ours), unit=("row", ROWS))


def bench_yearfrac(rng: np.random.Generator) -> None:
    start = rng.integers(-10_000, 20_000, ROWS).astype(np.int32)
    df = pl.DataFrame({"start": start, "end": start + rng.integers(0, 15_000, ROWS).astype(np.int32)}).cast(pl.Date)

    ours3 = qv.yearfrac("start", "end", basis=3)
    native3 = (pl.col("end") - pl.col("start")).dt.total_days() / 365
    # Polars multiplies by 1/365 where the plugin divides: the last bit may differ.
    check = df.head(SAMPLE)
    np.testing.assert_allclose(
        check.select(ours3).to_series().to_numpy(), check.select(native3).to_series().to_numpy(), rtol=1e-15
    )
    for engine in ("eager", "streaming"):
        report(
            f"yearfrac basis 3 ({engine}): {ROWS:,} rows",
            lambda engine=engine: run(df, ours3, engine),
            {"native Polars date arithmetic": lambda engine=engine: run(df, native3, engine)},
        )

    pairs = list(zip(check["start"].to_list(), check["end"].to_list()))
    report(
        f"yearfrac basis 1 (eager): {ROWS:,} rows",
        lambda: df.select(qv.yearfrac("start", "end", basis=1)),
        {
            "`yearfrac` package act_isda, row by row (scaled)": (
                lambda: [yearfrac_pkg.yearfrac(a, b, "act_isda") for a, b in pairs],
                ROWS / len(pairs),
            )
        },
        runs=3,
    )
    one_vs_all_threads("yearfrac basis 1", lambda: df.select(qv.yearfrac("start", "end", basis=1)), unit=("row", ROWS))


def main() -> None:
    rng = np.random.default_rng(2024)
    bench_pv(rng)
    bench_yearfrac(rng)


if __name__ == "__main__":
    main()
