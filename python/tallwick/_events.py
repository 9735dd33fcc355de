"""The events of a run and how they are read off model responses and tool results."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterable


@dataclass
class Event:
    """One moment of a run, for progress output or logs.

    kind: "user", "text_delta", "text", "tool_call", "tool_result", "usage",
          "subagent_start", "subagent_done" or "final".
    agent: "main", or the name under which a subagent was added.
    """

    kind: str
    agent: str
    data: dict = field(default_factory=dict)


def content_blocks(content: Any) -> Iterable:
    """Response content (a string, one block or a list of blocks) as a list of blocks."""
    if isinstance(content, list):
        return content
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    if isinstance(content, dict):
        return [content]
    return []


def response_events(agent: str, content: Any) -> list[Event]:
    """A "text" event for each text block and a "tool_call" event for each tool_use block."""
    events = []
    for block in content_blocks(content):
        if not isinstance(block, dict):
            continue
        if block.get("type") == "text" and block.get("text"):
            events.append(Event("text", agent, {"text": block["text"]}))
        elif block.get("type") == "tool_use":
            events.append(Event("tool_call", agent, {"id": block.get("id"), "name": block.get("name"),
                                                     "input": block.get("input", {})}))
    return events


def result_events(agent: str, messages: list) -> list[Event]:
    """A "tool_result" event for each result in the newest message, when it holds results."""
    if not messages or messages[-1].get("role") != "user" or not isinstance(messages[-1].get("content"), list):
        return []
    return [Event("tool_result", agent, {"id": block.get("tool_use_id"), "content": block.get("content"),
                                         "is_error": block.get("is_error", False)})
            for block in messages[-1]["content"]
            if isinstance(block, dict) and block.get("type") == "tool_result"]


def delegated_name(content: Any, subagent) -> str:
    """The tool name of the response's block that started the subagent's current task."""
    for block in content_blocks(content):
        if isinstance(block, dict) and block.get("type") == "tool_use" and block.get("id") == subagent.tool_use_id:
            return str(block.get("name"))
    return "subagent"
