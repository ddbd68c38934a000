"""The same models in one process (eager and streaming) and on Spark local[2], 200,000 policies x 360 months.

Two models, each a plain function of a Polars frame of policies:
- term: select-and-ultimate mortality and lapses per month, in-force,
  reserves by the backward recursion and present values on a Smith-Wilson curve;
- universal life: the demo's account-value roll-forward (premium, expense,
  cost of insurance on the net amount at risk, capped interest), its COI rates
  from the same mortality.
Spark runs over loopback only (SPARK_LOCAL_IP=127.0.0.1, driver host and bind
address 127.0.0.1); its output goes to Spark's no-op sink, so the figures are
the model and the Arrow transfer, not a collect to the driver. Also measured:
the Arrow round trip alone (an identity model) and shipping the tables
(snapshot, pickle, restore). The policies are read once into four cached
partitions (two tasks per core), so Spark's figures leave out reading them.

Set QUORVANE_BENCH_SCALE=10 (or more) for a quick run.
"""

from __future__ import annotations

import os
import pickle
import tempfile
import time
from pathlib import Path

import numpy as np
import polars as pl
from _common import best_of, scale

import quorvane as qv
from quorvane import spark as qv_spark
from quorvane.demo.rollforward import universal_life_program

POLICIES = scale(200_000)
MONTHS = 360
CURVE = qv.Curve.smith_wilson_fit([1, 2, 5, 10, 20], [0.030, 0.029, 0.028, 0.029, 0.030], ufr=0.033, alpha=0.1)
TABLES = ["bench_mort", "bench_lapse"]


def register_tables() -> None:
    issue, dur = np.meshgrid(np.arange(18, 96), np.arange(1, 26), indexing="ij")
    select = pl.DataFrame(
        {
            "issue_age": issue.ravel(),
            "duration": dur.ravel(),
            "rate": 4e-4 * np.exp(0.08 * issue.ravel()) * (0.6 + 0.016 * dur.ravel()),
        }
    )
    ages = np.arange(18, 121)
    ultimate = pl.DataFrame({"age": ages, "rate": np.minimum(1.0, 5e-4 * np.exp(0.085 * ages))})
    qv.SelectUltimateTable.register("bench_mort", select, ultimate, replace=True)
    years = np.arange(1, 61)
    qv.Table.register(
        "bench_lapse",
        pl.DataFrame({"year": years, "w": np.maximum(0.1 - 0.005 * years, 0.03)}),
        "year",
        "w",
        replace=True,
    )


def policies() -> pl.DataFrame:
    rng = np.random.default_rng(3)
    n = POLICIES
    return pl.DataFrame(
        {
            "policy_id": np.arange(n),
            "issue_age": rng.integers(20, 60, n),
            "sum_assured": rng.choice([100_000.0, 250_000.0, 500_000.0], n),
            "premium": np.round(rng.uniform(20.0, 200.0, n), 2),
            "av0": np.round(rng.uniform(0.0, 5_000.0, n), 2),
        }
    )


def term_model(df: pl.DataFrame | pl.LazyFrame) -> pl.DataFrame | pl.LazyFrame:
    duration = pl.int_ranges(0, MONTHS).list.eval(pl.element() // 12 + 1)
    t = pl.int_ranges(1, MONTHS + 1).list.eval(pl.element() / 12.0)
    q = 1.0 - qv.list_pow(1.0 - qv.SelectUltimateTable("bench_mort").lookup("issue_age", duration), 1 / 12)
    w = 1.0 - qv.list_pow(1.0 - qv.lookup("bench_lapse", duration), 1 / 12)
    return (
        df.with_columns(q=q, w=w, df_end=CURVE.discount(t), df_start=CURVE.discount(t - 1 / 12))
        .with_columns(v=pl.col("df_end") / pl.col("df_start"), p=(1.0 - pl.col("q")) * (1.0 - pl.col("w")))
        .select(
            "policy_id",
            reserve=qv.accumulate(
                0.0,
                pl.col("p") * pl.col("v"),
                pl.col("q") * pl.col("v") * pl.col("sum_assured") - pl.col("premium"),
                reverse=True,
            ).list.first(),
            pv_premiums=(pl.col("premium") * pl.col("df_start")).list.sum(),
        )
    )


def ul_model(df: pl.DataFrame | pl.LazyFrame) -> pl.DataFrame | pl.LazyFrame:
    duration = pl.int_ranges(0, MONTHS).list.eval(pl.element() // 12 + 1)
    coi = 1.0 - qv.list_pow(1.0 - qv.SelectUltimateTable("bench_mort").lookup("issue_age", duration), 1 / 12)
    months = pl.int_ranges(1, MONTHS + 1).list.eval(pl.element() / 12.0)
    credited = qv.list_pow(1.0 + CURVE.rate(months) + 0.01, 1 / 12) - 1.0
    program = universal_life_program(captures=("av@eop",))
    return df.with_columns(
        expense_charge=(5.0 + 0.05 * pl.col("premium")).round(2),
        death_benefit=pl.col("sum_assured"),
        corridor_factor=pl.when(pl.col("issue_age") < 40).then(2.5).otherwise(1.85),
        coi_rate=coi,
        credited_rate=credited,
    ).select("policy_id", av=program.expr(initial={"av": "av0"}, n_periods=MONTHS).struct.field("av@eop").list.last())


def identity(df: pl.DataFrame) -> pl.DataFrame:
    return df


def spark_seconds(spark, path: str, model, tables) -> float:
    # One small file would be one partition, one task, one core: spread it as a larger input would be.
    sdf = spark.read.parquet(path).repartition(4).cache()
    sdf.count()

    def run() -> None:
        qv_spark.map_model(sdf, model, tables=tables).write.format("noop").mode("overwrite").save()

    run()  # warm up: Python workers start, tables restore
    return best_of(run, 2)


def main() -> None:
    register_tables()
    block = policies()
    pm = POLICIES * MONTHS
    print(f"{POLICIES:,} policies x {MONTHS} months = {pm / 1e6:,.0f}M policy-months")
    snap_t0 = time.perf_counter()
    payload = pickle.dumps(qv.tables.snapshot(TABLES))
    snap_s = time.perf_counter() - snap_t0
    restore_s = best_of(lambda: qv.tables.restore(pickle.loads(payload), replace=True), 3)
    print(
        f"table shipping: snapshot + pickle {snap_s * 1e3:.1f} ms, {len(payload) / 1024:.0f} KiB, restore {restore_s * 1e3:.1f} ms"
    )

    spark = qv_spark.local_session("quorvane-bench", cores=2)
    spark.sparkContext.setLogLevel("ERROR")
    try:
        with tempfile.TemporaryDirectory() as tmp:
            path = str(Path(tmp) / "policies.parquet")
            block.write_parquet(path, row_group_size=25_000)
            arrow_s = spark_seconds(spark, path, identity, None)
            print(f"Arrow round trip alone (identity model on Spark): {arrow_s:.2f} s")
            for name, model in (("term", term_model), ("universal life", ul_model)):
                eager = best_of(lambda m=model: m(block), 2)
                streaming = best_of(lambda m=model: m(block.lazy()).collect(engine="streaming"), 2)
                on_spark = spark_seconds(spark, path, model, TABLES)
                print(f"{name} model:")
                for label, seconds in (
                    ("in process, eager", eager),
                    ("in process, streaming", streaming),
                    ("Spark local[2]", on_spark),
                ):
                    print(f"  {label:<24} {seconds:6.2f} s  {pm / seconds / 1e6:7.1f}M policy-months/s")
                print(
                    f"  Spark local[2] / in-process streaming: {streaming / on_spark:.0%} of the throughput (target >= 60%)"
                )
    finally:
        spark.stop()


if __name__ == "__main__":
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    main()
