"""Select-and-ultimate tables against a hand table: which cell each (issue age, duration) reads."""

from __future__ import annotations

import functools
import logging
import math
import pickle
import re

import polars as pl
import pytest
from polars.testing import assert_frame_equal
from tables_util import REGISTRY_LOGGER, registry  # noqa: F401  (fixture)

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


def test_missing_key_policies(su, select) -> None:
    df = pl.DataFrame({"ia": [30, 30, 31], "dur": [1, 0, 20]})
    with pytest.raises(
        pl.exceptions.ComputeError,
        match=re.escape(
            "Select-and-ultimate table 'su' has no rate for 2 key(s); first misses: row 1: issue age 30, duration 0 "
            "(durations count from 1); row 2: issue age 31, duration 20, attained age 50 (the ultimate column "
            'covers attained ages 30 to 40). To give missing keys a value instead of failing, pass on_missing="nan"'
        ),
    ):
        df.select(su.lookup("ia", "dur"))  # one call: the streaming engine may split the rows
    assert same(rates(select(df, su.lookup("ia", "dur", on_missing="nan"))), [30.01, NAN, NAN])
    assert rates(select(df, su.lookup("ia", "dur", on_missing="null"))) == [30.01, None, None]
    assert rates(select(df, su.lookup("ia", "dur", fill_value=-1.0))) == [30.01, -1.0, -1.0]
    lists = pl.DataFrame({"ia": [31], "durs": [[3, 4, 20]]})
    assert rates(select(lists, su.lookup("ia", "durs", fill_value=0))) == [[31.03, 1034.0, 0.0]]
    assert rates(select(lists, su.lookup("ia", "durs", on_missing="null"))) == [[31.03, 1034.0, None]]
    with pytest.raises(ValueError, match="fill_value"):
        su.lookup("ia", "dur", on_missing="fill")


# A miss names the issue age, duration and (beyond the select period) the
# attained age it reached, and the range it fell outside; in a List, its element.
MISSES = [
    ({"ia": [30], "dur": [[1, 2, 20]]}, "row 0, element 2: issue age 30, duration 20, attained age 49 (the ultimate "
     "column covers attained ages 30 to 40)"),
    ({"ia": [[30, 35]], "dur": [[1, 2]]}, "row 0, element 1: issue age 35, duration 2 (the select grid covers issue "
     "ages 30 to 32)"),
    ({"ia": [29], "dur": [5]}, "row 0: issue age 29, duration 5, attained age 33 (the ultimate cell is empty)"),
    ({"ia": [30.5], "dur": [[1]]}, "row 0, element 0: issue age 30.5, duration 1 (the issue age is no whole number)"),
    ({"ia": [30], "dur": [[2.5]]}, "row 0, element 0: issue age 30, duration 2.5 (the duration is no whole number)"),
    ({"ia": [31], "dur": [[-1]]}, "row 0, element 0: issue age 31, duration -1 (durations count from 1)"),
]


@pytest.mark.parametrize(
    ("keys", "shown"), MISSES, ids=["ultimate", "select", "empty-cell", "fraction", "fractional-duration", "negative"]
)
def test_a_miss_names_its_ages(registry, select, keys, shown) -> None:  # noqa: F811
    # Attained age 33 has a null rate in the ultimate column.
    ultimate = ULTIMATE.with_columns(rate=pl.when(pl.col("age") == 33).then(None).otherwise("rate"))
    table = qv.SelectUltimateTable.register("su", SELECT, ultimate)
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(f"has no rate for 1 key(s); first misses: {shown}.")):
        select(pl.DataFrame(keys), table.lookup("ia", "dur"))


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

    # A reset drops the parts and the layout; handles keep what they pin.
    tables.reset()
    assert rates(df.select(again.lookup("ia", "dur"))) == [60.02, 1034.0]
    with pytest.raises(KeyError, match=r"register it with SelectUltimateTable.register\('su'"):
        qv.SelectUltimateTable("su")
    # Parts registered again as plain tables make no select-and-ultimate table: the layout went with the reset.
    tables.register("su/select", SELECT, ["issue_age", "duration"], "rate")
    tables.register("su/ultimate", ULTIMATE, "age", "rate")
    with pytest.raises(KeyError, match="no select-and-ultimate table named 'su'"):
        qv.SelectUltimateTable("su")
    with pytest.raises(KeyError, match="no select-and-ultimate table named 'nope'"):
        qv.SelectUltimateTable("nope")


STRESS = 1.15
STRESS_KEYS = pl.LazyFrame({"ia": [30, 32], "dur": [2, 4], "durs": [[1, 4], [3, 5]]})


def _stressed(frame: pl.DataFrame) -> pl.DataFrame:
    return frame.with_columns(pl.col("rate") * STRESS)


def _su_rates(table: qv.SelectUltimateTable) -> pl.LazyFrame:
    return STRESS_KEYS.select(table("ia", "dur"), table("ia", "durs").alias("by_month"))


# The base table's rates at STRESS_KEYS (offset -1), and the stressed table's (offset 0).
BASE_RATES = {"su": [30.02, 1035.0], "by_month": [[30.01, 1033.0], [32.03, 1036.0]]}
STRESSED_RATES = {
    "su": [30.02 * STRESS, 1036.0 * STRESS],
    "by_month": [[30.01 * STRESS, 1034.0 * STRESS], [32.03 * STRESS, 1037.0 * STRESS]],
}


@pytest.mark.parametrize("engine", ["in-memory", "streaming"])
def test_a_stress_valued_beside_the_base_reads_its_own_rates(registry, engine) -> None:  # noqa: F811
    base = qv.SelectUltimateTable.register("su", SELECT, ULTIMATE)
    stressed = qv.SelectUltimateTable.register("su", _stressed(SELECT), _stressed(ULTIMATE), age_offset=0, replace=True)
    queries = [_su_rates(base), _su_rates(stressed), _su_rates(qv.SelectUltimateTable("su"))]
    out = [frame.to_dict(as_series=False) for frame in pl.collect_all(queries, engine=engine)]
    assert out == [BASE_RATES, STRESSED_RATES, STRESSED_RATES]
    # Eager, after yet another registration under the name.
    qv.SelectUltimateTable.register("su", SELECT, ULTIMATE.with_columns(rate=pl.lit(0.0)), replace=True)
    assert _su_rates(base).collect().to_dict(as_series=False) == BASE_RATES


def test_a_handle_pickles_with_its_data(su) -> None:
    expected = _su_rates(su).collect()
    model = pickle.dumps(functools.partial(_su_rates, su))  # bound to the handle, as a model Spark ships
    copied = pickle.loads(pickle.dumps(su))
    # As in a fresh process (a Spark worker): nothing registered, and nothing
    # registered by unpickling either.
    tables.reset()
    assert repr(copied) == repr(su)
    assert_frame_equal(_su_rates(copied).collect(), expected)
    restored = pickle.loads(model)  # held while its query runs
    assert_frame_equal(restored().collect(), expected)
    assert tables.names() == []


def test_a_reregistration_is_seen_whole_or_not_at_all(registry, caplog) -> None:  # noqa: F811
    # The registry logs a DEBUG record at every publish, on the registering
    # thread, with the registration lock held: a handle made there sees what
    # a query running at that moment would see.
    qv.SelectUltimateTable.register("su", SELECT, ULTIMATE)
    seen: list[dict] = []

    class AtPublish(logging.Handler):
        def handle(self, record: logging.LogRecord) -> bool:
            # Without the handler's lock: the query below may log from
            # Polars' threads (lookups by name do), which must not wait for it.
            self.emit(record)
            return True

        def emit(self, record: logging.LogRecord) -> None:
            if record.getMessage().startswith("Successfully"):
                handle = qv.SelectUltimateTable("su")  # held while its query runs
                seen.append(_su_rates(handle).collect().to_dict(as_series=False))

    watcher = AtPublish()
    logger = logging.getLogger(REGISTRY_LOGGER)
    logger.addHandler(watcher)
    try:
        with caplog.at_level(logging.DEBUG, logger=REGISTRY_LOGGER):
            qv.SelectUltimateTable.register("su", _stressed(SELECT), _stressed(ULTIMATE), age_offset=0, replace=True)
    finally:
        logger.removeHandler(watcher)
    assert seen == [STRESSED_RATES]


def test_lookup_errors(su) -> None:
    df = pl.DataFrame({"ia": [30], "dur": [1], "name": ["x"], "ias": [[30, 31]], "durs": [[1, 2, 3]]})
    with pytest.raises(pl.exceptions.ComputeError, match="duration `name` must hold numbers"):
        df.select(su.lookup("ia", "name"))
    with pytest.raises(
        pl.exceptions.ComputeError,
        match=r"SelectUltimateTable.lookup: row 0: `issue_age` has 2 elements but `duration` has 3; give lists of equal",
    ):
        df.select(su.lookup("ias", "durs"))
    # A part replaced by a plain table of another shape is refused, not misread;
    # the handle made before keeps reading its own parts.
    tables.register(
        "su/ultimate", pl.DataFrame({"age": [1], "sex": ["F"], "q": [0.1]}), ["age", "sex"], "q", replace=True
    )
    with pytest.raises(
        pl.exceptions.ComputeError, match="Table 'su/ultimate' is not a part of select-and-ultimate table 'su'"
    ):
        df.select(qv.SelectUltimateTable("su").lookup("ia", "dur"))
    assert rates(df.select(su.lookup("ia", "dur"))) == [30.01]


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


def test_a_snapshot_carries_the_table_and_its_layout(su) -> None:
    qv.SelectUltimateTable.register("su2", SELECT, ULTIMATE, age_offset=0, select_period=2)
    df = pl.DataFrame({"ia": [30, 31, 32], "dur": [[1, 2, 3, 4], [2, 3], [5]]})
    expected = {name: rates(df.select(qv.SelectUltimateTable(name).lookup("ia", "dur"))) for name in ("su", "su2")}
    data = tables.snapshot(["su", "su2"]).to_bytes()
    # As in a fresh process: no tables, no layouts.
    tables.reset()
    snap = tables.TableSnapshot.from_bytes(data)
    assert snap.names == ["su/select", "su/ultimate", "su2/select", "su2/ultimate"]
    tables.restore(snap)
    for name, values in expected.items():
        assert rates(df.select(qv.SelectUltimateTable(name).lookup("ia", "dur"))) == values


def test_restoring_changes_only_what_the_snapshot_carries(su) -> None:
    # A layout whose parts the snapshot does not carry would rewrite a local table's offset.
    with pytest.raises(
        ValueError,
        match=re.escape("select-and-ultimate table 'su': its part(s) ['su/select', 'su/ultimate'] are not carried"),
    ):
        tables.restore(tables.TableSnapshot((), (("su", 3, 99),)), replace=True)
    assert qv.SelectUltimateTable("su").age_offset == -1
