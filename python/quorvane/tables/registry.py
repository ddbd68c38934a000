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
others. Change tables between queries when every row must see one version,
or build the lookups from `Table` handles, which read one table throughout
(below).

Names and handles: two rules, side by side.

- A lookup built from a name (``quorvane.lookup("mort", ...)``) reads what the
  name holds when the query runs: register ``"mort"`` again before collecting
  and the query reads the new rates.
- A lookup built from a `Table` (``mort.lookup(...)``, ``mort(...)`` or
  ``quorvane.lookup(mort, ...)``) reads exactly the table that handle was made
  with (by `register`, `Table.register`, ``Table(name)`` or unpickling),
  whatever the name holds later; a base and a stressed query built from two
  handles can run together in one ``pl.collect_all``.

A handle pins its table's data: the data stays while the handle (or a copy of
it) lives, and is freed with the last one unless the name still holds it. A
query built from a handle reads that table while the handle lives or while
the name still holds it, so ``qv.Table("mort")("age")`` works without keeping
the handle; but a query does not keep a handle alive, so keep the handle
until its queries have run when the name may change meanwhile. A query whose
handle is gone and whose name holds another table fails with a message saying
so; it never reads another table.

Table sets that travel: `snapshot` copies named tables and handles (their
rows as Arrow IPC, their registration options, the layout of
select-and-ultimate tables), `TableSnapshot.to_bytes` turns the copy into
bytes that hold data only, `TableSnapshot.from_bytes` checks and reads them
back, and `restore` registers them in another process (a worker started with
``spawn``, say) with identical lookups. Snapshots and handles also pickle,
a pickled handle carrying its pinned data and becoming a pinned handle again
where it is unpickled; but unpickling runs whatever code the pickle names, so
use pickle only for data you trust, and `to_bytes` / `from_bytes` for bytes
from anywhere else.
"""

from __future__ import annotations

import importlib
import io
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, Union

import polars as pl

from quorvane import _internal
from quorvane._frames import collected, float_values, wide_to_long
from quorvane._plugin import plain, plugin_expr

if TYPE_CHECKING:
    from quorvane._plugin import IntoExpr

__all__ = [
    "Table",
    "TableInfo",
    "append",
    "info",
    "lookup",
    "memory_bytes",
    "names",
    "register",
    "reset",
]

StorageMode = Literal["auto", "array", "hash"]
#: A key's range in `TableInfo`: (min, max), or a count of distinct texts.
KeyRange = Union[tuple[Any, Any], int]
OnMissing = Literal["raise", "nan", "null", "fill"]

_REGISTRY = _internal.PyAssumptionTableRegistry()
_POLICIES = ("raise", "nan", "null", "fill")


@dataclass(frozen=True)
class TableInfo:
    """
    What the registry knows about one table.

    `quorvane.tables.info` and `Table.info` make these; the fields are read-only.

    Parameters
    ----------
    name
        The table's name.
    keys
        Key column names, in the order lookups take them.
    storage
        "array" (dense grid) or "hash".
    rows
        Rows registered (appends included).
    key_ranges
        Per key column: (min, max) for a numeric key, the number of distinct
        values for a text key.
    memory_bytes
        Bytes the table holds: its lookup structure and its rows.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31, 32], "q": [0.001, 0.0011, 0.0012]})
    >>> about = tables.register("doc_about", df, "age", "q", replace=True).info()
    >>> about.name, about.keys, about.rows, about.key_ranges
    ('doc_about', ('age',), 3, {'age': (30, 32)})
    """

    name: str
    #: Key column names, in the order lookups take them.
    keys: tuple[str, ...]
    #: "array" (dense grid) or "hash".
    storage: str
    #: Rows registered (appends included).
    rows: int
    #: Per key column: (min, max) for a numeric key, the number of distinct
    #: values for a text key.
    key_ranges: dict[str, KeyRange]
    #: Bytes the table holds: its lookup structure and its rows.
    memory_bytes: int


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


def _arrow_ready(df: Any) -> Any:
    """`df`, after checking that a pandas frame can hand its columns over (it needs pyarrow for that)."""
    if type(df).__module__.split(".")[0] == "pandas":
        try:
            importlib.import_module("pyarrow")
        except ImportError:
            msg = (
                "registering a pandas DataFrame needs pyarrow, through which pandas hands its columns over; "
                "install it (pip install pyarrow) or pass a Polars DataFrame"
            )
            raise ImportError(msg) from None
    return df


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
    convert: Callable[[pl.Expr], pl.Expr] | None = None,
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
        cells of its key grid and the array fits in 100 MiB, else a hash map;
        a hash map too when a float key has a fraction, such as 0.5),
        "array" (the same, with a warning when it falls back to a hash map) or
        "hash" (needed for tables that will be appended to).
    replace
        Replace a table of the same name instead of failing (for queries
        running meanwhile, see the module notes).
    convert
        A function of the value column's expression giving the values to
        store, e.g. ``qv.monthly_rate`` to register annual rates as monthly
        ones, so that a model looks them up already converted.

    Returns
    -------
    Table
        A handle pinning the registered table, ready to build lookup
        expressions (see the module notes on names and handles).

    Raises
    ------
    RuntimeError
        When the name is taken (without `replace`) or the table cannot be
        built (missing columns, null or duplicate keys, ...).
    ValueError
        When an integer or decimal value would change as a Float64 (the
        message names the column and the first such value).
    ImportError
        For a pandas DataFrame when pyarrow is not installed.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> df = pl.DataFrame({"age": [30, 31, 32], "q": [0.001, 0.0011, 0.0012]})
    >>> tables.register("doc_ultimate", df, "age", "q", replace=True)
    Table('doc_ultimate', keys=('age',), rows=3, storage='array', on_missing='raise')
    >>> tables.info("doc_ultimate").storage
    'array'
    """
    key_cols = _key_list(keys)
    df = collected(_arrow_ready(df))
    if convert is not None:
        if not callable(convert):
            msg = f"`convert` must be a function of an expression, such as qv.monthly_rate; got {convert!r}"
            raise TypeError(msg)
        frame = df if isinstance(df, pl.DataFrame) else pl.DataFrame(df)
        df = frame.with_columns(convert(pl.col(value).cast(pl.Float64)).alias(value))
    df = float_values(df, value)
    if isinstance(storage, str) and storage.lower() == "auto" and _fractional_float_keys(df, key_cols):
        storage = "hash"  # no array axis holds a key with a fraction: auto takes the hash map
    with _python_spelling():
        if replace:
            _REGISTRY.register_or_replace_table(name, df, key_cols, value, True, storage)
        else:
            _REGISTRY.register_table(name, df, key_cols, value, storage)
    return Table(name, key_cols)


def _fractional_float_keys(df: pl.DataFrame, keys: list[str]) -> bool:
    """Whether a float key column holds a value that is not a whole number (NaN and infinities included)."""
    for key in keys:
        if key in df.columns and df.schema[key].is_float():
            column = df[key].drop_nulls()
            if column.len() and not (column.is_finite() & (column == column.floor())).all():
                return True
    return False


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
    ValueError
        When `keys` is empty, or an integer or decimal value would change as
        a Float64.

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
    df = float_values(collected(_arrow_ready(df)), value)
    with _python_spelling():
        _REGISTRY.append_to_table(name, df, _key_list(keys), value)


def names() -> list[str]:
    """
    List the registered table names, sorted.

    Returns
    -------
    list[str]
        The names, in sorted order (select-and-ultimate tables' own names
        included).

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
    Describe a registered table: keys, storage, rows, key ranges and memory.

    Parameters
    ----------
    name
        The registered table's name.

    Returns
    -------
    TableInfo
        The figures of the table the name holds now.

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
    >>> about = tables.info("doc_info")
    >>> about.keys, about.storage, about.rows, about.key_ranges
    (('age', 'sex'), 'hash', 2, {'age': (30, 31), 'sex': 2})
    """
    # Pinned for the call, so that every figure describes one version.
    pinned = _REGISTRY.pin_table(name)
    if pinned is None:
        raise _missing(name)
    return _info(name, pinned[0])


def _missing(name: str) -> KeyError:
    return KeyError(f"no assumption table named {name!r}; registered tables: {names()}")


def _info(name: str, which: int) -> TableInfo:
    """The TableInfo of a pinned table version."""
    summary = _REGISTRY.table_summary(which)
    frame = _rows(which)
    if summary is None or frame is None:
        raise _missing(name)
    ranges: dict[str, KeyRange] = {}
    for key in summary["keys"]:
        col = frame[key]
        if col.dtype in (pl.String, pl.Categorical) or isinstance(col.dtype, pl.Enum):
            ranges[key] = col.cast(pl.String).n_unique()
        else:
            ranges[key] = (col.min(), col.max())
    return TableInfo(
        name=name,
        keys=tuple(summary["keys"]),
        storage=summary["storage"],
        rows=summary["rows"],
        key_ranges=ranges,
        memory_bytes=summary["memory_bytes"],
    )


def _pinned_summary(version: int) -> dict[str, Any]:
    """The summary of a pinned table version, which lasts as long as its pin."""
    summary = _REGISTRY.table_summary(version)
    assert summary is not None, f"pinned table version {version} has no summary"
    return summary


def _rows(which: str | int) -> pl.DataFrame | None:
    """A table's rows (keys, then the value column as first registered), or None when absent."""
    parts = _REGISTRY.table_rows(which, pl.Series._import)
    if parts is None:
        return None
    frames = [pl.DataFrame(series) for series in parts]
    # An append may name its value column otherwise: every part takes the first one's name.
    value = frames[0].columns[-1]
    frames = [f.rename({f.columns[-1]: value}) for f in frames]
    # Appended parts may hold a key as integers of another width.
    return frames[0] if len(frames) == 1 else pl.concat(frames, how="vertical_relaxed")


def memory_bytes() -> int:
    """
    Bytes held by every registered table and every table a `Table` handle pins.

    A table held by several names or handles counts once; a pinned table that
    no name holds any more counts until its last handle is dropped.

    Returns
    -------
    int
        The total in bytes.

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> before = tables.memory_bytes()
    >>> t = tables.register("doc_memory", pl.DataFrame({"age": [30], "q": [0.001]}), "age", "q", replace=True)
    >>> tables.memory_bytes() > before
    True
    """
    return int(_REGISTRY.memory_bytes())


def reset() -> None:
    """
    Remove every registered table, select-and-ultimate tables included.

    Handles (`Table`, `SelectUltimateTable`) keep the data they pin. A lookup
    call already running keeps the tables it started with, but a
    query running meanwhile may call the lookup again (once per morsel under
    the streaming engine) and then fails to find its table (see the module
    notes on changing tables while queries run).

    Examples
    --------
    >>> import polars as pl
    >>> from quorvane import tables
    >>> kept = tables.register("doc_reset", pl.DataFrame({"age": [30], "q": [0.001]}), "age", "q", replace=True)
    >>> tables.reset()
    >>> "doc_reset" in tables.names(), kept.rows
    (False, 1)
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
        msg = f"`on_missing` must be one of 'raise', 'nan', 'null' or 'fill', got {on_missing!r}"
        raise ValueError(msg)
    if on_missing == "fill" and fill_value is None:
        msg = "`on_missing='fill'` needs a `fill_value` (use on_missing='nan' for NaN, on_missing='null' for null)"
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
        The table's name (the lookup reads what the name holds when the query
        runs), or a `Table` (the lookup reads the table that handle pins; its
        policy applies unless given here).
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
        find "30"; under "raise" the message says the dtypes differ). Both
        storages match alike.
    on_missing
        What a key combination absent from the table (or a null or NaN
        value of the table) gives:

        - "raise" (the default): fail, naming how many rows missed and
          showing the first three (their row numbers count within the chunk
          or streaming batch that Polars hands over);
        - "nan": the float NaN. NaN is a value, not null: ``is_null()``,
          ``fill_null`` and ``drop_nulls`` do not see it, and sums over it
          give NaN;
        - "null": null, which ``is_null()``, ``fill_null`` and aggregations
          treat as missing;
        - "fill": `fill_value`.

        Under "raise", a key of text (String, Categorical, Enum) against a
        numeric table key, or a number against a text key, fails saying that
        the dtypes differ and which key to cast.
    fill_value
        The value for absent keys; passing it alone implies "fill".

    Returns
    -------
    pl.Expr
        Float64 (or List[Float64] for list keys), named after the table.

    Raises
    ------
    KeyError
        When the keys are left out and no table of that name is registered.
    TypeError
        When `fill_value` is not a number, or (for a `Table`) the keys do not
        match its key columns.
    ValueError
        If `on_missing` is not "raise", "nan", "null" or "fill", "fill" comes
        without a `fill_value`, or `fill_value` with another policy.
    polars.exceptions.ComputeError
        When the query runs: a key is absent under "raise", the key count or
        dtypes do not fit the table, or the name holds no table (any more).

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
    return _lookup_expr(table, args, policy, fill, None)


def _lookup_expr(name: str, args: list[Any], policy: str, fill: float | None, version: int | None) -> pl.Expr:
    kwargs: dict[str, Any] = {"table_name": name, "on_missing": policy}
    if fill is not None:
        kwargs["fill_value"] = fill
    if version is not None:
        kwargs["version"] = version
    return plugin_expr("lookup_by_table_and_hash", args, kwargs).alias(name)


class Table:
    """
    A handle to a registered table's data: its name, key columns and missing-key policy.

    The handle pins the table the name held when the handle was made: lookups
    built from it read that table even after the name is registered again, and
    the data is freed when the last handle (or copy) holding it goes and the
    name no longer holds it. Keep the handle alive until the queries built
    from it have run when the name may change meanwhile (see the module notes).
    A pickled handle carries its data and is pinned again when unpickled, in
    this process or another (without registering anything there); pickle is
    for data you trust; `snapshot` takes handles too, for
    `TableSnapshot.to_bytes`.

    Build lookup expressions from it with `lookup` (or by calling it). Keys are
    given in the table's key order, by key name, or not at all (then the
    columns named like the key columns are used).

    Parameters
    ----------
    name
        The registered table's name; the handle pins what it holds now.
    keys
        Its key column names; read from the registry when omitted, and
        checked against the table's own when given.
    on_missing
        The default missing-key policy of this table's lookups (see `lookup`).
    fill_value
        The value for missing keys under the "fill" policy; alone it implies
        "fill".

    Raises
    ------
    KeyError
        When no table of that name is registered.
    ValueError
        When `keys` are not the table's key columns in its order.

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
        self._pin_to(name)
        if keys is not None and tuple(_key_list(keys)) != self.keys:
            msg = f"table {name!r} has the keys {list(self.keys)}, not {_key_list(keys)}"
            raise ValueError(msg)

    def _pin_to(self, name: str) -> None:
        """Pin what `name` holds now."""
        pinned = _REGISTRY.pin_table(name)
        if pinned is None:
            raise _missing(name)
        self._set_pin(pinned)

    def _set_pin(self, pinned: tuple[int, Any]) -> None:
        # The table's version, and the owner object that releases the pin when
        # the last handle holding it goes.
        self._version, self._pin_owner = pinned
        self.keys: tuple[str, ...] = tuple(_pinned_summary(self._version)["keys"])

    @classmethod
    def _pinned(
        cls, name: str, pinned: tuple[int, Any], on_missing: str = "raise", fill_value: float | None = None
    ) -> Table:
        """A handle holding a pin the registry gave out (a policy as `_policy` returns it)."""
        table = cls.__new__(cls)
        table._on_missing, table._fill_value = on_missing, fill_value
        table.name = name
        table._set_pin(pinned)
        return table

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
        convert: Callable[[pl.Expr], pl.Expr] | None = None,
    ) -> Table:
        """
        Register a table (see `quorvane.tables.register`) and return a handle with a policy.

        Parameters
        ----------
        name
            The table's name, used by lookups.
        df
            The table's rows, as for `quorvane.tables.register`.
        keys
            The key column name(s), in the order lookups take them.
        value
            The value column.
        storage
            "auto", "array" or "hash", as for `quorvane.tables.register`.
        replace
            Replace a table of the same name instead of failing.
        convert
            A function of the value column's expression giving the values to
            store (e.g. ``qv.monthly_rate``), or None.
        on_missing
            The handle's default missing-key policy (see `quorvane.lookup`).
        fill_value
            The value for missing keys under the "fill" policy; alone it
            implies "fill".

        Returns
        -------
        Table
            A handle pinning the registered table.

        Raises
        ------
        RuntimeError, ImportError
            As for `quorvane.tables.register`.
        ValueError
            As for `quorvane.tables.register`, or for an invalid policy.
        TypeError
            When `fill_value` is not a number or `convert` is not callable.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> q = qv.Table.register("doc_handle", df, "age", "q", fill_value=1.0, replace=True)
        >>> pl.DataFrame({"age": [31, 99]}).select(q("age"))["doc_handle"].to_list()
        [0.0011, 1.0]
        """
        policy = _policy(on_missing, fill_value)
        table = register(name, df, keys, value, storage=storage, replace=replace, convert=convert)
        table._on_missing, table._fill_value = policy
        return table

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
        storage
            "auto", "array" or "hash", as for `Table.register`.
        replace
            Replace a table of the same name instead of failing.
        on_missing
            The handle's default missing-key policy (see `quorvane.lookup`).
        fill_value
            The value for missing keys under the "fill" policy.

        Returns
        -------
        Table
            A handle pinning the registered long table.

        Raises
        ------
        ValueError
            When a row key or value column is absent, the key and value names
        clash, or as for `Table.register`.
        RuntimeError
            As for `quorvane.tables.register` (a name taken, duplicate keys, ...).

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
        """
        The storage of the pinned table: "array" or "hash".

        Returns
        -------
        str
            "array" for a dense grid, "hash" for a hash map.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> qv.Table.register("doc_storage", df, "age", "q", storage="hash", replace=True).storage
        'hash'
        """
        return str(_pinned_summary(self._version)["storage"])

    @property
    def rows(self) -> int:
        """
        Rows of the pinned table.

        Returns
        -------
        int
            The rows registered, appends included.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> qv.Table.register("doc_count", df, "age", "q", replace=True).rows
        2
        """
        return int(_pinned_summary(self._version)["rows"])

    def info(self) -> TableInfo:
        """
        Describe the pinned table (see `quorvane.tables.info`).

        Returns
        -------
        TableInfo
            The figures of the table this handle pins, whatever the name holds now.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> old = qv.Table.register("doc_pinned", df, "age", "q", replace=True)
        >>> _ = qv.Table.register("doc_pinned", df.head(1), "age", "q", replace=True)
        >>> old.info().rows, qv.tables.info("doc_pinned").rows
        (2, 1)
        """
        return _info(self.name, self._version)

    def to_polars(self) -> pl.DataFrame:
        """
        The pinned table's rows: the key columns, then the value column.

        Text keys come back as String (a table matches them by text); appended
        rows follow the first ones, under the first value column's name.

        Returns
        -------
        pl.DataFrame
            The rows, keys first.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> qv.Table.register("doc_rows", df, "age", "q", replace=True).to_polars().equals(df)
        True
        """
        frame = _rows(self._version)
        if frame is None:  # a live handle's pin is never released
            raise _missing(self.name)
        return frame

    def append(self, df: Any, value: str) -> None:
        """
        Add rows with new key combinations to the name (hash-stored tables only).

        The name's table grows; this handle then pins the grown table, while
        other handles keep the table they pinned.

        Parameters
        ----------
        df
            The new rows (a Polars DataFrame or LazyFrame, or an Arrow-stream
            object), with this table's key columns.
        value
            The value column of `df`.

        Raises
        ------
        RuntimeError
            When the table is array-stored or no longer registered, or a key
            combination already exists.
        ValueError
            When an integer or decimal value would change as a Float64.
        KeyError
            When the name holds no table after the append (reset meanwhile).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30], "q": [0.001]})
        >>> q = qv.Table.register("doc_append", df, "age", "q", storage="hash", replace=True)
        >>> q.append(pl.DataFrame({"age": [31], "q": [0.0011]}), "q")
        >>> q.rows
        2
        """
        append(self.name, df, list(self.keys), value)
        self._pin_to(self.name)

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
        `on_missing` or `fill_value` is given. Calling the handle is the same.

        Parameters
        ----------
        *keys
            One key per key column, in key order: a column name, an expression
            or a plain value (List columns look up every element), as for
            `quorvane.lookup`.
        on_missing
            The missing-key policy of this lookup (see `quorvane.lookup`);
            None keeps the handle's.
        fill_value
            The value for missing keys under the "fill" policy.
        **by_name
            Keys by key column name, instead of `keys`.

        Returns
        -------
        pl.Expr
            Float64 (or List[Float64] for list keys), named after the table; it
            reads the table this handle pins.

        Raises
        ------
        TypeError
            When keys are given both ways, a key name is not one of the table's,
            the count of keys differs from the table's, or `fill_value` is not a
            number.
        ValueError
            If `on_missing` is not "raise", "nan", "null" or "fill", "fill" comes
            without a `fill_value`, or `fill_value` with another policy.
        polars.exceptions.ComputeError
            When the query runs, as for `quorvane.lookup`.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> df = pl.DataFrame({"age": [30, 31], "q": [0.001, 0.0011]})
        >>> q = qv.Table.register("doc_keys", df, "age", "q", replace=True)
        >>> pl.DataFrame({"x": [31, 32]}).select(q.lookup(age="x", on_missing="null"))["doc_keys"].to_list()
        [0.0011, None]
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
        policy, fill = _policy(on_missing, fill_value)
        return _lookup_expr(self.name, args, policy, fill, self._version)

    __call__ = lookup

    def __repr__(self) -> str:
        return (
            f"Table({self.name!r}, keys={self.keys!r}, rows={self.rows}, storage={self.storage!r}, "
            f"on_missing={self._on_missing!r})"
        )

    def __reduce__(self) -> tuple[Any, ...]:
        data = _TableData.of(self.name, self._version)
        return (_unpickle_table, (data, self._on_missing, self._fill_value))


def _unpickle_table(data: _TableData, on_missing: str, fill_value: float | None) -> Table:
    """A pickled handle, pinned again: its table is built here, not registered under its name."""
    with _python_spelling():
        pinned = _REGISTRY.pin_new_table(data.frame(), list(data.keys), data.value, data.storage)
    return Table._pinned(data.name, pinned, on_missing, fill_value)


@dataclass(frozen=True)
class _TableData:
    """One table's rows as Arrow IPC, with what registering them again takes."""

    name: str
    keys: tuple[str, ...]
    value: str
    #: The storage the table was built with ("array" or "hash"): asking for it
    #: again rebuilds the same structure.
    storage: str
    ipc: bytes

    @classmethod
    def of(cls, name: str, which: str | int) -> _TableData:
        frame = _rows(which)
        summary = _REGISTRY.table_summary(which)
        if frame is None or summary is None:
            raise _missing(name)
        keys = tuple(summary["keys"])
        # An IPC stream in the oldest layout (text as LargeUtf8), without
        # compression: the subset `_arrow_ipc.check_stream` admits.
        buffer = io.BytesIO()
        frame.write_ipc_stream(buffer, compression="uncompressed", compat_level=pl.CompatLevel.oldest())
        return cls(name, keys, frame.columns[-1], summary["storage"], buffer.getvalue())

    def frame(self) -> pl.DataFrame:
        return pl.read_ipc_stream(io.BytesIO(self.ipc))


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
