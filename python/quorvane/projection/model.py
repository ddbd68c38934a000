"""
Projections: a whole model written once as formulas of the period, run by the core in one pass.

A `Projection` holds variables (one value per policy and period), scalars
(one value per policy) and the inputs they read. `Projection.expr` and
`Projection.totals` compile them into a small program (see
`quorvane.projection.compiler`) and return one Polars expression that runs
every policy through it, lanes of policies at a time, with only the requested
results leaving the core.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import polars as pl

from quorvane._plugin import call_plugin, plain, spread, to_expr
from quorvane.projection.compiler import compile_program
from quorvane.projection.nodes import IntoNode, Node, as_node
from quorvane.projection.schedule import InForceSchedule, Schedule

if TYPE_CHECKING:
    from collections.abc import Iterable

    from quorvane._plugin import IntoExpr
    from quorvane.curves import Curve
    from quorvane.tables.registry import OnMissing

__all__ = ["Projection"]


class Projection:
    """
    A model as formulas of the period, compiled and run by the core for every policy in one pass.

    Parameters
    ----------
    n_periods
        How many periods each policy runs: an integer (every policy alike), a
        column name or expression (a count per policy; a null count runs no
        period), or a `Schedule` (whose axes then become nodes:
        `month`, `t_years`, `policy_month`, `policy_year`, `attained_age`).

    Raises
    ------
    TypeError
        If `n_periods` is a bool, a float or of another kind.
    ValueError
        If an integer `n_periods` is negative.

    Notes
    -----
    Variables (`var`) hold one value per period; they may refer to each other
    and to themselves through lags (a forward recursion) or through leads (a
    backward recursion), never in a circle at the same period nor through both.
    Scalars (`scalar`) hold one value per policy, over reductions (`sum`, `pv`,
    `first`, `last`, `at`, `irr`); variables may use scalars, and the engine
    runs the stages in dependency order. Results are identical, bit for bit,
    to the formulas evaluated one policy at a time in period order.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane.projection import Projection
    >>> proj = Projection(n_periods="n")
    >>> t = proj.t
    >>> _ = proj.var("in_force", (1 - proj.col("q")) ** t)
    >>> _ = proj.var("claims", proj["in_force"] * proj.col("q") * proj.col("sa"))
    >>> df = pl.DataFrame({"n": [2, 3], "q": [0.1, 0.5], "sa": [100.0, 10.0]})
    >>> df.select(proj.expr(claims=proj["claims"], total=proj.sum(proj["claims"]))).unnest("projection")
    shape: (2, 2)
    ┌──────────────────┬───────┐
    │ claims           ┆ total │
    │ ---              ┆ ---   │
    │ list[f64]        ┆ f64   │
    ╞══════════════════╪═══════╡
    │ [10.0, 9.0]      ┆ 19.0  │
    │ [5.0, 2.5, 1.25] ┆ 8.75  │
    └──────────────────┴───────┘
    """

    def __init__(self, n_periods: int | IntoExpr | Schedule) -> None:
        n_periods = plain(n_periods)
        self._schedule: Schedule | None = None
        if isinstance(n_periods, Schedule):
            self._schedule = n_periods
            n_periods = n_periods.n_periods
        if isinstance(n_periods, bool) or isinstance(n_periods, float):
            msg = f"`n_periods` must be an integer, a column name or expression, or a Schedule; got {n_periods!r}"
            raise TypeError(msg)
        if isinstance(n_periods, int) and n_periods < 0:
            msg = f"`n_periods` must not be negative, got {n_periods}"
            raise ValueError(msg)
        if not isinstance(n_periods, (int, str, pl.Expr, pl.Series)):
            msg = f"`n_periods` must be an integer, a column name or expression, or a Schedule; got {n_periods!r}"
            raise TypeError(msg)
        self._n_periods: int | pl.Expr = n_periods if isinstance(n_periods, int) else to_expr(n_periods)
        self._vars: dict[str, Node] = {}
        self._scalars: dict[str, Node] = {}
        self._cols: list[pl.Expr] = []
        self._col_names: list[str] = []
        self._col_index: dict[str, int] = {}
        self._by_period: list[list[float]] = []
        self._tables: list[tuple[Any, tuple[str, float | None]]] = []  # (handle, missing-key rule)
        self._curves: list[Curve] = []

    # --- inputs -----------------------------------------------------------------

    @property
    def t(self) -> Node:
        """
        The period index: 0, 1, ..., n - 1.

        Returns
        -------
        Node
            A node worth the period's index in each period.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=3)
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(t=proj.t)).item()
        {'t': [0.0, 1.0, 2.0]}
        """
        return Node("t")

    def col(self, name_or_expr: IntoExpr) -> Node:
        """
        A column of the frame: one value per policy, or one per period for a List column.

        A List column must hold exactly as many values as the policy runs
        periods (the call fails naming the row otherwise). Values are read as
        Float64; a null reads as NaN. The same column asked for twice is read once.

        Parameters
        ----------
        name_or_expr
            A column name or an expression; a plain number gives a constant node.

        Returns
        -------
        Node
            The column's value in each period.

        Raises
        ------
        TypeError
            If `name_or_expr` is neither a name, an expression nor a number.
        polars.exceptions.ComputeError
            When the query runs, if a List column's length differs from the
            policy's period count.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=2)
        >>> df = pl.DataFrame({"sa": [100.0], "q": [[0.1, 0.2]]})
        >>> df.select(proj.expr(claims=proj.col("sa") * proj.col("q"))).item()
        {'claims': [10.0, 20.0]}
        """
        value = plain(name_or_expr)
        if isinstance(value, (bool, int, float)):
            return as_node(value)
        if not isinstance(value, (str, pl.Expr, pl.Series)):
            msg = f"`col` takes a column name or an expression, got {value!r}"
            raise TypeError(msg)
        expr = to_expr(value)
        key = value if isinstance(value, str) else str(expr)
        if key not in self._col_index:
            self._col_index[key] = len(self._cols)
            self._cols.append(expr)
            self._col_names.append(key)
        return Node("col", param=self._col_index[key])

    def by_period(self, values: Iterable[float] | pl.Series) -> Node:
        """
        One vector shared by every policy, indexed by the period (a discount vector, an inflation index).

        A policy that runs more periods than the vector holds fails the call.

        Parameters
        ----------
        values
            A sequence of numbers (or a Series), value k for period k.

        Returns
        -------
        Node
            The vector's value in each period.

        Raises
        ------
        TypeError
            If `values` holds something other than numbers.
        polars.exceptions.ComputeError
            When the query runs, if a policy runs more periods than `values` holds.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=3)
        >>> index = proj.by_period([1.0, 1.5, 2.0, 2.5])
        >>> pl.DataFrame({"expense": [50.0]}).select(proj.expr(e=proj.col("expense") * index)).item()
        {'e': [50.0, 75.0, 100.0]}
        """
        try:
            floats = [float(v) for v in values]
        except (TypeError, ValueError):
            msg = f"`by_period` takes a sequence of numbers, got {values!r}"
            raise TypeError(msg) from None
        self._by_period.append(floats)
        return Node("by_period", param=len(self._by_period) - 1)

    def lookup(
        self,
        table: Any,
        *keys: IntoNode,
        on_missing: OnMissing | None = None,
        fill_value: float | None = None,
    ) -> Node:
        """
        A registered table's value at key nodes (e.g. an attained age and a duration).

        `table` is a `quorvane.Table` handle or a `quorvane.SelectUltimateTable`
        handle; the data it pins is read. Keys are numbers: whole values find
        integer keys. A select-and-ultimate table takes two keys, the issue age
        and the duration (policy years from 1), and gives the rate
        `SelectUltimateTable.lookup` gives.

        A key without a value follows the missing-key rule: `on_missing` and
        `fill_value` as in `quorvane.lookup`, by default the Table handle's own
        rule ("raise" for a select-and-ultimate table). "raise" fails naming
        the row, the period and the keys; "nan" and "null" give NaN (a
        projection's values are numbers); "fill" gives `fill_value`.

        Parameters
        ----------
        table
            A `quorvane.Table` or `quorvane.SelectUltimateTable` handle.
        *keys
            One node or number per key column, in the table's key order.
        on_missing
            "raise", "nan", "null" or "fill"; None keeps the handle's rule.
        fill_value
            The value for missing keys with ``on_missing="fill"``.

        Returns
        -------
        Node
            The table's value in each period.

        Raises
        ------
        TypeError
            If `table` is not a table handle, or a key is neither a node nor a number.
        ValueError
            If the number of keys differs from the table's, or the missing-key
            rule is invalid.
        polars.exceptions.ComputeError
            When the query runs, if a key has no value under the "raise" rule.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> import quorvane as qv
        >>> rates = pl.DataFrame({"age": [40, 41, 42], "q": [0.001, 0.002, 0.003]})
        >>> mortality = qv.Table.register("doc_proj_q", rates, "age", "q", replace=True)
        >>> proj = Projection(n_periods=3)
        >>> pl.DataFrame({"age": [40]}).select(proj.expr(q=proj.lookup(mortality, proj.col("age") + proj.t))).item()
        {'q': [0.001, 0.002, 0.003]}
        """
        from quorvane.tables import SelectUltimateTable, Table
        from quorvane.tables.registry import _policy

        if isinstance(table, SelectUltimateTable):
            if len(keys) != 2:
                msg = (
                    f"select-and-ultimate table {table.name!r} is looked up with 2 keys (issue age, duration), "
                    f"but the lookup gives {len(keys)} key(s)"
                )
                raise ValueError(msg)
            policy = _policy(on_missing, fill_value)
        elif isinstance(table, Table):
            if len(keys) != len(table.keys):
                msg = (
                    f"table {table.name!r} has {len(table.keys)} key column(s) {list(table.keys)}, "
                    f"but the lookup gives {len(keys)} key(s)"
                )
                raise ValueError(msg)
            own = (table._on_missing, table._fill_value)  # noqa: SLF001 - the handle's missing-key rule
            policy = own if on_missing is None and fill_value is None else _policy(on_missing, fill_value)
        else:
            msg = (
                f"`lookup` takes a quorvane.Table or SelectUltimateTable handle, got {type(table).__name__}; "
                "get one with quorvane.Table(name), Table.register(...) or SelectUltimateTable.register(...)"
            )
            raise TypeError(msg)
        index = next((i for i, (t, p) in enumerate(self._tables) if t is table and p == policy), None)
        if index is None:
            self._tables.append((table, policy))
            index = len(self._tables) - 1
        return Node("lookup", tuple(as_node(k) for k in keys), (index,))

    def discount(self, curve: Curve, years: IntoNode) -> Node:
        """
        The curve's discount factor at `years` (as `Curve.discount`; NaN for a negative time).

        Parameters
        ----------
        curve
            A `quorvane.Curve`.
        years
            The time in years: a node or a number.

        Returns
        -------
        Node
            The discount factor in each period.

        Raises
        ------
        TypeError
            If `curve` is not a `quorvane.Curve`, or `years` is neither a node nor
            a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> import quorvane as qv
        >>> proj = Projection(n_periods=3)
        >>> flat = qv.Curve.linear([1.0], [0.25])
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(v=proj.discount(flat, proj.t))).item()
        {'v': [1.0, 0.8, 0.64]}
        """
        return Node("discount", (as_node(years),), self._curve_index(curve))

    def rate(self, curve: Curve, years: IntoNode) -> Node:
        """
        The curve's rate at `years` (as `Curve.rate`).

        Parameters
        ----------
        curve
            A `quorvane.Curve`.
        years
            The time in years: a node or a number.

        Returns
        -------
        Node
            The curve's rate in each period.

        Raises
        ------
        TypeError
            If `curve` is not a `quorvane.Curve`, or `years` is neither a node nor
            a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> import quorvane as qv
        >>> proj = Projection(n_periods=3)
        >>> curve = qv.Curve.linear([0.0, 2.0], [0.02, 0.04])
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(r=proj.rate(curve, proj.t))).item()
        {'r': [0.02, 0.03, 0.04]}
        """
        return Node("rate", (as_node(years),), self._curve_index(curve))

    def _curve_index(self, curve: Curve) -> int:
        from quorvane.curves import Curve

        if not isinstance(curve, Curve):
            msg = f"expected a quorvane.Curve, got {type(curve).__name__}"
            raise TypeError(msg)
        for i, c in enumerate(self._curves):
            if c is curve:
                return i
        self._curves.append(curve)
        return len(self._curves) - 1

    # --- schedule axes -------------------------------------------------------------

    def _require_schedule(self, axis: str) -> Schedule:
        if self._schedule is None:
            msg = f"`proj.{axis}` needs a Schedule: build the projection with Projection(n_periods=schedule)"
            raise ValueError(msg)
        return self._schedule

    def _step(self, axis: str) -> int:
        schedule = self._require_schedule(axis)
        ppy = schedule.periods_per_year
        if 12 % ppy != 0:
            msg = f"`proj.{axis}` needs whole months per period; {ppy} periods a year do not divide 12"
            raise ValueError(msg)
        return 12 // ppy

    @property
    def month(self) -> Node:
        """
        The schedule's period number: t (0-based) for a schedule, t + 1 for an in-force one.

        Returns
        -------
        Node
            The period number in each period.

        Raises
        ------
        ValueError
            If the projection was not built with a `Schedule`.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> from quorvane.projection import Schedule
        >>> proj = Projection(n_periods=Schedule.uniform(3))
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(m=proj.month)).item()
        {'m': [0.0, 1.0, 2.0]}
        """
        schedule = self._require_schedule("month")
        return self.t + 1 if isinstance(schedule, InForceSchedule) else self.t

    @property
    def t_years(self) -> Node:
        """
        Time in years of each period.

        For a schedule its start, ``t / periods_per_year`` (the boundary axis
        at index t); for an in-force schedule its end, ``(t + 1) / periods_per_year``.

        Returns
        -------
        Node
            The time in years in each period.

        Raises
        ------
        ValueError
            If the projection was not built with a `Schedule`.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> from quorvane.projection import Schedule
        >>> proj = Projection(n_periods=Schedule.uniform(3, periods_per_year=4))
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(t=proj.t_years)).item()
        {'t': [0.0, 0.25, 0.5]}
        """
        schedule = self._require_schedule("t_years")
        return self.month / float(schedule.periods_per_year)

    @property
    def policy_month(self) -> Node:
        """
        The policy month (1 = the first after issue) in which each period starts.

        For an in-force schedule it counts on from the months elapsed at the
        valuation date; for another schedule the first period starts policy month 1.

        Returns
        -------
        Node
            The policy month in each period.

        Raises
        ------
        ValueError
            If the projection was not built with a `Schedule`, or its periods are
            not whole months.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> from quorvane.projection import Schedule
        >>> proj = Projection(n_periods=Schedule.uniform(3, periods_per_year=4))
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(pm=proj.policy_month)).item()
        {'pm': [1.0, 4.0, 7.0]}
        """
        step = self._step("policy_month")
        schedule = self._schedule
        if isinstance(schedule, InForceSchedule):
            return self.col(schedule.elapsed_months()) + self.t * step + 1
        return self.t * step + 1

    @property
    def policy_year(self) -> Node:
        """
        The policy year (duration, 1 in the first year) of each period.

        Returns
        -------
        Node
            ``(policy_month - 1) // 12 + 1`` in each period.

        Raises
        ------
        ValueError
            If the projection was not built with a `Schedule`, or its periods are
            not whole months.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> from quorvane.projection import Schedule
        >>> proj = Projection(n_periods=Schedule.uniform(3, periods_per_year=2))
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(py=proj.policy_year)).item()
        {'py': [1.0, 1.0, 2.0]}
        """
        return (self.policy_month - 1) // 12 + 1

    def attained_age(self, issue_age: IntoExpr) -> Node:
        """
        The age in each period: `issue_age` plus completed policy years.

        Parameters
        ----------
        issue_age
            Each policy's age at issue: a column name, an expression or a number.

        Returns
        -------
        Node
            The attained age in each period.

        Raises
        ------
        ValueError
            If the projection was not built with a `Schedule`, or its periods are
            not whole months.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> from quorvane.projection import Schedule
        >>> proj = Projection(n_periods=Schedule.uniform(3, periods_per_year=1))
        >>> pl.DataFrame({"age": [40]}).select(proj.expr(x=proj.attained_age("age"))).item()
        {'x': [40.0, 41.0, 42.0]}
        """
        return self.col(issue_age) + (self.policy_month - 1) // 12

    # --- variables and scalars ---------------------------------------------------------

    def var(self, name: str, formula: IntoNode) -> Node:
        """
        Define variable `name` (one value per period) and return its node.

        Other formulas refer to it as ``proj[name]``, before or after it is defined.

        Parameters
        ----------
        name
            The variable's name, unique among the projection's variables and scalars.
        formula
            Its value in each period: a node or a number.

        Returns
        -------
        Node
            A reference to the variable.

        Raises
        ------
        TypeError
            If `name` is not a non-empty string, or `formula` is neither a node nor
            a number.
        ValueError
            If `name` is already defined.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=4)
        >>> av = proj.var("av", proj["av"].lag(1, fill=100.0) * 1.5)  # a forward recursion
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(av=av)).item()
        {'av': [150.0, 225.0, 337.5, 506.25]}
        """
        self._define(name, "variable")
        self._vars[name] = as_node(formula)
        return Node("ref", param=name)

    def scalar(self, name: str, formula: IntoNode) -> Node:
        """
        Define scalar `name` (one value per policy) and return its node.

        Its formula combines reductions (`sum`, `pv`, `first`, `last`, `at`,
        `irr`), other scalars, plain columns and numbers; variables may use it.

        Parameters
        ----------
        name
            The scalar's name, unique among the projection's variables and scalars.
        formula
            Its value per policy: a node or a number.

        Returns
        -------
        Node
            A reference to the scalar.

        Raises
        ------
        TypeError
            If `name` is not a non-empty string, or `formula` is neither a node nor
            a number.
        ValueError
            If `name` is already defined.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=3)
        >>> total = proj.scalar("total", proj.sum(proj.t + 1))
        >>> share = proj.var("share", (proj.t + 1) / total)
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(total=total, share=share)).item()
        {'total': 6.0, 'share': [0.16666666666666666, 0.3333333333333333, 0.5]}
        """
        self._define(name, "scalar")
        self._scalars[name] = as_node(formula)
        return Node("ref", param=name)

    def _define(self, name: str, what: str) -> None:
        if not isinstance(name, str) or not name:
            msg = f"a {what} needs a non-empty string name, got {name!r}"
            raise TypeError(msg)
        if name in self._vars or name in self._scalars:
            msg = f"{name!r} is already defined in this projection; every variable and scalar needs its own name"
            raise ValueError(msg)

    def __getitem__(self, name: str) -> Node:
        """The variable or scalar `name`, defined before or after this reference."""
        if not isinstance(name, str):
            msg = f"refer to a variable by its name (a string), got {name!r}"
            raise TypeError(msg)
        return Node("ref", param=name)

    @property
    def names(self) -> list[str]:
        """
        Names of the variables, then of the scalars, in the order defined.

        Returns
        -------
        list[str]
            The defined names.

        Examples
        --------
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=3)
        >>> _ = proj.scalar("total", proj.sum(proj["x"]))
        >>> _ = proj.var("x", proj.t * 2)
        >>> proj.names
        ['x', 'total']
        """
        return [*self._vars, *self._scalars]

    # --- reductions ------------------------------------------------------------------

    def sum(self, x: IntoNode) -> Node:
        """
        Per policy: the sum of `x` over its periods, in period order.

        Parameters
        ----------
        x
            The summed value: a node or a number.

        Returns
        -------
        Node
            A reduction (one value per policy), for `scalar` or `expr`.

        Raises
        ------
        TypeError
            If `x` is neither a node nor a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods="n")
        >>> pl.DataFrame({"n": [3, 0]}).select(proj.expr(s=proj.sum(proj.t)))["projection"].to_list()
        [{'s': 3.0}, {'s': 0.0}]
        """
        return Node("sum", (as_node(x),))

    def pv(self, x: IntoNode, discount: IntoNode) -> Node:
        """
        Per policy: the sum of ``x(t) * discount(t)`` over its periods, in period order.

        Parameters
        ----------
        x
            The flows: a node or a number.
        discount
            The discount factor of each period: a node or a number.

        Returns
        -------
        Node
            A reduction (one value per policy), for `scalar` or `expr`.

        Raises
        ------
        TypeError
            If `x` or `discount` is neither a node nor a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=2)
        >>> v = 1.25 ** -(proj.t + 1)
        >>> pl.DataFrame({"cf": [100.0]}).select(proj.expr(pv=proj.pv(proj.col("cf"), v))).item()
        {'pv': 144.0}
        """
        return Node("pv", (as_node(x), as_node(discount)))

    def first(self, x: IntoNode) -> Node:
        """
        Per policy: `x` in period 0 (NaN for a policy without periods).

        Parameters
        ----------
        x
            The value read: a node or a number.

        Returns
        -------
        Node
            A reduction (one value per policy), for `scalar` or `expr`.

        Raises
        ------
        TypeError
            If `x` is neither a node nor a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods="n")
        >>> pl.DataFrame({"n": [3, 0]}).select(proj.expr(f=proj.first(proj.t + 5)))["projection"].to_list()
        [{'f': 5.0}, {'f': nan}]
        """
        return Node("first", (as_node(x),))

    def last(self, x: IntoNode) -> Node:
        """
        Per policy: `x` in its last period (NaN for a policy without periods).

        Parameters
        ----------
        x
            The value read: a node or a number.

        Returns
        -------
        Node
            A reduction (one value per policy), for `scalar` or `expr`.

        Raises
        ------
        TypeError
            If `x` is neither a node nor a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods="n")
        >>> pl.DataFrame({"n": [3, 1]}).select(proj.expr(z=proj.last(proj.t)))["projection"].to_list()
        [{'z': 2.0}, {'z': 0.0}]
        """
        return Node("last", (as_node(x),))

    def at(self, x: IntoNode, k: int) -> Node:
        """
        Per policy: `x` in period `k` (NaN when the policy runs k periods or fewer).

        Parameters
        ----------
        x
            The value read: a node or a number.
        k
            The period index, an integer k >= 0.

        Returns
        -------
        Node
            A reduction (one value per policy), for `scalar` or `expr`.

        Raises
        ------
        ValueError
            If `k` is not a non-negative integer.
        TypeError
            If `x` is neither a node nor a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods="n")
        >>> pl.DataFrame({"n": [3, 1]}).select(proj.expr(a=proj.at(proj.t * 10, 2)))["projection"].to_list()
        [{'a': 20.0}, {'a': nan}]
        """
        if isinstance(k, bool) or not isinstance(plain(k), int) or plain(k) < 0:
            msg = f"`at` takes a period index k >= 0, got {k!r}"
            raise ValueError(msg)
        return Node("at", (as_node(x),), int(plain(k)))

    def irr(self, x: IntoNode, initial: IntoNode | None = None) -> Node:
        """
        Per policy: the internal rate of return of the flows `x`, one per period.

        With `initial`, a per-policy value (a number, a column, a scalar or a
        formula of reductions), the flows are `initial` first, then `x` in
        each period: a profit signature whose outlay comes before the first
        period, e.g. ``proj.irr(profit, initial=-proj.first(held))``.

        The same solver and conventions as `quorvane.irr` (starting rate 0.1),
        the rate per period: flows without a sign change, or without a rate
        found, give null (NaN where another formula uses it).

        Parameters
        ----------
        x
            The flow of each period: a node or a number.
        initial
            A flow before the first period (a per-policy node or a number), or
            None for none.

        Returns
        -------
        Node
            A reduction (one value per policy), for `scalar` or `expr`.

        Raises
        ------
        TypeError
            If `x` or `initial` is neither a node nor a number.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods=2)
        >>> flows = proj.t * 121.0  # 0 then 121, after an outlay of 100
        >>> r = proj.expr(r=proj.irr(flows, initial=-100.0)).struct.field("r")
        >>> pl.DataFrame({"id": [1]}).select(r.round(10)).item()
        0.1
        """
        if initial is None:
            return Node("irr", (as_node(x),))
        return Node("irr", (as_node(x), as_node(initial)))

    # --- results ---------------------------------------------------------------------

    def expr(self, **outputs: IntoNode) -> pl.Expr:
        """
        The projection's results per policy: one Struct column named "projection".

        Each keyword names a field: a variable (or any formula of the period)
        gives a List[Float64] with one value per period, a scalar or reduction
        a Float64.

        Parameters
        ----------
        **outputs
            Field name to node (or number), in the order the fields come.

        Returns
        -------
        pl.Expr
            An elementwise Struct expression named "projection", one row per policy.

        Raises
        ------
        ValueError
            If no output is named, or the formulas do not compile (an unknown
            name, a circle at the same period, lags and leads through each other).
        TypeError
            If an output is neither a node nor a number.
        polars.exceptions.ComputeError
            When the query runs, if an input fails its check (a List column of
            the wrong length, a missing table key under "raise", ...).

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods="n")
        >>> _ = proj.var("cf", proj.col("premium") * (proj.t + 1))
        >>> df = pl.DataFrame({"n": [1, 2], "premium": [10.0, 5.0]})
        >>> df.select(proj.expr(cf=proj["cf"], total=proj.sum(proj["cf"])))["projection"].to_list()
        [{'cf': [10.0], 'total': 10.0}, {'cf': [5.0, 10.0], 'total': 15.0}]
        """
        return self._call("projection", outputs, totals=False)

    def totals(self, **outputs: IntoNode) -> pl.Expr:
        """
        Portfolio totals: an aggregation giving one Struct row named "projection".

        Element k of a variable's field is the sum over rows of the policies'
        element k, added in row order as `quorvane.sum_by_period` adds (and as
        long as the longest policy); a scalar's field is the sum over rows.
        Works in `select`, `group_by().agg` and `over`, without building the
        per-policy Lists.

        Parameters
        ----------
        **outputs
            Field name to node (or number), in the order the fields come.

        Returns
        -------
        pl.Expr
            A Struct expression named "projection" giving one row per group.

        Raises
        ------
        ValueError, TypeError, polars.exceptions.ComputeError
            As for `expr`.

        Examples
        --------
        >>> import polars as pl
        >>> from quorvane.projection import Projection
        >>> proj = Projection(n_periods="n")
        >>> _ = proj.var("cf", proj.col("premium") * (proj.t + 1))
        >>> df = pl.DataFrame({"n": [1, 2], "premium": [10.0, 5.0]})
        >>> df.select(proj.totals(cf=proj["cf"], total=proj.sum(proj["cf"]))).item()
        {'cf': [15.0, 10.0], 'total': 25.0}
        """
        return self._call("projection_totals", outputs, totals=True)

    def _call(self, function: str, outputs: dict[str, IntoNode], *, totals: bool) -> pl.Expr:
        if not outputs:
            msg = "name at least one result, e.g. proj.expr(reserve=proj['reserve'])"
            raise ValueError(msg)
        program = compile_program(self, {name: as_node(v) for name, v in outputs.items()})
        program["totals"] = totals
        inputs: list[pl.Expr] = []
        if isinstance(self._n_periods, int):
            program["n_periods"] = self._n_periods
        else:
            program["n_periods"] = -1
            inputs.append(self._n_periods)
        inputs.extend(self._cols)
        if not inputs:
            # The rows come from the frame itself: its first column carries them.
            inputs.append(pl.first())
            program["row_carrier"] = True
        return call_plugin(
            function,
            spread(inputs),
            program,
            is_elementwise=not totals,
            **({"returns_scalar": True} if totals else {}),
        ).alias("projection")

    def __repr__(self) -> str:
        return f"Projection(variables={list(self._vars)}, scalars={list(self._scalars)})"


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
