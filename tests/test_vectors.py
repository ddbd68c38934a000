"""The vectors layer (List result builders, Float64 operand readers) against Polars' own series."""

from __future__ import annotations

import ctypes

import polars as pl
import pytest
from native_build import native_target
from polars.testing import assert_series_equal

LIST_F64 = pl.List(pl.Float64)


class ProbeError(Exception):
    """The probe's error text; `fatal` for a broken invariant, not a user error."""

    def __init__(self, text: str, fatal: bool) -> None:
        super().__init__(text)
        self.fatal = fatal


@pytest.fixture(scope="module")
def probe():
    lib = ctypes.CDLL(str(native_target("vectors_probe", "vectors_probe.so")))
    lib.vectors_probe.restype = ctypes.c_int
    lib.vectors_probe.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
    ]

    def run(series: pl.Series, op: str, a: int = 0) -> pl.Series:
        rec = (ctypes.c_uint8 * 40)()
        series._s._export(ctypes.addressof(rec))
        out = (ctypes.c_uint8 * 40)()
        err = ctypes.create_string_buffer(8192)
        rc = lib.vectors_probe(ctypes.addressof(rec), op.encode(), a, ctypes.addressof(out), err, 8192)
        if rc != 0:
            raise ProbeError(err.value.decode(), fatal=rc == 2)
        return pl.Series._import(ctypes.addressof(out))

    return run


def layouts(s: pl.Series) -> list[pl.Series]:
    """One chunk, two chunks, and a slice of a longer series (non-zero offsets)."""
    half = len(s) // 2
    chunked = pl.concat([s[:half], s[half:]], rechunk=False)
    padded = pl.concat([s[:2], s, s[:3]], rechunk=True).slice(2, len(s))
    return [s, chunked, padded]


LISTS = [
    pl.Series("f64", [[1.5, None, -2.0], None, [], [4.0], [None]], dtype=LIST_F64),
    pl.Series("i32", [[1, 2], None, [3, None, 5], [], [6]], dtype=pl.List(pl.Int32)),
    pl.Series("text", [["1.5", "x"], None, ["-3"], []], dtype=pl.List(pl.String)),
    pl.Series("null_rows", [None, None, None], dtype=LIST_F64),
]


@pytest.mark.parametrize("series", LISTS, ids=lambda s: s.name)
@pytest.mark.parametrize("op", ["rows_own", "lengths_first"])
def test_both_builders_copy_lists_as_polars_casts_them(probe, series: pl.Series, op: str) -> None:
    want = series.cast(LIST_F64, strict=False)
    for s in layouts(series):
        assert_series_equal(probe(s, op, a=len(s)), want)


@pytest.mark.parametrize(
    ("series", "op", "rows", "want"),
    [
        # A List column of one row: every row under Broadcast, only its own row under Own.
        (pl.Series("x", [[1.0, None]]), "rows_broadcast", 3, [[1.0, None]] * 3),
        (pl.Series("x", [[1.0, None]]), "rows_own", 1, [[1.0, None]]),
        (pl.Series("x", [None], dtype=LIST_F64), "rows_broadcast", 2, [None, None]),
        # Longer List columns are read row by row either way.
        (pl.Series("x", [[1.0], [2.0, 3.0]]), "rows_broadcast", 2, [[1.0], [2.0, 3.0]]),
        # Plain columns: a row of one per value, a one-row column for every row, nulls kept.
        (pl.Series("x", [5]), "rows_own", 3, [[5.0]] * 3),
        (pl.Series("x", [1.0, None, 3.0]), "rows_own", 3, [[1.0], [None], [3.0]]),
        (pl.Series("x", [True, False]), "rows_broadcast", 2, [[1.0], [0.0]]),
        (pl.Series("x", [1.0, 2.0]), "rows_own", 0, []),
    ],
)
def test_one_row_rule(probe, series: pl.Series, op: str, rows: int, want: list) -> None:
    assert_series_equal(probe(series, op, a=rows), pl.Series("x", want, dtype=LIST_F64))


@pytest.mark.parametrize(
    ("series", "op", "rows"),
    [
        (pl.Series("x", [[1.0]]), "rows_own", 2),
        (pl.Series("x", [[1.0], [2.0]]), "rows_broadcast", 3),
        (pl.Series("x", [1.0, 2.0]), "rows_own", 3),
        (pl.Series("x", [], dtype=pl.Float64), "rows_broadcast", 1),
    ],
)
def test_a_row_past_the_end_is_fatal(probe, series: pl.Series, op: str, rows: int) -> None:
    with pytest.raises(ProbeError) as e:
        probe(series, op, a=rows)
    assert e.value.fatal


def test_a_failed_list_cast_is_raised_by_the_first_row_read(probe) -> None:
    nested = pl.Series("x", [[[1.0]], [[2.0]]], dtype=pl.List(pl.List(pl.Float64)))
    with pytest.raises(ProbeError) as eager:
        probe(nested, "cast_lists")
    assert not eager.value.fatal
    # No row read, no error.
    assert_series_equal(probe(nested, "rows_own", a=0), pl.Series("x", [], dtype=LIST_F64))
    with pytest.raises(ProbeError) as lazy:
        probe(nested, "rows_own", a=1)
    assert (str(lazy.value), lazy.value.fatal) == (str(eager.value), False)
    with pytest.raises(ProbeError) as fatal:
        probe(nested, "rows_own_fatal_cast", a=1)
    assert (str(fatal.value), fatal.value.fatal) == (f"cast of a list row to Float64 failed: {eager.value}", True)


@pytest.mark.parametrize(
    ("offsets", "want"),
    [
        ([0, 2, 2, 5], [[0.0, 1.0], [], [2.0, 3.0, 4.0]]),
        ([1, 3], [[1.0, 2.0]]),
        ([0], []),
    ],
)
def test_given_offsets_are_taken_as_they_are(probe, offsets: list[int], want: list) -> None:
    got = probe(pl.Series("x", offsets, dtype=pl.Int64), "offsets")
    assert_series_equal(got, pl.Series("x", want, dtype=LIST_F64))


@pytest.mark.parametrize(
    ("offsets", "problem"),
    [
        ([], "offsets must have at least one entry"),
        ([-1, 2], "the first offset must not be negative"),
        ([0, 3, 2, 4], "offsets decrease at position 2"),
    ],
)
def test_malformed_offsets_are_a_compute_error(probe, offsets: list[int], problem: str) -> None:
    with pytest.raises(ProbeError) as e:
        probe(pl.Series("x", offsets, dtype=pl.Int64), "offsets")
    assert not e.value.fatal
    assert str(e.value).endswith(f"invalid offsets: {problem}")


@pytest.mark.parametrize(
    ("length", "rows", "ok"),
    [(1, 5, True), (5, 5, True), (6, 5, True), (0, 0, True), (3, 5, False), (0, 1, False)],
)
def test_plain_operand_supplies_rows(probe, length: int, rows: int, ok: bool) -> None:
    s = pl.Series("x", [1.0] * length)
    if ok:
        assert_series_equal(probe(s, "require_rows", a=rows), s)
        return
    with pytest.raises(ProbeError) as e:
        probe(s, "require_rows", a=rows)
    assert (str(e.value), e.value.fatal) == (f"probe: a column of {length} rows cannot supply {rows} rows", True)


LIST_IN = pl.Series("x", [[1.0, None], None, []], dtype=LIST_F64)
PLAIN_IN = pl.Series("x", [1.0, None, 3.0])


@pytest.mark.parametrize(
    ("series", "op", "c", "want"),
    [
        # x + x + c with two List inputs: a null c nulls the elements, or the row, as the rule says.
        (LIST_IN, "sum_element", -1, pl.Series("x", [[None, None], None, []], dtype=LIST_F64)),
        (LIST_IN, "sum_row_beside_two", -1, pl.Series("x", [None, None, None], dtype=LIST_F64)),
        (LIST_IN, "sum_element", 1, pl.Series("x", [[3.0, None], None, []], dtype=LIST_F64)),
        (LIST_IN, "sum_row_beside_two", 1, pl.Series("x", [[3.0, None], None, []], dtype=LIST_F64)),
        # Plain inputs only: Float64, null where any input is null.
        (PLAIN_IN, "sum_element", 2, pl.Series("plain", [4.0, None, 8.0])),
        (PLAIN_IN, "sum_element", -1, pl.Series("plain", [None, None, None], dtype=pl.Float64)),
    ],
)
def test_elementwise_plain_null_rule(probe, series: pl.Series, op: str, c: int, want: pl.Series) -> None:
    for s in layouts(series):
        assert_series_equal(probe(s, op, a=c), want)


@pytest.mark.parametrize(
    ("series", "want"),
    [
        # x + x + 1, null where the operator gives no result (x < 0), beside the input's own nulls.
        (pl.Series("x", [[1.0, -2.0, None], None, []], dtype=LIST_F64), pl.Series("x", [[3.0, None, None], None, []])),
        (pl.Series("x", [1.0, -2.0, None, 3.0]), pl.Series("plain", [3.0, None, None, 7.0])),
        (pl.Series("x", [-1.0, 2.0, 0.0, -0.5]), pl.Series("plain", [None, 5.0, 1.0, None])),  # no input nulls
    ],
)
def test_elementwise_operator_without_a_result_gives_null(probe, series: pl.Series, want: pl.Series) -> None:
    for s in layouts(series):
        assert_series_equal(probe(s, "sum_or_null", a=1), want)
