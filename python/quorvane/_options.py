"""Keyword-only options that still accept their former positional places, with a warning."""

from __future__ import annotations

import functools
import inspect
import warnings
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from collections.abc import Callable

__all__ = ["positional_options"]

F = TypeVar("F", bound="Callable[..., Any]")


def positional_options(*names: str) -> Callable[[F], F]:
    """
    Let the keyword-only options `names` still come after the operands, in this order.

    Options used to be positional; such calls keep their meaning and raise a
    DeprecationWarning that names the keyword to use instead. Apply it under
    ``@classmethod``, where the first parameter (``cls``) is not shown.
    """

    def decorate(func: F) -> F:
        params = inspect.signature(func).parameters.values()
        operands = [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
        shown = operands[1:] if operands[:1] in (["cls"], ["self"]) else operands
        n_operands = len(operands)

        @functools.wraps(func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            extra = len(args) - n_operands
            if 0 < extra <= len(names):
                moved = names[:extra]
                for name in moved:
                    if name in kwargs:
                        msg = f"{func.__name__}() got multiple values for argument {name!r}"
                        raise TypeError(msg)
                keywords = ", ".join(f"{name}=..." for name in moved)
                what = f"{moved[0]} as a keyword" if extra == 1 else f"{', '.join(moved)} as keywords"
                msg = f"pass {what}: {func.__qualname__}({', '.join(shown)}, {keywords})"
                warnings.warn(msg, DeprecationWarning, stacklevel=2)
                kwargs.update(zip(moved, args[n_operands:]))
                args = args[:n_operands]
            return func(*args, **kwargs)

        return wrapper  # type: ignore[return-value]

    return decorate
