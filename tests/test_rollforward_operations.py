"""The ten roll-forward operations: their arithmetic, the rounding rule, their errors."""

from __future__ import annotations

import random

import polars as pl
import pytest
from polars.exceptions import ComputeError
from rollforward_helpers import inp, nan_safe, op, program, run

NAN, INF = float("nan"), float("inf")


def one_period(operation: dict, av: float, *inputs: float) -> tuple[float, float | None]:
    """AV' and the increment of one labelled operation on one row, one period ("Floor" and
    "Round" have no label: no increment)."""
    names = [f"x{j}" for j in range(len(inputs))]
    kwargs = program(input_columns=names, track_increments=True, ops=[operation | {"label": "it"}])
    df = pl.DataFrame({"init": [av], **{n: [v] for n, v in zip(names, inputs)}})
    out = run(df, ["init", *names], kwargs)
    increment = out["increment_it"][0][0] if "increment_it" in out.columns else None
    return out["av@eop"][0][0], increment


@pytest.mark.parametrize(
    ("operation", "av", "inputs", "expected"),
    [
        (op("Add", expr_arg=inp(0)), 10.0, [5.0], 15.0),
        (op("Subtract", expr_arg=inp(0)), 10.0, [15.0], -5.0),
        (op("Charge", rate_arg=inp(0)), 100.0, [0.1], 90.0),
        # 1.2355 x 100 is 123.55000000000001: the charge rounds to 1.24
        (op("Charge", rate_arg=inp(0), round_charge=2), 1000.0, [0.0012355], 998.76),
        (op("Grow", rate_arg=inp(0)), 100.0, [0.1], 110.00000000000001),
        (op("Grow", rate_arg=inp(0), round_charge=-1), 123.0, [0.5], 183.0),  # 61.5 rounds to 60
        (op("Grow", rate_arg=inp(0), round_charge=0), 10.0, [-0.25], 7.0),  # -2.5 rounds to -3
        (op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2)), 100.0, [0.08, 0.0, 0.05], 105.0),
        (op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2)), 100.0, [-0.02, 0.0, 0.05], 100.0),
        (op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2)), 100.0, [0.03, 0.0, 0.05], 103.0),
        (op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2)), 100.0, [0.03, 0.03, 0.03], 103.0),
        (op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2)), 100.0, [NAN, 0.0, 0.05], NAN),
        (op("Ratchet", to_arg=inp(0)), 450.0, [500.0], 500.0),
        (op("Ratchet", to_arg=inp(0)), 600.0, [500.0], 600.0),
        (op("Ratchet", to_arg=inp(0), when_arg=inp(1)), 450.0, [500.0, 0.0], 450.0),
        (op("Ratchet", to_arg=inp(0), when_arg=inp(1)), 450.0, [500.0, NAN], 500.0),  # NaN counts as true
        (op("Ratchet", to_arg=inp(0), when_arg=inp(1)), 450.0, [500.0, -2.0], 500.0),
        (op("Floor", value=0.0), -3.0, [], 0.0),
        (op("Floor", value=0.0), 3.0, [], 3.0),
        (op("Floor", value=0), NAN, [], NAN),  # an integer constant is accepted
        (op("Round", decimals=2), 2.675, [], 2.68),  # 2.675 x 100 is exactly 267.5
        (op("Round", decimals=2), -2.675, [], -2.68),
        (op("Round", decimals=0), -2.5, [], -3.0),
        (op("Round", decimals=0), 0.49999999999999994, [], 0.0),
        (op("Round", decimals=-2), 1250.0, [], 1300.0),
        (op("Round", decimals=2), INF, [], INF),
        (op("Round", decimals=2), NAN, [], NAN),
        (op("Round", decimals=400), 1.5, [], 1.5),  # x * 10^400 overflows: unchanged
    ],
)
def test_operation(operation, av, inputs, expected) -> None:
    new, increment = one_period(operation, av, *inputs)
    assert nan_safe(new) == nan_safe(expected)
    if operation["op"] in ("Floor", "Round"):
        assert increment is None
    else:
        assert nan_safe(increment) == nan_safe(expected - av)


def test_ratchet_skipped_by_its_condition_has_a_zero_increment() -> None:
    kwargs = program(
        n_periods=3,
        input_columns=["to", "when"],
        track_increments=True,
        ops=[op("Ratchet", to_arg=inp(0), when_arg=inp(1), label="ratchet")],
    )
    df = pl.DataFrame({"init": [100.0], "to": [[150.0, 200.0, 250.0]], "when": [[1.0, 0.0, 1.0]]})
    assert run(df, ["init", "to", "when"], kwargs).row(0) == ([150.0, 150.0, 250.0], [50.0, 0.0, 100.0])


def test_grow_capped_floor_above_cap_fails() -> None:
    operation = op("GrowCapped", rate_arg=inp(0), floor_arg=inp(1), cap_arg=inp(2))
    with pytest.raises(ComputeError, match=r"rollforward: GrowCapped in period 0: min > max, or either was NaN\. "
                                           r"min = 0\.06, max = 0\.05"):
        one_period(operation, 100.0, 0.08, 0.06, 0.05)
    with pytest.raises(ComputeError, match="min = NaN, max = 0.05"):
        one_period(operation, 100.0, 0.08, NAN, 0.05)


def test_apply_fails_only_where_operations_run() -> None:
    kwargs = program(input_columns=["x"], ops=[op("Apply", body_arg=inp(0))], per_policy_lengths_arg=2)
    message = "rollforward: Apply is an escape hatch and is not yet evaluable by the kernel"
    with pytest.raises(ComputeError, match=message):
        run(pl.DataFrame({"init": [1.0], "x": [1.0], "n": [1]}), ["init", "x", "n"], kwargs)
    # No period runs: no error.
    assert run(pl.DataFrame({"init": [1.0], "x": [1.0], "n": [0]}), ["init", "x", "n"], kwargs).row(0) == ([],)
    boundary = kwargs | {"contract_boundary_arg": 0, "per_policy_lengths_arg": None}
    assert run(pl.DataFrame({"init": [1.0], "x": [1.0]}), ["init", "x"], boundary).row(0) == ([0.0],)


# --- cost of insurance on the net amount at risk ---------------------------------


def nar_op(*, eop: bool = False, corridor: bool = False, discount: bool = False, credited: bool = False) -> dict:
    """DeductNAR reading q, DB, then the optional k, i, j from the inputs that follow."""
    fields: dict = {"coi_rate_arg": inp(0), "death_benefit_arg": inp(1), "nar_at_end_of_period": eop}
    j = 2
    for key, on in (("corridor_factor_arg", corridor), ("coi_discount_rate_arg", discount), ("credited_rate_arg", credited)):
        if on:
            fields[key] = inp(j)
            j += 1
    return op("DeductNAR", **fields)


def closed_form_bop(av: float, q: float, db: float, k: float | None) -> float:
    nar = db - av
    if k is not None:
        nar = max(nar, (k - 1.0) * av)
    return av - q * nar


def closed_form_eop(av: float, q: float, db: float, k: float | None, i: float | None, j: float | None) -> float:
    v = 1.0 / (i + 1.0) if i is not None else 1.0
    g = j + 1.0 if j is not None else 1.0
    a = g * av
    nar = (db - a) / (1.0 - ((q * g) * v))
    if k is not None:
        c = k - 1.0
        nar = max(nar, (c * a) / ((((q * c) * g) * v) + 1.0))
    return av - (q * nar) * v


@pytest.mark.parametrize(
    ("av", "q", "db", "k", "expected"),
    [
        (20_000.0, 0.001, 100_000.0, None, 19_920.0),  # NAR 80,000, COI 80
        (90_000.0, 0.001, 100_000.0, 2.5, 89_865.0),  # corridor NAR 135,000 beats 10,000
        (20_000.0, 0.001, 100_000.0, 2.5, 19_920.0),  # DB - AV beats the corridor
    ],
)
def test_deduct_nar_start_of_period(av, q, db, k, expected) -> None:
    inputs = [q, db] + ([k] if k is not None else [])
    assert one_period(nar_op(corridor=k is not None), av, *inputs)[0] == expected


def test_deduct_nar_end_of_period_examples() -> None:
    av, q, db, i, j = 20_000.0, 0.001, 100_000.0, 0.04, 0.03
    new, increment = one_period(nar_op(eop=True, discount=True, credited=True), av, q, db, i, j)
    assert -increment == pytest.approx(76.4218408616, rel=1e-11)
    assert new == pytest.approx(19_923.5781591, rel=1e-11)
    new, increment = one_period(nar_op(eop=True, corridor=True, discount=True, credited=True), 90_000.0, q, db, 2.5, i, j)
    assert -increment == pytest.approx(133.503593220, rel=1e-11)  # the corridor's NAR, about 138,843.74


def test_deduct_nar_end_of_period_without_options_divides_by_one_minus_q() -> None:
    av, q, db = 20_000.0, 0.001, 100_000.0
    nar = (db - av) / (1.0 - q)
    assert one_period(nar_op(eop=True), av, q, db)[0] == av - q * nar


CLOSED_FORM_CASES = [
    (rng.uniform(-5e4, 2e5), rng.uniform(0.0, 0.05), rng.uniform(2e5, 1e6), k, i, j)
    for rng in [random.Random(11)]
    for _ in range(12)
    for k, i, j in [
        (rng.choice([None, rng.uniform(1.0, 3.0)]), rng.choice([None, rng.uniform(0.0, 0.1)]),
         rng.choice([None, rng.uniform(-0.02, 0.1)]))
    ]
]


@pytest.mark.parametrize(("av", "q", "db", "k", "i", "j"), CLOSED_FORM_CASES)
def test_deduct_nar_against_the_closed_forms(av, q, db, k, i, j) -> None:
    corridor = [k] if k is not None else []
    assert one_period(nar_op(corridor=k is not None), av, q, db, *corridor)[0] == closed_form_bop(av, q, db, k)
    optional = [x for x in (k, i, j) if x is not None]
    operation = nar_op(eop=True, corridor=k is not None, discount=i is not None, credited=j is not None)
    assert one_period(operation, av, q, db, *optional)[0] == closed_form_eop(av, q, db, k, i, j)


@pytest.mark.parametrize(
    ("operation", "av", "inputs", "fragment"),
    [
        (nar_op(), 12_000.25, [0.001, 10_000.0], "period 0 (account value 12000.25 exceeds death benefit 10000.00)"),
        # at the end of the period the projected account value is reported
        (
            nar_op(eop=True, credited=True),
            9_900.0,
            [0.001, 10_000.0, 0.02],
            "period 0 (account value 10098.00 exceeds death benefit 10000.00)",
        ),
    ],
)
def test_negative_net_amount_at_risk(operation, av, inputs, fragment) -> None:
    with pytest.raises(ComputeError) as err:
        one_period(operation, av, *inputs)
    message = str(err.value)
    assert "deduct_nar: net amount at risk is negative in period " in message
    assert fragment + (
        ". A negative amount at risk credits the account value instead of charging it, and compounds. Pass "
        "corridor_factor= for the standard corridor test, or raise the death benefit."
    ) in message


def test_negative_nar_names_the_period_within_the_row() -> None:
    kwargs = program(n_periods=5, input_columns=["q", "db", "x"],
                     ops=[op("Add", expr_arg=inp(2)), op("DeductNAR", coi_rate_arg=inp(0), death_benefit_arg=inp(1))])
    df = pl.DataFrame({"init": [0.0, 0.0], "q": [0.0, 0.0], "db": [1000.0, 25.0], "x": [10.0, 10.0]})
    with pytest.raises(ComputeError, match=r"negative in period 2 \(account value 30\.00 exceeds death benefit 25\.00\)"):
        run(df, ["init", "q", "db", "x"], kwargs)


def test_deduct_nar_rounds_its_charge() -> None:
    # COI = 0.0012345 x 80,000 = 98.76000000000001, rounded to 98.76 before it is taken.
    assert 0.0012345 * 80_000.0 != 98.76
    new, increment = one_period(nar_op() | {"round_charge": 2}, 20_000.0, 0.0012345, 100_000.0)
    assert new == 20_000.0 - 98.76
    assert increment == new - 20_000.0


def test_a_universal_life_month_by_hand() -> None:
    """Premium in, expense out, COI on the NAR with a corridor, interest between floor and cap."""
    kwargs = program(
        input_columns=["premium", "expense", "q", "db", "k", "rate", "floor", "cap"],
        track_increments=True,
        ops=[
            op("Add", expr_arg=inp(0), label="premium"),
            op("Subtract", expr_arg=inp(1), label="expense"),
            op("DeductNAR", coi_rate_arg=inp(2), death_benefit_arg=inp(3), corridor_factor_arg=inp(4),
               round_charge=2, label="coi"),
            op("GrowCapped", rate_arg=inp(5), floor_arg=inp(6), cap_arg=inp(7), label="interest"),
        ],
    )
    df = pl.DataFrame({"init": [1000.0], "premium": [100.0], "expense": [10.0], "q": [0.0001], "db": [100_000.0],
                       "k": [2.5], "rate": [0.006], "floor": [0.0], "cap": [0.004]})
    out = run(df, ["init", "premium", "expense", "q", "db", "k", "rate", "floor", "cap"], kwargs).row(0)
    # By hand: 1,000 + 100 - 10 = 1,090; NAR = max(100,000 - 1,090, 1.5 x 1,090) = 98,910;
    # COI = 0.0001 x 98,910 = 9.891, rounded to 9.89; 1,090 - 9.89 = 1,080.11;
    # interest at the 0.4% cap: 4.32044; account value 1,084.43044.
    av, premium, expense, coi, interest = (x[0] for x in out)
    assert (premium, expense, coi) == (100.0, -10.0, pytest.approx(-9.89, abs=1e-12))
    assert interest == pytest.approx(4.32044, abs=1e-9)
    assert av == pytest.approx(1084.43044, abs=1e-9)
