"""Helpers shared by the tests: query engines, Polars versions and layout checks."""

from __future__ import annotations

import polars as pl
from polars.testing import assert_frame_equal

ENGINES = ["eager", "lazy", "streaming"]


def polars_before(version: str) -> bool:
    """Whether the installed Polars is older than `version` ("1.43")."""
    def parts(text: str) -> tuple[int, ...]:
        return tuple(int(p) for p in text.split(".")[:3] if p.isdigit())

    return parts(pl.__version__) < parts(version)


def run_query(df: pl.DataFrame, *exprs: pl.Expr, engine: str = "eager") -> pl.DataFrame:
    """Select `exprs` from `df` with the given engine."""
    if engine == "eager":
        return df.select(*exprs)
    if engine == "lazy":
        return df.lazy().select(*exprs).collect(engine="in-memory")
    if engine == "streaming":
        return df.lazy().select(*exprs).collect(engine="streaming")
    raise ValueError(engine)


def split_chunks(df: pl.DataFrame, n: int = 3) -> pl.DataFrame:
    """The same rows in `n` chunks (for multi-chunk checks)."""
    step = max(1, (df.height + n - 1) // n)
    parts = [df.slice(i, step) for i in range(0, df.height, step)] or [df]
    out = pl.concat(parts, rechunk=False)
    return out


def assert_same_across_layouts(df: pl.DataFrame, *exprs: pl.Expr) -> None:
    """One chunk, several chunks and a sliced frame give the same results."""
    expected = df.select(*exprs)
    assert_frame_equal(split_chunks(df).select(*exprs), expected)
    padded = pl.concat([df.head(2), df, df.head(3)], rechunk=True)
    assert_frame_equal(padded.slice(2, df.height).select(*exprs), expected)


def package_modules() -> list[str]:
    """Every module of the quorvane package, by dotted name (the `__main__` modules, which run the demo, left out)."""
    import pkgutil

    import quorvane

    walked = pkgutil.walk_packages(quorvane.__path__, "quorvane.")
    return ["quorvane"] + sorted(m.name for m in walked if not m.name.endswith(".__main__"))
