"""Every function checks its operands' types when the call starts, and holds List
operands to one length rule, in the same words everywhere.

Before, a wrong type gave nulls (irr on a plain column, on Lists of structs),
a guess (text parsed as numbers), a panic (list_pow on Lists of Lists) or a
message about something else ("multiply values not contiguous"); and Lists of
unequal length were cut to the shorter by some functions and refused, each in
its own words, by others.
"""

from __future__ import annotations

import datetime as dt
import re
from collections.abc import Callable

import polars as pl
import pytest
from helpers import run_query
from polars.exceptions import ComputeError

import quorvane as qv
from quorvane._plugin import PLUGIN_PATH

D = dt.date
CURVE = qv.Curve.linear([1.0, 10.0], [0.02, 0.03])

FRAME = pl.DataFrame(
    {
        "cf": [[-100.0, 60.0, 60.0]],
        "x": [0.05],
        "s": ["0.05"],
        "ls": [["-100", "60", "60"]],
        "lst": [[{"v": 1.0}]],
        "ll": [[[1.0]]],
        "d": [D(2024, 1, 1)],
        "ld": [[D(2024, 1, 1), D(2025, 1, 1), D(2026, 1, 1)]],
    }
)


def rollforward(column: str) -> pl.Expr:
    return qv.Rollforward(states=["av"]).add("av", column, label="in").expr(initial={"av": 0.0}, n_periods=1)


# (call, message the call fails with): every function, every kind of operand.
WRONG_TYPES: dict[str, tuple[Callable[[], pl.Expr], str]] = {
    # irr gave a column of nulls for these, or parsed the text (-0.4)
    "irr plain": (lambda: qv.irr("x"), "irr: `cashflows` is Float64, but it takes a List of numbers"),
    "irr text": (lambda: qv.irr("ls"), "irr: `cashflows` is List(String), but it takes a List of numbers"),
    "irr structs": (lambda: qv.irr("lst"), "irr: `cashflows` is List(Struct({'v': Float64}))"),
    "irr lists": (lambda: qv.irr("ll"), "irr: `cashflows` is List(List(Float64))"),
    "irr guess": (lambda: qv.irr("cf", guess="s"), "irr: `guess` is String, but it takes numbers"),
    # pv read "0.05" as 0.05, and other text as null, where npv raised
    "pv": (lambda: qv.pv("s", 10, 100), "pv: `rate` is String, but it takes numbers"),
    "pv fv": (lambda: qv.pv(0.05, 10, 100, fv="d"), "pv: `fv` is Date"),
    "npv": (lambda: qv.npv("s", "cf"), "npv: `rate` is String"),
    "xnpv": (lambda: qv.xnpv(0.05, "cf", "ls"), "xnpv: `dates` is List(String), but it takes a List of dates"),
    "xirr": (lambda: qv.xirr("ls", "ld"), "xirr: `values` is List(String)"),
    "yearfrac": (lambda: qv.yearfrac("s", "d"), "yearfrac: `start` is String, but it takes dates"),
    # accumulate said "multiply values not contiguous"
    "accumulate": (lambda: qv.accumulate(1.0, "ls", "cf"), "accumulate: `multiply` is List(String)"),
    "accumulate reverse": (
        lambda: qv.accumulate("s", "cf", "cf", reverse=True),
        "accumulate(reverse=True): `initial` is String",
    ),
    "fill_series": (lambda: qv.fill_series("x", 0, 1), "fill_series: `counts` is Float64, but it takes integers"),
    "list_conditional": (
        lambda: qv.list_conditional("ls", "gt", 0, 1, 0),
        "list_conditional: `left` is List(String)",
    ),
    # list_pow panicked ("the plugin panicked, the message is suppressed")
    "list_pow": (lambda: qv.list_pow("ll", 2), "list_pow: `base` is List(List(Float64))"),
    "list_clip": (lambda: qv.list_clip("cf", 0, "s"), "list_clip: `upper` is String"),
    "curve_eval": (lambda: qv.curve_eval("ls", CURVE), "curve_eval: `times` is List(String)"),
    "Curve.discount": (lambda: CURVE.discount("d"), "Curve.discount: `times` is Date"),
    "Curve.forward": (lambda: CURVE.forward(1.0, "s"), "Curve.forward: `end` is String"),
    "sum_by_period": (lambda: qv.sum_by_period("ls"), "sum_by_period: `values` is List(String)"),
    "rollforward": (lambda: rollforward("ls"), "rollforward: `ls` is List(String), but it takes numbers"),
}


@pytest.mark.parametrize("case", list(WRONG_TYPES))
def test_wrong_types_name_function_operand_and_type(select, case: str) -> None:
    call, message = WRONG_TYPES[case]
    with pytest.raises(ComputeError, match=re.escape(message)) as err:
        select(FRAME, call())
    # Our own text names no file and no export (Polars may add the expression after it).
    own = str(err.value).split("\n\nThis error occurred")[0]
    assert PLUGIN_PATH.name not in own and "_polars_plugin" not in own


@pytest.mark.parametrize("case", list(WRONG_TYPES))
def test_a_lazy_query_fails_when_it_is_planned(case: str) -> None:
    call, message = WRONG_TYPES[case]
    with pytest.raises(ComputeError, match=re.escape(message)):
        FRAME.lazy().select(call()).collect_schema()


@pytest.mark.parametrize(
    ("column", "hint"),
    [
        ("s", "text is not read as numbers: convert it first, e.g. with `.cast(pl.Float64)`"),
        ("ls", "text is not read as numbers: convert it first, e.g. with `.cast(pl.List(pl.Float64))`"),
        ("x", None),
    ],
)
def test_the_message_says_what_to_do(column: str, hint: str | None) -> None:
    with pytest.raises(ComputeError) as err:
        FRAME.select(qv.list_pow(column, "ld"))
    text = str(err.value)
    assert "but it takes numbers (integer, float, Decimal or Boolean), or a List of them per row" in text
    if hint:
        assert hint in text


# Numbers widen: integers, Decimal and Boolean give what the same values as Float64 give.
WIDENING = {
    "pv": (lambda c: qv.pv(c, 10, 100), [0.0, 1.0]),
    "irr guess": (lambda c: qv.irr(pl.lit([-100.0, 60.0, 60.0]), guess=c), [0.0, 1.0]),
    "list_pow": (lambda c: qv.list_pow(pl.concat_list(c, c), 2), [0.0, 1.0]),
    "curve_eval": (lambda c: qv.curve_eval(c, CURVE), [0.0, 1.0]),
    "sum_by_period": (lambda c: qv.sum_by_period(pl.concat_list(c)), [0.0, 1.0]),
    "accumulate": (lambda c: qv.accumulate(c, pl.concat_list(c), pl.concat_list(c)), [0.0, 1.0]),
}


@pytest.mark.parametrize("dtype", [pl.Boolean, pl.Int8, pl.UInt64, pl.Float32, pl.Decimal(10, 2)], ids=str)
@pytest.mark.parametrize("case", list(WIDENING))
def test_numbers_of_every_type_widen(select, case: str, dtype: pl.DataType) -> None:
    call, values = WIDENING[case]
    df = pl.DataFrame({"v": values}).with_columns(w=pl.col("v").cast(dtype))
    want = select(df, call("v").alias("out"))
    got = select(df, call("w").alias("out"))
    assert got.equals(want), (got, want)


@pytest.mark.parametrize(
    ("call", "want"),
    [
        (lambda: qv.pv("n", 10, 100), [None]),
        (lambda: qv.irr("n"), [None]),
        (lambda: qv.list_pow("n", 2), [None]),
        (lambda: qv.yearfrac("n", D(2024, 1, 1)), [None]),
        (lambda: qv.fill_series("n", 0, 1), [[None]]),
        (lambda: qv.curve_eval("n", CURVE), [None]),
    ],
)
def test_a_column_of_nothing_but_nulls_fits_every_operand(select, call, want) -> None:
    assert select(pl.DataFrame({"n": [None]}), call()).to_series().to_list() == want


# ---------------------------------------------------------------- one length rule

RULE = "{function}: row 1: `{a}` has 2 elements but `{b}` has 3; give lists of equal length per row"
# Row 0 pairs up; row 1 does not.
TWO, THREE = [[1.0, 0.5], [0.5, 0.25]], [[2.0, 0.75], [0.5, 0.25, 0.125]]
DATES2 = [[D(2024, 1, 1), D(2025, 1, 1)]] * 2
DATES3 = [[D(2024, 1, 1), D(2025, 1, 1)], [D(2024, 1, 1), D(2025, 1, 1), D(2026, 1, 1)]]


def rollforward_lists() -> pl.Expr:
    rf = qv.Rollforward(states=["av"]).add("av", "a", label="a").add("av", "b", label="b")
    return rf.expr(initial={"av": 0.0}, n_periods=2)


# (call, a, b, function name as the message gives it); a holds 2 elements in row 1, b 3.
UNEQUAL = {
    # pv and Curve.forward cut the longer list to the shorter
    "pv": (lambda: qv.pv("a", 10, "b"), "rate", "pmt", "pv"),
    "Curve.forward": (lambda: CURVE.forward("a", "b"), "start", "end", "Curve.forward"),
    "list_pow": (lambda: qv.list_pow("a", "b"), "base", "exponent", "list_pow"),
    "list_clip": (lambda: qv.list_clip("a", "b", 1.0), "values", "lower", "list_clip"),
    "list_conditional": (lambda: qv.list_conditional("a", "gt", 0.5, "b", 0.0), "left", "then", "list_conditional"),
    "accumulate": (lambda: qv.accumulate(1.0, "a", "b"), "multiply", "add", "accumulate"),
    "accumulate reverse": (
        lambda: qv.accumulate(1.0, "a", "b", reverse=True),
        "multiply",
        "add",
        "accumulate(reverse=True)",
    ),
    "yearfrac": (lambda: qv.yearfrac("da", "db"), "start", "end", "yearfrac"),
    # xnpv and xirr gave null
    "xnpv": (lambda: qv.xnpv(0.05, "a", "db"), "values", "dates", "xnpv"),
    "xirr": (lambda: qv.xirr("a", "db"), "values", "dates", "xirr"),
    "rollforward": (rollforward_lists, "a", "b", "rollforward"),
}
LISTS = pl.DataFrame({"a": TWO, "b": THREE, "da": DATES2, "db": DATES3})


@pytest.mark.parametrize("case", list(UNEQUAL))
def test_lists_of_unequal_length_fail_in_one_wording(engine: str, case: str) -> None:
    call, a, b, function = UNEQUAL[case]
    message = RULE.format(function=function, a=a, b=b)
    if engine == "streaming":  # a row counts within the slice the engine hands over
        message = message.split(": row 1: ", 1)[1]
    with pytest.raises(ComputeError, match=re.escape(message)):
        run_query(LISTS, call(), engine=engine)


@pytest.mark.parametrize(
    ("call", "want"),
    [
        (lambda: qv.pv("a", 10, "b"), [None]),
        (lambda: qv.list_pow("a", "b"), [[]]),
        (lambda: qv.yearfrac("da", "db"), [None]),
        (lambda: qv.xirr("a", "db"), [None]),
    ],
)
def test_a_null_row_is_left_to_the_null_rule(select, call, want) -> None:
    # A null list has no length to compare: the function's null rule decides the row.
    df = pl.DataFrame({"a": [None], "b": [THREE[1]], "da": [None], "db": [DATES3[1]]}, schema=LISTS.schema)
    assert select(df, call()).to_series().to_list() == want
