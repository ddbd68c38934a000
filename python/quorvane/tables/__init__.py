"""
Assumption tables: register rate tables once, look them up in Polars queries.

The family in its parts:

- `quorvane.tables.registry`: the process-wide registry, `register`,
  `append`, `lookup` and the `Table` handle (its notes say how names and
  handles read tables while queries run);
- `quorvane.tables.select_ultimate`: `SelectUltimateTable`, a select grid and
  an ultimate column looked up as one table;
- `quorvane.tables.published`: the Society of Actuaries' published tables and
  XTbML files;
- `quorvane.tables.snapshots`: `snapshot`, `restore` and `TableSnapshot`, the
  tables that travel to other processes as data-only bytes.

Every public name of the parts is available here, as ``quorvane.tables.<name>``.
"""

from __future__ import annotations

from quorvane.tables.registry import (
    KeyRange,
    OnMissing,
    StorageMode,
    Table,
    TableInfo,
    append,
    info,
    lookup,
    memory_bytes,
    names,
    register,
    reset,
)
from quorvane.tables.select_ultimate import SelectUltimateTable
from quorvane.tables.snapshots import TableSnapshot, restore, snapshot
from quorvane.tables.published import XTbML, XTbMLAxis, XTbMLTable, read_soa, read_xtbml, register_soa

__all__ = [
    "SelectUltimateTable",
    "Table",
    "TableInfo",
    "TableSnapshot",
    "XTbML",
    "XTbMLAxis",
    "XTbMLTable",
    "append",
    "info",
    "lookup",
    "memory_bytes",
    "names",
    "read_soa",
    "read_xtbml",
    "register",
    "register_soa",
    "reset",
    "restore",
    "snapshot",
]

# Type aliases of the registry's signatures, importable from here for annotations.
_ALIASES = (KeyRange, OnMissing, StorageMode)


def __dir__() -> list[str]:
    return sorted([*__all__, "published", "registry", "select_ultimate", "snapshots"])
