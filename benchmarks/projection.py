"""
A monthly term model four ways: numpy arrays (lifelib's style), heavylight, Polars List expressions, and a projection.

The model: mortality by attained age and duration from a select table (rates
annual, made monthly), lapses by duration, maintenance expenses with
inflation, an acquisition expense, a first-year commission, a monthly premium
priced from the model's own present values and rounded to cents, present
values of premiums, claims, expenses, commissions and net cash flow per
policy, and the portfolio's net cash flow by month. Each side runs in a
subprocess of its own (its time and peak memory alone); the results are
checked equal to 1e-9 relative.

Run: python benchmarks/projection.py [--policies 10000 100000]
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import polars as pl

INTEREST = 0.04
SELECT_YEARS = 5
AGES = range(18, 100)


def policies(n: int) -> pl.DataFrame:
    rng = np.random.default_rng(7)
    return pl.DataFrame(
        {
            "issue_age": rng.integers(20, 60, n),
            "term": rng.integers(5, 21, n) * 12,  # months
            "sa": rng.integers(50, 500, n) * 1000.0,
        }
    )


def mortality() -> pl.DataFrame:
    rows = [
        (a, d, min(1.0, 0.0004 * 1.09 ** (a - 20) * (0.6 + 0.08 * d))) for a in AGES for d in range(SELECT_YEARS + 1)
    ]
    return pl.DataFrame(rows, schema={"age": pl.Int64, "dur": pl.Int64, "q": pl.Float64}, orient="row")


# --- numpy arrays over policies x months (lifelib's style) -------------------------


def run_numpy(df: pl.DataFrame) -> dict[str, np.ndarray]:
    table = mortality()
    grid = np.full((max(AGES) + 1, SELECT_YEARS + 1), np.nan)
    grid[table["age"].to_numpy(), table["dur"].to_numpy()] = table["q"].to_numpy()
    age0 = df["issue_age"].to_numpy()[:, None]
    term = df["term"].to_numpy()[:, None]
    sa = df["sa"].to_numpy()[:, None]
    width = int(term.max())
    t = np.arange(width)[None, :]
    live = t < term
    year = t // 12

    def q_monthly() -> np.ndarray:
        age = np.minimum(age0 + year, max(AGES))
        return 1 - (1 - grid[age, np.minimum(year, SELECT_YEARS)]) ** (1 / 12)

    def lapse_monthly() -> np.ndarray:
        return np.broadcast_to(1 - (1 - np.maximum(0.1 - 0.02 * year, 0.02)) ** (1 / 12), live.shape)

    q, w = q_monthly(), lapse_monthly()
    survive = (1 - q) * (1 - w)
    pols_if = np.ones_like(q)
    pols_if[:, 1:] = np.cumprod(survive[:, :-1], axis=1)
    pols_if = pols_if * live
    disc = (1 + INTEREST) ** (-(t + 1) / 12)
    claims = pols_if * q * sa
    expenses = pols_if * 5.0 * 1.02 ** (t / 12) + (t == 0) * 300.0 * live
    annuity = (pols_if * disc).sum(axis=1)
    annuity_y1 = (pols_if * (t < 12) * disc).sum(axis=1)
    pv_claims = (claims * disc).sum(axis=1)
    pv_expenses = (expenses * disc).sum(axis=1)
    premium = np.round((pv_claims + pv_expenses) / (annuity - 0.5 * annuity_y1), 2)
    premiums = pols_if * premium[:, None]
    commissions = premiums * 0.5 * (t < 12)
    net = premiums - claims - expenses - commissions
    return {
        "premium": premium,
        "pv_premiums": (premiums * disc).sum(axis=1),
        "pv_claims": pv_claims,
        "pv_expenses": pv_expenses,
        "pv_commissions": (commissions * disc).sum(axis=1),
        "pv_net": (net * disc).sum(axis=1),
        "net_by_month": net.sum(axis=0),
    }


# --- heavylight ---------------------------------------------------------------------


def run_heavylight(df: pl.DataFrame) -> dict[str, np.ndarray]:
    from heavylight import LightModel

    table = mortality()
    grid = np.full((max(AGES) + 1, SELECT_YEARS + 1), np.nan)
    grid[table["age"].to_numpy(), table["dur"].to_numpy()] = table["q"].to_numpy()
    age0, term, sa = df["issue_age"].to_numpy(), df["term"].to_numpy(), df["sa"].to_numpy()
    width = int(term.max())

    class Term(LightModel):
        def __init__(self) -> None:
            super().__init__(agg_function=None)

        def q(self, t):
            year = t // 12
            return 1 - (1 - grid[np.minimum(age0 + year, max(AGES)), min(year, SELECT_YEARS)]) ** (1 / 12)

        def w(self, t):
            return 1 - (1 - max(0.1 - 0.02 * (t // 12), 0.02)) ** (1 / 12)

        def pols_if(self, t):
            if t == 0:
                return (term > 0) * 1.0
            return self.pols_if(t - 1) * (1 - self.q(t - 1)) * (1 - self.w(t - 1)) * (t < term)

        def disc(self, t):
            return (1 + INTEREST) ** (-(t + 1) / 12)

        def claims(self, t):
            return self.pols_if(t) * self.q(t) * sa

        def expenses(self, t):
            return self.pols_if(t) * 5.0 * 1.02 ** (t / 12) + (t == 0) * 300.0 * (term > 0)

        def premium(self):
            pv = sum((self.claims(t) + self.expenses(t)) * self.disc(t) for t in range(width))
            annuity = sum(self.pols_if(t) * self.disc(t) for t in range(width))
            annuity_y1 = sum(self.pols_if(t) * self.disc(t) for t in range(min(12, width)))
            return np.round(pv / (annuity - 0.5 * annuity_y1), 2)

        def premiums(self, t):
            return self.pols_if(t) * self.premium()

        def commissions(self, t):
            return self.premiums(t) * 0.5 * (t < 12)

        def net(self, t):
            return self.premiums(t) - self.claims(t) - self.expenses(t) - self.commissions(t)

    m = Term()
    m.RunModel(width - 1)

    def pv(f) -> np.ndarray:
        return sum(f(t) * m.disc(t) for t in range(width))

    return {
        "premium": m.premium(),
        "pv_premiums": pv(m.premiums),
        "pv_claims": pv(m.claims),
        "pv_expenses": pv(m.expenses),
        "pv_commissions": pv(m.commissions),
        "pv_net": pv(m.net),
        "net_by_month": np.array([m.net(t).sum() for t in range(width)]),
    }


# --- a projection ------------------------------------------------------------------------


def projection_model():
    import quorvane as qv
    from quorvane import projection as qp

    table = qv.Table.register("bench_term_q", mortality(), ["age", "dur"], "q", replace=True)
    proj = qv.Projection(n_periods="term")
    t = proj.t
    year = t // 12
    q = proj.var(
        "q",
        1
        - (1 - proj.lookup(table, qp.minimum(proj.col("issue_age") + year, max(AGES)), qp.minimum(year, SELECT_YEARS)))
        ** (1 / 12),
    )
    w = proj.var("w", 1 - (1 - qp.maximum(0.1 - 0.02 * year, 0.02)) ** (1 / 12))
    proj.var("pols_if", qp.where(t == 0, 1.0, proj["pols_if"].lag() * ((1 - q.lag()) * (1 - w.lag()))))
    disc = proj.var("disc", (1 + INTEREST) ** (-(t + 1) / 12))
    proj.var("claims", proj["pols_if"] * q * proj.col("sa"))
    proj.var("expenses", proj["pols_if"] * 5.0 * 1.02 ** (t / 12) + (t == 0) * 300.0)
    annuity = proj.pv(proj["pols_if"], disc)
    annuity_y1 = proj.pv(proj["pols_if"] * (t < 12), disc)
    pv_claims, pv_expenses = proj.pv(proj["claims"], disc), proj.pv(proj["expenses"], disc)
    proj.scalar("premium", qp.round((pv_claims + pv_expenses) / (annuity - 0.5 * annuity_y1), 2))
    proj.var("premiums", proj["pols_if"] * proj["premium"])
    proj.var("commissions", proj["premiums"] * 0.5 * (t < 12))
    proj.var("net", proj["premiums"] - proj["claims"] - proj["expenses"] - proj["commissions"])
    results = {
        "premium": proj["premium"],
        "pv_premiums": proj.pv(proj["premiums"], disc),
        "pv_claims": pv_claims,
        "pv_expenses": pv_expenses,
        "pv_commissions": proj.pv(proj["commissions"], disc),
        "pv_net": proj.pv(proj["net"], disc),
    }
    return proj, table, results


def run_projection(df: pl.DataFrame) -> dict[str, np.ndarray]:
    proj, _table, results = projection_model()
    per_policy, totals = pl.collect_all(
        [df.lazy().select(proj.expr(**results)).unnest("projection"), df.lazy().select(proj.totals(net=proj["net"]))]
    )
    out = {k: per_policy[k].to_numpy() for k in results}
    out["net_by_month"] = np.array(totals.item()["net"])
    return out


# --- Polars List expressions ---------------------------------------------------------------


def run_polars(df: pl.DataFrame) -> dict[str, np.ndarray]:
    import quorvane as qv

    table = qv.Table.register("bench_term_q", mortality(), ["age", "dur"], "q", replace=True)
    t = pl.int_ranges(0, pl.col("term"))
    year = t.list.eval(pl.element() // 12)
    lf = df.lazy().with_columns(t=t, year=year)
    lf = lf.with_columns(
        q=1
        - (
            1
            - table.lookup(
                (pl.col("year") + pl.col("issue_age")).list.eval(pl.element().clip(upper_bound=max(AGES))),
                pl.col("year").list.eval(pl.element().clip(upper_bound=SELECT_YEARS)),
            )
        ).list.eval(pl.element() ** (1 / 12)),
        w=pl.col("year").list.eval(1 - (1 - (0.1 - 0.02 * pl.element()).clip(lower_bound=0.02)) ** (1 / 12)),
        disc=pl.col("t").list.eval((1 + INTEREST) ** (-(pl.element() + 1) / 12)),
        y1=pl.col("t").list.eval((pl.element() < 12).cast(pl.Float64)),
        infl=pl.col("t").list.eval(1.02 ** (pl.element() / 12)),
        first=pl.col("t").list.eval((pl.element() == 0).cast(pl.Float64)),
    )
    survive = ((1 - pl.col("q")) * (1 - pl.col("w"))).list.eval(pl.element().shift(1, fill_value=1.0).cum_prod())
    lf = lf.with_columns(pols_if=survive)
    lf = lf.with_columns(
        claims=pl.col("pols_if") * pl.col("q") * pl.col("sa"),
        expenses=pl.col("pols_if") * 5.0 * pl.col("infl") + pl.col("first") * 300.0,
    )
    lf = lf.with_columns(
        premium=(
            ((pl.col("claims") * pl.col("disc")).list.sum() + (pl.col("expenses") * pl.col("disc")).list.sum())
            / (
                (pl.col("pols_if") * pl.col("disc")).list.sum()
                - 0.5 * (pl.col("pols_if") * pl.col("y1") * pl.col("disc")).list.sum()
            )
        ).round(2)
    )
    lf = lf.with_columns(premiums=pl.col("pols_if") * pl.col("premium"))
    lf = lf.with_columns(commissions=pl.col("premiums") * 0.5 * pl.col("y1"))
    lf = lf.with_columns(net=pl.col("premiums") - pl.col("claims") - pl.col("expenses") - pl.col("commissions"))
    pv = {
        f"pv_{k}": (pl.col(k) * pl.col("disc")).list.sum()
        for k in ("premiums", "claims", "expenses", "commissions", "net")
    }
    per_policy, totals = pl.collect_all([lf.select(pl.col("premium"), **pv), lf.select(qv.sum_by_period("net"))])
    out = {k: per_policy[k].to_numpy() for k in per_policy.columns}
    out["net_by_month"] = np.array(totals.item().to_list())
    return out


SIDES = {"numpy": run_numpy, "heavylight": run_heavylight, "polars": run_polars, "projection": run_projection}


def side(name: str, n: int, out: Path) -> None:
    import heavylight  # noqa: F401 - libraries load before the clock starts: it times the model
    import quorvane  # noqa: F401

    df = policies(n)
    start = time.perf_counter()
    result = SIDES[name](df)
    seconds = time.perf_counter() - start
    np.savez(out, **result)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak}))


# A present value of a net flow is a sum of terms of both signs that nearly
# cancel (the premium is priced to break even), so its rounding error follows
# the size of its terms, not of the result: it is measured against the sum of
# the absolute present values it nets.
TERMS = {"pv_net": ("pv_premiums", "pv_claims", "pv_expenses", "pv_commissions")}


def compare(a: dict[str, np.ndarray], b: dict[str, np.ndarray]) -> float:
    """The largest difference of `b` from `a`, relative to each value's magnitude."""
    worst = 0.0
    for k in a:
        x, y = a[k], b[k]
        n = min(len(x), len(y))
        assert np.all(x[n:] == 0) and np.all(y[n:] == 0), k
        scale = np.maximum(np.abs(x[:n]), np.abs(y[:n]))
        if k in TERMS:
            scale = sum(np.abs(a[term][:n]) for term in TERMS[k])
        diff = np.abs(x[:n] - y[:n])
        rel = np.divide(diff, scale, out=np.zeros_like(diff), where=scale > 0)
        rel[(scale == 0) & (diff > 0)] = np.inf
        worst = max(worst, float(rel.max(initial=0.0)))
    return worst


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--policies", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--side", choices=list(SIDES))
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if args.side:
        side(args.side, args.policies[0], args.out)
        return
    for n in args.policies:
        df = policies(n)
        months = int(df["term"].sum())
        stats, results = {}, {}
        with tempfile.TemporaryDirectory() as tmp:
            for name in SIDES:
                out = Path(tmp) / f"{name}.npz"
                done = subprocess.run(
                    [sys.executable, __file__, "--side", name, "--policies", str(n), "--out", str(out)],
                    capture_output=True,
                    text=True,
                    check=False,
                )
                if done.returncode != 0:
                    print(f"{name}: failed\n{done.stderr[-2000:]}")
                    continue
                stats[name] = json.loads(done.stdout.strip().splitlines()[-1])
                results[name] = dict(np.load(out))
        print(f"\n{n:,} policies, {months:,} policy-months")
        base = stats["projection"]["seconds"]
        for name, s in stats.items():
            diff = compare(results["projection"], results[name]) if name != "projection" else 0.0
            print(
                f"  {name:<11} {s['seconds']:8.3f} s  {s['seconds'] * 1e9 / months:8.1f} ns/policy-month  "
                f"peak {s['peak'] / 1e6:8.1f} MB  x{s['seconds'] / base:6.1f} the projection's time  "
                f"max rel diff {diff:.1e}"
            )
            assert diff <= 1e-9, f"{name} differs from the projection by {diff:.1e}"


if __name__ == "__main__":
    main()
