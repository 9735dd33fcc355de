"""Adapter for the Anthropic Messages API (the official `anthropic` client).

    import anthropic, tallwick
    from tallwick.anthropic import model, async_model
    answer = tallwick.run(engine, model(anthropic.Anthropic(), "claude-sonnet-4-5"), "Fix the bug")
    answer = await tallwick.arun(engine, async_model(anthropic.AsyncAnthropic(), "claude-sonnet-4-5",
                                                     stream=True), "Fix the bug")

The engine's messages and tool schemas are already in this API's shape; the
adapter only moves the system prompt into `system`, marks where the service may
cache the prompt, and turns the response into plain content blocks.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any, Callable, Optional

from tallwick._blocks import ModelResponseError, as_dict, glimpse, refuse_deep_json, require_list, require_mapping
from tallwick._clients import require_client
from tallwick._model_call import AsyncModel, Model
from tallwick._model_identity import identified, note_response

if TYPE_CHECKING:  # the client library is needed only by whoever passes its client
    import anthropic

DEFAULT_MAX_TOKENS = 4096

# The service accepts at most this many cache_control marks in one request.
MAX_CACHE_BREAKPOINTS = 4
EPHEMERAL = {"type": "ephemeral"}


# --- Responses --------------------------------------------------------------

def to_content(message: Any) -> list:
    """A Messages API response (Message object or its dict form) as content for `step`."""
    message = require_mapping(message, "a Messages API message")
    blocks = []
    for block in require_list(message, "content", "the message"):
        block = require_mapping(block, "a content block")
        kind = block.get("type")
        if kind == "text":
            blocks.append({"type": "text", "text": block.get("text", "")})
        elif kind == "tool_use":
            if not block.get("id") or not block.get("name"):
                raise ModelResponseError(f"a tool_use block without an id or a name: {glimpse(block)}")
            blocks.append({"type": "tool_use", "id": block["id"], "name": block["name"],
                           "input": block.get("input", {})})
        else:
            blocks.append(block)
    return blocks


def usage_of(message: Any) -> dict:
    """The token counts of a response; input_tokens excludes what was read from or written to the cache."""
    usage = as_dict(as_dict(message).get("usage")) or {}
    return {"input_tokens": usage.get("input_tokens"), "output_tokens": usage.get("output_tokens"),
            "cache_read_tokens": usage.get("cache_read_input_tokens"),
            "cache_write_tokens": usage.get("cache_creation_input_tokens")}


class StreamedMessage:
    """Builds the response message from the events of a streamed answer, passing text on as it comes."""

    def __init__(self, on_text: Optional[Callable[[str], Any]] = None) -> None:
        self._on_text = on_text
        self._message: Optional[dict] = None
        self._blocks: dict[int, dict] = {}
        self._input_json: dict[int, str] = {}
        self._stopped = False

    def feed(self, event: Any) -> None:
        event = require_mapping(event, "a stream event")
        handler = getattr(self, "_on_" + str(event.get("type")), None)
        if handler is not None:  # ping and event kinds added later carry nothing needed here
            handler(event)

    def message(self) -> dict:
        """The whole message; a ModelResponseError when the stream ended before it was complete."""
        if self._message is None:
            raise ModelResponseError("the stream ended before message_start: no message was received")
        if not self._stopped:
            raise ModelResponseError("the stream ended before message_stop: the answer is incomplete")
        return {**self._message, "content": [self._blocks[index] for index in sorted(self._blocks)]}

    def _on_message_start(self, event: dict) -> None:
        self._message = dict(require_mapping(event.get("message"), "a message in message_start"))

    def _on_content_block_start(self, event: dict) -> None:
        block = dict(require_mapping(event.get("content_block"), "a content block in content_block_start"))
        self._blocks[self._index(event, known=False)] = block

    def _on_content_block_delta(self, event: dict) -> None:
        index = self._index(event)
        block, delta = self._blocks[index], require_mapping(event.get("delta"), "a delta")
        kind = delta.get("type")
        if kind == "text_delta":
            block["text"] = block.get("text", "") + delta.get("text", "")
            if self._on_text is not None:
                self._on_text(delta.get("text", ""))
        elif kind == "input_json_delta":
            self._input_json[index] = self._input_json.get(index, "") + delta.get("partial_json", "")
        elif kind == "thinking_delta":
            block["thinking"] = block.get("thinking", "") + delta.get("thinking", "")
        elif kind == "signature_delta":
            block["signature"] = delta.get("signature", "")
        elif kind == "citations_delta":
            block.setdefault("citations", []).append(delta.get("citation"))

    def _on_content_block_stop(self, event: dict) -> None:
        index = self._index(event)
        if index in self._input_json:
            self._blocks[index]["input"] = self._tool_input(self._blocks[index], self._input_json.pop(index))

    def _on_message_delta(self, event: dict) -> None:
        message = self._started("message_delta")
        message.update(as_dict(event.get("delta")) or {})
        # Counts given here are cumulative and final; those left out keep message_start's.
        reported = {k: v for k, v in (as_dict(event.get("usage")) or {}).items() if v is not None}
        message["usage"] = {**(as_dict(message.get("usage")) or {}), **reported}

    def _on_message_stop(self, event: dict) -> None:
        self._started("message_stop")
        self._stopped = True

    def _started(self, kind: str) -> dict:
        if self._message is None:
            raise ModelResponseError(f"{kind} arrived before message_start")
        return self._message

    def _index(self, event: dict, known: bool = True) -> int:
        self._started(str(event.get("type")))
        index = event.get("index")
        if not isinstance(index, int) or (known and index not in self._blocks):
            raise ModelResponseError(f"{event.get('type')} for a content block that was never started: "
                                     f"{glimpse(event)}")
        return index

    @staticmethod
    def _tool_input(block: dict, text: str) -> Any:
        refuse_deep_json(text, f"the input of tool call {block.get('id')!r} ({block.get('name')!r})")
        try:
            return json.loads(text) if text.strip() else {}
        except ValueError as error:
            raise ModelResponseError(f"the input of tool call {block.get('id')!r} ({block.get('name')!r}) "
                                     f"is not valid JSON ({error}): {glimpse(text)}") from None


# --- Requests ---------------------------------------------------------------

def to_request(messages: list) -> tuple[str, list]:
    """(system prompt, messages) for messages.create from the engine's messages."""
    system = "\n\n".join(m["content"] for m in messages if m.get("role") == "system" and isinstance(m.get("content"), str))
    kept = []
    for message in messages:
        if message.get("role") == "system":
            continue
        content = message.get("content")
        if isinstance(content, list):
            # The API rejects empty text blocks, which a model's empty answer leaves behind.
            content = [b for b in content if not (isinstance(b, dict) and b.get("type") == "text" and not b.get("text"))]
            if not content:
                content = [{"type": "text", "text": "(empty)"}]
        kept.append({"role": message["role"], "content": content})
    return system, kept


def with_cache_breakpoints(system: str, messages: list, tools: list, taken: int = 0) -> tuple[Any, list, list]:
    """(system, messages, tools) with cache_control marks where the next request will read from.

    The newest message is marked so this request writes the conversation so far to the
    cache, and the message before the last answer so it reads what the previous request
    wrote even when the newest turn is long; the system prompt and the tool list are
    marked so they stay cached when the conversation is replaced (compaction). Marks are
    given in that order while fewer than four are in use (`taken` counts those already
    in the request). The given lists and dicts are never changed: marked ones are copies.
    """
    free = MAX_CACHE_BREAKPOINTS - taken - _marks_in(messages) - _marks_in(tools)
    marked_system: Any = system
    messages, tools = list(messages), list(tools)
    for place in ("newest message", "previous message", "system", "tools"):
        if free <= 0:
            break
        if place == "system":
            if not system:
                continue
            marked_system = [{"type": "text", "text": system, "cache_control": dict(EPHEMERAL)}]
        elif place == "tools":
            if not tools:
                continue
            tools[-1] = {**tools[-1], "cache_control": dict(EPHEMERAL)}
        else:
            index = len(messages) - (1 if place == "newest message" else 3)
            marked = _marked_message(messages[index]) if index >= 0 else None
            if marked is None:
                continue
            messages[index] = marked
        free -= 1
    return marked_system, messages, tools


def _marked_message(message: dict) -> Optional[dict]:
    """A copy of the message with its last block marked, or None when that block cannot carry a mark."""
    content = message.get("content")
    if isinstance(content, str):
        if not content:
            return None
        return {**message, "content": [{"type": "text", "text": content, "cache_control": dict(EPHEMERAL)}]}
    if not isinstance(content, list) or not content or not isinstance(content[-1], dict):
        return None
    last = content[-1]
    if last.get("type") in ("thinking", "redacted_thinking") or "cache_control" in last:
        return None
    return {**message, "content": [*content[:-1], {**last, "cache_control": dict(EPHEMERAL)}]}


def _marks_in(items: list) -> int:
    count = 0
    for item in items:
        if not isinstance(item, dict):
            continue
        count += "cache_control" in item
        content = item.get("content")
        if isinstance(content, list):
            count += sum(1 for block in content if isinstance(block, dict) and "cache_control" in block)
    return count


def request_arguments(model_name: str, max_tokens: int, messages: list, tools: list, cache: bool,
                      options: dict) -> dict:
    """The keyword arguments of messages.create for one call."""
    system, request = to_request(messages)
    tools = list(tools)
    marked_system: Any = system
    if cache:
        marked_system, request, tools = with_cache_breakpoints(system, request, tools,
                                                               taken=int("cache_control" in options))
    arguments = dict(model=model_name, max_tokens=max_tokens, messages=request, **options)
    if system:
        arguments["system"] = marked_system
    if tools:
        arguments["tools"] = tools
    return arguments


# --- Model callables ----------------------------------------------------------

def _answer(message: Any, on_usage: Optional[Callable]) -> list:
    content = to_content(message)
    described = as_dict(message) or {}
    note_response(described.get("model"), described.get("id"), [described.get("stop_reason")])
    if on_usage is not None:
        on_usage(usage_of(message))
    return content


def model(client: anthropic.Anthropic, model_name: str, *, max_tokens: int = DEFAULT_MAX_TOKENS, stream: bool = False,
          cache: bool = True, **options: Any) -> Model:
    """A model callable for `tallwick.run` and for subagents, backed by `client.messages.create`.

    stream: ask for a streamed answer and hand its text to `on_text` as it arrives.
    cache:  mark prompt cache breakpoints (see with_cache_breakpoints); False sends none.
    options: further arguments of messages.create (temperature, thinking, ...).
    """
    require_client(client, model_name, adapter="tallwick.anthropic.model", needs="messages", library="anthropic",
                   sync_name="Anthropic", wants_async=False)

    def call(messages: list, tools: list, *, on_text: Optional[Callable[[str], Any]] = None,
             on_usage: Optional[Callable[[dict], Any]] = None) -> list:
        arguments = request_arguments(model_name, max_tokens, messages, tools, cache, options)
        if not stream:
            return _answer(client.messages.create(**arguments), on_usage)
        reader = StreamedMessage(on_text)
        with client.messages.create(**arguments, stream=True) as events:
            for event in events:
                reader.feed(event)
        return _answer(reader.message(), on_usage)

    return identified(call, "anthropic", model_name, input_tokens_include_cache=False)


def async_model(client: anthropic.AsyncAnthropic, model_name: str, *, max_tokens: int = DEFAULT_MAX_TOKENS,
                stream: bool = False, cache: bool = True, **options: Any) -> AsyncModel:
    """`model` for an AsyncAnthropic client: an async model callable for `tallwick.arun`."""
    require_client(client, model_name, adapter="tallwick.anthropic.async_model", needs="messages", library="anthropic",
                   sync_name="Anthropic", wants_async=True)

    async def call(messages: list, tools: list, *, on_text: Optional[Callable[[str], Any]] = None,
                   on_usage: Optional[Callable[[dict], Any]] = None) -> list:
        arguments = request_arguments(model_name, max_tokens, messages, tools, cache, options)
        if not stream:
            return _answer(await client.messages.create(**arguments), on_usage)
        reader = StreamedMessage(on_text)
        async with await client.messages.create(**arguments, stream=True) as events:
            async for event in events:
                reader.feed(event)
        return _answer(reader.message(), on_usage)

    return identified(call, "anthropic", model_name, input_tokens_include_cache=False)


__all__ = ["DEFAULT_MAX_TOKENS", "StreamedMessage", "async_model", "model", "request_arguments", "to_content",
           "to_request", "usage_of", "with_cache_breakpoints"]
