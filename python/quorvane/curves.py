"""Interest-rate curves built from market data, evaluated inside Polars queries."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Literal

import polars as pl

from quorvane._options import positional_options
from quorvane._plugin import plugin_expr, to_float_expr

if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping

    from quorvane._plugin import IntoExpr

__all__ = ["Curve", "curve_eval"]


def _floats(values: Iterable[Any], name: str) -> list[float]:
    try:
        out = [float(v) for v in values]
    except (TypeError, ValueError):
        msg = f"`{name}` must be a sequence of numbers"
        raise TypeError(msg) from None
    if not all(math.isfinite(v) for v in out):
        msg = f"`{name}` must hold finite numbers only (no NaN or infinity)"
        raise ValueError(msg)
    return out


def _finite(value: Any, name: str) -> float:
    try:
        out = float(value)
    except (TypeError, ValueError):
        msg = f"`{name}` must be a number, got {value!r}"
        raise TypeError(msg) from None
    if not math.isfinite(out):
        msg = f"`{name}` must be finite, got {out}"
        raise ValueError(msg)
    return out


def _positive(value: Any, name: str) -> float:
    out = _finite(value, name)
    if out <= 0.0:
        msg = f"`{name}` must be positive, got {out}"
        raise ValueError(msg)
    return out


def _knots(
    xs: Iterable[Any], ys: Iterable[Any], y_name: str, x_name: str = "xs"
) -> tuple[list[float], list[float]]:
    """Knot times and values, checked: non-empty, equally long, strictly ascending; named as the caller names them."""
    x = _floats(xs, x_name)
    y = _floats(ys, y_name)
    if not x:
        msg = f"a curve needs at least one knot; `{x_name}` is empty"
        raise ValueError(msg)
    if len(x) != len(y):
        msg = f"`{x_name}` has {len(x)} knots but `{y_name}` has {len(y)} values; give one value per knot"
        raise ValueError(msg)
    for k in range(1, len(x)):
        if not x[k - 1] < x[k]:
            msg = (
                f"`{x_name}` must be strictly ascending; {x_name}[{k - 1}] = {x[k - 1]} "
                f"is not below {x_name}[{k}] = {x[k]}"
            )
            raise ValueError(msg)
    return x, y


def _sign(v: float) -> float:
    return (v > 0.0) - (v < 0.0)


def _pchip_edge(h0: float, h1: float, m0: float, m1: float) -> float:
    # One-sided three-point estimate, kept monotone (as scipy's PchipInterpolator).
    d = ((2 * h0 + h1) * m0 - h0 * m1) / (h0 + h1)
    if _sign(d) != _sign(m0):
        return 0.0
    if _sign(m0) != _sign(m1) and abs(d) > 3.0 * abs(m0):
        return 3.0 * m0
    return d


def _pchip_slopes(xs: list[float], ys: list[float]) -> list[float]:
    """Monotone piecewise-cubic Hermite slopes (Fritsch-Butland, as scipy's PCHIP)."""
    n = len(xs)
    if n == 1:
        return [0.0]
    h = [xs[k + 1] - xs[k] for k in range(n - 1)]
    m = [(ys[k + 1] - ys[k]) / h[k] for k in range(n - 1)]
    if n == 2:
        return [m[0], m[0]]
    d = [0.0] * n
    for k in range(1, n - 1):
        # A weighted harmonic mean of the two secant slopes; zero at a local extremum.
        if _sign(m[k - 1]) != _sign(m[k]) or m[k - 1] == 0.0 or m[k] == 0.0:
            continue
        w1 = 2 * h[k] + h[k - 1]
        w2 = h[k] + 2 * h[k - 1]
        d[k] = 1.0 / ((w1 / m[k - 1] + w2 / m[k]) / (w1 + w2))
    d[0] = _pchip_edge(h[0], h[1], m[0], m[1])
    d[-1] = _pchip_edge(h[-1], h[-2], m[-1], m[-2])
    return d


def _sw_kernel(t: Any, u: Any, omega: float, alpha: float) -> Any:
    """Smith-Wilson kernel W(t, u) on numpy arrays (broadcasting)."""
    import numpy as np

    lo = np.minimum(t, u)
    hi = np.maximum(t, u)
    return np.exp(-omega * (t + u)) * (
        alpha * lo - 0.5 * np.exp(-alpha * hi) * (np.exp(alpha * lo) - np.exp(-alpha * lo))
    )


class Curve:
    """
    An interest-rate curve, evaluated inside a query: :meth:`rate` (or
    :func:`curve_eval`) for its rates, :meth:`discount` for discount factors
    and :meth:`forward` for forward rates between two times.

    Build curves with the constructors, from market data where it applies:
    :meth:`linear`, :meth:`pchip`, :meth:`log_linear`, :meth:`svensson`,
    :meth:`smith_wilson` and the calibration :meth:`smith_wilson_fit`.
    A curve is immutable; :attr:`params` holds what the native evaluator reads.

    Parameters
    ----------
    method
        The evaluator's method name; the constructors set it.
    **params
        The evaluator's parameters, unchecked; the constructors check and set
        them, so build curves with those.

    Examples
    --------
    >>> import quorvane as qv
    >>> qv.Curve.linear([1, 5, 10], [0.02, 0.025, 0.03])
    Curve.linear(xs=[1.0, 5.0, 10.0], ys=[0.02, 0.025, 0.03])
    """

    __slots__ = ("_params",)

    def __init__(self, method: str, **params: Any) -> None:
        self._params: dict[str, Any] = {"method": method, **params}

    @property
    def method(self) -> str:
        """
        Name of the curve method ("linear", "pchip", "log_linear", ...).

        Returns
        -------
        str
            "linear", "pchip", "log_linear", "svensson" or "smith_wilson" (also
            for a fitted curve).

        Examples
        --------
        >>> import quorvane as qv
        >>> qv.Curve.log_linear([1, 2], [0.97, 0.93]).method
        'log_linear'
        """
        method: str = self._params["method"]
        return method

    @property
    def params(self) -> Mapping[str, Any]:
        """
        The curve's parameters as passed to the evaluator (a copy).

        Returns
        -------
        Mapping[str, Any]
            The method and its parameters; changing the copy leaves the curve as
            it is.

        Examples
        --------
        >>> import quorvane as qv
        >>> qv.Curve.linear([1, 2], [0.01, 0.03]).params
        {'method': 'linear', 'xs': [1.0, 2.0], 'ys': [0.01, 0.03]}
        """
        return dict(self._params)

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self._params.items() if k != "method")
        return f"Curve.{self.method}({args})"

    def rate(self, times: IntoExpr) -> pl.Expr:
        """
        The curve's rate at each time: the same as :func:`curve_eval`.

        Parameters
        ----------
        times
            Times in years: an expression, a column name or a number; a
            numeric column or a List column of times per row.

        Returns
        -------
        pl.Expr
            Float64 (or List of Float64 for a List input) named after `times`, as
            :func:`curve_eval` gives.

        Raises
        ------
        polars.exceptions.ComputeError
            When the query runs, if `times` is not numeric (or a List of numbers).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.linear([1, 2], [0.01, 0.03])
        >>> round(pl.select(curve.rate(1.5)).item(), 12)
        0.02
        """
        return curve_eval(times, self)

    def discount(self, times: IntoExpr) -> pl.Expr:
        """
        The discount factor at each time: the value now of 1 paid at that time.

        Each method gives it where it defines it: ``log_linear`` as exp of the
        interpolated log discount factor, ``smith_wilson`` by its price function,
        and ``linear``, ``pchip`` and ``svensson`` as ``(1 + r(t)) ** -t`` with
        the curve's rate ``r(t)`` read as an annual effective rate (build the
        knot methods from annual effective rates for this to hold).

        Parameters
        ----------
        times
            Times in years: an expression, a column name or a number; a
            numeric column (one time per row) or a List column (one list of
            times per row, e.g. each policy's projection times).

        Returns
        -------
        pl.Expr
            Float64 (or List of Float64 for a List input) named after `times`.
            Exactly 1.0 at time 0 for every method. A negative or null time
            gives null; NaN or infinite times give NaN.

        Raises
        ------
        polars.exceptions.ComputeError
            When the query runs, if `times` is not numeric (or a List of numbers).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.linear([1, 10], [0.03, 0.03])
        >>> df = pl.DataFrame({"t": [[0.0, 1.0, 2.0], [-1.0, None]]})
        >>> df.select(df=curve.discount("t").list.eval(pl.element().round(6)))
        shape: (2, 1)
        ┌───────────────────────────┐
        │ df                        │
        │ ---                       │
        │ list[f64]                 │
        ╞═══════════════════════════╡
        │ [1.0, 0.970874, 0.942596] │
        │ [null, null]              │
        └───────────────────────────┘
        """
        return plugin_expr("curve_discount", [times], dict(self._params))

    def forward(self, start: IntoExpr, end: IntoExpr) -> pl.Expr:
        """
        The annual effective forward rate between two times.

        ``(DF(start) / DF(end)) ** (1 / (end - start)) - 1`` with DF the
        curve's :meth:`discount` factors. Each of `start` and `end` may be a
        numeric column or a List column, in any mix (as :func:`~quorvane.pv`);
        a plain value stands for every row. Swapping the two gives the same
        rate.

        Parameters
        ----------
        start, end
            Times in years: expressions, column names or numbers.

        Returns
        -------
        pl.Expr
            Float64 when neither operand is a List, otherwise List(Float64).
            A null or negative time gives null; `start` equal to `end` is an
            error.

        Raises
        ------
        polars.exceptions.ComputeError
            When the query runs, if a row's `start` equals its `end`, an operand
            is not numeric, or two List operands differ in length.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.log_linear([1, 2], [0.97, 0.93])
        >>> round(pl.select(curve.forward(1.0, 2.0)).item(), 10)  # 0.97 / 0.93 - 1
        0.0430107527
        """
        return plugin_expr("curve_forward", [to_float_expr(start), to_float_expr(end)], dict(self._params))

    @classmethod
    def linear(cls, xs: Iterable[float], ys: Iterable[float]) -> Curve:
        """
        Interpolate rates linearly between knots; flat beyond the first and last.

        Parameters
        ----------
        xs
            Knot times in years, strictly ascending.
        ys
            The rate at each knot (returned as given: any rate convention).

        Returns
        -------
        Curve
            A "linear" curve.

        Raises
        ------
        ValueError
            If the knots are empty, of unequal length, not strictly ascending or
            not finite.
        TypeError
            If a knot list holds something other than numbers.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.linear([1, 2], [0.01, 0.03])
        >>> [round(r, 12) for r in pl.select(qv.curve_eval(pl.lit([0.5, 1.5, 5.0]), curve)).item()]
        [0.01, 0.02, 0.03]
        """
        x, y = _knots(xs, ys, "ys")
        return cls("linear", xs=x, ys=y)

    @classmethod
    def pchip(
        cls, xs: Iterable[float], ys: Iterable[float], slopes: Iterable[float] | None = None
    ) -> Curve:
        """
        Interpolate rates with a piecewise-cubic Hermite spline; flat beyond the ends.

        Parameters
        ----------
        xs
            Knot times in years, strictly ascending.
        ys
            The rate at each knot.
        slopes
            The curve's derivative at each knot. When omitted, the monotone
            PCHIP slopes are used (those of scipy's ``PchipInterpolator``), so
            the curve never overshoots between knots.

        Returns
        -------
        Curve
            A "pchip" curve, its slopes fixed.

        Raises
        ------
        ValueError
            If the knots are empty, of unequal length, not strictly ascending or
            not finite, or `slopes` does not hold one value per knot.
        TypeError
            If a knot list holds something other than numbers.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.pchip([1, 2, 5], [0.01, 0.02, 0.025])
        >>> [round(r, 6) for r in pl.select(qv.curve_eval(pl.lit([1.5, 3.0]), curve)).item()]
        [0.016105, 0.022738]
        """
        x, y = _knots(xs, ys, "ys")
        if slopes is None:
            m = _pchip_slopes(x, y)
        else:
            m = _floats(slopes, "slopes")
            if len(m) != len(x):
                msg = f"`xs` has {len(x)} knots but `slopes` has {len(m)} values; give one slope per knot"
                raise ValueError(msg)
        return cls("pchip", xs=x, ys=y, slopes=m)

    @classmethod
    @positional_options("extrapolation")
    def log_linear(
        cls,
        xs: Iterable[float],
        discount_factors: Iterable[float],
        *,
        extrapolation: Literal["flat", "forward"] = "flat",
    ) -> Curve:
        """
        Interpolate discount factors log-linearly; evaluates to annual effective rates.

        Parameters
        ----------
        xs
            Knot times in years, strictly ascending and not negative (a knot at
            0 must have discount factor 1).
        discount_factors
            The discount factor at each knot (positive).
        extrapolation
            Beyond the last knot: "flat" keeps the last zero rate, "forward"
            keeps the last forward rate. Before the first knot the first zero
            rate holds.

        Returns
        -------
        Curve
            A "log_linear" curve over the log discount factors.

        Raises
        ------
        ValueError
            If the knots are empty, of unequal length, not strictly ascending or
            not finite; a discount factor is not positive; a time is negative; a
            knot at 0 has a factor other than 1 or is the only one; or
            `extrapolation` is neither "flat" nor "forward".
        TypeError
            If a knot list holds something other than numbers.

        Examples
        --------
        >>> import math
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.log_linear([1, 2], [0.97, 0.93])
        >>> [round(r, 6) for r in pl.select(qv.curve_eval(pl.lit([0.5, 1.5, 3.0]), curve)).item()]
        [0.030928, 0.03494, 0.036952]
        """
        x, dfs = _knots(xs, discount_factors, "discount_factors")
        if extrapolation not in ("flat", "forward"):
            msg = f'`extrapolation` must be "flat" or "forward", got {extrapolation!r}'
            raise ValueError(msg)
        for t, p in zip(x, dfs):
            if p <= 0.0:
                msg = f"discount factors must be positive; got {p} at time {t}"
                raise ValueError(msg)
        if x[0] < 0.0:
            msg = f"knot times must not be negative; got {x[0]}"
            raise ValueError(msg)
        if x[0] == 0.0 and (dfs[0] != 1.0 or len(x) == 1):
            msg = "a knot at time 0 must have discount factor 1 and be followed by later knots"
            raise ValueError(msg)
        return cls("log_linear", xs=x, ys=[math.log(p) for p in dfs], extrapolation=extrapolation)

    @classmethod
    def svensson(
        cls, b0: float, b1: float, b2: float, b3: float, tau1: float, tau2: float
    ) -> Curve:
        """
        Nelson-Siegel-Svensson curve; evaluates to annual effective rates.

        The parameters give the continuously compounded zero rate
        ``b0 + b1*G(t/tau1) + b2*H(t/tau1) + b3*H(t/tau2)`` with
        ``G(x) = (1 - exp(-x)) / x`` and ``H(x) = G(x) - exp(-x)``, as central
        banks publish them.

        Parameters
        ----------
        b0, b1, b2, b3
            Level, slope and the two curvature parameters.
        tau1, tau2
            The two decay times in years (positive).

        Returns
        -------
        Curve
            A "svensson" curve.

        Raises
        ------
        ValueError
            If a parameter is not finite, or a decay time is not positive.
        TypeError
            If a parameter is not a number.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.svensson(0.03, -0.01, 0.02, 0.01, 2.0, 5.0)
        >>> round(pl.select(qv.curve_eval(1.0, curve)).item(), 10)
        0.0269722688
        """
        return cls(
            "svensson",
            b0=_finite(b0, "b0"),
            b1=_finite(b1, "b1"),
            b2=_finite(b2, "b2"),
            b3=_finite(b3, "b3"),
            tau1=_positive(tau1, "tau1"),
            tau2=_positive(tau2, "tau2"),
        )

    @classmethod
    def smith_wilson(
        cls, u: Iterable[float], zeta: Iterable[float], ufr: float, alpha: float
    ) -> Curve:
        """
        Smith-Wilson curve from known weights; evaluates to annual effective rates.

        The discount factor is ``exp(-omega*t) + sum_i zeta[i] * W(t, u[i])``
        with ``omega = ln(1 + ufr)``. To calibrate the weights to market
        rates, use :meth:`smith_wilson_fit`.

        Parameters
        ----------
        u
            The cash-flow dates of the calibrating instruments, in years.
        zeta
            One weight per date.
        ufr
            The ultimate forward rate, annual effective (0.0345 for 3.45%).
        alpha
            The speed of convergence to the ultimate forward rate (positive).

        Returns
        -------
        Curve
            A "smith_wilson" curve.

        Raises
        ------
        ValueError
            If `u` and `zeta` differ in length or hold non-finite numbers, `ufr` is
            not above -1, or `alpha` is not positive.
        TypeError
            If a parameter is not a number (or a sequence of numbers).

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.smith_wilson([1.0], [0.5], ufr=0.04, alpha=0.1)
        >>> round(pl.select(qv.curve_eval(2.0, curve)).item(), 10)
        0.0355313665
        """
        uu = _floats(u, "u")
        z = _floats(zeta, "zeta")
        if len(uu) != len(z):
            msg = f"`u` has {len(uu)} dates but `zeta` has {len(z)} weights; give one weight per date"
            raise ValueError(msg)
        omega = _ultimate_forward(ufr)
        return cls("smith_wilson", u=uu, zeta=z, omega=omega, alpha=_positive(alpha, "alpha"))

    @classmethod
    def smith_wilson_fit(
        cls,
        maturities: Iterable[float],
        rates: Iterable[float],
        ufr: float,
        alpha: float,
        *,
        instrument: Literal["zero", "swap"] = "zero",
    ) -> Curve:
        """
        Calibrate a Smith-Wilson curve to market rates, as regulators do.

        Solves the Smith-Wilson linear system for the weights so that the
        curve reprices every instrument exactly; beyond the last maturity the
        forward rate converges to the ultimate forward rate. Needs numpy.

        Parameters
        ----------
        maturities
            Instrument maturities in years, strictly ascending (whole years
            for swaps).
        rates
            With ``instrument="zero"``: annually compounded zero-coupon
            rates. With ``instrument="swap"``: par rates of swaps paying an
            annual coupon.
        ufr
            The ultimate forward rate, annual effective (0.0345 for 3.45%).
        alpha
            The speed of convergence to the ultimate forward rate (positive).
        instrument
            "zero" or "swap".

        Returns
        -------
        Curve
            A "smith_wilson" curve whose weights reprice every instrument.

        Raises
        ------
        ValueError
            If the maturities are empty, not strictly ascending, not positive, of
            another length than `rates`, not whole years for swaps; `ufr` is not
            above -1; `alpha` is not positive; or `instrument` is neither "zero"
            nor "swap".
        TypeError
            If a parameter is not a number (or a sequence of numbers).
        ImportError
            If numpy is not installed.

        Examples
        --------
        >>> import polars as pl
        >>> import quorvane as qv
        >>> curve = qv.Curve.smith_wilson_fit([1, 2, 5, 10], [0.01, 0.015, 0.02, 0.025], 0.0345, 0.1)
        >>> [round(r, 10) for r in pl.select(qv.curve_eval(pl.lit([2.0, 10.0]), curve)).item()]
        [0.015, 0.025]
        """
        try:
            import numpy as np
        except ImportError:  # pragma: no cover - numpy ships with the test extras
            msg = "Curve.smith_wilson_fit needs numpy; install it with `pip install numpy`"
            raise ImportError(msg) from None

        mats, r = _knots(maturities, rates, "rates", "maturities")
        if mats[0] <= 0.0:
            msg = f"`maturities` must be positive; maturities[0] = {mats[0]}"
            raise ValueError(msg)
        omega = _ultimate_forward(ufr)
        a = _positive(alpha, "alpha")
        m = np.asarray(mats)
        rate = np.asarray(r)
        if instrument == "zero":
            # One cash flow of 1 at each maturity, priced at its discount factor.
            dates = m
            flows = np.eye(len(m))
            prices = (1.0 + rate) ** -m
        elif instrument == "swap":
            broken = [t for t in mats if not float(t).is_integer()]
            if broken:
                msg = f"`maturities` must be whole years for swaps (annual coupons); got {broken[0]}"
                raise ValueError(msg)
            # Coupons at 1, 2, ... years, notional at maturity; par swaps price at 1.
            dates = np.arange(1.0, m[-1] + 1.0)
            flows = np.zeros((len(m), len(dates)))
            for i, (t, c) in enumerate(zip(m.astype(int), rate)):
                flows[i, :t] = c
                flows[i, t - 1] += 1.0
            prices = np.ones(len(m))
        else:
            msg = f'`instrument` must be "zero" or "swap", got {instrument!r}'
            raise ValueError(msg)
        mu = np.exp(-omega * dates)
        w = _sw_kernel(dates[:, None], dates[None, :], omega, a)
        b = np.linalg.solve(flows @ w @ flows.T, prices - flows @ mu)
        zeta = flows.T @ b
        return cls("smith_wilson", u=dates.tolist(), zeta=zeta.tolist(), omega=omega, alpha=a)


def _ultimate_forward(ufr: Any) -> float:
    rate = _finite(ufr, "ufr")
    if rate <= -1.0:
        msg = f"`ufr` is an annual rate and must be above -1; got {rate}"
        raise ValueError(msg)
    return math.log1p(rate)


def curve_eval(times: IntoExpr, curve: Curve) -> pl.Expr:
    """
    Evaluate an interest-rate curve at each time.

    Parameters
    ----------
    times
        Times in years: a numeric column (one time per row) or a List column
        (one list of times per row, e.g. each policy's projection times).
    curve
        The curve, built with one of the :class:`Curve` constructors.

    Returns
    -------
    pl.Expr
        Float64 (or List of Float64 for a List input) named after `times`.
        ``linear`` and ``pchip`` give the knot rates' convention; the other
        methods give annual effective rates. Null times give null; NaN or
        infinite times give NaN, and so do times at or before 0 for
        ``log_linear`` and ``smith_wilson``.

    Raises
    ------
    TypeError
        If `curve` is not a :class:`Curve`.
    polars.exceptions.ComputeError
        When the query runs, if `times` is not numeric (or a List of numbers).

    Examples
    --------
    >>> import polars as pl
    >>> import quorvane as qv
    >>> curve = qv.Curve.linear([1, 10], [0.02, 0.038])
    >>> df = pl.DataFrame({"t": [[0.5, 2.0], [5.0, None]]})
    >>> df.with_columns(rate=qv.curve_eval("t", curve))
    shape: (2, 2)
    ┌─────────────┬───────────────┐
    │ t           ┆ rate          │
    │ ---         ┆ ---           │
    │ list[f64]   ┆ list[f64]     │
    ╞═════════════╪═══════════════╡
    │ [0.5, 2.0]  ┆ [0.02, 0.022] │
    │ [5.0, null] ┆ [0.028, null] │
    └─────────────┴───────────────┘
    """
    if not isinstance(curve, Curve):
        msg = (
            f"`curve` must be a Curve, got {type(curve).__name__}; build one with "
            "Curve.linear, Curve.pchip, Curve.log_linear, Curve.svensson or Curve.smith_wilson_fit"
        )
        raise TypeError(msg)
    return plugin_expr("curve_eval", [times], dict(curve._params))


def __dir__() -> list[str]:
    # The API, not the imports that build it.
    return sorted(__all__)
