"""`quorvane.run`: a model over a block in batches, returned or written to Parquet, equal to one call."""

from __future__ import annotations

import polars as pl
import pytest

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
