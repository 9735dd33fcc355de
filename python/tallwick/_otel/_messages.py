"""Messages in the shape the GenAI conventions record them: roles with typed parts, as JSON text.

The engine's messages are content blocks (text, tool_use, tool_result, thinking, ...);
each becomes a part: text, tool_call, tool_call_response, reasoning, or a generic
part named by the block's type.
"""

from __future__ import annotations

import json
from typing import Any, Iterable, Optional

from tallwick._events import content_blocks


def as_json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, default=str)


def part_of(block: Any) -> dict:
    if not isinstance(block, dict):
        return {"type": "text", "content": str(block)}
    kind = block.get("type")
    if kind == "text":
        return {"type": "text", "content": block.get("text", "")}
    if kind == "tool_use":
        return {"type": "tool_call", "id": block.get("id"), "name": block.get("name"),
                "arguments": block.get("input", {})}
    if kind == "tool_result":
        return {"type": "tool_call_response", "id": block.get("tool_use_id"), "response": block.get("content")}
    if kind == "thinking":
        return {"type": "reasoning", "content": block.get("thinking", "")}
    return {**{key: value for key, value in block.items() if key != "type"}, "type": str(kind)}


def parts_of(content: Any) -> list[dict]:
    return [part_of(block) for block in content_blocks(content)]


def _role(message: dict) -> str:
    role = str(message.get("role", "user"))
    blocks = list(content_blocks(message.get("content")))
    answers_tools = blocks and all(isinstance(b, dict) and b.get("type") == "tool_result" for b in blocks)
    return "tool" if role == "user" and answers_tools else role


def split_messages(messages: Iterable[Any]) -> tuple[list[dict], list[dict]]:
    """(system instructions as parts, the other messages as role and parts) of a model call's messages."""
    instructions: list[dict] = []
    conversation: list[dict] = []
    for message in messages:
        if not isinstance(message, dict):
            continue
        if message.get("role") == "system":
            instructions.extend(parts_of(message.get("content")))
        else:
            conversation.append({"role": _role(message), "parts": parts_of(message.get("content"))})
    return instructions, conversation


def output_messages(content: Any, finish_reason: Optional[str]) -> list[dict]:
    parts = parts_of(content)
    if finish_reason is None:
        finish_reason = "tool_call" if any(part["type"] == "tool_call" for part in parts) else "stop"
    return [{"role": "assistant", "parts": parts, "finish_reason": finish_reason}]
