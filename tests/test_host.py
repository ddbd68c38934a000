"""The host column model against Polars' own series: import, export, merging, casts."""

from __future__ import annotations

import ctypes
import datetime as dt
import errno
import gc
import re
from decimal import Decimal

import polars as pl
import pyarrow as pa
import pytest
from helpers import polars_before
from native_build import native_target
from polars.testing import assert_series_equal


@pytest.fixture(scope="module")
def probe():
    lib = ctypes.CDLL(str(native_target("host_probe", "host_probe.so")))
    lib.probe.restype = ctypes.c_int
    lib.probe.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64,
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
    ]

    def run(series: pl.Series, op: str, arg: str = "", a: int = 0, b: int = 0) -> pl.Series | str:
        rec = (ctypes.c_uint8 * 40)()
        series._s._export(ctypes.addressof(rec))
        out = (ctypes.c_uint8 * 40)()
        err = ctypes.create_string_buffer(8192)
        rc = lib.probe(ctypes.addressof(rec), op.encode(), arg.encode(), a, b, ctypes.addressof(out), err, 8192)
        if rc != 0:
            raise RuntimeError(f"{rc}: {err.value.decode()}")
        if op.split(",")[-1] in ("debug", "dtype", "nulls", "values"):
            return err.value.decode()
        return pl.Series._import(ctypes.addressof(out))

    run.lib = lib  # the stream tests call its other entry points
    return run


def layouts(s: pl.Series) -> list[pl.Series]:
    """One chunk, three chunks, and a slice of a longer series (non-zero offset)."""
    third = max(1, len(s) // 3)
    chunked = pl.concat([s[:third], s[third : 2 * third], s[2 * third :]], rechunk=False)
    padded = pl.concat([s[:2], s, s[:3]], rechunk=True).slice(2, len(s))
    return [s, chunked, padded]


SERIES = [
    pl.Series("i8", [1, None, -3, 4, 5], dtype=pl.Int8),
    pl.Series("u16", [1, 2, None, 65535, 0], dtype=pl.UInt16),
    pl.Series("i32", [1, None, -3, 2**31 - 1, 0], dtype=pl.Int32),
    pl.Series("i64", [1, None, -(2**63), 4, 5], dtype=pl.Int64),
    pl.Series("u64", [1, 2, 2**64 - 1, None, 5], dtype=pl.UInt64),
    pl.Series("f32", [1.5, None, -3.25, float("nan"), 0.0], dtype=pl.Float32),
    pl.Series("f64", [1.5, None, -3.25, float("inf"), 0.0]),
    pl.Series("bool", [True, None, False, True, False, True, True, False, None, True]),
    pl.Series("str", ["a", None, "a much longer text than twelve bytes", "", "ü"]),
    pl.Series("date", [dt.date(1969, 12, 31), None, dt.date(2024, 2, 29), dt.date(1900, 1, 1), dt.date(2100, 3, 1)]),
    pl.Series("dtm", [dt.datetime(1969, 12, 31, 23), None, dt.datetime(2024, 2, 29, 12), dt.datetime(2000, 1, 1), dt.datetime(1970, 1, 1)]),
    pl.Series("dec", [Decimal("1.25"), None, Decimal("-3.50"), Decimal("0.01"), Decimal("100.00")], dtype=pl.Decimal(10, 2)),
    pl.Series("null", [None, None, None, None], dtype=pl.Null),
    pl.Series("list", [[1, 2], None, [], [3, None, 5], [6]], dtype=pl.List(pl.Int32)),
    pl.Series("list_str", [["a"], None, [], ["bb", None, "a long text of many many bytes"], ["c"]]),
    pl.Series("nested", [[[1.0], [2.0, 3.0]], None, [[]], [[4.0]], []], dtype=pl.List(pl.List(pl.Float64))),
    pl.Series("struct", [{"a": 1, "b": "x"}, None, {"a": None, "b": "long long long text value"}, {"a": 4, "b": None}]),
    # Float16 arrived in Polars 1.36.
    *([pl.Series("f16", [1.5, None, -0.0, 6.1e-5, 6e-8, 65504.0, float("-inf"), float("nan")], dtype=pl.Float16)]
      if hasattr(pl, "Float16") else []),
]


@pytest.mark.parametrize("series", SERIES, ids=lambda s: s.name)
def test_round_trip_merge_slice_and_broadcast(probe, series: pl.Series) -> None:
    if series.dtype == pl.Struct and polars_before("1.43"):
        pytest.skip("Polars before 1.43 refuses a sliced Struct whose fields are longer than it (valid Arrow)")
    for s in layouts(series):
        assert_series_equal(probe(s, "identity"), s)
        merged = probe(s, "rechunk")
        assert merged.n_chunks() == 1
        assert_series_equal(merged, s)
        assert_series_equal(probe(s, "slice", a=1, b=len(s) - 2), s.slice(1, len(s) - 2))
        assert_series_equal(probe(s, "slice,rechunk", a=1, b=len(s) - 2), s.slice(1, len(s) - 2))
        for row in (0, len(s) - 1):
            want = pl.Series(s.name, [s[row]] * 3, dtype=s.dtype)
            assert_series_equal(probe(s, "broadcast", a=row, b=3), want)
        assert probe(s, "nulls") == str(s.null_count())


@pytest.mark.parametrize("series", [s for s in SERIES if s.dtype.is_numeric() or s.dtype in (pl.Boolean, pl.Null)], ids=lambda s: s.name)
@pytest.mark.parametrize(("target", "dtype"), [("f64", pl.Float64), ("i64", pl.Int64), ("i32", pl.Int32), ("u32", pl.UInt32)])
def test_numeric_casts_match_polars_non_strict(probe, series: pl.Series, target: str, dtype: pl.DataType) -> None:
    if series.dtype == pl.Decimal and dtype.is_signed_integer() and polars_before("2.0"):
        pytest.skip("Polars 1.x casts Decimal -3.50 to -4; the core truncates toward zero, as Polars 2 does")
    for s in layouts(series):
        assert_series_equal(probe(s, "cast", target), s.cast(dtype, strict=False))


def test_string_casts_parse_or_give_null(probe) -> None:
    s = pl.Series("s", ["1.5", "x", None, "-2", " 3 "])
    assert probe(s, "cast", "f64").to_list() == [1.5, None, None, -2.0, 3.0]
    assert probe(s, "cast", "i64").to_list() == [None, None, None, -2, None]


@pytest.mark.parametrize("unit", ["ms", "us", "ns"])
@pytest.mark.parametrize("tz", [None, "UTC"])
def test_datetime_to_date_floors_to_the_day(probe, unit: str, tz: str | None) -> None:
    s = SERIES[10].cast(pl.Datetime(unit)).dt.replace_time_zone(tz)
    for part in layouts(s):
        assert_series_equal(probe(part, "cast", "date"), part.dt.date())


def test_zoned_datetime_asks_for_dates(probe) -> None:
    s = SERIES[10].dt.replace_time_zone("Europe/Amsterdam")
    with pytest.raises(RuntimeError, match=r"^1: .*Europe/Amsterdam.*convert the column to Date first"):
        probe(s, "cast", "date")


def test_list_cast_converts_inner_values_and_keeps_nulls(probe) -> None:
    s = pl.Series("l", [[1, 2], None, [], [3, None, 5]], dtype=pl.List(pl.Int16))
    for part in layouts(s):
        assert_series_equal(probe(part, "cast", "list_f64"), part.cast(pl.List(pl.Float64)))


@pytest.mark.parametrize("dtype", [pl.Categorical, pl.Enum(["b", "a", "c", "unused"])])
def test_categoricals_are_read_by_text(probe, dtype: pl.DataType) -> None:
    s = pl.Series("c", ["a", "b", None, "a", "c", "b"], dtype=dtype)
    for part in layouts(s):
        assert_series_equal(probe(part, "rechunk,cast", "str"), part.cast(pl.String))


@pytest.mark.parametrize(
    ("series", "short", "long"),
    [
        (pl.Series([1.0]), "f64", "Float64"),
        (pl.Series(["a"]), "str", "String"),
        (pl.Series([True]), "bool", "Boolean"),
        (pl.Series([dt.date(2020, 1, 1)]), "date", "Date"),
        (pl.Series([[1.0]]), "list[f64]", "List(Float64)"),
        (pl.Series([dt.datetime(2020, 1, 1)]), "datetime[μs]", "Datetime('μs')"),
        (pl.Series([dt.datetime(2020, 1, 1)]).dt.replace_time_zone("UTC").cast(pl.Datetime("ns", "UTC")), "datetime[ns, UTC]", "Datetime('ns', 'UTC')"),
        (pl.Series([{"a": 1}]), "struct[1]", "Struct({'a': Int64})"),
        (pl.Series([Decimal("1.5")], dtype=pl.Decimal(10, 2)), "decimal[10,2]", "Decimal(10, 2)"),
        (pl.Series(["a"], dtype=pl.Categorical), "cat", "Categorical"),
        (pl.Series([None], dtype=pl.Null), "null", "Null"),
        # Enum categories come from the host's schema, in its order, unused ones too.
        (pl.Series(["a"], dtype=pl.Enum(["b", "a", "unused"])), "enum", "Enum(['b', 'a', 'unused'])"),
        (pl.Series([], dtype=pl.Enum([])), "enum", "Enum([])"),
        (pl.Series([["é"]], dtype=pl.List(pl.Enum(["é", "1;2"]))), "list[enum]", "List(Enum(['é', '1;2']))"),
        (
            pl.Series([], dtype=pl.Enum(["it's", 'say "hi"', "back\\slash", "tab\t"])),
            "enum",
            """Enum(['it\\'s', 'say "hi"', 'back\\\\slash', 'tab\\t'])""",
        ),
        (
            pl.Series([], dtype=pl.Enum([f"c{i}" for i in range(12)])),
            "enum",
            "Enum(['c0', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8', 'c9', … 2 more])",
        ),
    ],
)
def test_data_type_display_forms(probe, series: pl.Series, short: str, long: str) -> None:
    assert probe(series, "dtype") == f"{short}|{long}"


@pytest.mark.parametrize("eras_back", [0, 1, 5])
def test_dates_display_as_the_proleptic_gregorian_calendar(probe, eras_back: int) -> None:
    # Era, century and leap-day edges, the days around 2000-02-29, and a stride
    # through the years 1..9999, with Python's own calendar as the reference.
    # Years before 1 come from the calendar's 400-year cycle of 146097 days.
    edges = [dt.date(1, 1, 1), dt.date(1, 12, 31), dt.date(100, 2, 28), dt.date(100, 3, 1), dt.date(400, 2, 29),
             dt.date(1600, 2, 29), dt.date(1700, 3, 1), dt.date(1899, 12, 31), dt.date(1900, 2, 28),
             dt.date(1969, 12, 31), dt.date(1970, 1, 1), dt.date(2100, 2, 28), dt.date(9999, 12, 31)]
    around = [dt.date(2000, 2, 1) + dt.timedelta(days=k) for k in range(60)]
    stride = [dt.date(1, 1, 1) + dt.timedelta(days=k) for k in range(0, 3_652_059, 7919)]
    dates = edges + around + stride
    days = [(d - dt.date(1970, 1, 1)).days - 146_097 * eras_back for d in dates]
    got = probe(pl.Series("d", days, dtype=pl.Int32).cast(pl.Date), "values").split("\n")
    assert got == [f"{d.year - 400 * eras_back:04d}-{d.month:02d}-{d.day:02d}" for d in dates]


# --- the Arrow C stream import -------------------------------------------------------

NO_FAILURE, SCHEMA_FAILS = -2, -1
STREAM_TABLE = pa.table({
    "i": pa.array([1, None, 3, 4, 5, 6], pa.int64()),
    "f": [0.5, 1.5, None, float("inf"), -0.0, 2.5],
    "s": ["a", None, "a text longer than twelve bytes", "", "ü", "z"],
    "d": pa.array([dt.date(1969, 12, 31), None, dt.date(2024, 2, 29), dt.date(1900, 1, 1), None, dt.date(2000, 1, 1)]),
    "l": pa.array([[1.0], None, [], [2.0, None], [3.0], [4.0, 5.0]], pa.large_list(pa.float64())),
})
STREAM_BATCH = STREAM_TABLE.to_batches()[0]


def cut(*sizes: int) -> list[pa.RecordBatch]:
    """Consecutive slices of STREAM_BATCH of these sizes."""
    return [STREAM_BATCH.slice(sum(sizes[:k]), n) for k, n in enumerate(sizes)]


def exported(reader: pa.RecordBatchReader) -> ctypes.Array:
    stream = (ctypes.c_uint8 * 40)()
    reader._export_to_c(ctypes.addressof(stream))
    return stream


def import_stream(probe, reader: pa.RecordBatchReader, schema_from: pa.Schema | None = None,
                  fail_at: int = NO_FAILURE) -> list[pl.Series]:
    lib = probe.lib
    lib.probe_stream.restype = ctypes.c_int
    lib.probe_stream.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64,
                                 ctypes.POINTER(ctypes.c_int64), ctypes.c_char_p, ctypes.c_size_t]
    stream = exported(reader)
    schema_source = exported(pa.RecordBatchReader.from_batches(schema_from, [])) if schema_from else None
    out = (ctypes.c_uint8 * 40 * 16)()
    n_out = ctypes.c_int64(0)
    err = ctypes.create_string_buffer(8192)
    rc = lib.probe_stream(ctypes.addressof(stream), ctypes.addressof(schema_source) if schema_source else None,
                          fail_at, ctypes.addressof(out), 16, ctypes.byref(n_out), err, 8192)
    if rc != 0:
        raise RuntimeError(f"{rc}: {err.value.decode()}")
    return [pl.Series._import(ctypes.addressof(out[k])) for k in range(n_out.value)]


def releases(probe) -> dict[str, int]:
    counts = (ctypes.c_int64 * 4)()
    probe.lib.probe_stream_releases(counts)
    return {"arrays": counts[0], "once": counts[1], "more": counts[2], "stream": counts[3]}


def assert_released_once(probe, arrays: int | None = None) -> None:
    gc.collect()
    got = releases(probe)
    assert got["once"] == got["arrays"] and got["more"] == 0 and got["stream"] == 1, got
    if arrays is not None:
        assert got["arrays"] == arrays, got


def arrays_in(table: pa.Table) -> int:
    """Arrays of the C interface in one record batch of `table`: the batch and every nested child."""
    def count(t: pa.DataType) -> int:
        return 1 + sum(count(t.field(i).type) for i in range(t.num_fields))
    return 1 + sum(count(f.type) for f in table.schema)


@pytest.mark.parametrize(
    "sizes",
    [(6,), (2, 3, 1), (3, 0, 3), ()],
    ids=["one-batch", "three-batches", "with-an-empty-batch", "no-batches"],
)
def test_stream_columns_match_polars_and_every_array_is_released_once(probe, sizes: tuple[int, ...]) -> None:
    parts = cut(*sizes)
    columns = import_stream(probe, pa.RecordBatchReader.from_batches(STREAM_TABLE.schema, parts))
    want = pl.from_arrow(pa.Table.from_batches(parts, STREAM_TABLE.schema))
    assert [c.name for c in columns] == want.columns
    for got in columns:
        assert_series_equal(got, want[got.name])
    del columns, got
    assert_released_once(probe, arrays=len(sizes) * arrays_in(STREAM_TABLE))


def test_a_stream_without_columns_gives_none(probe) -> None:
    empty = pa.record_batch({})
    assert import_stream(probe, pa.RecordBatchReader.from_batches(empty.schema, [empty, empty])) == []
    assert_released_once(probe)


def failing_producer():
    yield from STREAM_TABLE.to_batches(max_chunksize=2)[:2]
    raise ValueError("the producer broke down")


@pytest.mark.parametrize(
    ("source", "schema_from", "fail_at", "message"),
    [
        (STREAM_TABLE, None, SCHEMA_FAILS,
         f"could not read the data frame's Arrow stream (error {errno.EIO}): injected failure of get_schema"),
        (STREAM_TABLE, None, 0,
         f"could not read the data frame's Arrow stream (error {errno.EIO}): injected failure of batch 0"),
        (STREAM_TABLE, None, 2,
         f"could not read the data frame's Arrow stream (error {errno.EIO}): injected failure of batch 2"),
        (failing_producer, None, NO_FAILURE, "the producer broke down"),
        (STREAM_TABLE.drop_columns(["l"]), STREAM_TABLE.schema, NO_FAILURE,
         "a record batch of the data frame's Arrow stream does not match its schema"),
        (pa.table({"k": pa.array([1, 2], pa.date64())}), None, NO_FAILURE,
         "cannot take in column 'k' of the data frame: unsupported type (Arrow format 'tdm')"),
        (pa.table({"k": pa.array([1, 2]).dictionary_encode()}), None, NO_FAILURE,
         "cannot take in column 'k' of the data frame: unsupported type "
         "(dictionary-encoded values that are not text)"),
    ],
    ids=["schema-fails", "first-batch-fails", "third-batch-fails", "producer-fails", "fewer-columns-than-schema",
         "unread-type", "integer-dictionary"],
)
def test_stream_failures_name_the_cause_and_release_everything_once(probe, source, schema_from, fail_at: int,
                                                                    message: str) -> None:
    if callable(source):
        reader = pa.RecordBatchReader.from_batches(STREAM_TABLE.schema, source())
    else:
        reader = pa.RecordBatchReader.from_batches(source.schema, source.to_batches(max_chunksize=2))
    with pytest.raises(RuntimeError, match="^1: .*" + re.escape(message)):
        import_stream(probe, reader, schema_from, fail_at)
    assert_released_once(probe)
