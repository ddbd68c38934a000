"""
Table snapshots: tables' rows and layouts copied to travel to other processes.

`snapshot` copies named tables and handles (their rows as Arrow IPC, their
registration options, the layout of select-and-ultimate tables);
`TableSnapshot.to_bytes` turns the copy into bytes that hold data only,
`TableSnapshot.from_bytes` checks and reads them back, and `restore`
registers them in this process or another with identical lookups.
"""

from __future__ import annotations

import io
import json
import struct
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import polars as pl
from polars.exceptions import PanicException

from quorvane._arrow_ipc import IpcError, check_stream
from quorvane.tables.registry import _REGISTRY, Table, _python_spelling, _TableData

if TYPE_CHECKING:
    from quorvane.tables.select_ultimate import SelectUltimateTable

__all__ = ["TableSnapshot", "restore", "snapshot"]


# ------------------------------------------------------------ the wire form
#
# TableSnapshot.to_bytes writes, in this order:
#
#   _MAGIC                  8 bytes
#   header length           4 bytes, unsigned little-endian
#   header                  JSON (ASCII): {"format": 1,
#                             "tables": [{"name", "keys", "value", "storage", "size"}, ...],
#                             "select_ultimate": [{"name", "select_period", "age_offset"}, ...]}
#   the tables' rows        one Arrow IPC stream per table, `size` bytes each, in header order
#
# Nothing in it is executable: from_bytes reads the header with `json`,
# checks each IPC stream (`_arrow_ipc`), reads it with Polars' IPC reader, and
# checks the rows before anything is built.
_MAGIC = b"QVTSNAP\x00"
_LENGTH = struct.Struct("<I")
_FORMAT = 1
_STORAGES = ("array", "hash")
# Select-and-ultimate keys and offsets beyond this magnitude are no ages.
_AGE_LIMIT = 1 << 40
_KEY_DTYPES = (pl.Float64, pl.String)


def _corrupt(detail: str) -> ValueError:
    return ValueError(f"these bytes are no table snapshot written by TableSnapshot.to_bytes, or a damaged one: {detail}")


def _unique_pairs(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            msg = f"the header repeats the field {key!r}"
            raise ValueError(msg)
        out[key] = value
    return out


def _no_constant(text: str) -> Any:
    msg = f"the header holds {text}, which is no JSON number"
    raise ValueError(msg)


def _record(value: Any, fields: dict[str, type], where: str) -> dict[str, Any]:
    """`value` as a JSON object with exactly `fields`, each of its type (an int is never a bool)."""
    if not isinstance(value, dict):
        raise _corrupt(f"{where} is no JSON object")
    if set(value) != set(fields):
        raise _corrupt(f"{where} has the fields {sorted(value)}, not {sorted(fields)}")
    for key, kind in fields.items():
        item = value[key]
        if not isinstance(item, kind) or (kind is int and isinstance(item, bool)):
            raise _corrupt(f"{where}: {key!r} is no {kind.__name__}")
    return value


# The header nests four levels deep (object, list, object, list). Deeper text is
# refused before it is parsed: the JSON parser recurses once per level, and
# in a process whose recursion limit was raised a deep enough header would
# overflow the stack rather than raise.
_MAX_DEPTH = 8


def _nesting_depth(text: bytes) -> int:
    depth = deepest = 0
    in_string = escaped = False
    for byte in text:
        if in_string:
            if escaped:
                escaped = False
            elif byte == 0x5C:  # backslash
                escaped = True
            elif byte == 0x22:  # quote
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in (0x5B, 0x7B):  # [ {
            depth += 1
            deepest = max(deepest, depth)
            if deepest > _MAX_DEPTH:
                break
        elif byte in (0x5D, 0x7D):  # ] }
            depth -= 1
    return deepest


def _header(text: bytes) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    if _nesting_depth(text) > _MAX_DEPTH:
        raise _corrupt(f"its header is no valid JSON (nested deeper than {_MAX_DEPTH} levels)")
    try:
        header = json.loads(text.decode("ascii"), object_pairs_hook=_unique_pairs, parse_constant=_no_constant)
    except (ValueError, RecursionError) as e:
        raise _corrupt(f"its header is no valid JSON ({e})") from None
    header = _record(header, {"format": int, "tables": list, "select_ultimate": list}, "the header")
    if header["format"] != _FORMAT:
        msg = (
            f"this snapshot has format version {header['format']}, and this version of quorvane reads version "
            f"{_FORMAT}; write it with the same version of quorvane that reads it"
        )
        raise ValueError(msg)
    tables = [
        _record(t, {"name": str, "keys": list, "value": str, "storage": str, "size": int}, f"table entry {i}")
        for i, t in enumerate(header["tables"])
    ]
    layouts = [
        _record(u, {"name": str, "select_period": int, "age_offset": int}, f"select-and-ultimate entry {i}")
        for i, u in enumerate(header["select_ultimate"])
    ]
    names: set[str] = set()
    for t in tables:
        where = f"table {t['name']!r}"
        if not t["name"] or t["name"] in names:
            raise _corrupt(f"{where}: table names must be non-empty and unique")
        names.add(t["name"])
        keys = t["keys"]
        if not keys or not all(isinstance(k, str) and k for k in keys) or len(set(keys)) != len(keys):
            raise _corrupt(f"{where}: its keys must be distinct non-empty column names")
        if not t["value"] or t["value"] in keys:
            raise _corrupt(f"{where}: its value column must be a non-empty name other than its keys")
        if t["storage"] not in _STORAGES:
            raise _corrupt(f"{where}: storage {t['storage']!r} is neither 'array' nor 'hash'")
        if t["size"] < 0:
            raise _corrupt(f"{where}: size {t['size']} is negative")
    _check_layouts([(u["name"], u["select_period"], u["age_offset"]) for u in layouts], names, _corrupt)
    return tables, layouts


def _check_layouts(layouts: Sequence[Any], names: set[str], error: Any) -> None:
    """Fail unless every select-and-ultimate layout is well formed and its two parts are among `names`."""
    from quorvane.tables.select_ultimate import _part_names

    seen: set[str] = set()
    for layout in layouts:
        if not isinstance(layout, tuple) or len(layout) != 3:
            raise error(f"a select-and-ultimate layout is (name, select period, age offset), got {layout!r}")
        name, select_period, age_offset = layout
        if not isinstance(name, str) or not name or name in seen:
            raise error(f"select-and-ultimate table names must be non-empty and unique, got {name!r}")
        seen.add(name)
        for what, number, low in (("select period", select_period, 1), ("age offset", age_offset, -_AGE_LIMIT)):
            if isinstance(number, bool) or not isinstance(number, int) or not low <= number <= _AGE_LIMIT:
                raise error(f"select-and-ultimate table {name!r}: its {what} {number!r} is out of range")
        absent = [part for part in _part_names(name) if part not in names]
        if absent:
            raise error(f"select-and-ultimate table {name!r}: its part(s) {absent} are not carried with it")


def _frame_of(blob: bytes, entry: dict[str, Any]) -> pl.DataFrame:
    """A table's rows read from an Arrow IPC stream and checked against its header entry."""
    where = f"table {entry['name']!r}"
    # The stream is checked whole before Polars reads it: Polars trusts the
    # sizes a stream declares.
    try:
        schema = check_stream(blob)
    except IpcError as e:
        raise _corrupt(f"{where}: its rows are no Arrow IPC stream of a snapshot ({e})") from None
    columns = [*entry["keys"], entry["value"]]
    if [c.name for c in schema] != columns:
        raise _corrupt(f"{where}: its rows have the columns {[c.name for c in schema]}, not {columns}")
    dtypes = {c.name: c.dtype for c in schema}
    if dtypes[entry["value"]] != "Float64":
        raise _corrupt(f"{where}: its value column is {dtypes[entry['value']]}, not Float64")
    try:
        frame = pl.read_ipc_stream(io.BytesIO(blob))
    except (Exception, PanicException) as e:
        raise _corrupt(f"{where}: its rows are no Arrow IPC stream Polars reads ({type(e).__name__})") from None
    if frame.columns != columns or frame.schema[entry["value"]] != pl.Float64:
        raise _corrupt(f"{where}: its rows read as {frame.schema}")
    keys = frame.select(entry["keys"])
    for key, dtype in keys.schema.items():
        if not (dtype.is_integer() or dtype in _KEY_DTYPES):
            raise _corrupt(f"{where}: its key {key!r} is {dtype}, not an integer, Float64 or String")
        column = keys[key]
        if column.null_count():
            raise _corrupt(f"{where}: its key {key!r} holds nulls")
        if entry["storage"] == "array" and dtype == pl.Float64 and not (column.is_finite() & (column == column.floor())).all():
            raise _corrupt(f"{where}: its key {key!r} holds fractions, which an array-stored table has none of")
    if keys.is_duplicated().any():
        raise _corrupt(f"{where}: its rows repeat a key combination")
    return frame


def _decode(data: bytes) -> TableSnapshot:
    start = len(_MAGIC) + _LENGTH.size
    if len(data) < start or not data.startswith(_MAGIC):
        raise _corrupt("they do not begin with the snapshot marker")
    (length,) = _LENGTH.unpack_from(data, len(_MAGIC))
    if length > len(data) - start:
        raise _corrupt(f"the header is said to take {length} bytes, but only {len(data) - start} follow")
    tables, layouts = _header(data[start : start + length])
    body = memoryview(data)[start + length :]
    sizes = sum(t["size"] for t in tables)
    if sizes != len(body):
        raise _corrupt(f"the tables' sizes add up to {sizes} bytes, but {len(body)} follow the header")
    out: list[_TableData] = []
    frames: dict[str, pl.DataFrame] = {}
    offset = 0
    for t in tables:
        blob = body[offset : offset + t["size"]]
        offset += t["size"]
        frames[t["name"]] = _frame_of(bytes(blob), t)
        out.append(_TableData(t["name"], tuple(t["keys"]), t["value"], t["storage"], bytes(blob)))
    from quorvane.tables.select_ultimate import _check_parts, _part_names

    storages = {t["name"]: t["storage"] for t in tables}
    for u in layouts:
        parts = _part_names(u["name"])
        if any(storages[p] != "array" for p in parts):
            raise _corrupt(f"select-and-ultimate table {u['name']!r}: its parts must be array-stored")
        try:
            _check_parts(frames[parts[0]], frames[parts[1]], u["select_period"])
        except ValueError as e:
            raise _corrupt(f"select-and-ultimate table {u['name']!r}: {e}") from None
    return TableSnapshot(tuple(out), tuple((u["name"], u["select_period"], u["age_offset"]) for u in layouts))


@dataclass(frozen=True)
class TableSnapshot:
    """
    Tables' rows, registration options and select-and-ultimate layouts; see `snapshot`.

    ``names`` lists the tables it holds, in order. `to_bytes` gives its wire
    form, data only, and `from_bytes` reads that back, checking it whole:
    the way to send a snapshot to another process or machine, or to keep it.
    A snapshot also pickles (through the same bytes), but unpickling runs
    whatever code a pickle names: unpickle only data you trust.

    Make one with `snapshot` or `from_bytes` rather than directly.

    Parameters
    ----------
    tables
        Each table's rows (as Arrow IPC) and registration options; a table
        named twice is kept once, the last one.
    select_ultimate
        Select-and-ultimate tables whose two parts are among `tables`:
        (name, select period, age offset).

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
    >>> _ = tables.register("doc_snapshot", df, "age", "q", replace=True)
    >>> snap = tables.snapshot("doc_snapshot")
    >>> snap, snap.select_ultimate
    (TableSnapshot(names=['doc_snapshot']), ())
    """

    tables: tuple[_TableData, ...]
    #: Select-and-ultimate tables whose two parts are among `tables`:
    #: (name, select period, age offset).
    select_ultimate: tuple[tuple[str, int, int], ...] = ()

    def __post_init__(self) -> None:
        # A table given twice (a name beside a handle to it) travels once: the last one.
        unique = {t.name: t for t in self.tables}
        object.__setattr__(self, "tables", tuple(unique.values()))
        object.__setattr__(self, "select_ultimate", tuple(self.select_ultimate))

    @property
    def names(self) -> list[str]:
        """
        The tables' names, in order.

        Returns
        -------
        list[str]
            The names, select-and-ultimate parts included (``"<name>/select"``,
            ``"<name>/ultimate"``).

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane import tables
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> _ = tables.register("doc_names_b", df, "age", "q", replace=True)
        >>> _ = tables.register("doc_names_a", df, "age", "q", replace=True)
        >>> tables.snapshot(["doc_names_b", "doc_names_a"]).names
        ['doc_names_a', 'doc_names_b']
        """
        return [t.name for t in self.tables]

    def to_bytes(self) -> bytes:
        """
        The snapshot as bytes that hold data only: a marker, a JSON header, and each table's rows as Arrow IPC.

        Read them back with `TableSnapshot.from_bytes`, in this process or
        another, and register the tables with `restore`.

        Returns
        -------
        bytes
            The wire form, which `from_bytes` reads back.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane import tables
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> _ = tables.register("doc_wire", df, "age", "q", replace=True)
        >>> data = tables.snapshot(["doc_wire"]).to_bytes()
        >>> tables.TableSnapshot.from_bytes(data)
        TableSnapshot(names=['doc_wire'])
        """
        header = {
            "format": _FORMAT,
            "tables": [
                {"name": t.name, "keys": list(t.keys), "value": t.value, "storage": t.storage, "size": len(t.ipc)}
                for t in self.tables
            ],
            "select_ultimate": [
                {"name": name, "select_period": select_period, "age_offset": age_offset}
                for name, select_period, age_offset in self.select_ultimate
            ],
        }
        text = json.dumps(header, separators=(",", ":")).encode("ascii")
        return b"".join([_MAGIC, _LENGTH.pack(len(text)), text, *(t.ipc for t in self.tables)])

    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> TableSnapshot:
        """
        Read a snapshot written by `TableSnapshot.to_bytes`, checking it before anything is built.

        The header (its format version, every field and size), each table's
        columns, their dtypes and keys (no nulls, no repeated key
        combinations), and the layout numbers and parts of select-and-ultimate
        tables are checked; nothing in the bytes is run.

        Parameters
        ----------
        data
            The bytes (or a bytearray or memoryview) `to_bytes` wrote.

        Returns
        -------
        TableSnapshot
            The snapshot, ready for `restore`.

        Raises
        ------
        ValueError
            When the bytes are no snapshot, a damaged one, or one of another
            format version; the message says what is wrong.
        TypeError
            When `data` is not bytes-like.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane import tables
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> _ = tables.register("doc_from_bytes", df, "age", "q", replace=True)
        >>> data = tables.snapshot("doc_from_bytes").to_bytes()
        >>> tables.TableSnapshot.from_bytes(data).names
        ['doc_from_bytes']
        >>> tables.TableSnapshot.from_bytes(data[:-1])  # doctest: +ELLIPSIS
        Traceback (most recent call last):
        ...
        ValueError: these bytes are no table snapshot written by TableSnapshot.to_bytes, or a damaged one: the tables' sizes add up to ... bytes, but ... follow the header
        """
        if not isinstance(data, (bytes, bytearray, memoryview)):
            msg = f"`data` must be bytes (from TableSnapshot.to_bytes), got {type(data).__name__}"
            raise TypeError(msg)
        return _decode(bytes(data))

    def __reduce__(self) -> tuple[Any, ...]:
        return (TableSnapshot.from_bytes, (self.to_bytes(),))

    def __repr__(self) -> str:
        return f"TableSnapshot(names={self.names!r})"


def _pinned_version(item: Any) -> list[tuple[str, int]]:
    """(name, version) of every table a handle pins."""
    if isinstance(item, Table):
        return [(item.name, item._version)]
    return list(item._part_versions())


def snapshot(names: str | Table | SelectUltimateTable | Sequence[Any] | None = None) -> TableSnapshot:
    """
    Copy tables (all registered ones by default) into a snapshot.

    The snapshot holds each table's rows as Arrow IPC and its registration
    options (keys, value column, storage), and the layout of
    select-and-ultimate tables; `restore` registers them again, in this
    process or another, with identical lookups. Send it as
    ``snapshot.to_bytes()`` and read it with `TableSnapshot.from_bytes`.

    Parameters
    ----------
    names
        What to copy: table names (a select-and-ultimate table's name copies
        its two parts and its layout), `Table` and `SelectUltimateTable`
        handles (the data they pin), or a list of these; None for every
        registered table. A name is copied as it holds its table now; later
        changes do not reach the snapshot.

    Raises
    ------
    KeyError
        When a named table is not registered.
    ValueError
        When a name and a handle given together hold different tables of
        one name.
    TypeError
        When `names` holds something other than names and handles.

    Returns
    -------
    TableSnapshot
        The copies, sorted by name.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
    >>> _ = tables.register("doc_snap", df, "age", "q", replace=True)
    >>> snap = tables.TableSnapshot.from_bytes(tables.snapshot(["doc_snap"]).to_bytes())
    >>> snap
    TableSnapshot(names=['doc_snap'])
    >>> restored = tables.restore(snap, replace=True)
    >>> pl.DataFrame({"age": [31]}).select(restored["doc_snap"]("age")).item()
    0.0011
    """
    from quorvane.tables.select_ultimate import SelectUltimateTable

    handles_types = (Table, SelectUltimateTable)
    items = [] if names is None else [names] if isinstance(names, (str, *handles_types)) else list(names)
    bad = [i for i in items if not isinstance(i, (str, *handles_types))]
    if bad:
        msg = f"`names` takes table names, Table or SelectUltimateTable handles, got {bad[0]!r}"
        raise TypeError(msg)
    by_name = [i for i in items if isinstance(i, str)]
    # Names are pinned from one registry snapshot, so that a table re-registered
    # meanwhile (both parts of a select-and-ultimate one included) is copied whole.
    if names is None or by_name:
        pins, layouts, missing = _REGISTRY.pin_tables(None if names is None else by_name)
    else:
        pins, layouts, missing = [], [], []
    if missing:
        registered = sorted(_REGISTRY.list_tables())
        msg = f"no assumption table named {', '.join(map(repr, missing))}; registered tables: {registered}"
        raise KeyError(msg)
    versions: dict[str, int] = {}
    for name, version in [(name, version) for name, version, _ in pins] + [
        pair for item in items if not isinstance(item, str) for pair in _pinned_version(item)
    ]:
        if versions.setdefault(name, version) != version:
            msg = f"the snapshot would carry two different tables named {name!r} (a name and a handle, or two handles)"
            raise ValueError(msg)
    shapes = {name: (select_period, age_offset) for name, select_period, age_offset in layouts}
    for item in items:
        if isinstance(item, SelectUltimateTable):
            layout = (item.select_period, item.age_offset)
            if shapes.setdefault(item.name, layout) != layout:
                msg = f"the snapshot would carry two layouts of select-and-ultimate table {item.name!r}"
                raise ValueError(msg)
    data = tuple(_TableData.of(name, versions[name]) for name in sorted(versions))
    del pins  # the copies are made: the pins may go
    return TableSnapshot(data, tuple((name, *shapes[name]) for name in sorted(shapes)))


def restore(snap: TableSnapshot, *, replace: bool = False) -> dict[str, Table]:
    """
    Register the tables of a snapshot (see `snapshot`) and return handles to them.

    Every table, and the layout of every select-and-ultimate table whose two
    parts it carries, is registered in one step: a query running meanwhile
    sees all of them or none. Nothing else changes: tables and
    select-and-ultimate tables the snapshot does not carry keep what they hold.

    Parameters
    ----------
    snap
        A snapshot, typically read with `TableSnapshot.from_bytes` in another
        process.
    replace
        Replace tables of the same names instead of failing.

    Returns
    -------
    dict[str, Table]
        A handle per restored table, by name.

    Raises
    ------
    RuntimeError
        When a name is taken and `replace` is False; nothing is registered then.
    ValueError
        When a select-and-ultimate layout is malformed or its parts are not
        in the snapshot.
    TypeError
        When `snap` is not a TableSnapshot.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
    >>> snap = tables.snapshot(tables.register("doc_restore", df, "age", "q", replace=True))
    >>> tables.reset()
    >>> handles = tables.restore(snap)
    >>> handles["doc_restore"].rows, tables.names()
    (2, ['doc_restore'])
    """
    if not isinstance(snap, TableSnapshot):
        msg = f"`snap` must be a TableSnapshot (from quorvane.tables.snapshot), got {type(snap).__name__}"
        raise TypeError(msg)
    _check_layouts(snap.select_ultimate, set(snap.names), ValueError)
    if not replace:
        taken = sorted(set(snap.names) & set(_REGISTRY.list_tables()))
        if taken:
            msg = f"assumption table(s) {taken} already exist; pass replace=True to restore over them"
            raise RuntimeError(msg)
    sources = [(t.name, t.frame(), list(t.keys), t.value, t.storage) for t in snap.tables]
    with _python_spelling():
        pins = _REGISTRY.register_tables(sources, list(snap.select_ultimate), replace)
    return {t.name: Table._pinned(t.name, pin) for t, pin in zip(snap.tables, pins)}


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
