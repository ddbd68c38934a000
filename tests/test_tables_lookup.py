"""Lookups in Polars queries: key kinds, broadcasting, list keys, missing-key policies."""

from __future__ import annotations

import math
import re

import polars as pl
import pytest
from helpers import assert_same_across_layouts
from polars.testing import assert_frame_equal, assert_series_equal
from tables_util import grid, raw_lookup, registry  # noqa: F401  (fixture)

NAN = float("nan")
MODES = ["array", "hash"]


@pytest.fixture
def mortality(registry):
    """Ages 20..59 x durations 1..5 in both storages: "m_array" and "m_hash"."""
    df = grid(range(20, 60), range(1, 6))
    for mode in MODES:
        registry.register_table(f"m_{mode}", df, ["age", "duration"], "q", mode)
    return df


def values(df: pl.DataFrame) -> list:
    return df.to_series().to_list()


def assert_same_floats(got: list[float], expected: list[float]) -> None:
    assert len(got) == len(expected)
    for g, e in zip(got, expected, strict=True):
        assert (math.isnan(g) and math.isnan(e)) or g == e, (got, expected)


# ----------------------------------------------------------- scalar keys


@pytest.mark.parametrize("mode", MODES)
def test_scalar_lookup(mortality, select, mode):
    policies = pl.DataFrame({"age": [22, 59, 20, 61, 30, None], "duration": [3, 5, 1, 1, 0, 2]})
    got = values(select(policies, raw_lookup(f"m_{mode}", "age", "duration", on_missing="nan")))
    assert_same_floats(got, [22.03, 59.05, 20.01, NAN, NAN, NAN])


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("age", "expected"),
    [
        (pl.Series([30, 31], dtype=pl.Int32), [30.01, 31.01]),
        (pl.Series([30, 31], dtype=pl.UInt8), [30.01, 31.01]),
        (pl.Series([30.0, 30.5]), [30.01, NAN]),
        (pl.Series([float("nan"), float("inf")]), [NAN, NAN]),
        (pl.Series(["30", "31"]), [NAN, NAN]),
        (pl.Series([True, False]), [NAN, NAN]),
    ],
    ids=["i32", "u8", "f64", "nan-inf", "text", "bool"],
)
def test_key_kinds_against_integer_keys(mortality, select, mode, age, expected):
    policies = pl.DataFrame({"age": age, "duration": [1, 1]})
    got = values(select(policies, raw_lookup(f"m_{mode}", "age", "duration", on_missing="nan")))
    assert_same_floats(got, expected)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("key", "probe", "expected"),
    [
        (["42", "A"], pl.Series([42, 43]), [NAN, NAN]),
        (["42", "A"], pl.Series([42.0, 42.5]), [NAN, NAN]),
        (["A", "B"], pl.Series([1, 2]), [NAN, NAN]),
        (["A", "B"], pl.Series(["A", "C"]), [1.0, NAN]),
        (["2.5", "NaN"], pl.Series([2.5, float("nan")]), [NAN, NAN]),
    ],
    ids=["int-never-matches-text", "float-never-matches-text", "numbers-never-match-words", "text",
         "fractions-never-match-text"],
)
def test_text_keys(registry, select, mode, key, probe, expected):
    registry.register_table("t", pl.DataFrame({"k": key, "q": [1.0, 2.0]}), ["k"], "q", mode)
    got = values(select(pl.DataFrame({"k": probe}), raw_lookup("t", "k", on_missing="nan")))
    assert_same_floats(got, expected)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("table_type", [pl.String, pl.Categorical])
@pytest.mark.parametrize("probe_type", [pl.String, pl.Categorical])
def test_categoricals_match_by_text(registry, select, mode, table_type, probe_type):
    # The host re-codes categoricals per chunk, so only the texts identify values.
    table = pl.DataFrame({"sex": ["M", "F", "X"], "q": [0.2, 0.1, 0.3]}, schema_overrides={"sex": table_type})
    registry.register_table("t", table, ["sex"], "q", mode)
    probe = pl.DataFrame({"sex": ["F", "U", None, "M", "X", "F"]}, schema_overrides={"sex": probe_type})
    expr = raw_lookup("t", "sex", on_missing="nan")
    assert_same_floats(values(select(probe, expr)), [0.1, NAN, NAN, 0.2, 0.3, 0.1])
    assert_same_across_layouts(probe, expr)


@pytest.mark.parametrize("mode", MODES)
def test_categorical_keys_in_list_lookups(registry, select, mode):
    table = pl.DataFrame({"sex": ["M", "F"], "age": [30, 30], "q": [0.2, 0.1]}, schema_overrides={"sex": pl.Categorical})
    registry.register_table("t", table, ["sex", "age"], "q", mode)
    probe = pl.DataFrame({"sex": [["F", "M", "Z"], ["M"]], "age": [30, 30]},
                         schema_overrides={"sex": pl.List(pl.Categorical)})
    got = values(select(probe, raw_lookup("t", "sex", "age", on_missing="nan")))
    assert_same_floats(got[0], [0.1, 0.2, NAN])
    assert got[1] == [0.2]


# Whole-number keys on integer axes are read straight into cell positions
# (four rows at a time where the processor can); every other key kind goes
# through per-axis codes. Both must read the cell numpy indexing reads.
AXIS0, AXIS1 = range(-3, 9), range(5, 12)  # offsets below and above zero
PROBES0 = [-3, 8, -4, 9, 0, -(2**31), 2**31 - 1, 5, 2, -1, 7, 3, 4]
PROBES1 = [5, 11, 4, 12, 6, 7, -(2**31), 2**31 - 1, 8, 9, 10, 5, 6]
BEYOND_INT32 = [(-(2**63), 5), (2**63 - 1, 6), (2**32 + 1, 5), (1, 2**32 + 6), (-(2**32) + 2, 2**33 + 7)]


def holed_cells() -> tuple[pl.DataFrame, dict[tuple[int, int], float]]:
    cells = {(a, d): (NAN if (a * 7 + d) % 5 == 0 else a * 100.0 + d) for a in AXIS0 for d in AXIS1 if (a + d) % 4}
    rows = [(a, d, q) for (a, d), q in cells.items()]
    return pl.DataFrame(rows, schema={"age": pl.Int64, "duration": pl.Int64, "q": pl.Float64}, orient="row"), cells


@pytest.mark.parametrize("types", [(pl.Int64, pl.Int64), (pl.Int32, pl.Int64), (pl.Int64, pl.Int32),
                                   (pl.Int32, pl.Int32), (pl.Int64,), (pl.Int32,), (pl.UInt64, pl.Int16)],
                         ids=lambda t: "-".join(str(x) for x in t))
@pytest.mark.parametrize("with_null", [False, True])
def test_integer_keys_read_the_cells_numpy_reads(registry, select, types, with_null):
    table, cells = holed_cells()
    keys = ["age", "duration"][: len(types)]
    if len(keys) == 1:
        table = table.filter(pl.col("duration") == 5).drop("duration")
        cells = {(a, 0): q for (a, d), q in cells.items() if d == 5}
    registry.register_table("t", table, keys, "q", "array")
    pairs = [(a, d) for a in PROBES0 for d in PROBES1]
    if all(t == pl.Int64 for t in types):
        pairs += BEYOND_INT32
    if pl.UInt64 in types:
        pairs = [(a, d) for a, d in pairs if a >= 0 and -(2**15) <= d < 2**15] + [(2**64 - 1, 5), (2**63, 6)]
    # Every length from 0 to 9 rows (each tail after the four-row steps), a
    # long run, and a slice that starts inside a chunk.
    runs = [pairs[:n] for n in range(10)] + [pairs * 40, pairs[3:]]
    for rows in runs:
        probe = pl.DataFrame({"age": [a for a, _ in rows], "duration": [d for _, d in rows]},
                             schema={"age": types[0], "duration": types[-1]})
        if with_null and rows:
            probe = probe.with_columns(pl.when(pl.int_range(pl.len()) == len(rows) // 2).then(None)
                                       .otherwise(pl.col(keys[-1])).alias(keys[-1]))
        if rows is runs[-1]:
            probe = pl.concat([probe.head(2), probe]).slice(2)
        got = values(select(probe, raw_lookup("t", *keys, on_missing="nan")))
        expected = []
        for i, (a, d) in enumerate(rows):
            null = with_null and i == len(rows) // 2
            expected.append(NAN if null else cells.get((a, d if len(keys) == 2 else 0), NAN))
        assert_same_floats(got, expected)


@pytest.mark.parametrize("item_type", [pl.Int64, pl.Int32, pl.Int16])
@pytest.mark.parametrize("scalar_key", [False, True])
def test_integer_list_keys_read_the_cells_numpy_reads(registry, select, item_type, scalar_key):
    table, cells = holed_cells()
    if scalar_key:
        registry.register_table("t", table, ["age", "duration"], "q", "array")
    else:
        table = table.filter(pl.col("duration") == 5).drop("duration")
        cells = {(a, 5): q for (a, d), q in cells.items() if d == 5}
        registry.register_table("t", table, ["age"], "q", "array")
    items = [a for a in PROBES0 if -(2**15) <= a < 2**15]
    # Rows of every length from 0 to 9 and a long one, a null row, each with
    # its own duration (some outside the table).
    ages = [items[i % 5 :][:n] * (1 + n // len(items)) for i, n in enumerate([*range(10), 30])] + [None]
    durations = [PROBES1[i % len(PROBES1)] if scalar_key else 5 for i in range(len(ages))]
    probe = pl.DataFrame({"ages": ages, "duration": durations}, schema={"ages": pl.List(item_type), "duration": pl.Int64})
    probe = pl.concat([probe.head(3), probe], rechunk=False).slice(3)  # chunked, and sliced inside a chunk
    keys = ["ages", "duration"] if scalar_key else ["ages"]
    got = values(select(probe, raw_lookup("t", *keys, on_missing="nan")))
    for row, age_list, d in zip(got, ages, durations, strict=True):
        if age_list is None:
            assert row == []  # a null key row gives an empty list, as it always has
            continue
        assert_same_floats(row, [cells.get((a, d), NAN) for a in age_list])


def test_two_key_hash_lookup_is_the_same_across_block_sizes(mortality):
    # Above 1000 rows the work is split into blocks over the thread pool.
    for n in (999, 1000, 1001, 1024, 1025, 5000):
        policies = pl.DataFrame({"age": [20 + i % 45 for i in range(n)], "duration": [1 + i % 7 for i in range(n)]})
        exprs = [raw_lookup(f"m_{m}", "age", "duration", on_missing="nan").alias(m) for m in MODES]
        out = policies.select(exprs)
        assert_series_equal(out["array"], out["hash"], check_names=False)


@pytest.mark.parametrize("n_keys", [1, 3])
def test_general_row_hash_lookups(registry, select, n_keys):
    df = pl.DataFrame({f"k{i}": [(j * (i + 3)) % 1000 for j in range(3000)] for i in range(n_keys)})
    df = df.unique().with_row_index("r").with_columns(q=pl.col("r").cast(pl.Float64)).drop("r")
    keys = [f"k{i}" for i in range(n_keys)]
    registry.register_table("t", df, keys, "q", "hash")
    out = select(df, raw_lookup("t", *keys))
    assert values(out) == df["q"].to_list()


# ------------------------------------------------------------ broadcasting


@pytest.mark.parametrize("mode", MODES)
def test_length_one_keys_broadcast(mortality, select, mode):
    policies = pl.DataFrame({"age": [20, 21, 22, 23, 24]})
    got = values(select(policies, raw_lookup(f"m_{mode}", "age", pl.lit(2))))
    assert got == [20.02, 21.02, 22.02, 23.02, 24.02]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("frame", "keys", "dtype"),
    [
        (pl.DataFrame({"a": [22]}).clear(), ["a", pl.lit(1)], pl.Float64),
        (pl.DataFrame({"a": [[22]]}).clear(), ["a", pl.lit(1)], pl.List(pl.Float64)),
        (pl.DataFrame({"d": [1]}).clear(), [pl.lit(pl.Series([[22, 23]])), "d"], pl.List(pl.Float64)),
        (pl.DataFrame({"a": [22], "d": [1]}).clear(), ["a", "d"], pl.Float64),
        (pl.DataFrame({"a": [[22]], "d": [[1]]}).clear(), ["a", "d"], pl.List(pl.Float64)),
    ],
    ids=["scalar-beside-literal", "list-beside-literal", "literal-list-beside-scalar", "all-empty", "all-empty-lists"],
)
def test_empty_keys_give_empty_results(mortality, select, mode, frame, keys, dtype):
    # A one-row key stands for every row, also for none; the raise policy has nothing to report.
    out = select(frame, raw_lookup(f"m_{mode}", *keys))
    assert out.height == 0
    assert out.dtypes == [dtype]


@pytest.mark.parametrize(
    ("keys", "message"),
    [
        ([pl.col("age"), pl.col("duration"), pl.col("duration")], "lengths don't match: wrong # key columns"),
        ([pl.col("age")], "lengths don't match: wrong # key columns"),
        ([pl.col("age").head(3), pl.col("duration")], "lengths don't match: key columns not equal length"),
    ],
    ids=["three-keys", "one-key", "unequal"],
)
@pytest.mark.parametrize("mode", MODES)
def test_key_shape_errors(mortality, mode, keys, message):
    policies = pl.DataFrame({"age": [20, 21, 22, 23, 24], "duration": [1, 2, 3, 4, 5]})
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(message)):
        policies.select(raw_lookup(f"m_{mode}", *keys, on_missing="nan"))


# ---------------------------------------------------------------- list keys

LIST_POLICIES = pl.DataFrame(
    {
        "ages": [[30, 31, 32], [40], None, [], [58, 59, 60]],
        "durs": [[1, 2, 3], [5], None, [], [4, 5, 6]],
        "dur": [1, 2, 3, 4, 5],
    }
)


@pytest.mark.parametrize("mode", MODES)
def test_list_key_with_a_scalar_key(mortality, select, mode):
    got = values(select(LIST_POLICIES, raw_lookup(f"m_{mode}", "ages", "dur", on_missing="nan")))
    assert got[:4] == [[30.01, 31.01, 32.01], [40.02], [], []]
    assert_same_floats(got[4], [58.05, 59.05, NAN])


@pytest.mark.parametrize("mode", MODES)
def test_two_list_keys(mortality, select, mode):
    got = values(select(LIST_POLICIES, raw_lookup(f"m_{mode}", "ages", "durs", on_missing="nan")))
    assert got[:4] == [[30.01, 31.02, 32.03], [40.05], [], []]
    assert_same_floats(got[4], [58.04, 59.05, NAN])


def test_list_lookups_are_equal_on_both_storages(mortality, select):
    n = 300
    policies = pl.DataFrame(
        {
            "issue": [18 + i % 40 for i in range(n)],
            "dur": [1 + i % 6 for i in range(n)],
        }
    ).with_columns(ages=pl.int_ranges(pl.col("issue"), pl.col("issue") + (pl.col("dur") * 3)))
    exprs = [raw_lookup(f"m_{m}", "ages", "dur", on_missing="nan").alias(m) for m in MODES]
    out = select(policies, *exprs)
    assert_series_equal(out["array"], out["hash"], check_names=False)
    assert_same_across_layouts(policies, *exprs)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("frame", "message"),
    [
        (pl.DataFrame({"a": [[30, 31], [40, 41]], "d": [[1, 2], [1, 2, 3]]}),
         "ragged inner key lists at row 1: one vector key column has 2 elements, another has 3; "
         "inner lengths must match across all vector key columns"),
        (pl.DataFrame({"a": [[30, 31], None], "d": [[1, 2], [1]]}),
         "ragged inner key lists at row 1: one vector key column has 0 elements, another has 1"),
    ],
    ids=["ragged", "null-against-list"],
)
def test_list_shape_errors(mortality, mode, frame, message):
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape("lengths don't match: " + message)):
        frame.select(raw_lookup(f"m_{mode}", "a", "d", on_missing="nan"))


@pytest.mark.parametrize("mode", MODES)
def test_list_key_broadcast_across_rows(mortality, select, mode):
    frame = pl.DataFrame({"dur": [1, 2, 3]})
    got = values(select(frame, raw_lookup(f"m_{mode}", pl.lit(pl.Series([[30, 31]])), "dur")))
    assert got == [[30.01, 31.01], [30.02, 31.02], [30.03, 31.03]]


# ----------------------------------------------------------- missing keys

POLICIES = pl.DataFrame(
    {
        "age": [20, 99, 21, 98, 97, 22, 96, 95],
        "duration": [1, 1, 1, 2, 3, 1, 4, 5],
    }
)


@pytest.mark.parametrize("mode", MODES)
def test_raise_reports_count_and_first_three(mortality, mode):
    expected = (
        f"Lookup on table 'm_{mode}' has 5 row(s) with missing keys (or NaN-valued entries); first misses:"
        " (row 1: age=99, duration=1) (row 3: age=98, duration=2) (row 4: age=97, duration=3)."
        " Keys must exist in the table (exact match). To give missing keys a value instead of failing, pass"
        ' on_missing="nan" (NaN), on_missing="null" (null) or fill_value=<number> to Table(...) or lookup(...).'
    )
    for policy in ({}, {"on_missing": "raise"}, {"on_missing": "Raise"}, {"on_missing": "skip"}):
        with pytest.raises(pl.exceptions.ComputeError, match=re.escape(expected)):
            POLICIES.select(raw_lookup(f"m_{mode}", "age", "duration", **policy))


def test_raise_samples_show_broadcast_keys(mortality):
    frame = pl.DataFrame({"age": [99, 20, 98]})
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(
        "has 2 row(s) with missing keys (or NaN-valued entries); first misses: (row 0: age=99, literal=3)"
        " (row 2: age=98, literal=3)."
    )):
        frame.select(raw_lookup("m_hash", "age", pl.lit(3)))


@pytest.mark.parametrize("mode", MODES)
def test_raise_on_list_results_counts_rows(mortality, mode):
    frame = pl.DataFrame({"ages": [[30, 99], [31], None, [98, 97]], "dur": [1, 1, 1, 1]})
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(
        "has 2 row(s) with missing keys (or NaN-valued entries); first misses: (row 0: ages=[30, 99], dur=1)"
        " (row 3: ages=[98, 97], dur=1)."
    )):
        frame.select(raw_lookup(f"m_{mode}", "ages", "dur"))


def test_raise_counts_nan_valued_entries(registry):
    registry.register_table("t", pl.DataFrame({"k": ["a", "b"], "q": [1.0, None]}), ["k"], "q")
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape('first misses: (row 1: k="b")')):
        pl.DataFrame({"k": ["a", "b"]}).select(raw_lookup("t", "k"))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("policy", "expected"),
    [
        ({"on_missing": "nan"}, [20.01, NAN, 21.01]),
        ({"on_missing": "fill", "fill_value": -1.0}, [20.01, -1.0, 21.01]),
        ({"on_missing": "fill", "fill_value": 7}, [20.01, 7.0, 21.01]),
        ({"on_missing": "fill"}, [20.01, NAN, 21.01]),
        ({"on_missing": "fill", "fill_value": None}, [20.01, NAN, 21.01]),
    ],
    ids=["nan", "fill", "fill-int", "fill-without-value", "fill-none"],
)
def test_quiet_policies(mortality, select, mode, policy, expected):
    got = values(select(POLICIES.head(3), raw_lookup(f"m_{mode}", "age", "duration", **policy)))
    assert_same_floats(got, expected)


@pytest.mark.parametrize("mode", MODES)
def test_fill_inside_lists_keeps_lengths(mortality, select, mode):
    frame = pl.DataFrame({"ages": [[30, 99, 31], None, [98]], "dur": [1, 1, 1]})
    got = values(select(frame, raw_lookup(f"m_{mode}", "ages", "dur", on_missing="fill", fill_value=0.5)))
    assert got == [[30.01, 0.5, 31.01], [], [0.5]]


@pytest.mark.parametrize("mode", MODES)
def test_nan_is_a_value_and_null_is_missing(mortality, select, mode):
    # on_missing="nan" gives NaN, which is_null() does not see; "null" gives null, in lists too.
    frame = pl.DataFrame({"age": [20, 99, None], "duration": [1, 1, 1], "ages": [[20, 99], [], None]})
    out = select(
        frame,
        raw_lookup(f"m_{mode}", "age", "duration", on_missing="nan").alias("nan"),
        raw_lookup(f"m_{mode}", "age", "duration", on_missing="null").alias("null"),
        raw_lookup(f"m_{mode}", "ages", "duration", on_missing="null").alias("nulls"),
    )
    # A null key finds no key either.
    assert out["nan"].is_null().to_list() == [False, False, False]
    assert out["nan"].is_nan().to_list() == [False, True, True]
    assert out["null"].to_list() == [20.01, None, None]
    assert out["nulls"].to_list() == [[20.01, None], [], []]  # a null list row gives an empty one


def test_null_values_of_the_table_are_null_under_null(registry, select):
    registry.register_table("t", pl.DataFrame({"k": [1, 2], "q": [0.5, None]}), ["k"], "q")
    assert values(select(pl.DataFrame({"k": [1, 2, 3]}), raw_lookup("t", "k", on_missing="null"))) == [0.5, None, None]


# (table keys, probe, the probe's dtype and the table's as the message shows them, the cast it suggests)
DTYPES_DIFFER = [
    ([30, 31], pl.Series(["30", "31"]), "str", "i64", "pl.Int64"),
    ([30, 31], pl.Series(["30", "31"], dtype=pl.Enum(["30", "31"])), "enum", "i64", "pl.Int64"),
    ([30, 31], pl.Series(["30", "31"], dtype=pl.Categorical), "cat", "i64", "pl.Int64"),
    ([30, 31], pl.Series([["30"], ["31"]]), "str", "i64", "pl.Int64"),
    ([1.5, 2.5], pl.Series(["1.5", "2.5"]), "str", "f64", "pl.Float64"),
    (["30", "31"], pl.Series([30, 31]), "i64", "str", "pl.String"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("keys", "probe", "probe_type", "key_type", "cast"),
    DTYPES_DIFFER,
    ids=["string", "enum", "categorical", "list-of-string", "string-vs-float", "int-vs-text"],
)
def test_raise_says_the_dtypes_differ(registry, select, mode, keys, probe, probe_type, key_type, cast):
    table = pl.DataFrame({"k": keys, "q": [1.0, 2.0]})
    if mode == "array" and isinstance(keys[0], str | float):
        mode = "hash"  # text and fractional keys are hash-stored
    registry.register_table("t", table, ["k"], "q", mode)
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(
        f"lookup on table 't': the dtypes differ: key `k` is {probe_type} but the table's key 'k' is {key_type}, so "
        f'no value could match. Cast the key, e.g. pl.col("k").cast({cast}).'
    )) as info:
        select(pl.DataFrame({"k": probe}), raw_lookup("t", "k"))
    assert "missing keys" not in str(info.value)


@pytest.mark.parametrize("policy", ["raise", "nan", "null", "fill"])
def test_present_keys_pass_every_policy_unchanged(mortality, select, policy):
    frame = POLICIES.filter(pl.col("age") < 60)
    got = values(select(frame, raw_lookup("m_array", "age", "duration", on_missing=policy, fill_value=0.0)))
    assert got == [20.01, 21.01, 22.01]


def test_unknown_table_on_an_empty_registry(registry):
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(
        "Table 'nope' not found in AssumptionTableRegistry. Available tables: []. Registry has 0 tables."
    )):
        POLICIES.select(raw_lookup("nope", "age", "duration"))


def test_unknown_table_lists_the_registered_ones(mortality):
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(
        """Available tables: ["m_array", "m_hash"]. Registry has 2 tables."""
    )):
        POLICIES.select(raw_lookup("M_array", "age", "duration"))


@pytest.mark.parametrize(
    ("kwargs", "fragment"),
    [
        ({"on_missing": "nan"}, "missing field `table_name`"),
        ({"table_name": 5}, "invalid type"),
        ({"table_name": "m_array", "fill_value": "x"}, "invalid type"),
    ],
    ids=["no-table", "int-name", "text-fill"],
)
def test_bad_kwargs(mortality, kwargs, fragment):
    from quorvane._plugin import call_plugin

    expr = call_plugin("lookup_by_table_and_hash", [pl.col("age"), pl.col("duration")], kwargs)
    with pytest.raises(pl.exceptions.ComputeError, match="could not parse kwargs") as info:
        POLICIES.select(expr)
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    ("types", "expected"),
    [
        ([pl.Int64, pl.Int64], pl.Float64),
        ([pl.Int64, pl.String], pl.Float64),
        ([pl.Int64, pl.List(pl.Int64)], pl.List(pl.Float64)),
        ([pl.List(pl.Float64), pl.Int8], pl.List(pl.Float64)),
    ],
)
def test_output_type(types, expected):
    frame = pl.LazyFrame(schema={f"k{i}": t for i, t in enumerate(types)})
    schema = frame.select(raw_lookup("any", *frame.collect_schema().names())).collect_schema()
    assert list(schema.dtypes()) == [expected]


def test_streaming_matches_eager_on_many_morsels(mortality):
    n = 400_000
    policies = pl.DataFrame({"age": pl.int_range(0, n, eager=True) % 40 + 20, "duration": pl.int_range(0, n, eager=True) % 5 + 1})
    exprs = [raw_lookup(f"m_{m}", "age", "duration").alias(m) for m in MODES]
    eager = policies.select(exprs)
    streaming = policies.lazy().select(exprs).collect(engine="streaming")
    assert_frame_equal(streaming, eager)
    assert_series_equal(eager["array"], eager["hash"], check_names=False)
