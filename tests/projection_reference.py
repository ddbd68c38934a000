"""
A plain per-policy evaluator of a Projection's formulas, for the tests only.

Each policy is evaluated alone: a variable's value at period t is its formula
at t (lags and leads read other periods, computed on demand and kept), a
scalar is its formula over reductions summed in period order. It reads the
formula trees themselves, not the compiled program, and calls the C math
library for the functions the engine uses, so equal results mean the
compiler and the engine did what the formulas say.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import sys
from typing import Any

import polars as pl

import quorvane as qv
from quorvane.projection import Projection
from quorvane.projection.nodes import Node

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name, _arity in (("pow", 2), ("exp", 1), ("log", 1), ("sqrt", 1), ("floor", 1), ("round", 1)):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double] * _arity

NAN = float("nan")


def _pow10(d: int) -> float:
    r, a, b = 1.0, 10.0, abs(d)
    while True:
        if b & 1:
            r *= a
        b //= 2
        if b == 0:
            break
        a *= a
    return 1.0 / r if d < 0 else r


def _min(a: float, b: float) -> float:
    return a if a != a else (b if (b != b or b < a) else a)


def _max(a: float, b: float) -> float:
    return a if a != a else (b if (b != b or b > a) else a)


BINARY = {
    "add": lambda a, b: a + b,
    "sub": lambda a, b: a - b,
    "mul": lambda a, b: a * b,
    "div": lambda a, b: (
        (a / b) if b != 0 else (math.copysign(math.inf, a) * math.copysign(1.0, b) if a == a and a != 0 else NAN)
    ),
    "pow": lambda a, b: _libm.pow(a, b),
    "floordiv": lambda a, b: _libm.floor(BINARY["div"](a, b)),
    "mod": lambda a, b: a - b * _libm.floor(BINARY["div"](a, b)),
    "lt": lambda a, b: float(a < b),
    "le": lambda a, b: float(a <= b),
    "gt": lambda a, b: float(a > b),
    "ge": lambda a, b: float(a >= b),
    "eq": lambda a, b: float(a == b),
    "ne": lambda a, b: float(a != b),
    "and": lambda a, b: float(a != 0 and b != 0),
    "or": lambda a, b: float(a != 0 or b != 0),
    "min": _min,
    "max": _max,
}
UNARY = {
    "neg": lambda a: -a,
    "abs": abs,
    "exp": lambda a: _libm.exp(a),
    "log": lambda a: _libm.log(a),
    "sqrt": lambda a: _libm.sqrt(a),
    "floor": lambda a: _libm.floor(a),
    "not": lambda a: float(a == 0),
}


class LookupMissError(Exception):
    """A key combination without a value under the "raise" rule."""


class Reference:
    """Evaluates `proj` for every row of `df`; results like ``proj.expr(**outputs)`` gives, as Python lists."""

    def __init__(self, proj: Projection, df: pl.DataFrame) -> None:
        self.proj = proj
        cols = df.select([e.alias(f"c{i}") for i, e in enumerate(proj._cols)]) if proj._cols else None
        self.cols = [cols.get_column(f"c{i}").to_list() for i in range(len(proj._cols))] if cols is not None else []
        n = proj._n_periods
        self.periods = [n] * df.height if isinstance(n, int) else [int(v or 0) for v in df.select(n).to_series()]
        self.tables = []
        for t, policy in proj._tables:
            if isinstance(t, qv.SelectUltimateTable):
                # Read through the handle's own lookup, one key pair at a time.
                self.tables.append((t, policy, None))
                continue
            frame = t.to_polars()
            keys = list(t.keys)
            value = next(c for c in frame.columns if c not in keys)
            cells = {tuple(float(r[k]) for k in keys): r[value] for r in frame.iter_rows(named=True)}
            self.tables.append((t, policy, cells))
        self.su_cache: dict[tuple[int, tuple[float, ...]], float | None] = {}
        self.curve_cache: dict[tuple[int, str, float], float] = {}

    # --- one policy ---------------------------------------------------------------

    def row(self, r: int, outputs: dict[str, Any]) -> dict[str, Any]:
        # A lag reaches back through every earlier period: deep recursion, for
        # this call only (a raised limit left behind lets a deep C recursion
        # elsewhere, such as json's, overflow the stack).
        before = sys.getrecursionlimit()
        sys.setrecursionlimit(max(before, 100_000))
        try:
            return self._row(r, outputs)
        finally:
            sys.setrecursionlimit(before)

    def _row(self, r: int, outputs: dict[str, Any]) -> dict[str, Any]:
        self.r, self.n = r, self.periods[r]
        self.var_memo: dict[tuple[str, int], float] = {}
        self.node_memo: dict[tuple[int, int], float] = {}
        self.scalar_memo: dict[str, float] = {}
        result = {}
        for name, out in outputs.items():
            node = out if isinstance(out, Node) else qv.projection.nodes.as_node(out)
            if self._per_policy(node):
                v = self.value(node, -1)
                result[name] = None if (v != v and self._is_irr(node)) else v
            else:
                result[name] = [self.value(node, t) for t in range(self.n)]
        return result

    def rows(self, outputs: dict[str, Any]) -> list[dict[str, Any]]:
        return [self.row(r, outputs) for r in range(len(self.periods))]

    def _is_irr(self, node: Node) -> bool:
        if node.op == "ref" and node.param in self.proj._scalars:
            return self.proj._scalars[node.param].op == "irr"
        return node.op == "irr"

    def _per_policy(self, node: Node) -> bool:
        def period(n: Node) -> bool:
            if n.op in ("t", "by_period", "shift"):
                return True
            if n.op == "ref":
                return n.param in self.proj._vars
            if n.op in ("sum", "pv", "first", "last", "at", "irr"):
                return False
            return any(period(a) for a in n.args)

        def reduced(n: Node) -> bool:
            if n.op in ("sum", "pv", "first", "last", "at", "irr"):
                return True
            if n.op == "ref":
                return n.param in self.proj._scalars
            return any(reduced(a) for a in n.args)

        return not period(node) and reduced(node)

    def var(self, name: str, t: int) -> float:
        key = (name, t)
        if key not in self.var_memo:
            self.var_memo[key] = self.value(self.proj._vars[name], t)
        return self.var_memo[key]

    def scalar(self, name: str) -> float:
        if name not in self.scalar_memo:
            self.scalar_memo[name] = self.value(self.proj._scalars[name], -1)
        return self.scalar_memo[name]

    def series(self, node: Node) -> list[float]:
        return [self.value(node, t) for t in range(self.n)]

    def value(self, node: Node, t: int) -> float:
        key = (id(node), t)
        if key not in self.node_memo:
            self.node_memo[key] = self._value(node, t)
        return self.node_memo[key]

    def _value(self, node: Node, t: int) -> float:  # noqa: PLR0911, PLR0912 - one case per node kind
        op, args, p = node.op, node.args, node.param
        if op == "const":
            return p
        if op == "t":
            return float(t)
        if op == "col":
            v = self.cols[p][self.r]
            if isinstance(v, list):
                v = v[t]
            return NAN if v is None else float(v)
        if op == "by_period":
            return self.proj._by_period[p][t]
        if op == "ref":
            return self.var(p, t) if p in self.proj._vars else self.scalar(p)
        if op == "shift":
            k, fill = p
            at = t + k
            return fill if (at < 0 or at >= self.n) else self.value(args[0], at)
        if op in UNARY:
            return UNARY[op](self.value(args[0], t))
        if op in BINARY:
            return BINARY[op](self.value(args[0], t), self.value(args[1], t))
        if op == "where":
            return self.value(args[1], t) if self.value(args[0], t) != 0 else self.value(args[2], t)
        if op == "round":
            x, f = self.value(args[0], t), _pow10(p)
            y = x * f
            return _libm.round(y) / f if math.isfinite(y) else x
        if op == "lookup":
            return self._lookup(p[0], [self.value(a, t) for a in args], t)
        if op in ("discount", "rate"):
            return self._curve(p, op, self.value(args[0], t))
        if op == "sum":
            s = 0.0
            for x in self.series(args[0]):
                s += x
            return s
        if op == "pv":
            s = 0.0
            for x, d in zip(self.series(args[0]), self.series(args[1])):
                s += x * d
            return s
        if op == "first":
            return self.value(args[0], 0) if self.n > 0 else NAN
        if op == "last":
            return self.value(args[0], self.n - 1) if self.n > 0 else NAN
        if op == "at":
            return self.value(args[0], p) if p < self.n else NAN
        if op == "irr":
            flows = self.series(args[0])
            if len(args) == 2:
                flows = [self.value(args[1], -1), *flows]
            rate = pl.select(qv.irr(pl.lit(pl.Series([flows], dtype=pl.List(pl.Float64))))).item()
            return NAN if rate is None else rate
        msg = f"unknown node {op}"
        raise AssertionError(msg)

    def _lookup(self, index: int, keys: list[float], t: int) -> float:
        table, (on_missing, fill_value), values = self.tables[index]
        if values is None:
            key = (index, tuple(keys))
            if key not in self.su_cache:
                expr = table.lookup(pl.lit(keys[0]), pl.lit(keys[1]), on_missing="nan")
                self.su_cache[key] = pl.select(expr).item()
            v = self.su_cache[key]
        else:
            v = values.get(tuple(keys))
        if v is not None and v == v:
            return float(v)
        if on_missing in ("nan", "null"):
            return NAN
        if on_missing == "fill":
            return fill_value
        msg = f"row {self.r}, period {t}: keys {keys}"
        raise LookupMissError(msg)

    def _curve(self, index: int, kind: str, time: float) -> float:
        key = (index, kind, time)
        if key not in self.curve_cache:
            curve = self.proj._curves[index]
            expr = curve.discount(pl.lit(time)) if kind == "discount" else curve.rate(pl.lit(time))
            v = pl.select(expr).item()
            self.curve_cache[key] = NAN if v is None else v
        return self.curve_cache[key]
