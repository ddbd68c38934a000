"""Shared fixtures: every function is checked through real Polars queries."""

from __future__ import annotations

from collections.abc import Callable

import polars as pl
import pytest
from helpers import ENGINES, run_query


@pytest.fixture(params=ENGINES)
def engine(request: pytest.FixtureRequest) -> str:
    """Each test using this fixture runs once per engine."""
    return request.param


@pytest.fixture
def select(engine: str) -> Callable[..., pl.DataFrame]:
    """`select(df, *exprs)` evaluated with the current engine."""
    return lambda df, *exprs: run_query(df, *exprs, engine=engine)
