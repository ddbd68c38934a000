"""Results sized from input values fail with a clear error before anything is allocated.

A projection schedule's axes are lists Polars itself builds from period counts:
a count beyond memory used to abort the process (or get it killed), one near
the Int64 limit to wrap into an empty list or raise a PanicException. Each
case runs in a fresh interpreter, as in test_memory_limit, so a missing check
kills that child, never the test run; every engine runs in the same child.
"""

from __future__ import annotations

import datetime as dt
import os
import re
import subprocess
import sys
import textwrap

import polars as pl
import pytest
from test_memory_limit import MACHINE, PACKAGE_ROOT

from quorvane.projection import Schedule

PRELUDE = """
import datetime as dt, os, resource
import polars as pl
from quorvane.projection import Schedule

def cap_address_space(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

df = pl.DataFrame({"issue": [dt.date(2020, 1, 1)], "n": [2**62]})
pair = pl.concat([df, df])
"""

ENGINES = {
    "eager": "{frame}.select({expr})",
    "lazy": "{frame}.lazy().select({expr}).collect(engine='in-memory')",
    "streaming": "{frame}.lazy().select({expr}).collect(engine='streaming')",
}


def errors_by_engine(expr: str, frame: str) -> dict[str, str]:
    """The ComputeError each engine raises for `expr` over `frame`, from a child that must exit normally."""
    runs = "".join(
        textwrap.dedent(f"""
            try:
                {query.format(expr=expr, frame=frame)}
            except pl.exceptions.ComputeError as e:
                print({engine!r}, "ComputeError:", str(e).splitlines()[0])
            else:
                print({engine!r}, "no error")
        """)
        for engine, query in ENGINES.items()
    )
    env = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
    script = PRELUDE + MACHINE + runs + "print('exited normally')\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[-1] == "exited normally", done.stdout
    return dict(line.split(" ", 1) for line in lines[:-1])


BEYOND_MEMORY = r"a projection schedule's axis needs 8\.0 TB \(1000000000001 × 8 bytes\), more than this process"
IN_FORCE = "Schedule.in_force(dt.date(2025, 1, 1), 'issue', {term}, periods_per_year={ppy})"


@pytest.mark.parametrize(
    ("expr", "frame", "expected"),
    [
        ("Schedule.uniform(10**12).month()", "df", BEYOND_MEMORY),
        ("Schedule.uniform(10**12).t_years()", "df", BEYOND_MEMORY),
        ("Schedule.uniform(10**12, start=dt.date(2024, 1, 1)).period_dates()", "df", BEYOND_MEMORY),
        # one more boundary than periods would wrap around: an empty axis before
        (
            "Schedule.uniform(2**63 - 1).month()",
            "df",
            "a projection schedule's axis: row 0 has a count of 9223372036854775807, more than any list can hold",
        ),
        # counts of one call adding up beyond Int64 (streaming may hand the rows over one by one)
        (
            "Schedule.from_per_policy_grid('n').month()",
            "pair",
            "a projection schedule's axis: the counts add up to more than 9223372036854775807|needs more than 18.4 EB",
        ),
        # in force: the term, less the 60 months already run, in periods
        (IN_FORCE.format(term=10**12, ppy=12) + ".month()", "df", r"needs 8\.0 TB \(999999999941 × 8 bytes\)"),
        (IN_FORCE.format(term=10**12, ppy=12) + ".policy_month()", "df", r"needs 8\.0 TB"),
        (IN_FORCE.format(term=10**12, ppy=12) + ".period_dates()", "df", r"needs 8\.0 TB"),
        # a PanicException (capacity overflow) before
        (IN_FORCE.format(term=2**63 - 1, ppy=12) + ".month()", "df", r"needs more than 18\.4 EB"),
        # rounding up to whole periods wrapped past Int64: an empty axis before
        (IN_FORCE.format(term=2**63 - 1, ppy=4) + ".month()", "df", r"needs more than 18\.4 EB \(3074457345618258584 ×"),
    ],
)
def test_axes_too_large_fail_before_anything_is_allocated(expr: str, frame: str, expected: str) -> None:
    for engine, outcome in errors_by_engine(expr, frame).items():
        assert outcome.startswith("ComputeError: the plugin failed with message: "), (engine, outcome)
        assert re.search(expected, outcome), (engine, outcome)


def test_a_count_beyond_int64_fails_when_the_schedule_is_built() -> None:
    with pytest.raises(ValueError, match="`n_periods` is 9223372036854775808, more periods than any list can hold"):
        Schedule.uniform(2**63)


@pytest.mark.parametrize("engine", ["eager", "lazy", "streaming"])
def test_axes_that_fit_are_unchanged(engine: str) -> None:
    # The check passes counts through: nulls stay null, a uniform count stands for every row.
    df = pl.DataFrame({"n": [2, None, 0]})
    exprs = [
        Schedule.uniform(1).month().alias("uniform"),
        Schedule.from_per_policy_grid("n").month().alias("per_policy"),
        Schedule.in_force(dt.date(2025, 1, 31), dt.date(2024, 12, 31), "n").month().alias("in_force"),
    ]
    lf = df.lazy().select(exprs)
    out = df.select(exprs) if engine == "eager" else lf.collect(engine="in-memory" if engine == "lazy" else engine)
    assert out.to_dict(as_series=False) == {
        "uniform": [[0, 1]] * 3,
        "per_policy": [[0, 1, 2], None, [0]],
        "in_force": [[1], None, []],
    }
