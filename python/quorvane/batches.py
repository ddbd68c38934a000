"""Run a model over a block of policies in batches, with a progress bar, here or on Spark."""

from __future__ import annotations

import glob
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import polars as pl

if TYPE_CHECKING:
    from collections.abc import Callable

    from pyspark.sql import SparkSession

__all__ = ["run"]

DEFAULT_BATCH_ROWS = 100_000


def _policies(source: Any) -> pl.LazyFrame:
    if isinstance(source, pl.DataFrame):
        return source.lazy()
    if isinstance(source, pl.LazyFrame):
        return source
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not glob.glob(path):
            msg = f"no Parquet file matches {path!r}"
            raise FileNotFoundError(msg)
        return pl.scan_parquet(path)
    msg = f"`source` must be a Polars DataFrame or LazyFrame, or a Parquet path or glob; got {type(source).__name__}"
    raise TypeError(msg)


def _result(out: Any) -> pl.DataFrame:
    if isinstance(out, pl.LazyFrame):
        return out.collect()
    if isinstance(out, pl.DataFrame):
        return out
    msg = f"the model must return a Polars DataFrame or LazyFrame, got {type(out).__name__}"
    raise TypeError(msg)


def run(
    model: Callable[[pl.DataFrame], pl.DataFrame | pl.LazyFrame],
    source: Any,
    *,
    tables: Any = None,
    batch_rows: int = DEFAULT_BATCH_ROWS,
    sink: str | os.PathLike[str] | None = None,
    progress: bool = True,
    engine: Literal["polars", "spark"] = "polars",
    spark: SparkSession | None = None,
) -> pl.DataFrame | Path:
    """
    Run a model over a block of policies, batch by batch.

    Parameters
    ----------
    model
        A callable taking a `pl.DataFrame` of policies and returning a
        `pl.DataFrame` or `pl.LazyFrame` of results.
    source
        The policies: a Polars DataFrame or LazyFrame, or a Parquet path or glob.
    tables
        Tables to restore before running (a `quorvane.tables.snapshot`); on
        Spark also table names or `Table` handles, shipped to the workers.
    batch_rows
        Policies per batch (here; Spark batches as it partitions).
    sink
        A Parquet path: each batch's result is written there as it is done,
        so blocks larger than memory run; a directory (no ``.parquet``
        suffix) gets one file per batch. Without one, the results are
        returned as one frame.
    progress
        Show a progress bar counting policies (tqdm).
    engine
        "polars" runs in this process; "spark" runs through
        `quorvane.spark.map_model` on the session given as `spark`.
    spark
        The SparkSession for ``engine="spark"``.

    Returns
    -------
    pl.DataFrame or Path
        The results, or the sink's path when one is given.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> policies = pl.DataFrame({"policy_id": range(5), "premium": [10.0] * 5})
    >>> qv.run(lambda df: df.with_columns(annual=pl.col("premium") * 12), policies, batch_rows=2, progress=False)
    shape: (5, 3)
    ┌───────────┬─────────┬────────┐
    │ policy_id ┆ premium ┆ annual │
    │ ---       ┆ ---     ┆ ---    │
    │ i64       ┆ f64     ┆ f64    │
    ╞═══════════╪═════════╪════════╡
    │ 0         ┆ 10.0    ┆ 120.0  │
    │ 1         ┆ 10.0    ┆ 120.0  │
    │ 2         ┆ 10.0    ┆ 120.0  │
    │ 3         ┆ 10.0    ┆ 120.0  │
    │ 4         ┆ 10.0    ┆ 120.0  │
    └───────────┴─────────┴────────┘
    """
    if not callable(model):
        msg = f"`model` must be a callable taking and returning a Polars frame, got {type(model).__name__}"
        raise TypeError(msg)
    if isinstance(batch_rows, bool) or not isinstance(batch_rows, int) or batch_rows < 1:
        msg = f"`batch_rows` must be a positive integer, got {batch_rows!r}"
        raise ValueError(msg)
    if engine == "spark":
        return _run_on_spark(model, source, tables=tables, sink=sink, spark=spark)
    if engine != "polars":
        msg = f"`engine` must be 'polars' or 'spark', got {engine!r}"
        raise ValueError(msg)
    if tables is not None:
        from quorvane import tables as qv_tables

        qv_tables.restore(tables, replace=True)
    policies = _policies(source)
    total = policies.select(pl.len()).collect().item()
    writer = _Sink(sink) if sink is not None else None
    parts: list[pl.DataFrame] = []
    bar = _progress(total, progress)
    try:
        for start in range(0, max(total, 1), batch_rows):
            batch = policies.slice(start, batch_rows).collect()
            try:
                out = _result(model(batch))
            except Exception as e:
                # Row numbers in a message count within the batch the model was given.
                e.add_note(
                    f"quorvane.run: raised in the batch of source rows {start:,} to {start + batch.height - 1:,} "
                    f"(row numbers in the message count from {start:,})"
                )
                raise
            if writer is not None:
                writer.write(out)
            else:
                parts.append(out)
            bar.update(batch.height)
    finally:
        bar.close()
        if writer is not None:
            writer.close()
    if writer is not None:
        return writer.path
    return pl.concat(parts, how="vertical") if parts else pl.DataFrame()


class _Sink:
    """Parquet output: one file written batch by batch, or a directory of one file per batch."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self._writer: Any = None
        self._count = 0
        self._single = self.path.suffix == ".parquet"
        if not self._single:
            self.path.mkdir(parents=True, exist_ok=True)
            stale = sorted(self.path.glob("part-*.parquet"))
            if stale:
                msg = f"{self.path} already holds results ({stale[0].name}, ...): give an empty or new directory"
                raise FileExistsError(msg)

    def write(self, frame: pl.DataFrame) -> None:
        if not self._single:
            frame.write_parquet(self.path / f"part-{self._count:05d}.parquet")
        else:
            import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

            table = frame.to_arrow()
            if self._writer is None:
                self._writer = pq.ParquetWriter(self.path, table.schema)
            self._writer.write_table(table)
        self._count += 1

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()


class _NoProgress:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass


def _progress(total: int, show: bool) -> Any:
    if not show:
        return _NoProgress()
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:  # the progress bar is a nicety: run without one
        return _NoProgress()
    return tqdm(total=total, unit=" policies", unit_scale=True, desc="quorvane.run")


def _run_on_spark(
    model: Any, source: Any, *, tables: Any, sink: Any, spark: SparkSession | None
) -> pl.DataFrame | Path:
    from quorvane.spark import _as_spark_frame, map_model

    if spark is None:
        msg = 'engine="spark" needs a session: pass `spark=` (quorvane.spark.local_session() for this machine)'
        raise ValueError(msg)
    result = map_model(_as_spark_frame(spark, source), model, tables=tables)
    if sink is not None:
        result.write.mode("errorifexists").parquet(os.fspath(sink))
        return Path(sink)
    return pl.from_arrow(result.toArrow())  # type: ignore[return-value]
