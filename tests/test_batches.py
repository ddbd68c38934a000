"""`quorvane.run`: a model over a block in batches, returned or written to Parquet, equal to one call."""

from __future__ import annotations

import threading

import polars as pl
import pytest
from tables_util import registry  # noqa: F401  (fixture)

import quorvane as qv


def _model(df: pl.DataFrame) -> pl.LazyFrame:
    # Built from columns, not literals: Polars 1.x cannot broadcast a literal into an empty frame's lists.
    term = pl.col("term").cast(pl.Float64)
    flows = pl.concat_list(term * 0.0 - 100.0, (term * 0.0 + 30.0).repeat_by(pl.col("term")))
    return df.lazy().with_columns(irr=qv.irr(flows), months=pl.int_ranges(0, pl.col("term") * 12))


@pytest.fixture
def block() -> pl.DataFrame:
    return pl.DataFrame({"policy_id": range(1_000), "term": [3, 5, 8, 13] * 250})


@pytest.mark.parametrize("batch_rows", [1, 7, 333, 1_000, 5_000])
def test_batches_equal_one_call(block: pl.DataFrame, batch_rows: int) -> None:
    expected = _model(block).collect()
    assert qv.run(_model, block, batch_rows=batch_rows, progress=False).equals(expected)
    assert qv.run(_model, block.lazy(), batch_rows=batch_rows, progress=False).equals(expected)


def test_parquet_source_and_sinks(block: pl.DataFrame, tmp_path, capsys) -> None:
    expected = _model(block).collect()
    for i in range(3):  # a glob over several files
        block.slice(i * 400, 400).write_parquet(tmp_path / f"in-{i}.parquet")
    one_file = qv.run(_model, tmp_path / "in-*.parquet", batch_rows=128, sink=tmp_path / "out.parquet")
    assert pl.read_parquet(one_file).equals(expected)
    assert "policies" in capsys.readouterr().err  # the progress bar counts policies
    parts = qv.run(_model, str(tmp_path / "in-*.parquet"), batch_rows=300, sink=tmp_path / "parts", progress=False)
    assert len(list(parts.glob("part-*.parquet"))) == 4
    assert pl.read_parquet(parts / "*.parquet").equals(expected)


def test_empty_block_keeps_the_model_columns() -> None:
    out = qv.run(
        _model,
        pl.DataFrame({"policy_id": [], "term": []}, schema={"policy_id": pl.Int64, "term": pl.Int64}),
        progress=False,
    )
    assert out.height == 0 and out.columns == ["policy_id", "term", "irr", "months"]


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda b, p: qv.run("model", b), TypeError, "`model` must be a callable"),
        (lambda b, p: qv.run(_model, b, batch_rows=0), ValueError, "`batch_rows` must be a positive integer"),
        (lambda b, p: qv.run(_model, [1, 2]), TypeError, "`source` must be a Polars DataFrame"),
        (lambda b, p: qv.run(_model, p / "none-*.parquet"), FileNotFoundError, "no Parquet file matches"),
        (lambda b, p: qv.run(lambda df: df.to_dict(), b, progress=False), TypeError, "must return a Polars DataFrame"),
        (lambda b, p: qv.run(_model, b, engine="dask"), ValueError, "'polars' or 'spark'"),
        (lambda b, p: qv.run(_model, b, engine="spark"), ValueError, "needs a session"),
        (lambda b, p: qv.run(_model, b, tables=42), TypeError, "`tables` takes table names, Table or"),
        (
            lambda b, p: qv.run(_model, b, tables=["no_such_table"]),
            KeyError,
            "no assumption table named 'no_such_table'",
        ),
        (lambda b, p: qv.run(_model, b, tables=[]), ValueError, "`tables` names no table"),
    ],
)
def test_bad_calls_say_what_to_do(block: pl.DataFrame, tmp_path, call, error, match) -> None:
    with pytest.raises(error, match=match):
        call(block, tmp_path)


def test_a_model_error_says_which_batch_it_came_from(block: pl.DataFrame) -> None:
    # Row 2 of the third batch (source row 2 * 40 + 2) has flows of unequal lengths.
    def model(df: pl.DataFrame) -> pl.DataFrame:
        broken = pl.when(pl.col("policy_id") == 82).then(pl.lit([1.0])).otherwise(pl.lit([1.0, 2.0]))
        return df.select(qv.accumulate(1.0, broken, pl.lit([0.0, 0.0])))

    with pytest.raises(pl.exceptions.ComputeError, match="row 2: ") as raised:
        qv.run(model, block, batch_rows=40, progress=False)
    assert raised.value.__notes__ == [
        "quorvane.run: raised in the batch of source rows 80 to 119 (row numbers in the message count from 80)"
    ]


def test_a_directory_sink_refuses_to_mix_with_old_results(block: pl.DataFrame, tmp_path) -> None:
    qv.run(_model, block, sink=tmp_path / "parts", progress=False)
    with pytest.raises(FileExistsError, match="already holds results"):
        qv.run(_model, block, sink=tmp_path / "parts", progress=False)


def _ids(df: pl.DataFrame) -> pl.DataFrame:
    return df.select("policy_id")


def _block(n: int) -> pl.DataFrame:
    return pl.DataFrame({"policy_id": range(n), "k": [i % 97 for i in range(n)]})


RATES = pl.DataFrame({"k": range(97), "rate": [i / 100 for i in range(97)]})


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(lambda: _block(5_000).lazy().unique(), id="unique"),
        pytest.param(lambda: RATES.lazy().join(_block(5_000).lazy(), on="k"), id="join"),
        pytest.param(lambda: _block(5_000).lazy().group_by("policy_id").agg(pl.col("k").first()), id="group_by"),
    ],
)
@pytest.mark.parametrize("batch_rows", [1_000, 1_300])
def test_a_source_without_a_fixed_order_gives_every_policy_once(source, batch_rows: int) -> None:
    sizes: list[int] = []

    def model(df: pl.DataFrame) -> pl.DataFrame:
        sizes.append(df.height)
        return _ids(df)

    out = qv.run(model, source(), batch_rows=batch_rows, progress=False)
    assert out.height == 5_000 and out["policy_id"].n_unique() == 5_000
    assert sizes == [batch_rows] * (5_000 // batch_rows) + [5_000 % batch_rows] * (5_000 % batch_rows > 0)


def test_the_source_query_runs_once() -> None:
    seen: list[int] = []

    def count(s: pl.Series) -> pl.Series:
        seen.append(s.len())
        return s

    source = _block(3_000).lazy().sort("k").with_columns(pl.col("policy_id").map_batches(count, return_dtype=pl.Int64))
    out = qv.run(_ids, source, batch_rows=500, progress=False)
    assert out.height == 3_000 and sum(seen) == 3_000


def test_a_failing_source_query_raises_rather_than_ending_early() -> None:
    def fail(s: pl.Series) -> pl.Series:
        msg = "the policy extract is corrupt"
        raise ValueError(msg)

    source = _block(3_000).lazy().with_columns(pl.col("k").map_batches(fail, return_dtype=pl.Int64))
    with pytest.raises(Exception, match="the policy extract is corrupt"):
        qv.run(_ids, source, batch_rows=500, progress=False)


def _failing_at_batch_3(df: pl.DataFrame) -> pl.DataFrame:
    if df["policy_id"].min() == 80:
        msg = "lapse rate table has no row for duration 41"
        raise ValueError(msg)
    return _model(df).collect()


def _listing(root) -> dict[str, bytes | None]:
    return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None for p in sorted(root.rglob("*"))}


@pytest.mark.parametrize("sink", ["res.parquet", "res.PARQUET", "parts"])
@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
def test_a_failed_run_leaves_the_earlier_result_and_nothing_else(
    block: pl.DataFrame, tmp_path, sink: str, lazy: bool
) -> None:
    source = block.lazy() if lazy else block
    earlier = block.head(10).with_columns(note=pl.lit("earlier run"))
    if sink.lower().endswith(".parquet"):
        earlier.write_parquet(tmp_path / sink)
    before = _listing(tmp_path)
    with pytest.raises(ValueError, match="lapse rate table has no row") as raised:
        qv.run(_failing_at_batch_3, source, batch_rows=40, sink=tmp_path / sink, progress=False)
    assert f"quorvane.run: nothing was written to {str(tmp_path / sink)!r}; what was there before is untouched" in (
        raised.value.__notes__
    )
    assert _listing(tmp_path) == before
    assert not any(t.name == "quorvane.run source" for t in threading.enumerate())
    # The rerun is not blocked by anything the failure left, and a .parquet sink of any case is one file.
    out = qv.run(_model, source, batch_rows=300, sink=tmp_path / sink, progress=False)
    assert out.is_file() == sink.lower().endswith(".parquet")
    assert pl.read_parquet(out / "*.parquet" if out.is_dir() else out).equals(_model(block).collect())
    assert sorted(p.name for p in tmp_path.iterdir()) == [sink]


def _changing(change: str):
    def model(df: pl.DataFrame) -> pl.DataFrame:
        out = df.with_columns(pv=pl.col("term") * 1.5)
        if df["policy_id"].min() < 80:
            return out
        return {
            "type": out.with_columns(pl.col("pv").cast(pl.Int64)),
            "dropped": out.drop("pv"),
            "added": out.with_columns(extra=pl.lit("x")),
            "order": out.select("pv", "policy_id", "term"),
        }[change]

    return model


@pytest.mark.parametrize(
    ("change", "match"),
    [
        ("type", "column `pv` is Int64 in the batch of source rows 80 to 119 but Float64 in the earlier batches"),
        (
            "dropped",
            "has no column `pv` in the batch of source rows 80 to 119, but has it \\(Float64\\) in the earlier",
        ),
        ("added", "has a new column `extra` \\(String\\) in the batch of source rows 80 to 119"),
        ("order", "come in the order \\['pv', 'policy_id', 'term'\\] in the batch of source rows 80 to 119"),
    ],
)
@pytest.mark.parametrize("sink", [None, "res.parquet", "parts"])
def test_a_model_whose_columns_change_fails_at_that_batch(block: pl.DataFrame, tmp_path, change, match, sink) -> None:
    with pytest.raises(pl.exceptions.SchemaError, match=match):
        qv.run(_changing(change), block, batch_rows=40, sink=sink and tmp_path / sink, progress=False)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("sink", "error", "match"),
    [
        ("missing/res.parquet", FileNotFoundError, "its directory .*missing' does not exist; create it first"),
        ("missing/parts", FileNotFoundError, "its directory .*missing' does not exist; create it first"),
        ("afile/res.parquet", NotADirectoryError, "afile' is a file, not a directory"),
        ("afile", NotADirectoryError, "afile' is a file; a sink without the .parquet suffix is a directory"),
        ("adir.parquet", IsADirectoryError, "adir.parquet' is a directory; a .parquet sink is one file"),
    ],
)
def test_a_sink_that_cannot_be_written_fails_before_the_first_batch(
    block: pl.DataFrame, tmp_path, sink, error, match
) -> None:
    (tmp_path / "afile").write_text("not a directory")
    (tmp_path / "adir.parquet").mkdir()
    before = _listing(tmp_path)
    calls: list[int] = []

    def model(df: pl.DataFrame) -> pl.DataFrame:
        calls.append(df.height)
        return df

    with pytest.raises(error, match=match):
        qv.run(model, block, sink=tmp_path / sink, progress=False)
    assert calls == [] and _listing(tmp_path) == before


@pytest.fixture
def rates(registry) -> dict[str, object]:  # noqa: F811
    """`run_rates` holds 0.02 now; the handle and the snapshot hold the 0.01 it held before."""
    qv.tables.register("run_rates", pl.DataFrame({"k": [1], "q": [0.01]}), "k", "q", replace=True)
    earlier = {"handle": qv.Table("run_rates"), "snapshot": qv.tables.snapshot(["run_rates"])}
    qv.tables.register("run_rates", pl.DataFrame({"k": [1], "q": [0.02]}), "k", "q", replace=True)
    qv.SelectUltimateTable.register(
        "run_su",
        pl.DataFrame({"issue_age": [40], "duration": [1], "rate": [0.5]}),
        pl.DataFrame({"age": [40, 41], "rate": [0.6, 0.7]}),
        select_period=1,
        replace=True,
    )
    return earlier


@pytest.mark.parametrize(
    ("tables", "rate"),
    [
        (lambda r: "run_rates", 0.02),
        (lambda r: ["run_rates", "run_su"], 0.02),
        (lambda r: qv.SelectUltimateTable("run_su"), 0.02),
        (lambda r: r["handle"], 0.01),
        (lambda r: [r["handle"], qv.SelectUltimateTable("run_su")], 0.01),
        (lambda r: r["snapshot"], 0.01),
    ],
    ids=["name", "names", "select-ultimate", "handle", "handles", "snapshot"],
)
def test_tables_take_the_same_forms_as_on_spark(rates, tables, rate: float) -> None:
    def model(df: pl.DataFrame) -> pl.DataFrame:
        return df.select(q=qv.lookup("run_rates", "k"), su=qv.SelectUltimateTable("run_su").lookup("age", "dur"))

    policies = pl.DataFrame({"k": [1, 1], "age": [40, 40], "dur": [1, 2]})
    out = qv.run(model, policies, tables=tables(rates), progress=False)
    assert out.to_dict(as_series=False) == {"q": [rate, rate], "su": [0.5, 0.7]}


@pytest.mark.parametrize("before", [[], ["README.txt"]], ids=["empty", "other-files"])
def test_a_directory_sink_may_exist_without_results(block: pl.DataFrame, tmp_path, before: list[str]) -> None:
    (tmp_path / "parts").mkdir()
    for name in before:
        (tmp_path / "parts" / name).write_text("kept")
    out = qv.run(_model, block, batch_rows=400, sink=tmp_path / "parts", progress=False)
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [*before, "part-00000.parquet", "part-00001.parquet", "part-00002.parquet"]
    )
    assert pl.read_parquet(out / "*.parquet").equals(_model(block).collect())
    assert [p.name for p in tmp_path.iterdir()] == ["parts"]
