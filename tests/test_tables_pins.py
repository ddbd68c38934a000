"""Table handles that pin their data, table info, and table sets that travel (snapshot, pickle)."""

from __future__ import annotations

import copy
import gc
import multiprocessing
import pickle
import re

import numpy as np
import polars as pl
import pytest
from tables_util import REGISTRY, grid, registry  # noqa: F401  (fixture)

import quorvane as qv
from quorvane import tables

BASE = grid(range(20, 30), range(1, 4))  # q = age + duration / 100
STRESSED = BASE.with_columns(pl.col("q") * 2)
POLICIES = pl.DataFrame(
    {"age": [21, 29], "duration": [3, 1], "ages": [[20, 21], [29]], "durations": [[1, 2], [3]]}
)
# Hand values of BASE at the policies' keys.
BASE_SCALAR = [21.03, 29.01]
BASE_LIST = [[20.01, 21.02], [29.03]]


def _keys(kind: str) -> tuple[str, str]:
    return ("age", "duration") if kind == "scalar" else ("ages", "durations")


def _expected(kind: str, factor: float) -> list:
    if kind == "scalar":
        return [v * factor for v in BASE_SCALAR]
    return [[v * factor for v in row] for row in BASE_LIST]


@pytest.mark.parametrize("kind", ["scalar", "list"])
@pytest.mark.parametrize("engine", ["in-memory", "streaming"])
def test_handles_pin_their_table_and_names_read_the_latest(registry, kind, engine):
    keys = _keys(kind)
    lf = POLICIES.lazy()
    base = qv.Table.register("mort", BASE, ["age", "duration"], "q", replace=True)
    by_name_before = lf.select(qv.lookup("mort", *keys))
    queries = [lf.select(base.lookup(*keys)), lf.select(qv.lookup(base, *keys))]
    stressed = qv.Table.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    queries += [lf.select(stressed(*keys)), by_name_before, lf.select(qv.lookup("mort", *keys))]

    out = [frame["mort"].to_list() for frame in pl.collect_all(queries, engine=engine)]

    assert out == [_expected(kind, 1)] * 2 + [_expected(kind, 2)] * 3


def test_a_handle_keeps_its_data_after_a_replace_and_frees_it_when_dropped(registry):
    # Handles left in reference cycles by earlier tests (code run in a namespace of its own) go first.
    gc.collect()
    baseline = tables.memory_bytes()
    assert (baseline, REGISTRY.pin_count()) == (0, 0)
    held = tables.register("mort", BASE, ["age", "duration"], "q")
    # Array storage: 10 ages x 3 durations x 8 bytes, plus the rows kept for
    # snapshots (30 rows of two Int64 keys and one Float64 value).
    one_table = 10 * 3 * 8 + 30 * 3 * 8
    assert tables.memory_bytes() == one_table
    tables.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    assert tables.memory_bytes() == 2 * one_table

    copied = copy.copy(held)
    del held
    gc.collect()
    assert POLICIES.select(copied("age", "duration"))["mort"].to_list() == BASE_SCALAR
    assert tables.memory_bytes() == 2 * one_table

    del copied
    gc.collect()
    assert (tables.memory_bytes(), REGISTRY.pin_count()) == (one_table, 0)
    tables.reset()
    assert tables.memory_bytes() == baseline


def test_a_query_outliving_its_handle_reads_the_name_only_while_it_holds_that_table(registry):
    # A handle made and dropped within one expression: the common spelling.
    query = POLICIES.lazy().select(qv.Table.register("mort", BASE, ["age", "duration"], "q")("age", "duration"))
    gc.collect()
    assert query.collect()["mort"].to_list() == BASE_SCALAR
    assert REGISTRY.pin_count() == 0

    tables.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    with pytest.raises(
        pl.exceptions.ComputeError,
        match=r"version of table 'mort' this lookup was built from \(version \d+\) is no longer held in this "
        r"process: its handle was dropped before the query ran and the name now holds another table \(keep the "
        r"handle",
    ):
        query.collect()
    # Registering the same rows again makes another version: still not the query's table.
    tables.register("mort", BASE, ["age", "duration"], "q", replace=True)
    with pytest.raises(pl.exceptions.ComputeError, match="is no longer held"):
        query.collect()


def test_append_through_a_handle_moves_that_handle_only(registry):
    rows = pl.DataFrame({"age": [30, 31], "q": [0.1, 0.2]})
    grower = qv.Table.register("lapse", rows, "age", "q", storage="hash", on_missing="nan")
    bystander = qv.Table("lapse", on_missing="nan")
    grower.append(pl.DataFrame({"age": [32], "rate": [0.3]}), "rate")
    ages = pl.DataFrame({"age": [30, 32]})
    assert ages.select(grower("age"))["lapse"].to_list() == [0.1, 0.3]
    assert ages.select(bystander("age"))["lapse"].to_list()[0] == 0.1
    assert np.isnan(ages.select(bystander("age"))["lapse"][1])
    assert (grower.rows, bystander.rows) == (3, 2)
    # The grown table's rows come back under the first value column's name.
    assert grower.to_polars().sort("age").equals(pl.DataFrame({"age": [30, 31, 32], "q": [0.1, 0.2, 0.3]}))


def test_table_handle_errors(registry):
    with pytest.raises(KeyError, match=re.escape("no assumption table named 'nope'; registered tables: []")):
        qv.Table("nope")
    tables.register("mort", BASE, ["age", "duration"], "q")
    with pytest.raises(ValueError, match=re.escape("has the keys ['age', 'duration'], not ['duration', 'age']")):
        qv.Table("mort", ["duration", "age"])


@pytest.mark.parametrize(
    ("frame", "keys", "storage", "expected"),
    [
        (BASE, ["age", "duration"], "auto", ("array", 30, {"age": (20, 29), "duration": (1, 3)})),
        (
            pl.DataFrame({"age": [40, 18, 65], "sex": ["M", "F", "M"], "q": [0.1, 0.2, 0.3]}),
            ["age", "sex"],
            "hash",
            ("hash", 3, {"age": (18, 65), "sex": 2}),
        ),
        (
            pl.DataFrame({"band": ["a", "b", "c"], "x": [0.5, 1.5, 2.5], "q": [1.0, 2.0, 3.0]}).with_columns(
                pl.col("band").cast(pl.Categorical)
            ),
            ["band", "x"],
            "hash",
            ("hash", 3, {"band": 3, "x": (0.5, 2.5)}),
        ),
    ],
    ids=["int-grid", "int-and-text", "categorical-and-float"],
)
def test_info_reports_rows_key_ranges_and_memory(registry, frame, keys, storage, expected):
    handle = tables.register("t", frame, keys, "q", storage=storage)
    about = tables.info("t")
    assert (about.storage, about.rows, about.key_ranges) == expected
    assert about.memory_bytes > 0
    assert handle.info() == about
    assert repr(handle) == f"Table('t', keys={tuple(keys)!r}, rows={expected[1]}, storage={expected[0]!r}, on_missing='raise')"


# ------------------------------------------------------------------ travel

def _travel_tables() -> dict[str, qv.Table]:
    """Tables that exercise what a copy must keep: text keys, NaN and null values, appends, both storages."""
    tables.reset()
    out = {
        "mort": tables.register("mort", BASE, ["age", "duration"], "q"),
        "lapse": tables.register(
            "lapse",
            pl.DataFrame({"band": ["lo", "hi", "mid"], "year": [1, 1, 2], "q": [0.1, None, float("nan")]}).with_columns(
                pl.col("band").cast(pl.Categorical)
            ),
            ["band", "year"],
            "q",
            storage="hash",
        ),
    }
    out["lapse"].append(pl.DataFrame({"band": ["lo"], "year": [2], "w": [1 / 3]}), "w")
    return out


TRAVEL_QUERIES = pl.DataFrame(
    {
        "age": [21, 29, 99],
        "duration": [3, 1, 1],
        "band": ["lo", "hi", "lo"],
        "year": [2, 1, 1],
        "ages": [[20, 21], [29], []],
    }
)


def _travel_lookups(handles: dict[str, qv.Table] | None = None) -> pl.DataFrame:
    mort = handles["mort"] if handles else "mort"
    lapse = handles["lapse"] if handles else "lapse"
    return TRAVEL_QUERIES.select(
        qv.lookup(mort, "age", "duration", on_missing="nan"),
        qv.lookup(mort, "ages", "duration", on_missing="nan").alias("by_year"),
        qv.lookup(lapse, pl.col("band"), "year", on_missing="nan"),
    )


def _bits(frame: pl.DataFrame) -> list:
    """Every value's bit pattern (NaN payloads included); nulls as None."""
    def bits(x):
        return None if x is None else int(np.float64(x).view(np.uint64))

    return [[bits(x) if not isinstance(x, list) else [bits(y) for y in x] for x in col.to_list()] for col in frame.iter_columns()]


def _restore_and_look_up(data: bytes) -> list:
    """Worker: restore a snapshot's bytes into a fresh process and look up by name."""
    assert tables.names() == []
    tables.restore(tables.TableSnapshot.from_bytes(data))
    return _bits(_travel_lookups())


def _look_up_pinned(handles: dict[str, qv.Table]) -> list:
    """Worker: other tables under the same names must not disturb unpickled handles."""
    tables.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    return [_bits(_travel_lookups(handles)), POLICIES.select(qv.lookup("mort", "age", "duration"))["mort"].to_list()]


def test_snapshot_and_pinned_handles_travel_to_spawned_workers(registry):
    handles = _travel_tables()
    expected = _bits(_travel_lookups())
    assert expected == _bits(_travel_lookups(handles))
    snap = tables.snapshot()
    assert snap.names == ["lapse", "mort"]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        from_snapshot = pool.apply(_restore_and_look_up, (snap.to_bytes(),))
        pinned, by_name = pool.apply(_look_up_pinned, (handles,))
    assert from_snapshot == expected
    assert pinned == expected
    assert by_name == [v * 2 for v in BASE_SCALAR]


def _run_built_elsewhere(expr: bytes) -> str:
    """Worker: a query whose expression was built in another process, handles and all."""
    try:
        POLICIES.select(pickle.loads(expr))
    except pl.exceptions.ComputeError as e:
        return str(e)
    return "ran"


def _built_on_the_driver(kind: str) -> pl.Expr:
    mort = qv.Table.register("mort", BASE, ["age", "duration"], "q", replace=True)
    if kind == "lookup":
        return mort("age", "duration")
    if kind == "select-and-ultimate lookup":
        select = pl.DataFrame({"issue_age": [21, 29], "duration": [1, 1], "rate": [0.1, 0.2]})
        ultimate = pl.DataFrame({"age": list(range(20, 40)), "rate": [0.3] * 20})
        su = qv.SelectUltimateTable.register("su", select, ultimate, replace=True)
        return su.lookup("age", "duration")
    proj = qv.Projection(n_periods=2)
    return proj.expr(q=proj.var("q", proj.lookup(mort, proj.col("age"), proj.col("duration"))))


@pytest.mark.parametrize("kind", ["lookup", "select-and-ultimate lookup", "projection"])
def test_an_expression_built_in_another_process_says_to_build_it_where_it_runs(registry, kind):
    # The pins of a handle live in the process that made them: a pickled expression (built on a
    # Spark driver, say) carries the version's number only, and its message must say so.
    expr = _built_on_the_driver(kind)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        message = pool.apply(_run_built_elsewhere, (pickle.dumps(expr),))
    assert "is no longer held in this process" in message
    assert "built in another process" in message and "inside the model" in message


@pytest.mark.parametrize("wire", ["bytes", "pickle"])
def test_snapshot_restore_in_process(registry, wire):
    handles = _travel_tables()
    expected = _bits(_travel_lookups())
    taken = tables.snapshot(["mort", "lapse"])
    if wire == "bytes":
        snap = tables.TableSnapshot.from_bytes(taken.to_bytes())
    else:  # for trusted use
        snap = pickle.loads(pickle.dumps(taken))
    # The snapshot is a copy: later changes to the names do not reach it.
    tables.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    with pytest.raises(RuntimeError, match=re.escape("table(s) ['lapse', 'mort'] already exist; pass replace=True")):
        tables.restore(snap)
    assert POLICIES.select(qv.lookup("mort", "age", "duration"))["mort"].to_list() == [v * 2 for v in BASE_SCALAR]

    restored = tables.restore(snap, replace=True)
    assert _bits(_travel_lookups()) == expected
    assert {name: (t.storage, t.rows) for name, t in restored.items()} == {
        name: (h.storage, h.rows) for name, h in handles.items()
    }
    tables.reset()
    tables.restore(tables.TableSnapshot.from_bytes(tables.TableSnapshot(()).to_bytes()))
    assert tables.names() == []


def test_snapshot_and_restore_errors(registry):
    tables.register("mort", BASE, ["age", "duration"], "q")
    with pytest.raises(KeyError, match=re.escape("no assumption table named 'lapse'; registered tables: ['mort']")):
        tables.snapshot(["mort", "lapse"])
    with pytest.raises(TypeError, match="must be a TableSnapshot .* got dict"):
        tables.restore({"mort": BASE})


SU_SELECT = pl.DataFrame({"issue_age": [40, 41], "duration": [1, 1], "rate": [0.1, 0.2]})
SU_ULTIMATE = pl.DataFrame({"age": [41, 42, 43], "rate": [0.4, 0.5, 0.6]})


def test_a_snapshot_copies_handles_and_names(registry):
    base = tables.register("mort", BASE, ["age", "duration"], "q")
    su = qv.SelectUltimateTable.register("su", SU_SELECT, SU_ULTIMATE, age_offset=0)
    tables.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    tables.register("lapse", pl.DataFrame({"year": [1], "w": [0.1]}), "year", "w")
    snap = tables.TableSnapshot.from_bytes(tables.snapshot([base, su, "lapse"]).to_bytes())
    assert (snap.names, snap.select_ultimate) == (["lapse", "mort", "su/select", "su/ultimate"], (("su", 1, 0),))
    tables.reset()
    restored = tables.restore(snap)
    # The handle's table travelled, not what its name held when the snapshot was taken.
    assert POLICIES.select(restored["mort"]("age", "duration"))["mort"].to_list() == BASE_SCALAR
    assert pl.DataFrame({"ia": [40], "d": [2]}).select(qv.SelectUltimateTable("su")("ia", "d")).item() == 0.5
    # A name and a handle holding different tables of one name cannot travel together.
    stressed = tables.register("mort", STRESSED, ["age", "duration"], "q", replace=True)
    with pytest.raises(ValueError, match="two different tables named 'mort'"):
        tables.snapshot([stressed, base])
