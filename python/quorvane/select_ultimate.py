"""Where `SelectUltimateTable` used to live: it is `quorvane.tables.select_ultimate.SelectUltimateTable`."""

from __future__ import annotations

from quorvane.tables.select_ultimate import SelectUltimateTable  # noqa: F401

# Kept so that existing imports work (F401: imported, not used); the class is exported by `quorvane.tables`.
__all__: list[str] = []
