"""The agent loop for asyncio: model calls awaited, engine steps in a worker thread, cancellable."""

from __future__ import annotations

import asyncio
import contextlib
import inspect
from typing import Any, Callable, Mapping, Optional, Union

import _tallwick
from tallwick._awaiting import LoopBridge, bridging
from tallwick._events import OUTPUT_INTERVAL, AnyEvent, ToolOutputEvent
from tallwick._loop import CallModel, Emit, Request, Step, Turns, conversation, driving
from tallwick._output import final_answer_tool
from tallwick._run_arguments import check_run_arguments
from tallwick._run import with_usage
from tallwick._model_call import AsyncModel, Model, is_async_callable, model_callbacks
from tallwick._usage import Usage, recording_usage
from tallwick.sessions.base import Session
from tallwick.sessions.sync import session_sync


# Returns str | None, or a Paused; declared Any so that callers whose hooks never defer keep
# the answer typed as they always had it (str | None).
async def arun(
    engine: _tallwick.Engine,
    model: Union[Model, AsyncModel],
    prompt: Any = None,
    *,
    max_turns: int = 50,
    subagent_models: Optional[Mapping[str, Union[Model, AsyncModel]]] = None,
    on_event: Optional[Callable[[AnyEvent], Any]] = None,
    usage: Optional[Usage] = None,
    session: Optional[Session] = None,
    output_type: Any = None,
    output_retries: int = 2,
    resume: bool = False,
) -> Any:
    """The async twin of `tallwick.run`: same arguments (session, output_type and resume
    included), results (tallwick.Paused too) and events.

    model:    an async callable, or a plain one (called in a worker thread).
    on_event: a plain or an async callable.

    Every step runs in a worker thread, so the event loop goes on serving other tasks
    while tools work. Async tools and hooks (`async def`) are awaited on this event
    loop while their step waits; plain ones run in the step's thread. Cancelling the
    task that awaits this cancels the engine's running step (and ends its subagents'
    delegated runs), waits for the step to end, and raises CancelledError with every
    tool call of the conversation answered.
    """
    check_run_arguments(model, prompt, max_turns=max_turns, subagent_models=subagent_models, on_event=on_event,
                        usage=usage, output_retries=output_retries, resume=resume)
    usage = Usage() if usage is None else usage
    emit = _async_emitter(recording_usage(on_event, usage))
    async with contextlib.AsyncExitStack() as held:
        held.enter_context(driving(engine))
        if on_event is not None:
            held.enter_context(_listening_to_tool_output(engine))
        answer = held.enter_context(final_answer_tool(engine, output_type, output_retries))
        sync = await _entered_in_thread(held, session_sync(session, engine, resume))
        bridge = held.enter_context(bridging(asyncio.get_running_loop()))
        turns = conversation(engine, model, prompt, max_turns, subagent_models, sync, answer=answer, resume=resume)
        try:
            return with_usage(await _carry_out(turns, emit, engine, bridge), usage)
        except asyncio.CancelledError:
            # A cancel outside a step (while a model answers or an event is handled) may
            # still find a subagent's delegated run open; this ends it and answers its slot.
            engine.cancel()
            raise


async def _entered_in_thread(held: contextlib.AsyncExitStack, sync: Any) -> Any:
    """Enters the session's side of the run in a worker thread, as `held`'s: loading a session
    may wait for a call that another process runs, and the event loop goes on meanwhile."""
    entering = asyncio.ensure_future(asyncio.to_thread(sync.__enter__))
    try:
        entered = await asyncio.shield(entering)
    except asyncio.CancelledError:
        # The thread goes on; what it took (the session's lease) is given back once it is done.
        entering.add_done_callback(lambda done: _leave(done, sync))
        raise
    held.push(sync.__exit__)
    return entered


def _leave(entering: asyncio.Future, sync: Any) -> None:
    if entering.cancelled() or entering.exception() is not None:
        return
    with contextlib.suppress(Exception):
        sync.__exit__(asyncio.CancelledError, asyncio.CancelledError(), None)


async def _carry_out(turns: Turns, emit: Callable[[AnyEvent], Any], engine: Any, bridge: LoopBridge) -> Any:
    with contextlib.closing(turns):
        try:
            request = next(turns)
        except StopIteration as end:
            return end.value  # a paused conversation may end before it asks for anything
        while True:
            failure: Optional[BaseException] = None
            try:
                answer = await _answer(request, emit, engine, bridge)
            except BaseException as error:
                failure, answer = error, None
            try:
                # A failure is raised where the turn asked, so the turn's own handling (the
                # session's around a step) sees it; it comes back out of the turn as it was.
                request = turns.send(answer) if failure is None else turns.throw(failure)
            except StopIteration as end:
                return end.value


async def _answer(request: Request, emit: Callable[[AnyEvent], Any], engine: Any, bridge: LoopBridge) -> Any:
    if isinstance(request, Emit):
        await emit(request.event)
        return None
    if isinstance(request, Step):
        return await _step_in_thread(engine, bridge, request.step, request.content, emit)
    return await _call_model(request.model, request.messages, request.tools, request.agent, emit)


@contextlib.contextmanager
def _listening_to_tool_output(engine: Any) -> Any:
    """The engine keeps what its tools print while the run goes, for the events of its steps."""
    engine._listen_to_tool_output(True)
    try:
        yield
    finally:
        engine._listen_to_tool_output(False)


async def _step_in_thread(engine: Any, bridge: LoopBridge, step: Callable[[Any], bool], content: Any,
                          emit: Callable[[AnyEvent], Any]) -> bool:
    """step(content) in a worker thread, telling what its tools print meanwhile; on cancellation
    the engine and what its async tools and hooks await are cancelled, and the step awaited."""
    work = asyncio.ensure_future(asyncio.to_thread(step, content))
    try:
        # asyncio.wait leaves `work` running when this task is cancelled, as a shield would.
        while not (await asyncio.wait([work], timeout=OUTPUT_INTERVAL))[0]:
            await _told_tool_output(engine, emit)
    except BaseException:
        # Cancelled, or on_event failed on a piece of output: the step stops before this ends.
        engine.cancel()
        bridge.cancel()
        await _until_done(work, engine)
        raise
    await _told_tool_output(engine, emit)
    return work.result()


async def _told_tool_output(engine: Any, emit: Callable[[AnyEvent], Any]) -> None:
    for call_id, text in engine._take_tool_output():
        await emit(ToolOutputEvent("main", call_id, text))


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


async def _call_model(model: Callable, messages: list, tools: list, agent: str, emit) -> Any:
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


async def _invoke(model: Callable, messages: list, tools: list, callbacks: dict) -> Any:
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

    def put(self, event: AnyEvent) -> None:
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

    async def next(self) -> Optional[AnyEvent]:
        item = await self._queue.get()
        return None if item is self._END else item


def _async_emitter(emit: Callable[[AnyEvent], Any]) -> Callable[[AnyEvent], Any]:
    async def emit_async(event: AnyEvent) -> None:
        result = emit(event)
        if inspect.isawaitable(result):
            await result

    return emit_async
