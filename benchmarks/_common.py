"""Small helpers shared by the benchmark scripts."""

from __future__ import annotations

import os
import time
from collections.abc import Callable


def scale(default: int) -> int:
    """Row count: the default, divided by QUORVANE_BENCH_SCALE for quick runs."""
    return max(1, default // int(os.environ.get("QUORVANE_BENCH_SCALE", "1")))


def best_of(fn: Callable[[], object], repeat: int = 3) -> float:
    """Best wall time of `repeat` runs, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def report(title: str, ours: float, others: dict[str, float]) -> None:
    """Print how many times faster ours is than each alternative."""
    print(f"{title}")
    for name, seconds in others.items():
        print(f"  quorvane vs {name}: {seconds / ours:,.1f}x faster")
