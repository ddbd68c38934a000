"""
Assumption tables: register rate tables once, look them up in Polars queries.

A table (mortality, lapse, ...) is a data frame with one or more key columns
and one Float64 value column. Registering it builds a lookup structure in the
native core: a dense array when the keys form a dense grid, a hash map
otherwise. Lookups then run inside Polars queries, row by row or, for list
columns of keys (an attained age per projection month), element by element.

The registry is process-wide: every function here and every `Table` works on
the same set of tables.

Changing tables while queries run: a registration, replacement, append or
reset never alters a table in place; it publishes a new version of the
registry. Each call of the lookup reads the registry once and uses that
version for all the rows it is given, but Polars may call a lookup several
times for one query: once per morsel (about 100,000 rows) under the streaming
engine, once per group in group-by contexts. A query that runs while a table
changes can therefore read the old table for some rows and the new one for
others. Change tables between queries when every row must see one version.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import polars as pl

from quorvane import _internal
from quorvane._frames import collected, float_values, wide_to_long
from quorvane._plugin import plain, plugin_expr
from quorvane.published import XTbML, XTbMLAxis, XTbMLTable, read_soa, read_xtbml, register_soa

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr

__all__ = [
    "Table",
    "TableInfo",
    "XTbML",
    "XTbMLAxis",
    "XTbMLTable",
    "append",
    "info",
    "lookup",
    "names",
    "read_soa",
    "read_xtbml",
    "register",
    "register_soa",
    "reset",
]

StorageMode = Literal["auto", "array", "hash"]
OnMissing = Literal["raise", "nan", "fill"]

_REGISTRY = _internal.PyAssumptionTableRegistry()
_POLICIES = ("raise", "nan", "fill")


@dataclass(frozen=True)
class TableInfo:
    """What the registry knows about one table."""

    name: str
    #: Key column names, in the order lookups take them.
    keys: tuple[str, ...]
    #: "array" (dense grid) or "hash".
    storage: str


# Native messages that spell a fix the C++ way; the same fix as a caller of
# this module writes it.
_PYTHON_SPELLINGS = (
    ("StorageMode::Hash", 'quorvane.tables.register(..., storage="hash", replace=True)'),
    ('storage_mode="array"', 'quorvane.tables.register(..., storage="array")'),
)


@contextmanager
def _python_spelling() -> Iterator[None]:
    """Re-raise a registry error with the Python spelling of the fix it names."""
    try:
        yield
    except RuntimeError as e:
        text = str(e)
        fixes = [fix for native, fix in _PYTHON_SPELLINGS if native in text]
        if not fixes:
            raise
        msg = f"{text} In Python: {'; '.join(fixes)}."
        raise RuntimeError(msg) from None


def _key_list(keys: str | Sequence[str]) -> list[str]:
    if isinstance(keys, str):
        return [keys]
    out = list(keys)
    if not out:
        msg = "`keys` must name at least one key column"
        raise ValueError(msg)
    return out


def register(
    name: str,
    df: Any,
    keys: str | Sequence[str],
    value: str,
    *,
    storage: StorageMode = "auto",
    replace: bool = False,
) -> Table:
    """
    Register an assumption table.

    Parameters
    ----------
    name
        The table's name (case-sensitive), used by lookups.
    df
        The table's rows: a Polars DataFrame or LazyFrame (collected here), or
        any object offering the Arrow stream interface (a pyarrow Table, a
        pandas DataFrame).
    keys
        The key column name(s). Integer, Float64 (whole values for "array"),
        String and Categorical keys are supported. The order given here is the
        order lookups take their keys in.
    value
        The value column: Float64, or (in a Polars frame) integers, decimals
        or Float32, cast to Float64 when every value survives the cast. Null
        values are stored as NaN.
    storage
        "auto" (a dense array when the table has at least one row per ten
        cells of its key grid and the array fits in 100 MiB, else a hash map),
        "array" (the same, with a warning when it falls back to a hash map) or
        "hash" (needed for tables that will be appended to).
    replace
        Replace a table of the same name instead of failing (for queries
        running meanwhile, see the module notes).

    Returns
    -------
    Table
        The registered table, ready to build lookup expressions.

    Raises
    ------
    RuntimeError
        When the name is taken (without `replace`) or the table cannot be
        built (missing columns, null or duplicate keys, ...).
    ValueError
        When an integer or decimal value would change as a Float64 (the
        message names the column and the first such value).

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31, 32], "q": [0.001, 0.0011, 0.0012]})
    >>> tables.register("doc_ultimate", df, "age", "q", replace=True)
    Table('doc_ultimate', keys=('age',), on_missing='raise')
    >>> tables.info("doc_ultimate").storage
    'array'
    """
    key_cols = _key_list(keys)
    df = float_values(collected(df), value)
    with _python_spelling():
        if replace:
            _REGISTRY.register_or_replace_table(name, df, key_cols, value, True, storage)
        else:
            _REGISTRY.register_table(name, df, key_cols, value, storage)
    return Table(name, key_cols)


def append(name: str, df: Any, keys: str | Sequence[str], value: str) -> None:
    """
    Add rows with new key combinations to a hash-stored table.

    The registry publishes a new table holding the old rows and the new
    ones; the old table is not changed. A query running meanwhile may read
    the old table for some rows and the new one for others (see the module
    notes on changing tables while queries run).

    Parameters
    ----------
    name
        The registered table.
    df
        The new rows (a Polars DataFrame or LazyFrame, or an Arrow-stream
        object).
    keys
        The key column names: the table's own, in its order.
    value
        The value column (Float64, or values cast exactly as by `register`).

    Raises
    ------
    RuntimeError
        When the table is absent or array-stored, the keys differ from the
        table's, or a key combination already exists.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
    >>> _ = tables.register("doc_growing", df, "age", "q", storage="hash", replace=True)
    >>> tables.append("doc_growing", pl.DataFrame({"age": [32], "q": [0.0012]}), "age", "q")
    >>> pl.DataFrame({"age": [32]}).select(tables.lookup("doc_growing", "age"))
    shape: (1, 1)
    ┌─────────────┐
    │ doc_growing │
    │ ---         │
    │ f64         │
    ╞═════════════╡
    │ 0.0012      │
    └─────────────┘
    """
    df = float_values(collected(df), value)
    with _python_spelling():
        _REGISTRY.append_to_table(name, df, _key_list(keys), value)


def names() -> list[str]:
    """
    List the registered table names, sorted.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
    >>> _ = tables.register("doc_listed", df, "age", "q", replace=True)
    >>> "doc_listed" in tables.names()
    True
    """
    return sorted(_REGISTRY.list_tables())


def info(name: str) -> TableInfo:
    """
    Describe a registered table: its key columns and storage.

    Raises
    ------
    KeyError
        When no table of that name is registered.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31], "sex": ["F", "M"], "q": [0.001, 0.0011]})
    >>> _ = tables.register("doc_info", df, ["age", "sex"], "q", storage="hash", replace=True)
    >>> tables.info("doc_info")
    TableInfo(name='doc_info', keys=('age', 'sex'), storage='hash')
    """
    meta = _REGISTRY.get_table_metadata(name)
    storage = _REGISTRY.get_table_storage_mode(name)
    if meta is None or storage is None:
        msg = f"no assumption table named {name!r}; registered tables: {names()}"
        raise KeyError(msg)
    return TableInfo(name=name, keys=tuple(meta[1]), storage=storage)


def reset() -> None:
    """
    Remove every registered table.

    A lookup call already running keeps the tables it started with, but a
    query running meanwhile may call the lookup again (once per morsel under
    the streaming engine) and then fails to find its table (see the module
    notes on changing tables while queries run).
    """
    _REGISTRY.reset()


def _policy(on_missing: str | None, fill_value: float | None) -> tuple[str, float | None]:
    fill_value = plain(fill_value)
    if fill_value is not None:
        if isinstance(fill_value, bool) or not isinstance(fill_value, (int, float)):
            msg = f"`fill_value` must be a number, got {type(fill_value).__name__}"
            raise TypeError(msg)
        fill_value = float(fill_value)
    if on_missing is None:
        return ("raise", None) if fill_value is None else ("fill", fill_value)
    if on_missing not in _POLICIES:
        msg = f"`on_missing` must be one of 'raise', 'nan' or 'fill', got {on_missing!r}"
        raise ValueError(msg)
    if on_missing == "fill" and fill_value is None:
        msg = "`on_missing='fill'` needs a `fill_value` (use on_missing='nan' to keep NaN)"
        raise ValueError(msg)
    if on_missing != "fill" and fill_value is not None:
        msg = f"`fill_value` applies only with on_missing='fill', not {on_missing!r}"
        raise ValueError(msg)
    return on_missing, fill_value


def lookup(
    table: str | Table,
    *keys: IntoExpr,
    on_missing: OnMissing | None = None,
    fill_value: float | None = None,
) -> pl.Expr:
    """
    Look up a registered table's value for each row's keys.

    Parameters
    ----------
    table
        The table's name, or a `Table` (whose policy applies unless given here).
    *keys
        One key per key column, in the table's key order: a column name, an
        expression, or a plain value for every row (use ``pl.lit("M")`` for
        a text value, since a bare str names a column). A List column looks
        up every element (e.g. an attained age per projection month) and
        gives a List[Float64] result. Without keys, the columns named like
        the table's key columns are used. Numbers match numeric keys by
        value (an Int32 30 or a Float64 30.0 finds the key 30, 30.5 finds
        nothing) and texts match text keys by text, whether String,
        Categorical or Enum; a number never matches a text key (30 does not
        find "30"). Both storages match alike.
    on_missing
        What a key combination absent from the table gives: "raise" (the
        default: fail, naming how many rows missed and showing the first
        three; their row numbers count within the chunk or streaming batch
        that Polars hands over), "nan", or "fill" with `fill_value`.
    fill_value
        The value for absent keys; passing it alone implies "fill".

    Returns
    -------
    pl.Expr
        Float64 (or List[Float64] for list keys), named after the table.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> df = pl.DataFrame({"age": [30, 31, 32], "q": [0.001, 0.0011, 0.0012]})
    >>> _ = qv.tables.register("doc_q", df, "age", "q", replace=True)
    >>> policies = pl.DataFrame({"age": [31, 40], "ages": [[30, 31], [32]]})
    >>> policies.select(
    ...     qv.lookup("doc_q", "age", fill_value=0.0),
    ...     qv.lookup("doc_q", "ages").alias("by_year"),
    ... )
    shape: (2, 2)
    ┌────────┬─────────────────┐
    │ doc_q  ┆ by_year         │
    │ ---    ┆ ---             │
    │ f64    ┆ list[f64]       │
    ╞════════╪═════════════════╡
    │ 0.0011 ┆ [0.001, 0.0011] │
    │ 0.0    ┆ [0.0012]        │
    └────────┴─────────────────┘
    """
    if isinstance(table, Table):
        return table.lookup(*keys, on_missing=on_missing, fill_value=fill_value)
    policy, fill = _policy(on_missing, fill_value)
    if keys:
        args = list(keys)
    else:
        args = [pl.col(k) for k in info(table).keys]
    kwargs: dict[str, Any] = {"table_name": table, "on_missing": policy}
    if fill is not None:
        kwargs["fill_value"] = fill
    return plugin_expr("lookup_by_table_and_hash", args, kwargs).alias(table)


class Table:
    """
    A registered assumption table: its name, key columns and missing-key policy.

    Build lookup expressions from it with `lookup` (or by calling it). Keys are
    given in the table's key order, by key name, or not at all (then the
    columns named like the key columns are used).

    Parameters
    ----------
    name
        The registered table's name.
    keys
        Its key column names; read from the registry when omitted.
    on_missing, fill_value
        The default missing-key policy of this table's lookups (see `lookup`).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> grid = pl.DataFrame(
    ...     {
    ...         "age": [40, 40, 41, 41],
    ...         "duration": [1, 2, 1, 2],
    ...         "q": [0.0010, 0.0012, 0.0011, 0.0013],
    ...     }
    ... )
    >>> select = qv.tables.register("doc_select", grid, ["age", "duration"], "q", replace=True)
    >>> policies = pl.DataFrame({"issue_age": [40, 41], "duration": [2, 1]})
    >>> policies.select(select(age="issue_age"))
    shape: (2, 1)
    ┌────────────┐
    │ doc_select │
    │ ---        │
    │ f64        │
    ╞════════════╡
    │ 0.0012     │
    │ 0.0011     │
    └────────────┘
    """

    def __init__(
        self,
        name: str,
        keys: Sequence[str] | None = None,
        *,
        on_missing: OnMissing | None = None,
        fill_value: float | None = None,
    ) -> None:
        self._on_missing, self._fill_value = _policy(on_missing, fill_value)
        self.name = name
        self.keys: tuple[str, ...] = tuple(info(name).keys if keys is None else _key_list(keys))

    @classmethod
    def register(
        cls,
        name: str,
        df: Any,
        keys: str | Sequence[str],
        value: str,
        *,
        storage: StorageMode = "auto",
        replace: bool = False,
        on_missing: OnMissing | None = None,
        fill_value: float | None = None,
    ) -> Table:
        """Register a table (see `quorvane.tables.register`) and return it with a policy."""
        register(name, df, keys, value, storage=storage, replace=replace)
        return cls(name, _key_list(keys), on_missing=on_missing, fill_value=fill_value)

    @classmethod
    def from_wide(
        cls,
        name: str,
        df: Any,
        *,
        row_key: str | Sequence[str],
        column_key: str,
        value_name: str = "value",
        columns: Sequence[str] | Mapping[str, Any] | None = None,
        storage: StorageMode = "auto",
        replace: bool = False,
        on_missing: OnMissing | None = None,
        fill_value: float | None = None,
    ) -> Table:
        """
        Register a table given wide: one row per row key, one column per value of another key.

        This is the layout published select tables come in: a row per issue
        age, a column per duration. The table is registered long, keyed by
        the row key(s) and then `column_key`, so lookups take
        ``(issue_age, duration)``. Empty cells (the missing corner of a
        triangular table) are left out: looking them up follows the
        missing-key policy.

        Parameters
        ----------
        name
            The table's name.
        df
            The wide frame (a Polars DataFrame or LazyFrame, or anything
            ``pl.DataFrame`` accepts).
        row_key
            The column(s) identifying a row (e.g. "issue_age"); they become
            the first key columns.
        column_key
            The name of the key the column headers give (e.g. "duration").
        value_name
            The name of the value column in the long table.
        columns
            The value columns: None for every column but the row keys, a
            list of column names, or a mapping from column name to its key
            value (``{"d1": 1, "d2": 2}``). Headers that all read as integers
            ("1", "2", ...) give integer keys, others their text.
        storage, replace, on_missing, fill_value
            As for `Table.register`.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> wide = pl.DataFrame({"issue_age": [40, 41], "1": [0.0010, 0.0011], "2": [0.0012, 0.0013]})
        >>> t = qv.Table.from_wide("doc_wide", wide, row_key="issue_age", column_key="duration", replace=True)
        >>> t.keys
        ('issue_age', 'duration')
        >>> pl.DataFrame({"issue_age": [41], "duration": [2]}).select(t())
        shape: (1, 1)
        ┌──────────┐
        │ doc_wide │
        │ ---      │
        │ f64      │
        ╞══════════╡
        │ 0.0013   │
        └──────────┘
        """
        long, keys = wide_to_long(df, row_key=row_key, column_key=column_key, value_name=value_name, columns=columns)
        return cls.register(
            name,
            long,
            keys,
            value_name,
            storage=storage,
            replace=replace,
            on_missing=on_missing,
            fill_value=fill_value,
        )

    @property
    def storage(self) -> str:
        """The storage the registry built: "array" or "hash"."""
        return info(self.name).storage

    def append(self, df: Any, value: str) -> None:
        """Add rows with new key combinations (hash-stored tables only)."""
        append(self.name, df, list(self.keys), value)

    def lookup(
        self,
        *keys: IntoExpr,
        on_missing: OnMissing | None = None,
        fill_value: float | None = None,
        **by_name: IntoExpr,
    ) -> pl.Expr:
        """
        Build the lookup expression for this table.

        Keys are given in key order (``t.lookup("age", "dur")``), by key name
        (``t.lookup(age="issue_age")``, other keys default to their own
        column names), or not at all. The table's policy applies unless
        `on_missing` or `fill_value` is given.
        """
        if keys and by_name:
            msg = "give the keys either in key order or by key name, not both"
            raise TypeError(msg)
        unknown = sorted(set(by_name) - set(self.keys))
        if unknown:
            msg = f"table {self.name!r} has no key column(s) {unknown}; its keys are {list(self.keys)}"
            raise TypeError(msg)
        if keys and len(keys) != len(self.keys):
            msg = f"table {self.name!r} takes {len(self.keys)} key(s) {list(self.keys)}, got {len(keys)}"
            raise TypeError(msg)
        args = list(keys) if keys else [by_name.get(k, k) for k in self.keys]
        if on_missing is None and fill_value is None:
            on_missing, fill_value = self._on_missing, self._fill_value  # type: ignore[assignment]
        return lookup(self.name, *args, on_missing=on_missing, fill_value=fill_value)

    __call__ = lookup

    def __repr__(self) -> str:
        return f"Table({self.name!r}, keys={self.keys!r}, on_missing={self._on_missing!r})"

