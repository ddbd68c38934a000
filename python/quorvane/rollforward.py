"""
Roll-forward programs: account values and other balances projected period by period.

A `Rollforward` names the balances (states) and the moments inside a period
(points), then lists operations that read and write state values at points.
`Rollforward.expr` turns the program into one Polars expression whose Struct
result holds, per policy, a list of values per captured state/point (named
``"state@point"``) and, optionally, a list per labelled operation with the
amount it added (named ``"increment_<label>"``).

Within a period, values flow from earlier points to later ones: a value
written at a point is seen at every later point until it is overwritten. Each
period starts with every point of a state at the previous period's
end-of-period value (the initial value in period 0).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import polars as pl

from quorvane import projection
from quorvane._plugin import plain, plugin_expr, to_expr, to_float_expr

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence

    from quorvane._plugin import IntoExpr

__all__ = ["Rollforward", "StateRef"]


@dataclass(frozen=True)
class StateRef:
    """
    The current value of a state at a point, used as an operand (see `Rollforward.state`).

    `Rollforward.state` builds one and checks the names against its program;
    one built directly is checked when an operation uses it.

    Parameters
    ----------
    state
        The state's name.
    point
        The point's name; None is the end-of-period point.

    Examples
    --------
    >>> import quorvane as qv
    >>> rf = qv.Rollforward(states=["av", "db"])
    >>> rf.state("db", "bop")
    StateRef(state='db', point='bop')
    """

    state: str
    point: str | None = None


#: An operand: an expression, a column name, a number, or a state's current value.
Operand = Union["IntoExpr", StateRef]
#: Where an operation writes: a state name (at the end-of-period point), "state@point", or a StateRef.
Target = Union[str, StateRef]


class Rollforward:
    """
    Build a roll-forward program and turn it into a Polars expression.

    Operations run in the order they are added, in every period of every
    policy. Their operands are Polars expressions, column names, numbers, or
    state references (`state`); an input column holds one value per policy
    (the same in every period) or a list with one value per period. Methods
    return the builder, so calls chain.

    Parameters
    ----------
    states
        Names of the rolled-forward balances.
    points
        Names of the moments inside a period, in the order values flow.
    bop
        The beginning-of-period point, where the carried value arrives
        (default: the first point).
    eop
        The end-of-period point, whose value is carried into the next period
        (default: the last point).

    Raises
    ------
    TypeError
        If `states` or `points` is a single string.
    ValueError
        If a list is empty, holds an empty name, a name with "@" or a name
        twice, or `bop`/`eop` is not one of the points.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> rf = qv.Rollforward(states=["av"], points=["bop", "eop"])
    >>> _ = rf.add("av", "premium", label="premium").grow("av", "rate", label="interest")
    >>> df = pl.DataFrame({"av0": [100.0], "premium": [10.0], "rate": [[0.1, 0.0]]})
    >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2, track_increments=True)).unnest("rollforward")
    shape: (1, 3)
    ┌────────────────┬───────────────────┬────────────────────┐
    │ av@eop         ┆ increment_premium ┆ increment_interest │
    │ ---            ┆ ---               ┆ ---                │
    │ list[f64]      ┆ list[f64]         ┆ list[f64]          │
    ╞════════════════╪═══════════════════╪════════════════════╡
    │ [121.0, 131.0] ┆ [10.0, 10.0]      ┆ [11.0, 0.0]        │
    └────────────────┴───────────────────┴────────────────────┘
    """

    def __init__(
        self,
        states: Sequence[str],
        points: Sequence[str] = ("bop", "eop"),
        *,
        bop: str | None = None,
        eop: str | None = None,
    ) -> None:
        self._states = _names(states, "states")
        self._points = _names(points, "points")
        self._bop = self._point_index(bop if bop is not None else self._points[0])
        self._eop = self._point_index(eop if eop is not None else self._points[-1])
        self._ops: list[dict[str, Any]] = []
        self._operands: list[Operand | None] = []  # per op, for the input numbering at expr()
        self._captures: list[tuple[int, int]] = []
        self._lapse: list[int] = []
        self._boundary: IntoExpr | None = None

    # --- references ---------------------------------------------------------

    def state(self, name: str, point: str | None = None) -> StateRef:
        """
        Refer to a state's current value at a point (default: the end-of-period point).

        The value is read when the operation runs, after the operations
        before it in the same period.

        Parameters
        ----------
        name
            A state of this program.
        point
            A point of this program; None is the end-of-period point.

        Returns
        -------
        StateRef
            The reference, to pass as an operation's operand or target.

        Raises
        ------
        ValueError
            If the state or the point is not one of the program's.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av", "db"])
        >>> _ = rf.add("db", rf.state("av", "bop"))  # db grows by av's start-of-period value
        >>> df = pl.DataFrame({"av0": [5.0], "db0": [0.0]})
        >>> df.select(rf.expr(initial={"av": "av0", "db": "db0"}, n_periods=3)).unnest("rollforward")["db@eop"].to_list()
        [[5.0, 10.0, 15.0]]
        """
        ref = StateRef(name, point)
        self._resolve(ref)
        return ref

    # --- operations ---------------------------------------------------------

    def add(self, target: Target, amount: Operand, *, label: str | None = None) -> Rollforward:
        """
        Add `amount` to the target: AV' = amount + AV.

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        amount
            What is added: an expression, a column name or a number
            (one value per policy, or a list with one value per period), or a
            `state` reference.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If the target names an unknown state or point, or `label` is empty.
        TypeError
            If an operand is not an expression, a column name, a number or a
            state reference.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).add("av", "premium")
        >>> df = pl.DataFrame({"av0": [100.0], "premium": [[10.0, 20.0]]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[110.0, 130.0]]
        """
        return self._op("Add", target, {"expr_arg": amount}, label=label)

    def subtract(self, target: Target, amount: Operand, *, label: str | None = None) -> Rollforward:
        """
        Subtract `amount` from the target: AV' = AV - amount.

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        amount
            What is subtracted: an expression, a column name or a number
            (one value per policy, or a list with one value per period), or a
            `state` reference.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If the target names an unknown state or point, or `label` is empty.
        TypeError
            If an operand is not an expression, a column name, a number or a
            state reference.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).subtract("av", 25.0)
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[75.0, 50.0]]
        """
        return self._op("Subtract", target, {"expr_arg": amount}, label=label)

    def charge(
        self, target: Target, rate: Operand, *, round_charge: int | None = None, label: str | None = None
    ) -> Rollforward:
        """
        Take a proportional charge: AV' = (1 - rate) * AV.

        With `round_charge` d the charge rate * AV is rounded to d decimals
        (halves away from zero) before it is taken.

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        rate
            The charge rate: an expression, a column name or a number
            (one value per policy, or a list with one value per period), or a
            `state` reference.
        round_charge
            Decimals to round the amount (rate * AV) to, halves away from
            zero, before it is applied; None keeps it unrounded.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If the target names an unknown state or point, or `label` is empty.
        TypeError
            If an operand is not an expression, a column name, a number or a
            state reference.
            Also if `round_charge` is not an integer.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).charge("av", 0.015, round_charge=0)
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[98.0, 97.0]]
        """
        extra = {"round_charge": _decimals(round_charge, "round_charge", optional=True)}
        return self._op("Charge", target, {"rate_arg": rate}, label=label, extra=extra)

    def grow(
        self, target: Target, rate: Operand, *, round_charge: int | None = None, label: str | None = None
    ) -> Rollforward:
        """
        Grow by a rate: AV' = (rate + 1) * AV.

        With `round_charge` d the growth rate * AV is rounded to d decimals first.

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        rate
            The growth rate per period: an expression, a column name or a number
            (one value per policy, or a list with one value per period), or a
            `state` reference.
        round_charge
            Decimals to round the amount (rate * AV) to, halves away from
            zero, before it is applied; None keeps it unrounded.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If the target names an unknown state or point, or `label` is empty.
        TypeError
            If an operand is not an expression, a column name, a number or a
            state reference.
            Also if `round_charge` is not an integer.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).grow("av", "rate")
        >>> df = pl.DataFrame({"av0": [100.0], "rate": [[0.5, 0.25]]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[150.0, 187.5]]
        """
        extra = {"round_charge": _decimals(round_charge, "round_charge", optional=True)}
        return self._op("Grow", target, {"rate_arg": rate}, label=label, extra=extra)

    def grow_capped(
        self, target: Target, rate: Operand, *, floor: Operand, cap: Operand, label: str | None = None
    ) -> Rollforward:
        """
        Grow by the rate held between a floor and a cap: AV' = (min(max(rate, floor), cap) + 1) * AV.

        The floor must not exceed the cap (a NaN bound fails the call too).

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        rate
            The uncapped growth rate: an expression, a column name or a number
            (one value per policy, or a list with one value per period), or a
            `state` reference.
        floor, cap
            The lowest and the highest rate credited; each an operand like `rate`.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If `floor` and `cap` are numbers and `floor` is not at most `cap`
            (NaN included), the target names an unknown state or point, or
            `label` is empty.
        TypeError
            If an operand is not an expression, a column name, a number or a
            state reference.
        polars.exceptions.ComputeError
            When the query runs, if a policy's floor exceeds its cap.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).grow_capped("av", "index", floor=0.0, cap=0.05)
        >>> df = pl.DataFrame({"av0": [100.0], "index": [[-0.2, 0.5]]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[100.0, 105.0]]
        """
        if _is_number(floor) and _is_number(cap) and not float(cap) >= float(floor):  # type: ignore[arg-type]
            msg = f"`grow_capped` needs floor <= cap, got floor={floor!r} and cap={cap!r}"
            raise ValueError(msg)
        operands = {"rate_arg": rate, "floor_arg": floor, "cap_arg": cap}
        return self._op("GrowCapped", target, operands, label=label)

    def deduct_nar(
        self,
        target: Target,
        coi_rate: Operand,
        death_benefit: Operand,
        *,
        corridor_factor: Operand | None = None,
        nar_at_end_of_period: bool = False,
        coi_discount_rate: Operand | None = None,
        credited_rate: Operand | None = None,
        round_charge: int | None = None,
        label: str | None = None,
    ) -> Rollforward:
        """
        Deduct the cost of insurance on the net amount at risk: AV' = AV - COI.

        At the start of the period NAR = DB - AV, and COI = coi_rate * NAR.
        With ``nar_at_end_of_period=True`` the account value is first
        projected to the end of the period with `credited_rate` (A = (1 + j) AV)
        and the charge is discounted with `coi_discount_rate` (v = 1 / (1 + i)):
        NAR = (DB - A) / (1 - q (1 + j) v), COI = q NAR v.

        A `corridor_factor` k keeps the amount at risk at least (k - 1) times
        the account value (the standard corridor test). Without one, an
        account value above the death benefit fails the call rather than
        crediting the account.

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        coi_rate
            The cost-of-insurance rate q per period: an expression, a column name or a number (one value per policy,
            or a list with one value per period), or a `state` reference.
        death_benefit
            The death benefit DB; an operand like `coi_rate`.
        corridor_factor
            The corridor factor k (an operand), or None for no corridor.
        nar_at_end_of_period
            Measure the amount at risk at the end of the period (True) rather
            than at its start.
        coi_discount_rate
            The rate i that discounts the charge; only with
            ``nar_at_end_of_period=True`` (None: no discount).
        credited_rate
            The rate j that projects the account value to the end of the
            period; only with ``nar_at_end_of_period=True`` (None: 0).
        round_charge
            Decimals to round the charge to, halves away from zero; None
            keeps it unrounded.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        TypeError
            If `nar_at_end_of_period` is not a bool, `round_charge` is not an
            integer, or an operand is not an expression, a column name, a
            number or a state reference.
        ValueError
            If `coi_discount_rate` or `credited_rate` is given without
            ``nar_at_end_of_period=True``, the target names an unknown state
            or point, or `label` is empty.
        polars.exceptions.ComputeError
            When the query runs, if a policy's account value exceeds its death
            benefit and no `corridor_factor` is given.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).deduct_nar("av", 0.01, 1100.0)
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[90.0, 79.9]]
        """
        if not isinstance(nar_at_end_of_period, bool):
            msg = f"`nar_at_end_of_period` must be True or False, got {nar_at_end_of_period!r}"
            raise TypeError(msg)
        if not nar_at_end_of_period:
            for name, value in (("coi_discount_rate", coi_discount_rate), ("credited_rate", credited_rate)):
                if value is not None:
                    msg = (
                        f"`{name}` only applies with `nar_at_end_of_period=True`; "
                        "at the start of the period the amount at risk is DB - AV"
                    )
                    raise ValueError(msg)
        operands = {
            "coi_rate_arg": coi_rate,
            "death_benefit_arg": death_benefit,
            "corridor_factor_arg": corridor_factor,
            "coi_discount_rate_arg": coi_discount_rate,
            "credited_rate_arg": credited_rate,
        }
        extra = {
            "nar_at_end_of_period": nar_at_end_of_period,
            "round_charge": _decimals(round_charge, "round_charge", optional=True),
        }
        return self._op("DeductNAR", target, operands, label=label, extra=extra)

    def ratchet(
        self, target: Target, to: Operand, *, when: Operand | None = None, label: str | None = None
    ) -> Rollforward:
        """
        Raise the target to `to` when `to` is higher: AV' = max(AV, to).

        With `when`, only in periods where `when` is non-zero (a 0/1 or Boolean
        column or list).

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        to
            The level to raise the target to: an expression, a column name or a number (one value per policy,
            or a list with one value per period), or a `state` reference.
        when
            Where the ratchet applies (an operand; non-zero means yes); None
            applies it in every period.
        label
            Names the operation's increment field (``"increment_<label>"``)
            when the expression tracks increments.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If the target names an unknown state or point, or `label` is empty.
        TypeError
            If an operand is not an expression, a column name, a number or a
            state reference.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).ratchet("av", "peak", when="anniversary")
        >>> df = pl.DataFrame({"av0": [100.0], "peak": [[120.0, 130.0]], "anniversary": [[False, True]]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[100.0, 130.0]]
        """
        return self._op("Ratchet", target, {"to_arg": to, "when_arg": when}, label=label)

    def floor(self, target: Target, value: float) -> Rollforward:
        """
        Keep the target at least `value` (a constant): AV' = max(AV, value).

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        value
            The floor: a plain number, the same for every policy and period.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        TypeError
            If `value` is not a number.
        ValueError
            If the target names an unknown state or point.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).subtract("av", 60.0).floor("av", 0.0)
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[40.0, 0.0]]
        """
        if not _is_number(value):
            msg = f"`floor` takes a constant number, got {value!r}"
            raise TypeError(msg)
        return self._op("Floor", target, {}, extra={"value": float(value)})

    def round(self, target: Target, decimals: int) -> Rollforward:
        """
        Round the target to `decimals` decimals, halves away from zero (negative: tens, hundreds...).

        Parameters
        ----------
        target
            The state that changes: its name (at the end-of-period point),
            ``"state@point"`` or a `state` reference.
        decimals
            The number of decimals, an integer; negative rounds to tens,
            hundreds and so on.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        TypeError
            If `decimals` is not an integer.
        ValueError
            If the target names an unknown state or point.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).grow("av", 0.0125).round("av", 1)
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward")["av@eop"].to_list()
        [[101.3, 102.6]]
        """
        return self._op("Round", target, {}, extra={"decimals": _decimals(decimals, "decimals")})

    # --- program settings ---------------------------------------------------

    def capture(self, *slots: Target) -> Rollforward:
        """
        Return these state/point values, in this order ("av" is av at the end-of-period point, or "av@bop").

        Without any capture, every state is returned at the end-of-period point.
        Calls add to the captures made before.

        Parameters
        ----------
        *slots
            State names (at the end-of-period point), ``"state@point"``
            strings or `state` references.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If a slot names an unknown state or point, or is captured twice.
        TypeError
            If a slot is not a string or a `state` reference.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"], points=["bop", "mid", "eop"])
        >>> _ = rf.add("av@mid", 10.0).grow("av", 0.5).capture("av@mid", "av")
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=2)).unnest("rollforward").row(0)
        ([110.0, 175.0], [165.0, 262.5])
        """
        for slot in slots:
            resolved = self._target(slot)
            if resolved in self._captures:
                s, p = resolved
                msg = f"`{self._states[s]}@{self._points[p]}` is captured twice; each capture is one output field"
                raise ValueError(msg)
            self._captures.append(resolved)
        return self

    def lapse_when_non_positive(self, *states: str) -> Rollforward:
        """
        End a policy once all these states are at or below zero at the end of a period.

        That period keeps its values; every later period is zero. A later call
        replaces the states of an earlier one.

        Parameters
        ----------
        *states
            The states that must all be at or below zero.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Raises
        ------
        ValueError
            If no state is given or a state is unknown.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).subtract("av", 40.0).add("av", 5.0).lapse_when_non_positive("av")
        >>> df = pl.DataFrame({"av0": [100.0]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=4)).unnest("rollforward")["av@eop"].to_list()
        [[65.0, 30.0, -5.0, 0.0]]
        """
        if not states:
            msg = "`lapse_when_non_positive` needs at least one state name"
            raise ValueError(msg)
        self._lapse = [self._state_index(s) for s in states]
        return self

    def contract_boundary(self, indicator: IntoExpr) -> Rollforward:
        """
        End each policy's contract in the first period whose `indicator` is non-zero.

        That period and every later one are zero. `indicator` is a list (one
        0/1 or Boolean per period) or a plain column. A later call replaces
        the indicator.

        Parameters
        ----------
        indicator
            An expression, a column name or a value: a list per policy with
            one flag per period, or one flag per policy.

        Returns
        -------
        Rollforward
            This builder, so calls chain.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).add("av", 10.0).contract_boundary("ended")
        >>> df = pl.DataFrame({"av0": [100.0], "ended": [[0, 0, 1]]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods=3)).unnest("rollforward")["av@eop"].to_list()
        [[110.0, 120.0, 0.0]]
        """
        self._boundary = indicator
        return self

    # --- the expression -----------------------------------------------------

    def expr(
        self,
        *,
        initial: Mapping[str, IntoExpr],
        n_periods: int | IntoExpr | projection.Schedule | None = None,
        track_increments: bool = False,
    ) -> pl.Expr:
        """
        The expression that runs the program for every policy.

        Parameters
        ----------
        initial
            Each state's value at the start of period 0: a column name,
            expression or number per state name.
        n_periods
            An integer for a uniform schedule (list inputs must then hold
            exactly that many values per policy), a column name or expression
            with each policy's own count, or a `projection.Schedule`. Default:
            the current schedule of `quorvane.projection.set`.
        track_increments
            Also return, for every labelled operation, the amount it changed
            its target by in each period (field ``"increment_<label>"``).

        Returns
        -------
        pl.Expr
            A Struct expression named "rollforward" with one List[Float64]
            field per capture, then one per labelled operation.

        Raises
        ------
        TypeError
            If `track_increments` is not a bool, `initial` is not a mapping,
            or `n_periods` is of another kind.
        ValueError
            If `initial` misses a state or names an unknown one, `n_periods`
            is negative, no `n_periods` is given and no schedule is set, or
            two labelled operations share a label while increments are
            tracked.
        polars.exceptions.ComputeError
            When the query runs, if a policy's input list does not hold one
            value per period, or an operation's own check fails (see each
            operation).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).add("av", 10.0, label="premium")
        >>> df = pl.DataFrame({"av0": [100.0, 0.0], "n": [1, 2]})
        >>> df.select(rf.expr(initial={"av": "av0"}, n_periods="n")).unnest("rollforward")["av@eop"].to_list()
        [[110.0], [10.0, 20.0]]

        Notes
        -----
        A policy's row in an error message counts within the chunk or
        streaming batch that Polars hands over, not within the whole frame.
        """
        if not isinstance(track_increments, bool):
            msg = f"`track_increments` must be True or False, got {track_increments!r}"
            raise TypeError(msg)
        kwargs, args = self._program(initial, n_periods, track_increments)
        return plugin_expr("rollforward", args, kwargs).alias("rollforward")

    def program(
        self,
        *,
        initial: Mapping[str, IntoExpr],
        n_periods: int | IntoExpr | projection.Schedule | None = None,
        track_increments: bool = False,
    ) -> tuple[dict[str, Any], list[pl.Expr]]:
        """
        The keyword record and the input expressions `expr` passes to the plugin (for inspection).

        Parameters
        ----------
        initial
            Each state's value at the start of period 0, as for `expr`.
        n_periods
            The schedule, as for `expr`.
        track_increments
            Whether labelled operations return their increments, as for `expr`.

        Returns
        -------
        tuple[dict, list[pl.Expr]]
            The keyword record (states, points, operations with their operand
            numbers, captures, ...) and the input expressions: the initial
            values first, then the operands, then the per-policy counts.

        Raises
        ------
        TypeError, ValueError
            As for `expr`.

        Examples
        --------
        >>> import quorvane as qv
        >>> rf = qv.Rollforward(states=["av"]).add("av", "premium")
        >>> kwargs, inputs = rf.program(initial={"av": "av0"}, n_periods=12)
        >>> kwargs["ops"][0]["op"], kwargs["input_columns"], kwargs["n_periods"], len(inputs)
        ('Add', ['premium'], 12, 2)
        """
        return self._program(initial, n_periods, track_increments)

    # --- internals ----------------------------------------------------------

    def _program(
        self, initial: Mapping[str, IntoExpr], n_periods: Any, track_increments: bool
    ) -> tuple[dict[str, Any], list[pl.Expr]]:
        init_exprs = self._initial_exprs(initial)
        inputs = _Inputs()
        ops = [self._resolve_op(op, operands, inputs) for op, operands in zip(self._ops, self._operands)]
        boundary = inputs.index_of(self._boundary) if self._boundary is not None else None
        if track_increments:
            self._check_labels()
        uniform, counts = _schedule(n_periods)
        captures = self._captures or [(s, self._eop) for s in range(len(self._states))]
        args = init_exprs + inputs.exprs
        per_policy_arg = None
        if counts is not None:
            per_policy_arg = len(args)
            args.append(counts)
        kwargs: dict[str, Any] = {
            "ir": {
                "states": [{"name": s} for s in self._states],
                "points": list(self._points),
                "inputs": list(inputs.names),
            },
            "captures": [[self._states[s], self._points[p]] for s, p in captures],
            "track_increments": track_increments,
            "lapse_when_all_non_positive": [self._states[s] for s in self._lapse],
            "contract_boundary": inputs.names[boundary] if boundary is not None else None,
            "n_states": len(self._states),
            "n_points": len(self._points),
            "n_periods": uniform,
            "bop_idx": self._bop,
            "eop_idx": self._eop,
            "input_columns": list(inputs.names),
            "ops": ops,
            "captures_resolved": [{"state": s, "point": p} for s, p in captures],
            "lapse_state_indices": list(self._lapse),
            "contract_boundary_arg": boundary,
            "per_policy_lengths_arg": per_policy_arg,
            "require_uniform": counts is None,
        }
        return kwargs, args

    def _op(
        self,
        name: str,
        target: Target,
        operands: dict[str, Operand | None],
        *,
        label: str | None = None,
        extra: dict[str, Any] | None = None,
    ) -> Rollforward:
        s, p = self._target(target)
        for value in operands.values():
            if isinstance(value, StateRef):
                self._resolve(value)
            elif value is not None:
                _operand_expr(value)  # refuse what cannot become an input column now
        if label is not None and (not isinstance(label, str) or not label):
            msg = f"`label` must be a non-empty string, got {label!r}"
            raise ValueError(msg)
        op: dict[str, Any] = {"op": name, "target_state": s, "target_point": p, **(extra or {})}
        if name not in ("Floor", "Round"):
            op["label"] = label
        self._ops.append(op)
        self._operands.append(operands)  # type: ignore[arg-type]
        return self

    def _resolve_op(self, op: dict[str, Any], operands: Any, inputs: _Inputs) -> dict[str, Any]:
        out = dict(op)
        for key, value in operands.items():
            if value is None:
                out[key] = None
            elif isinstance(value, StateRef):
                s, p = self._resolve(value)
                out[key] = {"kind": "state", "state": s, "point": p}
            else:
                out[key] = {"kind": "input", "idx": inputs.index_of(value)}
        return out

    def _initial_exprs(self, initial: Mapping[str, IntoExpr]) -> list[pl.Expr]:
        if not isinstance(initial, Mapping):
            msg = f"`initial` must map each state name to its starting value, got {type(initial).__name__}"
            raise TypeError(msg)
        unknown = [k for k in initial if k not in self._states]
        if unknown:
            msg = f"`initial` names unknown state(s) {_listing(unknown)}; the states are {_listing(self._states)}"
            raise ValueError(msg)
        missing = [s for s in self._states if s not in initial]
        if missing:
            msg = f"`initial` has no starting value for state(s) {_listing(missing)}"
            raise ValueError(msg)
        return [_operand_expr(initial[s]).cast(pl.Float64) for s in self._states]

    def _check_labels(self) -> None:
        seen: dict[str, int] = {}
        for i, op in enumerate(self._ops):
            label = op.get("label")
            if label is None:
                continue
            if label in seen:
                msg = (
                    f"operations {seen[label]} ({self._ops[seen[label]]['op']}) and {i} ({op['op']}) share the "
                    f"label {label!r}; with `track_increments=True` each labelled operation returns its own "
                    "increment field, so labels must be unique"
                )
                raise ValueError(msg)
            seen[label] = i

    def _target(self, target: Target) -> tuple[int, int]:
        if isinstance(target, StateRef):
            return self._resolve(target)
        if not isinstance(target, str):
            msg = f"a target is a state name, 'state@point' or a `state(...)` reference, got {target!r}"
            raise TypeError(msg)
        state, _, point = target.partition("@")
        return self._resolve(StateRef(state, point or None))

    def _resolve(self, ref: StateRef) -> tuple[int, int]:
        s = self._state_index(ref.state)
        p = self._eop if ref.point is None else self._point_index(ref.point)
        return s, p

    def _state_index(self, name: str) -> int:
        try:
            return self._states.index(name)
        except ValueError:
            msg = f"unknown state {name!r}; the states are {_listing(self._states)}"
            raise ValueError(msg) from None

    def _point_index(self, name: str) -> int:
        try:
            return self._points.index(name)
        except ValueError:
            msg = f"unknown point {name!r}; the points are {_listing(self._points)}"
            raise ValueError(msg) from None

    def __repr__(self) -> str:
        ops = ", ".join(op["op"] for op in self._ops)
        return f"Rollforward(states={self._states}, points={self._points}, ops=[{ops}])"


class _Inputs:
    """Numbers the program's input columns; the same expression is passed once."""

    def __init__(self) -> None:
        self.exprs: list[pl.Expr] = []
        self.names: list[str] = []

    def index_of(self, value: IntoExpr) -> int:
        expr = _operand_expr(value)
        for j, known in enumerate(self.exprs):
            if known.meta.eq(expr):
                return j
        self.exprs.append(expr)
        self.names.append(_input_name(value, expr, len(self.names)))
        return len(self.exprs) - 1


def _operand_expr(value: Any) -> pl.Expr:
    if isinstance(value, StateRef):
        msg = "a state reference cannot be used here; pass a column name, expression or number"
        raise TypeError(msg)
    if _is_number(value) or isinstance(value, (pl.Expr, pl.Series, str)):
        return to_float_expr(value)
    msg = f"an operand is an expression, a column name, a number or a state reference, got {value!r}"
    raise TypeError(msg)


def _input_name(value: Any, expr: pl.Expr, j: int) -> str:
    if isinstance(value, str):
        return value
    if _is_number(value):
        return repr(float(value))
    try:
        return expr.meta.output_name()
    except Exception:  # noqa: BLE001 - expressions without one output name
        return f"input_{j}"


def _schedule(n_periods: Any) -> tuple[int, pl.Expr | None]:
    """(n_periods for the record, per-policy count expression or None)."""
    n_periods = plain(n_periods)
    if n_periods is None:
        n_periods = projection.get()
        if n_periods is None:
            msg = (
                "pass `n_periods=` (an integer, or per-policy counts) or set a projection schedule with "
                "`quorvane.projection.set(...)`"
            )
            raise ValueError(msg)
    if isinstance(n_periods, projection.Schedule):
        counts = n_periods.n_periods
        if isinstance(counts, pl.Expr):
            return 0, counts
        n_periods = counts
    if isinstance(n_periods, bool):
        msg = f"`n_periods` must be an integer or per-policy counts, got {n_periods!r}"
        raise TypeError(msg)
    if isinstance(n_periods, int):
        if n_periods < 0:
            msg = f"`n_periods` must not be negative, got {n_periods}"
            raise ValueError(msg)
        return n_periods, None
    if isinstance(n_periods, (pl.Expr, pl.Series, str)):
        return 0, to_expr(n_periods).cast(pl.Int64)
    msg = f"`n_periods` must be an integer, a column name, an expression or a Schedule, got {n_periods!r}"
    raise TypeError(msg)


def _is_number(value: Any) -> bool:
    value = plain(value)
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _decimals(value: Any, name: str, *, optional: bool = False) -> int | None:
    value = plain(value)
    if value is None and optional:
        return None
    if not isinstance(value, int) or isinstance(value, bool) or not -(2**31) <= value < 2**31:
        msg = f"`{name}` must be an integer number of decimals, got {value!r}"
        raise TypeError(msg)
    return value


def _names(values: Iterable[str], what: str) -> list[str]:
    if isinstance(values, str):
        msg = f"`{what}` takes a list of names, got the single string {values!r}"
        raise TypeError(msg)
    names = list(values)
    if not names:
        msg = f"a roll-forward program needs at least one name in `{what}`"
        raise ValueError(msg)
    for name in names:
        if not isinstance(name, str) or not name or "@" in name:
            msg = f"names in `{what}` must be non-empty strings without '@', got {name!r}"
            raise ValueError(msg)
    dupes = sorted({n for n in names if names.count(n) > 1})
    if dupes:
        msg = f"`{what}` names {_listing(dupes)} more than once"
        raise ValueError(msg)
    return names


def _listing(names: Iterable[str]) -> str:
    return ", ".join(repr(n) for n in names)


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
