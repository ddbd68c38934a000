"""Calling a plugin export directly with pyarrow arrays, as the host would.

For inputs Polars itself never produces (a seconds-unit timestamp) and for
checks the host's own type rules would stop before the compute call.
"""

from __future__ import annotations

import ctypes
import pickle
from typing import Any

import pyarrow as pa

from quorvane._plugin import PLUGIN_PATH


class ArrowSchema(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("metadata", ctypes.c_char_p),
        ("flags", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


class ArrowArray(ctypes.Structure):
    _fields_ = [
        ("length", ctypes.c_int64),
        ("null_count", ctypes.c_int64),
        ("offset", ctypes.c_int64),
        ("n_buffers", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("buffers", ctypes.c_void_p),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


class ExportedSeries(ctypes.Structure):
    _fields_ = [
        ("schema", ctypes.POINTER(ArrowSchema)),
        ("arrays", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
        ("chunk_count", ctypes.c_uint64),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ExportedSeries))
_lib = ctypes.CDLL(str(PLUGIN_PATH))
_lib._polars_plugin_get_last_error_message.restype = ctypes.c_char_p


class PluginError(Exception):
    """The call left no result; the message is the thread's last-error text."""


def call_export(name: str, arrays: list[pa.Array], kwargs: dict[str, Any] | None = None) -> pa.Array:
    """Run `_polars_plugin_<name>` on one-chunk inputs and return its result."""
    keep: list[Any] = []
    records = (ExportedSeries * max(1, len(arrays)))()
    for i, arr in enumerate(arrays):
        schema, array = ArrowSchema(), ArrowArray()
        arr._export_to_c(ctypes.addressof(array), ctypes.addressof(schema))
        pointers = (ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(array))
        keep += [schema, array, pointers]
        # No release of its own: this side keeps the schema and frees it below.
        records[i] = ExportedSeries(ctypes.pointer(schema), pointers, 1, None, None)
    blob = pickle.dumps(kwargs or {}, protocol=5)
    out = ExportedSeries()
    getattr(_lib, f"_polars_plugin_{name}")(
        records, ctypes.c_size_t(len(arrays)), blob, ctypes.c_size_t(len(blob)), ctypes.byref(out)
    )
    for schema in keep[0::3]:
        pa.DataType._import_from_c(ctypes.addressof(schema))  # frees it
    if not out.private_data:
        raise PluginError(_lib._polars_plugin_get_last_error_message().decode())
    field = pa.Field._import_from_c(ctypes.addressof(out.schema.contents))
    chunks = [
        pa.Array._import_from_c(ctypes.addressof(out.arrays[i].contents), field.type)
        for i in range(out.chunk_count)
    ]
    _RELEASE(out.release)(ctypes.byref(out))
    return pa.concat_arrays(chunks) if len(chunks) != 1 else chunks[0]
