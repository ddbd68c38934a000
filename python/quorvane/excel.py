"""Where the spreadsheet finance functions used to live: they are in `quorvane.finance`."""

from __future__ import annotations

from quorvane.finance import irr, npv, pv, xirr, xnpv, yearfrac  # noqa: F401

# Kept so that existing imports work (F401: imported, not used); the functions are exported by `quorvane.finance`.
__all__: list[str] = []
