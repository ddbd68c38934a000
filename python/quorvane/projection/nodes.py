"""
Formula nodes of a projection: numbers that vary by policy and by period.

A node is an immutable tree built with Python's operators and the functions
below; a `Projection` compiles the trees of its variables into one program.
Arithmetic follows IEEE doubles in the order written: ``a // b`` is
``floor(a / b)``, ``a % b`` is ``a - b * floor(a / b)``, comparisons give 1.0
or 0.0, ``&``, ``|`` and ``~`` read any non-zero value (NaN included) as true.
"""

from __future__ import annotations

import math
from typing import Any, Union

__all__ = ["Node", "as_node", "exp", "floor", "log", "maximum", "minimum", "round", "sqrt", "where"]

#: What a formula accepts: a node or a plain number.
IntoNode = Union["Node", int, float, bool]

# Operators by arity; their numbers are the engine's operation codes.
UNARY = {"neg": 10, "abs": 11, "exp": 12, "log": 13, "sqrt": 14, "floor": 15, "not": 16}
BINARY = {
    "add": 20,
    "sub": 21,
    "mul": 22,
    "div": 23,
    "pow": 24,
    "floordiv": 25,
    "mod": 26,
    "lt": 27,
    "le": 28,
    "gt": 29,
    "ge": 30,
    "eq": 31,
    "ne": 32,
    "and": 33,
    "or": 34,
    "min": 35,
    "max": 36,
}
REDUCTIONS = ("sum", "pv", "first", "last", "at", "irr")
SYMBOLS = {
    "add": "+",
    "sub": "-",
    "mul": "*",
    "div": "/",
    "pow": "**",
    "floordiv": "//",
    "mod": "%",
    "lt": "<",
    "le": "<=",
    "gt": ">",
    "ge": ">=",
    "eq": "==",
    "ne": "!=",
    "and": "&",
    "or": "|",
}


class Node:
    """
    One formula of a projection: a number per policy and period.

    Nodes come from a `Projection` (``proj.t``, ``proj.col(...)``,
    ``proj["name"]``, ...) and combine with ``+ - * / ** // %``, unary minus,
    ``abs``, comparisons (1.0 or 0.0) and ``& | ~``, and with the functions
    of `quorvane.projection` (`where`, `minimum`, `maximum`, `exp`, `log`,
    `sqrt`, `floor`, `round`). Numbers mix in as constants.

    Raises
    ------
    TypeError
        When a node is used as a truth value (``if``, ``and``, ``or``,
        ``not``): a formula has none when the model is written; use `where`
        and ``& | ~``.

    Examples
    --------
    >>> from quorvane.projection import Projection
    >>> proj = Projection(n_periods=3)
    >>> proj.t * 2 + 1
    <Node ((t * 2.0) + 1.0)>
    """

    __slots__ = ("args", "op", "param")

    def __init__(self, op: str, args: tuple[Node, ...] = (), param: Any = None) -> None:
        self.op = op
        self.args = args
        self.param = param

    # --- time shifts --------------------------------------------------------

    def lag(self, k: int = 1, fill: float = 0.0) -> Node:
        """
        The value `k` periods earlier; `fill` before period 0.

        A variable may refer to itself (and to others) through lags: a forward
        recursion, computed in period order.

        Parameters
        ----------
        k
            The number of periods back, an integer k >= 1.
        fill
            The value in the first `k` periods, where there is none earlier.

        Returns
        -------
        Node
            The shifted node.

        Raises
        ------
        ValueError
            If `k` is not a whole number of periods k >= 1.
        TypeError
            If `fill` is not a number.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane.projection as qp
        >>> proj = qp.Projection(n_periods=3)
        >>> av = proj.var("av", proj["av"].lag(fill=1.0) * 2)
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(av=av, prev=av.lag(2))).item()
        {'av': [2.0, 4.0, 8.0], 'prev': [0.0, 0.0, 2.0]}
        """
        return Node("shift", (self,), (-_periods(k, "lag"), _number(fill, "fill")))

    def lead(self, k: int = 1, fill: float = 0.0) -> Node:
        """
        The value `k` periods later; `fill` past the policy's last period.

        A variable may refer to itself (and to others) through leads: a
        backward recursion, computed from the last period back.

        Parameters
        ----------
        k
            The number of periods ahead, an integer k >= 1.
        fill
            The value in the last `k` periods, where there is none later.

        Returns
        -------
        Node
            The shifted node.

        Raises
        ------
        ValueError
            If `k` is not a whole number of periods k >= 1.
        TypeError
            If `fill` is not a number.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane.projection as qp
        >>> proj = qp.Projection(n_periods=3)
        >>> reserve = proj.var("reserve", (proj["reserve"].lead(fill=0.0) + 10.0) / 2)
        >>> pl.DataFrame({"id": [1]}).select(proj.expr(reserve=reserve)).item()
        {'reserve': [8.75, 7.5, 5.0]}
        """
        return Node("shift", (self,), (_periods(k, "lead"), _number(fill, "fill")))

    # --- operators ----------------------------------------------------------

    def _bin(self, op: str, other: IntoNode, *, right: bool = False) -> Node:
        o = as_node(other)
        return Node(op, (o, self) if right else (self, o))

    def __add__(self, other: IntoNode) -> Node:
        return self._bin("add", other)

    def __radd__(self, other: IntoNode) -> Node:
        return self._bin("add", other, right=True)

    def __sub__(self, other: IntoNode) -> Node:
        return self._bin("sub", other)

    def __rsub__(self, other: IntoNode) -> Node:
        return self._bin("sub", other, right=True)

    def __mul__(self, other: IntoNode) -> Node:
        return self._bin("mul", other)

    def __rmul__(self, other: IntoNode) -> Node:
        return self._bin("mul", other, right=True)

    def __truediv__(self, other: IntoNode) -> Node:
        return self._bin("div", other)

    def __rtruediv__(self, other: IntoNode) -> Node:
        return self._bin("div", other, right=True)

    def __pow__(self, other: IntoNode) -> Node:
        return self._bin("pow", other)

    def __rpow__(self, other: IntoNode) -> Node:
        return self._bin("pow", other, right=True)

    def __floordiv__(self, other: IntoNode) -> Node:
        return self._bin("floordiv", other)

    def __rfloordiv__(self, other: IntoNode) -> Node:
        return self._bin("floordiv", other, right=True)

    def __mod__(self, other: IntoNode) -> Node:
        return self._bin("mod", other)

    def __rmod__(self, other: IntoNode) -> Node:
        return self._bin("mod", other, right=True)

    def __lt__(self, other: IntoNode) -> Node:
        return self._bin("lt", other)

    def __le__(self, other: IntoNode) -> Node:
        return self._bin("le", other)

    def __gt__(self, other: IntoNode) -> Node:
        return self._bin("gt", other)

    def __ge__(self, other: IntoNode) -> Node:
        return self._bin("ge", other)

    def __eq__(self, other: object) -> Node:  # type: ignore[override]
        return self._bin("eq", other)  # type: ignore[arg-type]

    def __ne__(self, other: object) -> Node:  # type: ignore[override]
        return self._bin("ne", other)  # type: ignore[arg-type]

    def __and__(self, other: IntoNode) -> Node:
        return self._bin("and", other)

    def __rand__(self, other: IntoNode) -> Node:
        return self._bin("and", other, right=True)

    def __or__(self, other: IntoNode) -> Node:
        return self._bin("or", other)

    def __ror__(self, other: IntoNode) -> Node:
        return self._bin("or", other, right=True)

    def __invert__(self) -> Node:
        return Node("not", (self,))

    def __neg__(self) -> Node:
        return Node("neg", (self,))

    def __pos__(self) -> Node:
        return self

    def __abs__(self) -> Node:
        return Node("abs", (self,))

    __hash__ = object.__hash__

    def __bool__(self) -> bool:
        msg = (
            "a projection formula has no truth value when the model is written: use "
            "`quorvane.projection.where(condition, a, b)` instead of `if`, and `&`, `|`, `~` "
            "instead of `and`, `or`, `not`"
        )
        raise TypeError(msg)

    def __repr__(self) -> str:
        return f"<Node {_describe(self)}>"


def as_node(value: Any) -> Node:
    """
    A node as it is; a number (or numpy number) as a constant node.

    Parameters
    ----------
    value
        A `Node`, or a Python or numpy number or bool.

    Returns
    -------
    Node
        `value` itself, or a constant node holding it as a float.

    Raises
    ------
    TypeError
        If `value` is anything else (a column name, an expression, ...).

    Examples
    --------
    >>> from quorvane.projection.nodes import as_node
    >>> as_node(3)
    <Node 3.0>
    >>> as_node(True)
    <Node 1.0>
    """
    if isinstance(value, Node):
        return value
    if type(value).__module__ == "numpy" and getattr(value, "ndim", None) == 0:
        value = value.item()
    if isinstance(value, (bool, int, float)):
        return Node("const", param=float(value))
    msg = (
        f"a projection formula takes nodes and numbers, got {type(value).__name__} {value!r}; "
        "read columns with `proj.col(...)`"
    )
    raise TypeError(msg)


def _number(value: Any, name: str) -> float:
    if type(value).__module__ == "numpy" and getattr(value, "ndim", None) == 0:
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        msg = f"`{name}` must be a number, got {value!r}"
        raise TypeError(msg)
    return float(value)


def _periods(k: Any, what: str) -> int:
    if type(k).__module__ == "numpy" and getattr(k, "ndim", None) == 0:
        k = k.item()
    if isinstance(k, bool) or not isinstance(k, int) or k < 1:
        msg = f"`{what}` takes a whole number of periods k >= 1, got {k!r}"
        raise ValueError(msg)
    return k


def where(condition: IntoNode, then: IntoNode, otherwise: IntoNode) -> Node:
    """
    `then` where `condition` is non-zero (NaN included), else `otherwise`.

    Parameters
    ----------
    condition
        The test: a node or a number; zero is false, anything else true.
    then, otherwise
        The values taken: each a node or a number.

    Returns
    -------
    Node
        The chosen value in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> x = qp.where(proj.t >= 1, 100.0, proj.t - 1)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(x=x)).item()
    {'x': [-1.0, 100.0, 100.0]}
    """
    return Node("where", (as_node(condition), as_node(then), as_node(otherwise)))


def minimum(a: IntoNode, b: IntoNode) -> Node:
    """
    The smaller of two values; NaN when either is NaN.

    Parameters
    ----------
    a, b
        The values compared: each a node or a number.

    Returns
    -------
    Node
        The smaller value in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(m=qp.minimum(proj.t, 1))).item()
    {'m': [0.0, 1.0, 1.0]}
    """
    return Node("min", (as_node(a), as_node(b)))


def maximum(a: IntoNode, b: IntoNode) -> Node:
    """
    The larger of two values; NaN when either is NaN.

    Parameters
    ----------
    a, b
        The values compared: each a node or a number.

    Returns
    -------
    Node
        The larger value in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(m=qp.maximum(proj.t, 1))).item()
    {'m': [1.0, 1.0, 2.0]}
    """
    return Node("max", (as_node(a), as_node(b)))


def exp(x: IntoNode) -> Node:
    """
    e raised to `x`.

    Parameters
    ----------
    x
        The exponent: a node or a number.

    Returns
    -------
    Node
        ``exp(x)`` in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(g=qp.exp(proj.t * 0.0))).item()
    {'g': [1.0, 1.0, 1.0]}
    """
    return Node("exp", (as_node(x),))


def log(x: IntoNode) -> Node:
    """
    The natural logarithm of `x` (NaN below 0, -inf at 0).

    Parameters
    ----------
    x
        The argument: a node or a number.

    Returns
    -------
    Node
        ``log(x)`` in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(y=qp.log(proj.t))).item()
    {'y': [-inf, 0.0, 0.6931471805599453]}
    """
    return Node("log", (as_node(x),))


def sqrt(x: IntoNode) -> Node:
    """
    The square root of `x` (NaN below 0).

    Parameters
    ----------
    x
        The argument: a node or a number.

    Returns
    -------
    Node
        ``sqrt(x)`` in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(y=qp.sqrt(proj.t * proj.t - 1))).item()
    {'y': [nan, 0.0, 1.7320508075688772]}
    """
    return Node("sqrt", (as_node(x),))


def floor(x: IntoNode) -> Node:
    """
    The largest whole number not above `x`.

    Parameters
    ----------
    x
        The argument: a node or a number.

    Returns
    -------
    Node
        ``floor(x)`` in each period.

    Raises
    ------
    TypeError
        If an argument is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(y=qp.floor(proj.t / 2 - 0.5))).item()
    {'y': [-1.0, 0.0, 0.0]}
    """
    return Node("floor", (as_node(x),))


def round(x: IntoNode, decimals: int = 0) -> Node:  # noqa: A001 - the module's function, as qp.round
    """
    `x` rounded to `decimals` places, halves away from zero.

    Computed as ``round(x * f) / f`` with ``f = 10 ** decimals`` (the rule of
    the roll-forward's rounding); `x` stays as it is where ``x * f`` is not
    finite.

    Parameters
    ----------
    x
        The value rounded: a node or a number.
    decimals
        Decimal places, a whole number from -22 to 22 (negative: tens, hundreds...).

    Returns
    -------
    Node
        The rounded value in each period.

    Raises
    ------
    ValueError
        If `decimals` is not a whole number from -22 to 22.
    TypeError
        If `x` is neither a node nor a number.

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane.projection as qp
    >>> proj = qp.Projection(n_periods=3)
    >>> pl.DataFrame({"id": [1]}).select(proj.expr(y=qp.round(proj.t * 1.5 - 1.5))).item()
    {'y': [-2.0, 0.0, 2.0]}
    """
    if isinstance(decimals, bool) or not isinstance(decimals, int) or not -22 <= decimals <= 22:
        msg = f"`decimals` must be a whole number from -22 to 22, got {decimals!r}"
        raise ValueError(msg)
    return Node("round", (as_node(x),), decimals)


def _describe(n: Node, depth: int = 0) -> str:
    """A short text of a formula, for messages and repr."""
    if depth > 6:
        return "..."
    op, args, param = n.op, n.args, n.param
    if op == "const":
        return repr(param) if not math.isnan(param) else "nan"
    if op in ("t", "ref"):
        return "t" if op == "t" else f"[{param!r}]"
    if op in ("col", "by_period", "lookup", "discount", "rate"):
        return f"{op}#{param if op != 'lookup' else param[0]}"
    if op == "shift":
        k, fill = param
        return f"{_describe(args[0], depth + 1)}.{'lag' if k < 0 else 'lead'}({abs(k)})"
    if op in SYMBOLS:
        return f"({_describe(args[0], depth + 1)} {SYMBOLS[op]} {_describe(args[1], depth + 1)})"
    inner = ", ".join(_describe(a, depth + 1) for a in args)
    return f"{op}({inner})"


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
