"""Shared fixtures: every function is checked through real Polars queries."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import polars as pl
import pytest
from helpers import ENGINES, run_query

from quorvane import _internal


@pytest.fixture(params=ENGINES)
def engine(request: pytest.FixtureRequest) -> str:
    """Each test using this fixture runs once per engine."""
    return request.param


@pytest.fixture
def select(engine: str) -> Callable[..., pl.DataFrame]:
    """`select(df, *exprs)` evaluated with the current engine."""
    return lambda df, *exprs: run_query(df, *exprs, engine=engine)


@pytest.fixture
def parallel() -> Iterator[Callable[..., None]]:
    """`use(threads, min_work)` sets how calls split their rows; the settings before come back after."""
    before = _internal._parallel()

    def use(threads: int, min_work: int) -> None:
        _internal._parallel(threads=threads, min_work=min_work)

    yield use
    use(*before)
