"""The roll-forward program: keyword decoding, names, labels, the announced Struct, index checks."""

from __future__ import annotations

import pickle

import polars as pl
import pyarrow as pa
import pytest
from plugin_ffi import PluginError, call_export
from polars.exceptions import ComputeError
from rollforward_helpers import EM, LIST_F64, field_export, inp, op, program, rollforward, run, st

KWARGS_TAIL = "'\n\nCheck: registration of kwargs in the plugin."
TAGS = "`Add`, `Subtract`, `Charge`, `Grow`, `GrowCapped`, `DeductNAR`, `Ratchet`, `Floor`, `Round`, `Apply`"
ONE_ROW = pl.DataFrame({"init": [100.0], "x": [5.0]})


def compute_error(kwargs: dict | bytes, arrays: list[pa.Array] | None = None) -> str:
    """The compute export's error text for a program (it must fail)."""
    arrays = arrays or [pa.array([100.0])]
    blob_kwargs = pickle.loads(kwargs) if isinstance(kwargs, bytes) else kwargs
    with pytest.raises(PluginError) as err:
        call_export("rollforward", arrays, blob_kwargs)
    return str(err.value)


def test_optional_keys_take_their_defaults() -> None:
    # No require_uniform, lapse_state_indices, contract_boundary(_arg) or
    # per_policy_lengths_arg: false, no lapse, no boundary, no counts.
    kwargs = program(n_periods=3, input_columns=["x"], ops=[op("Add", expr_arg=inp(0))])
    df = pl.DataFrame({"init": [-100.0], "x": [[10.0, 10.0, 10.0, 10.0]]})
    assert run(df, ["init", "x"], kwargs)["av@eop"].to_list() == [[-90.0, -80.0, -70.0, -60.0]]


def test_the_announced_struct() -> None:
    kwargs = program(
        ir={"states": [{"name": "av"}, {"name": "fund"}], "points": ["bop", "mid", "eop"]},
        n_states=2,
        n_points=3,
        eop_idx=2,
        track_increments=True,
        input_columns=["x"],
        ops=[op("Add", (1, 2), expr_arg=inp(0), label="deposit"), op("Floor", (0, 2), value=0.0, label="f")],
        captures_resolved=[{"state": 1, "point": 0}, {"state": 0, "point": 2}],
    )
    field = field_export(kwargs)
    assert field.name == "rollforward"
    assert [(f.name, f.type) for f in field.type] == [
        ("fund@bop", pa.large_list(pa.float64())),
        ("av@eop", pa.large_list(pa.float64())),
        ("increment_deposit", pa.large_list(pa.float64())),
    ]


@pytest.mark.parametrize(
    ("track", "labels", "expected_fields"),
    [
        (False, ["a", "a"], ["av@eop"]),  # labels ignored, repeats too
        (True, ["a", None], ["av@eop", "increment_a"]),
        (True, [None, None], ["av@eop"]),
    ],
)
def test_labelled_increments(track, labels, expected_fields) -> None:
    ops = [op("Add", expr_arg=inp(0), label=label) for label in labels]
    kwargs = program(track_increments=track, input_columns=["x"], ops=ops)
    assert run(ONE_ROW, ["init", "x"], kwargs).columns == expected_fields


def test_capture_fields_come_before_increments_whatever_the_op_order() -> None:
    kwargs = program(
        track_increments=True,
        input_columns=["x"],
        ops=[op("Add", expr_arg=inp(0), label="a")],
        captures_resolved=[{"state": 0, "point": 1}, {"state": 0, "point": 0}],
    )
    out = run(ONE_ROW, ["init", "x"], kwargs)
    assert out.columns == ["av@eop", "av@bop", "increment_a"]
    assert out.row(0) == ([105.0], [100.0], [5.0])


def test_no_captures_and_no_increments_give_a_struct_without_fields(select) -> None:
    df = pl.DataFrame({"init": [1.0, 2.0, 3.0]})
    out = select(df, rollforward(["init"], program(captures_resolved=[])))
    assert out.schema == pl.Schema({"rollforward": pl.Struct({})})
    assert out.height == 3


def test_duplicate_labels_fail_both_exports_alike() -> None:
    kwargs = program(
        track_increments=True,
        input_columns=["x"],
        ops=[op("Add", expr_arg=inp(0), label='fee "a"'), op("Subtract", expr_arg=inp(0), label='fee "a"')],
    )
    expected = (
        f'rollforward: duplicate op label "fee \\"a\\"" with track_increments=True {EM} each labelled op emits '
        "its own increment field, so labels must be unique"
    )
    assert field_export(kwargs) == expected
    assert compute_error(kwargs, [pa.array([1.0]), pa.array([1.0])]) == expected
    with pytest.raises(ComputeError, match="duplicate op label"):
        run(ONE_ROW, ["init", "x"], kwargs)


def test_labelled_floor_and_round_emit_no_increment() -> None:
    # `label` is an unknown key for them, ignored.
    kwargs = program(
        track_increments=True,
        ops=[op("Floor", value=0.0, label="floor"), op("Round", decimals=2, label="round")],
    )
    assert run(ONE_ROW, ["init"], kwargs).columns == ["av@eop"]


@pytest.mark.parametrize(
    ("ir", "message"),
    [
        ({"points": ["bop", "eop"]}, "rollforward: kwargs.ir.states missing or not an array"),
        ({}, "rollforward: kwargs.ir.states missing or not an array"),  # states first
        ([1, 2], "rollforward: kwargs.ir.states missing or not an array"),
        ({"states": {"name": "av"}, "points": []}, "rollforward: kwargs.ir.states missing or not an array"),
        ({"states": [{"label": "av"}], "points": []}, "rollforward: ir.states[i].name missing"),
        ({"states": ["av"], "points": []}, "rollforward: ir.states[i].name missing"),
        ({"states": [{"name": "av"}]}, "rollforward: kwargs.ir.points missing or not an array"),
        ({"states": [{"name": "av"}], "points": "bop"}, "rollforward: kwargs.ir.points missing or not an array"),
        ({"states": [{"name": "av"}], "points": ["bop", 1]}, "rollforward: ir.points entry not str"),
    ],
)
def test_names_in_ir(ir, message) -> None:
    kwargs = program(ir=ir, captures_resolved=[])
    assert field_export(kwargs) == message
    assert compute_error(kwargs) == message


def test_other_ir_members_are_ignored() -> None:
    ir = {"version": 2, "states": [{"name": "av", "kind": "account"}], "points": ["bop", "eop"], "ops": [None]}
    assert run(ONE_ROW, ["init"], program(ir=ir))["av@eop"].to_list() == [[100.0]]


def kwargs_message(report: str) -> str:
    return "could not parse kwargs: '" + report + KWARGS_TAIL


@pytest.mark.parametrize(
    ("mutate", "report"),
    [
        (lambda k: k.pop("track_increments"), "decoding error: missing field `track_increments`"),
        (lambda k: k.pop("ir"), "decoding error: missing field `ir`"),
        (lambda k: k.update(n_states=-1), "decoding error: invalid value: integer `-1`, expected u64"),
        (lambda k: k.update(track_increments=1), "decoding error: invalid type: integer `1`, expected a boolean"),
        (
            lambda k: k.update(ops=[op("Multiply", expr_arg=inp(0))]),
            f"decoding error: unknown variant `Multiply`, expected one of {TAGS}",
        ),
        (
            lambda k: k.update(ops=[op("Add", expr_arg={"kind": "column", "idx": 0})]),
            "decoding error: unknown variant `column`, expected `input` or `state`",
        ),
        (
            lambda k: k.update(ops=[op("DeductNAR", coi_rate_arg=inp(0))]),
            "decoding error: missing field `death_benefit_arg`",
        ),
        (
            lambda k: k.update(captures_resolved=[{"state": 0}]),
            "decoding error: missing field `point`",
        ),
    ],
)
def test_decoding_errors_fail_both_exports_alike(mutate, report) -> None:
    kwargs = program(input_columns=["x"], ops=[op("Add", expr_arg=inp(0))])
    mutate(kwargs)
    assert field_export(kwargs) == kwargs_message(report)
    assert compute_error(kwargs, [pa.array([1.0]), pa.array([1.0])]) == kwargs_message(report)


def test_unknown_members_are_ignored_and_defaults_fill_in() -> None:
    kwargs = program(
        extra_key=[1, 2],
        input_columns=["q", "db"],
        # nar_at_end_of_period absent: false; an unknown member inside an op and an operand
        ops=[op("DeductNAR", coi_rate_arg={**inp(0), "note": 1}, death_benefit_arg=inp(1), colour="red")],
    )
    df = pl.DataFrame({"init": [20_000.0], "q": [0.001], "db": [100_000.0]})
    assert run(df, ["init", "q", "db"], kwargs)["av@eop"].to_list() == [[19_920.0]]


def test_sequence_form() -> None:
    kwargs = program()
    ordered = [kwargs[k] for k in list(kwargs)]  # the 13 required fields in declaration order
    assert len(ordered) == 13
    field = field_export(pickle.dumps(ordered))
    assert [f.name for f in field.type] == ["av@eop"]
    assert field_export(pickle.dumps(ordered[:12])) == kwargs_message(
        "decoding error: invalid length 12, expected struct RollforwardKwargs with 17 elements"
    )


@pytest.mark.parametrize("blob", [None, b"", pickle.dumps(program(), protocol=5)])
def test_a_field_export_without_kwargs_fails_to_decode_them(blob) -> None:
    # Length 0 means no kwargs whatever the pointer holds: nothing is read
    # through it, and no default program stands in.
    assert field_export(blob, kwargs_len=0) == kwargs_message("eval error at offset 0: EOF while parsing")


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        ({"ops": [op("Add", (1, 1), expr_arg=inp(0))]}, "ops[0] (Add) target_state = 1 is out of range (n_states = 1)"),
        ({"ops": [op("Add", (0, 2), expr_arg=inp(0))]}, "ops[0] (Add) target_point = 2 is out of range (n_points = 2)"),
        ({"ops": [op("Add", expr_arg=inp(1))]}, "ops[0] (Add) expr_arg.idx = 1 is out of range (1 input columns)"),
        ({"ops": [op("Add", expr_arg=st(3, 0))]}, "ops[0] (Add) expr_arg.state = 3 is out of range (n_states = 1)"),
        (
            {"ops": [op("Floor", value=0.0), op("Ratchet", to_arg=inp(0), when_arg=st(0, 5))]},
            "ops[1] (Ratchet) when_arg.point = 5 is out of range (n_points = 2)",
        ),
        (
            {"ops": [op("DeductNAR", coi_rate_arg=inp(0), death_benefit_arg=inp(0), credited_rate_arg=inp(4))]},
            "ops[0] (DeductNAR) credited_rate_arg.idx = 4 is out of range (1 input columns)",
        ),
        ({"captures_resolved": [{"state": 0, "point": 7}]}, "captures_resolved[0].point = 7 is out of range"),
        ({"bop_idx": 2}, "bop_idx = 2 is out of range (n_points = 2)"),
        ({"eop_idx": 9}, "eop_idx = 9 is out of range (n_points = 2)"),
        ({"lapse_state_indices": [0, 1]}, "lapse_state_indices[1] = 1 is out of range (n_states = 1)"),
        ({"contract_boundary_arg": 1}, "contract_boundary_arg = 1 is out of range (1 input columns)"),
        ({"n_states": 2, "captures_resolved": []}, "expected 3 inputs"),  # the count comes first
        (
            {"n_points": 3, "ir": {"states": [{"name": "av"}], "points": ["bop", "eop"]}},
            "rollforward: ir.points names 2 points, but n_points = 3",
        ),
    ],
)
def test_out_of_range_indices_are_named(overrides, message) -> None:
    kwargs = program(input_columns=["x"], **overrides)
    with pytest.raises(ComputeError, match="rollforward: ") as err:
        run(ONE_ROW, ["init", "x"], kwargs)
    assert message in str(err.value)


def test_per_policy_counts_index_is_checked() -> None:
    kwargs = program(per_policy_lengths_arg=5)
    with pytest.raises(ComputeError, match=r"per_policy_lengths_arg = 5 is out of range \(2 inputs\)"):
        run(pl.DataFrame({"init": [1.0], "n": [1]}), ["init", "n"], kwargs)


def test_a_capture_beyond_the_names_fails_the_field_export() -> None:
    kwargs = program(captures_resolved=[{"state": 1, "point": 0}])
    assert field_export(kwargs) == (
        "rollforward: captures_resolved[0].state = 1 is out of range (ir.states names 1 states)"
    )


def test_same_capture_twice_fails_only_in_the_compute_call() -> None:
    kwargs = program(captures_resolved=[{"state": 0, "point": 1}, {"state": 0, "point": 1}])
    assert [f.name for f in field_export(kwargs).type] == ["av@eop", "av@eop"]
    assert compute_error(kwargs) == "duplicate: multiple fields with name 'av@eop' found"


def test_result_lists_are_float64_lists(select) -> None:
    out = select(ONE_ROW, rollforward(["init"], program()))
    assert out.schema["rollforward"] == pl.Struct({"av@eop": LIST_F64})
