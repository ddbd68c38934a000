"""Building assumption tables: storage choice, build errors, append, input frames."""

from __future__ import annotations

import datetime as dt
import logging
import math
import re
import sys

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from tables_util import (
    ARRAY_LOGGER,
    DEBUG,
    TABLE_LOGGER,
    grid,
    messages,
    raw_lookup,
    registry,  # noqa: F401  (fixture)
)

import quorvane as qv
from quorvane import tables

GRID = grid(range(20, 40), range(1, 21))  # 400 cells


def lookup_values(table: str, df: pl.DataFrame, *keys: str) -> list[float]:
    return df.select(raw_lookup(table, *keys, on_missing="nan")).to_series().to_list()


@pytest.mark.parametrize(
    ("rows", "mode", "storage"),
    [
        (GRID, "auto", "array"),
        (GRID.filter((pl.col("age") + pl.col("duration")) % 2 == 0), "auto", "array"),  # 50 %
        (GRID.filter(pl.col("age") - 20 == pl.col("duration") - 1), "auto", "hash"),  # 5 %
        (GRID, "hash", "hash"),
        (GRID, "HASH", "hash"),
        (GRID, "Array", "array"),
        (GRID, None, "array"),
    ],
    ids=["dense", "half", "sparse", "hash", "caps", "mixed-case", "none-is-auto"],
)
def test_storage_choice(registry, rows, mode, storage):
    registry.register_table("t", rows, ["age", "duration"], "q", mode)
    assert registry.get_table_storage_mode("t") == storage
    probe = rows.head(5)
    assert lookup_values("t", probe, "age", "duration") == probe["q"].to_list()


def test_array_mode_falls_back_with_a_warning(registry, caplog):
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    sparse = GRID.filter(pl.col("age") - 20 == pl.col("duration") - 1)
    registry.register_table("t", sparse, ["age", "duration"], "q", "array")
    assert registry.get_table_storage_mode("t") == "hash"
    assert messages(caplog, TABLE_LOGGER, logging.WARNING) == ["Array storage not suitable, falling back to hash"]
    assert messages(caplog, ARRAY_LOGGER) == ["Table density 5.0% < 10%, falling back to hash storage"]


def test_auto_mode_falls_back_silently(registry, caplog):
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    sparse = GRID.filter(pl.col("age") - 20 == pl.col("duration") - 1)
    registry.register_table("t", sparse, ["age", "duration"], "q")
    assert registry.get_table_storage_mode("t") == "hash"
    assert messages(caplog, TABLE_LOGGER, logging.WARNING) == []


def test_build_log_records(registry, caplog):
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    df = grid(range(20, 25), range(1, 4)).with_columns(
        sex=pl.Series(["B", "A", "B"] * 5), band=pl.Series(["x", "y", "z"] * 5, dtype=pl.Categorical)
    )
    registry.register_table("t", df, ["age", "duration", "sex", "band"], "q")
    assert messages(caplog, TABLE_LOGGER, DEBUG) == [
        "Auto-cast string key 'sex' to categorical with 2 unique values",
        "Extracted mapping for categorical key 'band' with 3 unique values",
    ]
    registry.register_table("g", grid(range(20, 25), range(1, 4)), ["age", "duration"], "q")
    assert messages(caplog, ARRAY_LOGGER)[-1] == (
        "Built ArrayStorage: dims=[5, 3], capacity=15, density=100.0%, memory=0KB"
    )


def test_invalid_storage_mode_is_refused_before_anything_happens(registry, caplog):
    caplog.set_level(DEBUG, logger="quorvane_core_python")
    msg = "Invalid storage mode: 'dense'. Use 'hash', 'array', or 'auto'"
    with pytest.raises(ValueError, match=re.escape(msg)):
        registry.register_table("t", GRID, ["age", "duration"], "q", "dense")
    with pytest.raises(ValueError, match=re.escape(msg)):
        registry.register_or_replace_table("t", GRID, ["age", "duration"], "q", True, "dense")
    assert registry.list_tables() == []
    assert caplog.records == []


def bad_frames() -> list[tuple[str, pl.DataFrame, list[str], str, str]]:
    q = [0.1, 0.2, 0.3]
    dup = pl.DataFrame({"age": [20, 21, 20], "duration": [1, 1, 1], "q": q})
    cases = [
        ("fraction", pl.DataFrame({"x": [1.0, 1.5, 2.0], "q": q}), ["x"], "auto",
         "Float64 keys with decimals not supported for array storage"),
        ("nan-key", pl.DataFrame({"x": [1.0, float("nan"), 2.0], "q": q}), ["x"], "array",
         "Float64 keys with decimals not supported for array storage"),
        ("inf-key", pl.DataFrame({"x": [1.0, float("inf"), 2.0], "q": q}), ["x"], "auto",
         "Float64 keys with decimals not supported for array storage"),
        ("bool-auto", pl.DataFrame({"flag": [True, False, True], "q": q}), ["flag"], "auto",
         "Unsupported key type for array storage: Boolean"),
        ("bool-hash", pl.DataFrame({"flag": [True, False, True], "q": q}), ["flag"], "hash",
         "null or unencodable key value in column 'flag' at source row 0 while building table"),
        ("enum-auto", pl.DataFrame({"e": ["a", "b", "a"], "q": q}, schema_overrides={"e": pl.Enum(["a", "b"])}),
         ["e"], "auto", "Unsupported key type for array storage: Enum"),
        ("enum-hash", pl.DataFrame({"e": ["a", "b", "a"], "q": q}, schema_overrides={"e": pl.Enum(["a", "b"])}),
         ["e"], "hash", "null or unencodable key value in column 'e' at source row 0 while building table"),
        ("date-hash", pl.DataFrame({"d": [dt.date(2020, 1, 1)] * 3, "q": q}), ["d"], "hash",
         "null or unencodable key value in column 'd' at source row 0 while building table"),
        ("null-array", pl.DataFrame({"age": [20, None, 22], "q": q}), ["age"], "auto",
         "null or unencodable key value in column 'age' at source row 1 while building table"),
        ("null-hash", pl.DataFrame({"age": [20, 21, None], "q": q}), ["age"], "hash",
         "null or unencodable key value in column 'age' at source row 2 while building table"),
        ("null-text-hash", pl.DataFrame({"s": ["a", None, "b"], "q": q}), ["s"], "hash",
         "null or unencodable key value in column 's' at source row 1 while building table"),
        ("dup-array", dup, ["age", "duration"], "auto",
         "Duplicate key combination at source row 2 while building table (an earlier row has the same keys). "
         "Deduplicate the source or fix the dimension mapping."),
        ("dup-hash", dup, ["age", "duration"], "hash",
         "Duplicate key combination at source row 2 while building table (same keys as row 0). "
         "Deduplicate the source or fix the dimension mapping."),
        ("dup-text-hash", pl.DataFrame({"s": ["a", "b", "b"], "q": q}), ["s"], "hash",
         "Duplicate key combination at source row 2 while building table (same keys as row 1)."),
        ("missing-key", pl.DataFrame({"age": [1, 2, 3], "q": q}), ["nope"], "auto",
         'not found: unable to find column "nope"; valid columns: ["age", "q"]'),
        ("missing-value", pl.DataFrame({"age": [1, 2, 3], "q": q}), ["age"], "hash", "not found: "),
        ("int-value", pl.DataFrame({"age": [1, 2, 3], "q": [1, 2, 3]}), ["age"], "auto",
         "invalid series dtype: expected `Float64`, got `i64` for `q`"),
    ]
    return [pytest.param(*c[1:], id=c[0]) for c in cases]


@pytest.mark.parametrize(("df", "keys", "mode", "message"), bad_frames())
def test_build_errors(registry, df, keys, mode, message):
    value = "missing" if message == "not found: " else "q"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        registry.register_table("t", df, keys, value, mode)
    assert registry.list_tables() == []


def test_row_hash_collisions_are_refused(registry):
    # Row hashes of distinct keys meet only by chance; the test hook forces it.
    registry._arm_hash_collision_for_tests()
    df = pl.DataFrame({"a": [0, 1, 2], "b": [7, 0, 5], "q": [0.1, 0.2, 0.3]})
    with pytest.raises(RuntimeError, match=re.escape(
        '64-bit key-hash collision between distinct source rows 0 and 1 while building table; '
        'use storage_mode="array" for this table.'
    )):
        registry.register_table("t", df, ["a", "b"], "q", "hash")
    assert registry.list_tables() == []
    registry.register_table("t", df, ["a", "b"], "q", "hash")  # the hook holds for one build only
    assert lookup_values("t", df, "a", "b") == df["q"].to_list()


@pytest.mark.parametrize("replace", [False, True], ids=["register", "register-or-replace"])
@pytest.mark.parametrize("mode", ["auto", "array", "hash"])
def test_tables_need_a_key_column(registry, replace, mode):
    df = pl.DataFrame({"q": [0.1]})
    with pytest.raises(RuntimeError, match=re.escape(
        "an assumption table needs at least one key column, got none; name the key column(s) that lookups match on"
    )):
        if replace:
            registry.register_or_replace_table("t", df, [], "q", True, mode)
        else:
            registry.register_table("t", df, [], "q", mode)
    assert registry.list_tables() == []


@pytest.mark.parametrize(
    ("df", "keys"),
    [
        (pl.DataFrame({"x": [1.0, 1.5, 2.0], "q": [0.1, 0.2, 0.3]}), ["x"]),
        (pl.DataFrame({"a": [0, 1, 2], "b": [1, 0, 5], "q": [0.1, 0.2, 0.3]}), ["a", "b"]),
    ],
    ids=["fraction", "near-collision"],
)
def test_hash_mode_builds_what_array_refuses(registry, df, keys):
    registry.register_table("t", df, keys, "q", "hash")
    assert lookup_values("t", df, *keys) == df["q"].to_list()


@pytest.mark.parametrize(
    "keys",
    [
        [-(2**63), 0, 2**63 - 1],
        [-(2**62), 2**62],
        pl.Series([2**63, 2**63 + 1], dtype=pl.UInt64),
        pl.Series([1e21, 1e21 + 2**17]),
    ],
    ids=["full-64-bit-range", "wider-than-any-array", "above-the-signed-range", "whole-floats-beyond-int64"],
)
def test_huge_key_ranges_fall_back_to_hash(registry, keys):
    # The full range's axis size wraps to 0 in 64 bits; it must not pass as an empty array.
    # Keys beyond the signed range have no place on a signed axis (read as signed, 2**63 would be -2**63).
    df = pl.DataFrame({"k": keys, "q": [float(i) for i in range(len(keys))]})
    registry.register_table("t", df, ["k"], "q", "array")
    assert registry.get_table_storage_mode("t") == "hash"
    assert lookup_values("t", df, "k") == df["q"].to_list()


def test_whole_float_keys_build_an_array(registry):
    registry.register_table("f", pl.DataFrame({"x": [1.0, 2.0, 3.0], "q": [0.1, 0.2, 0.3]}), ["x"], "q")
    assert registry.get_table_storage_mode("f") == "array"
    probe = pl.DataFrame({"x": [2, 3, 0, 4]}).with_columns(y=pl.Series([2.0, 3.0, 2.5, float("nan")]))
    assert lookup_values("f", probe, "x")[:2] == [0.2, 0.3]
    assert [math.isnan(v) for v in lookup_values("f", probe, "x")[2:]] == [True, True]
    assert lookup_values("f", probe.select(x="y"), "x")[:2] == [0.2, 0.3]
    assert [math.isnan(v) for v in lookup_values("f", probe.select(x="y"), "x")[2:]] == [True, True]


@pytest.mark.parametrize(("cells", "storage"), [(13_107_200, "array"), (13_107_201, "hash")])
def test_array_memory_limit(registry, caplog, cells, storage):
    caplog.set_level(DEBUG, logger=ARRAY_LOGGER)
    # One key spanning `cells` values with one row per ten cells (density just >= 10 %).
    keys = pl.concat([pl.int_range(0, cells, 10, eager=True), pl.Series([cells - 1])]).unique().sort()
    df = pl.DataFrame({"k": keys, "q": keys.cast(pl.Float64)})
    registry.register_table("big", df, ["k"], "q")
    assert registry.get_table_storage_mode("big") == storage
    if storage == "hash":
        assert messages(caplog, ARRAY_LOGGER) == ["Array would be 100MB > 100MB limit, falling back to hash storage"]
    probe = pl.DataFrame({"k": [0, cells - 1, 5]})
    assert lookup_values("big", probe, "k")[:2] == [0.0, float(cells - 1)]


def test_metadata_pair(registry):
    registry.register_table("t", GRID, ["age", "duration"], "q")
    assert registry.get_table_metadata("t") == (2, ["age", "duration"])
    registry.register_table("u", GRID, ["duration", "age"], "q", "hash")
    assert registry.get_table_metadata("u") == (2, ["duration", "age"])


# ----------------------------------------------------------------- append

BASE = pl.DataFrame({"age": [20, 21], "duration": [1, 1], "q": [0.1, 0.2]})


@pytest.mark.parametrize(
    ("mode", "new", "keys", "message"),
    [
        ("array", BASE.with_columns(duration=pl.lit(2)), ["age", "duration"],
         "Cannot append to table using array storage. This is a temporary limitation. "
         "Please use StorageMode::Hash when building tables that will need append operations."),
        ("hash", BASE, ["age"], "Key count mismatch: existing table has 2 keys, new data has 1 keys"),
        ("hash", BASE.rename({"duration": "dur"}), ["age", "dur"],
         "Key name mismatch at position 1: existing table has 'duration', new data has 'dur'"),
        ("hash", BASE.with_columns(pl.col("age").cast(pl.String)), ["age", "duration"],
         "Codec mismatch for key 'age': existing type Integer, new type String"),
        ("hash", pl.DataFrame({"age": [30, None], "duration": [1, 1], "q": [0.1, 0.2]}), ["age", "duration"],
         "null or unencodable key value in column 'age' at source row 1 while appending to table"),
        ("hash", pl.DataFrame({"age": [30, 21], "duration": [1, 1], "q": [0.1, 0.2]}), ["age", "duration"],
         "Duplicate key found during append. Cannot append data with existing key combinations."),
        ("hash", BASE.with_columns(pl.col("q").cast(pl.Int64)), ["age", "duration"],
         "invalid series dtype: expected `Float64`, got `i64` for `q`"),
        ("hash", BASE.drop("duration"), ["age", "duration"], 'not found: unable to find column "duration"'),
    ],
    ids=["array-table", "key-count", "key-name", "codec", "null-key", "existing-key", "int-value", "missing-col"],
)
def test_append_errors_leave_the_table_as_it_was(registry, mode, new, keys, message):
    registry.register_table("base", BASE, ["age", "duration"], "q", mode)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        registry.append_to_table("base", new, keys, "q")
    probe = pl.DataFrame({"age": [20, 21, 30], "duration": [1, 1, 1]})
    old_a, old_b, new = lookup_values("base", probe, "age", "duration")
    assert (old_a, old_b) == (0.1, 0.2)
    assert math.isnan(new)


def test_append_to_absent_table_lists_the_present_ones(registry):
    registry.register_table("base", BASE, ["age", "duration"], "q")
    with pytest.raises(RuntimeError, match=re.escape("""Table 'nope' not found for append. Available tables: ["base"]""")):
        registry.append_to_table("nope", BASE, ["age", "duration"], "q")


def test_append_adds_new_keys(registry):
    registry.register_table("base", BASE, ["age", "duration"], "q", "hash")
    new = pl.DataFrame({"age": [22, 23, 22], "duration": [1, 1, 1], "q": [0.3, 0.4, 0.35]})
    registry.append_to_table("base", new, ["age", "duration"], "q")
    assert registry.get_table_storage_mode("base") == "hash"
    probe = pl.DataFrame({"age": [20, 21, 22, 23], "duration": [1, 1, 1, 1]})
    # Two new rows with the same keys: the later one wins.
    assert lookup_values("base", probe, "age", "duration") == [0.1, 0.2, 0.35, 0.4]


def test_append_accepts_integers_for_float_keys(registry):
    base = pl.DataFrame({"x": [1.0, 2.5], "q": [0.1, 0.2]})
    registry.register_table("f", base, ["x"], "q", "hash")
    registry.append_to_table("f", pl.DataFrame({"x": [3], "q": [0.3]}), ["x"], "q")
    probe = pl.DataFrame({"x": [1.0, 2.5, 3.0]})
    assert lookup_values("f", probe, "x") == [0.1, 0.2, 0.3]


def test_append_text_keys_match_categoricals(registry):
    base = pl.DataFrame({"sex": ["F"], "q": [0.1]})
    registry.register_table("s", base, ["sex"], "q", "hash")
    registry.append_to_table("s", pl.DataFrame({"sex": ["M"], "q": [0.2]}, schema_overrides={"sex": pl.Categorical}),
                             ["sex"], "q")
    probe = pl.DataFrame({"sex": ["M", "F", "X"]})
    assert lookup_values("s", probe, "sex")[:2] == [0.2, 0.1]


# ------------------------------------------------------------ input frames

FRAME = pl.DataFrame({"age": [20, 20, 21, 21], "sex": ["F", "M", "F", "M"], "q": [0.1, 0.2, 0.3, None]})
PROBE = pl.DataFrame({"age": [21, 20, 21], "sex": ["F", "M", "M"]})
EXPECTED = [0.3, 0.2, float("nan")]


def same(a: list[float], b: list[float]) -> bool:
    return all((x == y) or (x != x and y != y) for x, y in zip(a, b, strict=True))


@pytest.mark.parametrize(
    "source",
    [
        FRAME,
        pl.concat([FRAME.head(1), FRAME.tail(3)], rechunk=False),
        pl.concat([FRAME, FRAME], rechunk=True).slice(4, 4),
        FRAME.to_arrow(),
        pa.Table.from_batches(FRAME.to_arrow().to_batches(max_chunksize=1)),
        FRAME.to_pandas(),
        FRAME.with_columns(pl.col("sex").cast(pl.Categorical)).to_pandas(),
        FRAME.to_arrow().to_batches()[0].slice(0, 4),
    ],
    ids=["polars", "polars-chunks", "polars-sliced", "pyarrow", "pyarrow-batches", "pandas", "pandas-category",
         "record-batch"],
)
@pytest.mark.parametrize("mode", ["array", "hash"])
def test_input_frames(registry, source, mode):
    registry.register_table("t", source, ["age", "sex"], "q", mode)
    assert same(lookup_values("t", PROBE, "age", "sex"), EXPECTED)


def test_sliced_arrow_batches_are_read_through_their_window(registry):
    batch = pa.record_batch({"age": [1, 20, 21, 2], "q": [9.0, 0.1, 0.2, 9.0]}).slice(1, 2)
    registry.register_table("t", pa.Table.from_batches([batch]), ["age"], "q")
    assert registry.get_table_storage_mode("t") == "array"
    assert lookup_values("t", pl.DataFrame({"age": [20, 21, 1]}), "age")[:2] == [0.1, 0.2]


def test_empty_frames(registry):
    empty = FRAME.clear()
    registry.register_table("p", empty, ["age", "sex"], "q")
    registry.register_table("a", empty.to_arrow(), ["age", "sex"], "q", "hash")
    for name in ("p", "a"):
        assert same(lookup_values(name, PROBE, "age", "sex"), [float("nan")] * 3)


@pytest.mark.parametrize(
    ("source", "message"),
    [
        (pd.DataFrame({"k": pd.Categorical([1, 2]), "q": [0.1, 0.2]}),
         "cannot take in column 'k' of the data frame: unsupported type (dictionary-encoded values that are not text)"),
        (pa.table({"k": pa.array([1, 2], pa.date64()), "q": [0.1, 0.2]}),
         "cannot take in column 'k' of the data frame: unsupported type (Arrow format 'tdm')"),
    ],
    ids=["int-categories", "date64"],
)
def test_unreadable_arrow_columns_are_errors(registry, source, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        registry.register_table("t", source, ["k"], "q")


@pytest.mark.parametrize("df", [{"age": [1]}, [1, 2], pl.DataFrame({"age": [1]}).lazy()], ids=["dict", "list", "lazy"])
def test_df_must_be_a_frame(registry, df):
    with pytest.raises(TypeError, match="argument 'df': expected a polars DataFrame"):
        registry.register_table("t", df, ["age"], "q")


@pytest.mark.parametrize("keys", ["age", b"age", ["age", 1], 5])
def test_keys_must_be_a_sequence_of_str(registry, keys):
    with pytest.raises(TypeError, match="argument 'keys'"):
        registry.register_table("t", FRAME, keys, "q")


@pytest.mark.parametrize(
    "register",
    [
        lambda df: tables.register("t", df, ["age", "sex"], "q"),
        lambda df: tables.append("t", df, ["age", "sex"], "q"),
        lambda df: qv.SelectUltimateTable.register("su", df, df),
    ],
    ids=["register", "append", "select-ultimate"],
)
def test_a_pandas_frame_without_pyarrow_says_to_install_it(registry, monkeypatch, register):
    frame = FRAME.to_pandas()
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # as if pyarrow were not installed
    with pytest.raises(ImportError, match=re.escape("registering a pandas DataFrame needs pyarrow") + ".*"
                       + re.escape("install it (pip install pyarrow)")):
        register(frame)
    assert tables.names() == []
