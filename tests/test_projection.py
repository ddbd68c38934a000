"""Projections: results bit for bit equal to the per-policy reference, on every engine, chunking and thread count."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable

import polars as pl
import pytest
from polars.exceptions import ComputeError
from projection_reference import Reference
from tables_util import registry  # noqa: F401 - fixture

import quorvane as qv
from quorvane import projection as qp
from quorvane.projection import Projection

ROWS = 203  # several blocks of lanes, the last one short
SPLIT = {"threads": 4, "min_work": 1}
ONE = {"threads": 1, "min_work": 1 << 62}


def policies(rows: int = ROWS) -> pl.DataFrame:
    return pl.DataFrame(
        {
            "n": [(i * 7) % 23 for i in range(rows)],  # 0 .. 22 periods, zero included
            "age": [30 + i % 25 for i in range(rows)],
            "sa": [1000.0 * (1 + i % 9) for i in range(rows)],
            "lapse": [0.01 * (i % 5) for i in range(rows)],
        }
    ).with_columns(
        # One value per period: a List input.
        inflation=pl.int_ranges(0, pl.col("n")).list.eval(1.0 + pl.element().cast(pl.Float64) * 0.002)
    )


def term_model(mortality: qv.Table) -> Projection:
    """Most of what a model uses: a lookup, a curve, a shared vector, both recursions, priced scalars."""
    proj = Projection(n_periods="n")
    t = proj.t
    year = t // 12
    age = proj.col("age") + year
    q = proj.var("q", 1 - (1 - proj.lookup(mortality, age, qp.minimum(year, 2))) ** (1 / 12))
    v = proj.var("v", proj.discount(qv.Curve.linear([1, 10], [0.02, 0.035]), (t + 1) / 12))
    proj.var("in_force", qp.where(t == 0, 1.0, proj["in_force"].lag() * (1 - proj["q"].lag() - proj.col("lapse"))))
    proj.var("claims", proj["in_force"] * q * proj.col("sa"))
    proj.var(
        "expenses", proj["in_force"] * 2.5 * proj.col("inflation") * proj.by_period([1.0 + 0.01 * k for k in range(30)])
    )
    proj.scalar(
        "premium_pp",
        qp.round(1.2 * (proj.pv(proj["claims"], v) + proj.pv(proj["expenses"], v)) / proj.pv(proj["in_force"], v), 2),
    )
    proj.var("premiums", proj["in_force"] * proj["premium_pp"])
    net = proj["claims"] + proj["expenses"] - proj["premiums"]
    # A backward recursion floored at zero: a reserve that never goes negative.
    proj.var("reserve", qp.maximum(0.0, net + proj["reserve"].lead(fill=0.0) * (1 - q) * (v / qp.maximum(v, 1e-9))))
    proj.var("flags", (t % 3 == 0) & ~(q > 0.5) | (qp.floor(proj.col("sa") / 3000) >= 2))
    proj.var("shrunk", qp.sqrt(qp.exp(qp.log(proj["in_force"] + 1)) * abs(-net)))
    # Powers of values that repeat (a table's) and that do not, with a per-policy exponent.
    proj.var("powers", q ** proj.col("lapse") + (proj["in_force"] + t) ** (proj.col("sa") / 7000))
    proj.scalar("profit_irr", proj.irr(proj["premiums"] - proj["claims"] - proj["expenses"] - 10 * (t == 0)))
    return proj


OUTPUTS = {
    "claims": "claims",
    "reserve": "reserve",
    "flags": "flags",
    "shrunk": "shrunk",
    "powers": "powers",
    "premium_pp": "premium_pp",
    "profit_irr": "profit_irr",
}


def outputs(proj: Projection) -> dict[str, qp.Node]:
    out = {k: proj[v] for k, v in OUTPUTS.items()}
    out["bel"] = proj.first(proj["reserve"])
    out["pv_claims"] = proj.pv(proj["claims"], proj["v"])
    out["last_if"] = proj.last(proj["in_force"])
    out["third"] = proj.at(proj["claims"], 3)
    out["total_expenses"] = proj.sum(proj["expenses"])
    out["lagged"] = (proj["claims"] * 2).lag(2, fill=-1.0)
    return out


@pytest.fixture
def mortality(registry) -> qv.Table:  # noqa: F811
    rows = [(a, d, 0.0005 * (1.08 ** (a - 30)) * (0.7 + 0.1 * d)) for a in range(30, 60) for d in range(3)]
    frame = pl.DataFrame(rows, schema={"age": pl.Int64, "dur": pl.Int64, "q": pl.Float64}, orient="row")
    return qv.Table.register("mort", frame, ["age", "dur"], "q")


def difference(a: object, b: object, at: str = "") -> str | None:
    """Where two results differ bit for bit (floats by their bits, NaN payloads aside), or None."""
    if isinstance(a, float) and isinstance(b, float):
        equal = (math.isnan(a) and math.isnan(b)) or a.hex() == b.hex()
        return None if equal else f"{at}: {a!r} != {b!r}"
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{at}: {len(a)} values != {len(b)}"
        return next((d for i, (x, y) in enumerate(zip(a, b)) if (d := difference(x, y, f"{at}[{i}]"))), None)
    if isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            return f"{at}: fields {list(a)} != {list(b)}"
        return next((d for k in a if (d := difference(a[k], b[k], f"{at}.{k}"))), None)
    return None if a == b else f"{at}: {a!r} != {b!r}"


def same(a: object, b: object) -> bool:
    return difference(a, b) is None


def chunked(df: pl.DataFrame, cuts: int = 3) -> pl.DataFrame:
    step = -(-df.height // cuts)
    return pl.concat([df.slice(i, step) for i in range(0, df.height, step)], rechunk=False)


def run(df: pl.DataFrame, expr: pl.Expr, engine: str) -> pl.DataFrame:
    if engine == "eager":
        return df.select(expr)
    lf = df.lazy().select(expr)
    return lf.collect(engine="streaming") if engine == "streaming" else lf.collect()


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
@pytest.mark.parametrize("cuts", [1, 3])
@pytest.mark.parametrize("threads", ["one", "split"])
def test_results_equal_the_per_policy_reference(mortality, parallel, engine, cuts, threads) -> None:
    parallel(**(ONE if threads == "one" else SPLIT))
    proj = term_model(mortality)
    df = policies()
    expected = Reference(proj, df).rows(outputs(proj))
    got = run(chunked(df, cuts) if cuts > 1 else df, proj.expr(**outputs(proj)), engine)
    assert difference(got.get_column("projection").to_list(), expected) is None


def test_the_reference_leaves_the_recursion_limit_as_it_found_it(mortality) -> None:
    # A limit left raised lets later deep C recursion (json's) crash the process.
    before = sys.getrecursionlimit()
    proj = term_model(mortality)
    Reference(proj, policies(3)).rows(outputs(proj))
    assert sys.getrecursionlimit() == before


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
@pytest.mark.parametrize("threads", ["one", "split"])
def test_totals_add_rows_in_order_like_sum_by_period(mortality, parallel, engine, threads) -> None:
    parallel(**(ONE if threads == "one" else SPLIT))
    proj = term_model(mortality)
    df = chunked(policies(2003), 3)
    fields = {"claims": proj["claims"], "reserve": proj["reserve"], "bel": proj.first(proj["reserve"])}
    per_policy = df.select(proj.expr(**fields)).unnest("projection")
    expected = per_policy.select(qv.sum_by_period("claims"), qv.sum_by_period("reserve"), pl.col("bel").sum())
    got = run(df, proj.totals(**fields), engine).unnest("projection")
    assert same(got.row(0, named=True), expected.row(0, named=True))


def test_totals_by_group(mortality) -> None:
    proj = term_model(mortality)
    df = policies().with_columns(group=pl.int_range(pl.len()) % 3)
    got = df.group_by("group").agg(proj.totals(claims=proj["claims"])).sort("group")
    for g, row in zip(got.get_column("group"), got.get_column("projection")):
        part = df.filter(pl.col("group") == g).select(proj.expr(claims=proj["claims"])).unnest("projection")
        assert same(row["claims"], part.select(qv.sum_by_period("claims")).item().to_list())


def test_totals_of_no_rows_are_empty(mortality) -> None:
    proj = term_model(mortality)
    got = policies().head(0).select(proj.totals(claims=proj["claims"], pp=proj["premium_pp"])).item()
    assert got == {"claims": [], "pp": 0.0}


def test_variables_that_repeat_or_pass_on_another_value_keep_their_own_periods() -> None:
    # Two variables of one formula (computed once), a List input as it is, a lag of another
    # variable, a per-policy column and a scalar: each variable holds its own value in every period.
    proj = Projection(n_periods="n")
    grown = proj.var("grown", proj.col("x") * (1.0 + 0.5 * proj.t))
    proj.var("same", proj.col("x") * (1.0 + 0.5 * proj.t))
    proj.var("given", proj.col("flows"))
    proj.var("before", grown.lag(fill=-1.0))
    proj.var("column", proj.col("x"))
    total = proj.scalar("total", proj.sum(grown))
    proj.var("shared", total)
    df = pl.DataFrame({"n": [3, 1], "x": [2.0, 4.0], "flows": [[1.0, 2.0, 3.0], [7.0]]})
    names = ["grown", "same", "given", "before", "column", "shared"]
    got = df.select(proj.expr(**{k: proj[k] for k in names})).unnest("projection").to_dict(as_series=False)
    assert got == {
        "grown": [[2.0, 3.0, 4.0], [4.0]],
        "same": [[2.0, 3.0, 4.0], [4.0]],
        "given": [[1.0, 2.0, 3.0], [7.0]],
        "before": [[-1.0, 2.0, 3.0], [-1.0]],
        "column": [[2.0, 2.0, 2.0], [4.0]],
        "shared": [[9.0, 9.0, 9.0], [4.0]],
    }


def test_a_reserve_floored_at_zero_at_every_step() -> None:
    proj = Projection(n_periods=4)
    flows = proj.col("flows")
    proj.var("reserve", qp.maximum(0.0, (proj["reserve"].lead() - flows) / 1.03))
    df = pl.DataFrame({"flows": [[-50.0, 80.0, -40.0, 10.0], [5.0, -100.0, 30.0, -30.0]]})
    got = df.select(proj.expr(reserve=proj["reserve"])).unnest("projection").get_column("reserve").to_list()
    for row, cf in zip(got, df.get_column("flows").to_list()):
        expected, after = [0.0] * 4, 0.0
        for t in reversed(range(4)):
            after = max(0.0, (after - cf[t]) / 1.03)
            expected[t] = after
        assert row == expected
    assert min(min(r) for r in got) == 0.0  # the floor binds somewhere


def test_a_lapse_rate_driven_by_last_periods_account_value() -> None:
    proj = Projection(n_periods="n")
    av_prev = proj["av"].lag(fill=0.0)
    lapse = qp.where(av_prev > 1000.0, 0.02, 0.1)
    proj.var("in_force", qp.where(proj.t == 0, 1.0, proj["in_force"].lag() * (1 - lapse)))
    proj.var("av", (av_prev + proj.col("premium")) * 1.04)
    df = pl.DataFrame({"n": [12, 5, 0], "premium": [150.0, 400.0, 10.0]})
    got = df.select(proj.expr(in_force=proj["in_force"], av=proj["av"])).unnest("projection")
    for n, premium, in_force, av in zip(df["n"], df["premium"], got["in_force"], got["av"]):
        inf, acc, exp_if, exp_av = 1.0, 0.0, [], []
        for t in range(n):
            if t > 0:
                inf = inf * (1 - (0.02 if acc > 1000.0 else 0.1))
            acc = (acc + premium) * 1.04
            exp_if.append(inf)
            exp_av.append(acc)
        assert in_force.to_list() == exp_if and av.to_list() == exp_av


def test_a_premium_priced_from_the_projection_then_projected() -> None:
    proj = Projection(n_periods=3)
    v = proj.var("v", 1.05 ** -(proj.t + 1))
    proj.var("claims", proj.col("q") * 100.0)
    proj.scalar("premium", qp.round(proj.pv(proj["claims"], v) / proj.sum(v), 2))
    proj.var("profit", proj["premium"] - proj["claims"])
    got = pl.DataFrame({"q": [0.1]}).select(proj.expr(premium=proj["premium"], profit=proj["profit"])).item()
    vs = [1.05 ** -(t + 1) for t in range(3)]
    premium = round(sum(10.0 * x for x in vs) / sum(vs), 2)
    assert got == {"premium": premium, "profit": [premium - 10.0] * 3}


def test_schedule_axes_match_the_schedules_own(registry) -> None:  # noqa: F811
    import datetime as dt

    schedule = qp.Schedule.in_force(dt.date(2025, 12, 31), "issue", "term")
    proj = Projection(n_periods=schedule)
    df = pl.DataFrame({"issue": [dt.date(2020, 6, 30), dt.date(2024, 12, 31)], "term": [120, 15], "age": [40, 55]})
    got = df.select(
        proj.expr(year=proj.policy_year, age=proj.attained_age("age"), t=proj.t_years, m=proj.month)
    ).unnest("projection")
    expected = df.select(schedule.policy_year(), schedule.attained_age("age"), schedule.t_years(), schedule.month())
    for a, b in zip(("year", "age", "m"), ("policy_year", "attained_age", "month")):
        assert got[a].to_list() == expected[b].cast(pl.List(pl.Float64)).to_list()
    # Polars divides by the literal through its reciprocal: equal to the last bit or so.
    for x, y in zip(got["t"].to_list(), expected["t_years"].to_list()):
        assert x == pytest.approx(y, rel=1e-15)


def test_inside_run_and_collect_all_with_two_table_versions(registry, tmp_path) -> None:  # noqa: F811
    base = qv.Table.register("q", pl.DataFrame({"k": [0, 1, 2], "q": [0.1, 0.2, 0.3]}), "k", "q")
    models = []
    for table in (
        base,
        qv.Table.register("q", pl.DataFrame({"k": [0, 1, 2], "q": [1.0, 2.0, 3.0]}), "k", "q", replace=True),
    ):
        proj = Projection(n_periods=3)
        proj.var("x", proj.lookup(table, proj.t))
        models.append(proj)
    lf = pl.LazyFrame({"id": [1]})
    a, b = pl.collect_all([lf.select(m.expr(x=m["x"])) for m in models])
    assert a.item()["x"] == [0.1, 0.2, 0.3] and b.item()["x"] == [1.0, 2.0, 3.0]
    got = qv.run(lambda frame: frame.select(models[0].expr(x=models[0]["x"])), pl.DataFrame({"id": [1, 2]}))
    assert got.get_column("projection").to_list() == [{"x": [0.1, 0.2, 0.3]}] * 2


def test_only_what_the_results_need_is_computed(registry) -> None:  # noqa: F811
    table = qv.Table.register("k", pl.DataFrame({"k": [0], "q": [0.5]}), "k", "q")
    proj = Projection(n_periods=3)
    proj.var("missing", proj.lookup(table, proj.t))  # misses from period 1 under "raise"
    proj.scalar("first_missing", proj.first(proj["missing"]))
    proj.var("x", proj.t * 2)
    df = pl.DataFrame({"a": [1]})
    assert df.select(proj.expr(x=proj["x"])).item() == {"x": [0.0, 2.0, 4.0]}
    assert df.select(proj.totals(x=proj["x"])).item() == {"x": [0.0, 2.0, 4.0]}
    with pytest.raises(ComputeError, match="period 1"):
        df.select(proj.expr(x=proj["x"], m=proj["first_missing"]))
    # A circle is an error even where no result needs it.
    proj.var("a", proj["a"] + 1)
    with pytest.raises(ValueError, match="circle at the same period"):
        proj.expr(x=proj["x"])


# --- select-and-ultimate lookups and the IRR of a signature ----------------------------


@pytest.fixture
def select_ultimate(registry) -> qv.SelectUltimateTable:  # noqa: F811
    select = pl.DataFrame(
        [(a, d, 0.001 * a + 0.0001 * d) for a in range(30, 36) for d in (1, 2, 3)],
        schema={"issue_age": pl.Int64, "duration": pl.Int64, "rate": pl.Float64},
        orient="row",
    )
    ultimate = pl.DataFrame({"age": list(range(32, 50)), "rate": [0.01 * (1.1 ** (a - 32)) / 3 for a in range(32, 50)]})
    return qv.SelectUltimateTable.register("su", select, ultimate)


def su_policies() -> pl.DataFrame:
    rows = 67
    return pl.DataFrame(
        {
            "n": [(i * 5) % 13 for i in range(rows)],  # 0 .. 12 policy years: select, then ultimate
            "issue_age": [30 + i % 6 for i in range(rows)],
        }
    )


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
@pytest.mark.parametrize("threads", ["one", "split"])
def test_a_select_ultimate_lookup_reads_what_the_handles_lookup_reads(
    select_ultimate, parallel, engine, threads
) -> None:
    parallel(**(ONE if threads == "one" else SPLIT))
    proj = Projection(n_periods="n")
    q = proj.var("q", proj.lookup(select_ultimate, proj.col("issue_age"), proj.t + 1))
    proj.var("in_force", qp.where(proj.t == 0, 1.0, proj["in_force"].lag() * (1 - q.lag())))
    df = chunked(su_policies(), 3)
    fields = {"q": q, "deaths": proj.sum(proj["in_force"] * q)}
    got = run(df, proj.expr(**fields), engine).unnest("projection")
    by_handle = df.select(select_ultimate.lookup("issue_age", pl.int_ranges(1, pl.col("n") + 1)))
    assert same(got["q"].to_list(), by_handle.to_series().to_list())
    assert difference(got.to_dicts(), Reference(proj, df).rows(fields)) is None


def test_a_select_ultimate_lookup_reads_its_pinned_parts_and_rules(select_ultimate) -> None:
    proj = Projection(n_periods=3)
    base = proj.var("base", proj.lookup(select_ultimate, proj.col("issue_age"), proj.t + 2))
    # Another table under the same name: the handle keeps reading its own parts.
    select = pl.DataFrame({"issue_age": [30], "duration": [1], "rate": [9.0]})
    qv.SelectUltimateTable.register("su", select, pl.DataFrame({"age": [30], "rate": [9.0]}), replace=True)
    df = pl.DataFrame({"issue_age": [34]})
    got = df.select(proj.expr(base=base)).item()["base"]
    assert same(got, df.select(select_ultimate.lookup("issue_age", pl.lit([2, 3, 4]))).item().to_list())
    # Issue age 29 is in no part; 30.5 is no whole number.
    proj = Projection(n_periods=2)
    key = proj.col("issue_age")
    fields = {
        "nan": proj.lookup(select_ultimate, key, proj.t + 1, on_missing="nan"),
        "null": proj.lookup(select_ultimate, key, proj.t + 1, on_missing="null"),
        "fill": proj.lookup(select_ultimate, key, proj.t + 1, fill_value=-1.0),
    }
    got = pl.DataFrame({"issue_age": [30.5]}).select(proj.expr(**fields)).item()
    assert got["fill"] == [-1.0, -1.0] and all(math.isnan(v) for v in got["nan"] + got["null"])
    raising = proj.expr(q=proj.lookup(select_ultimate, key, proj.t + 1))
    with pytest.raises(ComputeError, match=r"table 'su' found no value at row 1, period 0: keys \(29.0, 1.0\)"):
        pl.DataFrame({"issue_age": [30, 29]}).select(raising)
    with pytest.raises(ValueError, match="'su' is looked up with 2 keys"):
        proj.lookup(select_ultimate, key)


def test_a_tables_null_rule_gives_nan_and_a_lookup_may_set_its_own(registry) -> None:  # noqa: F811
    table = qv.Table.register("f", pl.DataFrame({"k": [0, 1], "q": [0.5, 0.25]}), "k", "q", on_missing="null")
    proj = Projection(n_periods=3)
    got = pl.DataFrame({"a": [1]}).select(
        proj.expr(own=proj.lookup(table, proj.t), fill=proj.lookup(table, proj.t, on_missing="fill", fill_value=7.0))
    )
    assert got.item()["own"] == pytest.approx([0.5, 0.25, math.nan], nan_ok=True)
    assert got.item()["fill"] == [0.5, 0.25, 7.0]


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
def test_an_irr_with_a_flow_before_period_0_is_the_irr_of_the_whole_signature(engine) -> None:
    proj = Projection(n_periods="n")
    profit = proj.var("profit", proj.col("p") * (1.0 - 0.01 * proj.t))
    held = proj.var("held", 3.0 * proj.col("p") * (proj.col("n") - proj.t))
    proj.scalar("irr", proj.irr(profit, initial=-proj.first(held)))
    fields = {
        "by_scalar": proj["irr"],
        "by_column": proj.irr(profit, initial=proj.col("outlay")),
        "by_number": proj.irr(profit, initial=-25.0),
        "in_a_variable": proj["irr"] * proj.t,  # a variable reading it
    }
    # Row 2 has no period: the outlay alone has no rate; row 3's flows from -25 never change sign.
    df = pl.DataFrame({"n": [24, 7, 0, 5], "p": [1.0, 2.5, 1.0, -1.0], "outlay": [-40.0, -9.0, -1.0, -3.0]})
    got = run(df, proj.expr(**fields), engine).unnest("projection")
    flows = df.select(profit=pl.int_ranges(0, "n").list.eval(1.0 - 0.01 * pl.element()) * pl.col("p"))
    signature = pl.concat_list(-3.0 * pl.col("p") * pl.col("n"), "profit")
    expected = pl.concat([df, flows], how="horizontal").select(
        by_scalar=qv.irr(signature),
        by_column=qv.irr(pl.concat_list("outlay", "profit")),
        by_number=qv.irr(pl.concat_list(pl.lit(-25.0), "profit")),
    )
    for name in expected.columns:
        assert same(got[name].to_list(), expected[name].to_list()), name
    assert got["by_scalar"][2] is None and got["by_number"][3] is None
    assert same(got["in_a_variable"][0].to_list(), [got["by_scalar"][0] * t for t in range(24)])
    assert difference(got.to_dicts(), Reference(proj, df).rows(fields)) is None


def test_an_irr_initial_flow_must_be_one_value_per_policy() -> None:
    proj = Projection(n_periods=3)
    proj.var("x", proj.t - 1.0)
    proj.scalar("r", proj.irr(proj["x"], initial=proj["x"]))
    with pytest.raises(ValueError, match="the `initial` flow of proj.irr varies by period"):
        proj.expr(r=proj["r"])


# --- errors -------------------------------------------------------------------------


def model_error(build: Callable[[Projection], dict[str, qp.Node]]) -> str:
    proj = Projection(n_periods=3)
    with pytest.raises((ValueError, TypeError)) as info:
        proj.expr(**build(proj))
    return str(info.value)


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        pytest.param(
            lambda p: (p.var("reserve", p["reserv"].lead() + 1), {"r": p["reserve"]})[1],
            "refers to 'reserv', which is neither a variable nor a scalar of it; did you mean 'reserve'?",
            id="undefined-name",
        ),
        pytest.param(
            lambda p: (p.var("a", p["b"] + 1), p.var("b", p["a"] * 2), {"a": p["a"]})[2],
            "circle at the same period: 'a' -> 'b' -> 'a'",
            id="same-period-circle",
        ),
        pytest.param(
            lambda p: (p.var("a", p["a"] + 1), {"a": p["a"]})[1],
            "circle at the same period: 'a' -> 'a'",
            id="self-at-same-period",
        ),
        pytest.param(
            lambda p: (p.var("a", p["b"].lag() + 1), p.var("b", p["a"].lead() * 2), {"a": p["a"]})[2],
            "lag-and-lead circle: 'a', 'b'",
            id="lag-and-lead-circle",
        ),
        pytest.param(
            lambda p: (p.var("a", p["s"] * p.t), p.scalar("s", p.sum(p["a"])), {"s": p["s"]})[2],
            "circle through per-policy values: variable 'a' -> scalar 's' -> variable 'a'",
            id="scalar-circle",
        ),
        pytest.param(
            lambda p: (p.scalar("s", p.t + 1), {"s": p["s"]})[1],
            "scalar 's' varies by period",
            id="scalar-of-the-period",
        ),
        pytest.param(lambda p: {}, "name at least one result", id="no-outputs"),
    ],
)
def test_model_errors_when_the_expression_is_built(build, expected) -> None:
    assert expected in model_error(build)


@pytest.mark.parametrize(
    ("call", "error", "expected"),
    [
        (lambda p: qp.where(p.t, 1, 2) if p.t else None, TypeError, "has no truth value"),
        (lambda p: p.t.lag(0), ValueError, "k >= 1"),
        (lambda p: qp.round(p.t, 1.5), ValueError, "`decimals` must be a whole number"),
        (lambda p: p.t + "x", TypeError, "takes nodes and numbers"),
        (lambda p: Projection(n_periods=-1), ValueError, "must not be negative"),
        (lambda p: (p.var("t", 1), p.var("t", 2)), ValueError, "already defined"),
    ],
)
def test_formula_errors(call, error, expected) -> None:
    with pytest.raises(error, match=expected):
        call(Projection(n_periods=3))


def test_lookup_key_count_is_checked(mortality) -> None:
    with pytest.raises(
        ValueError, match=r"table 'mort' has 2 key column\(s\) \['age', 'dur'\], but the lookup gives 1"
    ):
        Projection(n_periods=3).lookup(mortality, 40)


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
def test_a_list_input_of_the_wrong_length_names_row_input_and_lengths(engine) -> None:
    proj = Projection(n_periods="n")
    proj.var("x", proj.col("rates") * 2)
    df = pl.DataFrame({"n": [2, 3], "rates": [[0.1, 0.2], [0.1, 0.2]]})
    # Rows are counted within the call; the streaming engine calls per morsel.
    row = "row 1" if engine == "eager" else r"row \d+"
    with pytest.raises(
        ComputeError, match=f"{row}: the List input 'rates' holds 2 values, but the policy runs 3 periods"
    ):
        run(df, proj.expr(x=proj["x"]), engine)


@pytest.mark.parametrize("threads", ["one", "split"])
@pytest.mark.parametrize("later", [3, 5])  # later rows as long, or longer (run first in their block)
@pytest.mark.parametrize("totals", [False, True])
def test_a_lookup_miss_names_the_first_failing_row_its_period_and_keys(
    mortality, parallel, threads, later, totals
) -> None:
    parallel(**(ONE if threads == "one" else SPLIT))
    proj = Projection(n_periods="n")
    proj.var("q", proj.lookup(mortality, proj.col("age") + proj.t, 0))
    df = pl.DataFrame({"n": [3] * 71 + [later] * 29, "age": [30] * 70 + [58] + [59] * 29})
    expr = proj.totals(q=proj["q"]) if totals else proj.expr(q=proj["q"])
    with pytest.raises(ComputeError, match=r"table 'mort' found no value at row 70, period 2: keys \(60.0, 0.0\)"):
        df.select(expr)


def test_lookup_rules_nan_and_fill(registry) -> None:  # noqa: F811
    frame = pl.DataFrame({"k": [0, 1], "q": [0.5, 0.25]})
    for rule, expected in (
        ({"on_missing": "nan"}, [0.5, 0.25, math.nan]),
        ({"on_missing": "fill", "fill_value": 9.0}, [0.5, 0.25, 9.0]),
    ):
        table = qv.Table.register("f", frame, "k", "q", replace=True, **rule)
        proj = Projection(n_periods=3)
        got = pl.DataFrame({"a": [1]}).select(proj.expr(q=proj.lookup(table, proj.t))).item()["q"]
        assert got == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize(
    ("rule", "missing"),
    [({"on_missing": "nan"}, math.nan), ({"on_missing": "fill", "fill_value": 0.19}, 0.19)],
)
def test_operations_on_a_lookup_apply_to_the_missing_keys_rule_too(registry, rule, missing) -> None:  # noqa: F811
    # A chain of operations with numbers, fed by the lookup alone (a monthly rate from an annual one),
    # and another that the lookup feeds besides (its value is also used as it is).
    table = qv.Table.register("f", pl.DataFrame({"k": [0, 1], "q": [0.5, 0.25]}), "k", "q", replace=True, **rule)
    proj = Projection(n_periods="n")
    q = proj.lookup(table, proj.t)
    shared = proj.lookup(table, proj.t + 0.0)
    got = (
        pl.DataFrame({"n": [0, 3, 2]})
        .select(proj.expr(alone=1.0 - (1.0 - q) ** 0.5 * 2.0, shared=-shared * 3.0 + shared))
        .unnest("projection")
    )
    values = [0.5, 0.25, missing]

    def expected(f):
        return [f(v) for n in (0, 3, 2) for v in values[:n]]

    alone, shared_out = got["alone"].explode().drop_nulls(), got["shared"].explode().drop_nulls()
    assert alone.to_list() == pytest.approx(expected(lambda v: 1.0 - (1.0 - v) ** 0.5 * 2.0), nan_ok=True)
    assert shared_out.to_list() == pytest.approx(expected(lambda v: -v * 3.0 + v), nan_ok=True)


def test_a_short_shared_vector_and_a_huge_count_fail_before_any_work() -> None:
    proj = Projection(n_periods="n")
    proj.var("x", proj.by_period([1.0, 2.0]))
    with pytest.raises(ComputeError, match="row 1 runs 3 periods, but the by_period vector #0 holds only 2 values"):
        pl.DataFrame({"n": [2, 3]}).select(proj.expr(x=proj["x"]))
    proj = Projection(n_periods="n")
    proj.var("x", proj.t)
    with pytest.raises(ComputeError, match="more than|memory|too many"):
        pl.DataFrame({"n": [1 << 50]}).select(proj.expr(x=proj["x"]))
    with pytest.raises(ComputeError, match="row 0: the period count -1.0 is not a whole number"):
        pl.DataFrame({"n": [-1]}).select(proj.expr(x=proj["x"]))


def test_a_list_input_read_by_a_scalar_fails_clearly() -> None:
    proj = Projection(n_periods=2)
    proj.scalar("s", proj.col("xs") * 2)
    with pytest.raises(ComputeError, match="the List input 'xs' is read by a per-policy value"):
        pl.DataFrame({"xs": [[1.0, 2.0]]}).select(proj.expr(s=proj["s"]))
