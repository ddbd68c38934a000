"""Helpers shared by the vector-function tests."""

from __future__ import annotations

import ctypes
import math
from typing import Any

import pyarrow as pa
from test_plugin_frame import LIB, RELEASE_SCHEMA, ArrowSchema, last_error


def field_export(
    function: str, fields: list[pa.Field], kwargs: bytes | None = None, kwargs_len: int | None = None
) -> pa.Field | str:
    """Call `_polars_plugin_field_<function>` as the host does: the field, or the error text.

    `kwargs_len` overrides the length passed with the kwargs bytes.
    """
    inputs = (ArrowSchema * max(1, len(fields)))()
    for i, f in enumerate(fields):
        f._export_to_c(ctypes.addressof(inputs[i]))
    out = ArrowSchema()
    try:
        getattr(LIB, f"_polars_plugin_field_{function}")(
            inputs,
            ctypes.c_size_t(len(fields)),
            ctypes.byref(out),
            kwargs,
            ctypes.c_size_t(len(kwargs or b"") if kwargs_len is None else kwargs_len),
        )
        if not out.release:
            return last_error()
        return pa.Field._import_from_c(ctypes.addressof(out))
    finally:
        for i in range(len(fields)):
            if inputs[i].release:
                RELEASE_SCHEMA(inputs[i].release)(ctypes.byref(inputs[i]))


def nan_safe(value: Any) -> Any:
    """Nested lists with every NaN replaced by the text "nan", so that == compares them."""
    if isinstance(value, list):
        return [nan_safe(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value
