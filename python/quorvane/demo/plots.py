"""Demo charts (``python -m quorvane --plot DIR``): PNG files drawn with matplotlib."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

import polars as pl

import quorvane as qv
from quorvane.demo import curves as _curves
from quorvane.demo import rollforward as _rollforward
from quorvane.demo import valuation as _valuation

if TYPE_CHECKING:
    from collections.abc import Callable

__all__ = ["CHARTS", "write_charts"]

CURRENCY = "currency units"


def _pyplot() -> Any:
    try:
        import matplotlib as mpl
    except ImportError as e:
        msg = "the demo's charts need matplotlib: pip install 'quorvane[plot]'"
        raise ImportError(msg) from e
    mpl.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    return plt


def _run_off(plt: Any, block: pl.DataFrame) -> Any:
    """Expected policies in force and the prudent reserve held, by month from the valuation date."""
    policies = _valuation.term_block(block.height)
    totals = (
        _valuation.valued(policies)
        .select(
            qv.sum_by_period("in_force"),
            qv.sum_by_period(pl.col("reserve") * pl.col("in_force")).alias("reserve"),
        )
        .collect()
        .explode("in_force", "reserve")
        .with_row_index("month", offset=1)
    )
    years = totals["month"].to_numpy() / 12.0
    fig, left = plt.subplots(figsize=(8, 4.5))
    left.plot(years, totals["in_force"], color="tab:blue", label="policies in force (expected)")
    left.set_xlabel(f"Years from the valuation date ({_valuation.VALUATION_DATE})")
    left.set_ylabel("Expected policies in force")
    right = left.twinx()
    right.plot(years, totals["reserve"] / 1e6, color="tab:red", label="prudent reserve held")
    right.set_ylabel(f"Prudent reserve held (millions of {CURRENCY})")
    in_force = _valuation.value_block(policies).filter(pl.col("months") > 0).height
    left.set_title(f"Run-off of the {in_force:,} term-life policies in force at {_valuation.VALUATION_DATE}")
    fig.legend(loc="upper right", bbox_to_anchor=(0.88, 0.88))
    return fig


def _curve(plt: Any, block: pl.DataFrame) -> Any:  # noqa: ARG001 - the curve does not depend on the block
    """The fitted Smith-Wilson curve against its market points, with one-year forward rates."""
    curve = _curves.demo_curve()
    t = [i / 4 for i in range(1, 241)]
    rates = pl.select(
        zero=curve.rate(pl.lit(t)),
        forward=curve.forward(pl.lit(t), pl.lit([x + 1.0 for x in t])),
    )
    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(t, [100 * r for r in rates["zero"][0]], label="fitted zero rate")
    ax.plot(t, [100 * r for r in rates["forward"][0]], linestyle="--", label="one-year forward rate")
    ax.scatter(
        _curves.MATURITIES,
        [100 * r for r in _curves.ZERO_RATES],
        color="black",
        zorder=3,
        label="market zero rates",
    )
    ax.axhline(100 * _curves.UFR, color="grey", linewidth=0.8, label="ultimate forward rate")
    ax.set_xlabel("Maturity (years)")
    ax.set_ylabel("Annual effective rate (%)")
    ax.set_title("Smith-Wilson curve fitted to 1-20 year zero rates")
    ax.legend()
    return fig


def _account_values(plt: Any, block: pl.DataFrame) -> Any:
    """Account values of the first universal-life policies of the block that differ, month by month."""
    # Policies with the same age, premium and term have the same account values: one line for each.
    sample = block.unique(["issue_age", "premium", "term"], keep="first", maintain_order=True).head(4)
    portfolio = _rollforward.portfolio_from_block(
        sample,
        coi_rate=_rollforward.monthly_coi_from_tables(),
        credited_rate=_rollforward.monthly_rate_from_curve(),
    )
    program = _rollforward.universal_life_program()
    out = portfolio.select(
        "policy_id", av=program.expr(initial={"av": "av0"}, n_periods=pl.col("n_months")).struct.field("av@eop")
    )
    fig, ax = plt.subplots(figsize=(8, 4.5))
    styles = ("-", "--", "-.", ":")
    noted: set[int] = set()
    for (policy_id, av), row, style in zip(out.iter_rows(), sample.iter_rows(named=True), styles):
        label = f"policy {policy_id}: age {row['issue_age']}, premium {row['premium']:,.0f} a year, {row['term']}-year term"
        (line,) = ax.plot(range(1, len(av) + 1), av, linestyle=style, label=label)
        # Each line stops where the policy's term ends: say so on the chart.
        ax.plot([len(av)], [av[-1]], "o", color=line.get_color())
        if len(av) not in noted:
            noted.add(len(av))
            ax.annotate("term ends", (len(av), max(a[-1] for _, a in out.iter_rows() if len(a) == len(av))),
                        textcoords="offset points", xytext=(-10, 8), ha="right", fontsize=8)
    ax.set_xlabel("Policy month")
    ax.set_ylabel(f"Account value at the end of the month ({CURRENCY})")
    ax.set_title(f"Universal life: account values of {out.height} sample policies, until each term ends")
    ax.legend(fontsize=8)
    return fig


def _cash_flows(plt: Any, block: pl.DataFrame) -> Any:
    """The in-force block's expected cash flows per month, added across policies."""
    policies = _valuation.term_block(block.height)
    flows = _valuation.block_cash_flows(policies)
    in_force = _valuation.value_block(policies).filter(pl.col("months") > 0).height
    fig, ax = plt.subplots(figsize=(8, 4.5))
    months = flows["month"].to_numpy()
    for column, label in (
        ("premiums", "premiums"),
        ("claims", "claims"),
        ("expenses", "expenses"),
        ("net", "net (premiums - claims - expenses)"),
    ):
        ax.plot(months, flows[column] / 1e3, label=label)
    ax.axhline(0.0, color="grey", linewidth=0.8)
    ax.set_xlabel(f"Months from the valuation date ({_valuation.VALUATION_DATE})")
    ax.set_ylabel(f"Expected cash flow per month (thousands of {CURRENCY})")
    ax.set_title(f"Expected cash flows per month of the {in_force:,} policies in force (sum_by_period)")
    ax.legend()
    return fig


#: File name and drawing function of each chart.
CHARTS: dict[str, Callable[[Any, pl.DataFrame], Any]] = {
    "in_force_run_off.png": _run_off,
    "curve.png": _curve,
    "universal_life_account_values.png": _account_values,
    "block_cash_flows.png": _cash_flows,
}


def write_charts(directory: str | Path, block: pl.DataFrame) -> list[Path]:
    """Draw every chart into `directory` (created if needed) and return the files written."""
    plt = _pyplot()
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for name, draw in CHARTS.items():
        fig = draw(plt, block)
        fig.tight_layout()
        fig.savefig(out / name, dpi=120)
        plt.close(fig)
        written.append(out / name)
    return written
