"""
Soak runs: registry churn under concurrent queries, and memory over many calls.

    python tests/soak/soak.py [--seconds 60] [--calls 10000] [--only churn|memory]

Without --only, runs the memory part and then the churn, each in a process of
its own. Prints the figures of each part and exits non-zero when any part failed.
"""

from __future__ import annotations

import argparse
import logging
import os
import subprocess
import sys

# Set before Polars loads, so the script starts itself again with them:
# - small morsels make a streaming query take many registry snapshots, so that
#   replacements land in the middle of queries (the default is 100,000 rows);
# - Polars' allocator returns freed pages at once instead of after ten seconds,
#   so that resident size follows live memory and a leak does not drown in the
#   allocator's ebb and flow. Memory still in use is not affected.
ENVIRONMENT = {
    "POLARS_IDEAL_MORSEL_SIZE": "10000",
    "_RJEM_MALLOC_CONF": "dirty_decay_ms:0,muzzy_decay_ms:0",
}


class Tally(logging.Handler):
    """Counts the core's log records instead of printing them.

    Refused writes log errors on purpose; they still travel through the bridge
    to Python's `logging`, which is part of what the soak exercises.
    """

    def __init__(self) -> None:
        super().__init__()
        self.records = 0

    def emit(self, record: logging.LogRecord) -> None:
        self.records += 1


def quiet_core_logs() -> Tally:
    tally = Tally()
    for name in ("quorvane_core_lib", "quorvane_core_python"):
        logger = logging.getLogger(name)
        logger.addHandler(tally)
        logger.propagate = False
    return tally


def main() -> int:
    missing = {k: v for k, v in ENVIRONMENT.items() if k not in os.environ}
    if missing:
        os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, **missing})
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the registry churn (default 60)")
    parser.add_argument("--readers", type=int, default=2, help="query threads of the churn (default 2)")
    parser.add_argument("--calls", type=int, default=10_000, help="measured calls per function (default 10,000)")
    parser.add_argument("--warmup", type=int, default=1_000, help="calls per function before measuring (default 1,000)")
    parser.add_argument("--max-growth", type=float, default=1.0, help="allowed resident-memory growth in percent (default 1)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    parser.add_argument("--only", choices=("churn", "memory"), default=None)
    args = parser.parse_args()
    if args.only is None:
        return run_parts()

    import polars as pl

    import quorvane as qv

    print(f"quorvane {qv.__version__} from {os.path.dirname(qv.__file__)}, polars {pl.__version__}", flush=True)
    tally = quiet_core_logs()
    if args.only == "churn":
        import churn

        seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
        ok = churn.run(args.seconds, seed, args.readers)
    else:
        import memory

        ok = memory.run(args.calls, args.warmup, args.max_growth)
    print(f"log records from the core: {tally.records}", flush=True)
    return 0 if ok else 1


def run_parts() -> int:
    """Each part in a process of its own: the churn leaves thousands of tables and
    a larger heap behind, which would blunt the memory figures taken after it."""
    failed = []
    for part in ("memory", "churn"):
        done = subprocess.run([sys.executable, *sys.argv, "--only", part], check=False)
        if done.returncode:
            failed.append(part)
    print(f"soak: FAILED ({', '.join(failed)})" if failed else "soak: ok", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
