"""The plugin call frame at the C level: ownership, error channel, version."""

from __future__ import annotations

import ctypes
import os
import pickle
import subprocess
import sys

import pyarrow as pa
import pytest

from quorvane import _internal


from plugin_ffi import ArrowArray, ArrowSchema, ExportedSeries

RELEASE_SERIES = ctypes.CFUNCTYPE(None, ctypes.POINTER(ExportedSeries))
RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))

LIB = ctypes.CDLL(_internal.__file__)
COMPUTE_ARGS = [
    ctypes.POINTER(ExportedSeries),
    ctypes.c_size_t,
    ctypes.c_char_p,
    ctypes.c_size_t,
    ctypes.POINTER(ExportedSeries),
]
for _name in ("_polars_plugin_irr",):
    getattr(LIB, _name).argtypes = COMPUTE_ARGS
    getattr(LIB, _name).restype = None
LIB._polars_plugin_field_irr.argtypes = [
    ctypes.POINTER(ArrowSchema),
    ctypes.c_size_t,
    ctypes.POINTER(ArrowSchema),
]
LIB._polars_plugin_get_last_error_message.restype = ctypes.c_char_p
LIB._polars_plugin_get_version.restype = ctypes.c_uint32


def last_error() -> str:
    return LIB._polars_plugin_get_last_error_message().decode()


class Producer:
    """Builds exchange records from pyarrow chunks and counts every release."""

    def __init__(self) -> None:
        self.array_releases: dict[int, int] = {}
        self.record_releases = 0
        self._keep: list[object] = []

    def record(self, chunks: list[pa.Array], name: str = "x") -> ExportedSeries:
        schema = ArrowSchema()
        chunks[0].type._export_to_c(ctypes.addressof(schema))
        schema.name = name.encode()
        arrays = (ctypes.POINTER(ArrowArray) * len(chunks))()
        for i, chunk in enumerate(chunks):
            arr = ArrowArray()
            chunk._export_to_c(ctypes.addressof(arr))
            self._wrap_release(arr, i)
            self._keep.append(arr)
            arrays[i] = ctypes.pointer(arr)
        self._keep += [schema, arrays]

        def release(rec_ptr: ctypes.POINTER(ExportedSeries)) -> None:
            self.record_releases += 1
            sch = rec_ptr.contents.schema.contents
            if sch.release:
                RELEASE_SCHEMA(sch.release)(ctypes.byref(sch))
            rec_ptr.contents.release = None

        cb = RELEASE_SERIES(release)
        self._keep.append(cb)
        rec = ExportedSeries()
        rec.schema = ctypes.pointer(schema)
        rec.arrays = arrays
        rec.chunk_count = len(chunks)
        rec.release = ctypes.cast(cb, ctypes.c_void_p).value
        return rec

    def _wrap_release(self, arr: ArrowArray, index: int) -> None:
        original = RELEASE_ARRAY(arr.release)
        key = len(self.array_releases)
        self.array_releases[key] = 0

        def release(ptr: ctypes.POINTER(ArrowArray)) -> None:
            self.array_releases[key] += 1
            original(ptr)

        cb = RELEASE_ARRAY(release)
        self._keep += [cb, original]
        arr.release = ctypes.cast(cb, ctypes.c_void_p).value


def call_irr(records: list[ExportedSeries], kwargs: bytes | None, out: ExportedSeries) -> None:
    arr = (ExportedSeries * max(1, len(records)))(*records)
    kw = pickle.dumps({"guess": None}) if kwargs is None else kwargs
    LIB._polars_plugin_irr(arr, len(records), kw, len(kw), ctypes.byref(out))


def consume(out: ExportedSeries) -> pa.Array:
    """Take the result over as the host does: move each array out, then release."""
    parts = []
    for i in range(out.chunk_count):
        moved = ArrowArray()
        ctypes.memmove(ctypes.addressof(moved), ctypes.cast(out.arrays[i], ctypes.c_void_p).value, ctypes.sizeof(ArrowArray))
        out.arrays[i].contents.release = None
        parts.append(pa.Array._import_from_c(ctypes.addressof(moved), pa.float64()))
    RELEASE_SERIES(out.release)(ctypes.byref(out))
    return pa.concat_arrays(parts)


FLOWS = pa.array([[-100.0, 110.0], [-100.0, 60.0, 60.0], None], type=pa.large_list(pa.float64()))


def test_version_is_one_on_every_call() -> None:
    assert LIB._polars_plugin_get_version() == 1
    assert LIB._polars_plugin_get_version() == 1


def test_success_releases_every_chunk_once_and_exports_the_result() -> None:
    before = pa.total_allocated_bytes()
    producer = Producer()
    chunks = [FLOWS.slice(0, 2), FLOWS.slice(2, 1)]
    rec = producer.record(chunks)
    out = ExportedSeries()
    call_irr([rec], None, out)
    assert out.release, last_error()
    assert producer.record_releases == 1
    assert list(producer.array_releases.values()) == [1, 1]
    result = consume(out)
    assert result.to_pylist() == [0.1, pytest.approx(0.1306623863), None]
    del result, rec, producer, chunks
    assert pa.total_allocated_bytes() == before


def test_failure_leaves_out_untouched_and_releases_inputs() -> None:
    producer = Producer()
    rec = producer.record([pa.array(["a", "b"])])
    out = ExportedSeries()
    out.private_data = 12345  # sentinel: a failing call must not write *out
    call_irr([rec], None, out)
    assert out.private_data == 12345 and not out.release
    assert last_error() == (
        "irr: `cashflows` is String, but it takes a List of numbers (integer, float, Decimal or Boolean) per row; "
        "text is not read as numbers: convert it first, e.g. with `.cast(pl.Float64)`"
    )
    assert producer.record_releases == 1
    assert list(producer.array_releases.values()) == [1]


def test_zero_inputs_panic() -> None:
    out = ExportedSeries()
    call_irr([], None, out)
    assert last_error() == "PANIC"
    assert not out.release and not out.private_data


def test_last_error_survives_a_later_success() -> None:
    producer = Producer()
    out = ExportedSeries()
    call_irr([producer.record([pa.array([1, 2])])], None, out)
    text = last_error()
    assert text.startswith("irr: `cashflows` is Int64")
    ok = ExportedSeries()
    call_irr([producer.record([FLOWS])], None, ok)
    assert ok.release
    consume(ok)
    assert last_error() == text


def test_existing_out_record_is_released_once_before_overwrite() -> None:
    calls = []
    cb = RELEASE_SERIES(lambda ptr: calls.append(1))
    out = ExportedSeries()
    out.release = ctypes.cast(cb, ctypes.c_void_p).value
    producer = Producer()  # keeps the release callbacks alive through the call
    call_irr([producer.record([FLOWS])], None, out)
    assert calls == [1]
    consume(out)


@pytest.mark.parametrize(
    ("kwargs", "fragment"),
    [
        (pickle.dumps({"guess": 0.2}) + b"\x00", "trailing bytes found"),
        (pickle.dumps({"guess": "x"}), "invalid type"),
        (pickle.dumps([]), "invalid length 0, expected struct IrrKwargs with 1 element"),
        (b"", "EOF while parsing"),
    ],
)
def test_kwargs_failures_use_the_kwargs_message(kwargs: bytes, fragment: str) -> None:
    out = ExportedSeries()
    producer = Producer()  # keeps the release callbacks alive through the call
    call_irr([producer.record([FLOWS])], kwargs, out)
    text = last_error()
    assert text.startswith("could not parse kwargs: '")
    assert fragment in text
    assert text.endswith("'\n\nCheck: registration of kwargs in the plugin.")
    assert not out.release


def test_field_export_needs_an_input_field() -> None:
    out = ArrowSchema()
    LIB._polars_plugin_field_irr(None, 0, ctypes.byref(out))
    assert last_error() == "PANIC"
    assert not out.release
    field_in = ArrowSchema()
    pa.field("cf", pa.large_list(pa.float64()))._export_to_c(ctypes.addressof(field_in))
    LIB._polars_plugin_field_irr(ctypes.byref(field_in), 1, ctypes.byref(out))
    assert out.release
    field = pa.Field._import_from_c(ctypes.addressof(out))
    assert (field.name, field.type) == ("irr", pa.float64())
    RELEASE_SCHEMA(field_in.release)(ctypes.byref(field_in))


@pytest.mark.parametrize(
    ("function", "fields", "expected"),
    [
        ("irr", [("cf", pa.large_list(pa.float64()))], ("irr", pa.float64())),  # a record, not for the rule
        ("curve_eval", [("t", pa.large_list(pa.float64()))], ("t", pa.large_list(pa.float64()))),
        ("fill_series", [("n", pa.int64())], ("list_int64", pa.large_list(pa.int64()))),
        ("accumulate", [("a", pa.float64())], ("accumulate", pa.large_list(pa.float64()))),  # no record
    ],
)
@pytest.mark.parametrize("kwargs", [None, b"\x80\x05not a pickle", pickle.dumps({"unrelated": 1})])
def test_field_rules_without_the_record_never_read_the_kwargs(function, fields, expected, kwargs) -> None:
    from vector_helpers import field_export  # builds on this module

    field = field_export(function, [pa.field(n, t) for n, t in fields], kwargs)
    assert (field.name, field.type) == expected


def test_panic_report_goes_to_stderr_only_with_polars_verbose() -> None:
    code = (
        "import ctypes, pickle, quorvane._internal as m;"
        "lib = ctypes.CDLL(m.__file__);"
        "lib._polars_plugin_get_version();"
        "out = (ctypes.c_char * 40)();"
        "kw = pickle.dumps({\"guess\": None});"
        "lib._polars_plugin_irr(None, 0, kw, len(kw), out)"
    )
    for verbose, expect in (("1", True), ("0", False)):
        env = {**os.environ, "POLARS_VERBOSE": verbose}
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        assert ("quorvane: fatal error" in proc.stderr) is expect
