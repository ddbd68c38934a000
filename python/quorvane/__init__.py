"""quorvane: actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal, projection
from quorvane.irr import irr
from quorvane.rollforward import Rollforward, StateRef

__version__: str = _internal.__version__

__all__ = [
    "Rollforward",
    "StateRef",
    "__version__",
    "irr",
    "projection",
]
