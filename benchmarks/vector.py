"""accumulate against the same recurrence written as a numpy loop over periods.

Each policy's fund rolls forward as ``x = x * growth[k] + premium[k]``. numpy gets
its best layout (time-major, contiguous per period, arrays prepared outside the
timing) and vectorises across policies; quorvane runs through a Polars query on
List columns. The two results are checked to be bit-identical.

Usage: ``.venv/bin/python benchmarks/vector.py [--policies N] [--periods N] [--repeat N]``
(``QUORVANE_BENCH_QUICK=1`` or ``--quick`` runs a small size).
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable

import numpy as np
import polars as pl

import quorvane.vector as qv


def best_of(repeat: int, fn: Callable[[], object]) -> tuple[float, object]:
    """Smallest wall time of `repeat` runs, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def numpy_accumulate(initial: np.ndarray, growth_t: np.ndarray, premium_t: np.ndarray) -> np.ndarray:
    """The recurrence, one vectorised step per period; rows of the result are periods."""
    out = np.empty_like(growth_t)
    prev = initial
    for k in range(growth_t.shape[0]):
        np.multiply(prev, growth_t[k], out=out[k])
        np.add(out[k], premium_t[k], out=out[k])
        prev = out[k]
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--policies", type=int, default=1_000_000)
    parser.add_argument("--periods", type=int, default=120)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="100,000 policies")
    args = parser.parse_args()
    if args.quick or os.environ.get("QUORVANE_BENCH_QUICK") == "1":
        args.policies = 100_000

    n, t = args.policies, args.periods
    rng = np.random.default_rng(7)
    initial = rng.uniform(0.0, 10_000.0, n)
    growth = 1.0 + rng.normal(0.004, 0.01, (n, t))
    premium = rng.uniform(0.0, 100.0, (n, t))

    df = pl.DataFrame(
        {
            "fund": initial,
            "growth": pl.Series(growth).cast(pl.List(pl.Float64)),
            "premium": pl.Series(premium).cast(pl.List(pl.Float64)),
        }
    )
    growth_t = np.ascontiguousarray(growth.T)
    premium_t = np.ascontiguousarray(premium.T)
    del growth, premium

    expr = qv.accumulate("fund", "growth", "premium")
    t_plugin, result = best_of(args.repeat, lambda: df.select(expr))
    t_numpy, expected = best_of(args.repeat, lambda: numpy_accumulate(initial, growth_t, premium_t))

    got = result.to_series().explode().to_numpy().reshape(n, t)
    if not np.array_equal(got, expected.T):
        msg = "accumulate and the numpy loop disagree"
        raise SystemExit(msg)

    print(f"accumulate, {n:,} policies x {t} periods (best of {args.repeat})")
    print(f"  numpy loop over periods / quorvane.accumulate: {t_numpy / t_plugin:.2f}x")


if __name__ == "__main__":
    main()
