"""
The projection compiler: formulas of a `Projection` into the program the core runs.

Steps, each with its own errors (raised when the expression is built):

1. Names: every ``proj[name]`` must name a variable or scalar (the closest
   defined name is suggested). Shifts and reductions of formulas that are not
   a variable get a variable of their own; reductions used by variables get a
   scalar of their own.
2. Circles: variables referring to each other at the same period form no
   circle; a group referring to each other in a circle does so through lags
   only (a forward recursion) or leads only (a backward one); scalars and
   variables depend on each other without a circle.
3. Stages, in dependency order: passes over the periods (forward or
   backward), computing a group of variables period by period, and scalar
   stages, computing per-policy values once.
4. Code: per stage a list of register instructions over lanes of policies.

The program is a dict the core decodes; the operation codes are shared with
core/src/projection/program.h.

Examples
--------
>>> from quorvane.projection import Projection
>>> from quorvane.projection.compiler import compile_program
>>> proj = Projection(n_periods=3)
>>> _ = proj.var("reserve", proj["reserve"].lead() * 0.9 + 1)
>>> _ = proj.scalar("bel", proj.first(proj["reserve"]))
>>> [kind for kind, _ in compile_program(proj, {"bel": proj["bel"]})["stages"]]  # backward pass, then scalars
[1, 2]
"""

from __future__ import annotations

import difflib
from typing import TYPE_CHECKING, Any

from quorvane.projection.nodes import BINARY, REDUCTIONS, UNARY, Node

if TYPE_CHECKING:
    from quorvane.projection.model import Projection

__all__ = ["compile_program"]

# Operation codes (see core/src/projection/program.h).
OP_CONST, OP_T, OP_INPUT, OP_BY_PERIOD, OP_VAR, OP_SCALAR, OP_STORE_VAR, OP_STORE_SCALAR = range(8)
OP_WHERE, OP_ROUND = 40, 41
OP_LOOKUP, OP_DISCOUNT, OP_RATE = 50, 51, 52
OP_REDUCE = {"sum": 60, "pv": 61, "first": 62, "last": 63, "at": 64, "irr": 65}
OP_IRR_FROM = 66
STAGE_FORWARD, STAGE_BACKWARD, STAGE_SCALARS = 0, 1, 2


class _Units:
    """The variables and scalars of one compile, with hidden ones added as needed."""

    def __init__(self, proj: Projection) -> None:
        self.raw_vars = dict(proj._vars)
        self.raw_scalars = dict(proj._scalars)
        self.vars: dict[str, Node] = {}  # normalized formulas
        self.scalars: dict[str, Node] = {}
        self.order: dict[str, int] = {}  # definition order of every unit
        self._memo: dict[tuple[int, str], Node] = {}
        self._hidden = 0
        self._keep: list[Node] = []  # keeps memo keys (ids) alive

    def hidden(self, prefix: str) -> str:
        self._hidden += 1
        return f"{prefix}#{self._hidden}"

    def resolve(self, name: str) -> str:
        if name in self.raw_vars:
            return "var"
        if name in self.raw_scalars:
            return "scalar"
        defined = [*self.raw_vars, *self.raw_scalars]
        close = difflib.get_close_matches(name, defined, n=1)
        hint = f"; did you mean {close[0]!r}?" if close else (f"; defined: {defined}" if defined else "")
        msg = f"the projection refers to {name!r}, which is neither a variable nor a scalar of it{hint}"
        raise ValueError(msg)

    def period_dependent(self, n: Node, seen: dict[int, bool] | None = None) -> bool:
        """Whether a raw formula varies by period (outside reductions)."""
        seen = {} if seen is None else seen
        key = id(n)
        if key in seen:
            return seen[key]
        if n.op in ("t", "by_period", "shift"):
            result = True
        elif n.op == "ref":
            result = self.resolve(n.param) == "var"
        elif n.op in REDUCTIONS:
            result = False
        else:
            result = any(self.period_dependent(a, seen) for a in n.args)
        seen[key] = result
        return result

    def per_policy_only(self, n: Node) -> bool:
        """Whether a raw formula holds a reduction or scalar (and so is a per-policy value)."""
        if n.op in REDUCTIONS:
            return True
        if n.op == "ref":
            return self.resolve(n.param) == "scalar"
        return any(self.per_policy_only(a) for a in n.args)

    def add_var(self, name: str, raw: Node) -> None:
        self.order.setdefault(name, len(self.order))
        self.vars[name] = self.norm(raw, "var")

    def add_scalar(self, name: str, raw: Node, *, label: str) -> None:
        self.order.setdefault(name, len(self.order))
        if self.period_dependent(raw):
            msg = (
                f"{label} varies by period: a per-policy value reads variables, `t` and `by_period` "
                "only through a reduction (proj.sum, proj.pv, proj.first, proj.last, proj.at, proj.irr)"
            )
            raise ValueError(msg)
        self.scalars[name] = self.norm(raw, "scalar")

    def var_of(self, raw: Node) -> str:
        """The variable holding a raw formula: itself when it names one, else a hidden one."""
        if raw.op == "ref" and self.resolve(raw.param) == "var":
            return str(raw.param)
        key = (id(raw), "hidden-var")
        if key not in self._memo:
            name = self.hidden("v")
            self._memo[key] = Node("var", param=name)
            self._keep.append(raw)
            self.add_var(name, raw)
        return str(self._memo[key].param)

    def _hidden_scalar(self, red: Node) -> Node:
        """A reduction used by a variable: a scalar of its own."""
        name = self.hidden("s")
        self.order.setdefault(name, len(self.order))
        self.scalars[name] = red
        return Node("scalar", param=name)

    def norm(self, n: Node, ctx: str) -> Node:
        key = (id(n), ctx)
        if key in self._memo:
            return self._memo[key]
        self._keep.append(n)
        op = n.op
        if op == "ref":
            kind = self.resolve(n.param)
            out = Node(kind, param=n.param)
        elif op == "shift":
            k, fill = n.param
            out = Node("vshift", param=(self.var_of(n.args[0]), k, fill))
        elif op == "irr" and len(n.args) == 2:
            # The flow before period 0 is a per-policy value, computed in the scalar stage.
            if self.period_dependent(n.args[1]):
                msg = (
                    "the `initial` flow of proj.irr varies by period: it is one value per policy (a number, a "
                    "column, a scalar, or a formula of reductions such as -proj.first(x))"
                )
                raise ValueError(msg)
            red = Node("reduce", (self.norm(n.args[1], "scalar"),), (op, (self.var_of(n.args[0]),), None))
            out = red if ctx == "scalar" else self._hidden_scalar(red)
        elif op in REDUCTIONS:
            args = tuple(self.var_of(a) for a in n.args)
            red = Node("reduce", param=(op, args, n.param))
            out = red if ctx == "scalar" else self._hidden_scalar(red)
        else:
            out = Node(op, tuple(self.norm(a, ctx) for a in n.args), n.param)
        self._memo[key] = out
        return out


def _deps(n: Node, out_vars: dict[str, set[int]], out_scalars: set[str], seen: set[int]) -> None:
    """Variables (with the shifts they are read at) and scalars a normalized formula uses."""
    if id(n) in seen:
        return
    seen.add(id(n))
    if n.op == "var":
        out_vars.setdefault(n.param, set()).add(0)
    elif n.op == "vshift":
        name, k, _ = n.param
        out_vars.setdefault(name, set()).add(k)
    elif n.op == "scalar":
        out_scalars.add(n.param)
    elif n.op == "reduce":
        for name in n.param[1]:
            out_vars.setdefault(name, set()).add(0)
    for a in n.args:
        _deps(a, out_vars, out_scalars, seen)


def _shown(name: str) -> str:
    return f"a formula used by the projection ({name})" if "#" in name else repr(name)


def _same_period_circle(edges: dict[str, dict[str, set[int]]], names: list[str]) -> list[str] | None:
    """A circle of variables reading each other at the same period, as a path, or None."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(v: str) -> list[str] | None:
        state[v] = 1
        stack.append(v)
        for w, shifts in edges[v].items():
            if 0 not in shifts or w not in edges:
                continue
            if state.get(w) == 1:
                return [*stack[stack.index(w) :], w]
            if w not in state:
                found = visit(w)
                if found:
                    return found
        stack.pop()
        state[v] = 2
        return None

    for v in names:
        if v not in state:
            found = visit(v)
            if found:
                return found
    return None


def _components(edges: dict[str, dict[str, set[int]]], names: list[str]) -> list[list[str]]:
    """Strongly connected groups of variables (Tarjan), each listed in definition order."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    groups: list[list[str]] = []
    counter = [0]

    def visit(v: str) -> None:
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges[v]:
            if w not in edges:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            groups.append(sorted(group, key=names.index))

    for v in names:
        if v not in index:
            visit(v)
    return groups


def _analyse(units: _Units) -> list[tuple[str, list[str]]]:
    """Check for circles and order the work into stages: ("forward"/"backward", variables) or ("scalars", names)."""
    var_names = sorted(units.vars, key=units.order.__getitem__)
    var_edges: dict[str, dict[str, set[int]]] = {}
    var_scalar: dict[str, set[str]] = {}
    for v in var_names:
        dv: dict[str, set[int]] = {}
        ds: set[str] = set()
        _deps(units.vars[v], dv, ds, set())
        var_edges[v] = dv
        var_scalar[v] = ds
    scalar_names = sorted(units.scalars, key=units.order.__getitem__)
    scalar_vars: dict[str, set[str]] = {}
    scalar_scalars: dict[str, set[str]] = {}
    for s in scalar_names:
        dv, ds = {}, set()
        _deps(units.scalars[s], dv, ds, set())
        scalar_vars[s] = set(dv)
        scalar_scalars[s] = ds

    circle = _same_period_circle(var_edges, var_names)
    if circle:
        path = " -> ".join(_shown(v) for v in circle)
        msg = (
            f"circle at the same period: {path}; a variable may use itself or the others of a circle only "
            "through .lag() (a forward recursion) or .lead() (a backward one)"
        )
        raise ValueError(msg)

    groups = _components(var_edges, var_names)
    group_of = {v: i for i, g in enumerate(groups) for v in g}
    direction: list[str | None] = []
    for g in groups:
        signs = {
            (k > 0) - (k < 0) for v in g for w, ks in var_edges[v].items() if group_of.get(w) == group_of[v] for k in ks
        }
        signs.discard(0)
        if signs == {-1, 1}:
            names = ", ".join(_shown(v) for v in g)
            msg = (
                f"lag-and-lead circle: {names} refer to each other through both .lag() and .lead(); a recursion "
                "runs either forward in time (lags only) or backward (leads only): split it into two variables"
            )
            raise ValueError(msg)
        direction.append(None if not signs else ("forward" if -1 in signs else "backward"))

    # The unit graph: groups of variables ("g<i>") and scalars ("s:<name>").
    def gid(v: str) -> str:
        return f"g{group_of[v]}"

    deps: dict[str, set[str]] = {}
    for i, g in enumerate(groups):
        d: set[str] = set()
        for v in g:
            d |= {gid(w) for w in var_edges[v] if w in group_of and group_of[w] != i}
            d |= {f"s:{s}" for s in var_scalar[v]}
        deps[f"g{i}"] = d
    for s in scalar_names:
        deps[f"s:{s}"] = {gid(v) for v in scalar_vars[s]} | {f"s:{x}" for x in scalar_scalars[s]}

    def rank(u: str) -> int:
        return min(units.order[v] for v in groups[int(u[1:])]) if u.startswith("g") else units.order[u[2:]]

    ordered: list[str] = []
    done: set[str] = set()
    pending = sorted(deps, key=rank)
    while pending:
        ready = next((u for u in pending if deps[u] <= done), None)
        if ready is None:
            raise ValueError(_unit_circle_message(pending, deps, groups))
        ordered.append(ready)
        done.add(ready)
        pending.remove(ready)

    # Stages: consecutive groups of variables share a pass when their directions agree.
    stages: list[list[Any]] = []  # [kind, members, direction]
    in_pass: set[str] = set()
    for u in ordered:
        if u.startswith("s:"):
            if stages and stages[-1][0] == "scalars":
                stages[-1][1].append(u[2:])
            else:
                stages.append(["scalars", [u[2:]], None])
            continue
        g = groups[int(u[1:])]
        own = {direction[int(u[1:])]} - {None}
        need = set(own)
        for v in g:
            for w, ks in var_edges[v].items():
                if w in in_pass:
                    need |= {"forward" if k < 0 else "backward" for k in ks if k != 0}
        if not stages or stages[-1][0] != "pass" or len(need | ({stages[-1][2]} - {None})) > 1:
            stages.append(["pass", [], None])
            in_pass = set()
            need = own
        if need:
            stages[-1][2] = next(iter(need))
        stages[-1][1].extend(_same_period_order(g, var_edges))
        in_pass |= set(g)
    return [(kind if kind == "scalars" else (d or "forward"), members) for kind, members, d in stages]


def _same_period_order(group: list[str], edges: dict[str, dict[str, set[int]]]) -> list[str]:
    """A group's variables, each after those it reads at the same period."""
    members = set(group)
    out: list[str] = []
    placed: set[str] = set()
    while len(out) < len(group):
        for v in group:
            if v in placed:
                continue
            if all(w in placed or w == v or 0 not in ks for w, ks in edges[v].items() if w in members):
                out.append(v)
                placed.add(v)
                break
    return out


def _unit_circle_message(pending: list[str], deps: dict[str, set[str]], groups: list[list[str]]) -> str:
    def label(u: str) -> str:
        if u.startswith("s:"):
            return f"scalar {_shown(u[2:])}"
        return "variable " + ", ".join(_shown(v) for v in groups[int(u[1:])])

    # Walk from any pending unit along dependencies still pending until one repeats.
    path = [pending[0]]
    while True:
        nxt = next(d for d in sorted(deps[path[-1]]) if d in pending)
        if nxt in path:
            cycle = path[path.index(nxt) :] + [nxt]
            break
        path.append(nxt)
    text = " -> ".join(label(u) for u in cycle)
    return (
        f"circle through per-policy values: {text} (each uses the next); a scalar needs every period of "
        "the variables it reduces before any variable can use it"
    )


class _Emitter:
    """Register code of one stage: every node evaluated once per period into a slot."""

    def __init__(self, program: _Program) -> None:
        self.program = program
        self.code: list[list[Any]] = []
        self.memo: dict[Any, int] = {}

    def slot(self) -> int:
        self.program.n_slots += 1
        return self.program.n_slots - 1

    @staticmethod
    def key(op: int, args: list[int], k: int, x: float) -> tuple[Any, ...]:
        # By the bits of x: 0.0 and -0.0 are different constants.
        return (op, tuple(args), k, float(x).hex())

    def emit(self, op: int, args: list[int], k: int = 0, x: float = 0.0) -> int:
        key = self.key(op, args, k, x)
        if key in self.memo:
            return self.memo[key]
        dst = self.slot()
        self.code.append([op, dst, args, k, x])
        self.memo[key] = dst
        return dst

    def node(self, n: Node) -> int:
        key = ("node", id(n))
        if key in self.memo:
            return self.memo[key]
        slot = self._node(n)
        self.memo[key] = slot
        return slot

    def _node(self, n: Node) -> int:
        p, op = self.program, n.op
        if op == "const":
            return self.emit(OP_CONST, [], 0, n.param)
        if op == "t":
            return self.emit(OP_T, [])
        if op == "col":
            return self.emit(OP_INPUT, [n.param])
        if op == "by_period":
            return self.emit(OP_BY_PERIOD, [n.param])
        if op == "var":
            return self.emit(OP_VAR, [p.var_index[n.param]], 0, 0.0)
        if op == "vshift":
            name, k, fill = n.param
            return self.emit(OP_VAR, [p.var_index[name]], k, fill)
        if op == "scalar":
            return self.emit(OP_SCALAR, [p.scalar_index[n.param]])
        if op == "reduce":
            kind, names, k = n.param
            variables = [p.var_index[v] for v in names]
            if n.args:  # an IRR with the flow before period 0
                return self.emit(OP_IRR_FROM, [*variables, self.node(n.args[0])])
            return self.emit(OP_REDUCE[kind], variables, int(k or 0))
        args = [self.node(a) for a in n.args]
        if op in UNARY:
            return self.emit(UNARY[op], args)
        if op in BINARY:
            return self.emit(BINARY[op], args)
        if op == "where":
            return self.emit(OP_WHERE, args)
        if op == "round":
            return self.emit(OP_ROUND, args, int(n.param))
        if op == "lookup":
            return self.emit(OP_LOOKUP, [n.param[0], *args])
        if op in ("discount", "rate"):
            return self.emit(OP_DISCOUNT if op == "discount" else OP_RATE, [n.param, *args])
        msg = f"internal: unknown node {op!r}"
        raise AssertionError(msg)


class _Program:
    def __init__(self) -> None:
        self.n_slots = 0
        self.var_index: dict[str, int] = {}
        self.scalar_index: dict[str, int] = {}


def _table_entry(table: Any, policy: tuple[str, float | None]) -> dict[str, Any]:
    """A table for the core: its pinned version(s) and the missing-key rule."""
    from quorvane.tables import SelectUltimateTable

    on_missing, fill_value = policy
    if isinstance(table, SelectUltimateTable):
        (select, select_version), (ultimate, ultimate_version) = table._part_versions()  # noqa: SLF001
        return {
            "name": select,
            "version": select_version,
            "on_missing": on_missing,
            "fill_value": fill_value,
            "n_keys": 2,
            "select_ultimate": True,
            "label": table.name,
            "ultimate_name": ultimate,
            "ultimate_version": ultimate_version,
            "age_offset": table.age_offset,
        }
    return {
        "name": table.name,
        "version": table._version,  # noqa: SLF001 - the handle's pinned version
        "on_missing": on_missing,
        "fill_value": fill_value,
        "n_keys": len(table.keys),
    }


def _keep_needed(units: _Units, roots: list[tuple[str, str]]) -> None:
    """Drop the variables and scalars no result needs, directly or through others."""
    seen: set[tuple[str, str]] = set()
    todo = list(roots)
    while todo:
        kind, name = todo.pop()
        if (kind, name) in seen:
            continue
        seen.add((kind, name))
        dv: dict[str, set[int]] = {}
        ds: set[str] = set()
        _deps(units.vars[name] if kind == "var" else units.scalars[name], dv, ds, set())
        todo.extend(("var", v) for v in dv)
        todo.extend(("scalar", x) for x in ds)
    units.vars = {v: f for v, f in units.vars.items() if ("var", v) in seen}
    units.scalars = {x: f for x, f in units.scalars.items() if ("scalar", x) in seen}


def compile_program(proj: Projection, outputs: dict[str, Node]) -> dict[str, Any]:
    """
    The program (a dict for the core) computing `outputs` from the projection's formulas.

    `Projection.expr` and `Projection.totals` call it; it is public for
    inspecting what a model compiles to.

    Parameters
    ----------
    proj
        The projection whose variables and scalars the outputs use.
    outputs
        Field name to node: the results the program returns, in this order.

    Returns
    -------
    dict
        The program: slot and unit counts, the variable and input names, the
        shared vectors, tables and curves, the stages (kind, instructions) in
        dependency order and the outputs.

    Raises
    ------
    ValueError
        If a formula names neither a variable nor a scalar, units refer to
        each other in a circle (at the same period, or through both lags and
        leads), a scalar (or the `initial` flow of an IRR) varies by period.

    Examples
    --------
    >>> from quorvane.projection import Projection
    >>> from quorvane.projection.compiler import compile_program
    >>> proj = Projection(n_periods=3)
    >>> _ = proj.var("x", proj.t * 2)
    >>> program = compile_program(proj, {"x": proj["x"]})
    >>> program["var_names"], program["outputs"], len(program["stages"])
    (['x'], [['x', 0, 0, False]], 1)
    """
    units = _Units(proj)
    for name, formula in units.raw_vars.items():
        units.add_var(name, formula)
    for name, formula in units.raw_scalars.items():
        units.add_scalar(name, formula, label=f"scalar {name!r}")
    wanted: list[tuple[str, str, str, bool]] = []  # (field, "var"/"scalar", unit, null for NaN)
    for field, raw in outputs.items():
        if raw.op == "ref":
            wanted.append((field, units.resolve(raw.param), raw.param, False))
        elif units.period_dependent(raw) or not units.per_policy_only(raw):
            wanted.append((field, "var", units.var_of(raw), False))
        else:
            name = units.hidden("out")
            units.add_scalar(name, raw, label=f"result {field!r}")
            wanted.append((field, "scalar", name, raw.op == "irr"))
    # A scalar that is an IRR shows its failures as null, as quorvane.irr does.
    irr_scalars = {s for s, f in units.raw_scalars.items() if f.op == "irr"}
    wanted = [(f, k, u, null or (k == "scalar" and u in irr_scalars)) for f, k, u, null in wanted]

    # Every circle is an error, whether or not the results need it; the work
    # is then only what the results need.
    _analyse(units)
    _keep_needed(units, [(kind, unit) for _, kind, unit, _ in wanted])
    stages = _analyse(units)
    program = _Program()
    for kind, members in stages:
        index = program.var_index if kind != "scalars" else program.scalar_index
        for m in members:
            index[m] = len(index)
    code_stages = []
    for kind, members in stages:
        emitter = _Emitter(program)
        for m in members:
            if kind == "scalars":
                slot = emitter.node(units.scalars[m])
                emitter.code.append([OP_STORE_SCALAR, program.scalar_index[m], [slot], 0, 0.0])
            else:
                slot = emitter.node(units.vars[m])
                emitter.code.append([OP_STORE_VAR, program.var_index[m], [slot], 0, 0.0])
                # Later reads of the variable at this period read what was stored.
                emitter.memo[emitter.key(OP_VAR, [program.var_index[m]], 0, 0.0)] = slot
        stage_kind = {"forward": STAGE_FORWARD, "backward": STAGE_BACKWARD, "scalars": STAGE_SCALARS}[kind]
        code_stages.append([stage_kind, emitter.code])

    # Variables read later than their own pass, or given back, are kept for every period.
    names_by_var = sorted(program.var_index, key=program.var_index.__getitem__)
    return {
        "n_slots": program.n_slots,
        "n_vars": len(program.var_index),
        "n_scalars": len(program.scalar_index),
        "var_names": [v if "#" not in v else "" for v in names_by_var],
        "input_names": list(proj._col_names),
        "by_period": [list(v) for v in proj._by_period],
        "tables": [_table_entry(t, policy) for t, policy in proj._tables],
        "curves": [dict(c.params) for c in proj._curves],
        "stages": code_stages,
        "outputs": [
            [
                field,
                0 if kind == "var" else 1,
                (program.var_index if kind == "var" else program.scalar_index)[unit],
                null,
            ]
            for field, kind, unit, null in wanted
        ],
    }


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
