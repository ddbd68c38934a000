"""accumulate over 1,000,000 policies x 120 periods against the same recurrence in numpy.

Each policy's fund rolls forward as ``x = x * growth[k] + premium[k]``. numpy loops
over the periods, vectorised across policies, twice: on arrays laid out as the frame
holds them (one row per policy), and on time-major copies where every period is one
contiguous vector (numpy's best case, the copies made outside the timing). All three
results are checked to be bit-identical. The reverse case runs the same recurrence
from the last period back to the first (``accumulate(..., reverse=True)``, the
backward recursion of reserves) against numpy looping over the periods backwards,
laid out the same two ways. QUORVANE_BENCH_SCALE=10 runs a tenth of the policies.
"""

from __future__ import annotations

import numpy as np
import polars as pl
from _common import one_vs_all_threads, report, scale

import quorvane as qv

POLICIES = scale(1_000_000)
PERIODS = 120


def periods(count: int, *, backwards: bool) -> range:
    return range(count - 1, -1, -1) if backwards else range(count)


def numpy_by_policy_rows(
    initial: np.ndarray, growth: np.ndarray, premium: np.ndarray, *, backwards: bool = False
) -> np.ndarray:
    """The loop as written on (policies, periods) arrays."""
    out = np.empty_like(growth)
    acc = initial
    for k in periods(growth.shape[1], backwards=backwards):
        acc = acc * growth[:, k] + premium[:, k]
        out[:, k] = acc
    return out


def numpy_time_major(
    initial: np.ndarray, growth_t: np.ndarray, premium_t: np.ndarray, *, backwards: bool = False
) -> np.ndarray:
    """The loop on (periods, policies) arrays, in place: no temporaries, contiguous steps."""
    out = np.empty_like(growth_t)
    prev = initial
    for k in periods(growth_t.shape[0], backwards=backwards):
        np.multiply(prev, growth_t[k], out=out[k])
        np.add(out[k], premium_t[k], out=out[k])
        prev = out[k]
    return out


def frame_values(df: pl.DataFrame, expr: pl.Expr) -> np.ndarray:
    return df.select(expr).to_series().explode().to_numpy().reshape(POLICIES, PERIODS)


def main() -> None:
    rng = np.random.default_rng(7)
    initial = rng.uniform(0.0, 10_000.0, POLICIES)
    growth = 1.0 + rng.normal(0.004, 0.01, (POLICIES, PERIODS))
    premium = rng.uniform(0.0, 100.0, (POLICIES, PERIODS))
    df = pl.DataFrame(
        {
            "fund": initial,
            "growth": pl.Series(growth).cast(pl.List(pl.Float64)),
            "premium": pl.Series(premium).cast(pl.List(pl.Float64)),
        }
    )

    expr = qv.accumulate("fund", "growth", "premium")
    expected = numpy_by_policy_rows(initial, growth, premium)
    same = np.array_equal(frame_values(df, expr), expected)

    # Backwards: the fund's factors and amounts read as discount factors and
    # net cash flows, the initial value as the value at the end of the term.
    back = qv.accumulate("fund", "growth", "premium", reverse=True)
    expected_back = numpy_by_policy_rows(initial, growth, premium, backwards=True)
    same_back = np.array_equal(frame_values(df, back), expected_back)

    growth_t, premium_t = np.ascontiguousarray(growth.T), np.ascontiguousarray(premium.T)
    same_t = np.array_equal(numpy_time_major(initial, growth_t, premium_t).T, expected)
    del expected
    same_back_t = np.array_equal(numpy_time_major(initial, growth_t, premium_t, backwards=True).T, expected_back)

    if not (same and same_t):
        msg = "accumulate and the numpy loops disagree"
        raise SystemExit(msg)
    if not (same_back and same_back_t):
        msg = "accumulate(reverse=True) and the numpy backward loops disagree"
        raise SystemExit(msg)
    report(
        f"accumulate: {POLICIES:,} policies x {PERIODS} periods (bit-identical to numpy)",
        lambda: df.select(expr),
        {
            "numpy loop over periods, (policies, periods) arrays": lambda: numpy_by_policy_rows(
                initial, growth, premium
            ),
            "numpy loop over periods, time-major in-place (best case)": lambda: numpy_time_major(
                initial, growth_t, premium_t
            ),
        },
        runs=3,
    )
    report(
        f"accumulate(reverse=True): {POLICIES:,} policies x {PERIODS} periods (bit-identical to numpy)",
        lambda: df.select(back),
        {
            "numpy backward loop over periods, (policies, periods) arrays": lambda: numpy_by_policy_rows(
                initial, growth, premium, backwards=True
            ),
            "numpy backward loop over periods, time-major in-place (best case)": lambda: numpy_time_major(
                initial, growth_t, premium_t, backwards=True
            ),
        },
        runs=3,
    )
    one_vs_all_threads("accumulate", lambda: df.select(expr), unit=("period", POLICIES * PERIODS))
    one_vs_all_threads("accumulate(reverse=True)", lambda: df.select(back), unit=("period", POLICIES * PERIODS))


if __name__ == "__main__":
    main()
