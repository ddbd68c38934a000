"""The Python program builder and the projection schedules its messages point to."""

from __future__ import annotations

import datetime as dt

import polars as pl
import pytest
from polars.exceptions import ComputeError
from polars.testing import assert_frame_equal
from rollforward_helpers import inp, op, program, rollforward

import quorvane
import quorvane.demo.rollforward as demo
import quorvane.projection as projection
from quorvane import Rollforward
from quorvane.projection import Schedule


@pytest.fixture(autouse=True)
def no_schedule():
    projection.reset()
    yield
    projection.reset()


def test_the_builder_writes_the_raw_program(select) -> None:
    rf = Rollforward(states=["av"], points=["bop", "eop"])
    rf.grow("av", "rate", label="interest").charge("av", "fee", label="fee")
    kwargs, args = rf.program(initial={"av": "init"}, n_periods=2, track_increments=True)
    assert kwargs["ops"] == [
        {"op": "Grow", "target_state": 0, "target_point": 1, "round_charge": None, "label": "interest",
         "rate_arg": inp(0)},
        {"op": "Charge", "target_state": 0, "target_point": 1, "round_charge": None, "label": "fee",
         "rate_arg": inp(1)},
    ]
    assert (kwargs["input_columns"], kwargs["n_periods"], kwargs["require_uniform"]) == (["rate", "fee"], 2, True)
    assert kwargs["captures"] == [["av", "eop"]] and kwargs["captures_resolved"] == [{"state": 0, "point": 1}]
    assert len(args) == 3
    df = pl.DataFrame({"init": [1000.0], "rate": [[0.01, 0.01]], "fee": [0.001]})
    raw = program(n_periods=2, input_columns=["rate", "fee"], track_increments=True, require_uniform=True,
                  ops=[op("Grow", rate_arg=inp(0), label="interest"), op("Charge", rate_arg=inp(1), label="fee")])
    assert_frame_equal(
        select(df, rf.expr(initial={"av": "init"}, n_periods=2, track_increments=True)),
        select(df, rollforward(["init", "rate", "fee"], raw)),
    )


def test_operands_of_every_kind(select) -> None:
    rf = Rollforward(states=["av", "floor"])
    rf.add("av", pl.col("premium") * 2, label="premium")  # an expression
    rf.add("av", 1)  # a number
    rf.subtract("av", "fee")  # a column name
    rf.ratchet("av", rf.state("floor"), when="fee")  # a state reference; the same column again
    rf.add("floor", rf.state("av", "bop"))
    kwargs, args = rf.program(initial={"av": 0.0, "floor": "f0"}, n_periods=3)
    assert kwargs["input_columns"] == ["premium", "1.0", "fee"]  # "fee" is passed once
    assert kwargs["ops"][3]["to_arg"] == {"kind": "state", "state": 1, "point": 1}
    assert kwargs["ops"][3]["when_arg"] == inp(2)
    assert kwargs["ops"][4]["expr_arg"] == {"kind": "state", "state": 0, "point": 0}
    df = pl.DataFrame({"premium": [10.0], "fee": [1.0], "f0": [30.0]})
    out = select(df, rf.expr(initial={"av": 0.0, "floor": "f0"}, n_periods=3)).unnest("rollforward")
    # av: 0 + 20 + 1 - 1 = 20, ratcheted to the floor 30, then 50, 70; the floor
    # gains av's start-of-period value: 30 + 0, + 30, + 50.
    assert out.row(0) == ([30.0, 50.0, 70.0], [30.0, 60.0, 110.0])


def test_targets_points_captures_and_lapse() -> None:
    rf = Rollforward(states=["av"], points=["bop", "mid", "eop"])
    rf.add("av@mid", "x").subtract("av", "y").capture("av@mid", rf.state("av", "eop")).lapse_when_non_positive("av")
    kwargs, _ = rf.program(initial={"av": "init"}, n_periods=4)
    assert [o["target_point"] for o in kwargs["ops"]] == [1, 2]
    assert kwargs["captures"] == [["av", "mid"], ["av", "eop"]]
    assert (kwargs["lapse_when_all_non_positive"], kwargs["lapse_state_indices"]) == (["av"], [0])
    df = pl.DataFrame({"init": [10.0], "x": [1.0], "y": [6.0]})
    out = df.select(rf.expr(initial={"av": "init"}, n_periods=4)).unnest("rollforward")
    assert out.row(0) == ([11.0, 6.0, 0.0, 0.0], [5.0, 0.0, 0.0, 0.0])


def test_contract_boundary_and_per_policy_counts() -> None:
    rf = Rollforward(states=["av"]).add("av", 1.0).contract_boundary(pl.col("month").list.eval(pl.element() >= 2))
    kwargs, args = rf.program(initial={"av": 0.0}, n_periods="n")
    assert (kwargs["contract_boundary_arg"], kwargs["per_policy_lengths_arg"]) == (1, 3)
    assert (kwargs["require_uniform"], len(args)) == (False, 4)
    df = pl.DataFrame({"n": [3, 1]}).with_columns(month=pl.int_ranges(0, "n"))
    out = df.select(rf.expr(initial={"av": 0.0}, n_periods="n")).unnest("rollforward")
    assert out["av@eop"].to_list() == [[1.0, 2.0, 0.0], [1.0]]


def test_deduct_nar_options() -> None:
    rf = Rollforward(states=["av"]).deduct_nar(
        "av", "q", 100_000.0, corridor_factor=2.5, nar_at_end_of_period=True, coi_discount_rate=0.04,
        credited_rate="j", round_charge=2, label="coi",
    )
    kwargs, _ = rf.program(initial={"av": 90_000.0}, n_periods=1)
    assert kwargs["ops"][0] == {
        "op": "DeductNAR", "target_state": 0, "target_point": 1, "nar_at_end_of_period": True, "round_charge": 2,
        "label": "coi", "coi_rate_arg": inp(0), "death_benefit_arg": inp(1), "corridor_factor_arg": inp(2),
        "coi_discount_rate_arg": inp(3), "credited_rate_arg": inp(4),
    }
    out = pl.DataFrame({"q": [0.001], "j": [0.03]}).select(rf.expr(initial={"av": 90_000.0}, n_periods=1))
    assert out.unnest("rollforward")["av@eop"][0][0] == pytest.approx(90_000.0 - 133.50, abs=1e-9)


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: Rollforward(states="av"), TypeError, "takes a list of names"),
        (lambda: Rollforward(states=[]), ValueError, "at least one name in `states`"),
        (lambda: Rollforward(states=["av", "av"]), ValueError, "`states` names 'av' more than once"),
        (lambda: Rollforward(states=["a@b"]), ValueError, "without '@'"),
        (lambda: Rollforward(states=["av"], eop="end"), ValueError, "unknown point 'end'; the points are 'bop', 'eop'"),
        (lambda: Rollforward(states=["av"]).add("cash", 1.0), ValueError, "unknown state 'cash'; the states are 'av'"),
        (lambda: Rollforward(states=["av"]).add("av@mid", 1.0), ValueError, "unknown point 'mid'"),
        (lambda: Rollforward(states=["av"]).add(3, 1.0), TypeError, "a target is a state name"),
        (lambda: Rollforward(states=["av"]).add("av", [1.0]), TypeError, "an operand is an expression"),
        (lambda: Rollforward(states=["av"]).add("av", 1.0, label=""), ValueError, "`label` must be a non-empty"),
        (lambda: Rollforward(states=["av"]).floor("av", "x"), TypeError, "`floor` takes a constant number"),
        (lambda: Rollforward(states=["av"]).round("av", 2.0), TypeError, "`decimals` must be an integer"),
        (lambda: Rollforward(states=["av"]).charge("av", 0.1, round_charge=True), TypeError, "`round_charge`"),
        (lambda: Rollforward(states=["av"]).grow_capped("av", "r", floor=0.06, cap=0.05), ValueError,
         "needs floor <= cap, got floor=0.06 and cap=0.05"),
        (lambda: Rollforward(states=["av"]).deduct_nar("av", "q", "db", credited_rate="j"), ValueError,
         "`credited_rate` only applies with `nar_at_end_of_period=True`"),
        (lambda: Rollforward(states=["av"]).capture("av", "av@eop"), ValueError, "`av@eop` is captured twice"),
        (lambda: Rollforward(states=["av"]).lapse_when_non_positive(), ValueError, "needs at least one state"),
        (lambda: Rollforward(states=["av"]).expr(initial={}, n_periods=1), ValueError,
         r"no starting value for state\(s\) 'av'"),
        (lambda: Rollforward(states=["av"]).expr(initial={"av": 0, "x": 1}, n_periods=1), ValueError,
         r"names unknown state\(s\) 'x'"),
        (lambda: Rollforward(states=["av"]).expr(initial={"av": 0}), ValueError,
         r"pass `n_periods=` .* `quorvane.projection.set\(...\)`"),
        (lambda: Rollforward(states=["av"]).expr(initial={"av": 0}, n_periods=-1), ValueError, "must not be negative"),
        (lambda: Rollforward(states=["av"]).expr(initial={"av": 0}, n_periods=1.5), TypeError, "`n_periods` must be"),
        (lambda: Rollforward(states=["av"]).expr(initial={"av": 0}, n_periods=1, track_increments=1), TypeError,
         "`track_increments` must be True or False"),
    ],
)
def test_inconsistent_programs_are_refused(build, error, message) -> None:
    with pytest.raises(error, match=message):
        build()


def test_duplicate_labels_are_refused_only_when_increments_are_tracked() -> None:
    rf = Rollforward(states=["av"]).add("av", 1.0, label="x").subtract("av", 1.0, label="x")
    rf.expr(initial={"av": 0.0}, n_periods=1)
    with pytest.raises(ValueError, match=r"operations 0 \(Add\) and 1 \(Subtract\) share the label 'x'"):
        rf.expr(initial={"av": 0.0}, n_periods=1, track_increments=True)


def test_a_uniform_schedule_checks_the_list_lengths() -> None:
    df = pl.DataFrame({"x": [[1.0, 1.0, 1.0]]})
    with pytest.raises(ComputeError, match=r"exactly one more .* `.list.head\(2\)`"):
        df.select(Rollforward(states=["av"]).add("av", "x").expr(initial={"av": 0.0}, n_periods=2))
    fixed = Rollforward(states=["av"]).add("av", pl.col("x").list.head(2))
    assert df.select(fixed.expr(initial={"av": 0.0}, n_periods=2)).unnest("rollforward").row(0) == ([1.0, 2.0],)


# --- projection schedules -----------------------------------------------------


def test_uniform_schedule_axes_are_point_indexed() -> None:
    grid = Schedule.uniform(3, periods_per_year=4, start=dt.date(2024, 1, 31))
    out = pl.DataFrame({"id": [1, 2]}).with_columns(grid.month(), grid.t_years(), grid.period_dates())
    assert out["month"].to_list() == [[0, 1, 2, 3]] * 2
    assert out["t_years"].to_list() == [[0.0, 0.25, 0.5, 0.75]] * 2
    assert out["period_dates"].to_list()[0] == [
        dt.date(2024, 1, 31), dt.date(2024, 4, 30), dt.date(2024, 7, 31), dt.date(2024, 10, 31),
    ]


def test_per_policy_schedule() -> None:
    grid = Schedule.from_per_policy_grid("term", start="issue")
    df = pl.DataFrame({"term": [2, 0], "issue": [dt.date(2024, 3, 15), dt.date(2020, 1, 1)]})
    out = df.select(grid.month(), grid.period_dates(), periods=Schedule.periods_of(grid.month()))
    assert out["month"].to_list() == [[0, 1, 2], [0]]
    assert out["period_dates"].to_list() == [[dt.date(2024, 3, 15), dt.date(2024, 4, 15), dt.date(2024, 5, 15)],
                                             [dt.date(2020, 1, 1)]]
    assert out["periods"].to_list() == [[0, 1], []]


def test_the_current_schedule_drives_the_program() -> None:
    rf = Rollforward(states=["av"]).add("av", Schedule.periods_of(projection.set(3).month()).cast(pl.List(pl.Float64)))
    assert projection.get().n_periods == 3
    out = pl.DataFrame({"id": [1]}).select(rf.expr(initial={"av": 0.0})).unnest("rollforward")
    assert out["av@eop"].to_list() == [[0.0, 1.0, 3.0]]
    # Per-policy: each policy runs its own count.
    projection.set("n", per_policy=True)
    month = projection.month()
    rf = Rollforward(states=["av"]).add("av", month.list.head(month.list.len() - 1).cast(pl.List(pl.Float64)))
    out = pl.DataFrame({"n": [2, 4]}).select(rf.expr(initial={"av": 0.0})).unnest("rollforward")
    assert out["av@eop"].to_list() == [[0.0, 1.0], [0.0, 1.0, 3.0, 6.0]]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: projection.t_years(), ValueError, "no projection schedule is set"),
        (lambda: projection.month(), ValueError, "no projection schedule is set"),
        (lambda: projection.set(2.5), ValueError, "non-negative integer `n_periods`"),
        (lambda: projection.set(12, per_policy=True), TypeError, "takes its period counts from a column"),
        (lambda: projection.set(12, periods_per_year=0), ValueError, "`periods_per_year` must be a positive"),
        (lambda: projection.set(12).period_dates(), ValueError, "needs a start date"),
        (lambda: projection.set(12, periods_per_year=5, start=dt.date(2024, 1, 1)).period_dates(), ValueError,
         "whole months per period"),
    ],
)
def test_schedule_errors(call, error, message) -> None:
    with pytest.raises(error, match=message):
        call()


def test_the_universal_life_example_runs_both_ways() -> None:
    summary = demo.demo_rollforward()
    assert summary.height == 6 and summary["months_in_force"].max() <= 120
    block = pl.DataFrame({"policy_id": [1, 2], "issue_age": [30, 50], "premium": [1200.0, 2400.0], "term": [1, 2]})
    per_policy = demo.demo_rollforward(block)
    assert per_policy["av_month_12"].null_count() == 0
    assert per_policy["av_month_60"].null_count() == 2  # past both terms
    assert demo.first_months(3).columns == ["month", "av_bop", "premium", "expense", "coi", "interest", "av_eop"]


def test_public_names() -> None:
    assert quorvane.Rollforward is Rollforward and quorvane.projection is projection
