"""How a model callable reports streamed text and token usage back to the loop.

A model is called as `model(messages, tools)`. One that also declares a keyword
parameter `on_text` is given a callable to hand each piece of text to as it
arrives, and one that declares `on_usage` a callable to hand the token counts of
the call to (a mapping with any of input_tokens, output_tokens, cache_read_tokens,
cache_write_tokens). Only parameters declared by name count: a model taking
`**kwargs` may forward them to a client library, which would not expect these.
"""

from __future__ import annotations

import inspect
from typing import Any, Callable

from tallwick._events import Event
from tallwick._usage import token_counts

REPORTING_KEYWORDS = ("on_text", "on_usage")


def reporting_keywords(model: Callable) -> frozenset[str]:
    """Which of on_text and on_usage `model` declares as keyword parameters."""
    try:
        parameters = inspect.signature(model).parameters
    except (TypeError, ValueError):
        return frozenset()
    named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return frozenset(name for name in REPORTING_KEYWORDS if name in parameters and parameters[name].kind in named)


def model_callbacks(model: Callable, agent: str, report: Callable[[Event], Any]) -> dict[str, Callable]:
    """The keyword arguments for one call of `model`: each turns what it is told into an Event for `report`."""
    accepted = reporting_keywords(model)
    callbacks: dict[str, Callable] = {}
    if "on_text" in accepted:
        def on_text(text: str) -> None:
            if text:
                report(Event("text_delta", agent, {"text": str(text)}))
        callbacks["on_text"] = on_text
    if "on_usage" in accepted:
        def on_usage(counts: Any) -> None:
            report(Event("usage", agent, token_counts(counts)))
        callbacks["on_usage"] = on_usage
    return callbacks


def is_async_callable(function: Any) -> bool:
    """True for an `async def` function, method or partial, or an object with an async __call__."""
    if inspect.iscoroutinefunction(function):
        return True
    call = getattr(type(function), "__call__", None)
    return call is not None and inspect.iscoroutinefunction(call)
