"""An independent IRR written from the solver's description, for cross-checks."""

from __future__ import annotations

import math


def _powi(a: float, b: int) -> float:
    # Integer power by repeated squaring, as the compiler's runtime does it.
    recip = b < 0
    b = abs(b)
    r = 1.0
    while True:
        if b & 1:
            r *= a
        b //= 2
        if b == 0:
            break
        a *= a
    return 1.0 / r if recip else r


def _div(a: float, b: float) -> float:
    # IEEE division: x / 0 is a signed infinity (or NaN), as in the library.
    try:
        return a / b
    except ZeroDivisionError:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def npv(cf: list[float], x: float) -> float:
    b = 1.0 + x
    total = 0.0
    if b > 0.0 or math.isnan(b):
        d = 1.0
        for c in cf:
            total += _div(c, d)
            d *= b
    else:
        for k, c in enumerate(cf):
            total += _div(c, _powi(b, k))
    return total


def _sign(v: float) -> float:
    if math.isnan(v):
        return math.nan
    return -1.0 if math.copysign(1.0, v) < 0 else 1.0


def irr(cf: list[float], rate: float = 0.1) -> float | None:
    n = len(cf)
    if n == 0:
        return None
    if not (any(c > 0 for c in cf) and any(c < 0 for c in cf)):
        return None
    r = rate
    for _ in range(50):
        f = npv(cf, r)
        if abs(f) < 1e-7:
            return r
        b = 1.0 + r
        if b == 0.0:
            d = math.inf
        else:
            p = b * b
            d = -_div(cf[1], p)
            for k in range(2, n):
                p *= b
                d -= _div(k * cf[k], p)
        if abs(d) < 1e-12 or math.isinf(d) or math.isnan(d):
            break
        nxt = r - _div(f, d)
        if math.isinf(nxt) or math.isnan(nxt):
            break
        r = nxt if nxt > -0.9999999 else (r + (-0.9999999)) * 0.5 + (-0.5)
    lo, hi = -0.9999999, 1.0
    f_lo, f_hi = npv(cf, lo), npv(cf, hi)
    if f_lo * f_hi > 0:
        for m in range(60):
            if abs(f_hi) > abs(f_lo):
                hi = hi + hi + 0.1
                f_hi = npv(cf, hi)
            else:
                c = (lo - 1.0) * 2.0 + 1.0
                lo = c if c > -0.9999999 else m * 1e-6 + (-0.9999999)
                f_lo = npv(cf, lo)
            if not (f_lo * f_hi > 0):
                break
        if f_lo * f_hi > 0:
            return None
    for _ in range(200):
        mid = (hi + lo) * 0.5
        f_mid = npv(cf, mid)
        if abs(f_mid) < 1e-7:
            return mid
        s = _sign(f_lo) * _sign(f_mid)
        if s < 0:
            hi = mid
        else:
            lo = mid
            f_lo = f_mid
        if abs(hi - lo) < 1e-7:
            return (lo + hi) * 0.5
    return None
