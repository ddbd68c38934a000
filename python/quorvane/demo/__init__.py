"""
A small projection of a block of synthetic policies, run by `make demo` and ``python -m quorvane``.

Every number printed is computed by the library's plugin inside Polars queries.
Each demo piece (``quorvane.demo.<piece>``) prints its own sections with
``run(block)``; a piece also runs alone, with ``python -m quorvane.demo.<piece>``.
"""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING

import quorvane as qv
from quorvane.demo import curves, finance, rollforward, tables, valuation, vectors
from quorvane.demo.common import display, policies, section
from quorvane.demo.rollforward import monthly_coi_from_tables, monthly_rate_from_curve

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["main", "monthly_coi_from_tables", "monthly_rate_from_curve", "parser", "policies", "section"]

# In the order they print: the valuation and the roll-forward come last, as they use the tables and the curve.
PIECES = (finance, tables, curves, vectors, valuation, rollforward)

SPARK_HINT = (
    "On Spark: quorvane.run(model, policies, engine='spark', spark=quorvane.spark.local_session()) "
    "runs a model on local[2] over loopback (pip install 'quorvane[spark]')."
)


def parser() -> argparse.ArgumentParser:
    """The command line of ``python -m quorvane``."""
    p = argparse.ArgumentParser(
        prog="python -m quorvane",
        description=(
            "Run the quorvane demo: spreadsheet finance, assumption tables, curves, vector functions, "
            "an in-force term-life valuation and a universal-life roll-forward on a synthetic block."
        ),
    )
    p.add_argument(
        "--policies", type=_positive, default=8, metavar="N", help="policies in the demo's block (default 8)"
    )
    p.add_argument(
        "--plot", metavar="DIR", help="also write the demo's charts as PNG files into DIR (needs matplotlib)"
    )
    p.add_argument("--version", action="version", version=f"quorvane {qv.__version__}")
    return p


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        msg = f"must be a positive whole number, got {text!r}"
        raise argparse.ArgumentTypeError(msg)
    return value


def main(argv: Sequence[str] | None = None) -> None:
    """Print every section of the demo for the synthetic block of policies; with ``--plot DIR`` draw the charts."""
    args = parser().parse_args(argv)
    with display():
        print(f"quorvane {qv.__version__} demo")
        block = policies(args.policies)
        for piece in PIECES:
            piece.run(block)
        print()
        print(SPARK_HINT)
        if args.plot:
            from quorvane.demo.plots import write_charts

            written = write_charts(args.plot, block)
            print(f"\nCharts: {', '.join(str(p) for p in written)}")
