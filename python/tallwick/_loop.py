"""One description of a run, which tallwick.run and tallwick.arun both carry out.

`conversation()` is a generator: it says, turn by turn, what the run needs done
outside the engine's own state — call a model (CallModel), step the engine or a
subagent (Step), tell the caller something (Emit) — and is sent back what that
gave, or has its failure raised where it asked. Everything else happens here, once: which messages and tools a model sees,
the check of its answer, the session's commits, the subagents' runs, the turn
limits and which events come when. `run` carries the requests out with plain
calls; `arun` awaits models and event handlers and runs steps in a worker thread.
"""

from __future__ import annotations

import contextlib
import threading
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Generator, Iterable, Iterator, Mapping, Optional, Union

from tallwick._blocks import visible_tools
from tallwick._deferral import Paused
from tallwick._errors import EngineBusy, TurnLimitExceeded
from tallwick._events import (AnyEvent, FinalEvent, SubagentDoneEvent, SubagentStartEvent, UserEvent,
                              delegated_name, response_events, with_exceptions)
from tallwick._model_call import is_async_callable, require_content
from tallwick._output import FinalAnswer
from tallwick._tracing import traced_run, traced_subagent_run


@dataclass
class CallModel:
    """Call `model` with the messages and tools; the answer is the response content."""

    model: Callable
    messages: list
    tools: list
    agent: str


@dataclass
class Step:
    """Hand `content` to `step` (an engine's or a subagent's); the answer is whether it finished."""

    step: Callable[[Any], bool]
    content: Any


@dataclass
class Emit:
    """Give `event` to the caller's on_event; the answer is ignored."""

    event: AnyEvent


Request = Union[CallModel, Step, Emit]
Turns = Generator[Request, Any, Union[Optional[str], Paused]]


def with_system(system_prompt: str, messages: list) -> list:
    """The messages as a model sees them: the system prompt first, when there is one."""
    if not system_prompt:
        return list(messages)
    return [{"role": "system", "content": system_prompt}, *messages]


@traced_run
def conversation(engine: Any, model: Callable, prompt: Any, max_turns: int,
                 subagent_models: Optional[Mapping[str, Callable]], sync: Any,
                 answer: Optional[FinalAnswer] = None, resume: bool = False) -> Turns:
    """The run: its final answer, Paused while tool calls wait to be resolved, or
    TurnLimitExceeded after `max_turns` model calls.

    With `answer` (a run with output_type) the answer comes through its final-answer tool
    and is returned as an instance of the type; see tallwick._output."""
    if resume:
        if prompt is not None:
            raise ValueError("resume=True goes on with the conversation as it is: give no prompt (None)")
        if not engine.messages:
            raise ValueError("resume=True: there is no conversation to go on with")
    if prompt is None and not engine.messages:
        raise ValueError("the conversation is empty: give a prompt (None only goes on with a conversation)")
    # Until the model has answered the prompt, a failure puts the conversation back as it was
    # (a retry must not send the prompt twice); a cancel or interrupt keeps it, to be taken up again.
    held = _Held(engine) if prompt is not None else None
    if prompt is not None:
        engine.add("user", prompt)  # on a finished conversation, opens its next turn
        with held.put_back_on_failure():
            yield Emit(UserEvent("main", prompt))
            sync.commit()  # stored before the model is called
    else:
        sync.commit()
    if prompt is None and not engine.pending_calls and _has_ended(engine.messages):
        # Asked again after it ended (a second click on "approve", a reload of a finished
        # session): the stored answer, without asking the model again.
        if answer is None:
            return _answer_text(engine.messages[-1])
        if answer.recall(engine.messages[:-1]):
            return answer.value
    if resume:
        yield from _resumed(engine, model, max_turns, subagent_models)
        sync.commit()
        if answer is not None and not engine.pending_calls and answer.recall(engine.messages):
            yield from _closed_with(answer.text, engine, sync)
            return answer.value
    for turn in range(max_turns + 1):
        if engine.pending_calls:
            return Paused(engine.pending_calls)
        if turn == max_turns:
            if held is not None:
                held.put_back()
            break
        with held.put_back_on_failure() if held is not None else contextlib.nullcontext():
            content = yield CallModel(model, with_system(engine.system_prompt, engine.messages),
                                      visible_tools(engine.tool_schemas()), "main")
            content = require_content(content, "main")
        held = None  # answered: the prompt stays
        yield from _emitted(response_events("main", content))
        if answer is not None and answer.refuses_text(engine, content):
            sync.commit()
            continue
        with sync.stepping(content):
            done = yield Step(engine.step, content)
        if done:
            yield Emit(FinalEvent("main", engine.last_answer))
            return engine.last_answer
        yield from _delegated_runs(engine, content, model, max_turns, subagent_models, "")
        yield from _results("main", engine.messages, engine._tool_failures)
        sync.commit()
        # With calls still waiting, an accepted answer closes the conversation once they are resolved.
        if answer is not None and not engine.pending_calls and answer.settle():
            yield from _closed_with(answer.text, engine, sync)
            return answer.value
    raise TurnLimitExceeded(f"the conversation did not finish within {max_turns} model calls")


class _Held:
    """The conversation as it was before a run added its prompt, to be put back if the run fails
    before the model answered it."""

    def __init__(self, engine: Any) -> None:
        self._engine = engine
        self._messages = engine.messages
        self._done = engine.done

    @contextlib.contextmanager
    def put_back_on_failure(self) -> Iterator[None]:
        try:
            yield
        except Exception:
            self.put_back()
            raise

    def put_back(self) -> None:
        """The messages as they were; a finished conversation finished again with its own answer
        (stepping it anew sets done and last_answer as they were)."""
        if self._done and self._messages:
            self._engine.messages = self._messages[:-1]
            self._engine.step(self._messages[-1]["content"])
        else:
            self._engine.messages = self._messages


def _has_ended(messages: list) -> bool:
    """Whether the conversation's last message is the model's final answer (a response without tool calls)."""
    last = messages[-1] if messages else None
    if not isinstance(last, dict) or last.get("role") != "assistant":
        return False
    content = last.get("content")
    return not (isinstance(content, list)
                and any(isinstance(block, dict) and block.get("type") == "tool_use" for block in content))


def _answer_text(message: dict) -> Optional[str]:
    """The final answer a response gives, as the engine takes it: its last text block's text."""
    content = message.get("content")
    if isinstance(content, str):
        return content
    for block in reversed(content if isinstance(content, list) else []):
        if isinstance(block, dict) and block.get("type") == "text":
            text = block.get("text")
            return text if isinstance(text, str) else None
    return None


def _closed_with(text: Any, engine: Any, sync: Any) -> Generator[Request, Any, None]:
    """Ends the conversation with an assistant message holding a typed answer's JSON text."""
    with sync.stepping(text):
        yield Step(engine.step, text)
    yield Emit(FinalEvent("main", engine.last_answer))


def _delegated_runs(agent: Any, content: Any, model: Callable, max_turns: int,
                    models: Optional[Mapping[str, Callable]], prefix: str) -> Generator[Request, Any, None]:
    """Runs each subagent that `agent`'s step with `content` started, to its end or until calls
    of its run wait for approval (the whole run then pauses; a resumed run takes it up where
    it stopped). A nested subagent is named by the path from the engine ("outer/inner");
    without a model of its own it uses the one its parent ran with."""
    for subagent in agent.active_subagents():
        name = prefix + delegated_name(content, subagent)
        taken_up = _model_calls_made(subagent) > 0
        if not taken_up:
            yield Emit(SubagentStartEvent(name, subagent.messages[0]["content"]))
        yield from _subagent_run(subagent, model_for(name, subagent, model, models), max_turns, name, models,
                                 taken_up)
        if not subagent.is_running():
            yield Emit(SubagentDoneEvent(name, subagent.last_answer))


def _resumed(engine: Any, model: Callable, max_turns: int,
             subagent_models: Optional[Mapping[str, Callable]]) -> Generator[Request, Any, None]:
    """Going on after the pending calls were resolved: what approved subagent calls started
    runs to its end, and the step's results are told."""
    if engine.pending_calls:
        return
    yield from _delegated_runs(engine, _last_response(engine.messages), model, max_turns, subagent_models, "")
    yield from _results("main", engine.messages, engine._tool_failures)


def _last_response(messages: list) -> Any:
    """The content of the newest assistant message ([] with none)."""
    asked = [message for message in messages if message.get("role") == "assistant"]
    return asked[-1]["content"] if asked else []


def _model_calls_made(subagent: Any) -> int:
    """How many model calls the subagent's current run has made: one per assistant message."""
    return sum(1 for message in subagent.messages if message.get("role") == "assistant")


@traced_subagent_run
def _subagent_run(subagent: Any, model: Callable, max_turns: int, name: str,
                  models: Optional[Mapping[str, Callable]] = None,
                  taken_up: bool = False) -> Generator[Request, Any, None]:
    """The subagent's run to its end, or until calls in it wait for approval. `taken_up`: a run
    that paused so goes on, its own waiting calls answered: its subagents' runs first, then
    the results its step got. Its model calls count against max_turns across the pause."""
    if taken_up:
        yield from _delegated_runs(subagent, _last_response(subagent.messages), model, max_turns, models, name + "/")
        if subagent.pending_calls or not subagent.is_running():
            return
        yield from _results(name, subagent.messages, subagent._tool_failures)
    while _model_calls_made(subagent) < max_turns:
        content = yield CallModel(model, subagent.messages_with_system, visible_tools(subagent.tool_schemas()), name)
        content = require_content(content, name)
        yield from _emitted(response_events(name, content))
        if (yield Step(subagent.step, content)):
            return
        yield from _delegated_runs(subagent, content, model, max_turns, models, name + "/")
        if subagent.pending_calls:
            return  # the whole run pauses: the engine's pending_calls list these
        yield from _results(name, subagent.messages, subagent._tool_failures)
    raise TurnLimitExceeded(f"subagent {name!r} did not finish within {max_turns} model calls")


def _results(agent: str, messages: list, failed: Iterable[str]) -> Generator[Request, Any, None]:
    """The events of the results a step added, with the exceptions function tools raised; `failed`
    names the calls whose tool failed without an is_error block."""
    yield from _emitted(with_exceptions(agent, messages, failed))


def _emitted(events: list[AnyEvent]) -> Generator[Request, Any, None]:
    for event in events:
        yield Emit(event)


def model_for(name: str, subagent: Any, default: Callable, models: Optional[Mapping[str, Callable]]) -> Callable:
    """The model a subagent's run uses: the one given for its name, else its own, else the main one."""
    if models and name in models:
        return models[name]
    return subagent.model if callable(subagent.model) else default


# --- Before a run starts ------------------------------------------------------------

def refuse_async_parts(engine: Any, model: Callable, subagent_models: Optional[Mapping[str, Callable]]) -> None:
    """TypeError for the first async model, tool or hook that tallwick.run could not await."""
    if is_async_callable(model):
        raise TypeError(_use_arun("the model"))
    for name, subagent_model in (subagent_models or {}).items():
        if is_async_callable(subagent_model):
            raise TypeError(_use_arun(f"the model for subagent {name!r}"))
    for owner, what, function in engine._callables():
        if owner is not None and what == "model" and owner in (subagent_models or {}):
            continue  # given its own model for this run
        if is_async_callable(function):
            raise TypeError(_use_arun(what if owner is None else f"the {what} of subagent {owner!r}"))


def _use_arun(what: str) -> str:
    return f"{what} is an async function, which tallwick.run cannot await: use tallwick.arun"


_driven: "weakref.WeakSet[Any]" = weakref.WeakSet()
_driven_lock = threading.Lock()


@contextlib.contextmanager
def driving(engine: Any) -> Iterator[None]:
    """Holds `engine` for one run: EngineBusy while another run drives it."""
    with _driven_lock:
        if engine in _driven:
            raise EngineBusy("Engine is busy: another run (tallwick.run or tallwick.arun) is driving it; "
                             "wait for that run to end, or give this one an engine of its own")
        _driven.add(engine)
    try:
        yield
    finally:
        with _driven_lock:
            _driven.discard(engine)
