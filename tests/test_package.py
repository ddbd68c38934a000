"""The package's names: what each module exports, and the top-level API."""

from __future__ import annotations

import importlib
import inspect

import pytest
from helpers import package_modules

import quorvane

# The top-level names users import; each must keep working.
TOP_LEVEL = {
    "Curve",
    "Projection",
    "Rollforward",
    "SelectUltimateTable",
    "StateRef",
    "Table",
    "__version__",
    "accumulate",
    "annual_rate",
    "curve_eval",
    "fill_series",
    "irr",
    "list_clip",
    "list_conditional",
    "list_pow",
    "list_shift",
    "lookup",
    "projection",
    "monthly_rate",
    "npv",
    "pv",
    "refresh_logging",
    "run",
    "sum_by_period",
    "survival",
    "tables",
    "xirr",
    "xnpv",
    "yearfrac",
}


def test_top_level_names() -> None:
    assert set(quorvane.__all__) == TOP_LEVEL
    assert all(hasattr(quorvane, name) for name in TOP_LEVEL)
    # The function, not a module of the same name.
    assert callable(quorvane.irr) and not inspect.ismodule(quorvane.irr)
    assert inspect.ismodule(quorvane.projection) and callable(quorvane.projection.month)


# The native module's names come from its binding, not from Python.
@pytest.mark.parametrize("name", [m for m in package_modules() if m != "quorvane._internal"])
def test_every_module_lists_its_public_names(name: str) -> None:
    module = importlib.import_module(name)
    exported = list(module.__all__)
    assert len(exported) == len(set(exported)), "a name listed twice"
    assert [n for n in exported if not hasattr(module, n)] == []
    assert [n for n in exported if n.startswith("_") and n != "__version__"] == []
    defined_here = {
        n
        for n, v in vars(module).items()
        if not n.startswith("_") and (inspect.isfunction(v) or inspect.isclass(v)) and v.__module__ == name
    }
    assert sorted(defined_here - set(exported)) == []
