"""Completes a history cut off while tools ran, so the next model call is valid."""

from __future__ import annotations

from typing import Any, Optional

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


def settle_pending(messages: list, state: Optional[dict]) -> tuple[list, Optional[dict]]:
    """A stored conversation and its pending state, made ready to load: a call stored as
    "running" (approved, its process stopped before its result was stored) or "waiting" (a
    subagent's run cut off) gets the interrupted error result, so it never runs again. A
    subagent's run stored with calls of its own waiting (its entry names the "agent") is
    settled the same way inside, and kept while some call in it still waits. When no call is
    left pending, the step's results are appended as their message and the state is None."""
    if state is None or not isinstance(state.get("calls"), list):
        return messages, state
    calls = [_settled(call) for call in state["calls"]]
    if any(_waits(call) for call in calls):
        return messages, {**state, "calls": calls}
    results = [{"type": "tool_result", "tool_use_id": call.get("id"), "content": call.get("content"),
                **({"is_error": True} if call.get("is_error") else {})} for call in calls]
    return [*messages, {"role": "user", "content": results}], None


def _waits(call: Any) -> bool:
    return isinstance(call, dict) and (call.get("status") == "pending" or _holds_waiting_run(call))


def _holds_waiting_run(call: dict) -> bool:
    return call.get("status") == "waiting" and "agent" in call


def _settled(call: Any) -> Any:
    if isinstance(call, dict) and _holds_waiting_run(call):
        run = call.get("pending")
        calls = [_settled(inner) for inner in run["calls"]] if isinstance(run, dict) and isinstance(
            run.get("calls"), list) else []
        if any(_waits(inner) for inner in calls):
            return {**call, "pending": {**run, "calls": calls}}
    if isinstance(call, dict) and call.get("status") in ("running", "waiting"):
        return {"id": call.get("id"), "status": "done", "content": INTERRUPTED, "is_error": True}
    return call
