"""The roll-forward kernel: inputs, period counts, carry, contract boundary, lapse, errors, layouts."""

from __future__ import annotations

import math

import polars as pl
import pyarrow as pa
import pytest
from helpers import assert_same_across_layouts, run_query
from plugin_ffi import PluginError, call_export
from polars.exceptions import ComputeError
from polars.testing import assert_frame_equal
from rollforward_helpers import EM, LIST_F64, inp, nan_safe, op, program, rollforward, run, st

from quorvane import Rollforward

NAN = float("nan")


def spec_program() -> dict:
    """Grow by a rate list, then charge a fee; both labelled, increments tracked."""
    return program(
        n_periods=2,
        input_columns=["rate", "fee"],
        track_increments=True,
        ops=[
            op("Grow", rate_arg=inp(0), label="interest"),
            op("Charge", rate_arg=inp(1), label="fee"),
        ],
    )


def test_end_to_end_program(select) -> None:
    df = pl.DataFrame({"init": [1000.0], "rate": [[0.01, 0.01]], "fee": [0.001]})
    out = select(df, rollforward(["init", "rate", "fee"], spec_program())).unnest("rollforward")
    assert out.columns == ["av@eop", "increment_interest", "increment_fee"]
    assert out.row(0) == (
        [1008.99, 1018.0608201000001],
        [10.0, 10.089900000000057],
        [-1.009999999999991, -1.0190798999999515],
    )


def test_one_initial_value_serves_every_row() -> None:
    df = pl.DataFrame({"rate": [[0.01, 0.01]] * 1000, "fee": [0.001] * 1000})
    out = df.select(rollforward([pl.lit(1000.0), "rate", "fee"], spec_program())).unnest("rollforward")
    assert out.height == 1000
    assert out["av@eop"].to_list() == [[1008.99, 1018.0608201000001]] * 1000


def test_literal_operands_stand_for_every_row() -> None:
    df = pl.DataFrame({"init": [1000.0, 2000.0], "rate": [[0.01, 0.01]] * 2})
    out = df.select(rollforward(["init", "rate", pl.lit(0.001)], spec_program())).unnest("rollforward")
    assert out["av@eop"].to_list()[0] == [1008.99, 1018.0608201000001]
    assert out.height == 2


@pytest.mark.parametrize(
    ("rate", "fee"),
    [
        ([[0.01, 0.01]], [0.001] * 3),  # the list input that sets the periods
        ([[0.01, 0.01]] * 3, [[0.001, 0.001]]),  # a later list input
        ([[0.01, 0.01]], [[0.001, 0.001]]),
    ],
)
def test_a_one_row_list_input_serves_every_row(rate, fee) -> None:
    # Called bare, so no helper spreads the one row first. Doubling the initial
    # value doubles every result exactly.
    inputs = [pa.array([1000.0, 2000.0, 4000.0]), pa.array(rate), pa.array(fee)]
    out = call_export("rollforward", inputs, spec_program())
    first = [1008.99, 1018.0608201000001]
    assert out.field("av@eop").to_pylist() == [first, [2 * v for v in first], [4 * v for v in first]]


def test_mismatched_input_lengths_are_an_error() -> None:
    with pytest.raises(PluginError, match="rollforward: input column fee has 2 rows, but other inputs have 3"):
        call_export(
            "rollforward",
            [pa.array([1.0, 2.0, 3.0]), pa.array([[0.1]] * 3), pa.array([0.1, 0.2])],
            spec_program() | {"n_periods": 1},
        )


RULE = "; every input needs one row per policy, or a single row that stands for every policy"


@pytest.mark.parametrize(
    ("init", "rate", "fee", "counts", "message"),
    [
        # The length most inputs share is the policies'; the odd ones are named.
        (3, 3, 1, 2, "the column of per-policy period counts has 2 rows, but other inputs have 3"),
        (2, 3, 3, None, "initial value of state av has 2 rows, but other inputs have 3"),
        (2, 3, 4, 3, "initial value of state av has 2 rows, input column fee has 4 rows, but other inputs have 3"),
        # No majority: every input is named with its length.
        (
            2, 3, 1, None,
            "the inputs disagree on the number of policies: initial value of state av has 2 rows, "
            "input column rate has 3 rows",
        ),
    ],
)
def test_a_length_mismatch_names_the_odd_inputs(init, rate, fee, counts, message) -> None:
    kwargs = spec_program() | {"n_periods": 1}
    arrays = [pa.array([1.0] * init), pa.array([[0.1]] * rate), pa.array([0.1] * fee)]
    if counts is not None:
        kwargs["per_policy_lengths_arg"] = 3
        arrays.append(pa.array([1] * counts, pa.int64()))
    with pytest.raises(PluginError) as info:
        call_export("rollforward", arrays, kwargs)
    assert str(info.value) == f"rollforward: {message}{RULE}"


def test_a_short_initial_value_is_blamed_in_a_query() -> None:
    rf = Rollforward(states=["av", "fund"]).add("av", "r").add("fund", "q")
    df = pl.DataFrame({"r": [[1.0, 2.0]] * 3, "q": [1.0] * 3})
    with pytest.raises(ComputeError, match="rollforward: initial value of state av has 2 rows, but other inputs have 3"):
        df.select(rf.expr(initial={"av": pl.Series([1.0, 2.0]), "fund": 0.0}, n_periods=2))


@pytest.mark.parametrize(
    ("dtype", "values", "expected"),
    [
        (pl.Int32, [3, -1], [[3.0, 6.0], [-1.0, -2.0]]),
        (pl.UInt8, [2, 0], [[2.0, 4.0], [0.0, 0.0]]),
        (pl.Float32, [0.5, 1.5], [[0.5, 1.0], [1.5, 3.0]]),
        (pl.Decimal(10, 2), [1.25, 2.5], [[1.25, 2.5], [2.5, 5.0]]),
    ],
)
def test_scalar_inputs_of_any_numeric_type(dtype, values, expected) -> None:
    df = pl.DataFrame({"init": [0.0, 0.0], "x": pl.Series(values, dtype=dtype)})
    out = run(df, ["init", "x"], program(n_periods=2, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))]))
    assert out["av@eop"].to_list() == expected


def test_boolean_scalar_input_is_one_or_zero_in_every_period() -> None:
    df = pl.DataFrame({"init": [0.0, 0.0], "flag": [True, False]})
    out = run(df, ["init", "flag"], program(n_periods=3, input_columns=["flag"], ops=[op("Add", expr_arg=inp(0))]))
    assert out["av@eop"].to_list() == [[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]]


def test_integer_list_inputs_are_cast() -> None:
    df = pl.DataFrame({"init": [0.0], "x": [[1, 2, 3]]})
    out = run(df, ["init", "x"], program(n_periods=3, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))]))
    assert out["av@eop"].to_list() == [[1.0, 3.0, 6.0]]


def test_all_scalar_inputs_run_n_periods_for_every_row() -> None:
    df = pl.DataFrame({"init": [1.0, 2.0, 3.0], "x": [1.0, 1.0, 1.0]})
    out = run(df, ["init", "x"], program(n_periods=4, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))]))
    assert out["av@eop"].to_list() == [[2.0, 3.0, 4.0, 5.0], [3.0, 4.0, 5.0, 6.0], [4.0, 5.0, 6.0, 7.0]]


def test_without_inputs_rows_follow_the_initial_values() -> None:
    df = pl.DataFrame({"init": [1.0, 2.0]})
    assert run(df, ["init"], program(n_periods=2))["av@eop"].to_list() == [[1.0, 1.0], [2.0, 2.0]]


def test_no_rows() -> None:
    df = pl.DataFrame({"init": [], "x": []}, schema={"init": pl.Float64, "x": LIST_F64})
    out = run(df, ["init", "x"], program(input_columns=["x"], ops=[op("Add", expr_arg=inp(0))]))
    assert out.height == 0
    assert out.schema == pl.Schema({"av@eop": LIST_F64})


def test_periods_follow_the_lists_when_not_uniform() -> None:
    df = pl.DataFrame({"init": [0.0, 0.0, 0.0], "x": [[1.0, 2.0, 3.0], [], [5.0]]})
    out = run(df, ["init", "x"], program(n_periods=99, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))]))
    assert out["av@eop"].to_list() == [[1.0, 3.0, 6.0], [], [5.0]]


def test_values_flow_to_later_points_only() -> None:
    # Three points; an op writing point 1 updates point 2, point 0 keeps the carried value.
    kwargs = program(
        ir={"states": [{"name": "av"}], "points": ["bop", "mid", "eop"]},
        n_points=3,
        eop_idx=2,
        n_periods=2,
        input_columns=["x"],
        ops=[op("Add", (0, 1), expr_arg=inp(0))],
        captures_resolved=[{"state": 0, "point": p} for p in range(3)],
    )
    out = run(pl.DataFrame({"init": [100.0], "x": [5.0]}), ["init", "x"], kwargs)
    assert out.row(0) == ([100.0, 105.0], [105.0, 110.0], [105.0, 110.0])


def test_state_operands_read_the_current_value() -> None:
    # Two states: fund grows; av adds fund's value at bop, then at eop (after fund's own op).
    kwargs = program(
        ir={"states": [{"name": "av"}, {"name": "fund"}], "points": ["bop", "eop"]},
        n_states=2,
        n_periods=2,
        input_columns=["r"],
        ops=[
            op("Grow", (1, 1), rate_arg=inp(0)),
            op("Add", (0, 1), expr_arg=st(1, 0)),
            op("Add", (0, 1), expr_arg=st(1, 1)),
            op("Add", (0, 1), expr_arg=st(0, 1)),  # doubles av
        ],
        captures_resolved=[{"state": 0, "point": 1}, {"state": 1, "point": 1}],
    )
    out = run(pl.DataFrame({"av0": [0.0], "fund0": [100.0], "r": [0.5]}), ["av0", "fund0", "r"], kwargs)
    assert out.row(0) == ([500.0, 1750.0], [150.0, 225.0])


def test_per_policy_counts() -> None:
    kwargs = program(n_periods=99, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))], per_policy_lengths_arg=2)
    df = pl.DataFrame({"init": [0.0, 0.0, 0.0], "x": [1.0, 2.0, 3.0], "n": [2, 0, 3]})
    out = run(df, ["init", "x", "n"], kwargs)
    assert out["av@eop"].to_list() == [[1.0, 2.0], [], [3.0, 6.0, 9.0]]


def test_per_policy_counts_skip_the_uniform_check() -> None:
    kwargs = program(
        n_periods=12, require_uniform=True, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))],
        per_policy_lengths_arg=2,
    )
    df = pl.DataFrame({"init": [0.0, 0.0], "x": [[1.0, 1.0], [1.0]], "n": [2, 1]})
    assert run(df, ["init", "x", "n"], kwargs)["av@eop"].to_list() == [[1.0, 2.0], [1.0]]


@pytest.mark.parametrize(("counts", "row"), [([1, 1, 1, 1, -1], 4), ([-3], 0)])
def test_negative_per_policy_count(counts, row) -> None:
    kwargs = program(per_policy_lengths_arg=1)
    df = pl.DataFrame({"init": [0.0] * len(counts), "n": counts})
    with pytest.raises(ComputeError, match=f"rollforward: negative per-policy length at row {row}"):
        run(df, ["init", "n"], kwargs)


@pytest.mark.parametrize(
    ("length", "message"),
    [
        (
            13,
            f"rollforward: policy at row 1 has input lists of length 13 {EM} exactly one more than the uniform "
            "schedule's n_periods = 12. Projection axes (month, t_years(), period_dates()) are point-indexed: one "
            "value per period boundary, n_periods + 1 in total, and every column derived from an axis inherits the "
            "extra value. Rollforward inputs are period-indexed: exactly one value per period. Fix: drop the final "
            f"boundary once, where the axis is first used {EM} e.g. `.list.head(12)` {EM} and let every downstream "
            "column inherit the period-indexed length.",
        ),
        (
            11,
            "rollforward: policy at row 1 has input lists of length 11, but the schedule is uniform with "
            f"n_periods = 12 {EM} every policy's input lists must have exactly 12 elements. If policies genuinely "
            "have different horizons, use a per-policy grid (quorvane.projection.set(..., per_policy=True), or "
            "Schedule.from_per_policy_grid) so each policy carries its own length.",
        ),
    ],
)
def test_uniform_schedule_messages(length, message) -> None:
    kwargs = program(n_periods=12, require_uniform=True, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))])
    df = pl.DataFrame({"init": [0.0, 0.0], "x": [[1.0] * 12, [1.0] * length]})
    with pytest.raises(ComputeError) as err:
        run(df, ["init", "x"], kwargs)
    assert message in str(err.value)


def test_list_lengths_must_agree_within_a_policy() -> None:
    kwargs = program(input_columns=["a", "b"], ops=[op("Add", expr_arg=inp(0)), op("Add", expr_arg=inp(1))])
    df = pl.DataFrame({"init": [0.0, 0.0], "a": [[1.0] * 3, [1.0] * 12], "b": [[1.0] * 3, [1.0] * 10]})
    with pytest.raises(
        ComputeError, match=r"rollforward: row 1: `a` has 12 elements but `b` has 10; give lists of equal length per row"
    ):
        run(df, ["init", "a", "b"], kwargs)


def test_list_lengths_must_agree_with_the_per_policy_counts() -> None:
    kwargs = program(input_columns=["a"], ops=[op("Add", expr_arg=inp(0))], per_policy_lengths_arg=2)
    df = pl.DataFrame({"init": [0.0, 0.0], "a": [[1.0] * 3, [1.0] * 12], "n": [3, 10]})
    with pytest.raises(ComputeError, match=r"rollforward: input column a row 1: list length 12 != row period count 10"):
        run(df, ["init", "a", "n"], kwargs)


def test_an_earlier_row_s_operation_error_comes_before_a_later_row_s_length_error() -> None:
    kwargs = program(input_columns=["x"], ops=[op("Apply", body_arg=inp(0))], per_policy_lengths_arg=2)
    df = pl.DataFrame({"init": [0.0, 0.0], "x": [[1.0], [1.0]], "n": [1, 5]})
    with pytest.raises(ComputeError, match="Apply is an escape hatch"):
        run(df, ["init", "x", "n"], kwargs)


@pytest.mark.parametrize(
    ("frame", "message"),
    [
        ({"init": [1.0, None], "x": [1.0, 1.0]}, "rollforward: null state-init values not yet supported"),
        ({"init": [1.0, 1.0], "x": [[1.0], None]}, "rollforward: null outer list at input column x not supported"),
        ({"init": [1.0, 1.0], "x": [[1.0], [None]]}, "rollforward: null inner values at input column x not supported"),
        ({"init": [1.0, 1.0], "x": [1.0, None]}, "rollforward: null value at scalar input column x not supported"),
        ({"init": [1.0], "x": ["a"]}, "rollforward: `x` is String, but it takes numbers"),
        ({"init": [1.0], "x": [["1"]]}, "rollforward: `x` is List(String), but it takes numbers"),
        ({"init": [1.0], "x": [[[1.0]]]}, "rollforward: `x` is List(List(Float64)), but it takes numbers"),
        ({"init": ["1"], "x": [1.0]}, 'rollforward: `initial["av"]` is String, but it takes numbers'),
    ],
)
def test_input_errors(frame, message) -> None:
    kwargs = program(input_columns=["x"], ops=[op("Add", expr_arg=inp(0))])
    with pytest.raises(ComputeError) as err:
        run(pl.DataFrame(frame), ["init", "x"], kwargs)
    assert message in str(err.value)


def test_a_date_input_is_refused_with_its_position() -> None:
    kwargs = program(
        ir={"states": [{"name": "a"}, {"name": "b"}], "points": ["bop", "eop"]},
        n_states=2,
        input_columns=["x", "when"],
        ops=[op("Add", expr_arg=inp(0))],
    )
    df = pl.DataFrame({"a": [0.0], "b": [0.0], "x": [1.0]}).with_columns(when=pl.date(2024, 1, 1))
    with pytest.raises(ComputeError, match=r"rollforward: `when` is Date, but it takes numbers"):
        run(df, ["a", "b", "x", "when"], kwargs)


def test_null_per_policy_count() -> None:
    df = pl.DataFrame({"init": [0.0, 0.0], "n": [1, None]})
    with pytest.raises(ComputeError, match="rollforward: null per-policy length not supported"):
        run(df, ["init", "n"], program(per_policy_lengths_arg=1))


def test_count_errors_come_in_order() -> None:
    # n_states 0 is reported before the (also wrong) input count.
    with pytest.raises(ComputeError, match="rollforward: at least one state is required"):
        run(pl.DataFrame({"init": [0.0], "y": [0.0]}), ["init", "y"], program(n_states=0, captures_resolved=[]))
    with pytest.raises(
        ComputeError,
        match=r"rollforward: expected 2 inputs \(n_states=1 \+ input_columns=1 \+ per_policy_lengths=0\); got 3",
    ):
        run(pl.DataFrame({"init": [0.0], "x": [0.0], "y": [0.0]}), ["init", "x", "y"], program(input_columns=["x"]))


BOUNDARY = program(
    n_periods=4,
    input_columns=["x", "end"],
    contract_boundary="end",
    contract_boundary_arg=1,
    track_increments=True,
    ops=[op("Add", expr_arg=inp(0), label="add")],
    captures_resolved=[{"state": 0, "point": 0}, {"state": 0, "point": 1}],
)


@pytest.mark.parametrize(
    ("end", "bop", "eop"),
    [
        ([0.0, 0.0, 1.0, 1.0], [10.0, 11.0, 0.0, 0.0], [11.0, 12.0, 0.0, 0.0]),
        ([0.0, NAN, 0.0, 0.0], [10.0, 0.0, 0.0, 0.0], [11.0, 0.0, 0.0, 0.0]),  # NaN counts as non-zero
        ([2.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]),
        ([0.0, 0.0, 0.0, 0.0], [10.0, 11.0, 12.0, 13.0], [11.0, 12.0, 13.0, 14.0]),
    ],
)
def test_contract_boundary(end, bop, eop) -> None:
    df = pl.DataFrame({"init": [10.0], "x": [1.0], "end": [end]})
    out = run(df, ["init", "x", "end"], BOUNDARY)
    assert out.row(0) == (bop, eop, [e - b for b, e in zip(bop, eop)])


def test_contract_boundary_as_a_boolean_list() -> None:
    df = pl.DataFrame({"init": [10.0], "x": [1.0], "end": [[False, True, True, True]]})
    assert run(df, ["init", "x", "end"], BOUNDARY)["av@eop"].to_list() == [[11.0, 0.0, 0.0, 0.0]]


def lapse_program(n_periods: int) -> dict:
    return program(
        n_periods=n_periods,
        input_columns=["x"],
        lapse_when_all_non_positive=["av"],
        lapse_state_indices=[0],
        track_increments=True,
        ops=[op("Subtract", expr_arg=inp(0), label="draw")],
    )


def test_lapse_keeps_its_period_and_zeroes_the_rest() -> None:
    # 60 drawn 10 a month: at or below zero at the end of period 5.
    out = run(pl.DataFrame({"init": [60.0], "x": [10.0]}), ["init", "x"], lapse_program(9))
    assert out.row(0) == (
        [50.0, 40.0, 30.0, 20.0, 10.0, 0.0, 0.0, 0.0, 0.0],
        [-10.0] * 6 + [0.0] * 3,
    )


def test_lapse_needs_every_lapse_state_non_positive() -> None:
    kwargs = program(
        ir={"states": [{"name": "a"}, {"name": "b"}], "points": ["bop", "eop"]},
        n_states=2,
        n_periods=3,
        input_columns=["x"],
        lapse_state_indices=[0, 1],
        ops=[op("Subtract", (0, 1), expr_arg=inp(0)), op("Subtract", (1, 1), expr_arg=inp(0))],
        captures_resolved=[{"state": 0, "point": 1}, {"state": 1, "point": 1}],
    )
    out = run(pl.DataFrame({"a": [1.0], "b": [2.0], "x": [1.0]}), ["a", "b", "x"], kwargs)
    assert out.row(0) == ([0.0, -1.0, 0.0], [1.0, 0.0, 0.0])


def test_nan_does_not_lapse() -> None:
    out = run(pl.DataFrame({"init": [NAN], "x": [1.0]}), ["init", "x"], lapse_program(3))
    assert nan_safe(out["av@eop"].to_list()) == [["nan"] * 3]


def spread_program() -> dict:
    """Lapse and rounding: exercises every lane path of the kernel."""
    return program(
        n_periods=7,
        input_columns=["x", "r"],
        lapse_state_indices=[0],
        track_increments=True,
        ops=[
            op("Subtract", expr_arg=inp(0), label="draw"),
            op("Grow", rate_arg=inp(1), round_charge=2, label="interest"),
        ],
        per_policy_lengths_arg=3,
    )


def spread_frame(n: int) -> pl.DataFrame:
    return pl.DataFrame(
        {
            "init": [float(10 * (i % 17)) for i in range(n)],
            "x": [float(i % 5) for i in range(n)],
            "r": [[0.01 * ((i + t) % 3) for t in range(i % 9)] for i in range(n)],
            "n": [i % 9 for i in range(n)],
        }
    )


def round_half_away(y: float) -> float:
    t = float(math.trunc(y))
    return t + math.copysign(1.0, y) if abs(y - t) >= 0.5 else t


def reference_spread(row: dict) -> tuple[list[float], list[float], list[float]]:
    """The program row by row in Python floats, in the kernel's arithmetic order."""
    av, path, draws, interest, stopped = row["init"], [], [], [], False
    for t in range(row["n"]):
        if stopped:
            path.append(0.0), draws.append(0.0), interest.append(0.0)
            continue
        after = av - row["x"]
        grown = after + round_half_away((row["r"][t] * after) * 100.0) / 100.0
        path.append(grown), draws.append(after - av), interest.append(grown - after)
        av, stopped = grown, grown <= 0.0
    return path, draws, interest


def test_many_rows_match_a_row_by_row_reference() -> None:
    # More rows than one block, rows of every length (0 to 8), lapses at different times.
    df = spread_frame(100)
    out = run(df, ["init", "x", "r", "n"], spread_program())
    assert out.columns == ["av@eop", "increment_draw", "increment_interest"]
    for row, got in zip(df.iter_rows(named=True), out.iter_rows()):
        assert got == reference_spread(row)


@pytest.mark.parametrize(
    "length",
    [
        pytest.param(lambda i: 40, id="every-row-several-chunks"),
        pytest.param(lambda i: 37, id="rows-off-the-32-byte-grid"),
        pytest.param(lambda i: (16, 17, 15, 33, 0, 64, 32, 31)[i % 8], id="chunk-ends-inside-groups-of-four"),
    ],
)
def test_long_rows_match_a_row_by_row_reference(length) -> None:
    # Rows moved in and out four at a time, 16 periods per stretch, with lapses
    # part-way through a stretch and rows that end inside one; more than one block.
    n = 70
    counts = [length(i) for i in range(n)]
    df = pl.DataFrame(
        {
            "init": [float(7 * (i % 23)) for i in range(n)],
            "x": [float(i % 5) for i in range(n)],
            "r": [[0.01 * ((i + t) % 3) for t in range(counts[i])] for i in range(n)],
            "n": counts,
        }
    )
    out = run(df, ["init", "x", "r", "n"], spread_program())
    for row, got in zip(df.iter_rows(named=True), out.iter_rows()):
        assert got == reference_spread(row)


def test_layouts_give_the_same_result() -> None:
    df = spread_frame(90)
    assert_same_across_layouts(df, rollforward(["init", "x", "r", "n"], spread_program()))


def test_streaming_morsels_give_the_same_result() -> None:
    # Enough rows for several morsels, run concurrently by the streaming engine.
    n = 300_000
    df = pl.DataFrame({"init": [float(i % 1000) for i in range(n)], "x": [float(i % 7) for i in range(n)]})
    kwargs = program(n_periods=3, input_columns=["x"], lapse_state_indices=[0], ops=[op("Subtract", expr_arg=inp(0))])
    expr = rollforward(["init", "x"], kwargs)
    eager = run_query(df, expr, engine="eager")
    assert_frame_equal(run_query(df, expr, engine="streaming"), eager)
    assert eager["rollforward"].struct.field("av@eop").list.len().sum() == 3 * n


def test_the_first_failing_row_is_reported_even_inside_a_block() -> None:
    # Rows 4 and 9 share a block. Row 9 fails in period 0; row 4, the earlier
    # row, only in period 2: row 4's error is the one reported.
    n = 40
    av, db = [100.0] * n, [1e6] * n
    av[4], av[9] = 170.0, 300.0
    db[4] = db[9] = 200.0
    df = pl.DataFrame({"init": av, "q": [0.0] * n, "db": db, "add": [20.0] * n})
    kwargs = program(
        n_periods=8,
        input_columns=["q", "db", "add"],
        ops=[op("DeductNAR", coi_rate_arg=inp(0), death_benefit_arg=inp(1)), op("Add", expr_arg=inp(2))],
    )
    with pytest.raises(ComputeError) as err:
        run(df, ["init", "q", "db", "add"], kwargs)
    assert "negative in period 2 (account value 210.00 exceeds death benefit 200.00)" in str(err.value)
