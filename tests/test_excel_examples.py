"""The examples in the docstrings of pv, yearfrac and their demo piece run as shown."""

from __future__ import annotations

import doctest

import polars as pl
import pytest

import quorvane._demo_excel
import quorvane.excel


@pytest.mark.parametrize("module", [quorvane.excel, quorvane._demo_excel], ids=lambda m: m.__name__)
def test_docstring_examples(module):
    with pl.Config(tbl_rows=10, tbl_width_chars=100):
        result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0
    assert result.failed == 0
