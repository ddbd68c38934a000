"""
Run a Polars model on Spark, one Arrow batch at a time, with its tables shipped once per worker.

A model is a plain Python callable taking a `pl.DataFrame` (or `pl.LazyFrame`)
of policies and returning one. `map_model` runs it on every Arrow batch of a
Spark DataFrame through Spark's own ``mapInArrow``: Spark schedules the tasks,
retries failed ones and moves the data; nothing here opens a socket of its own.

Worker processes start with an empty table registry. The tables the model
needs travel with the job: a snapshot of this process's tables
(`quorvane.tables.snapshot`), pinned `Table` handles, or table names (taken
from this process when `map_model` is called). They are broadcast once, and
each Python worker process restores them once, before its first batch; later
tasks on the same worker reuse them, and a worker that restarts restores them
again. Restores are idempotent and logged (logger ``quorvane.spark``, level
INFO).

Spark must run over loopback on a single machine: set
``SPARK_LOCAL_IP=127.0.0.1`` and ``spark.driver.host`` /
``spark.driver.bindAddress`` to ``127.0.0.1`` (see `local_session`).
"""

from __future__ import annotations

import logging
import os
import sys
import uuid
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, cast

import polars as pl

from quorvane._engines import check_same_schema, model_frame, snapshot_from_bytes, snapshot_to_bytes, table_snapshot

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    from pyspark.sql import DataFrame as SparkDataFrame
    from pyspark.sql import SparkSession
    from pyspark.sql.types import StructType

    from quorvane.tables import TableSnapshot

__all__ = ["TableShipment", "local_session", "map_model", "output_schema", "worker_restores"]

_log = logging.getLogger("quorvane.spark")

Model = Callable[[pl.DataFrame], "pl.DataFrame | pl.LazyFrame"]


def _require_pyspark() -> None:
    try:
        import pyspark  # noqa: F401
    except ImportError as e:  # pragma: no cover - the test extra installs it
        msg = "quorvane.spark needs PySpark: pip install 'quorvane[spark]'"
        raise ImportError(msg) from e


class TableShipment:
    """
    The tables a model needs on the workers, as one picklable shipment.

    Built from a table snapshot, `Table` or `SelectUltimateTable` objects, or
    table names (the forms `quorvane.run` takes). Names are copied as they
    hold their tables now, `Table` handles as the data they pin; later
    changes in this process do not travel. On the workers every table is
    registered under its name.

    Parameters
    ----------
    tables
        A `quorvane.tables.TableSnapshot`, a table name, a handle, a list of
        names and handles, or another shipment (whose data it shares under a
        token of its own).

    Raises
    ------
    KeyError
        When a named table is not registered.
    TypeError
        When `tables` holds something other than names, handles or a snapshot.
    ValueError
        When `tables` is an empty list.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> from quorvane.spark import TableShipment
    >>> _ = qv.tables.register("doc_ship", pl.DataFrame({"age": [30], "q": [0.001]}), "age", "q", replace=True)
    >>> shipment = TableShipment(["doc_ship"])
    >>> shipment, shipment.names
    (TableShipment(doc_ship), ['doc_ship'])
    """

    token: str
    names: list[str]
    _data: bytes

    def __init__(self, tables: Any) -> None:
        self.token = uuid.uuid4().hex
        if isinstance(tables, TableShipment):
            self._data = tables._data
            self.names = list(tables.names)
            return
        snap = table_snapshot(tables)
        self._data = snapshot_to_bytes(snap)
        self.names = snap.names

    @property
    def snapshot(self) -> TableSnapshot:
        """
        The shipped tables, read back from their wire form.

        Returns
        -------
        TableSnapshot
            A fresh snapshot of the shipped tables, checked as
            `TableSnapshot.from_bytes` checks bytes.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> from quorvane.spark import TableShipment
        >>> _ = qv.tables.register("doc_ship", pl.DataFrame({"age": [30], "q": [0.001]}), "age", "q", replace=True)
        >>> TableShipment("doc_ship").snapshot
        TableSnapshot(names=['doc_ship'])
        """
        return snapshot_from_bytes(self._data)

    def restore(self) -> None:
        """
        Register the shipped tables in this process under their names (idempotent).

        Tables of the same names are replaced; other tables stay.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> from quorvane.spark import TableShipment
        >>> _ = qv.tables.register("doc_ship", pl.DataFrame({"age": [30], "q": [0.001]}), "age", "q", replace=True)
        >>> shipment = TableShipment("doc_ship")
        >>> qv.tables.reset()
        >>> shipment.restore()
        >>> qv.tables.names()
        ['doc_ship']
        """
        from quorvane import tables as qv_tables

        qv_tables.restore(self.snapshot, replace=True)

    def __repr__(self) -> str:
        return f"TableShipment({', '.join(self.names) or 'no tables'})"


class _RestoreRecords(logging.Handler):
    """Counts this process's restore log records, by shipment token."""

    def __init__(self) -> None:
        super().__init__(logging.INFO)
        self.counts: dict[str, int] = {}

    def emit(self, record: logging.LogRecord) -> None:
        token = getattr(record, "quorvane_shipment", None)
        if token is not None:
            self.counts[token] = self.counts.get(token, 0) + 1


_RESTORE_RECORDS = _RestoreRecords()
_log.addHandler(_RESTORE_RECORDS)
# The restore records are INFO; the logger admits them whatever the root's level,
# and they reach the root's handlers only if those admit INFO too.
_log.setLevel(logging.INFO)
# Shipments this process has restored.
_RESTORED: set[str] = set()


def _ensure_restored(shipment: TableShipment) -> None:
    if shipment.token in _RESTORED:
        return
    shipment.restore()
    _RESTORED.add(shipment.token)
    _log.info(
        "restored tables %s in worker process %d",
        shipment.names,
        os.getpid(),
        extra={"quorvane_shipment": shipment.token},
    )


def worker_restores() -> dict[str, int]:
    """
    How many restores this process logged, by shipment token (one per `map_model` call): 1 once restored.

    Returns
    -------
    dict[str, int]
        Restores by shipment token; empty in a process that restored none
        (the driver, typically).

    Examples
    --------
    >>> from quorvane.spark import worker_restores
    >>> isinstance(worker_restores(), dict)
    True
    """
    return dict(_RESTORE_RECORDS.counts)


def local_session(app_name: str = "quorvane", cores: int = 2, *, task_retries: int = 2) -> SparkSession:
    """
    A local Spark session bound to loopback, its Python workers on this interpreter.

    `task_retries` is how often a failed task runs in all (Spark's local mode
    otherwise never retries). Sets ``SPARK_LOCAL_IP`` to 127.0.0.1, and
    ``PYSPARK_PYTHON`` and ``PYSPARK_DRIVER_PYTHON`` to this interpreter unless
    they are set. An active session is returned as it is (Spark's
    ``getOrCreate``).

    Parameters
    ----------
    app_name
        The Spark application's name.
    cores
        Worker threads of the local master, also the shuffle partitions.
    task_retries
        How often a failed task runs in all.

    Returns
    -------
    pyspark.sql.SparkSession
        The session.

    Raises
    ------
    ImportError
        When PySpark is not installed.

    Examples
    --------
    Starting Spark takes a Java runtime and some seconds, so this one is not
    run here:

    >>> from quorvane.spark import local_session
    >>> spark = local_session("pricing", cores=2)  # doctest: +SKIP
    >>> spark.range(3).count()  # doctest: +SKIP
    3
    """
    _require_pyspark()
    from pyspark.sql import SparkSession

    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    return (
        SparkSession.builder.master(f"local[{cores},{task_retries}]")
        .appName(app_name)
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", str(cores))
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )


def _empty_frame(schema: pa.Schema) -> pl.DataFrame:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    return pl.from_arrow(pa.Table.from_batches([], schema=schema))  # type: ignore[return-value]


def output_schema(model: Model, input_schema: StructType) -> StructType:
    """
    The Spark schema of the model's output, found by running it on an empty frame of the input's schema.

    Parameters
    ----------
    model
        A callable taking a `pl.DataFrame` and returning a `pl.DataFrame` or
        `pl.LazyFrame`.
    input_schema
        The Spark schema of the policies.

    Returns
    -------
    pyspark.sql.types.StructType
        The output's Spark schema.

    Raises
    ------
    Exception
        Whatever the model raises on an empty frame.

    Examples
    --------
    >>> import polars as pl
    >>> from pyspark.sql.types import LongType, StructField, StructType
    >>> from quorvane.spark import output_schema
    >>> policies = StructType([StructField("x", LongType())])
    >>> output_schema(lambda df: df.with_columns(y=pl.col("x") * 0.5), policies).simpleString()
    'struct<x:bigint,y:double>'
    """
    from pyspark.sql.pandas.types import from_arrow_schema

    return from_arrow_schema(_probe(model, input_schema).to_arrow().schema)


def _probe(model: Model, input_schema: StructType) -> pl.DataFrame:
    """The model's output on an empty frame of the input's schema."""
    from pyspark.sql.pandas.types import to_arrow_schema

    return model_frame(model(_empty_frame(to_arrow_schema(input_schema))))


def map_model(
    sdf: SparkDataFrame,
    model: Model,
    *,
    tables: Any = None,
    schema: StructType | str | None = None,
) -> SparkDataFrame:
    """
    Run a Polars model on every Arrow batch of a Spark DataFrame.

    Parameters
    ----------
    sdf
        The policies, a Spark DataFrame.
    model
        A callable taking a `pl.DataFrame` and returning a `pl.DataFrame` or
        `pl.LazyFrame`; it must be picklable (a module-level function, or a
        closure over picklable values).
    tables
        The tables the model looks up: a snapshot (`quorvane.tables.snapshot`),
        `Table` handles, or table names of this process. Broadcast once and
        restored once per worker process.
    schema
        The output's Spark schema (a StructType or a DDL string); each
        batch's columns are cast to it. By default the model runs once on an
        empty frame of the input's schema here, its output schema is used, and
        a batch whose output columns or types differ from it fails, naming the
        column and both types.

    Returns
    -------
    pyspark.sql.DataFrame
        Lazy, as Spark DataFrames are; errors raised by the model surface
        when an action runs, with the model's own message.

    Raises
    ------
    TypeError
        When `model` is not callable.
    ImportError
        When PySpark is not installed.
    Exception
        When an action runs, Spark's error for a failed task carries the
        model's own message, or (no `schema` given) the SchemaError naming a
        batch's output column whose type differs from the empty frame's.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane.spark import map_model
    >>> def model(df: pl.DataFrame) -> pl.DataFrame:
    ...     return df.with_columns(doubled=pl.col("x") * 2)
    >>> model(pl.DataFrame({"x": [1, 2]}))["doubled"].to_list()  # what each batch goes through
    [2, 4]
    >>> # map_model(spark.range(10).withColumnRenamed("id", "x"), model).toArrow()
    """
    _require_pyspark()
    from pyspark.sql.pandas.types import to_arrow_schema
    from pyspark.sql.types import StructType

    if not callable(model):
        msg = f"`model` must be a callable taking and returning a Polars frame, got {type(model).__name__}"
        raise TypeError(msg)
    # Without a schema given, every batch must come out as the probe on an empty frame did.
    expected: pl.Schema | None = None
    if schema is None:
        from pyspark.sql.pandas.types import from_arrow_schema

        probe = _probe(model, sdf.schema)
        expected = probe.schema
        struct = from_arrow_schema(probe.to_arrow().schema)
    elif isinstance(schema, str):
        struct = cast("StructType", StructType.fromDDL(schema))
    else:
        struct = schema
    arrow_schema = to_arrow_schema(struct)
    shipment = TableShipment(tables) if tables is not None else None
    shipped = sdf.sparkSession.sparkContext.broadcast(shipment) if shipment is not None else None

    def run_batches(batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        if shipped is not None:
            _ensure_restored(shipped.value)
        for batch in batches:
            out = model_frame(model(pl.from_arrow(batch)))  # type: ignore[arg-type]
            if expected is not None:
                check_same_schema(
                    expected,
                    out.schema,
                    here=f"in a batch of {out.height:,} rows",
                    there="on the empty frame that set the output schema",
                )
            # Spark wants its own Arrow types (32-bit list offsets, plain strings), column for column.
            table = out.select(arrow_schema.names).to_arrow().cast(arrow_schema)
            yield from table.to_batches()

    return sdf.mapInArrow(run_batches, struct)


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
