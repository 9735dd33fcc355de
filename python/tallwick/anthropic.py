"""Adapter for the Anthropic Messages API (the official `anthropic` client).

    import anthropic, tallwick
    from tallwick.anthropic import model
    answer = tallwick.run(engine, model(anthropic.Anthropic(), "claude-sonnet-4-5"), "Fix the bug")

The engine's messages and tool schemas are already in this API's shape; the
adapter only moves the system prompt into `system` and turns the response into
plain content blocks.
"""

from __future__ import annotations

from typing import Any, Callable

from tallwick._blocks import as_dict

DEFAULT_MAX_TOKENS = 4096


def to_content(message: Any) -> list:
    """A Messages API response (Message object or its dict form) as content for `step`."""
    message = as_dict(message)
    blocks = []
    for block in message.get("content", []):
        block = as_dict(block)
        kind = block.get("type")
        if kind == "text":
            blocks.append({"type": "text", "text": block.get("text", "")})
        elif kind == "tool_use":
            blocks.append({"type": "tool_use", "id": block["id"], "name": block["name"],
                           "input": block.get("input", {})})
        else:
            blocks.append(block)
    return blocks


def to_request(messages: list) -> tuple[str, list]:
    """(system prompt, messages) for messages.create from the engine's messages."""
    system = "\n\n".join(m["content"] for m in messages if m.get("role") == "system" and isinstance(m.get("content"), str))
    kept = []
    for message in messages:
        if message.get("role") == "system":
            continue
        content = message.get("content")
        if isinstance(content, list):
            # The API rejects empty text blocks, which a model's empty answer leaves behind.
            content = [b for b in content if not (isinstance(b, dict) and b.get("type") == "text" and not b.get("text"))]
            if not content:
                content = [{"type": "text", "text": "(empty)"}]
        kept.append({"role": message["role"], "content": content})
    return system, kept


def model(client: Any, model_name: str, *, max_tokens: int = DEFAULT_MAX_TOKENS, **options: Any) -> Callable:
    """A model callable for `tallwick.run` and for subagents, backed by `client.messages.create`."""

    def call(messages: list, tools: list) -> list:
        system, request = to_request(messages)
        arguments = dict(model=model_name, max_tokens=max_tokens, messages=request, **options)
        if system:
            arguments["system"] = system
        if tools:
            arguments["tools"] = tools
        return to_content(client.messages.create(**arguments))

    return call
