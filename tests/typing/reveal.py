"""The types mypy infers for public calls; tests/test_typing.py reads the ``reveal_type`` notes by line tag."""

from __future__ import annotations

from typing import reveal_type

import polars as pl

import quorvane as qv
from quorvane import _internal, projection, tables

registry = _internal.PyAssumptionTableRegistry()
curve = qv.Curve.linear([1.0, 2.0], [0.01, 0.02])
table = qv.Table.register("q", pl.DataFrame({"age": [30], "q": [0.001]}), "age", "q", replace=True)

reveal_type(qv.irr("cf"))  # irr
reveal_type(qv.Curve.log_linear([1.0, 2.0], [0.99, 0.97]))  # log_linear
reveal_type(curve.method)  # method
reveal_type(table)  # table
reveal_type(table.info())  # info
reveal_type(tables.names())  # names
reveal_type(projection.get())  # schedule
reveal_type(qv.run(lambda df: df, pl.DataFrame()))  # run
reveal_type(qv.run(lambda df: df, pl.DataFrame(), sink="out.parquet"))  # run_sink
reveal_type(qv.__version__)  # version
reveal_type(registry.list_tables())  # registry_list
reveal_type(registry.table_exists("q"))  # registry_exists
reveal_type(registry.memory_bytes())  # registry_memory
reveal_type(registry.get_table_storage_mode("q"))  # registry_storage
