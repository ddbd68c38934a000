"""
Coverage-guided fuzzing of `TableSnapshot.from_bytes` with atheris (not part of the test suite).

The contract: any bytes either read as a snapshot or raise ValueError; nothing
else may escape (no OSError, no Polars error, no PanicException, no crash of
the process). A snapshot that reads is then restored and looked up, where the
native table build may refuse it (RuntimeError): such refusals are counted
apart, as checks `from_bytes` could make earlier.

Inputs are mutated as they are, and often structure-aware: the header or one
table's Arrow IPC stream is mutated alone and the sizes are fixed up, so that
mutations reach Polars' IPC reader and the checks behind it.

Usage (from the repository root, with the in-place build on PYTHONPATH):

    pip install atheris
    PYTHONPATH=python python tests/fuzz/snapshot_fuzz.py --make-seeds build/fuzz/snapshot-seeds
    mkdir -p build/fuzz/snapshot-corpus
    PYTHONPATH=python python tests/fuzz/snapshot_fuzz.py --out build/fuzz/snapshot-found \\
        build/fuzz/snapshot-corpus build/fuzz/snapshot-seeds -max_total_time=300 -max_len=65536 \\
        -rss_limit_mb=4096 -timeout=20

Under the sanitizer build (see the Makefile's `asan` target for the
preloaded runtime), libFuzzer gets no coverage (the preloaded runtime takes
its hooks), so run the corpus and blind structure-aware mutations instead:

    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \\
        ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1 QUORVANE_ASAN=1 \\
        PYTHONPATH=build/asan/pkg python tests/fuzz/snapshot_fuzz.py --blind 200000 \\
        build/fuzz/snapshot-corpus build/fuzz/snapshot-seeds

Arguments after the harness's own go to libFuzzer (corpus directories,
-max_total_time, -runs, ...). Findings (inputs that raised anything but
ValueError) are written to --out with their tracebacks. libFuzzer ends the
process without Python's exit handlers, so a summary of executions, findings
and restore refusals is printed every ten seconds and at each finding.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import random
import re
import struct
import sys
import time
import traceback
from collections import Counter
from pathlib import Path

import atheris
import polars as pl

# Coverage of the checks (the package and the JSON decoder); Polars' IPC
# reader is native, reached through the structure-aware mutations.
with atheris.instrument_imports(include=["quorvane", "json"]):
    import json.decoder

    import quorvane as qv
    from quorvane import tables

MAGIC = b"QVTSNAP\x00"
LENGTH = struct.Struct("<I")

# libFuzzer ends the process without running Python's exit handlers: the
# summary is printed every SUMMARY_SECONDS (and on a finding) instead.
SUMMARY_SECONDS = 10.0
LAST_SUMMARY = time.monotonic()
STATS: Counter[str] = Counter()
REASONS: Counter[str] = Counter()
FOUND: dict[str, str] = {}
OUT: Path | None = None


# ------------------------------------------------------------------ seeds


def seed_snapshots() -> dict[str, bytes]:
    """Valid snapshots of every kind of table a snapshot carries."""
    tables.reset()
    grid = pl.DataFrame(
        [(a, d, a + d / 100) for a in range(20, 30) for d in range(1, 4)],
        schema={"age": pl.Int64, "duration": pl.Int64, "q": pl.Float64},
        orient="row",
    )
    tables.register("grid", grid, ["age", "duration"], "q")
    tables.register("small", pl.DataFrame({"k": [1], "q": [0.5]}), "k", "q")
    tables.register(
        "text",
        pl.DataFrame({"band": ["lo", "hi", "mid"], "year": [1, 1, 2], "q": [0.1, None, float("nan")]}),
        ["band", "year"],
        "q",
        storage="hash",
    )
    tables.append("text", pl.DataFrame({"band": ["lo"], "year": [2], "q": [1 / 3]}), ["band", "year"], "q")
    tables.register("floats", pl.DataFrame({"x": [0.5, -1.5, 1e300], "q": [1.0, 2.0, 3.0]}), "x", "q", storage="hash")
    tables.register(
        "widths",
        pl.DataFrame({"a": pl.Series([1, 2], dtype=pl.UInt8), "b": pl.Series([-1, 1], dtype=pl.Int16), "q": [1.0, 2.0]}),
        ["a", "b"],
        "q",
    )
    select = pl.DataFrame({"issue_age": [40, 40, 41, 41], "duration": [1, 2, 1, 2], "rate": [0.1, 0.2, 0.3, 0.4]})
    ultimate = pl.DataFrame({"age": [41, 42, 43, 44], "rate": [0.5, 0.6, 0.7, 0.8]})
    qv.SelectUltimateTable.register("su", select, ultimate)
    seeds = {
        "empty": tables.TableSnapshot(()).to_bytes(),
        "all": tables.snapshot().to_bytes(),
        "su": tables.snapshot(["su"]).to_bytes(),
    }
    for name in ("grid", "small", "text", "floats", "widths"):
        seeds[name] = tables.snapshot([name]).to_bytes()
    tables.reset()
    return seeds


# ---------------------------------------------------------- the mutator


def split(data: bytes) -> tuple[bytes, list[bytes]] | None:
    """The header text and the tables' blobs of bytes shaped like a snapshot, or None."""
    start = len(MAGIC) + LENGTH.size
    if len(data) < start or not data.startswith(MAGIC):
        return None
    (length,) = LENGTH.unpack_from(data, len(MAGIC))
    text = data[start : start + length]
    try:
        header = json.loads(text)
        sizes = [int(t["size"]) for t in header["tables"]]
    except Exception:  # noqa: BLE001  (any shape: not one to split)
        return None
    blobs, at = [], start + length
    for size in sizes:
        if size < 0 or at + size > len(data):
            return None
        blobs.append(data[at : at + size])
        at += size
    return text, blobs


def join(text: bytes, blobs: list[bytes]) -> bytes:
    """Bytes of a header and blobs, the header's sizes set to the blobs' (when it still parses)."""
    try:
        header = json.loads(text)
        for entry, blob in zip(header["tables"], blobs):
            entry["size"] = len(blob)
        text = json.dumps(header, separators=(",", ":")).encode()
    except Exception:  # noqa: BLE001, S110  (a mutated header stays as it is)
        pass
    return MAGIC + LENGTH.pack(len(text)) + text + b"".join(blobs)


def mutate(data: bytes, max_size: int, seed: int) -> bytes:
    parts = split(data)
    choice = seed % 4
    if parts is None or choice == 0:
        return atheris.Mutate(data, max_size)
    text, blobs = parts
    room = max(max_size - len(data), 0)
    if choice == 1 or not blobs:
        out = join(atheris.Mutate(text, len(text) + room), blobs)
    else:
        i = (seed >> 2) % len(blobs)
        blobs[i] = atheris.Mutate(blobs[i], len(blobs[i]) + room)
        out = join(text, blobs)
    return out[:max_size]  # a rewritten header may have grown by a digit


# ------------------------------------------------------------ the target


def record(kind: str, data: bytes, error: BaseException) -> None:
    key = f"{kind}:{type(error).__name__}:{str(error)[:120]}"
    STATS[kind] += 1
    if key in FOUND:
        return
    digest = hashlib.sha1(data).hexdigest()[:16]  # noqa: S324  (a file name)
    FOUND[key] = digest
    if OUT is not None:
        (OUT / f"{kind}-{digest}.bin").write_bytes(data)
        (OUT / f"{kind}-{digest}.txt").write_text("".join(traceback.format_exception(error)))
    summary()


def test_one_input(data: bytes) -> None:
    STATS["executions"] += 1
    global LAST_SUMMARY  # noqa: PLW0603
    if time.monotonic() - LAST_SUMMARY > SUMMARY_SECONDS:
        LAST_SUMMARY = time.monotonic()
        summary()
    try:
        snap = tables.TableSnapshot.from_bytes(data)
    except ValueError as e:
        STATS["refused"] += 1
        # The check that refused, without the names and numbers it shows.
        reason = re.sub(r"'[^']*'|\[[^\]]*\]|\d+", "_", str(e).split("a damaged one: ", 1)[-1])
        REASONS[reason[:90]] += 1
        return
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001  (anything else is a finding)
        record("finding", data, e)
        return
    STATS["read"] += 1
    try:
        tables.reset()
        restored = tables.restore(snap)
        for handle in restored.values():
            frame = handle.to_polars()
            frame.head(3).select(handle(*handle.keys, on_missing="nan"))
        STATS["restored"] += 1
    except RuntimeError as e:
        record("restore-refusal", data, e)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001
        record("finding", data, e)


def summary() -> None:
    print(
        f"\nsnapshot_fuzz: {STATS['executions']} executions: {STATS['refused']} refused with ValueError, "
        f"{STATS['read']} read ({STATS['restored']} restored and looked up), "
        f"{STATS['finding']} findings ({sum(k.startswith('finding') for k in FOUND)} distinct), "
        f"{STATS['restore-refusal']} restore refusals ({sum(k.startswith('restore') for k in FOUND)} distinct)",
        file=sys.stderr,
    )
    for key, digest in FOUND.items():
        print(f"  {digest}  {key}", file=sys.stderr)
    for reason, count in REASONS.most_common(12):
        print(f"  refused {count:>8}  {reason}", file=sys.stderr)


def blind_mutation(rng: random.Random, data: bytes) -> bytes:
    """A structure-aware mutation without libFuzzer (for runs where coverage is not available)."""

    def bytes_mutated(b: bytes) -> bytes:
        out = bytearray(b)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(out) + 1)
            op = rng.randrange(4)
            if op == 0 and at < len(out):
                out[at] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
            elif op == 1 and at < len(out):
                del out[at]
            elif op == 2:
                out[at:at] = bytes([rng.randrange(256)])
            elif len(out) >= 8:
                start = rng.randrange(len(out) - 7)
                out[start : start + 8] = struct.pack("<q", rng.choice([0, 1, -1, 2**31, 2**62, rng.randrange(1 << 16)]))
        return bytes(out)

    parts = split(data)
    if parts is None or rng.random() < 0.1:
        return bytes_mutated(data)
    text, blobs = parts
    if not blobs or rng.random() < 0.3:
        return join(bytes_mutated(text), blobs)
    i = rng.randrange(len(blobs))
    blobs[i] = bytes_mutated(blobs[i])
    return join(text, blobs)


def blind(directories: list[Path], runs: int, seed: int) -> None:
    """Each input of the directories once, then `runs` blind mutations of them."""
    inputs = [p.read_bytes() for d in directories for p in sorted(d.iterdir()) if p.is_file()]
    for data in inputs:
        test_one_input(data)
    rng = random.Random(seed)
    for _ in range(runs):
        test_one_input(blind_mutation(rng, rng.choice(inputs)))
    summary()


def main() -> None:
    global OUT  # noqa: PLW0603
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--make-seeds", type=Path, help="write valid snapshots to this directory and stop")
    parser.add_argument("--out", type=Path, help="directory for findings")
    parser.add_argument(
        "--blind",
        type=int,
        metavar="RUNS",
        help="no libFuzzer: run the inputs of the given directories, then RUNS structure-aware mutations of them "
        "(for the sanitizer build, whose preloaded runtime takes the coverage hooks from libFuzzer)",
    )
    parser.add_argument("--seed", type=int, default=1, help="random seed of --blind")
    args, rest = parser.parse_known_args()
    if args.make_seeds:
        args.make_seeds.mkdir(parents=True, exist_ok=True)
        for name, data in seed_snapshots().items():
            (args.make_seeds / f"{name}.snap").write_bytes(data)
        return
    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        OUT = args.out
    if args.blind is not None:
        blind([Path(r) for r in rest], args.blind, args.seed)
        return
    atheris.Setup([sys.argv[0], *rest], test_one_input, custom_mutator=mutate)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
