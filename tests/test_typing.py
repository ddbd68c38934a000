"""Type information shipped with the package: py.typed, the native module's stub, and what mypy makes of them."""

from __future__ import annotations

import ast
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvane

HERE = Path(__file__).resolve().parent
TYPING = HERE / "typing"
PACKAGE = Path(quorvane.__file__).resolve().parent
# Imported from the source tree (PYTHONPATH=python, the in-place build) rather than an installed wheel.
FROM_SOURCE = PACKAGE == HERE.parent / "python" / "quorvane"

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")


@pytest.mark.parametrize("name", ["py.typed", "_internal.pyi"])
def test_the_package_ships_its_type_information(name: str) -> None:
    if FROM_SOURCE and name == "_internal.pyi" and not (PACKAGE / name).exists():
        pytest.skip("the in-place build has not copied the stub beside the module (make dev does)")
    assert (PACKAGE / name).is_file()


def test_the_stub_declares_the_module_as_it_is() -> None:
    if not (PACKAGE / "_internal.pyi").exists():
        pytest.skip("no stub beside the module")
    stub = ast.parse((PACKAGE / "_internal.pyi").read_text())
    module = quorvane._internal
    declared = {n.target.id: n for n in stub.body if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    # Every name the module exports, and the same __all__.
    assert sorted(module.__all__) == sorted({*declared, *classes} - {"__all__"})
    assert ast.literal_eval(declared["__all__"].value) == module.__all__
    assert ast.unparse(declared["__version__"].annotation) == "str"
    registry = classes["PyAssumptionTableRegistry"]
    methods = {n.name: n for n in registry.body if isinstance(n, ast.FunctionDef)}
    public = {n for n in vars(module.PyAssumptionTableRegistry) if not n.startswith("_")}
    assert sorted(n for n in methods if not n.startswith("_")) == sorted(public)
    # Text signatures: real parameter and return types, never a bare object where the binding takes a handle.
    assert ast.unparse(methods["table_summary"].returns) == "dict[str, Any] | None"
    assert ast.unparse(methods["register_table"].args.args[2].annotation) == "polars.DataFrame"
    assert ast.unparse(methods["register_table"].args.args[3].annotation) == "Sequence[str]"


def mypy(*args: str) -> subprocess.CompletedProcess[str]:
    """mypy --strict on files of tests/typing, seeing this quorvane: installed, or the source tree through MYPYPATH."""
    env = dict(os.environ)
    if FROM_SOURCE:
        env["MYPYPATH"] = str(PACKAGE.parent)
    command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", f"--cache-dir={os.devnull}"]
    command += ["--python-executable", sys.executable]
    return subprocess.run(
        [*command, *args], cwd=TYPING, env=env, capture_output=True, text=True, check=False, timeout=600
    )


@needs_mypy
def test_a_user_script_over_the_public_api_passes_mypy_strict() -> None:
    done = mypy("user_script.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success")


# What mypy infers for a public call (tests/typing/reveal.py, one tagged line each): real types, never Any.
REVEALED = {
    "irr": "polars.expr.expr.Expr",
    "log_linear": "quorvane.curves.Curve",
    "method": "str",
    "table": "quorvane.tables.registry.Table",
    "info": "quorvane.tables.registry.TableInfo",
    "names": "list[str]",
    "schedule": "quorvane.projection.schedule.Schedule | None",
    "run": "polars.dataframe.frame.DataFrame",
    "run_sink": "pathlib.Path",
    "version": "str",
    "registry_list": "list[str]",
    "registry_exists": "bool",
    "registry_memory": "int",
    "registry_storage": "str | None",
}


@pytest.fixture(scope="module")
def revealed() -> dict[str, str]:
    done = mypy("reveal.py")
    assert done.returncode == 0, done.stdout + done.stderr
    source = (TYPING / "reveal.py").read_text().splitlines()
    found = {}
    for line, kind in re.findall(r"^reveal\.py:(\d+): note: Revealed type is \"(.*)\"$", done.stdout, re.MULTILINE):
        found[source[int(line) - 1].rsplit("# ", 1)[1]] = kind
    return found


@needs_mypy
@pytest.mark.parametrize(("tag", "expected"), sorted(REVEALED.items()))
def test_mypy_sees_real_types(revealed: dict[str, str], tag: str, expected: str) -> None:
    assert revealed[tag] == expected
