"""Select-and-ultimate tables against a hand table: which cell each (issue age, duration) reads."""

from __future__ import annotations

import math
import pickle
import re

import polars as pl
import pytest
from tables_util import registry  # noqa: F401  (fixture)

import quorvane as qv
from quorvane import tables

NAN = float("nan")

# The hand table. Select cells read issue_age.duration (30.02 is issue age 30,
# duration 2), ultimate cells 1000 + attained age, so every value names its cell.
SELECT = pl.DataFrame(
    {
        "issue_age": [30, 30, 30, 31, 31, 31, 32, 32, 32],
        "duration": [1, 2, 3, 1, 2, 3, 1, 2, 3],
        "rate": [30.01, 30.02, 30.03, 31.01, 31.02, 31.03, 32.01, 32.02, 32.03],
    }
)
ULTIMATE = pl.DataFrame({"age": list(range(30, 41)), "rate": [1000.0 + a for a in range(30, 41)]})


@pytest.fixture
def su(registry):  # noqa: F811
    return qv.SelectUltimateTable.register("su", SELECT, ULTIMATE)


def rates(df: pl.DataFrame) -> list:
    return df.to_series().to_list()


def same(got: list, expected: list) -> bool:
    return len(got) == len(expected) and all(
        (isinstance(g, float) and isinstance(e, float) and math.isnan(g) and math.isnan(e)) or g == e
        for g, e in zip(got, expected)
    )


# (issue age, duration, rate) with the default offset -1 and select period 3.
CELLS = [
    (30, 1, 30.01),  # first select cell
    (32, 3, 32.03),  # last select year
    (32, 4, 1035.0),  # first ultimate year: attained age 32 + 4 - 1
    (30, 4, 1033.0),
    (31, 10, 1040.0),  # last ultimate age
    (31, 11, NAN),  # attained age 41: beyond the ultimate column
    (33, 1, NAN),  # issue age outside the select grid
    (33, 5, 1037.0),  # ... but its ultimate years exist
    (30, 0, NAN),  # durations count from 1
    (30, -2, NAN),
]


def test_scalar_keys_read_select_then_ultimate(su, select) -> None:
    df = pl.DataFrame({"ia": [c[0] for c in CELLS], "dur": [c[1] for c in CELLS]})
    got = rates(select(df, su.lookup("ia", "dur", on_missing="nan")))
    assert same(got, [c[2] for c in CELLS])


@pytest.mark.parametrize(
    ("options", "cells"),
    [
        # Attained age = issue age + duration: one year later on the ultimate column.
        ({"age_offset": 0}, [(32, 3, 32.03), (32, 4, 1036.0), (30, 4, 1034.0), (31, 10, NAN)]),
        ({"age_offset": -2}, [(32, 4, 1034.0), (30, 12, 1040.0)]),
        # A shorter select period ignores the grid's later durations.
        ({"select_period": 2}, [(32, 2, 32.02), (32, 3, 1034.0), (30, 3, 1032.0)]),
        ({"select_period": 1, "age_offset": 0}, [(31, 1, 31.01), (31, 2, 1033.0)]),
    ],
)
def test_offset_and_select_period(registry, options, cells) -> None:  # noqa: F811
    table = qv.SelectUltimateTable.register("su", SELECT, ULTIMATE, **options)
    assert table.age_offset == options.get("age_offset", -1)
    assert table.select_period == options.get("select_period", 3)
    df = pl.DataFrame({"ia": [c[0] for c in cells], "dur": [c[1] for c in cells]})
    assert same(rates(df.select(table.lookup("ia", "dur", on_missing="nan"))), [c[2] for c in cells])


def test_list_keys_per_projection_month(su, select) -> None:
    df = pl.DataFrame(
        {
            "ia": [30, 32, 31],
            "durs": [[1, 2, 3, 4, 5], [3, 4], []],
            "ias": [[30, 31, 32, 30, 31], [32, 33], []],
        }
    )
    out = select(
        df,
        su.lookup("ia", "durs").alias("plain_issue_age"),
        su.lookup("ias", "durs").alias("both_lists"),
        su.lookup(pl.lit(31), "durs").alias("literal_issue_age"),
        su.lookup("ias", 4).alias("list_issue_age"),
    )
    assert out.schema == pl.Schema({c: pl.List(pl.Float64) for c in out.columns})
    assert out.to_dict(as_series=False) == {
        "plain_issue_age": [[30.01, 30.02, 30.03, 1033.0, 1034.0], [32.03, 1035.0], []],
        # Element by element: (30, 1), (31, 2), (32, 3), (30, 4), (31, 5); (32, 3), (33, 4).
        "both_lists": [[30.01, 31.02, 32.03, 1033.0, 1035.0], [32.03, 1036.0], []],
        "literal_issue_age": [[31.01, 31.02, 31.03, 1034.0, 1035.0], [31.03, 1034.0], []],
        "list_issue_age": [[1033.0, 1034.0, 1035.0, 1033.0, 1034.0], [1035.0, 1036.0], []],
    }


@pytest.mark.parametrize(
    ("keys", "expected"),
    [
        # Integer widths, unsigned and whole floats read alike.
        ({"ia": pl.Series([32], dtype=pl.Int8), "dur": pl.Series([4], dtype=pl.UInt16)}, [1035.0]),
        ({"ia": pl.Series([32.0]), "dur": pl.Series([3.0], dtype=pl.Float32)}, [32.03]),
        # A fraction, NaN or an age beyond any table finds no cell.
        ({"ia": pl.Series([30.5]), "dur": pl.Series([1])}, [NAN]),
        ({"ia": pl.Series([NAN]), "dur": pl.Series([1])}, [NAN]),
        ({"ia": pl.Series([2**62]), "dur": pl.Series([2**62])}, [NAN]),
        ({"ia": pl.Series([30], dtype=pl.UInt64), "dur": pl.Series([2**64 - 1], dtype=pl.UInt64)}, [NAN]),
    ],
)
def test_key_types(su, keys, expected) -> None:
    got = rates(pl.DataFrame(keys).select(su.lookup("ia", "dur", on_missing="nan")))
    assert same(got, expected)


def test_nulls_give_nulls(su, select) -> None:
    df = pl.DataFrame(
        {
            "ia": [None, 30, 31, 32],
            "dur": [1, None, 2, 4],
            "durs": [[1, 2], [1, None, 4], None, [3]],
        }
    )
    out = select(df, su.lookup("ia", "dur").alias("plain"), su.lookup("ia", "durs").alias("list"))
    assert out.to_dict(as_series=False) == {
        "plain": [None, None, 31.02, 1035.0],
        # A null issue age nulls every month; a null list row stays a null row.
        "list": [[None, None], [30.01, None, 1033.0], None, [32.03]],
    }


def test_missing_key_policies(su) -> None:
    df = pl.DataFrame({"ia": [30, 30, 31], "dur": [1, 0, 20]})
    with pytest.raises(pl.exceptions.ComputeError, match=r"table 'su' has 2 row\(s\) with missing keys") as err:
        df.select(su.lookup("ia", "dur"))
    assert "ia=30, dur=0" in str(err.value) and "ia=31, dur=20" in str(err.value)
    assert same(rates(df.select(su.lookup("ia", "dur", on_missing="nan"))), [30.01, NAN, NAN])
    assert rates(df.select(su.lookup("ia", "dur", fill_value=-1.0))) == [30.01, -1.0, -1.0]
    lists = pl.DataFrame({"ia": [31], "durs": [[3, 4, 20]]})
    assert rates(lists.select(su.lookup("ia", "durs", fill_value=0))) == [[31.03, 1034.0, 0.0]]
    with pytest.raises(ValueError, match="fill_value"):
        su.lookup("ia", "dur", on_missing="fill")


def test_null_values_in_the_table_are_missing(registry) -> None:  # noqa: F811
    select = SELECT.with_columns(rate=pl.when(pl.col("duration") == 2).then(None).otherwise("rate"))
    table = qv.SelectUltimateTable.register("su", select, ULTIMATE)
    df = pl.DataFrame({"ia": [30, 30], "dur": [1, 2]})
    assert same(rates(df.select(table.lookup("ia", "dur", on_missing="nan"))), [30.01, NAN])
    with pytest.raises(pl.exceptions.ComputeError, match="missing keys"):
        df.select(table.lookup("ia", "dur"))


def test_registration_inputs(registry) -> None:  # noqa: F811
    # Other column names, a LazyFrame, integer values and whole float keys.
    select = SELECT.rename({"issue_age": "IssueAge", "duration": "Dur", "rate": "q"}).with_columns(
        pl.col("IssueAge").cast(pl.Float64)
    )
    ultimate = pl.DataFrame({"AttAge": list(range(30, 41)), "q": [1000 + a for a in range(30, 41)]})
    table = qv.SelectUltimateTable.register(
        "su2", select.lazy(), ultimate, issue_age="IssueAge", duration="Dur", age="AttAge", value="q"
    )
    df = pl.DataFrame({"ia": [31, 31], "dur": [3, 4]})
    assert rates(df.select(table.lookup("ia", "dur"))) == [31.03, 1034.0]
    # The parts are ordinary tables of the registry, under derived names.
    assert tables.names() == ["su2/select", "su2/ultimate"]
    assert tables.info("su2/select").keys == ("IssueAge", "Dur")
    assert tables.info("su2/ultimate").storage == "array"
    assert rates(df.select(qv.lookup("su2/ultimate", "dur", fill_value=0.0))) == [0.0, 0.0]


@pytest.mark.parametrize(
    ("select", "ultimate", "options", "error", "message"),
    [
        (SELECT.drop("rate"), ULTIMATE, {}, ValueError, "no column 'rate' (the `value` column)"),
        (SELECT, ULTIMATE, {"age": "attained"}, ValueError, "no column 'attained' (the `age` column)"),
        (SELECT.with_columns(pl.col("issue_age") + 0.5), ULTIMATE, {}, ValueError, "whole numbers, found 30.5"),
        (SELECT.with_columns(pl.col("issue_age").cast(pl.String)), ULTIMATE, {}, TypeError, "must hold whole numbers"),
        (SELECT.with_columns(rate=pl.lit("x")), ULTIMATE, {}, TypeError, "value column 'rate' must hold numbers"),
        (
            SELECT.with_columns(pl.when(pl.col("duration") == 2).then(None).otherwise("duration").alias("duration")),
            ULTIMATE,
            {},
            ValueError,
            "has 3 null value(s)",
        ),
        (
            pl.concat([SELECT, SELECT.head(1)]),
            ULTIMATE,
            {},
            ValueError,
            "repeated keys, e.g. {'issue_age': 30, 'duration': 1}",
        ),
        (
            SELECT,
            pl.concat([ULTIMATE, ULTIMATE.tail(1)]),
            {},
            ValueError,
            "ultimate frame has 2 rows with repeated keys",
        ),
        (SELECT.with_columns(pl.col("duration") - 1), ULTIMATE, {}, ValueError, "durations count from 1"),
        (SELECT, ULTIMATE, {"select_period": 4}, ValueError, "`select_period` 4 is larger than the select grid"),
        (
            SELECT.filter(pl.col("duration") != 2),
            ULTIMATE,
            {"select_period": 2},
            ValueError,
            "no duration of the select grid",
        ),
        (SELECT, ULTIMATE, {"select_period": 2.0}, TypeError, "`select_period` must be a whole number"),
        (SELECT, ULTIMATE, {"age_offset": 0.5}, TypeError, "`age_offset` must be a whole number"),
        (SELECT, ULTIMATE, {"age_offset": 2**50}, ValueError, "no attained-age offset"),
        (SELECT.head(0), ULTIMATE, {}, ValueError, "the select frame has no rows"),
        (SELECT, ULTIMATE.head(0), {}, ValueError, "the ultimate frame has no rows"),
        (SELECT, pl.DataFrame({"age": [0, 10_000], "rate": [1.0, 2.0]}), {}, ValueError, "must be a dense grid"),
        ([1, 2], ULTIMATE, {}, TypeError, "`select` must be a Polars DataFrame"),
    ],
)
def test_registration_errors_register_nothing(registry, select, ultimate, options, error, message) -> None:  # noqa: F811
    with pytest.raises(error, match=re.escape(message)):
        qv.SelectUltimateTable.register("su", select, ultimate, **options)
    assert tables.names() == []


def test_names_replace_and_reset(su) -> None:
    with pytest.raises(RuntimeError, match=r"\['su/select', 'su/ultimate'\] already exist; pass replace=True"):
        qv.SelectUltimateTable.register("su", SELECT, ULTIMATE)
    doubled = qv.SelectUltimateTable.register(
        "su", SELECT.with_columns(pl.col("rate") * 2), ULTIMATE, replace=True, age_offset=0
    )
    df = pl.DataFrame({"ia": [30, 30], "dur": [1, 4]})
    assert rates(df.select(doubled.lookup("ia", "dur"))) == [60.02, 1034.0]

    again = qv.SelectUltimateTable("su")
    assert repr(again) == "SelectUltimateTable('su', select_period=3, age_offset=0)"
    assert (again.name, again.select_period, again.age_offset) == ("su", 3, 0)
    # The object carries its layout; it pickles as it is.
    assert repr(pickle.loads(pickle.dumps(again))) == repr(again)

    tables.reset()
    with pytest.raises(KeyError, match=r"register it with SelectUltimateTable.register\('su'"):
        qv.SelectUltimateTable("su")
    with pytest.raises(pl.exceptions.ComputeError, match="reads table 'su/select', which is not registered"):
        df.select(again.lookup("ia", "dur"))
    with pytest.raises(KeyError, match="no select-and-ultimate table named 'nope'"):
        qv.SelectUltimateTable("nope")


def test_lookup_errors(su) -> None:
    df = pl.DataFrame({"ia": [30], "dur": [1], "name": ["x"], "ias": [[30, 31]], "durs": [[1, 2, 3]]})
    with pytest.raises(pl.exceptions.ComputeError, match="duration `name` must hold numbers"):
        df.select(su.lookup("ia", "name"))
    with pytest.raises(
        pl.exceptions.ComputeError, match="ragged key lists at row 0: the issue ages have 2 elements, the durations 3"
    ):
        df.select(su.lookup("ias", "durs"))
    # A part replaced by a plain table of another shape is refused, not misread.
    tables.register(
        "su/ultimate", pl.DataFrame({"age": [1], "sex": ["F"], "q": [0.1]}), ["age", "sex"], "q", replace=True
    )
    with pytest.raises(
        pl.exceptions.ComputeError, match="Table 'su/ultimate' is not a part of select-and-ultimate table 'su'"
    ):
        df.select(su.lookup("ia", "dur"))


@pytest.mark.parametrize("dtype", [pl.Int64, pl.Int32, pl.UInt8, pl.Float64])
def test_plain_issue_age_beside_list_durations(su, dtype) -> None:
    # Integer durations without nulls are read in place, the others converted:
    # both give the same cells, and a null or fractional issue age spans its row.
    df = pl.DataFrame(
        {"ia": [30.0, None, 30.5, 32.0], "durs": [[1, 3, 4, 9], [1, 2], [1, 2], [4]]},
        schema={"ia": pl.Float64, "durs": pl.List(dtype)},
    )
    got = df.select(su.lookup("ia", "durs", on_missing="nan")).to_series().to_list()
    assert got[0] == [30.01, 30.03, 1033.0, 1038.0]
    assert got[1] == [None, None]
    assert all(math.isnan(v) for v in got[2])
    assert got[3] == [1035.0]


def test_a_snapshot_carries_the_table_and_its_layout(su, monkeypatch) -> None:
    from quorvane import select_ultimate

    qv.SelectUltimateTable.register("su2", SELECT, ULTIMATE, age_offset=0, select_period=2)
    df = pl.DataFrame({"ia": [30, 31, 32], "dur": [[1, 2, 3, 4], [2, 3], [5]]})
    expected = {name: rates(df.select(qv.SelectUltimateTable(name).lookup("ia", "dur"))) for name in ("su", "su2")}
    snap = pickle.loads(pickle.dumps(tables.snapshot(["su", "su2"])))
    assert snap.names == ["su/select", "su/ultimate", "su2/select", "su2/ultimate"]
    # As in a fresh process: no tables, no layouts.
    tables.reset()
    monkeypatch.setattr(select_ultimate, "_LAYOUTS", {})
    tables.restore(snap)
    for name, values in expected.items():
        assert rates(df.select(qv.SelectUltimateTable(name).lookup("ia", "dur"))) == values
