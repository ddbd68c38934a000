"""A result that cannot fit in memory fails fast with a ComputeError naming its size.

Each case runs in a fresh interpreter: were a check missing, the kernel could
kill that process, never the test run. Outside sanitizer builds the child also
caps its address space at twice the physical memory, so a missing check fails
there instead of filling the machine.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvane

# Sanitizer builds reserve terabytes of shadow address space: any address-space
# limit would starve them.
UNDER_ASAN = bool(os.environ.get("QUORVANE_ASAN"))
PACKAGE_ROOT = Path(quorvane.__file__).resolve().parent.parent

PRELUDE = """
import os, resource, sys
import numpy as np
import polars as pl
import quorvane as qv

def cap_address_space(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

def vm_size():
    status = open("/proc/self/status").read()
    return int(status.split("VmSize:")[1].split()[0]) * 1024

def rollforward(n_periods, *, increments=False):
    rf = qv.Rollforward(states=["av"]).add("av", "p", label="premium")
    frame = pl.DataFrame({"av0": [1.0, 2.0], "p": [1.0, 1.0]})
    return frame.select(rf.expr(initial={"av": "av0"}, n_periods=n_periods, track_increments=increments))
"""


def run_child(setup: str, query: str, *, host_may_run_out: bool = False) -> str:
    """
    The ComputeError text `query` raises after `setup`, from a child that must exit normally.

    With `host_may_run_out`, a child that Polars itself aborted (its own small
    allocations failing under a tight address-space cap, before ours is asked
    for) skips the test: how much Polars allocates there is not ours to fix.
    """
    script = PRELUDE + setup + textwrap.dedent(f"""
        try:
            {query}
        except pl.exceptions.ComputeError as e:
            print("ComputeError:", e)
        else:
            print("no error")
        print("exited normally")
    """)
    env = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    if host_may_run_out and done.returncode != 0 and "memory allocation of" in done.stderr:
        pytest.skip("Polars ran out of the capped address space before the result buffer was asked for")
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("exited normally\n"), done.stdout
    return done.stdout


PHYSICAL = r"\((the machine's physical memory|the container's memory limit)\)"
RLIMIT = r"\(the address-space limit RLIMIT_AS\)"
FIX = "work in smaller parts: fewer rows, shorter lists or fewer periods per call"

# A cap on the address space, for safety only, so the physical memory stays the bound.
MACHINE = "" if UNDER_ASAN else "cap_address_space(2 * os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE'))\n"
FOUR_GB = "cap_address_space(4_000_000_000)\n"
NEEDS_RLIMIT = pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit starves the sanitizer")


@pytest.mark.parametrize(
    ("setup", "query", "expected"),
    [
        pytest.param(
            MACHINE,
            "pl.DataFrame({'n': [10**12]}).select(qv.fill_series('n', 0, 1))",
            r"a result buffer needs 8\.0 TB \(1000000000000 × 8 bytes\), more than this process can be given: "
            rf"[\d.]+ [GT]B {PHYSICAL}",
            id="fill_series-machine",
        ),
        pytest.param(
            MACHINE,
            "rollforward(10**12)",
            r"rollforward: the result of 2 policies with 2000000000000 periods in all \(1 field\) needs "
            rf"16\.0 TB \(2000000000000 × 8 bytes\), more than this process can be given: [\d.]+ [GT]B {PHYSICAL}",
            id="rollforward-machine",
        ),
        pytest.param(
            FOUR_GB,
            "pl.DataFrame({'n': [10**9]}).select(qv.fill_series('n', 0, 1))",
            rf"a result buffer needs 8\.0 GB \(1000000000 × 8 bytes\), more than this process can be given: "
            rf"4\.0 GB {RLIMIT}",
            marks=NEEDS_RLIMIT,
            id="fill_series-rlimit",
        ),
        # Each of the two fields (2.4 GB) fits under the limit; both together do not.
        pytest.param(
            FOUR_GB,
            "rollforward(150_000_000, increments=True)",
            r"rollforward: the result of 2 policies with 300000000 periods in all \(2 fields\) needs "
            rf"4\.8 GB \(300000000 × 16 bytes\), more than this process can be given: 4\.0 GB {RLIMIT}",
            marks=NEEDS_RLIMIT,
            id="rollforward-all-fields-rlimit",
        ),
    ],
)
def test_a_result_beyond_what_the_process_can_be_given(setup: str, query: str, expected: str) -> None:
    out = run_child(setup, query)
    assert re.search(expected, out), out
    assert FIX in out


@NEEDS_RLIMIT
def test_an_allocation_the_system_refuses() -> None:
    # 320 MB is far below the limit, but only 100 MB of address space is left.
    setup = textwrap.dedent("""
        times = pl.DataFrame({"t": np.linspace(0.0, 30.0, 40_000_000)})
        curve = qv.Curve.linear([1, 10], [0.02, 0.038])
        times.head(10).select(qv.curve_eval("t", curve))  # the host's threads exist before the limit
        cap_address_space(vm_size() + 100 * 2**20)
    """)
    out = run_child(setup, "times.select(qv.curve_eval('t', curve))", host_may_run_out=True)
    assert "a result buffer needs 320.0 MB (40000000 × 8 bytes), but the system refused it" in out, out


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        (
            "pl.DataFrame({'n': [2**62, 2**62]}).select(qv.fill_series('n', 0, 1))",
            "fill_series: the counts add up to more than 9223372036854775807 values",
        ),
        (
            "rollforward(2**62)",
            "rollforward: the periods of the 2 policies add up to more than 9223372036854775807 values",
        ),
    ],
    ids=["fill_series", "rollforward"],
)
def test_sizes_beyond_64_bits_are_refused_not_wrapped(query: str, expected: str) -> None:
    assert expected in run_child("", query)
