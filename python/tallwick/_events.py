"""The events of a run and how they are read off model responses and tool results.

Each kind of event is a frozen dataclass with a `Literal` `kind`, so `match event:` and
type checkers can tell them apart; every event also has `.agent` ("main", or the name
under which a subagent was added) and `.data`, a dict of its other fields.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Iterable, Literal, Union

from tallwick._tool_failures import claimed


@dataclass(frozen=True)
class Event:
    """One moment of a run, for progress output or logs. The classes below are its kinds."""

    agent: str

    @property
    def kind(self) -> str:
        raise NotImplementedError  # every kind of event sets its own

    @property
    def data(self) -> dict[str, Any]:
        """The event's fields other than agent and kind, as a new dict."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                if f.name not in ("agent", "kind") and not (f.metadata.get("only_when_set") and getattr(self, f.name) is None)}


@dataclass(frozen=True)
class UserEvent(Event):
    """The prompt a run starts with was added as a user message."""

    content: Any
    kind: Literal["user"] = field(default="user", init=False)


@dataclass(frozen=True)
class TextDeltaEvent(Event):
    """A piece of text the model streamed while it answered."""

    text: str
    kind: Literal["text_delta"] = field(default="text_delta", init=False)


@dataclass(frozen=True)
class TextEvent(Event):
    """A text block of the model's response."""

    text: str
    kind: Literal["text"] = field(default="text", init=False)


@dataclass(frozen=True)
class ToolCallEvent(Event):
    """A tool_use block of the model's response, before the tool runs."""

    id: str
    name: str
    input: Any
    kind: Literal["tool_call"] = field(default="tool_call", init=False)


@dataclass(frozen=True)
class ToolResultEvent(Event):
    """The result a tool call got. is_error: the call failed, whether the model was told so by
    the block's is_error or only in the text (a built-in tool's "Error: ..." or a Bash command
    that exited non-zero, whose blocks carry no is_error); `exception`, what its function tool
    raised (None otherwise).

    The model sees a raising tool's error result; the exception is the application's, for
    logs and alerts (it is in `data` only when set)."""

    id: str
    content: Any
    is_error: bool
    exception: BaseException | None = field(default=None, compare=False, metadata={"only_when_set": True})
    kind: Literal["tool_result"] = field(default="tool_result", init=False)


@dataclass(frozen=True)
class ToolOutputEvent(Event):
    """A piece of what a running tool printed (a Bash command's output as it comes), before its
    result. Only `arun` reports these, for the engine's own calls, at most one per call every
    OUTPUT_INTERVAL seconds; of a flood, the newest 16 KiB since the last one."""

    id: str
    text: str
    kind: Literal["tool_output"] = field(default="tool_output", init=False)


@dataclass(frozen=True)
class UsageEvent(Event):
    """The token counts one model call reported (0 for those it did not)."""

    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    kind: Literal["usage"] = field(default="usage", init=False)


@dataclass(frozen=True)
class SubagentStartEvent(Event):
    """A subagent starts on the task the model delegated to it."""

    task: Any
    kind: Literal["subagent_start"] = field(default="subagent_start", init=False)


@dataclass(frozen=True)
class SubagentDoneEvent(Event):
    """A subagent finished; its text is the delegating call's result."""

    text: str | None
    kind: Literal["subagent_done"] = field(default="subagent_done", init=False)


@dataclass(frozen=True)
class FinalEvent(Event):
    """The run ended with this answer."""

    text: str | None
    kind: Literal["final"] = field(default="final", init=False)


# Any one event of a run: what `on_event` is called with.
AnyEvent = Union[UserEvent, TextDeltaEvent, TextEvent, ToolCallEvent, ToolOutputEvent, ToolResultEvent,
                 UsageEvent, SubagentStartEvent, SubagentDoneEvent, FinalEvent]

# How often `arun` passes on what running tools printed: often enough to look live, seldom
# enough that a flood of output costs the event loop and the screen little.
OUTPUT_INTERVAL = 0.1


def content_blocks(content: Any) -> Iterable:
    """Response content (a string, one block or a list of blocks) as a list of blocks."""
    if isinstance(content, list):
        return content
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    if isinstance(content, dict):
        return [content]
    return []


def response_events(agent: str, content: Any) -> list[AnyEvent]:
    """A TextEvent for each text block and a ToolCallEvent for each tool_use block."""
    events: list[AnyEvent] = []
    for block in content_blocks(content):
        if not isinstance(block, dict):
            continue
        if block.get("type") == "text" and block.get("text"):
            events.append(TextEvent(agent, block["text"]))
        elif block.get("type") == "tool_use":
            # As the model gave them: the engine refuses a block without an id or a name when it steps.
            call_id: Any = block.get("id")
            name: Any = block.get("name")
            events.append(ToolCallEvent(agent, call_id, name, block.get("input", {})))
    return events


def result_events(agent: str, messages: list, failed: Iterable[str] = ()) -> list[AnyEvent]:
    """A ToolResultEvent for each result in the newest message, when it holds results; `failed`
    names the calls whose tool failed without an is_error block (the engine's `_tool_failures`)."""
    if not messages or messages[-1].get("role") != "user" or not isinstance(messages[-1].get("content"), list):
        return []
    # As the engine (or whoever wrote the messages) gave them.
    blocks: list[Any] = [block for block in messages[-1]["content"]
                         if isinstance(block, dict) and block.get("type") == "tool_result"]
    failed = set(failed)
    return [ToolResultEvent(agent, block.get("tool_use_id"), block.get("content"),
                            block.get("is_error", False) or block.get("tool_use_id") in failed)
            for block in blocks]


def with_exceptions(agent: str, messages: list, failed: Iterable[str] = ()) -> list[AnyEvent]:
    """result_events, each error result of a function tool that raised carrying its exception."""
    events = result_events(agent, messages, failed)
    if len(messages) < 2 or messages[-2].get("role") != "assistant":
        return events
    calls = {block.get("id"): block for block in content_blocks(messages[-2].get("content"))
             if isinstance(block, dict) and block.get("type") == "tool_use"}
    told: list[AnyEvent] = []
    for event in events:
        call = calls.get(event.id) if isinstance(event, ToolResultEvent) and event.is_error else None
        error = None if call is None else claimed(call.get("name"), call.get("input"))
        told.append(event if error is None else dataclasses.replace(event, exception=error))
    return told


def delegated_name(content: Any, subagent) -> str:
    """The tool name of the response's block that started the subagent's current task."""
    for block in content_blocks(content):
        if isinstance(block, dict) and block.get("type") == "tool_use" and block.get("id") == subagent.tool_use_id:
            return str(block.get("name"))
    return "subagent"
