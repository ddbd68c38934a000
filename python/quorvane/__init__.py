"""Actuarial modelling core for Polars."""

from __future__ import annotations

from quorvane import _internal
from quorvane._internal import __version__
from quorvane._log import refresh_logging

__all__ = ["__version__", "refresh_logging"]
