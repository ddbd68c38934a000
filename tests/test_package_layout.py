"""The package's shape: its public API as written down, one home per name, no import circle."""

from __future__ import annotations

import ast
import importlib
from pathlib import Path

import pytest
from helpers import package_modules

import quorvane

PACKAGE = Path(quorvane.__file__).parent

# The public API, module by module. A change here is a change users see: say so.
API = {
    "quorvane": [
        "Curve", "Projection", "Rollforward", "SelectUltimateTable", "StateRef", "Table", "__version__",
        "accumulate", "curve_eval", "fill_series", "irr", "list_clip", "list_conditional", "list_pow", "lookup",
        "npv", "projection", "pv", "refresh_logging", "run", "sum_by_period", "tables", "xirr", "xnpv", "yearfrac",
        "annual_rate", "list_shift", "monthly_rate", "survival",
    ],
    "quorvane.batches": ["run"],
    "quorvane.typing": ["IntoExpr", "Operand", "Target"],
    "quorvane.curves": ["Curve", "curve_eval"],
    "quorvane.finance": ["irr", "npv", "pv", "xirr", "xnpv", "yearfrac"],
    "quorvane.vectors": [
        "accumulate", "annual_rate", "fill_series", "list_clip", "list_conditional", "list_pow", "list_shift",
        "monthly_rate", "sum_by_period", "survival",
    ],
    "quorvane.rollforward": ["Rollforward", "StateRef"],
    "quorvane.spark": ["TableShipment", "local_session", "map_model", "output_schema", "worker_restores"],
    "quorvane.tables": [
        "SelectUltimateTable", "Table", "TableInfo", "TableSnapshot", "XTbML", "XTbMLAxis", "XTbMLTable", "append",
        "info", "lookup", "memory_bytes", "names", "read_soa", "read_xtbml", "register", "register_soa", "reset",
        "restore", "snapshot",
    ],
    "quorvane.tables.registry": [
        "Table", "TableInfo", "append", "info", "lookup", "memory_bytes", "names", "register", "reset",
    ],
    "quorvane.tables.select_ultimate": ["SelectUltimateTable"],
    "quorvane.tables.published": ["XTbML", "XTbMLAxis", "XTbMLTable", "read_soa", "read_xtbml", "register_soa"],
    "quorvane.tables.snapshots": ["TableSnapshot", "restore", "snapshot"],
    "quorvane.projection": [
        "InForceSchedule", "Node", "Projection", "Schedule", "exp", "floor", "get", "log", "maximum", "minimum",
        "month", "period_dates", "reset", "round", "set", "sqrt", "t_years", "where",
    ],
    "quorvane.projection.schedule": [
        "InForceSchedule", "Schedule", "get", "month", "period_dates", "reset", "set", "t_years",
    ],
    "quorvane.projection.model": ["Projection"],
    "quorvane.projection.nodes": [
        "Node", "as_node", "exp", "floor", "log", "maximum", "minimum", "round", "sqrt", "where",
    ],
    "quorvane.projection.compiler": ["compile_program"],
}  # fmt: skip
# Packages that gather their parts' names (and the top level, which re-exports the main ones).
FACADES = {"quorvane", "quorvane.tables", "quorvane.projection"}
# Former homes of names that moved: importing from them keeps working, and they export nothing.
FORMER = {
    "quorvane.excel": "quorvane.finance",
    "quorvane.vector": "quorvane.vectors",
    "quorvane.select_ultimate": "quorvane.tables.select_ultimate",
    "quorvane.published": "quorvane.tables.published",
}


def public_modules() -> list[str]:
    return [m for m in package_modules() if not any(p.startswith("_") for p in m.split(".")[1:]) and ".demo" not in m]


def test_the_public_api_is_the_written_one() -> None:
    got = {m: sorted(importlib.import_module(m).__all__) for m in public_modules() if m not in FORMER}
    assert got == {m: sorted(names) for m, names in API.items()}


def test_each_object_has_one_home() -> None:
    # A function or class is exported by the one module that defines it; the facades re-export.
    homes: dict[int, list[str]] = {}
    for module, names in API.items():
        if module not in FACADES:
            for name in names:
                homes.setdefault(id(getattr(importlib.import_module(module), name)), []).append(f"{module}.{name}")
    assert [h for h in homes.values() if len(h) > 1] == []
    for facade in FACADES:
        for name in API[facade]:
            obj = getattr(importlib.import_module(facade), name)
            private_home = getattr(obj, "__module__", "").rpartition(".")[2].startswith("_")  # its public home is here
            if not isinstance(obj, (type(quorvane), str)) and not private_home:
                assert id(obj) in homes, f"{facade}.{name} has no home module"


@pytest.mark.parametrize(("former", "home"), sorted(FORMER.items()))
def test_former_import_paths_still_work(former: str, home: str) -> None:
    old, new = importlib.import_module(former), importlib.import_module(home)
    assert old.__all__ == []
    for name in new.__all__:
        assert getattr(old, name) is getattr(new, name)


@pytest.mark.parametrize("module", sorted(API))
def test_dir_lists_the_api_not_the_imports(module: str) -> None:
    listed = set(dir(importlib.import_module(module)))
    assert set(API[module]) <= listed
    assert not {"annotations", "Any", "pl", "dataclass", "TYPE_CHECKING"} & listed


def module_imports(path: Path, name: str) -> set[str]:
    """The quorvane modules `path` imports when it is imported (not inside functions or TYPE_CHECKING)."""
    tree = ast.parse(path.read_text())
    found: set[str] = set()
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]

    def visit(nodes: list[ast.stmt]) -> None:
        for node in nodes:
            if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
                continue
            if isinstance(node, (ast.If, ast.Try, ast.With)):
                visit(node.body)
                visit(getattr(node, "orelse", []))
                for handler in getattr(node, "handlers", []):
                    visit(handler.body)
            elif isinstance(node, ast.Import):
                found.update(a.name for a in node.names if a.name.startswith("quorvane"))
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    base = ".".join(package.split(".")[: len(package.split(".")) - node.level + 1] + [base]).strip(".")
                if base.startswith("quorvane"):
                    found.add(base)
                    for alias in node.names:  # `from quorvane.tables import registry` imports a module
                        if (PACKAGE.parent / (base + "." + alias.name).replace(".", "/")).with_suffix(".py").exists():
                            found.add(f"{base}.{alias.name}")

    visit(tree.body)
    found.discard(name)
    return found


def test_no_import_circle() -> None:
    graph: dict[str, set[str]] = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        # Importing a module first imports its parents: that is no circle, so it is left out.
        graph[name] = {m for m in module_imports(path, name) if not name.startswith(m + ".")}
    state: dict[str, int] = {}
    stack: list[str] = []

    def walk(node: str) -> None:
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                pytest.fail(f"import circle: {' -> '.join(stack[stack.index(nxt) :] + [nxt])}")
            if nxt in graph and not state.get(nxt):
                walk(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if not state.get(node):
            walk(node)
