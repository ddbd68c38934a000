"""Snapshots as bytes: `TableSnapshot.to_bytes` / `from_bytes`, and what `from_bytes` refuses.

`from_bytes` takes bytes from anywhere: whatever they hold, it returns a
snapshot or raises ValueError, and nothing is registered until `restore`.
"""

from __future__ import annotations

import io
import json
import pickle
import re
import struct
import sys

import polars as pl
import pytest
from tables_util import grid, registry  # noqa: F401  (fixture)

import quorvane as qv
from quorvane import tables

BASE = grid(range(20, 30), range(1, 4))  # q = age + duration / 100
SU_SELECT = pl.DataFrame({"issue_age": [40, 41], "duration": [1, 1], "rate": [0.1, 0.2]})
SU_ULTIMATE = pl.DataFrame({"age": [41, 42, 43], "rate": [0.4, 0.5, 0.6]})
LAPSE = pl.DataFrame({"band": ["lo", "hi"], "w": [0.1, 0.2]})
LAPSE_ACCENT = pl.DataFrame({"band": ["é", "a"], "w": [0.1, 0.2]})  # text "éa", offsets 0, 2, 3
# 77 rows: a count found nowhere else in the stream.
ROWS_77 = pl.DataFrame({"age": range(77), "duration": [1] * 77, "q": [0.5] * 77})


def _wire() -> bytes:
    """A valid snapshot's bytes: a plain table, a hash table with text keys, a select-and-ultimate table."""
    tables.reset()
    tables.register("mort", BASE, ["age", "duration"], "q")
    tables.register("lapse", LAPSE, "band", "w", storage="hash")
    qv.SelectUltimateTable.register("su", SU_SELECT, SU_ULTIMATE)
    return tables.snapshot().to_bytes()


def _split(data: bytes) -> tuple[dict, list[bytes]]:
    """The header and the tables' IPC files of valid bytes."""
    (length,) = struct.unpack_from("<I", data, 8)
    header = json.loads(data[12 : 12 + length])
    blobs, at = [], 12 + length
    for t in header["tables"]:
        blobs.append(data[at : at + t["size"]])
        at += t["size"]
    return header, blobs


def _join(header: dict, blobs: list[bytes], *, sizes: bool = True) -> bytes:
    if sizes:
        for t, blob in zip(header["tables"], blobs, strict=True):
            t["size"] = len(blob)
    text = json.dumps(header).encode()
    return b"QVTSNAP\x00" + struct.pack("<I", len(text)) + text + b"".join(blobs)


def _ipc(frame: pl.DataFrame, **options) -> bytes:
    """The frame as an IPC stream; by default as snapshots write it."""
    out = io.BytesIO()
    frame.write_ipc_stream(out, **({"compat_level": pl.CompatLevel.oldest()} | options))
    return out.getvalue()


def _patched(frame: pl.DataFrame, old: tuple[int, ...], new: tuple[int, ...]) -> bytes:
    """The frame's stream with every run of 8-byte integers `old` in it replaced by `new` (e.g. a row count)."""
    fmt = f"<{len(old)}q"
    return _ipc(frame).replace(struct.pack(fmt, *old), struct.pack(fmt, *new))


def _table(header: dict, name: str) -> dict:
    return next(t for t in header["tables"] if t["name"] == name)


def _edit(change):
    """Bytes made by `change(header, blobs)` on a valid snapshot (it returns the bytes, or None to join them)."""
    def make() -> bytes:
        header, blobs = _split(_wire())
        index = {t["name"]: i for i, t in enumerate(header["tables"])}
        out = change(header, blobs, index)
        return out if out is not None else _join(header, blobs)
    return make


def _set(name: str, field: str, value) -> object:
    def change(header, blobs, index):
        _table(header, name)[field] = value
    return _edit(change)


def _rows(name: str, rows: pl.DataFrame | bytes) -> object:
    """A table's rows replaced: a frame (written as snapshots write it) or a stream's bytes as they are."""
    def change(header, blobs, index):
        blobs[index[name]] = rows if isinstance(rows, bytes) else _ipc(rows)
    return _edit(change)


def _layout(**fields) -> object:
    def change(header, blobs, index):
        header["select_ultimate"][0].update(fields)
    return _edit(change)


def _with_size(header: dict, name: str, size: int) -> dict:
    _table(header, name)["size"] = size
    return header


def _join_text(text: bytes) -> bytes:
    """Bytes with a marker and this header text, and nothing after."""
    return b"QVTSNAP\x00" + struct.pack("<I", len(text)) + text


def _raw(transform) -> object:
    return lambda: transform(_wire())


CORRUPT = [
    ("empty", _raw(lambda d: b""), "do not begin with the snapshot marker"),
    ("pickle", _raw(lambda d: pickle.dumps(tables.TableSnapshot(()))), "do not begin with the snapshot marker"),
    ("truncated-length", _raw(lambda d: d[:10]), "do not begin with the snapshot marker"),
    ("header-too-long", _raw(lambda d: d[:8] + struct.pack("<I", 1 << 31) + d[12:]), "the header is said to take"),
    ("header-not-json", _raw(lambda d: _join_text(b"{'format': 1}")), "its header is no valid JSON"),
    ("deep-json", _raw(lambda d: _join_text(b"[" * 100_000 + b"]" * 100_000)), "its header is no valid JSON"),
    ("nan-in-header", _raw(lambda d: _join_text(b'{"format": NaN, "tables": [], "select_ultimate": []}')), "no JSON number"),
    ("repeated-field", _raw(lambda d: _join_text(b'{"format": 1, "format": 1, "tables": [], "select_ultimate": []}')),
     "repeats the field 'format'"),
    ("header-not-object", _raw(lambda d: _join_text(b"[1]")), "the header is no JSON object"),
    ("format-2", _edit(lambda h, b, i: h.update(format=2)), "this snapshot has format version 2"),
    ("format-bool", _edit(lambda h, b, i: h.update(format=True)), "'format' is no int"),
    ("extra-field", _edit(lambda h, b, i: h.update(code="os.system('x')")), "has the fields"),
    ("missing-field", _edit(lambda h, b, i: h["tables"][0].pop("storage") and None), "has the fields"),
    ("keys-not-list", _set("mort", "keys", "age"), "'keys' is no list"),
    ("keys-empty", _set("mort", "keys", []), "its keys must be distinct non-empty column names"),
    ("keys-repeated", _set("mort", "keys", ["age", "age"]), "its keys must be distinct"),
    ("value-is-a-key", _set("mort", "value", "age"), "its value column must be a non-empty name other than its keys"),
    ("storage", _set("mort", "storage", "tree"), "storage 'tree' is neither 'array' nor 'hash'"),
    ("size-negative", _edit(lambda h, b, i: _join(_with_size(h, "mort", -1), b, sizes=False)), "size -1 is negative"),
    ("sizes-short", _raw(lambda d: d[:-1]), "the tables' sizes add up to"),
    ("sizes-long", _raw(lambda d: d + b"\0"), "the tables' sizes add up to"),
    ("names-repeated", _edit(lambda h, b, i: h["tables"][1].update(name=h["tables"][0]["name"])), "names must be non-empty and unique"),
    ("ipc-garbage", _edit(lambda h, b, i: b.__setitem__(i["mort"], b"\xff" * 64)), "its rows are no Arrow IPC stream"),
    ("ipc-truncated", _edit(lambda h, b, i: b.__setitem__(i["mort"], b[i["mort"]][:-24])), "its rows are no Arrow IPC stream"),
    ("ipc-file", _rows("mort", BASE.write_ipc(None).getvalue()), "does not begin with the continuation marker"),
    ("ipc-compressed", _rows("mort", _ipc(BASE, compression="lz4")), "a record batch is compressed"),
    ("ipc-text-views", _rows("lapse", _ipc(pl.DataFrame({"band": ["lo"], "w": [0.1]}), compat_level=pl.CompatLevel.newest())),
     "column 'band' has a type snapshots do not hold"),
    ("ipc-dictionary", _rows("lapse", _ipc(pl.DataFrame({"band": ["lo"], "w": [0.1]}, schema_overrides={"band": pl.Categorical}))),
     "column 'band' is dictionary-encoded"),
    ("ipc-nested", _rows("mort", _ipc(BASE.with_columns(pl.concat_list("age")))), "column 'age' is nested"),
    # A row count past the buffers: Polars would allocate for it (or abort).
    ("ipc-rows", _rows("mort", _patched(ROWS_77, (77,), (1 << 50,))), "column 'age' has fewer values than rows"),
    # The null count of an all-null column (its node: 77 rows, 77 nulls) set to 76.
    ("ipc-nulls", _rows("mort", _patched(ROWS_77.with_columns(q=pl.lit(None, pl.Float64)), (77, 77), (77, 76))),
     "column 'q' has a validity bitmap that disagrees with its null count"),
    ("text-not-utf8", _rows("lapse", _ipc(LAPSE).replace(b"lohi", b"\xff\xfehi")), "column 'band' holds text that is no UTF-8"),
    ("text-cut", _rows("lapse", _patched(LAPSE_ACCENT, (0, 2, 3), (0, 1, 3))), "column 'band' cuts its text inside a character"),
    ("text-offsets", _rows("lapse", _patched(LAPSE_ACCENT, (0, 2, 3), (0, 3, 2))),
     "column 'band' has text offsets that do not rise within its text"),
    ("columns", _rows("mort", BASE.rename({"age": "x"})), "its rows have the columns ['x', 'duration', 'q'], not ['age', 'duration', 'q']"),
    ("value-dtype", _rows("mort", BASE.with_columns(pl.col("q").cast(pl.Int64))), "its value column is Int64, not Float64"),
    ("key-dtype", _rows("mort", BASE.with_columns(pl.col("age").cast(pl.Boolean))), "column 'age' has a type snapshots do not hold"),
    ("key-nulls", _rows("mort", BASE.with_columns(age=pl.when(pl.col("q") > 25).then(None).otherwise("age"))), "its key 'age' holds nulls"),
    ("key-repeated", _rows("mort", pl.concat([BASE, BASE.head(1)])), "its rows repeat a key combination"),
    ("array-fraction", _rows("mort", BASE.with_columns(pl.col("age") + 0.5)), "its key 'age' holds fractions"),
    ("layout-parts", _layout(name="other"), "select-and-ultimate table 'other': its part(s) ['other/select', 'other/ultimate'] are not carried"),
    ("select-period-0", _layout(select_period=0), "its select period 0 is out of range"),
    ("age-offset", _layout(age_offset=2**50), f"its age offset {2**50} is out of range"),
    ("select-period-bool", _layout(select_period=True), "'select_period' is no int"),
    ("select-period-data", _layout(select_period=2), "the select part's durations run 1..1, not 1..2"),
    ("part-storage", _set("su/ultimate", "storage", "hash"), "its parts must be array-stored"),
    ("part-keys", _rows("su/ultimate", SU_ULTIMATE.with_columns(pl.col("age").cast(pl.Float64))), "the ultimate part's key 'age' is Float64"),
    ("part-sparse", _rows("su/ultimate", pl.DataFrame({"age": [0, 10_000], "rate": [0.1, 0.2]})), "must be a dense grid"),
]


def test_a_deep_header_is_refused_whatever_the_recursion_limit(registry):
    # With the limit raised (as deep-recursing code does), parsing 100,000 nested
    # lists would overflow the stack and end the process instead of raising.
    data = _join_text(b"[" * 100_000 + b"]" * 100_000)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(ValueError, match="nested deeper than"):
            tables.TableSnapshot.from_bytes(data)
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize(("make", "message"), [c[1:] for c in CORRUPT], ids=[c[0] for c in CORRUPT])
def test_from_bytes_refuses_what_is_no_snapshot(registry, make, message):
    data = make()
    tables.reset()
    with pytest.raises(ValueError, match=re.escape(message)):
        tables.TableSnapshot.from_bytes(data)
    assert tables.names() == []


def test_from_bytes_reads_back_what_to_bytes_wrote(registry):
    data = _wire()
    expected = {name: tables.Table(name).to_polars() for name in tables.names()}
    snap = tables.TableSnapshot.from_bytes(bytearray(data))
    assert snap.to_bytes() == data
    tables.reset()
    restored = tables.restore(snap)
    assert {name: t.to_polars() for name, t in restored.items()}.keys() == expected.keys()
    for name, frame in expected.items():
        assert restored[name].to_polars().equals(frame)
    with pytest.raises(TypeError, match="`data` must be bytes"):
        tables.TableSnapshot.from_bytes("QVTSNAP")
