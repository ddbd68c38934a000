"""
Select-and-ultimate tables: a select grid and an ultimate column looked up as one table.

A select-and-ultimate mortality table gives, for the first ``s`` policy years
(the select period), a rate by issue age and duration, and after that a rate
by attained age alone. `SelectUltimateTable` registers both parts and looks
them up in one native pass: for each issue age and duration (plain values or
one per projection month in a List), the select rate while the duration is at
most ``s``, the ultimate rate beyond.

In the registry the two parts are two ordinary tables under derived names:
``"<name>/select"`` (keys issue age and duration) and ``"<name>/ultimate"``
(key attained age), registered together with the layout (select period,
age offset) in one step, so that a query never reads the parts of two
registrations. `quorvane.tables.names()` and `quorvane.tables.info()` show
the parts as such, `quorvane.tables.reset()` removes them and the layout with
every other table, and each can be looked up on its own with
`quorvane.lookup`.

A `SelectUltimateTable` pins its data as a `quorvane.tables.Table` does: its
lookups read the two parts and the layout it was made with, whatever the name
holds later, so a base and a stressed table valued side by side in one
``pl.collect_all`` each read their own rates. A pickled handle carries its
data (for trusted use; see `quorvane.tables` on pickle), and
`quorvane.tables.snapshot` copies it for `TableSnapshot.to_bytes`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import polars as pl

from quorvane import _internal
from quorvane.tables import registry as _tables
from quorvane._plugin import plugin_expr

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr
    from quorvane.tables.registry import OnMissing

__all__ = ["SelectUltimateTable"]

# Keys beyond this magnitude are no age or duration (the native lookup's bound).
_KEY_LIMIT = 1 << 40
# Mirrors the registry's rule for array storage: at least one row per ten
# cells, at most 100 MiB of cells.
_MIN_DENSITY = 0.1
_MAX_CELLS = 104857600 // 8

_REGISTRY = _internal.PyAssumptionTableRegistry()


def _part_names(name: str) -> tuple[str, str]:
    return f"{name}/select", f"{name}/ultimate"


def _frame(obj: Any, what: str) -> pl.DataFrame:
    if isinstance(obj, pl.LazyFrame):
        return obj.collect()
    if isinstance(obj, pl.DataFrame):
        return obj
    if hasattr(obj, "__arrow_c_stream__"):
        return pl.DataFrame(_tables._arrow_ready(obj))
    msg = f"`{what}` must be a Polars DataFrame or LazyFrame (or offer the Arrow stream interface), got {type(obj).__name__}"
    raise TypeError(msg)


def _require_columns(df: pl.DataFrame, what: str, columns: dict[str, str]) -> None:
    for option, column in columns.items():
        if column not in df.columns:
            msg = (
                f"the {what} frame has no column {column!r} (the `{option}` column); its columns are "
                f"{df.columns}. Pass {option}=... naming the right one."
            )
            raise ValueError(msg)


def _whole_keys(df: pl.DataFrame, what: str, column: str) -> pl.Series:
    s = df.get_column(column)
    if not s.dtype.is_numeric():
        msg = f"the {what} key column {column!r} must hold whole numbers, got {s.dtype}; cast it to an integer type"
        raise TypeError(msg)
    if s.null_count():
        msg = f"the {what} key column {column!r} has {s.null_count()} null value(s); every row needs its key"
        raise ValueError(msg)
    if s.dtype.is_float():
        bad = s.filter(~s.is_finite() | (s != s.round()))
        if len(bad):
            msg = f"the {what} key column {column!r} must hold whole numbers, found {bad[0]}"
            raise ValueError(msg)
    if len(s) and (s.min() < -_KEY_LIMIT or s.max() > _KEY_LIMIT):  # type: ignore[operator]
        msg = f"the {what} key column {column!r} holds {s.min()}..{s.max()}, which is no range of ages or durations"  # type: ignore[str-bytes-safe]
        raise ValueError(msg)
    return s.cast(pl.Int64)


def _values(df: pl.DataFrame, what: str, column: str) -> pl.Series:
    s = df.get_column(column)
    if not s.dtype.is_numeric():
        msg = f"the {what} value column {column!r} must hold numbers, got {s.dtype}"
        raise TypeError(msg)
    return s.cast(pl.Float64)


def _check_grid(part: pl.DataFrame, what: str, keys: list[str]) -> None:
    """Fail unless the part has unique keys and fits a dense array."""
    dup = part.filter(part.select(keys).is_duplicated())
    if dup.height:
        first = dict(zip(keys, dup.row(0)))
        msg = f"the {what} frame has {dup.height} rows with repeated keys, e.g. {first}; keep one row per key"
        raise ValueError(msg)
    cells = 1
    for k in keys:
        cells *= int(part[k].max()) - int(part[k].min()) + 1  # type: ignore[arg-type]
    if cells > _MAX_CELLS or part.height < _MIN_DENSITY * cells:
        msg = (
            f"the {what} frame's {part.height} rows are spread over {cells} cells of its key range; "
            f"a {what} part must be a dense grid (at least one row per ten cells, at most {_MAX_CELLS} cells)"
        )
        raise ValueError(msg)


def _check_parts(select: pl.DataFrame, ultimate: pl.DataFrame, select_period: int) -> None:
    """
    Fail unless two frames (keys, then the value) are the parts of a table of this select period.

    For parts that arrive as data (a snapshot's bytes): the checks `register`
    makes on its inputs, and the grid it leaves after cutting the select
    period.
    """
    for what, part, n_keys in (("select", select, 2), ("ultimate", ultimate, 1)):
        keys = part.columns[:-1]
        if len(keys) != n_keys:
            msg = f"the {what} part has the keys {keys}; it needs {n_keys}"
            raise ValueError(msg)
        if part.height == 0:
            msg = f"the {what} part has no rows"
            raise ValueError(msg)
        for key in keys:
            s = part[key]
            if not s.dtype.is_integer():
                msg = f"the {what} part's key {key!r} is {s.dtype}, not an integer type"
                raise ValueError(msg)
            if s.min() < -_KEY_LIMIT or s.max() > _KEY_LIMIT:  # type: ignore[operator]
                msg = f"the {what} part's key {key!r} holds {s.min()}..{s.max()}, which is no range of ages"  # type: ignore[str-bytes-safe]
                raise ValueError(msg)
        _check_grid(part, what, keys)
    durations = select[select.columns[1]]
    if durations.min() < 1 or durations.max() != select_period:  # type: ignore[operator]
        msg = (
            f"the select part's durations run {durations.min()}..{durations.max()}, "  # type: ignore[str-bytes-safe]
            f"not 1..{select_period} (the select period)"
        )
        raise ValueError(msg)


def _check_offset(age_offset: Any) -> int:
    if isinstance(age_offset, bool) or not isinstance(age_offset, int):
        msg = f"`age_offset` must be a whole number (attained age = issue age + duration + age_offset), got {age_offset!r}"
        raise TypeError(msg)
    if abs(age_offset) > _KEY_LIMIT:
        msg = f"`age_offset` {age_offset} is no attained-age offset; use a small whole number such as -1"
        raise ValueError(msg)
    return age_offset


class SelectUltimateTable:
    """
    A select-and-ultimate table: select rates by issue age and duration for
    the first ``select_period`` policy years, ultimate rates by attained age
    after.

    Convention: durations count policy years from 1 (duration 1 is the first
    year). A lookup with duration ``d`` returns

    - the select rate at (issue age, ``d``) while ``d <= select_period``;
    - the ultimate rate at attained age ``issue age + d + age_offset`` beyond.

    With the default ``age_offset=-1``, duration 1 is attained age = issue age,
    so the first ultimate year ``s + 1`` is attained age ``issue age + s``.
    Use ``age_offset=0`` for tables whose attained age is issue age + duration.

    A duration below 1, an issue age outside the select grid, or an attained
    age outside the ultimate column finds no rate: such keys follow the
    missing-key policy (``on_missing``), as in `quorvane.lookup`. A null key
    gives a null rate.

    Build one with `SelectUltimateTable.register`; ``SelectUltimateTable(name)``
    returns the table registered under `name` in this process. The two parts
    live in the registry as ``"<name>/select"`` and ``"<name>/ultimate"``.

    The handle pins both parts and the layout, as a `quorvane.tables.Table`
    pins its table: its lookups read the table it was made with even after
    the name is registered again (a stressed table beside the base one) or
    the registry is reset; the data is freed with the last copy of the
    handle once the name no longer holds it.

    Parameters
    ----------
    name
        The name of a select-and-ultimate table registered in this process;
        the handle pins what it holds now.

    Raises
    ------
    KeyError
        When no select-and-ultimate table of that name is registered.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> select = pl.DataFrame(
    ...     {"issue_age": [40, 40, 41, 41], "duration": [1, 2, 1, 2], "rate": [0.001, 0.002, 0.003, 0.004]}
    ... )
    >>> ultimate = pl.DataFrame({"age": [41, 42, 43, 44], "rate": [0.01, 0.02, 0.03, 0.04]})
    >>> mort = qv.SelectUltimateTable.register("doc_su", select, ultimate, replace=True)
    >>> mort
    SelectUltimateTable('doc_su', select_period=2, age_offset=-1)
    >>> policies = pl.DataFrame({"issue_age": [40, 41], "months": [[1, 2, 3], [2, 3, 4]]})
    >>> policies.select(mort.lookup("issue_age", "months"))
    shape: (2, 1)
    ┌──────────────────────┐
    │ doc_su               │
    │ ---                  │
    │ list[f64]            │
    ╞══════════════════════╡
    │ [0.001, 0.002, 0.02] │
    │ [0.004, 0.03, 0.04]  │
    └──────────────────────┘
    """

    def __init__(self, name: str) -> None:
        pinned = _REGISTRY.pin_select_ultimate(name) if isinstance(name, str) else None
        if pinned is None:
            msg = (
                f"no select-and-ultimate table named {name!r} is registered in this process; "
                f"register it with SelectUltimateTable.register({name!r}, select, ultimate)"
            )
            raise KeyError(msg)
        self._pin(name, *pinned)

    def _pin(
        self, name: str, select_period: int, age_offset: int, select: tuple[int, Any], ultimate: tuple[int, Any]
    ) -> None:
        self._name = name
        self._select_period, self._age_offset = select_period, age_offset
        # (version, owner) of each part: the owners release the pins when the
        # last copy of this handle goes.
        self._select, self._ultimate = select, ultimate

    @classmethod
    def register(
        cls,
        name: str,
        select: Any,
        ultimate: Any,
        *,
        issue_age: str = "issue_age",
        duration: str = "duration",
        age: str = "age",
        value: str = "rate",
        select_period: int | None = None,
        age_offset: int = -1,
        replace: bool = False,
    ) -> SelectUltimateTable:
        """
        Register a select-and-ultimate table from its select grid and ultimate column.

        Parameters
        ----------
        name
            The table's name; its parts are registered as ``"<name>/select"``
            and ``"<name>/ultimate"``.
        select
            The select grid: one row per issue age and duration (1, 2, ...),
            with columns `issue_age`, `duration` and `value`. A Polars
            DataFrame or LazyFrame, or an object offering the Arrow stream
            interface.
        ultimate
            The ultimate rates: one row per attained age, columns `age` and `value`.
        issue_age
            The select grid's issue age column.
        duration
            The select grid's duration column.
        age
            The ultimate column's attained age column.
        value
            The rate column of both frames. Keys must be whole numbers
            (integer columns, or floats without fractions); values any numeric
            type (null values are no rate).
        select_period
            The select period ``s``: durations up to ``s`` read the select
            grid, later ones the ultimate column. By default the largest
            duration of the grid; a smaller one ignores the grid's later
            durations. It must be a duration of the grid.
        age_offset
            Attained age = issue age + duration + `age_offset` for the
            ultimate rates (-1: duration 1 is attained age = issue age).
        replace
            Replace tables already registered under the parts' names.

        Raises
        ------
        ValueError, TypeError
            For a missing column, null, fractional or repeated keys, a
            duration below 1, a `select_period` that is no duration of the
            grid, or a part too sparse for a dense grid. Nothing is registered
            then.
        RuntimeError
            When a part's name is taken and `replace` is false.

        Returns
        -------
        SelectUltimateTable
            A handle pinning both parts and the layout.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> select = pl.DataFrame({"issue_age": [40, 40], "duration": [1, 2], "rate": [0.001, 0.002]})
        >>> ultimate = pl.DataFrame({"age": [41, 42], "rate": [0.01, 0.02]})
        >>> qv.SelectUltimateTable.register("doc_su_register", select, ultimate, replace=True)
        SelectUltimateTable('doc_su_register', select_period=2, age_offset=-1)
        >>> [n for n in qv.tables.names() if n.startswith("doc_su_register")]
        ['doc_su_register/select', 'doc_su_register/ultimate']
        """
        if not isinstance(name, str) or not name:
            msg = f"`name` must be a non-empty str, got {name!r}"
            raise TypeError(msg)
        age_offset = _check_offset(age_offset)
        sel = _frame(select, "select")
        ult = _frame(ultimate, "ultimate")
        _require_columns(sel, "select", {"issue_age": issue_age, "duration": duration, "value": value})
        _require_columns(ult, "ultimate", {"age": age, "value": value})
        sel = pl.DataFrame(
            [
                _whole_keys(sel, "select", issue_age),
                _whole_keys(sel, "select", duration),
                _values(sel, "select", value),
            ]
        )
        ult = pl.DataFrame([_whole_keys(ult, "ultimate", age), _values(ult, "ultimate", value)])
        for what, part in (("select", sel), ("ultimate", ult)):
            if part.height == 0:
                msg = f"the {what} frame has no rows"
                raise ValueError(msg)
        if sel[duration].min() < 1:  # type: ignore[operator]
            msg = f"select durations count from 1 (the first policy year); column {duration!r} holds {sel[duration].min()}"  # type: ignore[str-bytes-safe]
            raise ValueError(msg)
        longest = sel[duration].max()
        if select_period is None:
            select_period = longest  # type: ignore[assignment]
        elif isinstance(select_period, bool) or not isinstance(select_period, int):
            msg = f"`select_period` must be a whole number of years, got {select_period!r}"
            raise TypeError(msg)
        elif select_period > longest:  # type: ignore[operator]
            msg = (
                f"`select_period` {select_period} is larger than the select grid, whose largest duration is "
                f"{longest}; give select_period <= {longest} or the grid's later durations"  # type: ignore[str-bytes-safe]
            )
            raise ValueError(msg)
        elif select_period not in set(sel[duration].to_list()):
            msg = f"`select_period` {select_period} is no duration of the select grid; give one of its durations"
            raise ValueError(msg)
        sel = sel.filter(pl.col(duration) <= select_period)
        _check_grid(sel, "select", [issue_age, duration])
        _check_grid(ult, "ultimate", [age])

        select_name, ultimate_name = _part_names(name)
        # Both parts and the layout in one registry step: a query never reads
        # the select grid of one registration beside the ultimate column of
        # another.
        with _tables._python_spelling():
            select_pin, ultimate_pin = _REGISTRY.register_tables(
                [
                    (select_name, sel, [issue_age, duration], value, "array"),
                    (ultimate_name, ult, [age], value, "array"),
                ],
                [(name, int(select_period), age_offset)],  # type: ignore[arg-type]
                replace,
            )
        table = cls.__new__(cls)
        table._pin(name, int(select_period), age_offset, select_pin, ultimate_pin)  # type: ignore[arg-type]
        return table

    @property
    def name(self) -> str:
        """
        The table's name.

        Returns
        -------
        str
            The name it was registered under (its parts carry it with
            ``"/select"`` and ``"/ultimate"``).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> select = pl.DataFrame({"issue_age": [40, 40], "duration": [1, 2], "rate": [0.001, 0.002]})
        >>> ultimate = pl.DataFrame({"age": [41, 42], "rate": [0.01, 0.02]})
        >>> qv.SelectUltimateTable.register("doc_su_name", select, ultimate, replace=True).name
        'doc_su_name'
        """
        return self._name

    @property
    def select_period(self) -> int:
        """
        The select period: the last duration that reads the select grid.

        Returns
        -------
        int
            The select period in policy years.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> select = pl.DataFrame({"issue_age": [40, 40], "duration": [1, 2], "rate": [0.001, 0.002]})
        >>> ultimate = pl.DataFrame({"age": [41, 42], "rate": [0.01, 0.02]})
        >>> qv.SelectUltimateTable.register("doc_su_period", select, ultimate, select_period=1, replace=True).select_period
        1
        """
        return self._select_period

    @property
    def age_offset(self) -> int:
        """
        Attained age = issue age + duration + age_offset beyond the select period.

        Returns
        -------
        int
            The offset the table was registered with (-1 by default).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> select = pl.DataFrame({"issue_age": [40, 40], "duration": [1, 2], "rate": [0.001, 0.002]})
        >>> ultimate = pl.DataFrame({"age": [41, 42], "rate": [0.01, 0.02]})
        >>> qv.SelectUltimateTable.register("doc_su_offset", select, ultimate, age_offset=0, replace=True).age_offset
        0
        """
        return self._age_offset

    def lookup(
        self,
        issue_age: IntoExpr,
        duration: IntoExpr,
        *,
        on_missing: OnMissing | None = None,
        fill_value: float | None = None,
    ) -> pl.Expr:
        """
        Build the lookup expression: the rate for each issue age and duration.

        Each key is a column name, an expression or a plain value; a List
        column gives one key per element (a duration per projection month)
        and a List[Float64] result. Plain and List keys mix: a plain issue
        age stands for every element of its row's durations. `on_missing`
        and `fill_value` act as in `quorvane.lookup`. Calling the handle is
        the same.

        Parameters
        ----------
        issue_age
            The issue age: a column name, an expression or a plain value.
        duration
            The duration in policy years from 1: a column name, an expression or
            a plain value.
        on_missing
            What keys without a rate give (default: "raise"), as in
            `quorvane.lookup`.
        fill_value
            The value for keys without a rate under the "fill" policy.

        Returns
        -------
        pl.Expr
            Float64 (or List[Float64] for a List key), named after the table; it
            reads the parts this handle pins.

        Raises
        ------
        TypeError
            When `fill_value` is not a number.
        ValueError
            When the missing-key policy is invalid.
        polars.exceptions.ComputeError
            When the query runs, if a key finds no rate under "raise" or a key is
            not numeric.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> select = pl.DataFrame({"issue_age": [40, 40], "duration": [1, 2], "rate": [0.001, 0.002]})
        >>> ultimate = pl.DataFrame({"age": [41, 42], "rate": [0.01, 0.02]})
        >>> mort = qv.SelectUltimateTable.register("doc_su_lookup", select, ultimate, replace=True)
        >>> df = pl.DataFrame({"issue_age": [40, 40, 40], "duration": [1, 3, 9]})
        >>> df.select(mort.lookup("issue_age", "duration", on_missing="null"))["doc_su_lookup"].to_list()
        [0.001, 0.02, None]
        """
        policy, fill = _tables._policy(on_missing, fill_value)
        select_name, ultimate_name = _part_names(self._name)
        kwargs: dict[str, Any] = {
            "name": self._name,
            "select_table": select_name,
            "ultimate_table": ultimate_name,
            "age_offset": self._age_offset,
            "on_missing": policy,
            "select_version": self._select[0],
            "ultimate_version": self._ultimate[0],
        }
        if fill is not None:
            kwargs["fill_value"] = fill
        return plugin_expr("lookup_select_ultimate", [issue_age, duration], kwargs).alias(self._name)

    __call__ = lookup

    def __repr__(self) -> str:
        return (
            f"SelectUltimateTable({self._name!r}, select_period={self._select_period}, age_offset={self._age_offset})"
        )

    def _part_versions(self) -> list[tuple[str, int]]:
        """(name, version) of the two parts this handle pins."""
        return list(zip(_part_names(self._name), (self._select[0], self._ultimate[0])))

    def __reduce__(self) -> tuple[Any, ...]:
        parts = tuple(_tables._TableData.of(part, version) for part, version in self._part_versions())
        return (_unpickle, (self._name, self._select_period, self._age_offset, *parts))


def _unpickle(
    name: str, select_period: int, age_offset: int, select: _tables._TableData, ultimate: _tables._TableData
) -> SelectUltimateTable:
    """A pickled handle, pinned again: its parts are built here, not registered under their names."""
    with _tables._python_spelling():
        pins = [_REGISTRY.pin_new_table(p.frame(), list(p.keys), p.value, p.storage) for p in (select, ultimate)]
    table = SelectUltimateTable.__new__(SelectUltimateTable)
    table._pin(name, select_period, age_offset, pins[0], pins[1])
    return table


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
