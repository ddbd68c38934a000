"""Which lookup values match which table keys, and that the storage never changes the answer.

The rule: numbers match numbers by value (3, 3u and 3.0 are one key; 2**64 - 1
is not -1), texts match texts by text (String, Categorical and Enum alike), and
a number never matches a text. Hash storage must also tell apart keys that
differ only in sign.
"""

from __future__ import annotations

import math
import re

import numpy as np
import polars as pl
import pytest
from tables_util import raw_lookup, registry  # noqa: F401  (fixture)

NAN = float("nan")
MODES = ["array", "hash"]
I64_MAX = 2**63 - 1
U64_MAX = 2**64 - 1


def lookup_list(df: pl.DataFrame, table: str, *keys: str, **kwargs) -> list:
    return df.select(raw_lookup(table, *keys, on_missing="nan", **kwargs)).to_series().to_list()


def assert_same_floats(got: list[float], expected: list[float]) -> None:
    assert len(got) == len(expected), (got, expected)
    for g, e in zip(got, expected, strict=True):
        assert (math.isnan(g) and math.isnan(e)) or g == e, (got, expected)


# --------------------------------------------- two keys on hash storage

MIRRORED = [
    pytest.param(pl.DataFrame({"a": [1, -1], "b": [1, -1], "q": [0.1, 0.2]}), id="ints"),
    pytest.param(pl.DataFrame({"a": [3, -3, 2, -2], "b": [3, -3, 1, -3], "q": [0.1, 0.2, 0.3, 0.4]}), id="mixed"),
    pytest.param(pl.DataFrame({"a": [1.5, -1.5], "b": [0.5, -0.5], "q": [0.1, 0.2]}), id="floats"),
]


@pytest.mark.parametrize("table", MIRRORED)
def test_mirrored_keys_are_distinct_rows(registry, table):
    # Each row's mirror image is another row of the same table.
    registry.register_table("t", table, ["a", "b"], "q", "hash")
    assert lookup_list(table, "t", "a", "b") == table["q"].to_list()


def test_appending_the_mirrored_key(registry):
    registry.register_table("t", pl.DataFrame({"a": [1], "b": [1], "q": [0.1]}), ["a", "b"], "q", "hash")
    registry.append_to_table("t", pl.DataFrame({"a": [-1], "b": [-1], "q": [0.2]}), ["a", "b"], "q")
    assert lookup_list(pl.DataFrame({"a": [1, -1, 1], "b": [1, -1, -1]}), "t", "a", "b")[:2] == [0.1, 0.2]


@pytest.mark.parametrize("mode", MODES)
def test_absent_negative_keys_raise(registry, mode):
    # q = (1000 * age + dur) / 1e6 over age 0..99 x dur 1..25: no negative key exists.
    table = pl.DataFrame(
        [(a, d, (1000 * a + d) / 1e6) for a in range(100) for d in range(1, 26)],
        schema={"age": pl.Int64, "dur": pl.Int64, "q": pl.Float64},
        orient="row",
    )
    registry.register_table("h", table, ["age", "dur"], "q", mode)
    probe = pl.DataFrame({"age": [-1, -3, -2], "dur": [-1, -3, -3]})
    assert all(math.isnan(v) for v in lookup_list(probe, "h", "age", "dur"))
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape("has 3 row(s) with missing keys")):
        probe.select(raw_lookup("h", "age", "dur", on_missing="raise"))


@pytest.mark.parametrize("scale", [1, 4], ids=["ints", "quarters"])
def test_random_two_key_tables_keep_members_apart(registry, scale):
    # 200,000 of the 601 x 601 cells around the origin (negatives included),
    # as integers or as Float64 quarters; every other cell is a non-member.
    rng = np.random.default_rng(20240917)
    side = 601
    cells = rng.permutation(side * side)
    members, others = cells[:200_000], cells[200_000:]

    def frame(ix: np.ndarray) -> pl.DataFrame:
        a, b = ix // side - side // 2, ix % side - side // 2
        if scale == 1:
            return pl.DataFrame({"a": a, "b": b})
        return pl.DataFrame({"a": a / scale, "b": b / scale})

    table = frame(members).with_columns(q=pl.Series(rng.uniform(0.0, 1.0, members.size)))
    registry.register_table("t", table, ["a", "b"], "q", "hash")
    assert registry.get_table_storage_mode("t") == "hash"
    assert lookup_list(table, "t", "a", "b") == table["q"].to_list()
    far = pl.DataFrame({"a": rng.integers(-(2**62), 2**62, 50_000), "b": rng.integers(-(2**62), 2**62, 50_000)})
    for probe in (frame(others), far.cast(table.schema["a"])):
        assert probe.select(raw_lookup("t", "a", "b", on_missing="nan").is_nan().all()).item()


# ------------------------------------------ matching does not depend on storage

def enum_of(values: list[str | None], categories: list[str]) -> pl.Series:
    return pl.Series(values, dtype=pl.Enum(categories))


# (table keys, probe, expected values); the table's value of key i is 10 + i.
MATCHING = [
    # Integer keys against numbers of every kind, and against texts.
    ([-2, -1, 0, 1, 2], pl.Series([-1, 2], dtype=pl.Int8), [11.0, 14.0]),
    ([-2, -1, 0, 1, 2], pl.Series([1, 2], dtype=pl.UInt8), [13.0, 14.0]),
    ([-2, -1, 0, 1, 2], pl.Series([U64_MAX, 1], dtype=pl.UInt64), [NAN, 13.0]),
    ([-2, -1, 0, 1, 2], pl.Series([-1.0, -0.0, 1.5, NAN, float("inf")]), [11.0, 12.0, NAN, NAN, NAN]),
    ([-2, -1, 0, 1, 2], pl.Series(["1", "-1"]), [NAN, NAN]),
    ([-2, -1, 0, 1, 2], pl.Series(["1", "-1"], dtype=pl.Categorical), [NAN, NAN]),
    ([-2, -1, 0, 1, 2], enum_of(["1", "-1"], ["-1", "1"]), [NAN, NAN]),
    ([-2, -1, 0, 1, 2], pl.Series([True, False]), [NAN, NAN]),
    # The top of the signed range: no saturation, and UInt64 compares by value.
    ([I64_MAX - 1, I64_MAX], pl.Series([1e21, float(2**63)]), [NAN, NAN]),
    ([I64_MAX - 1, I64_MAX], pl.Series([I64_MAX, 2**63], dtype=pl.UInt64), [11.0, NAN]),
    # UInt64 keys above the signed range (no array holds them: both are hash).
    (pl.Series([2**63, U64_MAX], dtype=pl.UInt64), pl.Series([2**63, U64_MAX, 0], dtype=pl.UInt64),
     [10.0, 11.0, NAN]),
    (pl.Series([2**63, U64_MAX], dtype=pl.UInt64), pl.Series([-(2**63), -1]), [NAN, NAN]),
    (pl.Series([2**63, U64_MAX], dtype=pl.UInt64), pl.Series([float(2**63), float(2**64)]), [10.0, NAN]),
    # Float keys match numbers equal to them.
    ([1.0, 2.0, 3.0], pl.Series([2, 3], dtype=pl.Int32), [11.0, 12.0]),
    ([1.0, 2.0, 3.0], pl.Series(["2", "2.0"]), [NAN, NAN]),
    # Text keys against texts of every kind, and against numbers.
    (["42", "A", str(I64_MAX), "-1"], pl.Series(["A", "42", "B", None]), [11.0, 10.0, NAN, NAN]),
    (["42", "A", str(I64_MAX), "-1"], pl.Series(["A", "42", "B"], dtype=pl.Categorical), [11.0, 10.0, NAN]),
    (["42", "A", str(I64_MAX), "-1"], enum_of(["A", "42", "B", None], ["42", "A", "B"]), [11.0, 10.0, NAN, NAN]),
    (["42", "A", str(I64_MAX), "-1"], pl.Series([42, -1, I64_MAX]), [NAN, NAN, NAN]),
    (["42", "A", str(I64_MAX), "-1"], pl.Series([42.0, 1e21]), [NAN, NAN]),
    (["42", "A", str(I64_MAX), "-1"], pl.Series([42, I64_MAX], dtype=pl.UInt64), [NAN, NAN]),
]


def matching_id(case: tuple) -> str:
    keys, probe, _ = case
    key_type = keys.dtype if isinstance(keys, pl.Series) else pl.Series(keys).dtype
    return f"{key_type}-keys-{probe.dtype}-probe".replace(" ", "")


@pytest.mark.parametrize(("keys", "probe", "expected"), MATCHING, ids=[matching_id(c) for c in MATCHING])
def test_matching_is_the_same_on_both_storages(registry, keys, probe, expected):
    keys = keys if isinstance(keys, pl.Series) else pl.Series(keys)
    table = pl.DataFrame({"k": keys, "q": [10.0 + i for i in range(keys.len())]})
    frame = pl.DataFrame({"k": probe})
    for mode in MODES:
        registry.register_or_replace_table(mode, table, ["k"], "q", True, mode)
        assert_same_floats(lookup_list(frame, mode, "k"), expected)
        # List keys take the element-wise path of each storage.
        assert_same_floats(lookup_list(frame.select(pl.col("k").implode()), mode, "k")[0], expected)
        # As one key of two (the two-key path of the hash storage).
        pair = frame.with_columns(z=pl.lit(0))
        registry.register_or_replace_table(f"{mode}2", table.with_columns(z=pl.lit(0)), ["k", "z"], "q", True, mode)
        assert_same_floats(lookup_list(pair, f"{mode}2", "k", "z"), expected)
