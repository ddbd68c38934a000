"""
A strict check of an Arrow IPC stream before Polars reads it.

Polars' IPC reader trusts the sizes an IPC message declares: damaged or crafted
bytes can make it panic, or abort the process on a huge allocation. Table
snapshots arrive as bytes from elsewhere, so their IPC streams are checked here
first, against the small subset of the format they are written in: one schema
of flat columns (signed and unsigned integers, Float64, LargeUtf8 text),
record batches without compression, dictionaries or metadata, and every
buffer inside its message's body, 8-byte aligned, as large as its column's
length needs, with validity bitmaps that agree with their null counts and
text offsets that rise within the text and cut it at character boundaries.
Anything else is refused with `IpcError`; what passes reads without surprises.

The format: https://arrow.apache.org/docs/format/Columnar.html (the IPC
streaming format and its flatbuffer messages, Message.fbs and Schema.fbs).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

__all__ = ["IpcError", "StreamColumn", "check_stream"]

_CONTINUATION = 0xFFFFFFFF
_VERSIONS = (3, 4)  # MetadataVersion V4, V5
_SCHEMA, _RECORD_BATCH = 1, 3  # MessageHeader
_INT, _FLOAT, _LARGE_UTF8 = 2, 3, 20  # Type
_DOUBLE = 2  # Precision


class IpcError(ValueError):
    """The bytes are no IPC stream of the subset snapshots are written in."""


@dataclass(frozen=True)
class StreamColumn:
    """A column of the stream's schema: its name and its Polars dtype name."""

    name: str
    dtype: str


_INT_DTYPES = {
    (8, True): "Int8",
    (16, True): "Int16",
    (32, True): "Int32",
    (64, True): "Int64",
    (8, False): "UInt8",
    (16, False): "UInt16",
    (32, False): "UInt32",
    (64, False): "UInt64",
}

_WIDTHS = {dtype: bits // 8 for (bits, _), dtype in _INT_DTYPES.items()} | {"Float64": 8}


class _Flat:
    """Bounds-checked reads of a flatbuffer."""

    def __init__(self, data: memoryview) -> None:
        self.data = data

    def scalar(self, fmt: str, pos: int) -> int:
        size = struct.calcsize(fmt)
        if pos < 0 or pos + size > len(self.data):
            msg = "a message points outside itself"
            raise IpcError(msg)
        return int(struct.unpack_from(fmt, self.data, pos)[0])

    def table(self, pos: int) -> _Table:
        vtable = pos - self.scalar("<i", pos)
        size = self.scalar("<H", vtable)
        if size < 4 or size % 2 or vtable + size > len(self.data):
            msg = "a message has a malformed table"
            raise IpcError(msg)
        return _Table(self, pos, vtable, size)

    def target(self, pos: int) -> int:
        return pos + self.scalar("<I", pos)

    def vector(self, pos: int, item_size: int) -> tuple[int, int]:
        """(count, position of the first item) of the vector at `pos`."""
        count = self.scalar("<I", pos)
        start = pos + 4
        if start + count * item_size > len(self.data):
            msg = "a message has a vector longer than itself"
            raise IpcError(msg)
        return count, start

    def string(self, pos: int) -> str:
        count, start = self.vector(pos, 1)
        try:
            return bytes(self.data[start : start + count]).decode("utf-8")
        except UnicodeDecodeError:
            msg = "a column name is no UTF-8 text"
            raise IpcError(msg) from None


class _Table:
    def __init__(self, flat: _Flat, pos: int, vtable: int, size: int) -> None:
        self.flat, self.pos, self.vtable, self.size = flat, pos, vtable, size

    def field(self, index: int) -> int | None:
        """The position of field `index`, or None when absent."""
        slot = 4 + 2 * index
        if slot >= self.size:
            return None
        offset = self.flat.scalar("<H", self.vtable + slot)
        return self.pos + offset if offset else None

    def scalar(self, index: int, fmt: str, default: int) -> int:
        pos = self.field(index)
        return default if pos is None else self.flat.scalar(fmt, pos)

    def ref(self, index: int) -> int | None:
        pos = self.field(index)
        return None if pos is None else self.flat.target(pos)


def _refuse(detail: str) -> IpcError:
    return IpcError(detail)


def _column(flat: _Flat, field: _Table) -> StreamColumn:
    name_at = field.ref(0)
    name = flat.string(name_at) if name_at is not None else ""
    if field.field(4) is not None:
        raise _refuse(f"column {name!r} is dictionary-encoded")
    children = field.ref(5)
    if children is not None and flat.vector(children, 4)[0]:
        raise _refuse(f"column {name!r} is nested")
    if field.field(6) is not None:
        raise _refuse(f"column {name!r} carries metadata")
    kind = field.scalar(2, "<B", 0)
    type_at = field.ref(3)
    if kind == _LARGE_UTF8:
        return StreamColumn(name, "String")
    if type_at is None:
        raise _refuse(f"column {name!r} has no type")
    details = flat.table(type_at)
    if kind == _INT:
        key = (details.scalar(0, "<i", 0), bool(details.scalar(1, "<B", 0)))
        if key in _INT_DTYPES:
            return StreamColumn(name, _INT_DTYPES[key])
    elif kind == _FLOAT and details.scalar(0, "<h", 0) == _DOUBLE:
        return StreamColumn(name, "Float64")
    raise _refuse(f"column {name!r} has a type snapshots do not hold")


def _schema(flat: _Flat, schema: _Table) -> list[StreamColumn]:
    if schema.scalar(0, "<h", 0) != 0:
        raise _refuse("the schema is not little-endian")
    if schema.field(2) is not None:
        raise _refuse("the schema carries metadata")
    fields_at = schema.ref(1)
    if fields_at is None:
        return []
    count, start = flat.vector(fields_at, 4)
    return [_column(flat, flat.table(flat.target(start + 4 * i))) for i in range(count)]


def _zeros(bitmap: memoryview, length: int) -> int:
    """Zero bits among the first `length` bits (least significant first)."""
    whole, rest = divmod(length, 8)
    ones = int.from_bytes(bitmap[:whole], "little").bit_count()
    if rest:
        ones += (bitmap[whole] & ((1 << rest) - 1)).bit_count()
    return length - ones


def _check_text(name: str, offsets: memoryview, data: memoryview, length: int) -> None:
    ends = struct.unpack_from(f"<{length + 1}q", offsets)
    if ends[0] < 0 or ends[-1] > len(data) or any(a > b for a, b in zip(ends, ends[1:])):
        raise _refuse(f"column {name!r} has text offsets that do not rise within its text")
    text = bytes(data[ends[0] : ends[-1]])
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        raise _refuse(f"column {name!r} holds text that is no UTF-8") from None
    # Each cut falls before a character's first byte (never on a continuation byte).
    if any(0x80 <= text[end - ends[0]] < 0xC0 for end in ends[1:-1] if end < ends[-1]):
        raise _refuse(f"column {name!r} cuts its text inside a character")


def _record_batch(flat: _Flat, batch: _Table, body: memoryview, columns: list[StreamColumn]) -> None:
    length = batch.scalar(0, "<q", 0)
    if length < 0:
        raise _refuse("a record batch has a negative length")
    if batch.field(3) is not None:
        raise _refuse("a record batch is compressed")
    variadic = batch.ref(4)
    if variadic is not None and flat.vector(variadic, 8)[0]:
        raise _refuse("a record batch has variadic buffers")
    nodes_at, buffers_at = batch.ref(1), batch.ref(2)
    n_nodes, nodes = flat.vector(nodes_at, 16) if nodes_at is not None else (0, 0)
    n_buffers, buffers = flat.vector(buffers_at, 16) if buffers_at is not None else (0, 0)
    wanted = sum(3 if c.dtype == "String" else 2 for c in columns)
    if n_nodes != len(columns) or n_buffers != wanted:
        raise _refuse("a record batch does not match the schema's columns")

    def buffer(i: int) -> memoryview:
        offset = flat.scalar("<q", buffers + 16 * i)
        size = flat.scalar("<q", buffers + 16 * i + 8)
        if offset < 0 or size < 0 or offset % 8 or offset + size > len(body):
            raise _refuse("a record batch has a buffer outside its body, or misaligned")
        return body[offset : offset + size]

    b = 0
    for i, column in enumerate(columns):
        rows = flat.scalar("<q", nodes + 16 * i)
        nulls = flat.scalar("<q", nodes + 16 * i + 8)
        if rows != length or not 0 <= nulls <= rows:
            raise _refuse(f"column {column.name!r} has {rows} rows and {nulls} nulls in a batch of {length}")
        validity = buffer(b)
        if len(validity) or nulls:
            if len(validity) < (rows + 7) // 8 or _zeros(validity, rows) != nulls:
                raise _refuse(f"column {column.name!r} has a validity bitmap that disagrees with its null count")
        if column.dtype == "String":
            offsets, text = buffer(b + 1), buffer(b + 2)
            if rows and len(offsets) < 8 * (rows + 1):
                raise _refuse(f"column {column.name!r} has too few text offsets")
            if rows:
                _check_text(column.name, offsets, text, rows)
            b += 3
        else:
            if len(buffer(b + 1)) < _WIDTHS[column.dtype] * rows:
                raise _refuse(f"column {column.name!r} has fewer values than rows")
            b += 2


def check_stream(data: bytes) -> list[StreamColumn]:
    """
    The columns of an Arrow IPC stream, after checking the whole stream.

    Raises
    ------
    IpcError
        When the bytes are no IPC stream of the subset described above.

    Examples
    --------
    >>> import io
    >>> import polars as pl
    >>> stream = io.BytesIO()
    >>> pl.DataFrame({"age": [30], "q": [0.1]}).write_ipc_stream(stream, compat_level=pl.CompatLevel.oldest())
    >>> check_stream(stream.getvalue())
    [StreamColumn(name='age', dtype='Int64'), StreamColumn(name='q', dtype='Float64')]
    >>> check_stream(stream.getvalue()[:-16])  # cut short
    Traceback (most recent call last):
    ...
    quorvane._arrow_ipc.IpcError: a message's body runs past the stream, or is misaligned
    """
    view = memoryview(data)
    whole = _Flat(view)
    pos, columns = 0, None
    while pos < len(view):
        if whole.scalar("<I", pos) != _CONTINUATION:
            raise _refuse("a message does not begin with the continuation marker")
        meta_length = whole.scalar("<i", pos + 4)
        pos += 8
        if meta_length == 0:  # end of stream
            if pos != len(view):
                raise _refuse("bytes follow the end of the stream")
            break
        if meta_length < 0 or meta_length % 8 or pos + meta_length > len(view):
            raise _refuse("a message's metadata runs past the stream, or is misaligned")
        flat = _Flat(view[pos : pos + meta_length])
        pos += meta_length
        message = flat.table(flat.target(0))
        if message.scalar(0, "<h", 0) not in _VERSIONS:
            raise _refuse("a message has an IPC version snapshots are not written in")
        if message.field(4) is not None:
            raise _refuse("a message carries metadata")
        kind = message.scalar(1, "<B", 0)
        header_at = message.ref(2)
        body_length = message.scalar(3, "<q", 0)
        if header_at is None or body_length < 0 or body_length % 8 or pos + body_length > len(view):
            raise _refuse("a message's body runs past the stream, or is misaligned")
        body = view[pos : pos + body_length]
        pos += body_length
        if kind == _SCHEMA and columns is None and body_length == 0:
            columns = _schema(flat, flat.table(header_at))
        elif kind == _RECORD_BATCH and columns is not None:
            _record_batch(flat, flat.table(header_at), body, columns)
        else:
            raise _refuse("the stream's messages are not one schema followed by record batches")
    if columns is None:
        raise _refuse("the stream has no schema")
    return columns
