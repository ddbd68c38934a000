"""The registry class: its methods, log records, snapshots under concurrency, poisoning."""

from __future__ import annotations

import logging
import re
import subprocess
import sys
import textwrap
import threading
import time

import polars as pl
import pytest
from helpers import ENGINES, run_query
from tables_util import (
    DEBUG,
    PY_LOGGER,
    REGISTRY_LOGGER,
    TABLE_LOGGER,
    grid,
    messages,
    raw_lookup,
    registry,  # noqa: F401  (fixture)
)

from quorvane import _internal

SMALL = pl.DataFrame({"age": [20, 20, 21, 21], "dur": [1, 2, 1, 2], "q": [0.1, 0.2, 0.3, 0.4]})
PROBE = pl.DataFrame({"age": [21, 20], "dur": [2, 1]})


def looked_up(table: str, probe: pl.DataFrame = PROBE) -> list[float]:
    return probe.select(raw_lookup(table, "age", "dur", on_missing="nan")).to_series().to_list()


def test_register_twice_keeps_the_first_table(registry):
    registry.register_table("m", SMALL, ["age", "dur"], "q")
    doubled = SMALL.with_columns(pl.col("q") * 2)
    with pytest.raises(RuntimeError, match=re.escape("assumption table 'm' already exists")):
        registry.register_table("m", doubled, ["age", "dur"], "q")
    assert looked_up("m") == [0.4, 0.1]


def test_register_or_replace(registry):
    doubled = SMALL.with_columns(pl.col("q") * 2)
    registry.register_or_replace_table("m", SMALL, ["age", "dur"], "q")  # absent: registers
    registry.register_or_replace_table("m", doubled, ["age", "dur"], "q", False)
    assert looked_up("m") == [0.4, 0.1]
    registry.register_or_replace_table("m", doubled, ["age", "dur"], "q", None)  # None means True
    assert looked_up("m") == [0.8, 0.2]
    registry.register_or_replace_table("m", SMALL, ["age", "dur"], "q", force_replace=True, storage_mode="hash")
    assert (looked_up("m"), registry.get_table_storage_mode("m")) == ([0.4, 0.1], "hash")


def test_failed_replacement_keeps_the_old_table(registry):
    registry.register_table("m", SMALL, ["age", "dur"], "q")
    broken = pl.concat([SMALL, SMALL.head(1)])
    with pytest.raises(RuntimeError, match="Duplicate key combination at source row 4"):
        registry.register_or_replace_table("m", broken, ["age", "dur"], "q")
    assert looked_up("m") == [0.4, 0.1]


def test_queries_of_unknown_names(registry):
    assert registry.list_tables() == []
    assert registry.get_table("nope") is False
    assert registry.table_exists("nope") is False
    assert registry.get_table_metadata("nope") is None
    assert registry.get_table_storage_mode("nope") is None


def test_instances_share_one_registry(registry):
    other = _internal.PyAssumptionTableRegistry()
    registry.register_table("M", SMALL, ["age", "dur"], "q")
    other.register_table("m", SMALL.with_columns(pl.col("q") * 2), ["age", "dur"], "q")
    assert sorted(registry.list_tables()) == ["M", "m"]  # names are case-sensitive
    assert (registry.get_table("m"), other.table_exists("M")) == (True, True)
    assert looked_up("M") == [0.4, 0.1]
    assert looked_up("m") == [0.8, 0.2]
    other.reset()
    assert registry.list_tables() == []
    with pytest.raises(pl.exceptions.ComputeError, match="Table 'm' not found"):
        looked_up("m")


def test_keyword_arguments(registry):
    registry.register_table(name="m", df=SMALL, keys=("age", "dur"), value_column="q", storage_mode="HASH")
    registry.append_to_table(name="m", df=SMALL.with_columns(age=pl.col("age") + 10), keys=["age", "dur"],
                             value_column="q")
    assert registry.get_table_metadata(name="m") == (2, ["age", "dur"])
    assert looked_up("m", pl.DataFrame({"age": [31], "dur": [2]})) == [0.4]


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.register_table("m", SMALL, ["age", "dur"]),
        lambda r: r.register_table("m", SMALL, ["age", "dur"], 5),
        lambda r: r.get_table(3),
    ],
    ids=["missing-arg", "int-value-column", "int-name"],
)
def test_argument_errors_are_type_errors(registry, call):
    with pytest.raises(TypeError):
        call(registry)


# ------------------------------------------------------------------ logging


def test_register_log_records(registry, caplog):
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    caplog.set_level(DEBUG, logger="quorvane_core_python")
    registry.register_table("m", SMALL, ["age", "dur"], "q")
    assert messages(caplog, PY_LOGGER) == [
        """PyAssumptionTableRegistry::register_table: Registering table 'm' with 4 rows, keys: ["age", "dur"], """
        "value_column: 'q', mode: Auto",
        """PyAssumptionTableRegistry::register_table: Successfully registered 'm'. Registry now has 1 tables: ["m"]""",
    ]
    assert messages(caplog, REGISTRY_LOGGER) == [
        "assumption tables available: []",
        'assumption table registered with mode Auto: "m"',
        "Successfully registered table 'm' in global registry",
    ]


def test_replace_and_skip_log_records(registry, caplog):
    registry.register_table("m", SMALL, ["age", "dur"], "q")
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    caplog.set_level(DEBUG, logger="quorvane_core_python")
    registry.register_or_replace_table("m", SMALL, ["age", "dur"], "q", True, "hash")
    registry.register_or_replace_table("m", SMALL, ["age", "dur"], "q", False, "array")
    assert messages(caplog, PY_LOGGER) == [
        "PyAssumptionTableRegistry::register_or_replace_table: Registering/replacing table 'm' with 4 rows, "
        """keys: ["age", "dur"], value_column: 'q', force_replace: true, mode: Hash""",
        "PyAssumptionTableRegistry::register_or_replace_table: Successfully registered/replaced 'm'. "
        """Registry now has 1 tables: ["m"]""",
        "PyAssumptionTableRegistry::register_or_replace_table: Registering/replacing table 'm' with 4 rows, "
        """keys: ["age", "dur"], value_column: 'q', force_replace: false, mode: Array""",
        "PyAssumptionTableRegistry::register_or_replace_table: Successfully registered/replaced 'm'. "
        """Registry now has 1 tables: ["m"]""",
    ]
    assert [m for m in messages(caplog, REGISTRY_LOGGER) if not m.startswith("assumption tables available")] == [
        "Removed existing table 'm' for replacement",
        'assumption table registered with mode Hash: "m"',
        "Successfully replaced table 'm' in global registry",
        "Table 'm' already exists and force_replace=false, skipping registration",
    ]


def test_failure_log_records(registry, caplog):
    registry.register_table("m", SMALL, ["age", "dur"], "q")
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    with pytest.raises(RuntimeError):
        registry.append_to_table("m", SMALL, ["age", "dur"], "q")
    with pytest.raises(RuntimeError):
        registry.append_to_table("x", SMALL, ["age", "dur"], "q")
    with pytest.raises(RuntimeError):
        registry.register_table("m", SMALL, ["age", "dur"], "q")  # refused, not logged as a failure
    assert messages(caplog, REGISTRY_LOGGER, logging.ERROR) == [
        "Failed to append to table 'm': Cannot append to table using array storage. This is a temporary "
        "limitation. Please use StorageMode::Hash when building tables that will need append operations.",
        """Failed to append to table 'x': Table 'x' not found for append. Available tables: ["m"]""",
    ]


def test_append_and_reset_log_records(registry, caplog):
    registry.register_table("m", SMALL, ["age", "dur"], "q", "hash")
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    registry.append_to_table("m", SMALL.with_columns(age=pl.col("age") + 10), ["age", "dur"], "q")
    registry.reset()
    assert messages(caplog, REGISTRY_LOGGER) == [
        "Successfully appended data to table 'm'",
        "Successfully appended to table 'm' in global registry",
        "Attempting to reset global assumption registry...",
        "Global assumption registry reset. Current table count: 0",
    ]


def test_lookup_log_records(registry, caplog):
    registry.register_table("m", SMALL, ["age", "dur"], "q", "hash")
    caplog.set_level(DEBUG, logger="quorvane_core_lib")
    caplog.set_level(DEBUG, logger="quorvane_core_python")
    looked_up("m")
    pl.DataFrame({"age": [[20, 21]], "dur": [1]}).select(raw_lookup("m", "age", "dur"))
    assert messages(caplog, PY_LOGGER) == [
        """lookup_by_table_and_hash: Looking for table 'm'. Available tables: ["m"]""",
        "Lookup 'm': 2 rows, 2 keys, mode=scalar, storage=hash",
        """lookup_by_table_and_hash: Looking for table 'm'. Available tables: ["m"]""",
        "Lookup 'm': 1 rows, 2 keys, mode=vector, storage=hash",
    ]
    assert messages(caplog, TABLE_LOGGER) == ["lookup_vector: vector_len=1, vector_indices=[0]"]


def test_records_below_the_logger_level_are_not_sent(registry, caplog):
    caplog.set_level(logging.INFO, logger="quorvane_core_lib")
    caplog.set_level(logging.INFO, logger="quorvane_core_python")
    registry.register_table("m", SMALL, ["age", "dur"], "q")
    looked_up("m")
    assert [r for r in caplog.records if r.name.startswith("quorvane")] == []


# --------------------------------------------------------------- concurrency


def versioned(version: int, n_ages: int = 60) -> pl.DataFrame:
    """A dense table whose every value is the version number."""
    return grid(range(n_ages), range(1, 11), rate=lambda a, d: float(version))


def lookup_calls(frame: pl.DataFrame, expr: pl.Expr, engine: str) -> int:
    """How many plugin calls one query makes (the streaming engine splits frames into morsels)."""
    seen: list[str] = []

    class Count(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            seen.append(record.getMessage())

    logger, handler = logging.getLogger(PY_LOGGER), Count()
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(DEBUG)
    try:
        run_query(frame, expr, engine=engine)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)
    return sum(m.startswith("Lookup ") for m in seen)


def test_snapshots_under_concurrent_writes(registry):
    """Writers replace, append and fail while readers look up: every call sees one whole table."""
    registry.register_table("v_array", versioned(0), ["age", "duration"], "q", "array")
    registry.register_table("v_hash", versioned(0), ["age", "duration"], "q", "hash")
    registry.register_table("grow", pl.DataFrame({"k": [0], "q": [0.0]}), ["k"], "q", "hash")
    n_grow = 60
    probe = pl.DataFrame({"age": [i % 60 for i in range(20_000)], "duration": [1 + i % 10 for i in range(20_000)]})
    grow_probe = pl.DataFrame({"k": list(range(n_grow))})
    # Each call takes its own snapshot; a query over several morsels may span versions,
    # but one call's rows (a contiguous range) must all come from one table.
    calls = {e: lookup_calls(probe, raw_lookup("v_array", "age", "duration"), e) for e in ENGINES}
    assert calls["eager"] == 1
    stop = threading.Event()
    failures: list[str] = []

    def writer(mode: str) -> None:
        version = 0
        while not stop.is_set():
            version += 1
            registry.register_or_replace_table(f"v_{mode}", versioned(version), ["age", "duration"], "q", True, mode)
            with pytest.raises(RuntimeError, match="Duplicate key combination"):
                registry.register_or_replace_table(f"v_{mode}", pl.concat([versioned(-1), versioned(-1)]),
                                                   ["age", "duration"], "q", True, mode)

    def appender() -> None:
        for k in range(1, n_grow):
            registry.append_to_table("grow", pl.DataFrame({"k": [k], "q": [float(k)]}), ["k"], "q")
            time.sleep(0.001)

    def reader(engine: str) -> None:
        try:
            while not stop.is_set():
                for name in ("v_array", "v_hash"):
                    out = run_query(probe, raw_lookup(name, "age", "duration"), engine=engine).to_series()
                    runs = 1 + int((out != out.shift(1)).sum())
                    if runs > calls[engine] or out.min() < 0:
                        failures.append(f"{name} ({engine}): torn or failed table seen: {out.unique().to_list()}")
                if calls[engine] == 1:
                    seen = run_query(grow_probe, raw_lookup("grow", "k", on_missing="nan"), engine=engine)
                    present = [v for v in seen.to_series().to_list() if v == v]
                    if present != [float(k) for k in range(len(present))]:
                        failures.append(f"grow ({engine}): not a prefix of the appends: {present}")
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))

    threads = [threading.Thread(target=writer, args=(m,)) for m in ("array", "hash")]
    threads += [threading.Thread(target=appender)]
    threads += [threading.Thread(target=reader, args=(e,)) for e in ENGINES]
    for t in threads:
        t.start()
    threads[2].join(timeout=120)
    stop.set()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    final = grow_probe.select(raw_lookup("grow", "k")).to_series().to_list()
    assert final == [float(k) for k in range(n_grow)]


# ----------------------------------------------------------- child processes


def run_script(body: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    prelude = textwrap.dedent(
        """
        import polars as pl
        from quorvane import _internal
        from quorvane._plugin import call_plugin
        R = _internal.PyAssumptionTableRegistry()
        def lookup(name, frame):
            expr = call_plugin("lookup_by_table_and_hash", [pl.col(c) for c in frame.columns],
                               {"table_name": name, "on_missing": "nan"})
            return frame.select(expr).to_series().to_list()
        """
    )
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(body)],
        capture_output=True, text=True, timeout=timeout, check=False,
    )


def test_registration_waits_for_the_lock_without_the_gil():
    """Log records run Python code during a registration; another registering thread must not deadlock it."""
    body = """
        import logging, threading, time
        class SlowHandler(logging.Handler):
            def emit(self, record):
                time.sleep(0.005)  # hands the GIL to another registering thread
        core = logging.getLogger("quorvane_core_lib")
        core.addHandler(SlowHandler())
        core.setLevel(logging.DEBUG)
        df = pl.DataFrame({"age": list(range(50)), "q": [0.1] * 50})
        def register(i):
            for _ in range(5):
                R.register_or_replace_table(f"t{i}", df, ["age"], "q")
        threads = [threading.Thread(target=register, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sorted(R.list_tables()))
        """
    try:
        result = run_script(body, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("concurrent registrations deadlocked")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['t0', 't1', 't2']"


def test_fatal_failure_poisons_the_registration_lock():
    result = run_script(
        """
        df = pl.DataFrame({"age": [20, 21], "q": [0.1, 0.2]})
        R.register_table("kept", df, ["age"], "q")
        R._arm_fatal_build_for_tests()
        try:
            R.register_table("doomed", df, ["age"], "q")
        except Exception as e:
            raise SystemExit(f"caught as an ordinary exception: {e!r}")
        except BaseException as e:
            print("fatal:", type(e).__name__, e)
        for write in (
            lambda: R.register_table("x", df, ["age"], "q"),
            lambda: R.register_or_replace_table("kept", df, ["age"], "q"),
            lambda: R.append_to_table("kept", df, ["age"], "q"),
        ):
            try:
                write()
            except RuntimeError as e:
                print("write:", e)
        print("tables:", R.list_tables(), lookup("kept", pl.DataFrame({"age": [21]})))
        R.reset()
        print("after reset:", R.list_tables())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "fatal: PanicException deliberate fatal error in a table build (test only)",
        "write: Registration lock poisoned",
        "write: Registration lock poisoned",
        "write: Registration lock poisoned",
        "tables: ['kept'] [0.2]",
        "after reset: []",
    ]


def test_hash_lookups_work_in_a_forked_child():
    # Polars itself cannot run queries after fork, so the child calls the export directly.
    result = run_script(
        """
        import ctypes, os, pickle
        class ExportedSeries(ctypes.Structure):
            _fields_ = [("schema", ctypes.c_void_p), ("arrays", ctypes.c_void_p), ("chunk_count", ctypes.c_uint64),
                        ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
        lib = ctypes.CDLL(_internal.__file__)
        f = lib._polars_plugin_lookup_by_table_and_hash
        f.argtypes = [ctypes.POINTER(ExportedSeries), ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                      ctypes.POINTER(ExportedSeries)]
        def direct(name, *cols):
            inputs = (ExportedSeries * len(cols))()
            for i, c in enumerate(cols):
                c._s._export(ctypes.addressof(inputs[i]))
            kw = pickle.dumps({"table_name": name})
            out = ExportedSeries()
            f(inputs, len(cols), kw, len(kw), ctypes.byref(out))
            assert out.private_data
            return pl.Series._import(ctypes.addressof(out))
        n = 50_000
        df = pl.DataFrame({"a": range(n), "b": [i % 7 for i in range(n)], "q": [float(i) for i in range(n)]})
        R.register_table("h", df, ["a", "b"], "q", "hash")
        total = direct("h", df["a"], df["b"]).sum()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if direct("h", df["a"], df["b"]).sum() == total else 3)
        _, status = os.waitpid(pid, 0)
        print(total, os.waitstatus_to_exitcode(status))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(float(sum(range(50_000)))), "0"]
