"""list_pow gives the C library's pow bit for bit, over large random samples.

The reference is Python's math.pow, which calls the same libm function; where it
raises instead of returning (a domain error, an overflow) or treats inf and nan
itself, the libm function is called directly through ctypes.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import platform
import zlib
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from native_build import native_target

import quorvane as qv

LIST_F64 = pl.List(pl.Float64)

_LIBM_POW = ctypes.CDLL(ctypes.util.find_library("m")).pow
_LIBM_POW.restype = ctypes.c_double
_LIBM_POW.argtypes = (ctypes.c_double, ctypes.c_double)


def c_pow(base: float, exponent: float) -> float:
    if math.isfinite(base) and math.isfinite(exponent):
        try:
            return math.pow(base, exponent)
        except (ValueError, OverflowError):
            pass
    return _LIBM_POW(base, exponent)


def reference(base: np.ndarray, exponent: np.ndarray) -> np.ndarray:
    return np.array([c_pow(b, e) for b, e in zip(base.tolist(), exponent.tolist())], dtype=np.float64)


def any_bits(rng: np.random.Generator, n: int) -> np.ndarray:
    return rng.integers(0, 2**64, n, dtype=np.uint64, endpoint=False).view(np.float64)


def near_the_ends(rng: np.random.Generator, n: int) -> tuple[np.ndarray, np.ndarray]:
    # |y log x| about 700 to 750, where results overflow or underflow, and
    # below 2^-50, where they round to 1.
    base = np.exp(rng.uniform(-700, 700, n))
    base[base == 1.0] = 2.0
    target = rng.choice([-1.0, 1.0], n) * np.where(rng.random(n) < 0.7, rng.uniform(700, 750, n), 2.0**-50)
    return base, target / np.log(base)


SPECIALS = np.array(
    [0.0, -0.0, 1.0, -1.0, math.inf, -math.inf, math.nan, 2.0**-1074, 2.0**-1022, 1.7976931348623157e308]
)

# name -> (base, exponent) of n pairs
DISTRIBUTIONS = {
    "rates^(1/12)": lambda rng, n: (rng.uniform(0.0, 1.0, n), np.full(n, 1 / 12)),
    "rates^12": lambda rng, n: (rng.uniform(0.0, 1.0, n), np.full(n, 12.0)),
    "(0,1e6)^0.5": lambda rng, n: (rng.uniform(0.0, 1e6, n), np.full(n, 0.5)),
    "(0,1e6)^[-50,50]": lambda rng, n: (rng.uniform(0.0, 1e6, n), rng.uniform(-50, 50, n)),
    "near 1": lambda rng, n: (1 + rng.uniform(-1e-6, 1e-6, n), rng.uniform(-1e5, 1e5, n)),
    "subnormal": lambda rng, n: (rng.uniform(0.0, 2.0**-1022, n), rng.uniform(-2, 2, n)),
    "negative^integer": lambda rng, n: (-rng.uniform(0, 100, n), rng.integers(-40, 40, n).astype(np.float64)),
    "integers": lambda rng, n: (rng.uniform(0, 10, n), rng.integers(-300, 300, n).astype(np.float64)),
    "huge exponents": lambda rng, n: (
        rng.uniform(0.5, 2, n),
        rng.choice([-1.0, 1.0], n) * 10 ** rng.uniform(17, 20, n),
    ),
    "tiny exponents": lambda rng, n: (
        rng.uniform(0, 10, n),
        rng.choice([-1.0, 1.0], n) * 2 ** rng.uniform(-70, -60, n),
    ),
    "near overflow and 1": near_the_ends,
    "zero, inf, nan": lambda rng, n: (
        rng.choice(SPECIALS, n),
        rng.choice(np.concatenate([SPECIALS, [0.5, 3.0, -3.0]]), n),
    ),
    "any bits": lambda rng, n: (any_bits(rng, n), any_bits(rng, n)),
}


def same_bits(got: np.ndarray, want: np.ndarray) -> bool:
    return bool(np.array_equal(got.view(np.uint64), want.view(np.uint64)))


def list_column(values: np.ndarray, offsets: np.ndarray, valid: np.ndarray, row_valid: np.ndarray) -> pl.Series:
    items = pa.array(values, mask=~valid)
    rows = pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), items, mask=pa.array(~row_valid))
    return pl.Series("x", rows)


def plain_column(values: np.ndarray, valid: np.ndarray) -> pl.Series:
    return pl.Series("x", pa.array(values, mask=~valid))


SHAPES = [
    "lists",
    "list_plain",
    "list_literal",
    "plain_list",
    "literal_list",
    "plain",
    "plain_literal",
    "literal_plain",
]
ROWS = 2_000  # about 13,000 elements


@pytest.mark.parametrize("distribution", DISTRIBUTIONS)
@pytest.mark.parametrize("shape", SHAPES)
def test_bit_identical_to_libm(parallel, distribution: str, shape: str) -> None:
    parallel(2, 1_000)  # rows split over two threads
    rng = np.random.default_rng(zlib.crc32(f"{distribution}/{shape}".encode()))
    # Rows of 0 to 13 elements (every remainder of four), with null rows and null elements.
    lengths = rng.integers(0, 14, ROWS)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    rows, n = len(lengths), int(offsets[-1])
    base, exponent = DISTRIBUTIONS[distribution](rng, n)
    row_base, row_exponent = DISTRIBUTIONS[distribution](rng, rows)
    row_of = np.repeat(np.arange(rows), lengths)
    valid_b, valid_e = rng.random(n) > 0.02, rng.random(n) > 0.02
    row_valid_b, row_valid_e = rng.random(rows) > 0.02, rng.random(rows) > 0.02
    everywhere, all_rows = np.ones(n, dtype=bool), np.ones(rows, dtype=bool)

    # The operands, and for each element of the result: its two inputs, whether
    # it is valid, and (for List results) whether its row is kept (a null row on
    # either side gives an empty row).
    if shape == "lists":
        b, e = list_column(base, offsets, valid_b, row_valid_b), list_column(exponent, offsets, valid_e, row_valid_e)
        pairs, valid, kept = (base, exponent), valid_b & valid_e, (row_valid_b & row_valid_e)
    elif shape == "list_plain":  # one exponent per row; a null one would be an error
        b, e = list_column(base, offsets, valid_b, row_valid_b), plain_column(row_exponent, all_rows)
        pairs, valid, kept = (base, row_exponent[row_of]), valid_b, row_valid_b
    elif shape == "list_literal":
        b, e = list_column(base, offsets, valid_b, row_valid_b), pl.lit(float(exponent[0]))
        pairs, valid, kept = (base, np.full(n, exponent[0])), valid_b, row_valid_b
    elif shape == "plain_list":  # a null base makes the row's elements null
        b, e = plain_column(row_base, row_valid_b), list_column(exponent, offsets, valid_e, row_valid_e)
        pairs, valid, kept = (row_base[row_of], exponent), row_valid_b[row_of] & valid_e, row_valid_e
    elif shape == "literal_list":
        b, e = pl.lit(float(base[0])), list_column(exponent, offsets, valid_e, row_valid_e)
        pairs, valid, kept = (np.full(n, base[0]), exponent), valid_e, row_valid_e
    elif shape == "plain":
        b, e = plain_column(base, valid_b), plain_column(exponent, valid_e)
        pairs, valid, kept = (base, exponent), valid_b & valid_e, None
    elif shape == "plain_literal":
        b, e = plain_column(base, valid_b), pl.lit(float(exponent[0]))
        pairs, valid, kept = (base, np.full(n, exponent[0])), valid_b, None
    else:
        b, e = pl.lit(float(base[0])), plain_column(exponent, valid_e)
        pairs, valid, kept = (np.full(n, base[0]), exponent), valid_e, None

    frame = pl.DataFrame([s.alias(name) for name, s in (("b", b), ("e", e)) if isinstance(s, pl.Series)])
    operand = {"b": pl.col("b") if isinstance(b, pl.Series) else b, "e": pl.col("e") if isinstance(e, pl.Series) else e}
    out = frame.select(qv.list_pow(operand["b"], operand["e"])).to_series()
    if kept is None:
        assert out.dtype == pl.Float64
        values = out.to_arrow()
        elements = everywhere
    else:
        assert out.dtype == LIST_F64
        assert out.list.len().to_list() == np.where(kept, lengths, 0).tolist()
        values = out.to_arrow().flatten()
        elements = kept[row_of]
    got_valid = ~np.asarray(values.is_null())
    assert got_valid.tolist() == valid[elements].tolist()
    got = values.fill_null(0.0).to_numpy()[got_valid]
    want = reference(pairs[0][elements & valid], pairs[1][elements & valid])
    assert same_bits(got, want)


def expected_kernel() -> int:
    """The widest vector copy for x86-64 glibc 2.28 or later (whose pow the copies follow): 2 with
    AVX-512 (F and DQ), 1 with AVX2 and FMA, else 0 (std::pow)."""
    libc, version = platform.libc_ver()
    if platform.machine() != "x86_64" or libc != "glibc" or tuple(map(int, version.split("."))) < (2, 28):
        return 0
    flags: set[str] = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    if not {"avx2", "fma"} <= flags:
        return 0
    return 2 if {"avx512f", "avx512dq"} <= flags else 1


@pytest.fixture(scope="module")
def pow_batch_probe():
    """`run(base, exponent, shape, kernel=0)` -> (results, what the probe returns): see vectors_probe.cpp."""
    lib = ctypes.CDLL(str(native_target("vectors_probe", "vectors_probe.so")))
    probe = lib.pow_batch_probe
    probe.restype = ctypes.c_int
    probe.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_int]

    def run(base: np.ndarray, exponent: np.ndarray, shape: int, kernel: int = 0) -> tuple[np.ndarray, int]:
        base, exponent = np.ascontiguousarray(base), np.ascontiguousarray(exponent)
        out = np.empty(len(exponent) if shape == 2 else len(base))
        answer = probe(base.ctypes.data, exponent.ctypes.data, out.ctypes.data, len(out), shape, kernel)
        return out, answer

    return run


@pytest.mark.parametrize("distribution", DISTRIBUTIONS)
def test_native_batches_bit_identical(pow_batch_probe, distribution: str) -> None:
    rng = np.random.default_rng(zlib.crc32(distribution.encode()))
    base, exponent = DISTRIBUTIONS[distribution](rng, 40_003)
    for shape, (b, e) in enumerate(
        [(base, exponent), (base, np.full(len(base), exponent[0])), (np.full(len(base), base[0]), exponent)]
    ):
        out, kernel = pow_batch_probe(base, exponent, shape)
        assert same_bits(out, reference(b, e)), shape
        # The widest copy passes its own check here, so these results are its
        # (a glibc built with other fused multiply-adds would fail the check:
        # the bits stay right, the speed is lost).
        assert kernel == expected_kernel(), "the vector copy of pow was turned off by its check"


@pytest.mark.parametrize("kernel", [0, 1, 2], ids=["std::pow", "avx2", "avx512"])
def test_every_kernel_bit_identical(pow_batch_probe, kernel: int) -> None:
    rng = np.random.default_rng(kernel)
    for name, draw in DISTRIBUTIONS.items():
        base, exponent = draw(rng, 20_011)
        out, runs = pow_batch_probe(base, exponent, 3, kernel)
        if not runs:
            pytest.skip("the processor does not run this kernel")
        assert same_bits(out, reference(base, exponent)), name


_CHILD = """
import ctypes, json, math, sys
import numpy as np, polars as pl
import quorvane as qv
probe = ctypes.CDLL(sys.argv[1]).pow_batch_probe
probe.restype = ctypes.c_int
probe.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_int]
rng = np.random.default_rng(5)
base, exponent = rng.uniform(0, 1, 200_000), rng.uniform(-50, 50, 200_000)
out = np.empty(1)
kernel = probe(base.ctypes.data, exponent.ctypes.data, out.ctypes.data, 1, 0, 0)
got = pl.select(qv.list_pow(pl.Series([base]), pl.Series([exponent]))).to_series().explode().to_numpy()
want = np.array([math.pow(b, e) for b, e in zip(base.tolist(), exponent.tolist())])
print(json.dumps({"kernel": kernel, "same": bool(np.array_equal(got.view(np.uint64), want.view(np.uint64)))}))
"""


@pytest.mark.skipif(expected_kernel() == 0, reason="no vector copy runs here")
def test_a_c_library_pow_of_other_bits_turns_the_copies_off() -> None:
    # glibc told to ignore FMA runs the plain build of its pow, whose last bits
    # differ from the FMA build's that the copies follow: the check at first
    # use must notice, and std::pow compute everything.
    probe = native_target("vectors_probe", "vectors_probe.so")
    env = {**os.environ, "GLIBC_TUNABLES": "glibc.cpu.hwcaps=-FMA"}
    proc = subprocess.run(
        [sys.executable, "-c", _CHILD, str(probe)], env=env, capture_output=True, text=True, check=False
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == {"kernel": 0, "same": True}
