"""
Memory over many calls: every function, with failing calls interleaved.

Each function is called `calls` times; every third call is one that must fail
inside the native core (a missing key, mismatched list lengths, a wrong data
type, a refused registration, ...), so that the error paths release what they
took as surely as the normal ones. Every fifth successful query runs on the
streaming engine, the others eagerly.

Resident memory (RSS, from /proc/self/statm) is read after a warm-up of every
function and then twenty times during each function's calls. The allowed
growth defaults to 1 % of the resident size after warm-up: about 0.8 MB for
this process of some 80 MB, which 10,000 calls of one function stay under
only if they keep less than about 80 bytes each. Every call hands over inputs
and receives a result of at least 1.6 kB (200 rows of Float64 and more), so
losing any one buffer per call, input or output, lands twenty times beyond
the limit. A Polars-only query runs alongside as the control.
"""

from __future__ import annotations

import datetime as dt
import gc
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass
from itertools import cycle

import polars as pl

import quorvane as qv
from quorvane import _internal

ROWS = 200
PERIODS = 12
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    """Resident memory of this process in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@dataclass
class Function:
    """A function under test: a call that succeeds and a call that must raise `fails_with`."""

    name: str
    ok: Callable[[int], object]
    bad: Callable[[int], object]
    fails_with: type[BaseException] = pl.exceptions.ComputeError
    #: Run before each round of calls: the registry methods reset the registry.
    setup: Callable[[], object] = lambda: None


def query(frame: pl.DataFrame, *exprs: pl.Expr) -> Callable[[int], object]:
    """Select `exprs` from `frame`; call i runs on the streaming engine when i % 5 == 0."""

    def run(i: int) -> object:
        if i % 5 == 0:
            return frame.lazy().select(*exprs).collect(engine="streaming")
        return frame.select(*exprs)

    return run


def in_turn(runs: list[Callable[[int], object]]) -> Callable[[int], object]:
    """Each call runs the next of `runs`, whatever the call number (which picks the engine)."""
    turn = cycle(runs)
    return lambda i: next(turn)(i)


def periods(column: str, start: float, step: float) -> pl.Expr:
    """A List[Float64] column of PERIODS values per row, different in every row."""
    k = pl.int_ranges(0, PERIODS).list.eval(pl.element().cast(pl.Float64))
    return (k * step + start + pl.int_range(0, pl.len()).cast(pl.Float64) / 1000).alias(column)


def functions() -> list[Function]:
    ages = list(range(ROWS))
    # Covers every age of the lists below; `missing_age(s)` lie beyond it.
    covered = ROWS + PERIODS
    ultimate = pl.DataFrame({"age": list(range(covered)), "q": [a / 1000 for a in range(covered)]})

    frame = pl.DataFrame(
        {
            "age": ages,
            "missing_age": [a + covered for a in ages],
            "n": [PERIODS] * ROWS,
            "text": [str(a) for a in ages],
            "av0": [100.0 + a for a in ages],
            "premium": [10.0] * ROWS,
            "pair": [{"a": a, "b": a} for a in ages],
            "start": [dt.date(2020, 1, 1) + dt.timedelta(days=a) for a in ages],
            "end": [dt.date(2031, 6, 30) - dt.timedelta(days=a) for a in ages],
        }
    ).with_columns(
        periods("rate", 0.01, 0.001),
        periods("factor", 1.0, 0.001),
        periods("amount", 5.0, 1.0),
        periods("times", 0.5, 1.0),
        pl.int_ranges(pl.col("age"), pl.col("age") + PERIODS).alias("ages"),
        pl.int_ranges(pl.col("age") + covered, pl.col("age") + covered + PERIODS).alias("missing_ages"),
        pl.concat_list(pl.lit(-1000.0), periods("x", 100.0, 1.0)).alias("cashflows"),
        pl.int_ranges(0, PERIODS + 1).list.eval(pl.element().cast(pl.Float64)).alias("longer"),
    )
    frame = frame.rechunk()

    curves = [
        qv.Curve.linear([1, 5, 10], [0.02, 0.025, 0.03]),
        qv.Curve.pchip([1, 5, 10], [0.02, 0.025, 0.03]),
        qv.Curve.log_linear([1, 5, 10], [0.98, 0.88, 0.74]),
        qv.Curve.svensson(0.03, -0.01, 0.01, 0.005, 1.5, 8.0),
        qv.Curve.smith_wilson([1.0, 5.0], [0.98, 0.88], ufr=0.04, alpha=0.1),
    ]
    rf = (
        qv.Rollforward(states=["av"], points=["bop", "eop"])
        .add("av", "premium", label="premium")
        .grow("av", "rate", label="interest")
        .charge("av", "amount", label="charge")
        .capture("av")
    )

    def lookups(storage: str) -> list[Function]:
        table = f"mem_{storage}"

        def setup() -> None:
            qv.tables.register(table, ultimate, "age", "q", storage=storage, replace=True)

        def found_or_filled(key: str, missing: str) -> Callable[[int], object]:
            return in_turn([query(frame, qv.lookup(table, key)), query(frame, qv.lookup(table, missing, fill_value=0.0))])

        return [
            Function(
                f"lookup scalar ({storage})",
                found_or_filled("age", "missing_age"),
                query(frame, qv.lookup(table, "missing_age")),
                setup=setup,
            ),
            Function(
                f"lookup list ({storage})",
                found_or_filled("ages", "missing_ages"),
                query(frame, qv.lookup(table, "missing_ages")),
                setup=setup,
            ),
        ]

    return [
        # Polars alone, for comparison: what a query costs without this package.
        Function(
            "polars itself (control)",
            query(frame, pl.col("rate").list.eval(pl.element() * 2.0)),
            query(frame, (pl.col("text") + "x").cast(pl.Int64)),
            pl.exceptions.InvalidOperationError,
        ),
        *lookups("array"),
        *lookups("hash"),
        Function("irr", query(frame, qv.irr("cashflows")), query(frame, qv.irr("text"))),
        Function("pv", query(frame, qv.pv("rate", "n", "premium", fv=100.0)), query(frame, qv.pv("pair", "n", "premium"))),
        Function(
            "yearfrac",
            in_turn([query(frame, qv.yearfrac("start", "end", basis=b)) for b in range(5)]),
            query(frame, qv.yearfrac("text", "text")),
        ),
        Function("accumulate", query(frame, qv.accumulate("av0", "factor", "amount")), query(frame, qv.accumulate("av0", "factor", "longer"))),
        Function("fill_series", query(frame, qv.fill_series("n", 1, 2)), query(frame, qv.fill_series("text", 1, 2))),
        Function(
            "list_conditional",
            query(frame, qv.list_conditional("rate", "gt", 0.015, "amount", 0.0)),
            query(frame, qv.list_conditional("rate", "gt", "longer", "amount", 0.0)),
        ),
        Function("list_pow", query(frame, qv.list_pow("factor", "rate")), query(frame, qv.list_pow("factor", "longer"))),
        Function("list_clip", query(frame, qv.list_clip("amount", 6.0, 12.0)), query(frame, qv.list_clip("amount", "longer", 12.0))),
        Function(
            "curve_eval",
            in_turn([query(frame, qv.curve_eval("times", c)) for c in curves]),
            query(frame, qv.curve_eval("text", curves[0])),
        ),
        Function(
            "rollforward",
            query(frame, rf.expr(initial={"av": "av0"}, n_periods=PERIODS, track_increments=True)),
            query(frame, rf.expr(initial={"av": "av0"}, n_periods=PERIODS + 1)),
        ),
        *registry_methods(),
    ]


def registry_methods() -> list[Function]:
    """The registry class's methods; a failure is a refused write or a wrong argument."""
    reg = _internal.PyAssumptionTableRegistry()
    base = pl.DataFrame({"age": list(range(ROWS)), "q": [a / 1000 for a in range(ROWS)]})
    grow = pl.DataFrame({"age": list(range(ROWS, ROWS + 50)), "q": [0.5] * 50})
    no_value = base.drop("q")

    def register(i: int) -> None:
        reg.reset()  # a fresh name every time would grow the registry without end
        reg.register_table("mem_reg", base, ["age"], "q")

    def append(i: int) -> None:
        # Each append adds the same 50 keys to a fresh copy, so the table does not grow.
        reg.register_or_replace_table("mem_app", base, ["age"], "q", True, "hash")
        reg.append_to_table("mem_app", grow, ["age"], "q")

    def setup() -> None:
        reg.register_or_replace_table("mem_reg", base, ["age"], "q", True, "auto")
        reg.register_or_replace_table("mem_app", base, ["age"], "q", True, "hash")

    storages = ["auto", "array", "hash"]
    methods = [
        ("register_table", register, lambda i: reg.register_table("mem_reg", base, ["age"], "q"), RuntimeError),
        (
            "register_or_replace_table",
            lambda i: reg.register_or_replace_table("mem_reg", base, ["age"], "q", True, storages[i % 3]),
            lambda i: reg.register_or_replace_table("mem_reg", no_value, ["age"], "q", True, "auto"),
            RuntimeError,
        ),
        ("append_to_table", append, lambda i: reg.append_to_table("mem_app", base, ["age"], "q"), RuntimeError),
        ("get_table", lambda i: reg.get_table("mem_reg" if i % 2 else "absent"), lambda i: reg.get_table(i), TypeError),
        ("table_exists", lambda i: reg.table_exists("mem_reg" if i % 2 else "absent"), lambda i: reg.table_exists(None), TypeError),
        ("list_tables", lambda i: reg.list_tables(), lambda i: reg.list_tables(i), TypeError),
        ("get_table_metadata", lambda i: reg.get_table_metadata("mem_app"), lambda i: reg.get_table_metadata(b"x"), TypeError),
        ("get_table_storage_mode", lambda i: reg.get_table_storage_mode("mem_reg"), lambda i: reg.get_table_storage_mode(1.5), TypeError),
        ("reset", lambda i: reg.reset(), lambda i: reg.reset(i), TypeError),
        (
            "storage mode parsing",
            lambda i: reg.register_or_replace_table("mem_reg", base, ["age"], "q", True, "ARRAY"),
            lambda i: reg.register_table("mem_bad", base, ["age"], "q", "sorted"),
            ValueError,
        ),
    ]
    return [Function(name, ok, bad, fails_with, setup) for name, ok, bad, fails_with in methods]


SAMPLES = 20  # resident-size readings per function, besides the one before its calls
ENDS = 5  # readings whose median stands for the start and for the end


def exercise(f: Function, calls: int) -> tuple[int, list[int]]:
    """
    Run `calls` calls, every third one failing.

    Returns how many failing calls returned a result instead of raising, and
    the resident size before the calls and after each twentieth of them.
    """
    silent = 0
    f.setup()
    samples = [rss()]
    every = max(1, calls // SAMPLES)
    for i in range(calls):
        if i % 3 == 2:
            try:
                f.bad(i)
            except f.fails_with:
                pass
            else:
                silent += 1
        else:
            f.ok(i)
        if (i + 1) % every == 0:
            samples.append(rss())
    return silent, samples


def growth(samples: list[int]) -> int:
    """End minus start, each the median of a few readings.

    The allocators hand memory back in steps of a few hundred kB at moments of
    their choosing; medians keep one such step from passing for growth, while
    a leak moves every later reading and so the end's median.
    """
    return int(statistics.median(samples[-ENDS:]) - statistics.median(samples[:ENDS]))


def run(calls: int, warmup: int, max_growth: float) -> bool:
    """Call every function `calls` times after a warm-up, print RSS growth; True when within `max_growth` %."""
    print(f"memory: {calls} calls per function after {warmup} warm-up calls, limit {max_growth:g} %", flush=True)
    started = time.monotonic()
    funcs = functions()
    silent: dict[str, int] = {}
    for f in funcs:
        silent[f.name] = exercise(f, warmup)[0]
    gc.collect()
    base = rss()
    print(f"  resident after warm-up: {base / 2**20:.1f} MiB")
    print(f"  {'function':<28} {'calls':>7} {'raised':>7} {'growth kB':>10} {'growth %':>9}")
    timeline: list[int] = []
    worst = 0
    measured_silent = 0
    for f in funcs:
        n, samples = exercise(f, calls)
        silent[f.name] += n
        measured_silent += n
        timeline += samples
        grown = growth(samples)
        worst = max(worst, grown)
        print(f"  {f.name:<28} {calls:>7} {calls // 3 - n:>7} {grown / 1024:>10.0f} {100 * grown / base:>9.3f}", flush=True)
    total = growth(timeline)
    raised = calls // 3 * len(funcs) - measured_silent
    print(f"  {'total':<28} {calls * len(funcs):>7} {raised:>7} {total / 1024:>10.0f} {100 * total / base:>9.3f}")
    print(f"  resident at the end: {rss() / 2**20:.1f} MiB; {time.monotonic() - started:.0f} s")
    ok = True
    for name, n in silent.items():
        if n:
            print(f"  FAULT {name}: {n} calls that should have failed returned a result")
            ok = False
    if 100 * max(total, worst) / base > max_growth:
        print(f"  FAULT resident memory grew by more than {max_growth:g} %")
        ok = False
    print(f"memory: {'ok' if ok else 'FAILED'}", flush=True)
    return ok
