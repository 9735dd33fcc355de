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
from typing import Any, Awaitable, Callable, Union

from tallwick._blocks import ModelResponseError, glimpse
from tallwick._events import AnyEvent, TextDeltaEvent, UsageEvent
from tallwick._model_identity import note_usage
from tallwick._usage import token_counts

# What a model answers: a string, one content block, or a list of content blocks.
Content = Union[str, dict[str, Any], list[dict[str, Any]]]
# A model for tallwick.run and tallwick.arun: called with the messages (a system
# message first when there is a system prompt) and the tool schemas. It may also
# take the keywords `on_text` and `on_usage` (see above).
Model = Callable[[list[dict[str, Any]], list[dict[str, Any]]], Content]
# A model written as `async def`, for tallwick.arun.
AsyncModel = Callable[[list[dict[str, Any]], list[dict[str, Any]]], Awaitable[Content]]

REPORTING_KEYWORDS = ("on_text", "on_usage")


def reporting_keywords(model: Callable) -> frozenset[str]:
    """Which of on_text and on_usage `model` declares as keyword parameters."""
    try:
        parameters = inspect.signature(model).parameters
    except (TypeError, ValueError):
        return frozenset()
    named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return frozenset(name for name in REPORTING_KEYWORDS if name in parameters and parameters[name].kind in named)


def model_callbacks(model: Callable, agent: str, report: Callable[[AnyEvent], Any]) -> dict[str, Callable]:
    """The keyword arguments for one call of `model`: each turns what it is told into an Event for `report`."""
    accepted = reporting_keywords(model)
    callbacks: dict[str, Callable] = {}
    if "on_text" in accepted:
        def on_text(text: str) -> None:
            if text:
                report(TextDeltaEvent(agent, str(text)))
        callbacks["on_text"] = on_text
    if "on_usage" in accepted:
        def on_usage(counts: Any) -> None:
            note_usage(counts)
            report(UsageEvent(agent, **token_counts(counts)))
        callbacks["on_usage"] = on_usage
    return callbacks


def is_async_callable(function: Any) -> bool:
    """True for an `async def` function, method or partial, or an object with an async __call__."""
    if inspect.iscoroutinefunction(function):
        return True
    call = getattr(type(function), "__call__", None)
    return call is not None and inspect.iscoroutinefunction(call)


# Block types a model's response may hold besides text and tool_use: reasoning, media, and the
# calls and results of tools a model service runs itself (whose types end in _tool_use or
# _tool_result), which adapters keep so the next call can send them back.
OTHER_BLOCK_TYPES = frozenset({"thinking", "redacted_thinking", "image", "document", "container_upload"})
SERVICE_TOOL_SUFFIXES = ("_tool_use", "_tool_result")


def require_content(content: Any, agent: str) -> Any:
    """`content` when a model may answer it; ModelResponseError naming what it is otherwise."""
    if isinstance(content, str):
        return content
    if isinstance(content, dict):
        _require_block(content, agent, "a dict")
        return content
    if isinstance(content, list):
        for block in content:
            if not isinstance(block, dict):
                raise ModelResponseError(
                    f"{whose_model(agent)} returned a list holding {type(block).__name__} ({glimpse(block)}): "
                    "a response is a str, a content block dict or a list of block dicts")
            _require_block(block, agent, "a list holding a dict")
        return content
    raise ModelResponseError(f"{whose_model(agent)} returned {type(content).__name__} ({glimpse(content)}), "
                             "not a response: a model returns a str, a content block dict or a list of block dicts")


def _require_block(block: dict, agent: str, what: str) -> None:
    """ModelResponseError unless `block` is a content block of a type a response may hold."""
    kind = block.get("type")
    if "role" in block and kind is None:
        raise ModelResponseError(
            f"{whose_model(agent)} returned a message ({glimpse(block)}), not its content: return the "
            "message's content (a str or a list of content blocks), without the role")
    if kind in ("text", "tool_use") or kind in OTHER_BLOCK_TYPES or (
            isinstance(kind, str) and kind.endswith(SERVICE_TOOL_SUFFIXES)):
        return
    raise ModelResponseError(
        f"{whose_model(agent)} returned {what} of block type {kind!r} ({glimpse(block)}): a response's blocks "
        "are {\"type\": \"text\", \"text\": ...} and {\"type\": \"tool_use\", \"id\": ..., \"name\": ..., "
        "\"input\": {...}}")


def whose_model(agent: str) -> str:
    return "the model" if agent == "main" else f"the model of subagent {agent!r}"
