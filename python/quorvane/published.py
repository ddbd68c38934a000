"""Where the published-table readers used to live: they are in `quorvane.tables.published`."""

from __future__ import annotations

from quorvane.tables.published import XTbML, XTbMLAxis, XTbMLTable, read_soa, read_xtbml, register_soa  # noqa: F401

# Kept so that existing imports work (F401: imported, not used); the names are exported by `quorvane.tables`.
__all__: list[str] = []
