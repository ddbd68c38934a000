"""Options are keyword-only; their former positional places still work, with a DeprecationWarning."""

from __future__ import annotations

import datetime as dt
import inspect
import re
import warnings

import polars as pl
import pytest
from polars.testing import assert_frame_equal

import quorvane as qv

DF = pl.DataFrame(
    {
        "rate": [0.05, 0.0],
        "nper": [10, 4],
        "pmt": [100.0, 25.0],
        "start": [dt.date(2023, 1, 31), dt.date(2024, 2, 29)],
        "cf": [[-100.0, 60.0, 60.0], [-100.0, 110.0]],
    }
)
END = dt.date(2025, 2, 28)

# The deprecated positional call, the keyword call it stands for, and the warning's text.
CASES = {
    "pv fv": (
        lambda: qv.pv("rate", "nper", "pmt", 1000.0),
        lambda: qv.pv("rate", "nper", "pmt", fv=1000.0),
        "pass fv as a keyword: pv(rate, nper, pmt, fv=...)",
    ),
    "pv fv and typ": (
        lambda: qv.pv("rate", "nper", "pmt", 1000.0, 1),
        lambda: qv.pv("rate", "nper", "pmt", fv=1000.0, typ=1),
        "pass fv, typ as keywords: pv(rate, nper, pmt, fv=..., typ=...)",
    ),
    "pv fv positional, typ keyword": (
        lambda: qv.pv("rate", "nper", "pmt", 1000.0, typ=1),
        lambda: qv.pv("rate", "nper", "pmt", fv=1000.0, typ=1),
        "pass fv as a keyword: pv(rate, nper, pmt, fv=...)",
    ),
    "yearfrac basis": (
        lambda: qv.yearfrac("start", END, 1),
        lambda: qv.yearfrac("start", END, basis=1),
        "pass basis as a keyword: yearfrac(start, end, basis=...)",
    ),
    "irr guess": (
        lambda: qv.irr("cf", 0.5),
        lambda: qv.irr("cf", guess=0.5),
        "pass guess as a keyword: irr(cashflows, guess=...)",
    ),
}


def evaluate(built: object) -> object:
    return DF.select(built) if isinstance(built, pl.Expr) else built


@pytest.mark.parametrize(("positional", "keyword", "message"), CASES.values(), ids=CASES.keys())
def test_positional_options_still_work_and_warn(positional, keyword, message) -> None:
    with pytest.warns(DeprecationWarning, match=re.escape(message)) as caught:
        old = positional()
    # The warning points at the caller, not at the package.
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        new = keyword()
    assert_frame_equal(evaluate(old), evaluate(new))


def test_log_linear_extrapolation_positional() -> None:
    with pytest.warns(
        DeprecationWarning,
        match=re.escape("pass extrapolation as a keyword: Curve.log_linear(xs, discount_factors, extrapolation=...)"),
    ):
        old = qv.Curve.log_linear([1, 2], [0.97, 0.93], "forward")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        new = qv.Curve.log_linear([1, 2], [0.97, 0.93], extrapolation="forward")
    assert old.params == new.params
    assert new.params["extrapolation"] == "forward"


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: qv.pv("rate", "nper", "pmt", 1000.0, fv=5.0), "pv() got multiple values for argument 'fv'"),
        (lambda: qv.yearfrac("start", END, 1, basis=0), "yearfrac() got multiple values for argument 'basis'"),
        (lambda: qv.pv("rate", "nper", "pmt", 1000.0, 1, 2), "positional argument"),
        (lambda: qv.irr("cf", 0.5, 0.1), "positional argument"),
    ],
)
def test_too_many_or_twice_given_options_fail(call, match) -> None:
    with pytest.raises(TypeError, match=re.escape(match)), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        call()


def test_signatures_show_the_options_as_keyword_only() -> None:
    # What help() shows: the wrapper keeps the function's own signature.
    for func, names in (
        (qv.pv, ("fv", "typ")),
        (qv.yearfrac, ("basis",)),
        (qv.irr, ("guess",)),
        (qv.Curve.log_linear, ("extrapolation",)),
    ):
        params = inspect.signature(func).parameters
        assert all(params[n].kind is inspect.Parameter.KEYWORD_ONLY for n in names), func
