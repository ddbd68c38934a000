"""Helpers shared by the assumption-table tests."""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator
from typing import Any

import polars as pl
import pytest

from quorvane import _internal
from quorvane._plugin import call_plugin

REGISTRY = _internal.PyAssumptionTableRegistry()


@pytest.fixture
def registry() -> Iterator[Any]:
    """The registry class, emptied before and after the test."""
    REGISTRY.reset()
    yield REGISTRY
    REGISTRY.reset()


def grid(
    ages: range,
    durations: range,
    rate: Callable[[int, int], float] = lambda a, d: a + d / 100,
) -> pl.DataFrame:
    """A complete age x duration table; the default value encodes its keys."""
    rows = [(a, d, rate(a, d)) for a in ages for d in durations]
    return pl.DataFrame(rows, schema={"age": pl.Int64, "duration": pl.Int64, "q": pl.Float64}, orient="row")


def raw_lookup(table: str, *keys: pl.Expr | str, **kwargs: Any) -> pl.Expr:
    """The plugin expression itself, with kwargs passed through untouched."""
    args = [pl.col(k) if isinstance(k, str) else k for k in keys]
    return call_plugin("lookup_by_table_and_hash", args, {"table_name": table, **kwargs})


def messages(caplog: pytest.LogCaptureFixture, logger: str, level: int | None = None) -> list[str]:
    """Messages recorded under one logger (optionally at one level)."""
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == logger and (level is None or r.levelno == level)
    ]


TABLE_LOGGER = "quorvane_core_lib.assumptions.table"
ARRAY_LOGGER = "quorvane_core_lib.assumptions.array_storage"
REGISTRY_LOGGER = "quorvane_core_lib.assumptions.registry"
PY_LOGGER = "quorvane_core_python.assumptions"
DEBUG = logging.DEBUG
