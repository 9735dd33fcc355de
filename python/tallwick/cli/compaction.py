"""Replacing a long conversation with the model's summary of it, on request or before it outgrows the context."""

from __future__ import annotations

from typing import Any, Callable

import tallwick
from tallwick._events import content_blocks

# Estimated tokens past which a conversation is summarised before the next request:
# well inside the smallest context window of the models offered, with room for a turn.
AUTO_COMPACT_TOKENS = 120_000


def too_large(messages: list) -> bool:
    return bool(messages) and tallwick.Compact().should_compact(messages, AUTO_COMPACT_TOKENS)


def _text_of(content: Any) -> str:
    return "".join(block.get("text", "") for block in content_blocks(content)
                   if isinstance(block, dict) and block.get("type") == "text")


async def summarised(model: Callable, messages: list, on_usage: Callable[[dict], None]) -> list:
    """The conversation as one message holding the model's summary of `messages`."""
    compact = tallwick.Compact()
    content = await model([{"role": "user", "content": compact.make_prompt(messages)}], [], on_usage=on_usage)
    return compact.apply(messages, compact.parse_response(_text_of(content)))
