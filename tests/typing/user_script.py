"""
A user's script over the whole public API, checked with ``mypy --strict`` by tests/test_typing.py.

It is type-checked, not run: every public function and class is called the
way the docs call it, so a missing annotation, an ``Any`` leaking out of the
package or a stub that drifted from the module shows up as a mypy error here.
"""

from __future__ import annotations

import datetime as dt
from pathlib import Path

import numpy as np
import polars as pl

import quorvane as qv
from quorvane import _internal, projection, spark, tables
from quorvane.projection import InForceSchedule, Schedule
from quorvane.tables import TableInfo, TableSnapshot, XTbML, XTbMLAxis, XTbMLTable


def finance() -> pl.DataFrame:
    df = pl.DataFrame({"cf": [[-100.0, 60.0, 60.0]], "d": [[dt.date(2024, 1, 1), dt.date(2025, 1, 1)]]})
    return df.select(
        qv.irr("cf", guess=0.1),
        qv.npv(0.05, "cf").alias("npv"),
        qv.pv(0.05, 10, -100.0, fv=0.0, typ=0).alias("pv"),
        qv.pv(np.float64(0.05), np.int64(10), -100.0).alias("pv_numpy"),
        qv.xirr("cf", "d", guess=0.1).alias("xirr"),
        qv.xnpv(0.05, "cf", "d").alias("xnpv"),
        qv.yearfrac(pl.lit(dt.date(2024, 1, 1)), pl.lit(dt.date(2024, 7, 1)), basis=1).alias("yf"),
    )


def vectors() -> pl.DataFrame:
    df = pl.DataFrame({"x": [[1.0, 2.0, 3.0]], "n": [3]})
    return df.select(
        qv.accumulate(100.0, 1.01, "x", reverse=False).alias("acc"),
        qv.fill_series("n", 0, 1).alias("t"),
        qv.list_clip("x", 1.5, 2.5).alias("clip"),
        qv.list_conditional("x", "gt", 1.0, "x", 0.0).alias("cond"),
        qv.list_pow(1.05, "x").alias("pow"),
        qv.list_pow(np.array([1.0, 2.0, 3.0]), 2.0).alias("pow_numpy"),
        qv.sum_by_period("x").alias("sum"),
    )


def curves() -> pl.DataFrame:
    fitted: qv.Curve = qv.Curve.smith_wilson_fit([1, 2, 5], [0.02, 0.022, 0.025], ufr=0.033, alpha=0.12)
    shapes = [
        qv.Curve.linear([1.0, 2.0], [0.01, 0.02]),
        qv.Curve.pchip([1.0, 2.0, 5.0], [0.01, 0.02, 0.025]),
        qv.Curve.log_linear([1.0, 2.0], [0.99, 0.97]),
        qv.Curve.svensson(0.03, -0.01, 0.02, 0.01, 2.0, 5.0),
        qv.Curve.smith_wilson([1.0, 2.0], [0.1, 0.2], 0.033, 0.12),
    ]
    method: str = fitted.method
    return pl.select(
        fitted.rate(1.0).alias(method),
        fitted.discount(pl.lit([0.0, 1.0])).alias("df"),
        fitted.forward(1.0, 2.0).alias("fwd"),
        *(qv.curve_eval(2.0, c).alias(c.method + str(i)) for i, c in enumerate(shapes)),
    )


def assumption_tables() -> pl.DataFrame:
    q = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.002]})
    mortality: qv.Table = qv.Table.register("mortality", q, "age", "q", replace=True, on_missing="raise")
    wide = pl.DataFrame({"age": [30], "1": [0.1], "2": [0.2]})
    lapse = qv.Table.from_wide("lapse", wide, row_key="age", column_key="year", replace=True)
    plain: qv.Table = tables.register("plain", q, ["age"], "q", storage="hash", replace=True)
    tables.append("plain", pl.DataFrame({"age": [32], "q": [0.003]}), "age", "q")
    plain.append(pl.DataFrame({"age": [33], "q": [0.004]}), "q")
    info: TableInfo = tables.info("mortality")
    summary: TableInfo = mortality.info()
    names: list[str] = tables.names()
    held: int = tables.memory_bytes() + mortality.rows + info.rows + summary.memory_bytes + len(names)
    storage: str = plain.storage
    rows: pl.DataFrame = lapse.to_polars()
    snap: TableSnapshot = tables.snapshot(["mortality"])
    restored: dict[str, qv.Table] = tables.restore(snap, replace=True)
    select = pl.DataFrame({"issue_age": [30], "duration": [1], "rate": [0.001]})
    ultimate = pl.DataFrame({"age": [31], "rate": [0.002]})
    su: qv.SelectUltimateTable = qv.SelectUltimateTable.register("su", select, ultimate, select_period=1, replace=True)
    period: int = su.select_period + su.age_offset + len(su.name) + held + rows.height + len(restored) + len(storage)
    policies = pl.DataFrame({"age": [30], "issue_age": [30], "duration": [1], "n": [period]})
    return policies.select(
        qv.lookup("mortality", "age", on_missing="nan"),
        tables.lookup(mortality, "age", fill_value=0.0).alias("by_handle"),
        mortality.lookup(age="age").alias("by_name"),
        su.lookup("issue_age", "duration").alias("su"),
    )


def published(path: Path) -> int:
    book: XTbML = tables.read_xtbml(path)
    first: XTbMLTable = book.tables[0]
    axis: XTbMLAxis = first.axes[0]
    registered: qv.Table | qv.SelectUltimateTable = tables.register_soa("soa", 3265, replace=True)
    from_soa: XTbML = tables.read_soa(3265)
    return len(first.keys) + len(axis.column) + len(registered.name) + len(from_soa.tables) + int(book.is_select_ultimate)


def schedules() -> pl.Expr:
    schedule: Schedule = projection.set(12, periods_per_year=12, start=dt.date(2025, 1, 1))
    uniform = Schedule.uniform(12)
    grid = Schedule.from_per_policy_grid("n")
    in_force: InForceSchedule = Schedule.in_force(dt.date(2025, 1, 1), "issue_date", "term_months")
    current: Schedule | None = projection.get()
    projection.reset()
    periods: int = uniform.periods_per_year + int(grid.per_policy) + int(current is None)
    return pl.concat_list(
        schedule.month(),
        projection.month(),
        projection.t_years(),
        projection.period_dates().dt.year(),
        in_force.policy_year() + in_force.attained_age("issue_age") + periods,
        Schedule.periods_of("t"),
    )


def roll_forward() -> pl.Expr:
    rf = qv.Rollforward(states=["av"], points=["bop", "eop"])
    av: qv.StateRef = rf.state("av", "bop")
    chained: qv.Rollforward = (
        rf.add("av", "premium", label="premium")
        .subtract(av, 1.0)
        .charge("av", 0.01, round_charge=2)
        .grow("av", "rate", label="interest")
        .grow_capped("av", "rate", floor=0.0, cap=0.05)
        .deduct_nar("av", "coi", "db", corridor_factor=1.2)
        .ratchet("av", 100.0)
        .floor("av", 0.0)
        .round("av", 2)
        .capture("av")
        .lapse_when_non_positive("av")
        .contract_boundary("boundary")
    )
    return chained.expr(initial={"av": "av0"}, n_periods=12, track_increments=True)


def batch_runs(block: pl.DataFrame) -> pl.DataFrame:
    def model(frame: pl.DataFrame) -> pl.DataFrame:
        return frame.with_columns(qv.irr("cf"))

    result: pl.DataFrame = qv.run(model, block, batch_rows=1000, progress=False)
    written: Path = qv.run(model, block, sink="results.parquet", progress=False)
    shipment = spark.TableShipment(["mortality"])
    restores: dict[str, int] = spark.worker_restores()
    return result.with_columns(n=pl.lit(len(shipment.token) + len(restores) + len(written.name)))


def the_module() -> str:
    registry = _internal.PyAssumptionTableRegistry()
    present: bool = registry.table_exists("mortality")
    listed: list[str] = registry.list_tables()
    qv.refresh_logging()
    return f"{qv.__version__} {_internal.__version__} {present} {listed} {registry.memory_bytes()}"
