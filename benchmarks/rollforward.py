"""
Roll-forward benchmark: the universal-life program against the same computation in numpy.

The plugin runs the demo's universal-life program (premium, expense charge,
COI on the net amount at risk with a corridor, interest between a floor and a
cap, lapse) over a portfolio. The numpy version loops over months, vectorised
across policies, on time-major arrays prepared beforehand (its best case; the
conversion from the frame is reported on its own). Both must agree bit for bit.

Two configurations: the account value alone, and the account value with the
four movements (five result lists: the time then goes mostly to writing
result memory, on both sides).

Run: `.venv/bin/python benchmarks/rollforward.py` (100,000 policies x 360
months; needs about 5 GB of memory). Smaller: `BENCH_POLICIES=20000`
(and `BENCH_MONTHS`, `BENCH_REPEAT`).
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable

import numpy as np
import polars as pl
from _common import one_vs_all_threads

from quorvane.demo.rollforward import CAP_RATE, FLOOR_RATE, universal_life_portfolio, universal_life_program

N_POLICIES = int(os.environ.get("BENCH_POLICIES", "100000"))
N_MONTHS = int(os.environ.get("BENCH_MONTHS", "360"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
MOVEMENTS = ("premium", "expense", "coi", "interest")


def best_of(fn: Callable[[], object]) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def time_major(df: pl.DataFrame, name: str) -> np.ndarray:
    flat = df[name].explode().to_numpy()
    return np.ascontiguousarray(flat.reshape(df.height, -1).T)


def numpy_universal_life(
    av0: np.ndarray,
    premium: np.ndarray,
    expense: np.ndarray,
    coi_rate: np.ndarray,
    death_benefit: np.ndarray,
    corridor_factor: np.ndarray,
    credited_rate: np.ndarray,
    *,
    movements: bool,
) -> dict[str, np.ndarray]:
    """The program month by month; arrays of lists are time-major (months, policies)."""
    months, n = coi_rate.shape
    names = ("av", *MOVEMENTS) if movements else ("av",)
    out = {name: np.empty((months, n)) for name in names}
    corridor = corridor_factor + -1.0
    in_force = np.ones(n, dtype=bool)
    av = av0.copy()
    for t in range(months):
        after_premium = premium + av
        after_expense = after_premium - expense
        nar = np.fmax(death_benefit - after_expense, corridor * after_expense)
        after_coi = after_expense - coi_rate[t] * nar
        rate = np.minimum(CAP_RATE, np.maximum(FLOOR_RATE, credited_rate[t]))
        after_interest = (rate + 1.0) * after_coi
        out["av"][t] = np.where(in_force, after_interest, 0.0)
        if movements:
            steps = (after_premium - av, after_expense - after_premium, after_coi - after_expense,
                     after_interest - after_coi)
            for name, step in zip(MOVEMENTS, steps):
                out[name][t] = np.where(in_force, step, 0.0)
        in_force &= ~(after_interest <= 0.0)
        av = np.where(in_force, after_interest, 0.0)
    return out


def compare(df: pl.DataFrame, arrays: dict[str, np.ndarray], *, movements: bool) -> None:
    """Time one configuration of outputs both ways, check they agree, print the rates."""
    policy_months = N_POLICIES * N_MONTHS
    program = universal_life_program(round_coi=None, captures=["av@eop"])
    expr = program.expr(initial={"av": "av0"}, n_periods=N_MONTHS, track_increments=movements)
    t_plugin, result = best_of(lambda: df.select(expr).unnest("rollforward"))
    t_stream, _ = best_of(lambda: df.lazy().select(expr).collect(engine="streaming"))
    t_numpy, reference = best_of(lambda: numpy_universal_life(**arrays, movements=movements))

    fields = {"av": "av@eop", **{m: f"increment_{m}" for m in MOVEMENTS}} if movements else {"av": "av@eop"}
    for name, field in fields.items():
        got = result[field].explode().to_numpy().reshape(N_POLICIES, N_MONTHS)  # type: ignore[index]
        assert np.array_equal(got, reference[name].T), f"plugin and numpy disagree on {field}"  # type: ignore[index]

    def rate(seconds: float) -> str:
        return f"{policy_months / seconds / 1e6:8.1f} M policy-months/s"

    print(f"  plugin, eager (one call)      {rate(t_plugin)}")
    print(f"  plugin, streaming engine      {rate(t_stream)}")
    print(f"  numpy loop over months        {rate(t_numpy)}")
    print(f"  ratio plugin / numpy:         {t_numpy / t_plugin:6.2f}x (streaming: {t_numpy / t_stream:.2f}x)")
    one_vs_all_threads("plugin", lambda: df.select(expr), REPEAT, ("policy-month", policy_months))


def main() -> None:
    print(f"roll-forward, universal life: {N_POLICIES:,} policies x {N_MONTHS} months, best of {REPEAT}")
    df = universal_life_portfolio(N_POLICIES, N_MONTHS)
    t_convert, lists = best_of(lambda: (time_major(df, "coi_rate"), time_major(df, "credited_rate")))
    plain = ("av0", "premium", "expense_charge", "death_benefit", "corridor_factor")
    arrays = dict(zip(("av0", "premium", "expense", "death_benefit", "corridor_factor"),
                      (df[name].to_numpy() for name in plain)))
    arrays["coi_rate"], arrays["credited_rate"] = lists  # type: ignore[misc]
    print(f"(numpy's arrays are prepared beforehand: turning the two list columns into time-major arrays "
          f"takes another {t_convert / (N_POLICIES * N_MONTHS) * 1e9:.1f} ns per policy-month)")
    print("account value per month (av@eop):")
    compare(df, arrays, movements=False)
    print("account value and the four movements (premium, expense, coi, interest):")
    compare(df, arrays, movements=True)


if __name__ == "__main__":
    main()
