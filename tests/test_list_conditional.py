from __future__ import annotations

import datetime as dt

import polars as pl
import pyarrow as pa
import pytest
from helpers import assert_same_across_layouts, run_query
from polars.exceptions import ComputeError
from vector_helpers import field_export

import quorvane as qv
from quorvane._plugin import call_plugin

NAN = float("nan")
EM_DASH = "\u2014"


def frame(text: bool = False, **columns: list) -> pl.DataFrame:
    """Columns of one value are repeated to the frame's height; all-null columns get a
    type: `l` a list of numbers, the branches text when `text`, else numbers."""
    height = max(len(v) for v in columns.values())
    df = pl.DataFrame({k: v * height if len(v) == 1 else v for k, v in columns.items()}, strict=False)
    fixes = []
    for name, dtype in df.schema.items():
        scalar = pl.String if text and name in "to" else pl.Int64
        if name == "l" and dtype in (pl.Null, pl.List(pl.Null)):
            fixes.append(pl.col(name).cast(pl.List(pl.Int64)))
        elif dtype == pl.Null:
            fixes.append(pl.col(name).cast(scalar))
        elif dtype == pl.List(pl.Null):
            fixes.append(pl.col(name).cast(pl.List(scalar)))
    return df.with_columns(fixes)


def conditional(op: str, left="l", right="r", then="t", otherwise="o") -> pl.Expr:
    """The raw plugin call (the Python helper refuses unknown operators itself)."""
    args = [pl.col(c) if isinstance(c, str) else c for c in (left, right, then, otherwise)]
    return call_plugin("list_conditional", args, {"operator": op})


# ---------------------------------------------------------------- numeric path


@pytest.mark.parametrize(
    ("op", "expected"),
    [
        ("gt", [20.0, 10.0, 20.0]),
        ("gte", [20.0, 10.0, 10.0]),
        ("lt", [10.0, 20.0, 20.0]),
        ("lte", [10.0, 20.0, 10.0]),
        ("eq", [20.0, 20.0, 10.0]),
        ("ne", [10.0, 10.0, 20.0]),
    ],
)
def test_operators_with_scalar_operands(select, op, expected) -> None:
    df = frame(l=[[1, 5, 3]])
    out = select(df, qv.list_conditional("l", op, 3, 10, 20)).to_series()
    assert out.dtype == pl.List(pl.Float64)
    assert out.to_list() == [expected]


@pytest.mark.parametrize("op", ["eq", "ne", "lt", "gt", "lte", "gte"])
def test_nan_compares_false_except_ne(op) -> None:
    df = frame(l=[[NAN]], r=[NAN])
    got = df.select(qv.list_conditional("l", op, "r", 1.0, 0.0)).item().to_list()
    assert got == [1.0 if op == "ne" else 0.0]


UNEQUAL = "list_conditional: row 0: `left` has 3 elements but `{}` has {}; give lists of equal length per row"


# Each layout of list (L) and scalar (S) operands: right, then, otherwise.
@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # L S S
        ({"l": [[1, 5]], "r": [[2, 2]], "t": [1], "o": [0]}, [[0.0, 1.0]]),
        # S L S
        ({"l": [[1, 5, 9]], "r": [4], "t": [[7, 8, 6]], "o": [0]}, [[0.0, 8.0, 6.0]]),
        # L L S
        ({"l": [[1, 5, 9]], "r": [[4, 4, 4]], "t": [[7, 8, 6]], "o": [0]}, [[0.0, 8.0, 6.0]]),
        # L L L
        ({"l": [[1, 5, 9]], "r": [[4, 4, 4]], "t": [[7, 8, 9]], "o": [[0, 0, 0]]}, [[0.0, 8.0, 9.0]]),
        # S L L
        ({"l": [[1, 5]], "r": [4], "t": [[7, 8]], "o": [[0, -1]]}, [[0.0, 8.0]]),
        # S S L
        ({"l": [[1, 5]], "r": [4], "t": [7], "o": [[0, -1]]}, [[0.0, 7.0]]),
        # L S L
        ({"l": [[1, 5]], "r": [[4, 4]], "t": [7], "o": [[0, -1]]}, [[0.0, 7.0]]),
    ],
)
def test_operand_layouts(select, data, expected) -> None:
    assert select(frame(**data), conditional("gt")).to_series().to_list() == expected


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # a null left row or list operand row gives an empty list
        ({"l": [None, [1]], "r": [0], "t": [1], "o": [0]}, [[], [1.0]]),
        ({"l": [[1], [1]], "r": [[0], None], "t": [1], "o": [0]}, [[1.0], []]),
        # a null in any list input nulls the element, whichever branch is taken
        ({"l": [[1, 5]], "r": [3], "t": [[None, 9]], "o": [0]}, [[None, 9.0]]),
        ({"l": [[None, 5]], "r": [3], "t": [1], "o": [0]}, [[None, 1.0]]),
        # L S S reads its scalars late: nothing is read for a null row
        ({"l": [None], "r": [[1]], "t": [None], "o": [0]}, [[]]),
    ],
)
def test_nulls(select, data, expected) -> None:
    assert select(frame(**data), conditional("gt")).to_series().to_list() == expected


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ({"l": [[1]] * 4 + [None], "r": [1, 1, 1, 1, None], "t": [1], "o": [0]}, "right at row 4 is null"),
        ({"l": [None], "r": [1], "t": [None], "o": [0]}, "then_val at row 0 is null"),
        ({"l": [[1]], "r": [[1]], "t": [[1]], "o": [None]}, "otherwise_val at row 0 is null"),
        ({"l": [[1, 2, 3]], "r": [[1, 2]], "t": [1], "o": [0]}, UNEQUAL.format("right", 2)),
        ({"l": [[1, 2, 3]], "r": [[1, 2]], "t": [[1, 2, 3]], "o": [[0, 0, 0]]}, UNEQUAL.format("right", 2)),
        ({"l": [[1, 2, 3]], "r": [1], "t": [[1, 2, 3]], "o": [[0, 0]]}, UNEQUAL.format("otherwise", 2)),
        ({"l": [[1, 2, 3]], "r": [1], "t": [1], "o": [[0, 0]]}, UNEQUAL.format("otherwise", 2)),
        ({"l": [[1, 2, 3]], "r": [[1, 2, 3]], "t": [1], "o": [[0, 0]]}, UNEQUAL.format("otherwise", 2)),
        # layouts that used to cut the longer list to the shorter
        ({"l": [[1, 5, 9]], "r": [4], "t": [[7, 8]], "o": [0]}, UNEQUAL.format("then", 2)),
        ({"l": [[1, 5, 9]], "r": [[4, 4, 4]], "t": [[7, 8]], "o": [0]}, UNEQUAL.format("then", 2)),
        ({"l": [[1, 5]], "r": [[4, 4, 4]], "t": [[7, 8, 9]], "o": [[0, 0, 0]]}, "`left` has 2 elements but `right` has 3"),
        ({"l": [1.0], "r": [1], "t": [1], "o": [0]}, "list_conditional: `left` is Float64, but it takes a List of numbers"),
        ({"l": [["1"]], "r": [1], "t": [1], "o": [0]}, "list_conditional: `left` is List(String)"),
        ({"l": [[1]], "r": ["1"], "t": [1], "o": [0]}, "list_conditional: `right` is String, but it takes numbers"),
        ({"l": [[1]], "r": [1], "t": [True], "o": [0]}, None),  # a Boolean branch is a number
    ],
)
@pytest.mark.parametrize("engine", ["eager", "lazy"])  # streaming numbers rows per slice
def test_numeric_errors(engine, data, message) -> None:
    if message is None:
        run_query(frame(**data), conditional("gt"), engine=engine)
        return
    with pytest.raises(ComputeError, match="failed with message") as err:
        run_query(frame(**data), conditional("gt"), engine=engine)
    assert message in str(err.value)


def test_unknown_operator_panics_once_a_pair_is_compared() -> None:
    with pytest.raises(ComputeError, match="the plugin panicked"):
        frame(l=[[1]], r=[1], t=[1], o=[0]).select(conditional("GT"))
    all_null = frame(l=[[None, None]], r=[1], t=[1], o=[0])
    assert all_null.select(conditional("GT")).to_series().to_list() == [[None, None]]


# ---------------------------------------------------------------- text path


def test_text_branches(select) -> None:
    df = frame(l=[[50, 150]])
    out = select(df, qv.list_conditional("l", "gte", 100, pl.lit("high"), pl.lit("low"))).to_series()
    assert out.dtype == pl.List(pl.String)
    assert out.to_list() == [["low", "high"]]


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # a null left row or null right value gives a null row
        ({"l": [None, [1]], "r": [0], "t": ["a"], "o": ["b"]}, [None, ["a"]]),
        ({"l": [[1], [1]], "r": [None, 0], "t": ["a"], "o": ["b"]}, [None, ["a"]]),
        ({"l": [[1]], "r": [None], "t": ["a"], "o": ["b"]}, [None]),
        # a null then element shows only where then is chosen
        ({"l": [[1, 5]], "r": [3], "t": [[None, None]], "o": [["x", "y"]]}, [["x", None]]),
        # a null then row acts as a row of nulls
        ({"l": [[1, 5]], "r": [3], "t": [None], "o": [["x", "y"]]}, [["x", None]]),
        # a null left element or right element gives a null element
        ({"l": [[None, 5]], "r": [[3, None]], "t": ["a"], "o": ["b"]}, [[None, None]]),
        ({"l": [[1, 5]], "r": [[3, 3]], "t": ["a"], "o": [None]}, [[None, "a"]]),
    ],
)
def test_text_nulls(select, data, expected) -> None:
    assert select(frame(text=True, **data), conditional("gt")).to_series().to_list() == expected


def test_categorical_and_enum_branches_give_their_text(select) -> None:
    df = frame(l=[[1, 5]], t=["hi"], o=[["lo", "lower"]]).with_columns(
        pl.col("t").cast(pl.Categorical), pl.col("o").cast(pl.List(pl.Enum(["lower", "lo"])))
    )
    out = select(df, qv.list_conditional("l", "gt", 3, "t", "o")).to_series()
    assert out.to_list() == [["lo", "hi"]]


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ({"l": [[1, 2]], "r": [[1]], "t": ["a"], "o": ["b"]}, "row 0: `left` has 2 elements but `right` has 1"),
        ({"l": [[1, 2]], "r": [1], "t": [["a"]], "o": ["b"]}, "row 0: `left` has 2 elements but `then` has 1"),
        ({"l": [[1, 2]], "r": [1], "t": ["a"], "o": [["b", "c", "d"]]}, "`left` has 2 elements but `otherwise` has 3"),
        ({"l": [[1, 2]], "r": [1], "t": ["a"], "o": [dt.date(2024, 1, 1)]}, "`otherwise` is Date, but it takes"),
    ],
)
def test_text_errors(select, data, message) -> None:
    with pytest.raises(ComputeError, match="failed with message") as err:
        select(frame(**data), conditional("gt"))
    assert message in str(err.value)


def test_unknown_operator_is_an_error_in_the_text_path() -> None:
    with pytest.raises(ComputeError, match="Unknown operator: GT"):
        frame(l=[[1]], r=[1], t=["a"], o=["b"]).select(conditional("GT"))


@pytest.mark.parametrize(
    ("then", "otherwise", "shown"),
    [
        (pl.lit("x"), pl.lit(1.0), ("str", "f64")),
        (pl.lit(1), pl.col("c"), ("i32", "cat")),
        (pl.lit(pl.Series([["x"]])), pl.lit(pl.Series([[1]])), ("list[str]", "list[i64]")),
    ],
)
def test_mixed_branches_are_refused(then, otherwise, shown) -> None:
    df = frame(l=[[1]], c=["a"]).with_columns(pl.col("c").cast(pl.Categorical))
    with pytest.raises(ComputeError) as err:
        df.select(conditional("gt", right=pl.lit(0), then=then, otherwise=otherwise))
    assert (
        f"list_conditional: mixed branch dtypes {EM_DASH} then is {shown[0]}, otherwise is {shown[1]}. "
        "A conditional column has one dtype, so both branches must be string-valued or both numeric. "
        "Map the numeric branch to a string label (or encode the string branch numerically)."
    ) in str(err.value)


# ---------------------------------------------------------------- frame, helper, layouts


def test_too_few_inputs_panic() -> None:
    df = frame(l=[[1]], r=[1], t=[1])
    with pytest.raises(ComputeError, match="the plugin panicked"):
        df.select(call_plugin("list_conditional", [pl.col("l"), pl.col("r"), pl.col("t")], {"operator": "gt"}))


def test_kwargs_need_the_operator() -> None:
    df = frame(l=[[1]], r=[1], t=[1], o=[0])
    with pytest.raises(ComputeError, match="missing field `operator`"):
        df.select(call_plugin("list_conditional", [pl.col(c) for c in "lrto"], {"op": "gt"}))


def test_helper_refuses_unknown_operators() -> None:
    with pytest.raises(ValueError, match="`operator` must be one of 'eq', 'ne'"):
        qv.list_conditional("l", "GT", 0, 1, 2)  # type: ignore[arg-type]


@pytest.mark.parametrize("text", [False, True])
def test_layouts_agree(text) -> None:
    df = frame(
        l=[[1, 5, 3], None, [7], [], [2, None, 9], [4, 4]],
        r=[[2, 2, 2], [1], [9], [], [1, 1, 1], [4, 5]],
        t=[[10, 11, 12], [1], [13], [], [14, 15, 16], [17, 18]],
        o=[0, 1, 2, 3, 4, 5],
    )
    if text:
        df = df.with_columns(pl.col("t").cast(pl.List(pl.String)), pl.col("o").cast(pl.String))
    assert_same_across_layouts(df, conditional("lte"))


LIST_I64 = pa.large_list(pa.int64())


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ([("l", LIST_I64), ("r", pa.int64()), ("t", pa.string()), ("o", pa.string())], ("l", pa.string_view())),
        ([("l", LIST_I64), ("r", pa.int64()), ("t", pa.int64()), ("o", pa.large_list(pa.string()))], ("l", pa.string_view())),
        ([("l", LIST_I64), ("r", pa.int64()), ("t", pa.int64()), ("o", pa.float64())], ("l", pa.float64())),
        ([("l", LIST_I64), ("r", pa.int64()), ("t", pa.int64())], ("l", pa.float64())),
        ([], ("list_conditional", pa.float64())),
    ],
)
def test_field(fields, expected) -> None:
    field = field_export("list_conditional", [pa.field(n, t) for n, t in fields])
    assert (field.name, field.type) == (expected[0], pa.large_list(expected[1]))
