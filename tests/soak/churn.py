"""
Registry churn: writers register, replace and append tables while queries look them up.

Three writer threads change the registry, pausing a few milliseconds between writes:
- `replacer` replaces an array-stored table and a table that alternates between
  array and hash storage, and now and then offers a replacement that cannot be
  built (duplicate keys), which must change nothing;
- `appender` appends a new duration to a hash-stored table, replaces it with a
  fresh generation every so often, and offers appends that repeat a key, which
  must change nothing;
- `registrar` registers new tables, checks each right after registration, and
  tries names already taken, which must be refused.

Reader threads run eager queries and streaming queries (`collect(engine=
"streaming")`) over fresh key frames with scalar and list keys, nulls and keys
outside the tables. Each value must belong to a version that the registry may
have shown during the query (see `versions`). An eager query calls each lookup
once on the whole column, so its result must come from one version whole.
Streaming calls the lookup once per morsel, each with its own snapshot, so
there every row must belong to some visible version.
"""

from __future__ import annotations

import random
import threading
import time
import traceback
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
import polars as pl
import pyarrow as pa

import quorvane as qv
from versions import GENERATION, BySex, History, Select, Ultimate, Window, generations_seen, rows_matching_some, whole_matches_one

ULTIMATE = "soak_ultimate"
SELECT = "soak_select"
BY_SEX = "soak_by_sex"
FRESH = "soak_fresh_{}"
FRESH_ROWS = 20
MAX_FRESH = 20_000  # beyond this the registrar only tries taken names
MAX_APPENDS = 30  # durations stay below 1000, the key code's room
BAD_GENERATION = 999  # values of writes that must be refused; seeing one is a fault
# Query sizes and their odds: one morsel, a few morsels, many morsels.
ROWS = (2_000, 50_000, 250_000)
ROWS_ODDS = (0.45, 0.4, 0.15)
MAX_LIST = 12
# Registrations hold the interpreter lock while they build; pausing up to 20 ms
# between writes leaves the query threads their share and still lands many
# writes inside every query.
WRITER_PAUSE = 0.02


@dataclass
class Report:
    """Counts of one run; `faults` holds the first descriptions of what went wrong."""

    counts: Counter = field(default_factory=Counter)
    faults: list[str] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def add(self, what: str, n: int = 1) -> None:
        with self.lock:
            self.counts[what] += n

    def fault(self, kind: str, text: str) -> None:
        with self.lock:
            self.counts[kind] += 1
            if len(self.faults) < 20:
                self.faults.append(f"{kind}: {text}")


class Churn:
    def __init__(self, seconds: float, seed: int, readers: int) -> None:
        self.seconds = seconds
        self.seed = seed
        self.n_readers = readers
        self.report = Report()
        self.stop = threading.Event()
        self.ultimate = History()
        self.select = History()
        self.by_sex = History()
        self.fresh_done = 0  # soak_fresh_0 .. fresh_done - 1 are registered

    # --- writers -----------------------------------------------------------------

    def _publish(self, history: History, version: object, write: Callable[[], None], what: str) -> None:
        history.begin(version)
        write()
        history.end()
        self.report.add(what)

    def _refused(self, write: Callable[[], None], expect: str, what: str) -> None:
        """A write that must fail, with `expect` in its message (any case), and publish nothing."""
        try:
            write()
        except RuntimeError as e:
            if expect not in str(e).lower():
                self.report.fault("unexpected errors", f"{what}: {e}")
            self.report.add(what)
            return
        self.report.fault("mismatches", f"{what}: the registry accepted it")

    def _register_initial(self) -> None:
        for history, version, name, keys, storage in (
            (self.ultimate, Ultimate(0), ULTIMATE, ["age"], "array"),
            (self.select, Select(0), SELECT, ["age", "dur"], "hash"),
            (self.by_sex, BySex(0), BY_SEX, ["sex", "age"], BySex(0).storage),
        ):
            frame = pl.DataFrame(version.frame())
            self._publish(history, version, lambda: qv.tables.register(name, frame, keys, "q", storage=storage, replace=True), "registrations")

    def replacer(self) -> None:
        rng = random.Random(self.seed + 1)
        generation = 1
        while not self.stop.is_set():
            ultimate = Ultimate(generation)
            frame = pl.DataFrame(ultimate.frame())
            self._publish(self.ultimate, ultimate, lambda: qv.tables.register(ULTIMATE, frame, "age", "q", storage="array", replace=True), "replacements")
            by_sex = BySex(generation)
            frame = pl.DataFrame(by_sex.frame())
            self._publish(self.by_sex, by_sex, lambda: qv.tables.register(BY_SEX, frame, ["sex", "age"], "q", storage=by_sex.storage, replace=True), "replacements")
            if generation % 10 == 0:
                bad = pl.DataFrame(Ultimate(BAD_GENERATION).frame())
                bad = pl.concat([bad, bad.head(1)])
                self._refused(lambda: qv.tables.register(ULTIMATE, bad, "age", "q", storage="array", replace=True), "duplicate", "refused replacements")
            generation += 1
            time.sleep(rng.uniform(0, WRITER_PAUSE))

    def appender(self) -> None:
        rng = random.Random(self.seed + 2)
        limit = rng.randint(1, MAX_APPENDS)
        attempts = 0
        while not self.stop.is_set():
            current = self.select.versions[self.select.done]
            attempts += 1
            if current.appended >= limit:
                fresh = Select(current.generation + 1)
                frame = pl.DataFrame(fresh.frame())
                self._publish(self.select, fresh, lambda: qv.tables.register(SELECT, frame, ["age", "dur"], "q", storage="hash", replace=True), "replacements")
                limit = rng.randint(1, MAX_APPENDS)
            elif attempts % 5 == 0:
                # The next duration for every age, plus one key already present.
                bad_version = Select(BAD_GENERATION, current.appended + 1)
                bad = pl.DataFrame(bad_version.appended_rows())
                bad = pl.concat([bad, pl.DataFrame(Select(BAD_GENERATION).rows(range(1, 2))).head(1)])
                self._refused(lambda: qv.tables.append(SELECT, bad, ["age", "dur"], "q"), "duplicate", "refused appends")
            else:
                grown = Select(current.generation, current.appended + 1)
                frame = pl.DataFrame(grown.appended_rows())
                self._publish(self.select, grown, lambda: qv.tables.append(SELECT, frame, ["age", "dur"], "q"), "appends")
            time.sleep(rng.uniform(0, WRITER_PAUSE))

    def registrar(self) -> None:
        rng = random.Random(self.seed + 3)
        attempts = 0
        while not self.stop.is_set():
            attempts += 1
            i = self.fresh_done
            if (attempts % 4 == 0 or i >= MAX_FRESH) and i > 0:
                taken = FRESH.format(rng.randrange(i))
                frame = pl.DataFrame(fresh_frame(BAD_GENERATION))
                self._refused(lambda: qv.tables.register(taken, frame, "k", "v"), "already exists", "refused registrations")
            else:
                name = FRESH.format(i)
                qv.tables.register(name, pl.DataFrame(fresh_frame(i)), "k", "v")
                self.report.add("registrations")
                probe = pl.DataFrame({"k": list(range(-1, FRESH_ROWS + 1))})
                got = probe.select(qv.lookup(name, "k", on_missing="nan")).to_series().to_numpy()
                if not whole_matches_one(got, [fresh_expected(i, probe["k"].to_numpy().astype(float))]):
                    self.report.fault("mismatches", f"{name} right after registration: {got.tolist()}")
                self.fresh_done = i + 1
            time.sleep(rng.uniform(0, WRITER_PAUSE))

    # --- readers -----------------------------------------------------------------

    def windows_start(self) -> dict[str, int]:
        return {"u": self.ultimate.done, "s": self.select.done, "x": self.by_sex.done}

    def windows_end(self) -> dict[str, int]:
        return {"u": self.ultimate.pending, "s": self.select.pending, "x": self.by_sex.pending}

    def reader(self, index: int) -> None:
        rng = np.random.default_rng(self.seed + 100 + index)
        while not self.stop.is_set():
            streaming = bool(rng.random() < 0.5)
            rows = int(rng.choice(ROWS, p=ROWS_ODDS))
            keys = KeyFrame.draw(rng, rows)
            fresh = int(rng.integers(self.fresh_done)) if self.fresh_done else None
            exprs = [
                qv.lookup(ULTIMATE, "age", on_missing="nan").alias("u"),
                qv.lookup(SELECT, "age", "dur", on_missing="nan").alias("s"),
                qv.lookup(BY_SEX, "sex", "age", on_missing="nan").alias("x"),
                qv.lookup(ULTIMATE, "ages", on_missing="nan").alias("ul"),
                qv.lookup(SELECT, "ages", "dur", on_missing="nan").alias("sl"),
            ]
            if fresh is not None:
                exprs.append(qv.lookup(FRESH.format(fresh), "k", on_missing="nan").alias("f"))
            lo = self.windows_start()
            try:
                if streaming:
                    out = keys.frame.lazy().select(exprs).collect(engine="streaming")
                else:
                    out = keys.frame.select(exprs)
            except Exception as e:  # any failure of a lookup of a registered table is a fault
                self.report.fault("unexpected errors", f"query: {e!r}")
                continue
            hi = self.windows_end()
            windows = {c: Window(lo[c], hi[c]) for c in lo}
            self.report.add("streaming queries" if streaming else "eager queries")
            self.check(out, keys, windows, streaming, fresh)

    def check(self, out: pl.DataFrame, keys: KeyFrame, windows: dict[str, Window], streaming: bool, fresh: int | None) -> None:
        u = self.ultimate.candidates(windows["u"])
        s = self.select.candidates(windows["s"])
        x = self.by_sex.candidates(windows["x"])
        columns = {
            "u": (out["u"].to_numpy(), [v.expected(keys.age) for v in u]),
            "s": (out["s"].to_numpy(), [v.expected(keys.age, keys.dur) for v in s]),
            "x": (out["x"].to_numpy(), [v.expected(keys.sex_code, keys.age) for v in x]),
        }
        for name, flat_keys in (("ul", (keys.flat_ages,)), ("sl", (keys.flat_ages, keys.flat_durs))):
            values, lengths = flatten(out[name])
            if not np.array_equal(lengths, keys.list_lengths):
                self.report.fault("mismatches", f"{name}: list lengths differ from the key lists")
                continue
            versions = u if name == "ul" else s
            columns[name] = (values, [v.expected(*flat_keys) for v in versions])
        if fresh is not None:
            columns["f"] = (out["f"].to_numpy(), [fresh_expected(fresh, keys.k)])
        kind = "streaming" if streaming else "eager"
        if any(len(expected) > 1 for _, expected in columns.values()):
            self.report.add(f"{kind} queries overlapping a write")
        for name, (got, expected) in columns.items():
            self.report.add("values checked", got.size)
            if streaming:
                bad = ~rows_matching_some(got, expected)
                if bad.any():
                    row = int(np.argmax(bad))
                    self.report.fault("mismatches", f"{kind} {name}: {int(bad.sum())} rows from no visible version, first row {row}: {got[row]}")
            elif not whole_matches_one(got, expected):
                self.report.fault("mismatches", f"{kind} {name}: not the whole of one version ({len(expected)} candidates)")
            if generations_seen(got) > 1:
                self.report.add(f"{kind} results spanning two generations")

    # --- run -----------------------------------------------------------------------

    def run(self) -> Report:
        self._register_initial()
        workers = [threading.Thread(target=self._guard(f), name=f.__name__) for f in (self.replacer, self.appender, self.registrar)]
        workers += [threading.Thread(target=self._guard(self.reader, i), name=f"reader{i}") for i in range(self.n_readers)]
        for w in workers:
            w.start()
        self.stop.wait(self.seconds)
        self.stop.set()
        for w in workers:
            w.join()
        return self.report

    def _guard(self, target: Callable[..., None], *args: object) -> Callable[[], None]:
        """Any exception a thread did not expect counts as a fault and stops the run."""

        def run() -> None:
            try:
                target(*args)
            except BaseException:
                self.report.fault("unexpected errors", traceback.format_exc())
                self.stop.set()

        return run


def fresh_frame(i: int) -> dict[str, np.ndarray]:
    k = np.arange(FRESH_ROWS)
    return {"k": k, "v": i * GENERATION + k}


def fresh_expected(i: int, k: np.ndarray) -> np.ndarray:
    return np.where((k >= 0) & (k < FRESH_ROWS), i * GENERATION + k, np.nan)


def flatten(column: pl.Series) -> tuple[np.ndarray, np.ndarray]:
    """A List[Float64] column's values in row order and its row lengths (0 for a null row)."""
    arr = column.to_arrow()
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.combine_chunks()
    lengths = arr.value_lengths().fill_null(0).to_numpy(zero_copy_only=False)
    values = arr.flatten().to_numpy(zero_copy_only=False).astype(float)
    return values, lengths


@dataclass
class KeyFrame:
    """The keys of one query, as a frame and as floats (NaN for null) to check against."""

    frame: pl.DataFrame
    age: np.ndarray
    dur: np.ndarray
    sex_code: np.ndarray
    k: np.ndarray
    flat_ages: np.ndarray
    flat_durs: np.ndarray
    list_lengths: np.ndarray

    @staticmethod
    def draw(rng: np.random.Generator, rows: int) -> KeyFrame:
        def nullable(values: np.ndarray) -> tuple[pl.Series, np.ndarray]:
            null = rng.random(rows) < 0.02
            series = pl.select(pl.when(pl.lit(pl.Series(null))).then(None).otherwise(pl.lit(pl.Series(values)))).to_series()
            return series, np.where(null, np.nan, values.astype(float))

        age_series, age = nullable(rng.integers(-3, 126, rows))
        dur_series, dur = nullable(rng.integers(0, MAX_APPENDS + 13, rows))
        k_series, k = nullable(rng.integers(-2, FRESH_ROWS + 2, rows))
        # Code 2 is a sex no table holds; null gets the code -1.
        sex_series, sex_code = nullable(rng.integers(0, 3, rows))
        sex_code = np.nan_to_num(sex_code, nan=-1.0)
        start_series, start = nullable(rng.integers(-3, 126, rows))
        length = rng.integers(0, MAX_LIST + 1, rows)
        frame = pl.DataFrame({"age": age_series, "dur": dur_series, "k": k_series, "start": start_series, "len": length}).with_columns(
            sex=sex_series.replace_strict({0: "F", 1: "M", 2: "X"}, return_dtype=pl.String),
            ages=pl.int_ranges("start", pl.col("start") + pl.col("len")),
        )
        list_lengths = np.where(np.isnan(start), 0, length)
        row_of_element = np.repeat(np.arange(rows), list_lengths)
        offsets = np.concatenate(([0], np.cumsum(list_lengths)[:-1]))
        within = np.arange(row_of_element.size) - np.repeat(offsets, list_lengths)
        return KeyFrame(
            frame=frame,
            age=age,
            dur=dur,
            sex_code=sex_code,
            k=k,
            flat_ages=start[row_of_element] + within,
            flat_durs=dur[row_of_element],
            list_lengths=list_lengths,
        )


def run(seconds: float, seed: int, readers: int) -> bool:
    """Run the churn for `seconds`, print its figures; True when nothing went wrong."""
    print(f"registry churn: {seconds:.0f} s, {readers} reader threads, seed {seed}", flush=True)
    started = time.monotonic()
    report = Churn(seconds, seed, readers).run()
    elapsed = time.monotonic() - started
    c = report.counts
    queries = c["eager queries"] + c["streaming queries"]
    lines = [
        ("queries", f"{queries} ({c['eager queries']} eager, {c['streaming queries']} streaming)"),
        (
            "queries during which a table changed",
            f"{c['eager queries overlapping a write']} eager, {c['streaming queries overlapping a write']} streaming",
        ),
        ("looked-up values checked", f"{c['values checked']}"),
        ("registrations", f"{c['registrations']} (+{c['refused registrations']} refused as expected)"),
        ("replacements", f"{c['replacements']} (+{c['refused replacements']} refused as expected)"),
        ("appends", f"{c['appends']} (+{c['refused appends']} refused as expected)"),
        ("streaming results spanning two generations", f"{c['streaming results spanning two generations']}"),
        ("mismatches", f"{c['mismatches']}"),
        ("unexpected errors", f"{c['unexpected errors']}"),
    ]
    for label, value in lines:
        print(f"  {label:<44} {value}")
    print(f"  {'elapsed':<44} {elapsed:.1f} s")
    for fault in report.faults:
        print(f"  FAULT {fault}")
    # A run that did too little proves nothing.
    active = min(queries, c["registrations"], c["replacements"], c["appends"]) >= 10
    if not active:
        print("  FAULT too little activity to judge")
    ok = active and c["mismatches"] == 0 and c["unexpected errors"] == 0
    print(f"registry churn: {'ok' if ok else 'FAILED'}", flush=True)
    return ok
