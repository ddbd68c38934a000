"""Run a model over a block of policies in batches, with a progress bar, here or on Spark."""

from __future__ import annotations

import contextlib
import glob
import os
import queue
import threading
from typing import TYPE_CHECKING, Any, Literal, overload

import polars as pl

from quorvane._engines import StagedSink, check_same_schema, model_frame, table_snapshot

if TYPE_CHECKING:
    from collections.abc import Callable, Generator, Iterator
    from pathlib import Path

    from pyspark.sql import DataFrame as SparkDataFrame
    from pyspark.sql import SparkSession

__all__ = ["run"]

DEFAULT_BATCH_ROWS = 100_000


@overload
def run(
    model: Callable[[pl.DataFrame], pl.DataFrame | pl.LazyFrame],
    source: Any,
    *,
    tables: Any = ...,
    batch_rows: int = ...,
    sink: None = ...,
    progress: bool = ...,
    engine: Literal["polars", "spark"] = ...,
    spark: SparkSession | None = ...,
) -> pl.DataFrame: ...


@overload
def run(
    model: Callable[[pl.DataFrame], pl.DataFrame | pl.LazyFrame],
    source: Any,
    *,
    tables: Any = ...,
    batch_rows: int = ...,
    sink: str | os.PathLike[str],
    progress: bool = ...,
    engine: Literal["polars", "spark"] = ...,
    spark: SparkSession | None = ...,
) -> Path: ...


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
        `pl.DataFrame` or `pl.LazyFrame` of results, with the same columns
        and types for every batch.
    source
        The policies: a Polars DataFrame or LazyFrame, or a Parquet path or
        glob. A LazyFrame (or the scan of a path) is computed once, by
        Polars' streaming engine, and read in order as it is produced.
    tables
        The tables the model looks up: a `quorvane.tables.snapshot`, table
        names, `Table` or `SelectUltimateTable` handles, or a list of names
        and handles. They are registered under their names before the first
        batch, in this process (a `Table` handle's pinned data replaces what
        its name holds) or, on Spark, on every worker.
    batch_rows
        Policies per batch: the model gets the source's rows in order, this
        many at a time (the last batch fewer). Spark batches as it
        partitions.
    sink
        A Parquet path: each batch's result is written as it is done, so
        blocks larger than memory run. A path ending in ``.parquet`` (any
        case) is one file; any other path is a directory of one file per
        batch (Spark's part files on Spark), new, empty or without earlier
        results. The results are written beside the sink and moved into place
        only when the whole run succeeds: a failed run leaves what was there
        before untouched and nothing of its own. The sink's directory must
        exist and be writable; that is checked before the first batch.
        Without a sink, the results are returned as one frame.
    progress
        Show a progress bar counting policies (tqdm). For a LazyFrame source
        the bar counts without a total, which is not known in advance.
    engine
        "polars" runs in this process; "spark" runs through
        `quorvane.spark.map_model` on the session given as `spark`.
    spark
        The SparkSession for ``engine="spark"``.

    Returns
    -------
    pl.DataFrame or Path
        The results, or the sink's path when one is given.

    Raises
    ------
    polars.exceptions.SchemaError
        When the model's output columns or their types change from one batch
        to the next; the message names the batch, the column and both types.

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
    policies = _policies(source)
    snap = table_snapshot(tables) if tables is not None else None
    staged = StagedSink(sink) if sink is not None else None
    with staged or contextlib.nullcontext():
        if snap is not None:
            from quorvane import tables as qv_tables

            qv_tables.restore(snap, replace=True)
        parts: list[pl.DataFrame] = []
        bar = _progress(_total(policies, source) if progress else None, progress)
        try:
            with contextlib.closing(_batches(policies, batch_rows)) as batches:
                _run_batches(model, batches, staged.write if staged is not None else parts.append, bar)
        finally:
            bar.close()
        if staged is not None:
            return staged.commit()
    return pl.concat(parts, how="vertical")


def _policies(source: Any) -> pl.DataFrame | pl.LazyFrame:
    if isinstance(source, (pl.DataFrame, pl.LazyFrame)):
        return source
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not glob.glob(path):
            msg = f"no Parquet file matches {path!r}"
            raise FileNotFoundError(msg)
        return pl.scan_parquet(path)
    msg = f"`source` must be a Polars DataFrame or LazyFrame, or a Parquet path or glob; got {type(source).__name__}"
    raise TypeError(msg)


def _total(policies: pl.DataFrame | pl.LazyFrame, source: Any) -> int | None:
    """The policies to come, when known without computing the source (Parquet files say so in their footers)."""
    if isinstance(policies, pl.DataFrame):
        return policies.height
    if isinstance(source, (str, os.PathLike)):
        return int(policies.select(pl.len()).collect().item())
    return None


def _run_batches(
    model: Callable[[pl.DataFrame], Any],
    batches: Iterator[pl.DataFrame],
    write: Callable[[pl.DataFrame], None],
    bar: Any,
) -> None:
    schema: pl.Schema | None = None
    start = 0
    for batch in batches:
        rows = f"source rows {start:,} to {start + batch.height - 1:,}" if batch.height else "no rows"
        try:
            out = model_frame(model(batch))
        except Exception as e:
            # Row numbers in a message count within the batch the model was given.
            e.add_note(f"quorvane.run: raised in the batch of {rows} (row numbers in the message count from {start:,})")
            raise
        if schema is None:
            schema = out.schema
        else:
            check_same_schema(schema, out.schema, here=f"in the batch of {rows}", there="in the earlier batches")
        write(out)
        bar.update(batch.height)
        start += batch.height


def _batches(policies: pl.DataFrame | pl.LazyFrame, batch_rows: int) -> Generator[pl.DataFrame, None, None]:
    """The policies in order, `batch_rows` at a time; one empty batch when there are none."""
    if isinstance(policies, pl.DataFrame):
        frames: Generator[pl.DataFrame, None, None] = (frame for frame in policies.iter_slices(batch_rows))
    else:
        frames = _rebatch(_stream(policies, batch_rows), batch_rows)
    with contextlib.closing(frames):
        empty = True
        for frame in frames:
            empty = False
            yield frame
    if empty:
        yield policies.clear() if isinstance(policies, pl.DataFrame) else pl.DataFrame(schema=policies.collect_schema())


def _rebatch(frames: Generator[pl.DataFrame, None, None], rows: int) -> Generator[pl.DataFrame, None, None]:
    """Frames of exactly `rows` rows (the last one fewer), cut from frames of any sizes."""
    with contextlib.closing(frames):
        held: list[pl.DataFrame] = []
        count = 0
        for frame in frames:
            while frame.height:
                take = min(rows - count, frame.height)
                held.append(frame.slice(0, take))
                count += take
                frame = frame.slice(take)
                if count == rows:
                    yield _joined(held)
                    held, count = [], 0
        if count:
            yield _joined(held)


def _joined(frames: list[pl.DataFrame]) -> pl.DataFrame:
    return frames[0] if len(frames) == 1 else pl.concat(frames, how="vertical", rechunk=True)


_END = object()


def _stream(query: pl.LazyFrame, chunk_rows: int) -> Generator[pl.DataFrame, None, None]:
    """
    The query's rows in order, computed once by the streaming engine, a frame at a time.

    The query runs on a thread of its own and hands over one frame at a time,
    waiting while the model works. Polars' own batched collection is not
    used: on Polars 1.x it ends the batches silently when the query fails.
    Closing the generator stops the query.
    """
    handoff: queue.Queue[Any] = queue.Queue(maxsize=1)
    stop = threading.Event()
    failure: list[BaseException] = []

    def hand_over(frame: pl.DataFrame) -> bool:
        if not stop.is_set():
            handoff.put(frame)
        return stop.is_set()  # True asks Polars to stop the query

    def produce() -> None:
        try:
            query.sink_batches(hand_over, chunk_size=chunk_rows, maintain_order=True, engine="streaming")
        except BaseException as e:  # handed to the reading thread, which raises it
            failure.append(e)
        finally:
            handoff.put(_END)

    worker = threading.Thread(target=produce, name="quorvane.run source", daemon=True)
    worker.start()
    ended = False
    try:
        while not ended:
            frame = handoff.get()
            ended = frame is _END
            if not ended:
                yield frame
    finally:
        stop.set()
        while not ended:  # free a producer waiting to hand over a frame
            ended = handoff.get() is _END
        worker.join()
    if failure:
        raise failure[0]


class _NoProgress:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass


def _progress(total: int | None, show: bool) -> Any:
    if not show:
        return _NoProgress()
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:  # the progress bar is a nicety: run without one
        return _NoProgress()
    return tqdm(total=total, unit=" policies", unit_scale=True, desc="quorvane.run")


def _run_on_spark(
    model: Any, source: Any, *, tables: Any, sink: str | os.PathLike[str] | None, spark: SparkSession | None
) -> pl.DataFrame | Path:
    from quorvane.spark import map_model

    if spark is None:
        msg = 'engine="spark" needs a session: pass `spark=` (quorvane.spark.local_session() for this machine)'
        raise ValueError(msg)
    staged = StagedSink(sink) if sink is not None else None
    with staged or contextlib.nullcontext():
        result = map_model(_as_spark_frame(spark, source), model, tables=tables)
        if staged is None:
            return pl.from_arrow(result.toArrow())  # type: ignore[return-value]
        # Spark writes its part files into the staged directory, replacing it.
        result.write.mode("overwrite").parquet(os.fspath(staged.parts_directory()))
        return staged.commit()


def _as_spark_frame(spark: SparkSession, source: Any) -> SparkDataFrame:
    """A Spark DataFrame from a Polars frame, a LazyFrame or a Parquet path or glob."""
    if isinstance(source, (str, os.PathLike)):
        return spark.read.parquet(os.fspath(source))
    if isinstance(source, pl.LazyFrame):
        source = source.collect()
    if isinstance(source, pl.DataFrame):
        return spark.createDataFrame(source.to_arrow())
    from pyspark.sql import DataFrame

    if not isinstance(source, DataFrame):
        msg = (
            "`source` must be a Polars DataFrame or LazyFrame, a Parquet path or glob, or a Spark DataFrame; "
            f"got {type(source).__name__}"
        )
        raise TypeError(msg)
    return source


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
