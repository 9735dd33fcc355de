"""A stored conversation as the events a live run would have shown, for a resumed session."""

from __future__ import annotations

from typing import Any

from tallwick._events import AnyEvent, UserEvent, response_events, result_events


def _user_events(content: Any) -> list[AnyEvent]:
    if not isinstance(content, list):
        return [UserEvent("main", content)]
    events = result_events("main", [{"role": "user", "content": content}])
    texts = [block.get("text", "") for block in content if isinstance(block, dict) and block.get("type") == "text"]
    if texts:
        events.append(UserEvent("main", "\n".join(texts)))
    return events


def replayed_events(messages: list) -> list[AnyEvent]:
    """The person's requests, the answers, tool calls and results of `messages`, in order."""
    events: list[AnyEvent] = []
    for message in messages:
        if not isinstance(message, dict):
            continue
        if message.get("role") == "assistant":
            events += response_events("main", message.get("content"))
        elif message.get("role") == "user":
            events += _user_events(message.get("content"))
    return events
