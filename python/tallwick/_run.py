"""The agent loop: call the model, step the engine, drive running subagents, repeat.

The loop itself is tallwick._loop.conversation, which tallwick.arun carries out too;
this module carries its requests out with plain calls on the caller's thread.
"""

from __future__ import annotations

import contextlib
import inspect
from typing import Any, Callable, Mapping, Optional, Union

import _tallwick
from tallwick._deferral import Paused
from tallwick._errors import TurnLimitExceeded
from tallwick._events import AnyEvent, Event
from tallwick._loop import CallModel, Emit, Request, Step, Turns, conversation, driving, refuse_async_parts, with_system
from tallwick._output import final_answer_tool
from tallwick._run_arguments import check_run_arguments
from tallwick._model_call import Model, is_async_callable, model_callbacks, whose_model
from tallwick._usage import Usage, recording_usage
from tallwick.sessions.base import Session
from tallwick.sessions.sync import session_sync

__all__ = ["Event", "Model", "TurnLimitExceeded", "run", "with_system"]


# Returns str | None, or a Paused; declared Any so that callers whose hooks never defer keep
# the answer typed as they always had it (str | None).
def run(
    engine: _tallwick.Engine,
    model: Model,
    prompt: Any = None,
    *,
    max_turns: int = 50,
    subagent_models: Optional[Mapping[str, Model]] = None,
    on_event: Optional[Callable[[AnyEvent], object]] = None,
    session: Optional[Session] = None,
    usage: Optional[Usage] = None,
    output_type: Any = None,
    output_retries: int = 2,
    resume: bool = False,
) -> Any:
    """Run a conversation to its end and return the final answer.

    A tallwick.Paused comes back instead when a step ends with tool calls that wait for
    approval (a before_tool hook returned tallwick.DEFER): answer each with engine.resolve(),
    then go on with run(engine, model, None, resume=True).

    prompt:          a str or content blocks (a list of block dicts), added as a user message
                     first; on a finished conversation it opens the next turn, the history
                     kept. None goes on with the conversation as it is: a finished one gives
                     its stored answer without calling the model.
    max_turns:       the most model calls for the main conversation (and for each
                     subagent run); TurnLimitExceeded beyond it.
    subagent_models: models by subagent name; otherwise a subagent's own `model`
                     is used when callable, else the main model.
    on_event:        called with an event for every message, tool call and result, for
                     each piece of streamed text and for each model call's token usage.
    usage:           a tallwick.Usage that adds up the token counts the models report.
    session:         a SQLiteSession or PostgresSession: its messages become the
                     engine's (an engine already holding messages needs an empty
                     session), each new message is stored before the next model
                     call, and other runs on the session are refused meanwhile. Calls
                     waiting for approval are stored with it, and every approved call is
                     recorded as running before it runs and with its result after.
    output_type:     a dataclass, TypedDict, pydantic model, or a type such as str, int,
                     date, Decimal, UUID or list[...] (the type, not an instance): the model
                     answers by calling the tool `final_answer` with the type's JSON schema,
                     and the run returns the answer as an instance of the type, converted by
                     pydantic (engine.last_answer holds its JSON text). An invalid answer (an
                     error result), or a reply in plain text (for str, that is the answer),
                     is answered with what is wrong and the model tries again, up to
                     `output_retries` times; then OutputValidationError.
    resume:          go on with the conversation as it is (no prompt): the pending calls'
                     results once they are resolved, or Paused again at once while some
                     still wait. With a session, a fresh engine loads them from it.

    Misuse fails before anything changes: every argument is checked first (TypeError naming
    it), an async model, tool or hook is a TypeError (tallwick.arun awaits them), an engine
    another run drives is tallwick.EngineBusy, and a model answer that is not content is
    tallwick.ModelResponseError. A run that fails before the model answered its prompt puts
    the conversation back as it was (a cancelled one keeps the prompt).
    """
    check_run_arguments(model, prompt, max_turns=max_turns, subagent_models=subagent_models, on_event=on_event,
                        usage=usage, output_retries=output_retries, resume=resume)
    usage = Usage() if usage is None else usage
    with driving(engine):
        refuse_async_parts(engine, model, subagent_models)
        with final_answer_tool(engine, output_type, output_retries) as answer, \
                session_sync(session, engine, resume) as sync:
            turns = conversation(engine, model, prompt, max_turns, subagent_models, sync, answer=answer, resume=resume)
            return with_usage(_carry_out(turns, recording_usage(on_event, usage)), usage)


def with_usage(outcome: Union[Optional[str], Paused], usage: Usage) -> Union[Optional[str], Paused]:
    """The run's outcome, a Paused one carrying the run's usage."""
    if isinstance(outcome, Paused):
        outcome.usage = usage
    return outcome


def _carry_out(turns: Turns, emit: Callable[[AnyEvent], Any]) -> Any:
    with contextlib.closing(turns):
        try:
            request = next(turns)
        except StopIteration as end:
            return end.value  # a paused conversation may end before it asks for anything
        while True:
            failure: Optional[BaseException] = None
            try:
                answer = _answer(request, emit)
            except BaseException as error:
                failure, answer = error, None
            try:
                # A failure is raised where the turn asked, so the turn's own handling (the
                # session's around a step) sees it; it comes back out of the turn as it was.
                request = turns.send(answer) if failure is None else turns.throw(failure)
            except StopIteration as end:
                return end.value


def _answer(request: Request, emit: Callable[[AnyEvent], Any]) -> Any:
    if isinstance(request, Emit):
        emit(request.event)
        return None
    if isinstance(request, Step):
        return request.step(request.content)
    return _call_model(request, emit)


def _call_model(request: CallModel, emit: Callable[[AnyEvent], Any]) -> Any:
    model = request.model
    if is_async_callable(model):
        raise TypeError(f"{whose_model(request.agent)} is an async function, which tallwick.run cannot await: "
                        "use tallwick.arun")
    content = model(request.messages, request.tools, **model_callbacks(model, request.agent, emit))
    if inspect.isawaitable(content):
        close = getattr(content, "close", None)
        if close is not None:
            close()  # never awaited, on purpose: no warning about it
        raise TypeError(f"{whose_model(request.agent)} returned {type(content).__name__}, which tallwick.run "
                        "cannot await: use tallwick.arun")
    return content
