"""
A small projection of a block of synthetic policies, run by `make demo`.

Every number printed is computed by the library's plugin inside Polars queries.
Each demo piece (``quorvane._demo_<family>``) prints its own sections with
``run(block)``; a piece also runs alone, with ``python -m quorvane._demo_<family>``.
"""

from __future__ import annotations

import quorvane as qv
from quorvane import _demo_curves, _demo_excel, _demo_rollforward, _demo_tables, _demo_valuation, _demo_vector
from quorvane._demo_common import display, policies, section
from quorvane._demo_rollforward import monthly_coi_from_tables, monthly_rate_from_curve

__all__ = ["main", "monthly_coi_from_tables", "monthly_rate_from_curve", "policies", "section"]

# In the order they print: the valuation and the roll-forward come last, as they use the tables and the curve.
PIECES = (_demo_excel, _demo_tables, _demo_curves, _demo_vector, _demo_valuation, _demo_rollforward)


def main() -> None:
    """Print every section of the demo for the synthetic block of policies."""
    with display():
        print(f"quorvane {qv.__version__} demo")
        block = policies()
        for piece in PIECES:
            piece.run(block)


if __name__ == "__main__":
    main()
