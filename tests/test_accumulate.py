from __future__ import annotations

import random

import polars as pl
import pyarrow as pa
import pytest
from helpers import assert_same_across_layouts, run_query
from polars.exceptions import ComputeError
from vector_helpers import field_export, nan_safe

import quorvane as qv
from quorvane._plugin import call_plugin

LIST_F64 = pl.List(pl.Float64)
SCHEMA = {"x": pl.Float64, "m": LIST_F64, "a": LIST_F64}
NAN = float("nan")


def reference(x: float | None, m: list | None, a: list | None) -> list | None:
    """The recurrence in Python floats (IEEE doubles, no fused multiply-add)."""
    if m is None or a is None:
        return []
    if x is None:
        return [None] * len(m)
    out, acc = [], x
    for mk, ak in zip(m, a):
        if mk is None or ak is None:
            out.append(None)
            acc = NAN
        else:
            acc = acc * mk + ak
            out.append(acc)
    return out


@pytest.mark.parametrize(
    ("x", "m", "a", "expected"),
    [
        # product then sum, each rounded
        (100.0, [1.1, 1.1], [0.0, 0.0], [110.00000000000001, 121.00000000000003]),
        (100.0, [], [], []),
        (5.0, [2.0, 0.5, 1.0], [1.0, -1.0, 0.25], [11.0, 4.5, 4.75]),
        # general path: a null element nulls its output, NaN follows
        (100.0, [1.0, None, 2.0, 1.0], [1.0, 1.0, 1.0, 1.0], [101.0, None, NAN, NAN]),
        (100.0, [1.0, 1.0], [None, 1.0], [None, NAN]),
        (None, [1.0, 1.0, 1.0], [0.0, 0.0, 0.0], [None, None, None]),
        (100.0, None, [1.0], []),
        (100.0, [1.0], None, []),
        (None, None, None, []),
    ],
)
def test_rows(select, x, m, a, expected) -> None:
    df = pl.DataFrame({"x": [x], "m": [m], "a": [a]}, schema=SCHEMA)
    out = select(df, qv.accumulate("x", "m", "a")).to_series()
    assert out.dtype == LIST_F64
    assert nan_safe(out.to_list()) == nan_safe([expected])


def test_single_initial_value_starts_every_row(select) -> None:
    df = pl.DataFrame({"m": [[1.5], [2.0, 2.0], []], "a": [[0.0], [1.0, 1.0], []]})
    out = select(df, qv.accumulate(10, "m", "a")).to_series().to_list()
    assert out == [[15.0], [21.0, 43.0], []]


def random_frame(rows: int, seed: int, null_every: int = 0) -> pl.DataFrame:
    """Mostly equal lengths (rows are rolled four at a time) with odd lengths mixed in."""
    rng = random.Random(seed)
    data: dict[str, list] = {"x": [], "m": [], "a": []}
    for i in range(rows):
        n = 12 if rng.random() < 0.8 else rng.randrange(0, 20)
        m = [rng.uniform(0.9, 1.1) for _ in range(n)]
        a = [rng.uniform(-50.0, 50.0) for _ in range(n)]
        if null_every and i % null_every == 3 and n:
            m[rng.randrange(n)] = None
        data["x"].append(rng.uniform(0.0, 1_000.0))
        data["m"].append(m)
        data["a"].append(a)
    return pl.DataFrame(data, schema=SCHEMA)


@pytest.mark.parametrize("null_every", [0, 7], ids=["fast", "general"])
def test_matches_the_recurrence_bit_for_bit(select, null_every) -> None:
    df = random_frame(203, seed=11, null_every=null_every)
    got = select(df, qv.accumulate("x", "m", "a")).to_series().to_list()
    expected = [reference(*row) for row in df.iter_rows()]
    assert nan_safe(got) == nan_safe(expected)


@pytest.mark.parametrize("inner", [pl.Int32, pl.Int64, pl.Float32, pl.UInt8])
def test_numeric_inner_types_are_cast(inner) -> None:
    df = pl.DataFrame({"x": [1], "m": [[2, 3]], "a": [[1, 0]]}).with_columns(
        pl.col("m", "a").cast(pl.List(inner))
    )
    assert df.select(qv.accumulate("x", "m", "a")).to_series().to_list() == [[3.0, 9.0]]


@pytest.mark.parametrize("null_every", [0, 5], ids=["fast", "general"])
def test_layouts_agree(null_every) -> None:
    df = random_frame(40, seed=3, null_every=null_every)
    assert_same_across_layouts(df, qv.accumulate("x", "m", "a"))


MISMATCH_ROWS = {"x": [1.0] * 5, "m": [[1.0]] * 4 + [[1.0, 1.0, 1.0]], "a": [[0.0]] * 4 + [[0.0, 0.0]]}


UNEQUAL = "{call}: row 4: `multiply` has 3 elements but `add` has 2; give lists of equal length per row"

ERRORS = [
    (MISMATCH_ROWS, UNEQUAL),
    # a null elsewhere sends the same lists down the general path, with the same words
    ({**MISMATCH_ROWS, "m": [[None]] + MISMATCH_ROWS["m"][1:]}, UNEQUAL),
    # so does a null starting value: its row is all nulls, but its lists still pair up
    ({**MISMATCH_ROWS, "x": [1.0] * 4 + [None]}, UNEQUAL),
    # one value per row for both gives no periods
    ({"x": [1.0], "m": [1.0], "a": [2.0]}, "{call}: `multiply` and `add` are both one value per row"),
    ({"x": [[1.0]], "m": [[1.0]], "a": [[1.0]]}, "{call}: `initial` is List(Float64), but it takes numbers"),
    # text is never read as numbers, not even text that looks like one
    ({"x": [1.0], "m": [["1.5", "2"]], "a": [[1.0, 1.0]]}, "{call}: `multiply` is List(String)"),
    ({"x": [1.0], "m": [[1.0, 1.0]], "a": [["1", "?"]]}, "{call}: `add` is List(String)"),
]


@pytest.mark.parametrize(("data", "message"), ERRORS)
@pytest.mark.parametrize("engine", ["eager", "lazy"])
# each direction's messages name the call as the user wrote it
@pytest.mark.parametrize(("reverse", "call"), [(False, "accumulate"), (True, "accumulate(reverse=True)")])
def test_errors(engine, data, message, reverse, call) -> None:
    df = pl.DataFrame(data, strict=False)
    with pytest.raises(ComputeError, match="failed with message") as err:
        run_query(df, qv.accumulate("x", "m", "a", reverse=reverse), engine=engine)
    assert message.format(call=call) in str(err.value)


@pytest.mark.parametrize("reverse", [False, True])
def test_streaming_reports_the_mismatch(reverse) -> None:
    # The streaming engine hands over slices, so a row number counts from the slice.
    df = pl.DataFrame(MISMATCH_ROWS)
    with pytest.raises(ComputeError, match=r"accumulate.*: row \d+: `multiply` has 3 elements but `add` has 2"):
        run_query(df, qv.accumulate("x", "m", "a", reverse=reverse), engine="streaming")


@pytest.mark.parametrize(
    "args",
    [
        [pl.col("x"), pl.col("m")],  # too few inputs
        [pl.col("x"), pl.col("m"), pl.lit(pl.Series([[0.0]]))],  # add shorter than multiply
    ],
)
@pytest.mark.parametrize("name", ["accumulate", "accumulate_reverse"])
def test_fatal_inputs_panic(name, args) -> None:
    df = pl.DataFrame({"x": [1.0, 2.0], "m": [[1.0], [1.0]]})
    with pytest.raises(ComputeError, match="the plugin panicked"):
        df.select(call_plugin(name, args))


@pytest.mark.parametrize(
    "fields",
    [[], [pa.field("x", pa.int64()), pa.field("m", pa.large_list(pa.int32())), pa.field("a", pa.null())]],
)
@pytest.mark.parametrize("name", ["accumulate", "accumulate_reverse"])
def test_field_is_fixed(name, fields) -> None:
    field = field_export(name, fields)
    assert (field.name, field.type) == (name, pa.large_list(pa.float64()))


def test_schema_of_a_lazy_query() -> None:
    lf = pl.LazyFrame({"x": [1], "m": [[1]], "a": [[1]]})
    assert lf.select(qv.accumulate("x", "m", "a")).collect_schema()["x"] == LIST_F64


def test_demo_rolls_a_fund_forward() -> None:
    from quorvane.demo.vectors import demo_vector

    block = pl.DataFrame({"policy_id": [1], "premium": [1000.0], "term": [5]})
    row = demo_vector(block).row(0, named=True)
    # 1000, 2040, 3121.6, 3246.464, 3376.32256: premiums in years 1-3, 4% growth
    assert (row["fund_year_3"], row["fund_at_term"], row["capped_at_term"]) == (3121.6, 3376.32, 3376.32)


# ---------------------------------------------------------------- reverse=True


def backward(x: float | None, m: list | None, a: list | None) -> list | None:
    """The recurrence from the last period to the first, in Python floats."""
    if m is None or a is None:
        return []
    if x is None:
        return [None] * len(m)
    out: list = [None] * len(m)
    acc = x
    for k in range(len(m) - 1, -1, -1):
        if m[k] is None or a[k] is None:
            acc = NAN
        else:
            acc = acc * m[k] + a[k]
            out[k] = acc
    return out


@pytest.mark.parametrize(
    ("x", "m", "a", "expected"),
    [
        # product then sum, each rounded, starting at the last period
        (100.0, [1.1, 1.1], [0.0, 0.0], [121.00000000000003, 110.00000000000001]),
        (100.0, [], [], []),
        # 5*1 + 0.25 = 5.25; 5.25*0.5 - 1 = 1.625; 1.625*2 + 1 = 4.25
        (5.0, [2.0, 0.5, 1.0], [1.0, -1.0, 0.25], [4.25, 1.625, 5.25]),
        # a null element nulls its output, NaN for every earlier period
        (100.0, [1.0, None, 2.0, 1.0], [1.0, 1.0, 1.0, 1.0], [NAN, None, 203.0, 101.0]),
        (100.0, [1.0, 1.0], [None, 1.0], [None, 101.0]),
        (100.0, [1.0, 1.0], [1.0, None], [NAN, None]),
        (None, [1.0, 1.0, 1.0], [0.0, 0.0, 0.0], [None, None, None]),
        (100.0, None, [1.0], []),
        (100.0, [1.0], None, []),
        (None, None, None, []),
    ],
)
def test_reverse_rows(select, x, m, a, expected) -> None:
    df = pl.DataFrame({"x": [x], "m": [m], "a": [a]}, schema=SCHEMA)
    out = select(df, qv.accumulate("x", "m", "a", reverse=True)).to_series()
    assert out.dtype == LIST_F64
    assert nan_safe(out.to_list()) == nan_safe([expected])


def test_reverse_single_initial_value_ends_every_row(select) -> None:
    df = pl.DataFrame({"m": [[1.5], [2.0, 3.0], []], "a": [[0.0], [1.0, 0.0], []]})
    out = select(df, qv.accumulate(10, "m", "a", reverse=True)).to_series().to_list()
    # 10*3 + 0 = 30, then 30*2 + 1 = 61 (forwards the same row gives 21, 63)
    assert out == [[15.0], [61.0, 30.0], []]


@pytest.mark.parametrize("null_every", [0, 7], ids=["fast", "general"])
def test_reverse_matches_the_backward_loop_bit_for_bit(select, null_every) -> None:
    df = random_frame(203, seed=17, null_every=null_every)
    got = select(df, qv.accumulate("x", "m", "a", reverse=True)).to_series().to_list()
    expected = [backward(*row) for row in df.iter_rows()]
    assert nan_safe(got) == nan_safe(expected)


@pytest.mark.parametrize("null_every", [0, 5], ids=["fast", "general"])
def test_reverse_layouts_agree(null_every) -> None:
    df = random_frame(40, seed=5, null_every=null_every)
    assert_same_across_layouts(df, qv.accumulate("x", "m", "a", reverse=True))


def test_reverse_leaves_the_forward_function_alone() -> None:
    df = pl.DataFrame({"x": [1.0], "m": [[2.0, 3.0]], "a": [[1.0, 0.0]]})
    out = df.select(
        qv.accumulate("x", "m", "a").alias("forward"), qv.accumulate("x", "m", "a", reverse=True).alias("back")
    )
    assert out.row(0) == ([3.0, 9.0], [7.0, 3.0])


@pytest.mark.parametrize("flag", [1, 0, "yes", None, pl.lit(True)])
def test_reverse_must_be_a_bool(flag) -> None:
    with pytest.raises(TypeError, match="`reverse` must be True or False"):
        qv.accumulate("x", "m", "a", reverse=flag)


# Level term assurance, sum assured S paid at the end of the year of death,
# level premium P at the start of each year, interest i, mortality q_k in
# year k. The reserve at the start of year k, before the premium, runs backwards
# from V_n = 0 as V_k = V_{k+1}*p_k*v + (q_k*v*S - P), so multiply = p_k*v and
# add = q_k*v*S - P. The references below are the prospective sums, computed
# without the recursion.
S, RATE = 100_000.0, 0.04
V = 1.0 / (1.0 + RATE)


def claims_and_annuity(q: list[float], k: int) -> tuple[float, float]:
    """From year k on: S * A (expected discounted claims) and the annuity-due of 1 a year."""
    claims, annuity, survival = 0.0, 0.0, 1.0
    for j in range(k, len(q)):
        annuity += survival * V ** (j - k)
        claims += survival * q[j] * V ** (j - k + 1)
        survival *= 1.0 - q[j]
    return S * claims, annuity


def prospective(q: list[float], k: int, premium: float) -> float:
    claims, annuity = claims_and_annuity(q, k)
    return claims - premium * annuity


def term_policy(q: list[float], premium: float) -> dict:
    return {"m": [(1.0 - qk) * V for qk in q], "a": [qk * V * S - premium for qk in q]}


def test_level_term_reserve_constant_mortality_closed_form(select) -> None:
    # With q constant the reserve is a geometric series:
    # V_k = (q*v*S - P) * (1 - (p*v)^(n-k)) / (1 - p*v).
    q, n, premium = 0.004, 20, 250.0
    pv = (1.0 - q) * V
    df = pl.DataFrame([term_policy([q] * n, premium)])
    got = select(df, qv.accumulate(0.0, "m", "a", reverse=True)).to_series()[0].to_list()
    expected = [(q * V * S - premium) * (1.0 - pv ** (n - k)) / (1.0 - pv) for k in range(n)]
    assert got == pytest.approx(expected, rel=1e-12)


def test_level_term_reserves_of_a_block(select) -> None:
    # Gompertz-like mortality by attained age; each policy starts at its own
    # age and pays the net level premium, so its reserve at issue is zero.
    def q_at(age: int) -> float:
        return 0.0005 * 1.09 ** (age - 30)

    policies = [(30, 10), (45, 20), (52, 5), (60, 1)]
    rows, references = [], []
    for age, term in policies:
        q = [q_at(age + k) for k in range(term)]
        claims, annuity = claims_and_annuity(q, 0)
        premium = claims / annuity
        rows.append(term_policy(q, premium))
        references.append([prospective(q, k, premium) for k in range(term)])
    df = pl.DataFrame(rows)
    got = select(df, qv.accumulate(0.0, "m", "a", reverse=True)).to_series().to_list()
    for reserves, expected in zip(got, references):
        assert abs(reserves[0]) <= 1e-12 * S  # the net premium balances the policy at issue
        assert reserves[1:] == pytest.approx(expected[1:], rel=1e-12)


# One number for every period beside a List operand: compounding with nothing
# added is a running product, adding with no growth a running sum.
@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize(
    ("m", "a", "expected"),
    [
        ("m", 0.0, lambda x, m, a: reference(x, m, [0.0] * len(m))),
        ("m", 2, lambda x, m, a: reference(x, m, [2.0] * len(m))),
        (1.0, "a", lambda x, m, a: reference(x, [1.0] * len(a), a)),
    ],
)
def test_one_number_for_every_period(reverse, m, a, expected) -> None:
    df = pl.DataFrame(
        {"x": [100.0, 5.0, 1.0], "m": [[1.1, 1.2], [], None], "a": [[1.0, -2.0, 3.0], [], [0.5]]}, schema=SCHEMA
    )
    got = df.select(qv.accumulate("x", m, a, reverse=reverse)).to_series().to_list()
    lists = (df["m"] if m == "m" else df["a"]).to_list()
    for x, row, out in zip(df["x"], lists, got):
        m_row = row if m == "m" else None
        a_row = row if a == "a" else None
        want = [] if row is None else expected(x, m_row, a_row)
        if reverse and row is not None:  # the backward loop: the same recurrence over the reversed periods
            want = expected(x, m_row[::-1] if m_row else m_row, a_row[::-1] if a_row else a_row)[::-1]
        assert out == want


def test_two_single_numbers_give_no_periods() -> None:
    with pytest.raises(TypeError, match="`multiply` and `add` are both single numbers"):
        qv.accumulate(1.0, 1.01, 0.0)


# ---------------------------------------------------------------- one-value operands


def _reference(x, m, a, reverse):
    """The recurrence in plain Python; m or a a number stands for every period."""
    if x is None:
        return None
    lists = m if isinstance(m, list) else a
    if lists is None:
        return []
    n = len(lists)
    ms = m if isinstance(m, list) else [m] * n
    adds = a if isinstance(a, list) else [a] * n
    out, acc = [None] * n, x
    for k in reversed(range(n)) if reverse else range(n):
        if ms[k] is None or adds[k] is None:
            acc = float("nan")
            continue
        acc = acc * ms[k] + adds[k]
        out[k] = acc
    return out


ONE_VALUE = {
    "x": [100.0, 50.0, None, 7.0, 1.0],
    "lists": [[1.1, 1.2, 0.9], [], [1.0, 2.0], None, [1.5, None, 2.0]],
    "per_row": [2.0, 3.0, 4.0, 5.0, None],
}


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("list_side", ["multiply", "add"])
@pytest.mark.parametrize(
    ("value", "per_row"),
    [
        (0.5, lambda v: [0.5] * 5),
        (pl.lit(0.5), lambda v: [0.5] * 5),
        (pl.col("per_row"), lambda v: ONE_VALUE["per_row"]),
        (pl.col("per_row").max(), lambda v: [5.0] * 5),
    ],
    ids=["number", "lit", "column", "aggregation"],
)
def test_one_value_operand(select, reverse, list_side, value, per_row) -> None:
    df = pl.DataFrame(ONE_VALUE)
    args = ("lists", value) if list_side == "multiply" else (value, "lists")
    got = select(df, qv.accumulate("x", *args, reverse=reverse)).to_series().to_list()
    expected = []
    for x, lst, v in zip(ONE_VALUE["x"], ONE_VALUE["lists"], per_row(None)):
        m, a = (lst, v) if list_side == "multiply" else (v, lst)
        row = _reference(x, m if lst is not None else None, a if lst is not None else None, reverse)
        if row is not None and v is None:
            row = [None] * len(row)
        expected.append([None] * len(lst or []) if row is None else row)
    assert nan_safe(got) == nan_safe(expected)


# Complete operands (no null anywhere), rows mostly of one length, so that
# rows are rolled four at a time; the one value per row, one for all rows, or
# one from an aggregation.
ONE_VALUE_KINDS = {
    "number": (0.97, lambda df: [0.97] * df.height),
    "column": (pl.col("x") / 1000.0, lambda df: (df["x"] / 1000.0).to_list()),
    "aggregation": (pl.col("x").min() / 1000.0, lambda df: [df["x"].min() / 1000.0] * df.height),
}


@pytest.mark.parametrize("reverse", [False, True])
@pytest.mark.parametrize("list_side", ["multiply", "add"])
@pytest.mark.parametrize(("value", "per_row"), list(ONE_VALUE_KINDS.values()), ids=list(ONE_VALUE_KINDS))
@pytest.mark.parametrize("ranges", [False, True], ids=["one range", "many ranges"])
def test_complete_one_value_operand_matches_the_recurrence(reverse, list_side, value, per_row, ranges, parallel):
    if ranges:
        parallel(2, 1)
    df = random_frame(203, seed=17)
    lists = df["m"] if list_side == "multiply" else df["a"]
    args = (lists.name, value) if list_side == "multiply" else (value, lists.name)
    got = df.select(qv.accumulate("x", *args, reverse=reverse)).to_series().to_list()
    expected = [
        _reference(x, row, v, reverse) if list_side == "multiply" else _reference(x, v, row, reverse)
        for x, row, v in zip(df["x"], lists.to_list(), per_row(df))
    ]
    assert got == expected
