"""Float64 keys against integer axes (what `list_clip` and float arithmetic give).

Whole-number Float64 keys take the direct path integer keys take; a key with
a fraction, NaN or an infinity lies on no axis. Both must read the cell numpy
indexing reads, for plain and List keys, every run length and chunking.
"""

from __future__ import annotations

import math

import polars as pl
import pytest
from tables_util import raw_lookup, registry  # noqa: F401  (fixture)
from test_tables_lookup import PROBES0, PROBES1, assert_same_floats, holed_cells, values

import quorvane as qv

NAN = float("nan")
INF = float("inf")
# Keys a float column may hold beside whole numbers: none lies on an axis,
# except -0.0 (which is 0).
ODD_FLOATS = [0.5, -0.5, 2.25, NAN, INF, -INF, -0.0, 1e300, -1e300, 2.0**63, -(2.0**63), 2.0**62 + 2.0**40]


def cell_key(x: float) -> int | None:
    return int(x) if math.isfinite(x) and x == math.trunc(x) else None


@pytest.mark.parametrize(
    "types",
    [(pl.Float64, pl.Int64), (pl.Int64, pl.Float64), (pl.Int32, pl.Float64), (pl.Float64, pl.Float64), (pl.Float64,)],
    ids=lambda t: "-".join(str(x) for x in t),
)
@pytest.mark.parametrize("storage", ["array", "hash"])
def test_float_keys_read_the_cells_numpy_reads(registry, select, types, storage):
    table, cells = holed_cells()
    keys = ["age", "duration"][: len(types)]
    if len(keys) == 1:
        table = table.filter(pl.col("duration") == 5).drop("duration")
        cells = {(a, 0): q for (a, d), q in cells.items() if d == 5}
    registry.register_table("t", table, keys, "q", storage)
    floats0 = [float(a) for a in PROBES0] + ODD_FLOATS
    floats1 = [float(d) for d in PROBES1] + ODD_FLOATS
    pairs = [(a, d) for a in floats0 for d in floats1]
    runs = [pairs[:n] for n in range(10)] + [pairs * 3, pairs[3:]]
    for rows in runs:
        probe = pl.DataFrame(
            {"age": [a for a, _ in rows], "duration": [d for _, d in rows]}, schema={"age": pl.Float64, "duration": pl.Float64}
        ).with_columns(pl.col("age").cast(types[0], strict=False), pl.col("duration").cast(types[-1], strict=False))
        if rows is runs[-1]:
            probe = pl.concat([probe.head(2), probe]).slice(2)
        got = values(select(probe, raw_lookup("t", *keys, on_missing="nan")))
        expected = []
        for a, d in probe.select("age", "duration").iter_rows():
            ka = cell_key(float(a)) if a is not None else None
            kd = (cell_key(float(d)) if d is not None else None) if len(keys) == 2 else 0
            expected.append(NAN if ka is None or kd is None else cells.get((ka, kd), NAN))
        assert_same_floats(got, expected)


def test_float_list_keys_read_the_cells_numpy_reads(registry, select):
    table, cells = holed_cells()
    registry.register_table("t", table, ["age", "duration"], "q", "array")
    items = [float(a) for a in PROBES0] + ODD_FLOATS
    ages = [items[i % 5 :][:n] for i, n in enumerate([*range(10), 30])] + [None]
    durations = [PROBES1[i % len(PROBES1)] for i in range(len(ages))]
    probe = pl.DataFrame({"ages": ages, "duration": durations}, schema={"ages": pl.List(pl.Float64), "duration": pl.Int64})
    probe = pl.concat([probe.head(3), probe], rechunk=False).slice(3)
    got = values(select(probe, raw_lookup("t", "ages", "duration", on_missing="nan")))
    for row, age_list, d in zip(got, ages, durations, strict=True):
        if age_list is None:
            assert row == []
            continue
        assert_same_floats(row, [NAN if cell_key(a) is None else cells.get((cell_key(a), d), NAN) for a in age_list])


def test_clipped_attained_ages_find_integer_keys(select):
    # The case that met the slow path: a policy year clipped into the table's
    # range by list_clip arrives as List[Float64].
    table = pl.DataFrame({"year": list(range(1, 6)), "rate": [0.1, 0.08, 0.06, 0.05, 0.04]})
    lapse = qv.Table.register("float_key_lapse", table, "year", "rate", replace=True)
    df = pl.DataFrame({"year": [[1, 2, 3, 7, 9], [4, 5, 6]]})
    got = select(df, lapse(qv.list_clip("year", 1, 5)).alias("rate"))
    assert got["rate"].to_list() == [[0.1, 0.08, 0.06, 0.04, 0.04], [0.05, 0.04, 0.04]]
    with pytest.raises(Exception, match="missing|not found|no value|absent"):
        select(pl.DataFrame({"year": [1.5]}), lapse("year"))
