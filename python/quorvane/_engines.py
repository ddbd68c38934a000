"""
What the two engines of `quorvane.run` share: the forms `tables` takes, how tables travel, and staged sinks.

The in-process batch runner (`quorvane.batches`) and the Spark engine
(`quorvane.spark`) both import from here and from nowhere in each other.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any

import polars as pl

if TYPE_CHECKING:
    from types import TracebackType

    from quorvane.tables import TableSnapshot

__all__ = [
    "StagedSink",
    "check_same_schema",
    "model_frame",
    "snapshot_from_bytes",
    "snapshot_to_bytes",
    "table_snapshot",
]


def model_frame(out: Any) -> pl.DataFrame:
    """The model's result as a DataFrame (a LazyFrame is collected)."""
    if isinstance(out, pl.LazyFrame):
        return out.collect()
    if isinstance(out, pl.DataFrame):
        return out
    msg = f"the model must return a Polars DataFrame or LazyFrame, got {type(out).__name__}"
    raise TypeError(msg)


def check_same_schema(expected: pl.Schema, got: pl.Schema, *, here: str, there: str) -> None:
    """
    Raise when a batch's output schema differs from the one set before.

    `here` says where the differing batch is ("in the batch of source rows 40
    to 59"), `there` where the expected schema came from ("in the earlier
    batches"). The message names the first differing column and its two types.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane._engines import check_same_schema
    >>> first, second = pl.Schema({"pv": pl.Float64}), pl.Schema({"pv": pl.Int64})
    >>> check_same_schema(first, second, here="in batch 2", there="in batch 1")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    polars.exceptions.SchemaError: the model's output column `pv` is Int64 in batch 2 but Float64 in batch 1; ...
    """
    if got == expected:
        return
    fix = "make the model return the same columns, of the same types, for every batch (cast the column)"
    for name, dtype in expected.items():
        if name not in got:
            msg = f"the model's output has no column `{name}` {here}, but has it ({dtype}) {there}; {fix}"
            raise pl.exceptions.SchemaError(msg)
        if got[name] != dtype:
            msg = f"the model's output column `{name}` is {got[name]} {here} but {dtype} {there}; {fix}"
            raise pl.exceptions.SchemaError(msg)
    for name, dtype in got.items():
        if name not in expected:
            msg = f"the model's output has a new column `{name}` ({dtype}) {here}, not {there}; {fix}"
            raise pl.exceptions.SchemaError(msg)
    msg = f"the model's output columns come in the order {list(got)} {here} but {list(expected)} {there}; {fix}"
    raise pl.exceptions.SchemaError(msg)


def table_snapshot(tables: Any) -> TableSnapshot:
    """
    The tables a run needs, as one snapshot.

    Takes a snapshot, a table name, a `Table` or `SelectUltimateTable`, or a
    list of names and handles. Names are copied as they hold their tables
    now, handles (`Table` and `SelectUltimateTable`) as the data they pin.
    """
    from quorvane import tables as qv_tables
    from quorvane.tables.select_ultimate import SelectUltimateTable

    if isinstance(tables, qv_tables.TableSnapshot):
        return tables
    if isinstance(tables, (str, qv_tables.Table, SelectUltimateTable)):
        tables = [tables]
    if not isinstance(tables, (list, tuple)):
        msg = f"`tables` takes table names, Table or SelectUltimateTable objects, or a snapshot; got {tables!r}"
        raise TypeError(msg)
    if not tables:
        msg = "`tables` names no table: pass table names, Table handles or a snapshot"
        raise ValueError(msg)
    bad = [t for t in tables if not isinstance(t, (str, qv_tables.Table, SelectUltimateTable))]
    if bad:
        msg = f"`tables` takes table names, Table or SelectUltimateTable objects, or a snapshot; got {bad[0]!r}"
        raise TypeError(msg)
    return qv_tables.snapshot(list(tables))


# Every table that leaves this process goes through this pair: the data-only wire form
# (Arrow IPC and a JSON header), so that reading tables never runs code.
def snapshot_to_bytes(snap: TableSnapshot) -> bytes:
    """Serialise a snapshot for another process."""
    return snap.to_bytes()


def snapshot_from_bytes(data: bytes) -> TableSnapshot:
    """Read a snapshot written by `snapshot_to_bytes`."""
    from quorvane.tables import TableSnapshot

    return TableSnapshot.from_bytes(data)


class StagedSink:
    """
    A Parquet sink written beside its target and moved into place only when the run succeeds.

    A path ending in ``.parquet`` (any case) is one file; any other path is a
    directory of part files. The target is checked and the staging file or
    directory made when the sink is created, so a sink that cannot be written
    fails before any work. Until `commit`, the target is untouched; `discard`
    removes everything staged. Used as a context manager, it discards the
    staged results when the block fails and notes so on the error.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self.single = self.path.suffix.lower() == ".parquet"
        _check_target(self.path, self.single)
        self._stage = self.path.with_name(f".{self.path.name}.{uuid.uuid4().hex[:12]}.partial")
        self._parts: Path | None = None
        self._writer: Any = None
        self._count = 0
        try:
            if self.single:
                self._stage.touch(exist_ok=False)
            else:
                self._stage.mkdir()
        except OSError as e:
            msg = (
                f"`sink` {os.fspath(path)!r} cannot be written ({e.strerror}): give a path in a directory you can write"
            )
            raise PermissionError(msg) from e

    def __enter__(self) -> StagedSink:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        # Committed or not, nothing staged may stay behind a failure.
        if error is not None:
            self.discard()
            if isinstance(error, Exception):
                error.add_note(
                    f"quorvane.run: nothing was written to {os.fspath(self.path)!r}; what was there before is untouched"
                )

    def write(self, frame: pl.DataFrame) -> None:
        """Add one batch's results: to the staged file, or as the next part file of the staged directory."""
        if not self.single:
            frame.write_parquet(self._stage / f"part-{self._count:05d}.parquet")
        else:
            import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

            table = frame.to_arrow()
            if self._writer is None:
                self._writer = pq.ParquetWriter(self._stage, table.schema)
            self._writer.write_table(table)
        self._count += 1

    def parts_directory(self) -> Path:
        """A directory for a writer that makes its own part files (Spark); a one-file sink joins them at `commit`."""
        if not self.single:
            return self._stage
        self._parts = self._stage.with_name(self._stage.name + "-parts")
        return self._parts

    def commit(self) -> Path:
        """Move the staged results into place and return the target's path."""
        if self._writer is not None:
            self._writer.close()
            self._writer = None
        if self._parts is not None:
            _join_parts(self._parts, self._stage)
            shutil.rmtree(self._parts)
            self._parts = None
        if self.single:
            os.replace(self._stage, self.path)
        elif not self.path.exists():
            os.rename(self._stage, self.path)
        else:
            # An existing directory without results: move the parts in, then drop the stage.
            for entry in sorted(self._stage.iterdir()):
                os.replace(entry, self.path / entry.name)
            self._stage.rmdir()
        return self.path

    def discard(self) -> None:
        """Remove everything staged; the target stays as it was."""
        if self._writer is not None:
            with contextlib.suppress(Exception):  # the file goes next anyway
                self._writer.close()
            self._writer = None
        for staged in (self._stage, self._parts):
            if staged is None:
                continue
            if staged.is_dir():
                shutil.rmtree(staged, ignore_errors=True)
            elif staged.exists():
                staged.unlink(missing_ok=True)


def _check_target(path: Path, single: bool) -> None:
    where = os.fspath(path)
    parent = path.parent
    if not parent.exists():
        msg = f"`sink` {where!r} cannot be written: its directory {os.fspath(parent)!r} does not exist; create it first"
        raise FileNotFoundError(msg)
    if not parent.is_dir():
        msg = f"`sink` {where!r} cannot be written: {os.fspath(parent)!r} is a file, not a directory"
        raise NotADirectoryError(msg)
    if single and path.is_dir():
        msg = (
            f"`sink` {where!r} is a directory; a .parquet sink is one file: give another name, or remove the directory"
        )
        raise IsADirectoryError(msg)
    if not single and path.exists() and not path.is_dir():
        msg = (
            f"`sink` {where!r} is a file; a sink without the .parquet suffix is a directory of one file per batch: "
            "give a new directory, or a name ending in .parquet for one file"
        )
        raise NotADirectoryError(msg)
    if not single and path.is_dir():
        stale = sorted(path.glob("part-*.parquet"))
        if stale:
            msg = f"{where} already holds results ({stale[0].name}, ...): give an empty or new directory"
            raise FileExistsError(msg)


def _join_parts(parts: Path, target: Path) -> None:
    """Write the Parquet part files of a directory into one file, a record batch at a time."""
    import pyarrow.dataset as ds  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    # The dataset skips the writer's bookkeeping files (names starting with "_" or ".").
    dataset = ds.dataset(parts, format="parquet")
    with pq.ParquetWriter(target, dataset.schema) as writer:
        for batch in dataset.to_batches():
            writer.write_batch(batch)
