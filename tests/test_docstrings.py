"""Every example in the package's docstrings runs as shown."""

from __future__ import annotations

import doctest
import importlib

import polars as pl
import pytest
from helpers import package_modules
from tables_util import registry  # noqa: F401  (fixture)

from quorvane import projection

MODULES = package_modules()

# Modules with nothing to show by example; every other one must carry examples.
WITHOUT_EXAMPLES = {
    "quorvane",
    "quorvane.demo.common",
    "quorvane.demo.plots",
    "quorvane.demo.curves",
    "quorvane.demo.tables",
    "quorvane.demo.valuation",
    "quorvane.demo.vectors",
    "quorvane._internal",
    "quorvane._options",
    "quorvane._plugin",
    "quorvane.demo",
    # The tables package gathers its parts, whose modules carry the examples.
    "quorvane.tables",
    # Former homes of moved names: nothing of their own.
    "quorvane.excel",
    "quorvane.published",
    "quorvane.select_ultimate",
    "quorvane.vector",
}


@pytest.fixture
def no_schedule():
    """No current projection schedule before or after the examples."""
    projection.reset()
    yield
    projection.reset()


def test_every_module_is_collected() -> None:
    assert {"quorvane.finance", "quorvane.vectors", "quorvane._log", "quorvane.demo.finance"} <= set(MODULES)
    assert WITHOUT_EXAMPLES <= set(MODULES)


# The table registry and the current schedule are process-wide: the examples start
# from empty ones and leave nothing behind for other tests.
@pytest.mark.usefixtures("registry", "no_schedule")
@pytest.mark.parametrize("name", MODULES)
def test_examples_run_as_shown(name: str) -> None:
    module = importlib.import_module(name)
    # Known display settings: another test (the demo) may have changed the global ones.
    with pl.Config(restore_defaults=True, tbl_rows=10, tbl_width_chars=100):
        result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE, report=True)
    assert result.failed == 0
    if name not in WITHOUT_EXAMPLES:
        assert result.attempted > 0
