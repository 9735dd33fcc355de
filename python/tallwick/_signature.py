"""Whether a hook, model or handler can take the arguments tallwick will call it with, checked when it is given."""

from __future__ import annotations

import inspect
from typing import Any


def require_parameters(function: Any, names: tuple[str, ...], what: str) -> None:
    """TypeError naming `what` when `function` cannot be called with len(names) positional arguments.

    A mistake here would otherwise surface only at the first call, deep in a run, as an error
    text handed to the model; callables whose signature Python cannot read are let through."""
    if not callable(function):
        raise TypeError(f"{what} must be callable, not {type(function).__name__}")
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return
    try:
        signature.bind(*names)
    except TypeError as error:
        wanted = ", ".join(names)
        raise TypeError(f"{what} is called with {len(names)} arguments ({wanted}), but "
                        f"{getattr(function, '__qualname__', type(function).__name__)}{signature} cannot take them: "
                        f"{error}") from None
