"""Helpers shared by the roll-forward tests: raw programs and direct calls of the exports."""

from __future__ import annotations

import pickle
from typing import Any

import polars as pl
import pyarrow as pa
import vector_helpers
from vector_helpers import nan_safe  # noqa: F401 - shared with the roll-forward tests

from quorvane._plugin import call_plugin

LIST_F64 = pl.List(pl.Float64)
EM = "\u2014"  # the em dash of several messages


def inp(idx: int) -> dict[str, Any]:
    return {"kind": "input", "idx": idx}


def st(state: int, point: int) -> dict[str, Any]:
    return {"kind": "state", "state": state, "point": point}


def op(name: str, target: tuple[int, int] = (0, 1), **fields: Any) -> dict[str, Any]:
    return {"op": name, "target_state": target[0], "target_point": target[1], **fields}


def program(**overrides: Any) -> dict[str, Any]:
    """A one-state program (av; points bop, eop) with every required key; `overrides` replace keys."""
    kwargs: dict[str, Any] = {
        "ir": {"states": [{"name": "av"}], "points": ["bop", "eop"]},
        "captures": [["av", "eop"]],
        "track_increments": False,
        "lapse_when_all_non_positive": [],
        "contract_boundary": None,
        "n_states": 1,
        "n_points": 2,
        "n_periods": 1,
        "bop_idx": 0,
        "eop_idx": 1,
        "input_columns": [],
        "ops": [],
        "captures_resolved": [{"state": 0, "point": 1}],
    }
    kwargs.update(overrides)
    return kwargs


def rollforward(args: list[str | pl.Expr], kwargs: dict[str, Any]) -> pl.Expr:
    exprs = [pl.col(a) if isinstance(a, str) else a for a in args]
    return call_plugin("rollforward", exprs, kwargs).alias("rollforward")


def run(df: pl.DataFrame, args: list[str | pl.Expr], kwargs: dict[str, Any]) -> pl.DataFrame:
    """The Struct result unnested (eager)."""
    return df.select(rollforward(args, kwargs)).unnest("rollforward")


def field_export(kwargs: dict[str, Any] | bytes | None, kwargs_len: int | None = None) -> pa.Field | str:
    """Call `_polars_plugin_field_rollforward` with the pickled program: the field, or the error text."""
    blob = kwargs if kwargs is None or isinstance(kwargs, bytes) else pickle.dumps(kwargs, protocol=5)
    return vector_helpers.field_export("rollforward", [pa.field("init", pa.float64())], blob, kwargs_len)


