"""PV and YEARFRAC: the plugin against what a user would write instead.

- PV: the same formula as native Polars expressions, and numpy-financial.
- YEARFRAC basis 3 (actual/365): native Polars date arithmetic.
- YEARFRAC basis 1 (actual/actual): the per-row `yearfrac` package, timed on a
  sample and scaled to the full size (it is slow).

Run: .venv/bin/python benchmarks/pv_yearfrac.py [--rows N]
(default 10,000,000 rows; QV_BENCH_ROWS=N does the same). Prints ratios only:
"x faster" means the alternative's time divided by the plugin's.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import time
from collections.abc import Callable

import numpy as np
import numpy_financial as npf
import polars as pl
import yearfrac as yearfrac_pkg

import quorvane as qv

REPEATS = 3
PER_ROW_SAMPLE = 20_000


def best_time(fn: Callable[[], object], repeats: int = REPEATS) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run(df: pl.DataFrame, expr: pl.Expr, engine: str) -> pl.DataFrame:
    if engine == "eager":
        return df.select(expr)
    return df.lazy().select(expr).collect(engine="streaming")


def native_pv(rate: str, nper: str, pmt: str, fv: float = 0.0, typ: int = 0) -> pl.Expr:
    r, n, p = pl.col(rate), pl.col(nper), pl.col(pmt)
    w = 1.0 if typ else 0.0
    v = (1.0 + r) ** (-n)
    annuity = p * (((1.0 - v) * (w * r + 1.0)) / r)
    return pl.when(r.abs() < 1e-12).then(-(fv + p * n)).otherwise(-(fv * v + annuity)).alias("pv")


def report(label: str, ratios: dict[str, float]) -> None:
    parts = ", ".join(f"{ratio:7.1f}x faster than {name}" for name, ratio in ratios.items())
    print(f"  {label:<28} {parts}")


def bench_pv(rows: int, rng: np.random.Generator) -> None:
    df = pl.DataFrame(
        {
            "rate": rng.uniform(-0.05, 0.15, rows),
            "nper": rng.integers(1, 600, rows).astype(np.float64),
            "pmt": rng.uniform(10.0, 5000.0, rows),
        }
    )
    plugin = qv.pv("rate", "nper", "pmt", fv=1000.0, typ=1).alias("pv")
    native = native_pv("rate", "nper", "pmt", fv=1000.0, typ=1)
    check = df.head(10_000)
    np.testing.assert_allclose(
        check.select(plugin).to_series().to_numpy(),
        check.select(native).to_series().to_numpy(),
        rtol=1e-12,
    )
    print(f"PV over {rows:,} rows")
    for engine in ("eager", "streaming"):
        t_plugin = best_time(lambda: run(df, plugin, engine))
        t_native = best_time(lambda: run(df, native, engine))
        report(f"plugin ({engine})", {"native Polars expressions": t_native / t_plugin})
    rate, nper, pmt = (df[c].to_numpy() for c in ("rate", "nper", "pmt"))
    t_plugin = best_time(lambda: df.select(plugin))
    t_npf = best_time(lambda: npf.pv(rate, nper, pmt, 1000.0, when=1))
    report("plugin (eager)", {"numpy-financial": t_npf / t_plugin})


def bench_yearfrac(rows: int, rng: np.random.Generator) -> None:
    start = rng.integers(-10_000, 20_000, rows).astype(np.int32)
    df = pl.DataFrame(
        {"start": start, "end": start + rng.integers(0, 15_000, rows).astype(np.int32)}
    ).cast(pl.Date)
    print(f"YEARFRAC over {rows:,} rows")

    plugin3 = qv.yearfrac("start", "end", basis=3)
    native3 = (pl.col("end") - pl.col("start")).dt.total_days() / 365
    check = df.head(10_000)
    # Polars multiplies by 1/365 where the plugin divides: the last bit may differ.
    np.testing.assert_allclose(
        check.select(plugin3).to_series().to_numpy(), check.select(native3).to_series().to_numpy(), rtol=1e-15
    )
    for engine in ("eager", "streaming"):
        t_plugin = best_time(lambda: run(df, plugin3, engine))
        t_native = best_time(lambda: run(df, native3, engine))
        report(f"basis 3 plugin ({engine})", {"native Polars expressions": t_native / t_plugin})

    plugin1 = qv.yearfrac("start", "end", basis=1)
    t_plugin = best_time(lambda: df.select(plugin1))
    sample = df.head(min(rows, PER_ROW_SAMPLE))
    pairs = list(zip(sample["start"].to_list(), sample["end"].to_list()))

    def per_row() -> list[float]:
        return [yearfrac_pkg.yearfrac(a, b, "act_isda") for a, b in pairs]

    t_sample = best_time(per_row, repeats=1)
    t_per_row = t_sample * rows / len(pairs)
    report("basis 1 plugin (eager)", {"per-row `yearfrac` package (scaled)": t_per_row / t_plugin})


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=int(os.environ.get("QV_BENCH_ROWS", 10_000_000)))
    args = parser.parse_args()
    rng = np.random.default_rng(2024)
    print(f"polars {pl.__version__}, {os.cpu_count()} cores, best of {REPEATS}; {dt.date.today()}")
    bench_pv(args.rows, rng)
    bench_yearfrac(args.rows, rng)


if __name__ == "__main__":
    main()
