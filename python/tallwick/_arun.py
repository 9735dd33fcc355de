"""The agent loop for asyncio: model calls awaited, engine steps in a worker thread, cancellable."""

from __future__ import annotations

import asyncio
import inspect
from typing import Any, Callable, Mapping, Optional

import _tallwick
from tallwick.sessions.base import Session
from tallwick.sessions.sync import session_sync
from tallwick._blocks import ensure_invalid_call_tool, visible_tools
from tallwick._events import Event, delegated_name, response_events, result_events
from tallwick._model_call import is_async_callable, model_callbacks
from tallwick._run import Model, TurnLimitExceeded, _model_for, with_system
from tallwick._usage import Usage, recording_usage


async def arun(
    engine: _tallwick.Engine,
    model: Model,
    prompt: Any = None,
    *,
    max_turns: int = 50,
    subagent_models: Optional[Mapping[str, Model]] = None,
    on_event: Optional[Callable[[Event], Any]] = None,
    usage: Optional[Usage] = None,
    session: Optional[Session] = None,
) -> Optional[str]:
    """The async twin of `tallwick.run`: same arguments (session included), results and events.

    model:    an async callable, or a plain one (called in a worker thread).
    on_event: a plain or an async callable.

    Every step runs in a worker thread, so the event loop goes on serving other tasks
    while tools work. Cancelling the task that awaits this cancels the engine's
    running step (and ends its subagents' delegated runs), waits for the step to
    end, and raises CancelledError with every tool call of the conversation answered.
    """
    emit = _async_emitter(recording_usage(on_event, usage))
    with session_sync(session, engine) as sync:
        try:
            if prompt is not None:
                engine.add("user", prompt)
                await emit(Event("user", "main", {"content": prompt}))
            sync.commit()
            for _ in range(max_turns):
                content = await _call_model(model, with_system(engine.system_prompt, engine.messages),
                                            visible_tools(engine.tool_schemas()), "main", emit)
                await _emit_each(emit, response_events("main", content))
                ensure_invalid_call_tool(engine, content)
                with sync.stepping(content):
                    done = await _step_in_thread(engine, engine.step, content)
                if done:
                    await emit(Event("final", "main", {"text": engine.last_answer}))
                    return engine.last_answer
                for subagent in engine.active_subagents():
                    name = delegated_name(content, subagent)
                    await emit(Event("subagent_start", name, {"task": subagent.messages[0]["content"]}))
                    await _drive_subagent(engine, subagent, _model_for(name, subagent, model, subagent_models),
                                          max_turns, name, emit)
                    await emit(Event("subagent_done", name, {"text": subagent.last_answer}))
                await _emit_each(emit, result_events("main", engine.messages))
                sync.commit()
            raise TurnLimitExceeded(f"the conversation did not finish within {max_turns} model calls")
        except asyncio.CancelledError:
            # A cancel outside a step (while a model answers or an event is handled) may
            # still find a subagent's delegated run open; this ends it and answers its slot.
            engine.cancel()
            raise


async def _drive_subagent(engine, subagent, model: Model, max_turns: int, name: str, emit) -> None:
    for _ in range(max_turns):
        content = await _call_model(model, subagent.messages_with_system, visible_tools(subagent.tool_schemas()),
                                    name, emit)
        await _emit_each(emit, response_events(name, content))
        ensure_invalid_call_tool(subagent, content)
        if await _step_in_thread(engine, subagent.step, content):
            return
        await _emit_each(emit, result_events(name, subagent.messages))
    raise TurnLimitExceeded(f"subagent {name!r} did not finish within {max_turns} model calls")


async def _step_in_thread(engine, step: Callable[[Any], bool], content: Any) -> bool:
    """step(content) in a worker thread; on cancellation the engine is cancelled and the step awaited."""
    work = asyncio.ensure_future(asyncio.to_thread(step, content))
    try:
        return await asyncio.shield(work)
    except asyncio.CancelledError:
        engine.cancel()
        await _until_done(work, engine)
        raise


async def _until_done(work: asyncio.Future, engine) -> None:
    """Waits for a cancelled step to return, so no tool_use is left without its result.

    A further cancellation meanwhile only repeats the request to the engine.
    """
    while not work.done():
        try:
            await asyncio.wait([work])
        except asyncio.CancelledError:
            engine.cancel()
    if not work.cancelled():
        work.exception()  # retrieved: the caller gets CancelledError, not the step's own failure


async def _call_model(model: Model, messages: list, tools: list, agent: str, emit) -> Any:
    """The model's content, emitting the text and usage it reports while it answers."""
    inbox = _Inbox(asyncio.get_running_loop())
    work = asyncio.ensure_future(_invoke(model, messages, tools, model_callbacks(model, agent, inbox.put)))
    work.add_done_callback(lambda _: inbox.finish())
    try:
        while (event := await inbox.next()) is not None:
            await emit(event)
        return work.result()
    finally:
        inbox.close()
        if not work.done():
            # Awaited, so an async model has closed its connection before the caller goes on.
            work.cancel()
            await asyncio.wait([work])
        if work.done() and not work.cancelled():
            work.exception()  # retrieved: what the caller gets is the error that ended the loop above


async def _invoke(model: Model, messages: list, tools: list, callbacks: dict) -> Any:
    if is_async_callable(model):
        content = await model(messages, tools, **callbacks)
    else:
        content = await asyncio.to_thread(model, messages, tools, **callbacks)
    if inspect.isawaitable(content):
        content = await content
    return content


class _Inbox:
    """Carries the events a model reports during its call into the loop, from any thread, in order."""

    _END = object()

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._queue: asyncio.Queue = asyncio.Queue()
        self._open = True

    def put(self, event: Event) -> None:
        self._send(event)

    def finish(self) -> None:
        self._send(self._END)

    def close(self) -> None:
        """Drops whatever arrives later: a plain model cancelled mid-call runs on in its thread."""
        self._open = False

    def _send(self, item: Any) -> None:
        # Always through the loop's queue of callbacks, also from the loop's own thread:
        # the end marker of a call must never overtake the events reported before it.
        if not self._open:
            return
        try:
            self._loop.call_soon_threadsafe(self._queue.put_nowait, item)
        except RuntimeError:
            pass  # the loop is closed: nobody is waiting for this any more

    async def next(self) -> Optional[Event]:
        item = await self._queue.get()
        return None if item is self._END else item


def _async_emitter(emit: Callable[[Event], Any]) -> Callable[[Event], Any]:
    async def emit_async(event: Event) -> None:
        result = emit(event)
        if inspect.isawaitable(result):
            await result

    return emit_async


async def _emit_each(emit, events: list) -> None:
    for event in events:
        await emit(event)
