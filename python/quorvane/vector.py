"""Where the per-policy List functions used to live: they are in `quorvane.vectors`."""

from __future__ import annotations

from quorvane.vectors import accumulate, fill_series, list_clip, list_conditional, list_pow, sum_by_period

# Kept so that existing imports work; the functions are exported by `quorvane.vectors`.
__all__: list[str] = []
_KEPT = (accumulate, fill_series, list_clip, list_conditional, list_pow, sum_by_period)
