"""Large calls split over threads give what one thread gives, bit for bit, errors included."""

from __future__ import annotations

import datetime as dt
import io
import json
import logging
import os
import subprocess
import sys
from collections.abc import Callable

import polars as pl
import pytest
from polars.exceptions import ComputeError
from rollforward_helpers import inp, op, program, run
from tables_util import registry  # noqa: F401 - fixture

import quorvane as qv
from quorvane import _internal

ROWS = 2003  # several ranges on any thread count, the last one short
SPLIT = {"threads": 4, "min_work": 1}  # every call split, into 16 ranges
ONE = {"threads": 1, "min_work": 1 << 62}


def ipc(df: pl.DataFrame) -> bytes:
    """The frame's buffers as written: equal bytes are equal values, NaN payloads and nulls included."""
    sink = io.BytesIO()
    df.write_ipc(sink, compression="uncompressed")
    return sink.getvalue()


def outcome(query: Callable[[], pl.DataFrame]) -> bytes | str:
    try:
        return ipc(query())
    except ComputeError as e:
        return f"ComputeError: {e}"


def assert_split_matches_one_thread(parallel, query: Callable[[], pl.DataFrame]) -> bytes | str:
    parallel(**ONE)
    expected = outcome(query)
    parallel(**SPLIT)
    assert outcome(query) == expected
    return expected


def chunked(df: pl.DataFrame, cuts: int = 3) -> pl.DataFrame:
    """The frame in `cuts` chunks, as a concatenation leaves it."""
    step = -(-df.height // cuts)
    out = pl.concat([df.slice(i, step) for i in range(0, df.height, step)], rechunk=False)
    assert out.n_chunks() == cuts
    return out


def test_settings_round_trip(parallel) -> None:
    parallel(3, 1234)
    assert _internal._parallel() == (3, 1234)
    parallel(0, 0)  # zero keeps both
    assert _internal._parallel() == (3, 1234)


# ---- lookups: every value names its cell; keys past the table, null keys and NaN cells (all NaN) mixed in


def ages(n: int = ROWS) -> list[int | None]:
    return [None if i % 97 == 5 else 18 + i % 90 for i in range(n)]  # 90 misses past age 105


def policies() -> pl.DataFrame:
    return pl.DataFrame(
        {
            "age": ages(),
            "sex": [("F", "M", "X")[i % 3] for i in range(ROWS)],  # "X" is not in the table
            "months": [None if i % 89 == 3 else list(range(i % 14)) for i in range(ROWS)],
        }
    )


@pytest.mark.parametrize("storage", ["array", "hash"])
@pytest.mark.parametrize("multi_chunk", [False, True])
def test_lookups_split_like_one_thread(parallel, registry, storage, multi_chunk) -> None:  # noqa: F811
    cells = pl.DataFrame(
        {
            "age": [a for a in range(18, 106) for _ in "FM"],
            "sex": [s for _ in range(18, 106) for s in "FM"],
            "q": [float("nan") if a == 60 else a + (0.5 if s == "M" else 0.25) for a in range(18, 106) for s in "FM"],
        }
    )
    two = qv.Table.register("two", cells, ["age", "sex"], "q", storage=storage, on_missing="nan")
    by_month = qv.Table.register(
        "by_month",
        pl.DataFrame({"m": range(12), "v": [m / 7 for m in range(12)]}),
        "m",
        "v",
        storage=storage,
        on_missing="nan",
    )
    frame = policies()
    if multi_chunk:
        frame = chunked(frame)

    def query() -> pl.DataFrame:
        return frame.select(q=two("age", "sex"), v=by_month("months"))

    result = assert_split_matches_one_thread(parallel, query)
    assert isinstance(result, bytes)
    # The split run still reads the right cells: spot rows against the table by hand.
    got = query()
    assert got["q"][0] == 18.25 and got["q"][1] == 19.5 and got["q"][2] != got["q"][2]  # "X": NaN
    assert got["q"][5] != got["q"][5] and got["v"][13].to_list()[-1] != got["v"][13].to_list()[-1]  # month 12: NaN


# Polars evaluates the chunks of a multi-chunk frame apart, at once: which chunk's
# error surfaces first is its choice, so errors are compared on one chunk only.
@pytest.mark.parametrize(("on_missing", "multi_chunk"), [("nan", False), ("nan", True), ("raise", False)])
def test_integer_key_lookups_split_like_one_thread(parallel, registry, multi_chunk, on_missing) -> None:  # noqa: F811
    # Whole-number keys are read straight into cell positions: misses past
    # age 105, NaN cells at age 60 and a long run of rows on every range.
    cells = pl.DataFrame(
        {
            "age": [a for a in range(18, 106) for _ in range(1, 11)],
            "duration": [d for _ in range(18, 106) for d in range(1, 11)],
            "q": [float("nan") if a == 60 else a + d / 16 for a in range(18, 106) for d in range(1, 11)],
        }
    )
    table = qv.Table.register("ints", cells, ["age", "duration"], "q", on_missing=on_missing)
    frame = pl.DataFrame(
        {"age": [18 + (i * 7) % 95 for i in range(ROWS * 3)], "duration": [1 + i % 10 for i in range(ROWS * 3)]},
        schema={"age": pl.Int32, "duration": pl.Int64},
    )
    if multi_chunk:
        frame = chunked(frame)
    result = assert_split_matches_one_thread(parallel, lambda: frame.select(q=table("age", "duration")))
    assert isinstance(result, bytes) == (on_missing == "nan")


@pytest.mark.parametrize("durations_as_list", [False, True])
def test_select_ultimate_splits_like_one_thread(parallel, registry, durations_as_list) -> None:  # noqa: F811
    select = pl.DataFrame(
        {
            "issue_age": [a for a in range(30, 50) for _ in range(3)],
            "duration": [d for _ in range(30, 50) for d in (1, 2, 3)],
            "rate": [a + d / 100 for a in range(30, 50) for d in (1, 2, 3)],
        }
    )
    ultimate = pl.DataFrame({"age": range(30, 60), "rate": [1000.0 + a for a in range(30, 60)]})
    su = qv.SelectUltimateTable.register("su", select, ultimate)
    frame = chunked(
        pl.DataFrame(
            {
                "issue_age": [None if i % 101 == 7 else 30 + i % 25 for i in range(ROWS)],  # ages 50+ miss
                "duration": [1 + i % 6 for i in range(ROWS)],
                "durations": [None if i % 83 == 1 else [1 + (i + k) % 6 for k in range(i % 9)] for i in range(ROWS)],
            }
        )
    )
    column = "durations" if durations_as_list else "duration"
    assert isinstance(
        assert_split_matches_one_thread(
            parallel, lambda: frame.select(su.lookup("issue_age", column, on_missing="nan"))
        ),
        bytes,
    )


# ---- roll-forward: a failing row in a later range is the one reported


def rollforward_frame(failing_rows: tuple[int, ...]) -> pl.DataFrame:
    floor = [0.0] * ROWS
    for k, r in enumerate(failing_rows):
        floor[r] = 0.06 + k / 100  # above the cap: each failing row names itself by its floor
    return pl.DataFrame(
        {
            "init": [100.0 + i for i in range(ROWS)],
            "rate": [[0.001 * ((i + t) % 11) for t in range(1 + i % 37)] for i in range(ROWS)],
            "floor": floor,
            "cap": [0.05] * ROWS,
        }
    )


@pytest.mark.parametrize("failing_rows", [(), (1990,), (1500, 1990), (1990, 1500)])
def test_rollforward_splits_like_one_thread(parallel, failing_rows) -> None:
    kwargs = program(
        input_columns=["rate", "floor", "cap"],
        ops=[op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2))],
    )
    frame = chunked(rollforward_frame(failing_rows))
    result = assert_split_matches_one_thread(parallel, lambda: run(frame, ["init", "rate", "floor", "cap"], kwargs))
    if failing_rows:
        # The first failing row in row order, whatever range failed first.
        assert f"min = {0.06 + failing_rows.index(min(failing_rows)) / 100}, max = 0.05" in result
    else:
        assert isinstance(result, bytes)


# ---- accumulate


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("with_nulls", [False, True])
def test_accumulate_splits_like_one_thread(parallel, reverse, with_nulls) -> None:
    n = [i % 17 for i in range(ROWS)]  # runs of equal lengths take the four-row path, others not
    frame = pl.DataFrame(
        {
            "x": [None if with_nulls and i % 61 == 4 else 1.0 + i for i in range(ROWS)],
            "m": [[1.0 + 0.01 * ((i + k) % 5) for k in range(n[i])] for i in range(ROWS)],
            "a": [[float((i * k) % 7) for k in range(n[i])] for i in range(ROWS)],
        }
    )
    frame = chunked(frame)
    query = lambda: frame.select(qv.accumulate("x", "m", "a", reverse=reverse))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)


@pytest.mark.parametrize("with_nulls", [False, True])
def test_sum_by_period_splits_periods_like_one_thread(parallel, with_nulls) -> None:
    # Magnitudes far apart: any change in the order of additions changes the totals.
    def value(i: int, k: int) -> float | None:
        if with_nulls and (i + k) % 23 == 0:
            return None
        return (1e16 if (i * 7 + k) % 11 == 0 else 1.0) * (-1) ** (i % 3) + k / 8

    rows = [None if i % 97 == 13 else [value(i, k) for k in range(5 + i % 41)] for i in range(ROWS)]
    frame = chunked(pl.DataFrame({"cf": rows}, schema={"cf": pl.List(pl.Float64)}))
    query = lambda: frame.select(qv.sum_by_period("cf"))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)
    totals = [0.0] * 45
    for row in rows:
        for k, v in enumerate(row or []):
            totals[k] += v if v is not None else 0.0
    assert query()["cf"][0].to_list() == totals


# ---- when a call splits


def split_records(caplog, query: Callable[[], object]) -> list[str]:
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="quorvane_core_lib.support.row_split"):
        qv.refresh_logging()
        query()
    qv.refresh_logging()
    return [r.getMessage() for r in caplog.records if r.name == "quorvane_core_lib.support.row_split"]


def test_streaming_workers_and_small_calls_stay_on_one_thread(parallel, registry, caplog) -> None:  # noqa: F811
    table = qv.Table.register("t", pl.DataFrame({"a": range(100), "b": [0.5] * 100}), "a", "b")
    frame = pl.DataFrame({"a": [i % 100 for i in range(300_000)]})
    parallel(threads=2, min_work=1)
    eager = split_records(caplog, lambda: frame.select(table("a")))
    assert eager == ["300000 rows, work 300000: 8 ranges on 2 threads"]
    streamed = split_records(caplog, lambda: frame.lazy().select(table("a")).collect(engine="streaming"))
    assert streamed and all("on a streaming worker: not split" in m for m in streamed)
    parallel(threads=2, min_work=300_001)
    assert split_records(caplog, lambda: frame.select(table("a"))) == []


# ---- element-wise functions (pv, curve forwards) and irr


def test_pv_splits_like_one_thread(parallel) -> None:
    frame = chunked(
        pl.DataFrame(
            {
                "rate": [None if i % 53 == 9 else 0.001 * (i % 40) for i in range(ROWS)],
                "nper": [float(1 + i % 30) for i in range(ROWS)],
                "pmt": [[None if (i + k) % 29 == 0 else -10.0 * k for k in range(i % 11)] for i in range(ROWS)],
                "fv": [[100.0 + k for k in range(i % 11)] for i in range(ROWS)],
            }
        )
    )
    query = lambda: frame.select(plain=qv.pv("rate", "nper", -10.0), lists=qv.pv("rate", "nper", "pmt", fv="fv"))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)


@pytest.mark.parametrize("equal_times_at", [(), (1990,), (1500, 1990)])
def test_curve_forwards_split_like_one_thread(parallel, equal_times_at) -> None:
    curve = qv.Curve.linear([0.0, 5.0, 30.0], [0.01, 0.02, 0.03])
    start = [None if i % 47 == 6 else (i % 300) / 10 for i in range(ROWS)]
    end = [None if s is None else s + 0.5 - (i % 3 == 0) for i, s in enumerate(start)]  # some before 0: null
    for k, r in enumerate(equal_times_at):
        start[r] = end[r] = 1.0 + k  # each failing row names itself by its time
    frame = chunked(pl.DataFrame({"start": start, "end": end}))
    result = assert_split_matches_one_thread(parallel, lambda: frame.select(curve.forward("start", "end")))
    if equal_times_at:
        assert "start and end are both 1" in result and "both 2" not in result
    else:
        assert isinstance(result, bytes)


def cash_flows(i: int) -> list[float | None] | None:
    if i % 67 == 3:
        return None
    n = 2 + i % 9  # runs of rows of one length go through the four-lane path, the rest alone
    row: list[float | None] = [-100.0 - i % 13] + [8.0 + (i * k) % 5 for k in range(1, n)]
    if i % 59 == 8:
        row[1] = None
    if i % 61 == 10:
        row = [abs(x) for x in row]  # no sign change: null
    return row


def test_irr_splits_like_one_thread(parallel) -> None:
    frame = chunked(pl.DataFrame({"cf": [cash_flows(i) for i in range(ROWS)]}, schema={"cf": pl.List(pl.Float64)}))
    assert isinstance(assert_split_matches_one_thread(parallel, lambda: frame.select(qv.irr("cf"))), bytes)


@pytest.mark.parametrize("method", ["linear", "pchip", "smith_wilson"])
def test_curve_plain_times_split_like_one_thread(parallel, method) -> None:
    if method == "smith_wilson":
        curve = qv.Curve.smith_wilson_fit([1, 2, 5, 10], [0.02, 0.022, 0.025, 0.027], ufr=0.033, alpha=0.12)
    else:
        curve = getattr(qv.Curve, method)([0.5, 5.0, 10.0, 30.0], [0.01, 0.02, 0.024, 0.03])
    # A long ascending stretch (the ordered fast path, cut by the ranges), then
    # times in no order, before 0 (null discount factors), past the last point, and nulls.
    ascending = [i / 40 for i in range(1500)]
    scattered = [None if i % 37 == 3 else ((i * 7919) % 800) / 20 - 2 for i in range(ROWS * 2 - 1500)]
    frame = chunked(pl.DataFrame({"t": ascending + scattered}, schema={"t": pl.Float64}))
    query = lambda: frame.select(rate=curve.rate("t"), discount=curve.discount("t"))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)


@pytest.mark.parametrize("method", ["linear", "smith_wilson"])
def test_curve_lists_split_like_one_thread(parallel, method) -> None:
    if method == "linear":
        curve = qv.Curve.linear([0.5, 5.0, 30.0], [0.01, 0.02, 0.03])
    else:
        curve = qv.Curve.smith_wilson_fit([1, 2, 5, 10], [0.02, 0.022, 0.025, 0.027], ufr=0.033, alpha=0.12)
    times = [  # ascending rows, a descending one, times before 0 (null discount factors) and null times
        None
        if i % 43 == 2
        else [None if (i + k) % 31 == 0 else (k - 1 if i % 5 == 0 else (i % 7 - k) / 2) for k in range(i % 12)]
        for i in range(ROWS)
    ]
    frame = chunked(pl.DataFrame({"t": times}, schema={"t": pl.List(pl.Float64)}))
    query = lambda: frame.select(rate=curve.rate("t"), discount=curve.discount("t"))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        ({"POLARS_MAX_THREADS": "3"}, [3, 131072]),  # Polars' pool size, as Polars reads it
        ({"POLARS_MAX_THREADS": "1", "QUORVANE_PARALLEL_MIN_WORK": "500"}, [1, 500]),
        ({"QUORVANE_PARALLEL_MIN_WORK": "not a number"}, None),  # ignored: the default stays
    ],
)
def test_settings_follow_the_environment(env, expected) -> None:
    code = (
        "import json, polars, quorvane; print(json.dumps([quorvane._internal._parallel(), polars.thread_pool_size()]))"
    )
    environ = {k: v for k, v in os.environ.items() if k not in ("POLARS_MAX_THREADS", "QUORVANE_PARALLEL_MIN_WORK")}
    proc = subprocess.run(
        [sys.executable, "-c", code], env={**environ, **env}, capture_output=True, text=True, check=True
    )
    settings, polars_threads = json.loads(proc.stdout)
    assert settings[0] == polars_threads
    assert settings == (expected or [polars_threads, 131072])


@pytest.mark.parametrize("null_bound_at", [(), (1990,), (1500, 1990)])
def test_list_clip_splits_like_one_thread(parallel, null_bound_at) -> None:
    lower = [float(i % 5) - 2.0 for i in range(ROWS)]
    for r in null_bound_at:
        lower[r] = None
    frame = pl.DataFrame(
        {
            "x": [
                None if i % 73 == 4 else [None if (i + k) % 19 == 0 else float(k - 5) for k in range(i % 12)]
                for i in range(ROWS)
            ],
            "lo": lower,
            "hi": [[float((i + k) % 4) for k in range(i % 12)] for i in range(ROWS)],
        }
    )
    result = assert_split_matches_one_thread(parallel, lambda: frame.select(qv.list_clip("x", "lo", "hi")))
    if null_bound_at:
        assert f"lower bound at row {min(null_bound_at)} is null" in result
    else:
        assert isinstance(result, bytes)


@pytest.mark.parametrize("case", ["lists", "list base", "list exponent"])
def test_list_pow_splits_like_one_thread(parallel, case) -> None:
    lists = [
        None if i % 79 == 6 else [None if (i + k) % 23 == 0 else 1.0 + k / 10 for k in range(i % 10)]
        for i in range(ROWS)
    ]
    frame = chunked(
        pl.DataFrame(
            {
                "b": lists,
                "e": [[0.5 * ((i + k) % 5) for k in range(i % 10)] for i in range(ROWS)],
                "p": [1.0 + i % 3 for i in range(ROWS)],
            }
        )
    )
    base, exponent = {"lists": ("b", "e"), "list base": ("b", "p"), "list exponent": ("p", "b")}[case]
    result = assert_split_matches_one_thread(parallel, lambda: frame.select(qv.list_pow(base, exponent)))
    assert isinstance(result, bytes)


# ---- accumulate with nulls, list_conditional, yearfrac, npv / xnpv / xirr


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("mismatched_at", [(), (1995,), (1500, 1995)])
def test_accumulate_with_null_elements_splits_like_one_thread(parallel, reverse, mismatched_at) -> None:
    n = [i % 13 for i in range(ROWS)]
    adds = [[float((i + k) % 7) for k in range(n[i])] for i in range(ROWS)]
    for k, r in enumerate(mismatched_at):
        adds[r] = adds[r] + [0.0] * (1 + k)  # each failing row names itself by its add length
    frame = chunked(
        pl.DataFrame(
            {
                "x": [None if i % 71 == 2 else 1.0 + i for i in range(ROWS)],
                "m": [
                    None if i % 83 == 5 else [None if (i + k) % 17 == 0 else 1.0 + 0.01 * k for k in range(n[i])]
                    for i in range(ROWS)
                ],
                "a": adds,
            }
        )
    )
    query = lambda: frame.select(qv.accumulate("x", "m", "a", reverse=reverse))  # noqa: E731
    result = assert_split_matches_one_thread(parallel, query)
    if mismatched_at:
        first = min(mismatched_at)
        added = n[first] + 1 + mismatched_at.index(first)
        # (the row counts within its chunk)
        assert f"`multiply` has {n[first]} elements but `add` has {added}" in result
    else:
        assert isinstance(result, bytes)
        # A null element nulls its output; the rest of the row in the direction of travel is NaN.
        row = query().to_series()[17].to_list()  # m[17] = [None, 1.01, ...]
        assert row[0] is None
        assert all(v != v for v in row[1:]) if not reverse else row[3] == 18.0 * 1.03 + 6.0


def conditional_frame(null_right_at: tuple[int, ...]) -> pl.DataFrame:
    right = [float(i % 4) for i in range(ROWS)]
    for r in null_right_at:
        right[r] = None
    return pl.DataFrame(  # one chunk: the message names the row within its chunk
        {
            "left": [
                None if i % 59 == 1 else [None if (i + k) % 19 == 0 else float(k % 5) for k in range(i % 11)]
                for i in range(ROWS)
            ],
            "right": right,
            "rights": [[float((i + k) % 3) for k in range(i % 11)] for i in range(ROWS)],
            "then": [[10.0 + k for k in range(i % 11)] for i in range(ROWS)],
            "otherwise": [-float(i) for i in range(ROWS)],
            "otherwises": [[-float(k) for k in range(i % 11)] for i in range(ROWS)],
        }
    )


@pytest.mark.parametrize(
    ("right", "then", "otherwise"),
    [
        ("right", 1.0, 0.0),
        ("rights", "then", "otherwise"),
        ("right", "then", "otherwises"),
        ("rights", 1.0, "otherwises"),
        ("rights", 1.0, "otherwise"),  # scalars read after the row's checks
        ("right", "then", 0.0),
    ],
)
@pytest.mark.parametrize("null_right_at", [(), (1990,), (1500, 1990)])
def test_list_conditional_splits_like_one_thread(parallel, right, then, otherwise, null_right_at) -> None:
    frame = conditional_frame(null_right_at)
    query = lambda: frame.select(qv.list_conditional("left", "gte", right, then, otherwise))  # noqa: E731
    result = assert_split_matches_one_thread(parallel, query)
    if null_right_at and right == "right":
        assert f"right at row {min(null_right_at)} is null" in result
    else:
        assert isinstance(result, bytes)


def dates(i: int, k: int = 0) -> dt.date:
    return dt.date(2000, 1, 1) + dt.timedelta(days=37 * i + 91 * k)


@pytest.mark.parametrize("basis", [0, 1, 3])
@pytest.mark.parametrize("layout", ["dates", "dates with nulls", "list and date", "date and list", "two lists"])
def test_yearfrac_splits_like_one_thread(parallel, basis, layout) -> None:
    nulls = layout != "dates"
    frame = chunked(
        pl.DataFrame(
            {
                "start": [None if nulls and i % 67 == 3 else dates(i) for i in range(ROWS)],
                "end": [dates(ROWS - i) for i in range(ROWS)],  # before start in the later rows
                "ends": [
                    None if i % 61 == 4 else [None if (i + k) % 23 == 0 else dates(i, k) for k in range(i % 9)]
                    for i in range(ROWS)
                ],
                "starts": [[dates(i, -k) for k in range(i % 9)] for i in range(ROWS)],
            }
        )
    )
    start, end = {
        "dates": ("start", "end"),
        "dates with nulls": ("start", "end"),
        "list and date": ("ends", "start"),
        "date and list": ("start", "ends"),
        "two lists": ("starts", "ends"),
    }[layout]
    query = lambda: frame.select(qv.yearfrac(start, end, basis=basis))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)
    if layout == "dates" and basis == 3:
        assert query().to_series()[0] == 2003 * 37 / 365  # actual days over 365


@pytest.mark.parametrize("function", ["npv", "xnpv", "xirr", "xirr with guesses"])
def test_npv_xnpv_xirr_split_like_one_thread(parallel, function) -> None:
    flows = [cash_flows(i) for i in range(ROWS)]
    frame = chunked(
        pl.DataFrame(
            {
                "cf": flows,
                "dates": [
                    None
                    if i % 73 == 6
                    else [None if i % 79 == 9 and k == 1 else dates(i, k) for k in range(len(cf) if cf else 3)]
                    for i, cf in enumerate(flows)
                ],
                "rate": [None if i % 53 == 7 else 0.001 * (i % 40) for i in range(ROWS)],
                "guess": [None if i % 47 == 1 else -0.5 + (i % 10) / 10 for i in range(ROWS)],
            },
            schema={"cf": pl.List(pl.Float64), "dates": pl.List(pl.Date), "rate": pl.Float64, "guess": pl.Float64},
        )
    )
    expr = {
        "npv": lambda: qv.npv("rate", "cf"),
        "xnpv": lambda: qv.xnpv("rate", "cf", "dates"),
        "xirr": lambda: qv.xirr("cf", "dates"),
        "xirr with guesses": lambda: qv.xirr("cf", "dates", guess="guess"),
    }[function]
    assert isinstance(assert_split_matches_one_thread(parallel, lambda: frame.select(expr())), bytes)


def test_npv_of_one_broadcast_row_splits_like_one_thread(parallel) -> None:
    rates = pl.DataFrame({"rate": [0.001 * (i % 40) for i in range(ROWS)]})
    query = lambda: rates.select(qv.npv("rate", pl.lit([-100.0, 30.0, 40.0, 50.0])))  # noqa: E731
    assert isinstance(assert_split_matches_one_thread(parallel, query), bytes)
    assert query().to_series()[0] == pytest.approx(20.0)  # rate 0: the flows' sum


@pytest.mark.parametrize("right", ["right", "rights"])
@pytest.mark.parametrize("short_then_at", [(), (1990,), (1500, 1990)])
def test_list_conditional_texts_split_like_one_thread(parallel, right, short_then_at) -> None:
    frame = conditional_frame(()).with_columns(
        labels=pl.Series([[f"r{i}k{k}" for k in range(i % 11 - (i in short_then_at))] for i in range(ROWS)]),
        other=pl.Series([None if i % 37 == 2 else f"o{i}" for i in range(ROWS)], dtype=pl.Categorical),
        right=pl.Series([None if i % 41 == 3 else float(i % 4) for i in range(ROWS)]),  # a null right: null row
    )
    query = lambda: frame.select(qv.list_conditional("left", "lt", right, "labels", "other"))  # noqa: E731
    result = assert_split_matches_one_thread(parallel, query)
    if short_then_at:
        r = min(short_then_at)
        assert f"row {r}: `left` has {r % 11} elements but `then` has {r % 11 - 1}" in result
    else:
        assert isinstance(result, bytes)
        # Row 2: left [0, 1] against right 2, or against rights [2, 0] (otherwise null there).
        assert query().to_series()[2].to_list() == {"right": ["r2k0", "r2k1"], "rights": ["r2k0", None]}[right]
