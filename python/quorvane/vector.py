"""Where the per-policy List functions used to live: they are in `quorvane.vectors`."""

from __future__ import annotations

from quorvane.vectors import (  # noqa: F401
    accumulate,
    annual_rate,
    fill_series,
    list_clip,
    list_conditional,
    list_pow,
    list_shift,
    monthly_rate,
    sum_by_period,
    survival,
)

# Kept so that existing imports work (F401: imported, not used); the functions are exported by `quorvane.vectors`.
__all__: list[str] = []
