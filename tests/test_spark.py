"""The same model on Spark (local[2], loopback only) as in one process: tables shipped once per worker."""

from __future__ import annotations

import os
import sys

import polars as pl
import pytest

# The test extra installs PySpark: without it these tests fail rather than skip.
from pyspark import TaskContext, cloudpickle

import quorvane as qv
from quorvane import spark as qv_spark
from quorvane.projection import Schedule

pytestmark = [
    pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning"),
    # The sanitizer runtime preloaded into Spark's launcher scripts and JVM hangs them (ps deadlocks).
    pytest.mark.skipif(bool(os.environ.get("QUORVANE_ASAN")), reason="Spark does not start under the sanitizer"),
]

# Workers cannot import this test module: ship its functions by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

CURVE = qv.Curve.smith_wilson_fit([1, 2, 5, 10], [0.03, 0.029, 0.028, 0.03], ufr=0.033, alpha=0.1)


@pytest.fixture(scope="module")
def spark():
    session = qv_spark.local_session("quorvane-tests", cores=2, task_retries=3)
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


# A 5-year select period, then ultimate by attained age; lapses by policy year.
SELECT = pl.DataFrame(
    [(x, d, 2e-4 * 1.09 ** (x - 18) * (0.5 + 0.1 * d)) for x in range(18, 80) for d in range(1, 6)],
    schema={"issue_age": pl.Int64, "duration": pl.Int64, "rate": pl.Float64},
    orient="row",
)
ULTIMATE = pl.DataFrame(
    {"age": list(range(18, 121)), "rate": [min(1.0, 4e-4 * 1.095 ** (a - 18)) for a in range(18, 121)]}
)


@pytest.fixture(scope="module")
def mortality() -> qv.SelectUltimateTable:
    qv.Table.register(
        "spark_lapse",
        pl.DataFrame({"year": range(1, 41), "w": [0.08 - 0.001 * y for y in range(1, 41)]}),
        "year",
        "w",
        replace=True,
    )
    return qv.SelectUltimateTable.register("spark_mort", SELECT, ULTIMATE, replace=True)


TABLES = ["spark_mort", "spark_lapse"]


def block(n: int = 2_000) -> pl.DataFrame:
    return pl.DataFrame(
        {
            "policy_id": range(n),
            "issue_age": [25 + i % 40 for i in range(n)],
            "term": [12 * (5 + i % 20) for i in range(n)],
            "premium": [50.0 + i % 17 for i in range(n)],
        }
    )


def model(df: pl.DataFrame) -> pl.DataFrame:
    """Select-and-ultimate mortality and lapses per month, curve discount factors and a roll-forward of a fund."""
    grid = Schedule.from_per_policy_grid("term")
    months = Schedule.periods_of(grid.month())
    duration = months.list.eval(pl.element() // 12 + 1)
    q = qv.SelectUltimateTable("spark_mort").lookup("issue_age", duration)
    w = qv.lookup("spark_lapse", duration)
    fund = (
        qv.Rollforward(states=["fund"])
        .add("fund", "premium")
        .charge("fund", q)
        .charge("fund", w)
        .grow("fund", 0.002)
        .expr(initial={"fund": 0.0}, n_periods=grid)
        .struct.field("fund@eop")
    )
    return df.with_columns(
        fund=fund,
        pv=(fund * CURVE.discount(Schedule.periods_of(grid.t_years()) + 1 / 12)).list.sum(),
        pid=pl.lit(os.getpid(), dtype=pl.Int64),
        restores=pl.lit(max(qv_spark.worker_restores().values(), default=0), dtype=pl.Int64),
        task=pl.lit(TaskContext.get().partitionId() if TaskContext.get() else -1, dtype=pl.Int64),
    )


def _same_as_in_process(out: pl.DataFrame, policies: pl.DataFrame) -> None:
    expected = model(policies).drop("pid", "restores", "task")
    assert out.sort("policy_id").drop("pid", "restores", "task").equals(expected)


def test_results_equal_the_in_process_run_and_tables_restore_once_per_worker(spark, mortality) -> None:
    policies = block()
    sdf = spark.createDataFrame(policies.to_arrow()).repartition(6)
    out = pl.from_arrow(qv_spark.map_model(sdf, model, tables=TABLES).toArrow())
    _same_as_in_process(out, policies)
    # Six tasks on a handful of reused worker processes, each restoring the tables once.
    assert (
        out.group_by("pid").agg(pl.col("restores").unique()).get_column("restores").to_list()
        == [[1]] * out["pid"].n_unique()
    )


def _failing_once(kind: str):
    def failing(df: pl.DataFrame) -> pl.DataFrame:
        ctx = TaskContext.get()
        if ctx is not None and ctx.partitionId() == 1 and ctx.attemptNumber() == 0:
            if kind == "crash":
                os._exit(3)  # the worker process dies: Spark starts another
            msg = "injected failure"
            raise RuntimeError(msg)
        return model(df)

    return failing


@pytest.mark.parametrize("kind", ["raise", "crash"])
def test_a_task_that_fails_once_is_retried_and_the_result_is_complete(spark, mortality, kind) -> None:
    policies = block(600)
    sdf = spark.createDataFrame(policies.to_arrow()).repartition(3)
    out = pl.from_arrow(
        qv_spark.map_model(sdf, _failing_once(kind), tables=[mortality, qv.Table("spark_lapse")]).toArrow()
    )
    _same_as_in_process(out, policies)  # a restarted worker restored the tables again to get here


def test_a_model_error_reaches_the_driver_with_its_message(spark, mortality) -> None:
    def bad(df: pl.DataFrame) -> pl.DataFrame:
        if df.height:
            msg = "premium below the minimum: check the block's premiums"
            raise ValueError(msg)
        return df

    sdf = spark.createDataFrame(block(10).to_arrow())
    with pytest.raises(Exception, match="premium below the minimum: check the block's premiums"):
        qv_spark.map_model(sdf, bad).toArrow()


@pytest.mark.parametrize("sink", ["out", "out.Parquet"])
def test_run_on_spark_writes_parquet_equal_to_the_local_run(spark, mortality, tmp_path, sink) -> None:
    policies = block(500)
    local = qv.run(model, policies, batch_rows=128, progress=False).drop("pid", "restores", "task")
    on_spark = qv.run(model, policies, engine="spark", spark=spark, tables=TABLES, sink=tmp_path / sink)
    # A .parquet sink (any case) is one file on Spark too.
    assert on_spark.is_file() == sink.lower().endswith(".parquet")
    written = pl.read_parquet(on_spark if on_spark.is_file() else on_spark / "*.parquet")
    assert written.sort("policy_id").drop("pid", "restores", "task").equals(local)
    assert sorted(p.name for p in tmp_path.iterdir()) == [sink]


def _premium_check(df: pl.DataFrame) -> pl.DataFrame:
    if df.height:
        msg = "premium below the minimum: check the block's premiums"
        raise ValueError(msg)
    return df


def _listing(root) -> dict[str, bytes | None]:
    return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None for p in sorted(root.rglob("*"))}


def test_a_failed_spark_run_leaves_the_earlier_result_and_nothing_else(spark, tmp_path) -> None:
    block(10).write_parquet(tmp_path / "res.parquet")
    before = _listing(tmp_path)
    for sink in ("parts", "res.parquet"):
        with pytest.raises(Exception, match="premium below the minimum") as raised:
            qv.run(_premium_check, block(50), engine="spark", spark=spark, sink=tmp_path / sink)
        assert any("nothing was written to" in note for note in raised.value.__notes__)
        assert _listing(tmp_path) == before
    # Nothing the failure left blocks the rerun.
    out = qv.run(lambda df: df, block(50), engine="spark", spark=spark, sink=tmp_path / "parts")
    assert pl.read_parquet(out / "*.parquet").sort("policy_id").equals(block(50))


def test_a_batch_whose_columns_differ_from_the_output_schema_fails_naming_them(spark) -> None:
    def drifting(df: pl.DataFrame) -> pl.DataFrame:
        # Whole numbers on the empty frame that sets the schema, floats on the real batches.
        return df.with_columns(charge=pl.lit(1.5) if df.height else pl.lit(1))

    sdf = spark.createDataFrame(block(10).to_arrow())
    with pytest.raises(
        Exception, match=r"column `charge` is Float64 in a batch of \d+ rows but Int32 on the empty frame"
    ):
        qv_spark.map_model(sdf, drifting).toArrow()


def test_restore_is_idempotent(mortality) -> None:
    shipment = qv_spark.TableShipment(TABLES)
    df = pl.DataFrame({"age": [40], "dur": [[1, 7]]})
    before = df.select(mortality.lookup("age", "dur")).item().to_list()
    shipment.restore()
    shipment.restore()
    assert df.select(qv.SelectUltimateTable("spark_mort").lookup("age", "dur")).item().to_list() == before


def test_tables_travel_in_their_data_only_form(mortality) -> None:
    # What the workers read back is Arrow IPC and a JSON header, never a pickle of table objects.
    shipment = qv_spark.TableShipment([mortality, "spark_lapse"])
    assert shipment._data.startswith(b"QVTSNAP\x00")
    assert b"quorvane.tables" not in shipment._data  # no class a pickle would import
    assert set(qv.tables.TableSnapshot.from_bytes(shipment._data).names) == set(shipment.names)


def _valuation(mortality: qv.SelectUltimateTable):
    """A projection over both tables and the curve: in force by a forward recursion, a reserve by a backward one."""
    from quorvane import projection as qp
    from quorvane.projection import Projection

    proj = Projection(n_periods="term")
    year = proj.t // 12 + 1
    q = proj.var("q", 1.0 - (1.0 - proj.lookup(mortality, proj.col("issue_age"), year)) ** (1.0 / 12.0))
    w = proj.var("w", proj.lookup(qv.Table("spark_lapse"), year) / 12.0)
    v = proj.var("v", proj.discount(CURVE, (proj.t + 1.0) / 12.0) / proj.discount(CURVE, proj.t / 12.0))
    in_force = proj.var(
        "in_force", qp.where(proj.t == 0, 1.0, proj["in_force"].lag() * (1.0 - q.lag()) * (1.0 - w.lag()))
    )
    reserve = proj.var(
        "reserve", (q * 1000.0 + (1.0 - q) * (1.0 - w) * proj["reserve"].lead(fill=0.0)) * v - proj.col("premium")
    )

    def model(df: pl.DataFrame) -> pl.DataFrame:
        # Compiled here, on the worker: the handles the projection holds pin the tables it shipped.
        out = proj.expr(in_force=in_force, reserve_0=proj.first(reserve), pv=proj.pv(in_force * q, v))
        return df.select("policy_id", out).unnest("projection")

    return model


def test_a_projection_runs_on_spark_with_the_tables_its_handles_pin(spark, mortality) -> None:
    policies = block(600)
    model = _valuation(mortality)
    sdf = spark.createDataFrame(policies.to_arrow()).repartition(3)
    # No `tables=`: the workers' registries are empty, the projection's table handles carry their data.
    out = pl.from_arrow(qv_spark.map_model(sdf, model).toArrow())
    assert out.sort("policy_id").equals(model(policies))
