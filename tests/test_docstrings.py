"""Every example in the package's docstrings runs as shown."""

from __future__ import annotations

import doctest
import importlib
import inspect
import re
from typing import Any

import polars as pl
import pytest
from helpers import package_modules
from tables_util import registry  # noqa: F401  (fixture)
from test_package_layout import API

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


# --- every public function, method and property documents itself -------------------------

# Sections that do not apply, by object: each entry says why.
NOT_APPLICABLE: dict[str, set[str]] = {
    # Nodes come from a Projection (proj.t, proj.col(...)); the constructor is the compiler's.
    "quorvane.projection.nodes.Node": {"Parameters"},
    # Starting Spark takes a Java runtime and seconds: the example is shown, not run.
    "quorvane.spark.local_session": {"Examples"},
}


def public_objects() -> list[tuple[str, Any]]:
    """(qualified name, object) of every public function, class, method and property, once each."""
    found: dict[int, tuple[str, Any]] = {}
    for module_name, names in API.items():
        module = importlib.import_module(module_name)
        for name in names:
            obj = getattr(module, name)
            if not (inspect.isfunction(obj) or inspect.isclass(obj)) or id(obj) in found:
                continue  # modules, the version string and typing aliases
            home = f"{obj.__module__}.{obj.__qualname__}"
            found[id(obj)] = (home, obj)
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if attr.startswith("_"):
                        continue
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    if inspect.isfunction(member) or isinstance(member, property):
                        found[id(member)] = (f"{home}.{attr}", member)
    return sorted(found.values(), key=lambda item: item[0])


PUBLIC = public_objects()


def section(doc: str, title: str) -> str | None:
    """The body of a numpy-style section (None when the docstring has none)."""
    match = re.search(rf"^{title}\n-{{3,}}\n(.*?)(?=^\S[^\n]*\n-{{3,}}\n|\Z)", doc, re.MULTILINE | re.DOTALL)
    return match.group(1) if match else None


def signature_of(obj: Any) -> dict[str, inspect.Parameter]:
    """The parameters a caller passes, by name as documented (``*args``), self and cls left out."""
    if isinstance(obj, property):
        return {}
    target = obj.__init__ if inspect.isclass(obj) else obj
    if inspect.isclass(obj) and target is object.__init__:
        return {}
    star = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    parameters = inspect.signature(target).parameters.values()
    return {star.get(p.kind, "") + p.name: p for p in parameters if p.name not in ("self", "cls")}


def missing_sections(name: str, obj: Any) -> list[str]:
    """What the docstring of `obj` lacks: a summary, its parameters, its result, a running example."""
    doc = inspect.getdoc(obj) or ""
    skip = NOT_APPLICABLE.get(name, set())
    missing = []
    if not doc.strip():
        return ["summary"]
    params = signature_of(obj)
    body = section(doc, "Parameters")
    if params and "Parameters" not in skip:
        if body is None:
            missing.append("Parameters")
        else:
            # An entry line names one parameter or several ("lower, upper : float"), at the section's margin.
            entries = [e.split(", ") for e in re.findall(r"^(\**\w+(?:, \**\w+)*)(?: :|$)", body, re.MULTILINE)]
            listed = {name for entry in entries for name in entry}
            missing += [f"Parameters: {p}" for p in params if p not in listed]
            missing += [f"Parameters: {p} is no parameter" for p in sorted(listed - set(params))]
            # The docs show a group's type and default for each of its names: they must share them.
            for entry in entries:
                shapes = {(params[n].annotation, repr(params[n].default)) for n in entry if n in params}
                if len(shapes) > 1:
                    missing.append(f"Parameters: {', '.join(entry)} differ in type or default")
    if not inspect.isclass(obj) and "Returns" not in skip:
        function = obj.fget if isinstance(obj, property) else obj
        returns_none = inspect.signature(function).return_annotation in ("None", None)
        if not returns_none and section(doc, "Returns") is None:
            missing.append("Returns")
    # An example counts when it runs: a doctest line not skipped.
    examples = (section(doc, "Examples") or "").splitlines()
    if not any(line.startswith(">>>") and "+SKIP" not in line for line in examples) and "Examples" not in skip:
        missing.append("Examples")
    return missing


def test_the_public_api_is_walked() -> None:
    names = {name for name, _ in PUBLIC}
    # A function, a class, a method, a class method, a static method and a property.
    assert {
        "quorvane.finance.irr",
        "quorvane.rollforward.Rollforward",
        "quorvane.rollforward.Rollforward.add",
        "quorvane.projection.schedule.Schedule.uniform",
        "quorvane.projection.schedule.Schedule.periods_of",
        "quorvane.projection.schedule.Schedule.n_periods",
    } <= names
    assert set(NOT_APPLICABLE) <= names


@pytest.mark.parametrize(("name", "obj"), PUBLIC, ids=[name for name, _ in PUBLIC])
def test_public_docstring_has_its_sections(name: str, obj: Any) -> None:
    assert missing_sections(name, obj) == [], f"{name} lacks sections"


def test_methods_and_properties_examples_run() -> None:
    # The doctest finder walks into classes: every example written on a method or a property runs.
    finder = doctest.DocTestFinder()
    modules = {obj.__module__ for _, obj in PUBLIC if not isinstance(obj, property)}
    collected = {t.name for m in modules for t in finder.find(importlib.import_module(m)) if t.examples}
    with_examples = {name for name, obj in PUBLIC if ">>>" in (inspect.getdoc(obj) or "")}
    assert with_examples - collected == set()
