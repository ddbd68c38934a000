"""Where `SelectUltimateTable` used to live: it is `quorvane.tables.select_ultimate.SelectUltimateTable`."""

from __future__ import annotations

from quorvane.tables.select_ultimate import SelectUltimateTable

# Kept so that existing imports work; the class is exported by `quorvane.tables`.
__all__: list[str] = []
_KEPT = (SelectUltimateTable,)
