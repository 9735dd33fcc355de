"""Completes a history cut off while tools ran, so the next model call is valid."""

from __future__ import annotations

from typing import Any

INTERRUPTED = ("Error: this tool call was interrupted before it returned a result "
               "(the process running it stopped); it may or may not have taken effect.")


def interrupted_result(tool_use_id: str) -> dict:
    return {"type": "tool_result", "tool_use_id": tool_use_id, "content": INTERRUPTED, "is_error": True}


def repair_interrupted(messages: list) -> list:
    """The messages with an error result for each tool call of the last assistant message
    that never got one. Messages are not copied unless something is added."""
    index = _last_assistant(messages)
    if index is None:
        return messages
    missing = _unanswered(messages[index], messages[index + 1:])
    if not missing:
        return messages
    results = [interrupted_result(tool_use_id) for tool_use_id in missing]
    following: Any = messages[index + 1] if index + 1 < len(messages) else None
    if _holds_results(following):
        merged = {**following, "content": [*following["content"], *results]}
        return [*messages[:index + 1], merged, *messages[index + 2:]]
    return [*messages[:index + 1], {"role": "user", "content": results}, *messages[index + 1:]]


def _last_assistant(messages: list):
    for index in range(len(messages) - 1, -1, -1):
        message = messages[index]
        if isinstance(message, dict) and message.get("role") == "assistant":
            return index
    return None


def _tool_use_ids(message: dict) -> list:
    content = message.get("content")
    if not isinstance(content, list):
        return []
    return [str(block.get("id")) for block in content
            if isinstance(block, dict) and block.get("type") == "tool_use"]


def _answered_ids(messages: list) -> set:
    answered: set[str] = set()
    for message in messages:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list):
            answered.update(str(block.get("tool_use_id")) for block in content
                            if isinstance(block, dict) and block.get("type") == "tool_result")
    return answered


def _unanswered(assistant: dict, following: list) -> list:
    answered = _answered_ids(following)
    return [tool_use_id for tool_use_id in _tool_use_ids(assistant) if tool_use_id not in answered]


def _holds_results(message) -> bool:
    return (isinstance(message, dict) and message.get("role") == "user"
            and isinstance(message.get("content"), list))
