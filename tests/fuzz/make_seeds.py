"""Write seed pickles for the fuzzer: many values under every protocol.

Usage: python make_seeds.py OUT_DIR
"""

from __future__ import annotations

import datetime
import pickle
import sys
from pathlib import Path


def seed_values() -> list[object]:
    shared = [1, "x"]
    cyclic_list: list[object] = []
    cyclic_list.append(cyclic_list)
    cyclic_dict: dict[str, object] = {}
    cyclic_dict["self"] = cyclic_dict
    deep: list[object] = []
    for _ in range(1100):
        deep = [deep]
    ints = [0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, -(2**31), 2**31, 2**63 - 1, -(2**63),
            2**63, 2**64 - 1, 2**64, -(2**63) - 1, 2**100, -(2**100)]
    floats = [0.0, -0.0, 1.5, 1e300, float("inf"), float("-inf"), float("nan")]
    texts = ["", "text", "é", "\u1234", "\U0001f600", "\\", "a\nb", "\\u0041", "\ud800"]
    program = {
        "ir": {"states": [{"name": "av"}], "points": ["bop", "eop"]},
        "track_increments": True,
        "ops": [
            {"op": "Add", "target_state": 0, "target_point": 1,
             "expr_arg": {"kind": "input", "idx": 0}, "label": "prem"},
            {"op": "DeductNAR", "target_state": 0, "target_point": 1,
             "coi_rate_arg": {"kind": "state", "state": 0, "point": 0},
             "death_benefit_arg": ["input", 1], "round_charge": 2},
            ["Floor", 0, 1, 0],
        ],
        "lapse_state_indices": [0],
        "contract_boundary_arg": None,
    }
    sample = {"name": "n", "flag": True, "small": -3, "big": 2**40, "count": 2**64 - 1,
              "rate": 2, "maybe": None, "values": [1.0, 2], "names": [["a", "b"], []],
              "policy": "fill", "inner": {"state": 1, "point": 2}, "index": 3}
    return [
        None, True, False, *ints, *floats, *texts,
        b"", b"\x00\xff", bytearray(b"ab"), (), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4),
        [], [1, [2, [3]]], {}, {"a": 1}, set(), {1, 2}, frozenset(), frozenset({1, (2, 3)}),
        {"guess": 0.1}, {"guess": None}, [0.2], {"table_name": "t", "on_missing": "fill", "fill_value": 1},
        sample, list(sample.values()), program, [{"kind": "input", "idx": 0}, ("state", 1, 2)],
        {"op": "Sub"}, [shared, shared, {"k": shared}], cyclic_list, cyclic_dict,
        {(1, "a"): frozenset({b"x"}), 1.5: None, None: [], 7: set()},
        datetime.date(2020, 1, 1), complex(1, 2), set, bytes, deep,
    ]


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sys.setrecursionlimit(10000)
    for i, value in enumerate(seed_values()):
        for proto in range(6):
            (out / f"{i:03d}-p{proto}.pkl").write_bytes(pickle.dumps(value, protocol=proto))


if __name__ == "__main__":
    main()
