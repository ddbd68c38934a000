"""
The types the package's signatures use, for annotating code that calls it.

- `IntoExpr`: what an operand may be: a Polars expression, a Series, a column
  name (a str), or a plain Python value (a number, a bool, a date, None).
- `Operand`: an operand of a roll-forward operation: an `IntoExpr` or a
  `StateRef` (a state's value at a point of the period).
- `Target`: the state a roll-forward operation changes: its name or a `StateRef`.

Examples
--------
>>> import polars as pl
>>> import quorvane as qv
>>> from quorvane.typing import IntoExpr
>>> def monthly(annual: IntoExpr) -> pl.Expr:
...     return qv.monthly_rate(annual)
>>> pl.DataFrame({"q": [[0.12]]}).select(monthly("q")).item().round(6).to_list()
[0.010596]
"""

from __future__ import annotations

from quorvane._plugin import IntoExpr
from quorvane.rollforward import Operand, Target

__all__ = ["IntoExpr", "Operand", "Target"]


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
