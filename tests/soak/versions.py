"""
Table versions for the registry churn soak, and the checks of looked-up values.

Every table the churn writes is a family of versions whose values encode the
version: a value is ``generation * 1e6 + key code``, so a looked-up value says
which generation it came from and which key it belongs to. Appended rows take
the generation of the table they extend, so an append changes which keys are
present, never the value of a key already there.

One writer thread owns each table's history. It calls `begin` before asking the
registry to publish a version and `end` once the registry has returned. A query
reads `done` when it starts and `pending` when it has finished: only the
versions between the two can have been visible to it. The versions before
`done` were replaced before the query began; the ones after `pending` had not
been asked for when it ended.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

GENERATION = 1_000_000.0


@dataclass(frozen=True)
class Window:
    """The versions a query may have seen: `lo` to `hi`, both included."""

    lo: int
    hi: int


@dataclass
class History:
    """The versions of one table, in publication order."""

    versions: list[object] = field(default_factory=list)
    pending: int = -1  # the newest version asked for
    done: int = -1  # the newest version the registry has published

    def begin(self, version: object) -> None:
        self.versions.append(version)
        self.pending = len(self.versions) - 1

    def end(self) -> None:
        self.done = self.pending

    def candidates(self, window: Window) -> list[object]:
        return self.versions[max(window.lo, 0) : window.hi + 1]


def rows_matching_some(got: np.ndarray, expected: list[np.ndarray]) -> np.ndarray:
    """Per row: does the value equal the value of at least one candidate version?"""
    ok = np.zeros(got.shape, dtype=bool)
    got_nan = np.isnan(got)
    for exp in expected:
        ok |= (got == exp) | (got_nan & np.isnan(exp))
    return ok


def whole_matches_one(got: np.ndarray, expected: list[np.ndarray]) -> bool:
    """Does the whole result equal the values of one single candidate version?"""
    got_nan = np.isnan(got)
    return any(bool(np.all((got == exp) | (got_nan & np.isnan(exp)))) for exp in expected)


def generations_seen(got: np.ndarray) -> int:
    """How many table generations the values of one result come from."""
    values = got[~np.isnan(got)]
    return int(np.unique(np.floor(values / GENERATION)).size)


def _present(mask: np.ndarray, values: np.ndarray) -> np.ndarray:
    return np.where(mask, values, np.nan)


@dataclass(frozen=True)
class Ultimate:
    """One key: age 0..119, value generation * 1e6 + age."""

    generation: int
    ages = 120

    def frame(self) -> dict[str, np.ndarray]:
        ages = np.arange(self.ages)
        return {"age": ages, "q": self.generation * GENERATION + ages}

    def expected(self, age: np.ndarray) -> np.ndarray:
        """`age` as float with NaN for null keys."""
        present = (age >= 0) & (age < self.ages)
        return _present(present, self.generation * GENERATION + age)


@dataclass(frozen=True)
class Select:
    """Keys (age 0..99, dur 1..10 + appended), value generation * 1e6 + age * 1000 + dur.

    Append number k (from 1) adds duration 10 + k for every age.
    """

    generation: int
    appended: int = 0
    ages = 100
    base_durations = 10

    def max_duration(self) -> int:
        return self.base_durations + self.appended

    def rows(self, durations: range) -> dict[str, np.ndarray]:
        ages = np.repeat(np.arange(self.ages), len(durations))
        durs = np.tile(np.asarray(durations), self.ages)
        return {"age": ages, "dur": durs, "q": self.generation * GENERATION + ages * 1000.0 + durs}

    def frame(self) -> dict[str, np.ndarray]:
        return self.rows(range(1, self.max_duration() + 1))

    def appended_rows(self) -> dict[str, np.ndarray]:
        """The rows that turn the version before into this one."""
        return self.rows(range(self.max_duration(), self.max_duration() + 1))

    def expected(self, age: np.ndarray, dur: np.ndarray) -> np.ndarray:
        present = (age >= 0) & (age < self.ages) & (dur >= 1) & (dur <= self.max_duration())
        return _present(present, self.generation * GENERATION + age * 1000.0 + dur)


SEXES = ("F", "M")


@dataclass(frozen=True)
class BySex:
    """Keys (sex F/M as text, age 0..119), value generation * 1e6 + sex code * 1000 + age.

    Odd generations are stored in a hash map, even ones in an array, so a
    replacement also changes the storage.
    """

    generation: int
    ages = 120

    @property
    def storage(self) -> str:
        return "hash" if self.generation % 2 else "array"

    def frame(self) -> dict[str, np.ndarray]:
        codes = np.repeat(np.arange(len(SEXES)), self.ages)
        ages = np.tile(np.arange(self.ages), len(SEXES))
        return {"sex": np.array(SEXES)[codes], "age": ages, "q": self.generation * GENERATION + codes * 1000.0 + ages}

    def expected(self, sex_code: np.ndarray, age: np.ndarray) -> np.ndarray:
        """`sex_code` is 0 or 1 for F or M, anything else for an absent or null sex."""
        present = ((sex_code == 0) | (sex_code == 1)) & (age >= 0) & (age < self.ages)
        return _present(present, self.generation * GENERATION + sex_code * 1000.0 + age)
