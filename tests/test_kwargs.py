"""Keyword-argument decoding: the pickle reader and the record decoder.

Decoding through a real export (`irr`, whose record has one optional float) is
checked with ctypes calls and Polars queries. The field kinds that no export
uses yet (unions, defaults, integer ranges, tag enums, JSON values) are checked
through a small native driver (tests/native/kwargs_driver.cpp) that decodes
stdin into sample records; CMake builds it (tests/native_build.py).
"""

from __future__ import annotations

import ctypes
import datetime
import json
import math
import pickle
import struct
import subprocess
from pathlib import Path
from typing import Any

import polars as pl
import pytest

from native_build import native_target
from plugin_ffi import ExportedSeries

from quorvane import _internal
from quorvane._plugin import call_plugin

ROOT = Path(__file__).resolve().parent.parent
PROTOCOLS = range(6)
KWARGS_PREFIX = "could not parse kwargs: '"
KWARGS_SUFFIX = "'\n\nCheck: registration of kwargs in the plugin."


# --- through the irr export ---------------------------------------------------------------


LIB = ctypes.CDLL(_internal.__file__)
LIB._polars_plugin_irr.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                   ctypes.c_void_p]
LIB._polars_plugin_irr.restype = None
LIB._polars_plugin_get_last_error_message.restype = ctypes.c_char_p

# The first row has two rates (10% and 20%): the guess decides which one is found.
FLOWS = pl.DataFrame({"cf": [[-100.0, 230.0, -132.0], [-100.0, 110.0]]})


def call_irr(kwargs: bytes) -> list[float] | str:
    """The plugin's result for FLOWS, or its last-error text when it fails."""
    inputs = ExportedSeries()
    FLOWS["cf"]._s._export(ctypes.addressof(inputs))
    out = ExportedSeries()
    LIB._polars_plugin_irr(ctypes.addressof(inputs), 1, kwargs, len(kwargs), ctypes.addressof(out))
    if out.private_data:
        return pl.Series._import(ctypes.addressof(out)).to_list()
    return LIB._polars_plugin_get_last_error_message().decode()


def irr_expr(kwargs: Any) -> pl.Expr:
    return call_plugin("irr", [pl.col("cf")], kwargs)


def kwargs_message(report: str) -> str:
    return KWARGS_PREFIX + report + KWARGS_SUFFIX


def test_guess_reaches_the_function() -> None:
    low, high = call_irr(pickle.dumps({"guess": 0.05})), call_irr(pickle.dumps({"guess": 0.25}))
    assert round(low[0], 6) == 0.1 and round(high[0], 6) == 0.2


@pytest.mark.parametrize("guess", [0.25, 0.05])
def test_every_protocol_decodes_like_the_query(guess: float) -> None:
    expected = FLOWS.select(irr_expr({"guess": guess}))["cf"].to_list()
    for protocol in PROTOCOLS:
        assert call_irr(pickle.dumps({"guess": guess}, protocol=protocol)) == expected, protocol


@pytest.mark.parametrize(
    ("kwargs", "same_as"),
    [
        ({"guess": 0}, {"guess": 0.0}),  # an int for a float
        ({"guess": None}, {"guess": 0.1}),  # None is absent: the default rate
        ({"other": 1}, {"guess": 0.1}),
        ({"guess": 0.25, "unknown": [1, {"x": None}], 3: b"x"}, {"guess": 0.25}),
    ],
)
def test_equivalent_kwargs_in_queries(select: Any, kwargs: dict[Any, Any], same_as: dict[str, Any]) -> None:
    assert select(FLOWS, irr_expr(kwargs)).equals(select(FLOWS, irr_expr(same_as)))


@pytest.mark.parametrize("form", [[0.25], (0.25,), [None]])
def test_sequence_form(form: Any) -> None:
    guess = form[0] if form[0] is not None else 0.1
    assert call_irr(pickle.dumps(form)) == call_irr(pickle.dumps({"guess": guess}))


@pytest.mark.parametrize(
    ("kwargs", "report"),
    [
        ({"guess": "x"}, 'decoding error: invalid type: string "x", expected f64'),
        ({"guess": [0.1]}, "decoding error: invalid type: list, expected f64"),
        ({"guess": 2**70}, "decoding error: invalid value: integer too large"),
    ],
)
def test_decoding_failures_in_queries(select: Any, kwargs: dict[str, Any], report: str) -> None:
    with pytest.raises(pl.exceptions.ComputeError) as failure:
        select(FLOWS, irr_expr(kwargs))
    assert kwargs_message(report) in str(failure.value)


@pytest.mark.parametrize(
    ("data", "report"),
    [
        (pickle.dumps([0.1, 0.2]), "decoding error: invalid length 2, expected struct IrrKwargs with 1 element"),
        (pickle.dumps(()), "decoding error: invalid length 0, expected struct IrrKwargs with 1 element"),
        (pickle.dumps(0.1), "decoding error: invalid type: floating point `0.1`, expected struct IrrKwargs"),
        *[
            (p + b"\x00", f"eval error at offset {len(p)}: trailing bytes found")
            for p in (pickle.dumps({"guess": 0.2}, protocol=protocol) for protocol in PROTOCOLS)
        ],
    ],
)
def test_decoding_failures_through_the_export(data: bytes, report: str) -> None:
    assert call_irr(data) == kwargs_message(report)


# --- the native driver ---------------------------------------------------------------


@pytest.fixture(scope="session")
def driver() -> Path:
    return native_target("kwargs_driver", "kwargs_driver")


def run_driver(driver: Path, mode: str, data: bytes) -> dict[str, Any]:
    proc = subprocess.run([str(driver), mode], input=data, capture_output=True, check=True)
    return json.loads(proc.stdout)


def decode(driver: Path, mode: str, value: Any, protocol: int = 5) -> Any:
    """The decoded value; fails the test when decoding fails."""
    result = run_driver(driver, mode, pickle.dumps(value, protocol=protocol))
    assert "value" in result, result
    return result["value"]


def decode_error(driver: Path, mode: str, data: bytes) -> str:
    """The report inside the kwargs message of a failing decode."""
    result = run_driver(driver, mode, data)
    assert "error" in result, result
    text = result["error"]
    assert text.startswith(KWARGS_PREFIX) and text.endswith(KWARGS_SUFFIX), text
    return text[len(KWARGS_PREFIX) : -len(KWARGS_SUFFIX)]


def body(value: Any) -> bytes:
    """Opcodes that push `value`, without PROTO and STOP (for hand-built pickles)."""
    return pickle.dumps(value, protocol=3)[2:-1]


def dict_with_pairs(*pairs: tuple[Any, Any]) -> bytes:
    """A pickled dict that may hold a key twice, which no real dict can."""
    items = b"".join(body(k) + body(v) for k, v in pairs)
    return b"\x80\x03}(" + items + b"u."


# --- reader: every value kind, every protocol --------------------------------------


def canonical(value: Any) -> Any:
    """The form in which the driver prints a value tree."""
    if value is None:
        return ["none", None]
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, int):
        if -(2**63) <= value < 2**64:
            return ["int", value]
        return ["bigint", value < 0]
    if isinstance(value, float):
        return ["float", struct.pack("<d", value).hex()]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, (bytes, bytearray)):
        return ["bytes", list(value)]
    if isinstance(value, dict):
        return ["dict", [[canonical(k), canonical(v)] for k, v in value.items()]]
    kind = {list: "list", tuple: "tuple", set: "set", frozenset: "frozenset"}[type(value)]
    return [kind, [canonical(v) for v in value]]


def floats_as_bits(tree: Any) -> Any:
    """Driver output with floats as bit patterns, comparable with `canonical`."""
    if isinstance(tree, list) and len(tree) == 2 and tree[0] == "float":
        return ["float", struct.pack("<d", float(tree[1])).hex()]
    if isinstance(tree, list):
        return [floats_as_bits(t) for t in tree]
    return tree


SHARED = [1, "shared"]
READER_VALUES = {
    "none": None,
    "bools": [True, False],
    "small ints": [0, 1, -1, 255, 256, 65535, 65536, -65536],
    "int32 edges": [2**31 - 1, -(2**31), 2**31, -(2**31) - 1],
    "int64 edges": [2**63 - 1, -(2**63), 2**63, 2**64 - 1],
    "beyond 64 bits": [2**64, -(2**63) - 1, 2**200, -(2**200)],
    "floats": [0.0, -0.0, 1.5, -2.25e-300, 1e300, float("inf"), float("-inf"), float("nan")],
    "texts": ["", "plain", "é", "\u20ac", "\U0001f600", "back\\slash", "line\nfeed", "\r\0\x1a", "\\u0041"],
    "bytes": [b"", b"abc", bytes(range(256)), bytearray(b"\x00\xff")],
    "tuples of each size": [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)],
    "nested containers": [[], {}, [[[]]], {"a": {"b": [1, (2, {"c": None})]}}],
    "sets": [set(), {1, 2, 3}, frozenset(), frozenset({"a", (1, 2)})],
    "non-text keys": {1: "a", 2.5: "b", None: "c", (1, "x"): "d", frozenset({1}): "e", b"k": "f"},
    "long list": list(range(2500)),
    "long dict": {f"k{i}": i for i in range(2500)},
    "long set": set(range(2500)),
    "shared references": [SHARED, SHARED, {"again": SHARED}],
    "kwargs dict": {"guess": 0.1, "basis": 1, "table_name": "mortality", "on_missing": None},
}


@pytest.mark.parametrize("value", READER_VALUES.values(), ids=READER_VALUES.keys())
def test_reader_reproduces_values_of_every_protocol(driver: Path, value: Any) -> None:
    expected = canonical(value)
    for protocol in PROTOCOLS:
        result = run_driver(driver, "tree", pickle.dumps(value, protocol=protocol))
        assert floats_as_bits(result.get("value")) == expected, (protocol, result)


def cyclic_list() -> list[Any]:
    a: list[Any] = []
    a.append(a)
    return a


def exploding_sharing() -> list[Any]:
    # 2**60 leaves once expanded, a few hundred bytes pickled.
    a: list[Any] = []
    for _ in range(60):
        a = [a, a]
    return a


def nested(depth: int) -> list[Any]:
    a: list[Any] = []
    for _ in range(depth):
        a = [a]
    return a


GUESS = pickle.dumps({"guess": 0.5}, protocol=5)
GUESS2 = pickle.dumps({"guess": 0.5}, protocol=2)

READER_FAILURES = [
    (b"", "eval error at offset 0: EOF while parsing"),
    (GUESS + b".", f"eval error at offset {len(GUESS)}: trailing bytes found"),
    (GUESS + b"\x00", f"eval error at offset {len(GUESS)}: trailing bytes found"),
    (GUESS2[:-1], f"eval error at offset {len(GUESS2) - 1}: EOF while parsing"),
    # The frame header promises one byte more than remains.
    (GUESS[:-1], "eval error at offset 11: EOF while parsing"),
    (b"\x80\x05.", "eval error at offset 3: pickle stack underflow"),
    (b"(K\x01e.", "eval error at offset 4: pickle stack underflow"),
    # Length prefixes far beyond the input are refused before anything is allocated.
    (b"X\xff\xff\xff\x7f", "eval error at offset 5: EOF while parsing"),
    (b"\x8d" + b"\xff" * 8, "eval error at offset 9: EOF while parsing"),
    (b"\x8b\xff\xff\xff\xff", "eval error at offset 5: negative length prefix"),
    (b"\x95\x00\x00\x00\x00\x00\x00\x01\x00N.", "eval error at offset 9: EOF while parsing"),
    (b"\x8c\x02\xff\xfe.", "eval error at offset 4: string is not UTF-8 encoded"),
    (pickle.dumps("\ud800", protocol=5), "string is not UTF-8 encoded"),
    (pickle.dumps("\ud800", protocol=0), "string is not UTF-8 encoded"),
    (b"K\x01K\x02a.", "eval error at offset 5: invalid stack top, expected list, got integer `1`"),
    (b"N(K\x01K\x02u.", "eval error at offset 7: invalid stack top, expected dict, got None"),
    (b"}]K\x01s.", "eval error at offset 5: dict key or set item not hashable"),
    (b"\x8f(]\x90.", "eval error at offset 4: dict key or set item not hashable"),
    (pickle.dumps(cyclic_list(), protocol=5), "recursive structure found"),
    (pickle.dumps(cyclic_list(), protocol=0), "recursive structure found"),
    (pickle.dumps(datetime.date(2020, 1, 1), protocol=5), "unsupported global: datetime.date"),
    (pickle.dumps(complex(1, 2), protocol=2), "unsupported global: __builtin__.complex"),
    (pickle.dumps(set, protocol=5), "unresolved global reference"),
    (b"cbuiltins\nset\nK\x01R.", "invalid stack top, expected tuple, got integer `1`"),
    (b"cbuiltins\nset\nK\x01\x85R.", "invalid value: set() arg"),
    (b"c_codecs\nencode\nX\x03\x00\x00\x00\xe2\x82\xac\x8c\x06latin1\x86R.", "invalid value: encode() arg"),
    (b"h\x05.", "eval error at offset 2: missing memo with id 5"),
    (b"Iabc\n.", "eval error at offset 5: literal is invalid: abc"),
    (b"F1.5x\n.", "eval error at offset 6: literal is invalid: 1.5x"),
    (b"V\\u12\n.", "eval error at offset 6: literal is invalid: \\u12"),
    (b"S'a'\n.", "eval error at offset 1: unsupported opcode 'S'"),
    (b"\x97", "eval error at offset 1: unsupported opcode '\\u{97}'"),
    (b"\xff", "eval error at offset 1: unsupported opcode '\u00ff'"),
    (b"\x80\x05\x00", "eval error at offset 3: unsupported opcode '\\0'"),
    (pickle.dumps(nested(256)), "invalid value: nesting deeper than 256 levels"),
    (pickle.dumps(exploding_sharing(), protocol=5), "invalid value: shared references expand to more than"),
]


@pytest.mark.parametrize(("data", "report"), READER_FAILURES)
def test_reader_failures(driver: Path, data: bytes, report: str) -> None:
    assert report in decode_error(driver, "lookup", data)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_trailing_byte_fails_under_every_protocol(driver: Path, protocol: int) -> None:
    data = pickle.dumps({"table_name": "t"}, protocol=protocol)
    assert decode_error(driver, "lookup", data + b"N") == f"eval error at offset {len(data)}: trailing bytes found"


def test_nesting_up_to_the_limit_is_read(driver: Path) -> None:
    # The reader accepts it; only the record mapping fails.
    report = decode_error(driver, "lookup", pickle.dumps(nested(255)))
    assert report == "decoding error: invalid type: list, expected a string"


def test_protocol_zero_and_two_forms_of_bytes_and_sets(driver: Path) -> None:
    # Protocols 0-2 write bytes through _codecs.encode / builtins.bytes, sets
    # and frozensets through their globals, bytearray through builtins.bytearray.
    value = [b"", b"\x00\x80\xff", bytearray(b"\xfe"), {1}, frozenset({2}), set()]
    for protocol in (0, 1, 2, 3):
        assert floats_as_bits(run_driver(driver, "tree", pickle.dumps(value, protocol))["value"]) == canonical(value)


# --- records ----------------------------------------------------------------------------

SAMPLE = {
    "name": "n", "flag": True, "small": -3, "big": 2**40, "count": 2**64 - 1, "rate": 2,
    "maybe": 4, "values": [1.0, 2], "names": [["a", "b"], []], "policy": "fill",
    "inner": {"state": 1, "point": 2}, "index": 3, "mode": "only",
}
SAMPLE_DECODED = {**SAMPLE, "rate": 2.0, "values": [1.0, 2.0]}
SAMPLE_DEFAULTS = {"flag": False, "count": 7, "maybe": None, "names": [], "policy": "nan",
                   "inner": None, "index": None, "mode": "only"}
REQUIRED = {"name": "n", "small": 1, "big": 2, "rate": 0.5, "values": []}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_dict_decodes_alike_under_every_protocol(driver: Path, protocol: int) -> None:
    assert decode(driver, "sample", SAMPLE, protocol) == SAMPLE_DECODED


def test_absent_fields_take_defaults_or_none(driver: Path) -> None:
    assert decode(driver, "sample", REQUIRED) == {**REQUIRED, **SAMPLE_DEFAULTS}


def test_none_is_the_absent_value_of_an_optional_field(driver: Path) -> None:
    decoded = decode(driver, "sample", {**REQUIRED, "maybe": None, "inner": None})
    assert decoded["maybe"] is None and decoded["inner"] is None


def test_unknown_and_non_text_keys_are_ignored(driver: Path) -> None:
    noisy = {**REQUIRED, "unknown": [1, {2: 3}], 7: "seven", None: 2**100, b"name": 1}
    assert decode(driver, "sample", noisy) == decode(driver, "sample", REQUIRED)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (0, 0.0),
        (-7, -7.0),
        (2**64 - 1, 1.8446744073709552e19),
        (True, None),
    ],
)
def test_float_field_accepts_any_number_but_not_a_bool(driver: Path, value: Any, expected: Any) -> None:
    data = pickle.dumps({**REQUIRED, "rate": value})
    if expected is None:
        assert decode_error(driver, "sample", data) == "decoding error: invalid type: boolean `true`, expected f64"
    else:
        assert decode(driver, "sample", {**REQUIRED, "rate": value})["rate"] == expected


@pytest.mark.parametrize(
    ("field", "value", "report"),
    [
        ("small", 2**31 - 1, None),
        ("small", -(2**31), None),
        ("small", 2**31, "invalid value: integer `2147483648`, expected i32"),
        ("small", -(2**31) - 1, "invalid value: integer `-2147483649`, expected i32"),
        ("big", -(2**63), None),
        ("big", 2**63, "invalid value: integer `9223372036854775808`, expected i64"),
        ("count", 2**64 - 1, None),
        ("count", -1, "invalid value: integer `-1`, expected u64"),
        ("count", 2**64, "invalid value: integer too large"),
        ("big", -(2**63) - 1, "invalid value: integer too large"),
        ("rate", 2**70, "invalid value: integer too large"),
        ("maybe", 2**31, "invalid value: integer `2147483648`, expected i32"),
        ("index", -5, "invalid value: integer `-5`, expected u64"),
    ],
)
def test_integer_ranges(driver: Path, field: str, value: int, report: str | None) -> None:
    data = pickle.dumps({**REQUIRED, field: value})
    if report is None:
        assert decode(driver, "sample", {**REQUIRED, field: value})[field] == value
    else:
        assert decode_error(driver, "sample", data) == f"decoding error: {report}"


@pytest.mark.parametrize(
    ("changes", "report"),
    [
        ({"small": "x"}, 'invalid type: string "x", expected i32'),
        ({"big": 1.5}, "invalid type: floating point `1.5`, expected i64"),
        ({"flag": 1}, "invalid type: integer `1`, expected a boolean"),
        ({"name": b"n"}, "invalid type: byte array, expected a string"),
        ({"name": None}, "invalid type: None, expected a string"),
        ({"values": {"a": 1}}, "invalid type: dict, expected a sequence"),
        ({"values": [1, "x"]}, 'invalid type: string "x", expected f64'),
        ({"names": [["a", 1]]}, "invalid type: integer `1`, expected a string"),
        ({"inner": 5}, "invalid type: integer `5`, expected struct Inner"),
        ({"inner": [1]}, "invalid length 1, expected struct Inner with 2 elements"),
        ({"inner": {"state": 1}}, "missing field `point`"),
    ],
)
def test_wrong_values_name_what_was_found_and_expected(driver: Path, changes: dict[str, Any], report: str) -> None:
    data = pickle.dumps({**REQUIRED, **changes})
    assert decode_error(driver, "sample", data) == f"decoding error: {report}"


@pytest.mark.parametrize("missing", ["name", "small", "values"])
def test_missing_required_field(driver: Path, missing: str) -> None:
    data = pickle.dumps({k: v for k, v in REQUIRED.items() if k != missing})
    assert decode_error(driver, "sample", data) == f"decoding error: missing field `{missing}`"


def test_first_missing_field_in_declaration_order_is_named(driver: Path) -> None:
    assert decode_error(driver, "sample", pickle.dumps({"rate": 1.0})) == "decoding error: missing field `name`"


def test_duplicate_key(driver: Path) -> None:
    data = dict_with_pairs(("table_name", "a"), ("fill_value", 1.0), ("table_name", "b"))
    assert decode_error(driver, "lookup", data) == "decoding error: duplicate field `table_name`"


def test_duplicate_unknown_key_is_ignored(driver: Path) -> None:
    data = dict_with_pairs(("table_name", "a"), ("x", 1), ("x", 2))
    assert run_driver(driver, "lookup", data)["value"]["table_name"] == "a"


@pytest.mark.parametrize("container", [list, tuple])
def test_sequence_form_fills_fields_in_order(driver: Path, container: type) -> None:
    # name, flag, small, big, count, rate, maybe, values, then defaults for
    # names and policy; inner is optional without a default, so it must be given.
    items = ["n", True, 1, 2, 3, 4.5, None, [1.0], [["x"]], "raise", (5, 6)]
    assert decode(driver, "sample", container(items)) == {
        "name": "n", "flag": True, "small": 1, "big": 2, "count": 3, "rate": 4.5, "maybe": None,
        "values": [1.0], "names": [["x"]], "policy": "raise", "inner": {"state": 5, "point": 6},
        "index": None, "mode": "only",
    }


@pytest.mark.parametrize(
    ("items", "report"),
    [
        (["n", True, 1, 2, 3, 4.5, None], "invalid length 7, expected struct Sample with 13 elements"),
        (["n", True, 1, 2, 3, 4.5, None, [], [], "nan"], "invalid length 10, expected struct Sample with 13 elements"),
        (["n", True, 1, 2, 3, 4.5, None, [], [], "nan", None, None, "only", "extra"],
         "invalid length 14, expected struct Sample with 13 elements"),
        ([], "invalid length 0, expected struct Sample with 13 elements"),
    ],
)
def test_sequence_form_of_the_wrong_length(driver: Path, items: list[Any], report: str) -> None:
    assert decode_error(driver, "sample", pickle.dumps(items)) == f"decoding error: {report}"


@pytest.mark.parametrize("value", [None, 5, "text", 1.5, b"x"])
def test_record_from_a_value_that_is_no_dict_or_sequence(driver: Path, value: Any) -> None:
    report = decode_error(driver, "lookup", pickle.dumps(value))
    assert report.startswith("decoding error: invalid type: ")
    assert report.endswith(", expected struct AssumptionLookupKwargs")


# --- internally tagged unions ------------------------------------------------------------

INPUT_0 = {"kind": "input", "idx": 0}
STATE_1_2 = {"kind": "state", "state": 1, "point": 2}


@pytest.mark.parametrize(
    ("op", "decoded"),
    [
        ({"op": "Add", "target_state": 0, "target_point": 1, "expr_arg": INPUT_0},
         {"op": "Add", "target_state": 0, "target_point": 1, "expr_arg": INPUT_0, "label": None}),
        ({"op": "Subtract", "target_state": 2, "target_point": 0, "expr_arg": STATE_1_2, "label": "fee"},
         {"op": "Subtract", "target_state": 2, "target_point": 0, "expr_arg": STATE_1_2, "label": "fee"}),
        # Tag and fields in sequence form, operands too.
        (["Add", 0, 1, ["state", 1, 2], "x"],
         {"op": "Add", "target_state": 0, "target_point": 1, "expr_arg": STATE_1_2, "label": "x"}),
        # Unknown members (a label on Floor) are ignored; any number is a float.
        ({"op": "Floor", "target_state": 0, "target_point": 1, "value": 0, "label": "ignored"},
         {"op": "Floor", "target_state": 0, "target_point": 1, "value": 0.0}),
        ({"op": "DeductNAR", "target_state": 0, "target_point": 1, "coi_rate_arg": INPUT_0,
          "death_benefit_arg": STATE_1_2, "credited_rate_arg": None},
         {"op": "DeductNAR", "target_state": 0, "target_point": 1, "coi_rate_arg": INPUT_0,
          "death_benefit_arg": STATE_1_2, "nar_at_end_of_period": False, "credited_rate_arg": None,
          "round_charge": None, "label": None}),
    ],
)
def test_union_variants_decode(driver: Path, op: Any, decoded: dict[str, Any]) -> None:
    assert decode(driver, "op", op) == decoded


DEDUCT = {"op": "DeductNAR", "target_state": 0, "target_point": 1, "coi_rate_arg": INPUT_0,
          "death_benefit_arg": INPUT_0}


@pytest.mark.parametrize(
    ("op", "report"),
    [
        ({"target_state": 0}, "missing field `op`"),
        ([], "missing field `op`"),
        ({"op": "Sub"}, "unknown variant `Sub`, expected one of `Add`, `Subtract`, `DeductNAR`, `Floor`"),
        ({"op": 3}, "invalid type: integer `3`, expected variant identifier"),
        ({"op": 2**80}, "invalid value: integer too large"),
        (7, "invalid type: integer `7`, expected internally tagged enum OpV2"),
        ({k: v for k, v in DEDUCT.items() if k != "death_benefit_arg"}, "missing field `death_benefit_arg`"),
        ({**DEDUCT, "round_charge": 2**31}, "invalid value: integer `2147483648`, expected i32"),
        ({**DEDUCT, "target_state": -1}, "invalid value: integer `-1`, expected u64"),
        ({**DEDUCT, "coi_rate_arg": {"kind": "column"}},
         "unknown variant `column`, expected `input` or `state`"),
        ({**DEDUCT, "coi_rate_arg": {"idx": 1}}, "missing field `kind`"),
        ({**DEDUCT, "coi_rate_arg": ["input"]}, "invalid length 0, expected struct variant ArgRef::Input with 1 element"),
        ({**DEDUCT, "coi_rate_arg": "input"}, 'invalid type: string "input", expected internally tagged enum ArgRef'),
        (["Floor", 0, 1], "invalid length 2, expected struct variant OpV2::Floor with 3 elements"),
        (["Floor", 0, 1, 2.0, "extra"], "invalid length 4, expected struct variant OpV2::Floor with 3 elements"),
        # The defaulted flag may be left off, the optional operand after it may not.
        (["DeductNAR", 0, 1, INPUT_0, INPUT_0], "invalid length 4, expected struct variant OpV2::DeductNAR with 8 elements"),
    ],
)
def test_union_failures(driver: Path, op: Any, report: str) -> None:
    assert decode_error(driver, "op", pickle.dumps(op)) == f"decoding error: {report}"


def test_repeated_tag_is_a_duplicate_field(driver: Path) -> None:
    data = dict_with_pairs(("op", "Floor"), ("target_state", 0), ("target_point", 0), ("value", 1.0), ("op", "Add"))
    assert decode_error(driver, "op", data) == "decoding error: duplicate field `op`"


# --- JSON values and a program-shaped record ------------------------------------------

IR = {
    "states": [{"name": "av", "extra": [1, 2.5, None, True]}],
    "points": ["bop", "eop"],
    "meta": {"big": 2**64 - 1, "neg": -(2**63), "nested": {"deep": [[[]]]}, "text": "é\n\""},
}


def program(**changes: Any) -> dict[str, Any]:
    return {"ir": IR, "track_increments": False, "ops": [], **changes}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_json_member_keeps_its_tree(driver: Path, protocol: int) -> None:
    decoded = decode(driver, "program", program(), protocol)
    assert decoded == {**program(), "lapse_state_indices": [], "contract_boundary_arg": None,
                       "require_uniform": False}
    assert list(decoded["ir"]) == ["states", "points", "meta"]  # member order kept


def test_json_arrays_from_tuples_and_sets_and_special_floats(driver: Path) -> None:
    decoded = decode(driver, "program", program(ir={"t": (1, 2), "s": {3}, "f": [float("nan"), float("inf"), -0.0]}))
    ir = decoded["ir"]
    assert ir["t"] == [1, 2] and ir["s"] == [3]
    assert math.isnan(ir["f"][0]) and ir["f"][1] == math.inf and math.copysign(1, ir["f"][2]) == -1


@pytest.mark.parametrize(
    ("ir", "report"),
    [
        ({1: "a"}, "invalid type: integer `1`, expected a string"),
        ({"a": b"x"}, "invalid type: byte array, expected any valid JSON value"),
        ({"a": [2**64]}, "invalid value: integer too large"),
    ],
)
def test_json_member_failures(driver: Path, ir: Any, report: str) -> None:
    assert decode_error(driver, "program", pickle.dumps(program(ir=ir))) == f"decoding error: {report}"


def test_program_in_sequence_form_may_leave_off_defaulted_tail(driver: Path) -> None:
    ops = [["Floor", 0, 1, 0.0]]
    assert decode(driver, "program", [{"x": 1}, True, ops]) == {
        "ir": {"x": 1}, "track_increments": True,
        "ops": [{"op": "Floor", "target_state": 0, "target_point": 1, "value": 0.0}],
        "lapse_state_indices": [], "contract_boundary_arg": None, "require_uniform": False,
    }
    report = decode_error(driver, "program", pickle.dumps([{"x": 1}, True]))
    assert report == "decoding error: invalid length 2, expected struct Program with 6 elements"


def test_shared_operands_decode_once_per_reference(driver: Path) -> None:
    op = {"op": "Add", "target_state": 0, "target_point": 1, "expr_arg": INPUT_0}
    decoded = decode(driver, "program", program(ops=[op] * 50))
    assert len(decoded["ops"]) == 50 and all(o["expr_arg"] == INPUT_0 for o in decoded["ops"])


# --- fuzz regressions ------------------------------------------------------------------

REGRESSIONS = sorted((ROOT / "tests/fuzz/regressions").glob("*.pkl"))


@pytest.mark.parametrize("path", REGRESSIONS, ids=[p.name for p in REGRESSIONS])
@pytest.mark.parametrize("mode", ["tree", "program", "op", "sample"])
def test_fuzz_regressions_end_in_a_value_or_a_message(driver: Path, path: Path, mode: str) -> None:
    result = run_driver(driver, mode, path.read_bytes())
    assert "value" in result or result["error"]


@pytest.mark.parametrize("path", REGRESSIONS, ids=[p.name for p in REGRESSIONS])
def test_fuzz_regressions_fail_the_call_with_a_message(path: Path) -> None:
    result = call_irr(path.read_bytes())
    assert isinstance(result, list) or result.startswith(KWARGS_PREFIX), result
