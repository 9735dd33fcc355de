"""The agent loop: call the model, step the engine, drive running subagents, repeat."""

from __future__ import annotations

from typing import Any, Callable, Mapping, Optional

import _tallwick
from tallwick._blocks import ensure_invalid_call_tool, visible_tools
from tallwick._events import Event, response_events, result_events
from tallwick._events import delegated_name as _delegated_name
from tallwick._model_call import model_callbacks
from tallwick._usage import Usage, recording_usage
from tallwick.sessions.base import Session
from tallwick.sessions.sync import session_sync

# A model is any callable taking (messages, tools) and returning response content:
# a string, a content block dict, or a list of block dicts. `messages` begins with
# a {"role": "system"} message when there is a system prompt. A model may also take
# `on_text` and `on_usage` keywords to report streamed text and token counts
# (see tallwick._model_call).
Model = Callable[[list, list], Any]


class TurnLimitExceeded(RuntimeError):
    """The conversation did not finish within the allowed number of model calls."""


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
    usage: Optional[Usage] = None,
) -> Optional[str]:
    """Run a conversation to its end and return the final answer.

    prompt:          added as a user message first, when given.
    max_turns:       the most model calls for the main conversation (and for each
                     subagent run); TurnLimitExceeded beyond it.
    subagent_models: models by subagent name; otherwise a subagent's own `model`
                     is used when callable, else the main model.
    on_event:        called with an Event for every message, tool call and result, for
                     each piece of streamed text and for each model call's token usage.
    usage:           a tallwick.Usage that adds up the token counts the models report.
    session:         a SQLiteSession or PostgresSession: its messages become the
                     engine's (an engine already holding messages needs an empty
                     session), each new message is stored before the next model
                     call, and other runs on the session are refused meanwhile.
    """
    with session_sync(session, engine) as sync:
        return _run(engine, model, prompt, max_turns, subagent_models, on_event, usage, sync)


def _run(engine, model, prompt, max_turns, subagent_models, on_event, usage, sync) -> Optional[str]:
    emit = recording_usage(on_event, usage)
    if prompt is not None:
        engine.add("user", prompt)
        emit(Event("user", "main", {"content": prompt}))
    sync.commit()
    for _ in range(max_turns):
        content = model(with_system(engine.system_prompt, engine.messages), visible_tools(engine.tool_schemas()),
                        **model_callbacks(model, "main", emit))
        _emit_response(emit, "main", content)
        ensure_invalid_call_tool(engine, content)
        with sync.stepping(content):
            done = engine.step(content)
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
        content = model(subagent.messages_with_system, visible_tools(subagent.tool_schemas()),
                        **model_callbacks(model, name, emit))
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


def _emit_response(emit, agent: str, content: Any) -> None:
    for event in response_events(agent, content):
        emit(event)


def _emit_results(emit, agent: str, messages: list) -> None:
    for event in result_events(agent, messages):
        emit(event)
