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


def one_vs_all_threads(
    title: str, fn: Callable[[], object], repeat: int = 3, unit: tuple[str, int] | None = None
) -> None:
    """Time an eager call on one thread and on every thread Polars has, and print both side by side.

    `unit` (name, count) adds a per-unit figure, e.g. ("row", rows) prints ns per row.
    """
    from quorvane import _internal

    threads, min_work = _internal._parallel()
    try:
        _internal._parallel(threads=1)
        one = best_of(fn, repeat)
    finally:
        _internal._parallel(threads=threads, min_work=min_work)
    every = best_of(fn, repeat)

    def per(seconds: float) -> str:
        return f" ({seconds / unit[1] * 1e9:.2f} ns/{unit[0]})" if unit else ""

    print(
        f"  {title} eager: 1 thread {one * 1e3:.1f} ms{per(one)}, {threads} threads {every * 1e3:.1f} ms{per(every)}"
        f" ({one / every:.2f}x)"
    )
