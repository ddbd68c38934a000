"""Assumption-table lookups versus what users do today: joins.

(a) 10,000,000 scalar lookups on a dense age x duration table (array storage)
    versus a left join on the key columns;
(b) the same on a sparse three-key table (hash storage);
(c) per-policy vector lookups, 100,000 policies x 360 monthly attained ages,
    versus explode + join + implode.

Set QUORVANE_BENCH_SCALE=10 (or more) for a quick run.
"""

from __future__ import annotations

import numpy as np
import polars as pl
from _common import one_vs_all_threads, report, scale
from polars.testing import assert_series_equal

import quorvane as qv

ROWS = scale(10_000_000)
POLICIES = scale(100_000)
MONTHS = 360


def dense_table() -> pl.DataFrame:
    ages, durations = np.meshgrid(np.arange(0, 121), np.arange(1, 51), indexing="ij")
    age, dur = ages.ravel(), durations.ravel()
    return pl.DataFrame({"age": age, "duration": dur, "q": 0.0005 * np.exp(0.08 * age) * (1 - 0.5 / dur)})


def sparse_table(rng: np.random.Generator) -> pl.DataFrame:
    # 200,000 of the 121 x 50 x 2,000 key combinations: about 1.7 % of the grid.
    n = 200_000
    keys = rng.choice(121 * 50 * 2_000, size=n, replace=False)
    return pl.DataFrame(
        {
            "age": keys // (50 * 2_000),
            "duration": (keys // 2_000) % 50 + 1,
            "plan": keys % 2_000,
            "q": rng.uniform(0.0, 0.1, size=n),
        }
    )


def scalar_case(title: str, table: pl.DataFrame, keys: list[str], rows: pl.DataFrame, name: str) -> None:
    qv.tables.register(name, table, keys, "q", replace=True)
    ours = lambda: rows.select(qv.lookup(name, *keys))  # noqa: E731
    join = lambda: rows.join(table, on=keys, how="left", maintain_order="left").select("q")  # noqa: E731
    assert_series_equal(ours().to_series(), join().to_series(), check_names=False)
    print(f"{title}: storage {qv.tables.info(name).storage}, {rows.height:,} rows")
    report(title, ours, {"left join": join})
    one_vs_all_threads(title, ours, 5, ("row", rows.height))


def main() -> None:
    rng = np.random.default_rng(7)

    dense = dense_table()
    rows = pl.DataFrame({"age": rng.integers(0, 121, ROWS), "duration": rng.integers(1, 51, ROWS)})
    scalar_case("(a) dense two-key table", dense, ["age", "duration"], rows, "bench_dense")

    sparse = sparse_table(rng)
    picks = rng.integers(0, sparse.height, ROWS)
    rows = sparse.select("age", "duration", "plan")[picks]
    scalar_case("(b) sparse three-key table", sparse, ["age", "duration", "plan"], rows, "bench_sparse")

    ultimate = pl.DataFrame({"age": np.arange(0, 121), "q": 0.0005 * np.exp(0.08 * np.arange(0, 121))})
    qv.tables.register("bench_ultimate", ultimate, "age", "q", replace=True)
    issue = rng.integers(18, 70, POLICIES)
    policies = pl.DataFrame({"issue_age": issue}).with_columns(
        ages=(pl.int_ranges(0, MONTHS) // 12 + pl.col("issue_age")).cast(pl.List(pl.Int64))
    )

    def ours() -> pl.DataFrame:
        return policies.select(qv.lookup("bench_ultimate", "ages"))

    def explode_join_implode() -> pl.DataFrame:
        return (
            policies.with_row_index("policy")
            .select("policy", "ages")
            .explode("ages")
            .join(ultimate, left_on="ages", right_on="age", how="left", maintain_order="left")
            .group_by("policy", maintain_order=True)
            .agg("q")
            .select("q")
        )

    assert_series_equal(ours().to_series(), explode_join_implode().to_series(), check_names=False)
    print(f"(c) vector lookups: {POLICIES:,} policies x {MONTHS} months")
    report("(c) per-policy vectors", ours, {"explode + join + implode": explode_join_implode})
    one_vs_all_threads("(c) per-policy vectors", ours, 5, ("element", POLICIES * MONTHS))


if __name__ == "__main__":
    main()
