"""Helpers shared by the vector-function tests."""

from __future__ import annotations

import ctypes
import math
from typing import Any

import pyarrow as pa

from quorvane import _internal

_LIB = ctypes.CDLL(_internal.__file__)
_LIB._polars_plugin_get_last_error_message.restype = ctypes.c_char_p


class _ArrowSchema(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("metadata", ctypes.c_void_p),
        ("flags", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


_RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(_ArrowSchema))


def field_export(function: str, fields: list[pa.Field]) -> pa.Field | str:
    """Call `_polars_plugin_field_<function>` as the host does: the field, or the error text."""
    inputs = (_ArrowSchema * max(1, len(fields)))()
    for i, f in enumerate(fields):
        f._export_to_c(ctypes.addressof(inputs[i]))
    out = _ArrowSchema()
    try:
        getattr(_LIB, f"_polars_plugin_field_{function}")(
            inputs, ctypes.c_size_t(len(fields)), ctypes.byref(out), None, ctypes.c_size_t(0)
        )
        if not out.release:
            return _LIB._polars_plugin_get_last_error_message().decode()
        return pa.Field._import_from_c(ctypes.addressof(out))
    finally:
        for i in range(len(fields)):
            if inputs[i].release:
                _RELEASE_SCHEMA(inputs[i].release)(ctypes.byref(inputs[i]))


def nan_safe(value: Any) -> Any:
    """Nested lists with every NaN replaced by the text "nan", so that == compares them."""
    if isinstance(value, list):
        return [nan_safe(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value
