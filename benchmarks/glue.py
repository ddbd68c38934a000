"""The steps of a model written with List expressions, each beside the plain route it replaces.

20,000 policies x 240 monthly periods (4.8 million elements per step), the shapes of the
tutorial's expression valuation:

- `list_pow(1 - q, 1/12)` (a plain exponent) against numpy's `**` on the flat values, for
  rates that never repeat and for rates from a table of 120 (each repeated many times);
- `Curve.discount` of a Smith-Wilson curve with every policy on the same monthly grid
  against the same call on times that never repeat (one curve evaluation per element);
- `survival(p)` against `list.shift(1).list.eval(pl.element().fill_null(1.0).cum_prod())`,
  and `list_shift(v, 1, 0.0)` against `list.shift(1).list.eval(pl.element().fill_null(0.0))`;
- `accumulate` with a one-value operand (a number) against the same with two List operands;
- a lapse lookup keyed by a Float64 policy year (what `list_clip` gives) against the
  same lookup keyed by integers.

Each pair's results are checked equal before timing. `report` interleaves the runs, so a
busy machine moves the spread rather than the median; the ns per element beside each
title are ours' median and the reference's best. QUORVANE_BENCH_SCALE=10 runs a tenth
of the policies.
"""

from __future__ import annotations

import math
import os

import numpy as np
import polars as pl
from _common import best_of, report, scale

import quorvane as qv

POLICIES = scale(20_000)
PERIODS = 240
ELEMENTS = POLICIES * PERIODS


def per_element(seconds: float) -> str:
    return f"{seconds / ELEMENTS * 1e9:.1f} ns/element"


def step(title: str, ours, reference_name: str, reference) -> None:  # noqa: ANN001 - callables
    median = report(title, ours, {reference_name: reference})
    print(f"  quorvane {per_element(median)}; {reference_name} {per_element(best_of(reference))}")


def lists(flat: np.ndarray) -> pl.Series:
    return pl.Series(flat).reshape((POLICIES, PERIODS)).cast(pl.List(pl.Float64))


def main() -> None:
    print(f"{POLICIES:,} policies x {PERIODS} periods; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    rng = np.random.default_rng(24)
    q = rng.uniform(0.0005, 0.05, ELEMENTS)
    q_table = rng.choice(rng.uniform(0.0005, 0.05, 120), ELEMENTS)
    grid = np.tile(np.arange(1, PERIODS + 1) / 12.0, POLICIES)
    jitter = grid + rng.uniform(0.0, 1e-6, ELEMENTS)  # the same times, none repeating
    df = pl.DataFrame(
        {
            "q": lists(q),
            "q_table": lists(q_table),
            "p": lists(1.0 - q),
            "t": lists(grid),
            "t_distinct": lists(jitter),
            "a": lists(np.full(ELEMENTS, 100.0)),
            "year": lists(np.tile(np.arange(PERIODS) // 12 + 1, POLICIES).astype(np.float64)),
        }
    ).with_columns(pl.col("year").cast(pl.List(pl.Int64)).alias("year_int"))

    # 1. list_pow with a plain exponent, on rates that never repeat and on rates from a table
    for column, rates, kind in (("q", q, "rates that never repeat"), ("q_table", q_table, "rates from a table")):
        base = 1.0 - rates
        got = df.select(qv.list_pow(1 - pl.col(column), 1 / 12)).to_series().explode().to_numpy()
        # The C library's pow defines the bits; numpy's own pow may differ from it in the last place.
        assert all(got[i] == math.pow(base[i], 1 / 12) for i in range(0, ELEMENTS, 97))
        assert np.allclose(got, base ** (1 / 12), rtol=1e-15, atol=0.0)
        step(
            f"list_pow(1 - q, 1/12), {kind}",
            lambda column=column: df.select(qv.list_pow(1 - pl.col(column), 1 / 12)),
            "numpy **",
            lambda rates=rates: (1.0 - rates) ** (1 / 12),
        )

    # 2. discount factors on a shared grid
    curve = qv.Curve.smith_wilson_fit([1.0, 2.0, 5.0, 10.0, 20.0], [0.028, 0.029, 0.031, 0.033, 0.034], 0.0345, 0.12)
    shared = df.select(curve.discount("t")).to_series().explode().to_numpy()
    alone = pl.select(curve.discount(pl.lit(np.arange(1, PERIODS + 1) / 12.0))).to_series().to_numpy()
    assert np.array_equal(shared, np.tile(alone, POLICIES))
    step(
        "Curve.discount(t), Smith-Wilson, every policy on one monthly grid",
        lambda: df.select(curve.discount("t")),
        "the same on times that do not repeat",
        lambda: df.select(curve.discount("t_distinct")),
    )

    # 3. in force at the start of each month, and a shift with a fill
    route = pl.col("p").list.shift(1).list.eval(pl.element().fill_null(1.0).cum_prod())
    both = df.select(qv.survival("p").alias("s"), route.alias("r"))
    assert both["s"].equals(both["r"])
    step(
        "survival(p)",
        lambda: df.select(qv.survival("p")),
        "list.shift(1).list.eval(fill_null.cum_prod)",
        lambda: df.select(route),
    )
    shift_route = pl.col("q").list.shift(1).list.eval(pl.element().fill_null(0.0))
    both = df.select(qv.list_shift("q", 1, 0.0).alias("s"), shift_route.alias("r"))
    assert both["s"].equals(both["r"])
    step(
        "list_shift(q, 1, 0.0)",
        lambda: df.select(qv.list_shift("q", 1, 0.0)),
        "list.shift(1).list.eval(fill_null)",
        lambda: df.select(shift_route),
    )

    # 4. accumulate with one value for every period
    one = qv.accumulate(0.0, "p", 100.0, reverse=True)
    two = qv.accumulate(0.0, "p", "a", reverse=True)
    both = df.select(one.alias("one"), two.alias("two"))
    assert both["one"].equals(both["two"])
    step("accumulate(0.0, p, 100.0)", lambda: df.select(one), "two List operands", lambda: df.select(two))

    # 5. lookups keyed by a Float64 policy year
    table = pl.DataFrame({"year": list(range(1, 21)), "rate": [0.1 - 0.004 * k for k in range(20)]})
    lapse = qv.Table.register("glue_lapse", table, "year", "rate", replace=True)
    both = df.select(lapse("year").alias("f"), lapse("year_int").alias("i"))
    assert both["f"].equals(both["i"])
    step(
        "lapse lookup, Float64 policy year",
        lambda: df.select(lapse("year")),
        "Int64 policy year",
        lambda: df.select(lapse("year_int")),
    )


if __name__ == "__main__":
    main()
