"""An empty column gives an empty result, also beside one-row operands, in every function.

Every operand of each function is taken, in turn and in every combination,
either from an empty frame (zero rows) or as a one-row literal; whatever the
mix, as long as one operand has no rows the result has none, of the declared
type. (Table lookups have their own cases beside the tables.) The helpers may
spread a one-row operand before the plugin sees it, so the plugin functions
are also called bare, with a one-row list beside an empty plain column.
"""

from __future__ import annotations

import datetime as dt
import itertools
from collections.abc import Callable
from typing import Any, NamedTuple

import polars as pl
import pytest

import quorvane as qv
from quorvane._plugin import call_plugin


def one(value: Any) -> pl.Expr:
    """A one-row literal, lists included."""
    return pl.lit(pl.Series([value]))


class Operand(NamedTuple):
    column: str
    values: list[Any]  # the frame's column before it is emptied (gives the dtype)
    literal: pl.Expr | None  # the one-row stand-in; None: only ever a column


class Case(NamedTuple):
    build: Callable[..., pl.Expr]
    operands: list[Operand]
    dtype: pl.DataType


CURVE = qv.Curve.linear([1, 10], [0.02, 0.038])
ROLL = qv.Rollforward(states=["av"]).add("av", "p")
D0, D1 = dt.date(2020, 1, 1), dt.date(2021, 1, 1)
LIST_F64 = pl.List(pl.Float64)

CASES: dict[str, Case] = {
    "irr": Case(
        lambda cf, guess: qv.irr(cf, guess=guess),
        [Operand("cf", [[-100.0, 110.0]], one([-100.0, 110.0])), Operand("guess", [0.1], pl.lit(0.05))],
        pl.Float64,
    ),
    "irr-no-guess": Case(qv.irr, [Operand("cf", [[-100.0, 110.0]], None)], pl.Float64),
    "pv": Case(
        qv.pv,
        [Operand("rate", [0.05], pl.lit(0.05)), Operand("nper", [10], pl.lit(10)), Operand("pmt", [100.0], pl.lit(1.0))],
        pl.Float64,
    ),
    "pv-lists": Case(
        qv.pv,
        [
            Operand("rate", [[0.05, 0.04]], one([0.05, 0.04])),
            Operand("nper", [10.0], pl.lit(10.0)),
            Operand("pmt", [[100.0, 1.0]], one([100.0, 1.0])),
        ],
        LIST_F64,
    ),
    "yearfrac": Case(
        qv.yearfrac, [Operand("start", [D0], pl.lit(D0)), Operand("end", [D1], pl.lit(D1))], pl.Float64
    ),
    "yearfrac-end-list": Case(
        qv.yearfrac, [Operand("start", [D0], pl.lit(D0)), Operand("end", [[D1]], one([D1]))], LIST_F64
    ),
    "yearfrac-start-list": Case(
        qv.yearfrac, [Operand("start", [[D0]], one([D0])), Operand("end", [D1], pl.lit(D1))], LIST_F64
    ),
    "accumulate": Case(
        qv.accumulate,
        [
            Operand("initial", [1.0], pl.lit(1.0)),
            Operand("multiply", [[1.1, 1.2]], one([1.1, 1.2])),
            Operand("add", [[1.0, 2.0]], one([1.0, 2.0])),
        ],
        LIST_F64,
    ),
    "accumulate-reverse": Case(
        lambda initial, multiply, add: qv.accumulate(initial, multiply, add, reverse=True),
        [
            Operand("initial", [1.0], pl.lit(1.0)),
            Operand("multiply", [[1.1, 1.2]], one([1.1, 1.2])),
            Operand("add", [[1.0, 2.0]], one([1.0, 2.0])),
        ],
        LIST_F64,
    ),
    "fill_series": Case(lambda n: qv.fill_series(n, 1, 1), [Operand("n", [3], None)], pl.List(pl.Int64)),
    "list_conditional": Case(
        lambda left, right, then, otherwise: qv.list_conditional(left, "gt", right, then, otherwise),
        [
            Operand("left", [[1.0, 2.0]], one([1.0, 2.0])),
            Operand("right", [1.5], pl.lit(1.5)),
            Operand("then", [[1.0, 1.0]], one([1.0, 1.0])),
            Operand("otherwise", [0.0], pl.lit(0.0)),
        ],
        LIST_F64,
    ),
    "list_conditional-lists": Case(
        lambda left, right, then, otherwise: qv.list_conditional(left, "gt", right, then, otherwise),
        [
            Operand("left", [[1.0, 2.0]], one([1.0, 2.0])),
            Operand("right", [[1.5, 1.5]], one([1.5, 1.5])),
            Operand("then", [1.0], pl.lit(1.0)),
            Operand("otherwise", [[0.0, 0.0]], one([0.0, 0.0])),
        ],
        LIST_F64,
    ),
    "list_conditional-text": Case(
        lambda left, right, then, otherwise: qv.list_conditional(left, "gt", right, then, otherwise),
        [
            Operand("left", [[1.0, 2.0]], one([1.0, 2.0])),
            Operand("right", [1.5], pl.lit(1.5)),
            Operand("then", ["a"], pl.lit("a")),
            Operand("otherwise", [["x", "y"]], one(["x", "y"])),
        ],
        pl.List(pl.String),
    ),
    "list_pow": Case(
        qv.list_pow, [Operand("base", [[1.0, 2.0]], one([1.0, 2.0])), Operand("exp", [2.0], pl.lit(2.0))], LIST_F64
    ),
    "list_pow-lists": Case(
        qv.list_pow,
        [Operand("base", [[1.0, 2.0]], one([1.0, 2.0])), Operand("exp", [[2.0, 3.0]], one([2.0, 3.0]))],
        LIST_F64,
    ),
    "list_pow-plain": Case(
        qv.list_pow, [Operand("base", [2.0], pl.lit(2.0)), Operand("exp", [2.0], pl.lit(2.0))], pl.Float64
    ),
    "list_clip": Case(
        qv.list_clip,
        [
            Operand("values", [[1.0, 2.0]], one([1.0, 2.0])),
            Operand("lower", [0.0], pl.lit(0.0)),
            Operand("upper", [[1.5, 1.5]], one([1.5, 1.5])),
        ],
        LIST_F64,
    ),
    "curve_eval": Case(lambda t: qv.curve_eval(t, CURVE), [Operand("t", [1.0], None)], pl.Float64),
    "curve_eval-list": Case(lambda t: qv.curve_eval(t, CURVE), [Operand("t", [[1.0, 2.0]], None)], LIST_F64),
    "rollforward": Case(
        lambda initial, p: ROLL.expr(initial={"av": initial}, n_periods=2),
        [Operand("initial", [1.0], pl.lit(1.0)), Operand("p", [[1.0, 2.0]], one([1.0, 2.0]))],
        pl.Struct({"av@eop": LIST_F64}),
    ),
    "rollforward-plain": Case(
        lambda initial, p: ROLL.expr(initial={"av": initial}, n_periods=2),
        [Operand("initial", [1.0], pl.lit(1.0)), Operand("p", [1.0], pl.lit(1.0))],
        pl.Struct({"av@eop": LIST_F64}),
    ),
}


def mixes() -> list[Any]:
    """Every function with each choice of operands from the empty frame (at least one)."""
    out = []
    for name, case in CASES.items():
        for from_frame in itertools.product([True, False], repeat=len(case.operands)):
            if not any(from_frame) or any(not f and o.literal is None for f, o in zip(from_frame, case.operands)):
                continue
            label = ",".join(o.column if f else "one" for f, o in zip(from_frame, case.operands))
            out.append(pytest.param(case, from_frame, id=f"{name}({label})"))
    return out


@pytest.mark.parametrize(("case", "from_frame"), mixes())
def test_an_empty_operand_gives_an_empty_result(case: Case, from_frame: tuple[bool, ...]) -> None:
    frame = pl.DataFrame({o.column: o.values for o in case.operands}).clear()
    args = [pl.col(o.column) if f else o.literal for f, o in zip(from_frame, case.operands)]
    out = frame.select(case.build(*args))
    assert out.height == 0
    assert out.dtypes == [case.dtype]


EMPTY = pl.col("x").head(0)


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "dtype"),
    [
        ("pv", [one([0.05]), EMPTY, one([1.0])], {"fv": None, "typ": None}, LIST_F64),
        ("accumulate", [EMPTY, one([1.1]), one([1.0])], None, LIST_F64),
        ("accumulate_reverse", [EMPTY, one([1.1]), one([1.0])], None, LIST_F64),
        ("list_conditional", [one([1.0]), EMPTY, pl.lit(1.0), pl.lit(0.0)], {"operator": "gt"}, LIST_F64),
        ("list_conditional", [one([1.0]), EMPTY, pl.lit("a"), pl.lit("b")], {"operator": "gt"}, pl.List(pl.String)),
        ("list_pow", [one([1.0, 2.0]), EMPTY], None, LIST_F64),
        ("list_clip", [one([1.0]), EMPTY, pl.lit(2.0)], None, LIST_F64),
    ],
    ids=["pv", "accumulate", "accumulate_reverse", "list_conditional", "list_conditional-text", "list_pow", "list_clip"],
)
def test_a_one_row_list_beside_an_empty_column_in_the_plugin(name, args, kwargs, dtype) -> None:
    out = pl.DataFrame({"x": [1.0]}).select(call_plugin(name, args, kwargs))
    assert out.height == 0
    assert out.dtypes == [dtype]
