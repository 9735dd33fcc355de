"""Helpers shared by the model adapters: plain dicts from client objects, the reserved tool name."""

from __future__ import annotations

import json
from typing import Any

# A tool call whose arguments are not valid JSON is handed to the engine under this
# name, with its name, arguments text and parse error as input. The engine answers
# such a call itself with an error result that tells the model what went wrong, so
# nothing runs with wrong input; no tool of this name is registered or listed.
INVALID_CALL_TOOL = "tallwick_invalid_tool_call"

# A JSON text from a model service nested deeper than this is refused before it is
# parsed: the parser recurses once per level and fails deep down with a bare
# RecursionError. The engine refuses the same depth natively (kMaxJsonDepth in
# src/core/json_depth.hpp); the two must stay equal.
MAX_JSON_DEPTH = 512


class ModelResponseError(ValueError):
    """A model service's answer could not be read; the message says what was wrong with it."""


def glimpse(value: Any, limit: int = 200) -> str:
    """A short repr of an unreadable answer, for an error message."""
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def require_mapping(value: Any, what: str) -> dict:
    """`value` as a dict; a ModelResponseError naming `what` was expected otherwise."""
    value = as_dict(value)
    if not isinstance(value, dict):
        raise ModelResponseError(f"expected {what}, got {type(value).__name__}: {glimpse(value)}")
    return value


def require_list(container: dict, key: str, what: str) -> list:
    """container[key] as a list; a ModelResponseError saying what is missing otherwise."""
    value = container.get(key)
    if not isinstance(value, list):
        raise ModelResponseError(f"{what} has no {key!r} list (got {glimpse(value)}): {glimpse(container)}")
    return value


def as_dict(obj: Any) -> Any:
    """A client library's response object (pydantic model) as plain dicts and lists."""
    if hasattr(obj, "model_dump"):
        return obj.model_dump(exclude_none=True)
    return obj


def nests_deeper_than(text: str, limit: int) -> bool:
    """Whether the arrays and objects of `text` nest deeper than `limit`, brackets
    counted outside strings in one pass, whether or not `text` is valid JSON."""
    if text.count("[") + text.count("{") <= limit:
        return False
    depth = 0
    in_string = escaped = False
    for char in text:
        if in_string:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                in_string = False
        elif char == '"':
            in_string = True
        elif char in "[{":
            depth += 1
            if depth > limit:
                return True
        elif char in "]}" and depth:
            depth -= 1
    return False


def refuse_deep_json(text: str, what: str) -> None:
    """A ModelResponseError when `text` (JSON of `what`) nests deeper than MAX_JSON_DEPTH."""
    if nests_deeper_than(text, MAX_JSON_DEPTH):
        raise ModelResponseError(f"{what} is nested deeper than {MAX_JSON_DEPTH} levels: {glimpse(text)}")


def parse_arguments(call_id: str, name: str, arguments: Any) -> dict:
    """A tool_use block from a call whose arguments come as JSON text."""
    if isinstance(arguments, dict):
        return {"type": "tool_use", "id": call_id, "name": name, "input": arguments}
    if isinstance(arguments, str):
        refuse_deep_json(arguments, f"the arguments of tool call {call_id!r} ({name!r})")
    try:
        parsed = json.loads(arguments) if arguments else {}
        if not isinstance(parsed, dict):
            raise ValueError(f"expected a JSON object, got {type(parsed).__name__}")
    except ValueError as error:
        return {"type": "tool_use", "id": call_id, "name": INVALID_CALL_TOOL,
                "input": {"name": name, "arguments": arguments, "error": str(error)}}
    return {"type": "tool_use", "id": call_id, "name": name, "input": parsed}


def original_call(block: dict) -> tuple[str, str]:
    """(name, arguments text) of a tool_use block as the model originally made it."""
    if block.get("name") == INVALID_CALL_TOOL:
        given = block.get("input") or {}
        return str(given.get("name", "")), str(given.get("arguments", ""))
    return str(block.get("name", "")), json.dumps(block.get("input", {}), ensure_ascii=False)


def ensure_invalid_call_tool(agent: Any, content: Any) -> None:
    """Nothing to do any more: the engine answers INVALID_CALL_TOOL calls itself. Kept for older callers."""


def visible_tools(schemas: list) -> list:
    """The schemas without INVALID_CALL_TOOL, which an engine of an older version may still list."""
    return [schema for schema in schemas if schema.get("name") != INVALID_CALL_TOOL]
