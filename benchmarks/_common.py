"""Small helpers shared by the benchmark scripts."""

from __future__ import annotations

import os
import statistics
import time
from collections.abc import Callable
from typing import Union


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


# An alternative to time: a call, or a call and the factor that scales its time up to the
# full size (a row-by-row reference timed on a sample).
Timed = Union[Callable[[], object], tuple[Callable[[], object], float]]

RUNS = int(os.environ.get("QUORVANE_BENCH_RUNS", "5"))


def _seconds(fn: Callable[[], object]) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def report(title: str, ours: Callable[[], object], others: dict[str, Timed], runs: int = RUNS) -> float:
    """
    Time ours and each alternative in turn, `runs` rounds, and print the median ratio and its spread.

    Interleaving puts both sides of a ratio under the same load, so that a busy machine
    moves the spread rather than the median. Returns ours' median time in seconds.
    """
    ours()  # warm-up: the first call pays for loading and first allocations
    mine: list[float] = []
    theirs: dict[str, list[float]] = {name: [] for name in others}
    for _ in range(runs):
        mine.append(_seconds(ours))
        for name, other in others.items():
            fn, factor = other if isinstance(other, tuple) else (other, 1.0)
            theirs[name].append(_seconds(fn) * factor)
    print(f"{title}")
    for name, times in theirs.items():
        ratios = [t / o for t, o in zip(times, mine)]
        median = statistics.median(ratios)
        print(
            f"  quorvane vs {name}: {median:,.1f}x {'faster' if median >= 1.0 else 'the speed'} "
            f"(median of {runs} interleaved runs, {min(ratios):,.1f}x to {max(ratios):,.1f}x)"
        )
    return statistics.median(mine)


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
