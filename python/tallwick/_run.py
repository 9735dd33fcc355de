"""The agent loop: call the model, step the engine, drive running subagents, repeat."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Mapping, Optional

import _tallwick
from tallwick._blocks import ensure_invalid_call_tool, visible_tools
from tallwick.sessions.base import Session
from tallwick.sessions.sync import session_sync

# A model is any callable taking (messages, tools) and returning response content:
# a string, a content block dict, or a list of block dicts. `messages` begins with
# a {"role": "system"} message when there is a system prompt.
Model = Callable[[list, list], Any]


class TurnLimitExceeded(RuntimeError):
    """The conversation did not finish within the allowed number of model calls."""


@dataclass
class Event:
    """One moment of a run, for progress output or logs.

    kind: "user", "text", "tool_call", "tool_result", "subagent_start",
          "subagent_done" or "final".
    agent: "main", or the name under which a subagent was added.
    """

    kind: str
    agent: str
    data: dict = field(default_factory=dict)


def with_system(system_prompt: str, messages: list) -> list:
    """The messages as a model sees them: the system prompt first, when there is one."""
    if not system_prompt:
        return list(messages)
    return [{"role": "system", "content": system_prompt}, *messages]


def run(
    engine: _tallwick.Engine,
    model: Model,
    prompt: Any = None,
    *,
    max_turns: int = 50,
    subagent_models: Optional[Mapping[str, Model]] = None,
    on_event: Optional[Callable[[Event], None]] = None,
    session: Optional[Session] = None,
) -> Optional[str]:
    """Run a conversation to its end and return the final answer.

    prompt:          added as a user message first, when given.
    max_turns:       the most model calls for the main conversation (and for each
                     subagent run); TurnLimitExceeded beyond it.
    subagent_models: models by subagent name; otherwise a subagent's own `model`
                     is used when callable, else the main model.
    on_event:        called with an Event for every message, tool call and result.
    session:         a SQLiteSession or PostgresSession: its messages become the
                     engine's (an engine already holding messages needs an empty
                     session), each new message is stored before the next model
                     call, and other runs on the session are refused meanwhile.
    """
    with session_sync(session, engine) as sync:
        return _run(engine, model, prompt, max_turns, subagent_models, on_event, sync)


def _run(engine, model, prompt, max_turns, subagent_models, on_event, sync) -> Optional[str]:
    emit = on_event or (lambda event: None)
    if prompt is not None:
        engine.add("user", prompt)
        emit(Event("user", "main", {"content": prompt}))
    sync.commit()
    for _ in range(max_turns):
        content = model(with_system(engine.system_prompt, engine.messages), visible_tools(engine.tool_schemas()))
        _emit_response(emit, "main", content)
        ensure_invalid_call_tool(engine, content)
        sync.response(content)
        done = engine.step(content)
        sync.commit()
        if done:
            emit(Event("final", "main", {"text": engine.last_answer}))
            return engine.last_answer
        for subagent in engine.active_subagents():
            name = _delegated_name(content, subagent)
            emit(Event("subagent_start", name, {"task": subagent.messages[0]["content"]}))
            _drive_subagent(subagent, _model_for(name, subagent, model, subagent_models), max_turns, name, emit)
            emit(Event("subagent_done", name, {"text": subagent.last_answer}))
        _emit_results(emit, "main", engine.messages)
        sync.commit()
    raise TurnLimitExceeded(f"the conversation did not finish within {max_turns} model calls")


def _drive_subagent(subagent, model: Model, max_turns: int, name: str, emit) -> None:
    for _ in range(max_turns):
        content = model(subagent.messages_with_system, visible_tools(subagent.tool_schemas()))
        _emit_response(emit, name, content)
        ensure_invalid_call_tool(subagent, content)
        if subagent.step(content):
            return
        _emit_results(emit, name, subagent.messages)
    raise TurnLimitExceeded(f"subagent {name!r} did not finish within {max_turns} model calls")


def _model_for(name: str, subagent, default: Model, models: Optional[Mapping[str, Model]]) -> Model:
    if models and name in models:
        return models[name]
    return subagent.model if callable(subagent.model) else default


def _delegated_name(content: Any, subagent) -> str:
    """The tool name of the response's block that started the subagent's current task."""
    for block in _blocks(content):
        if isinstance(block, dict) and block.get("type") == "tool_use" and block.get("id") == subagent.tool_use_id:
            return str(block.get("name"))
    return "subagent"


def _blocks(content: Any) -> Iterable:
    if isinstance(content, list):
        return content
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    if isinstance(content, dict):
        return [content]
    return []


def _emit_response(emit, agent: str, content: Any) -> None:
    for block in _blocks(content):
        if not isinstance(block, dict):
            continue
        if block.get("type") == "text" and block.get("text"):
            emit(Event("text", agent, {"text": block["text"]}))
        elif block.get("type") == "tool_use":
            emit(Event("tool_call", agent, {"id": block.get("id"), "name": block.get("name"),
                                            "input": block.get("input", {})}))


def _emit_results(emit, agent: str, messages: list) -> None:
    if not messages or messages[-1].get("role") != "user" or not isinstance(messages[-1].get("content"), list):
        return
    for block in messages[-1]["content"]:
        if isinstance(block, dict) and block.get("type") == "tool_result":
            emit(Event("tool_result", agent, {"id": block.get("tool_use_id"), "content": block.get("content"),
                                              "is_error": block.get("is_error", False)}))
