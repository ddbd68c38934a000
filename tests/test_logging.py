"""The extension module and the way its log records reach Python's `logging`.

The module is initialised once per process, so every case that watches the
import records runs in a fresh interpreter.
"""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest
from helpers import polars_before

from quorvane import _internal

CORE = "quorvane_core_python"
VECTOR = "quorvane_core_lib.polars_functions.vector"
ENV_LOGGER_NOTE = (
    "The QUORVANE_LOG environment logger was already initialized or could not be "
    "installed: a logging sink is already installed"
)

# Prints every record as a JSON line; `configure(...)` sets logger levels.
PRELUDE = """
import json, logging, sys

class JsonLines(logging.Handler):
    def emit(self, record):
        print(json.dumps({
            "name": record.name, "level": record.levelname, "msg": record.getMessage(),
            "path": record.pathname, "line": record.lineno, "thread": record.threadName,
        }), flush=True)

def configure(levels):
    logging.getLogger().addHandler(JsonLines())
    for name, level in levels.items():
        logging.getLogger(name or None).setLevel(level)
"""


def run_python(
    code: str, *, setup: str = "", env: dict[str, str] | None = None
) -> tuple[list[dict], str]:
    """Run `code` after the prelude in a fresh interpreter; return records and stderr."""
    full_env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + setup + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return records, proc.stderr


def messages(records: list[dict], name: str = CORE) -> list[str]:
    return [r["msg"] for r in records if r["name"] == name]


def test_module_attributes():
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(vars(_internal)) - standard == {
        "__version__",
        "__all__",
        "PyAssumptionTableRegistry",
        "_parallel",
    }
    project = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())["project"]
    assert _internal.__version__ == project["version"]
    assert _internal.__all__ == ["__version__", "PyAssumptionTableRegistry"]
    assert _internal.__doc__ == ""
    assert isinstance(_internal.PyAssumptionTableRegistry, type)


def test_reimport_returns_the_same_module_and_logs_once():
    records, _ = run_python(
        """
        configure({"": "INFO"})
        import importlib
        import quorvane._internal as first
        del sys.modules["quorvane._internal"]
        import quorvane._internal as second
        third = importlib.reload(second)
        print(json.dumps({"name": "check", "msg": first is second is third}))
        """
    )
    assert messages(records, "check") == [True]
    assert messages(records) == ["Initializing quorvane"]


@pytest.mark.parametrize(
    ("levels", "expected"),
    [
        ({}, []),  # logging untouched: the root's WARNING
        ({"": "WARNING"}, []),
        ({"": "INFO"}, ["Initializing quorvane"]),
        ({"": "DEBUG"}, [ENV_LOGGER_NOTE, "Initializing quorvane", "Debug logging enabled"]),
        ({"": "DEBUG", CORE: "INFO"}, ["Initializing quorvane"]),
        (
            {"": "WARNING", CORE: "DEBUG"},
            [ENV_LOGGER_NOTE, "Initializing quorvane", "Debug logging enabled"],
        ),
    ],
)
def test_import_records_follow_logger_levels(levels, expected):
    records, _ = run_python(f"configure({levels!r})\nimport quorvane\n")
    assert messages(records) == expected


def test_import_record_fields():
    records, _ = run_python("configure({'': 'DEBUG'})\nimport quorvane\n")
    by_msg = {r["msg"]: r for r in records if r["name"] == CORE}
    info = by_msg["Initializing quorvane"]
    assert info["level"] == "INFO"
    assert by_msg["Debug logging enabled"]["level"] == "DEBUG"
    # The C++ source, relative to the source tree: no build machine paths.
    assert info["path"] == "src/lib.cpp"
    assert info["line"] > 0


def test_logging_disable_hides_import_records():
    records, _ = run_python(
        "configure({'': 'DEBUG'})\nlogging.disable(logging.INFO)\nimport quorvane\n"
    )
    assert messages(records) == []


@pytest.mark.parametrize(
    ("levels", "expected"),
    [
        ({}, []),
        ({"": "INFO"}, ["Initializing quorvane"]),
    ],
)
def test_environment_logger_variables_have_no_effect(levels, expected):
    env = {"QUORVANE_LOG": "trace", "QUORVANE_LOG_STYLE": "always"}
    records, stderr = run_python(f"configure({levels!r})\nimport quorvane\n", env=env)
    assert messages(records) == expected
    assert stderr == ""


def test_import_from_a_thread_logs_on_that_thread():
    records, _ = run_python(
        """
        configure({"": "INFO"})
        import threading
        t = threading.Thread(target=lambda: __import__("quorvane"), name="importer")
        t.start()
        t.join()
        """
    )
    assert [(r["msg"], r["thread"]) for r in records] == [("Initializing quorvane", "importer")]


@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_second_interpreter_cannot_import(main_first):
    pytest.importorskip("_xxsubinterpreters")
    records, _ = run_python(
        f"""
        import _xxsubinterpreters as interpreters
        if {main_first}:
            import quorvane._internal
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quorvane._internal")
            outcome = "imported"
        except interpreters.RunFailedError as e:
            outcome = str(e)
        interpreters.destroy(interp)
        import quorvane._internal
        print(json.dumps({{"outcome": outcome, "all": quorvane._internal.__all__}}))
        """
    )
    (result,) = records
    assert result["outcome"].startswith("<class 'ImportError'>")
    assert "does not support sub-interpreters" in result["outcome"]
    assert result["all"] == ["__version__", "PyAssumptionTableRegistry"]


# Records from inside Polars queries: plugin calls run on the host's worker
# threads (with the GIL released by collect), and the bridge takes it itself.

def _has_export(name: str) -> bool:
    return hasattr(ctypes.CDLL(_internal.__file__), f"_polars_plugin_{name}")


needs_fill_series = pytest.mark.skipif(
    not _has_export("fill_series"), reason="fill_series is not built yet"
)

QUERY = """
import polars as pl
import quorvane
from quorvane import _internal

def expr():
    return pl.plugins.register_plugin_function(
        plugin_path=_internal.__file__, function_name="fill_series",
        args=[pl.col("n")], kwargs={"start": 1, "increment": 1}, is_elementwise=True)

df = pl.DataFrame({"n": [3, 0, 1] * 50_000})

def run(engine):
    if engine == "eager":
        return df.select(expr())
    lazy = df.lazy().select(expr())
    return lazy.collect(engine="streaming" if engine == "streaming" else "in-memory")

def mark(label):
    print(json.dumps({"name": "mark", "msg": label}), flush=True)
"""


def _between_marks(records: list[dict]) -> dict[str, list[str]]:
    """Vector-function records grouped under the preceding mark."""
    out: dict[str, list[str]] = {}
    current = None
    for r in records:
        if r["name"] == "mark":
            current = r["msg"]
            out[current] = []
        elif r["name"] == VECTOR and current is not None:
            out[current].append(r["msg"])
    return out


@needs_fill_series
@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
def test_records_from_plugin_calls(engine):
    records, _ = run_python(
        f"""
        configure({{"{VECTOR}": "INFO"}})
        mark("run")
        run({engine!r})
        """,
        setup=QUERY,
    )
    got = _between_marks(records)["run"]
    calls = [m for m in got if m.startswith("fill_series called with inputs: ")]
    assert calls
    assert got.count("fill_series completed") == len(calls)


@needs_fill_series
def test_level_changes_after_the_first_record_are_followed():
    records, _ = run_python(
        f"""
        configure({{"{VECTOR}": "WARNING"}})
        vector = logging.getLogger("{VECTOR}")
        mark("warning"); run("streaming")
        vector.setLevel(logging.INFO)
        mark("info"); run("streaming")
        logging.disable(logging.INFO)
        mark("disabled"); run("lazy")
        logging.disable(logging.NOTSET)
        vector.level = logging.WARNING  # behind logging's back: needs the refresh
        quorvane.refresh_logging()
        mark("refreshed"); run("lazy")
        vector.setLevel(logging.INFO)
        vector.disabled = True  # not cached: honoured at once
        mark("logger-disabled"); run("lazy")
        vector.disabled = False
        mark("logger-enabled"); run("lazy")
        """,
        setup=QUERY,
    )
    got = _between_marks(records)
    assert got["warning"] == []
    assert "fill_series completed" in got["info"]
    assert got["disabled"] == []
    assert got["refreshed"] == []
    assert got["logger-disabled"] == []
    assert "fill_series completed" in got["logger-enabled"]


@needs_fill_series
def test_records_before_any_import_are_dropped():
    # Polars may load the library without Python importing it: no sink yet.
    records, _ = run_python(
        f"""
        configure({{"": "DEBUG"}})
        import polars as pl
        expr = pl.plugins.register_plugin_function(
            plugin_path={_internal.__file__!r}, function_name="fill_series",
            args=[pl.col("n")], kwargs={{"start": 1, "increment": 1}}, is_elementwise=True)
        out = pl.DataFrame({{"n": [3, 0, 1]}}).select(expr)
        print(json.dumps({{"name": "check", "msg": out.height}}))
        import quorvane
        """
    )
    assert messages(records, "check") == [3]
    assert messages(records, VECTOR) == []
    assert messages(records) == [ENV_LOGGER_NOTE, "Initializing quorvane", "Debug logging enabled"]


@needs_fill_series
@pytest.mark.skipif(
    polars_before("1.42"),
    reason="Polars before 1.42 aborts at exit when daemon threads are inside collect(), with or without quorvane",
)
@pytest.mark.parametrize("attempt", range(3))
def test_exit_while_queries_log_on_other_threads(attempt):
    # Daemon threads keep logging through the bridge while the interpreter
    # shuts down: the process must end normally, neither hanging nor aborting.
    run_python(
        f"""
        configure({{"{VECTOR}": "DEBUG"}})
        import threading
        busy = threading.Event()
        class Watch(logging.Handler):
            def emit(self, record):
                busy.set()
        logging.getLogger("{VECTOR}").addHandler(Watch())
        def loop():
            while True:
                run("streaming")
        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        busy.wait()
        """,
        setup=QUERY,
    )


# A failed registration: the error is raised, and logged by the registry at ERROR.
REFUSED = """
import polars as pl
import quorvane as qv
try:
    qv.tables.register("mort", pl.DataFrame({"age": [30, 30], "q": [0.1, 0.2]}), "age", "q")
except RuntimeError as e:
    print("raised:", e)
"""


@pytest.mark.parametrize(
    ("configure", "records_expected"),
    [
        # No handler configured: the package's NullHandlers keep Python's
        # last-resort handler from printing the record beside the exception.
        ("", 0),
        # A handler the application configures still receives the record, once.
        ('configure({"": "WARNING"})', 1),
    ],
    ids=["unconfigured", "configured"],
)
def test_an_error_raised_is_not_also_printed(configure, records_expected):
    records, stderr = run_python(configure + REFUSED)
    assert stderr == ""
    logged = [r["msg"] for r in records if r["level"] == "ERROR"]
    assert len(logged) == records_expected
    assert all(m.startswith("Failed to register table 'mort': Duplicate key combination") for m in logged)

