"""Adapter for the OpenAI Chat Completions and Responses APIs (the official `openai` client).

    import openai, tallwick
    from tallwick.openai import model, async_model
    answer = tallwick.run(engine, model(openai.OpenAI(), "gpt-4.1"), "Fix the bug")
    answer = await tallwick.arun(engine, async_model(openai.AsyncOpenAI(), "gpt-4.1", stream=True), "Fix it")

Tool schemas become function tools, the model's tool calls become tool_use
blocks (arguments parsed from JSON; a call whose arguments are not valid JSON
gets a clear error result instead of running), and the engine's messages with
their tool_result blocks become that API's message list.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional

from tallwick._blocks import (INVALID_CALL_TOOL, ModelResponseError, as_dict, glimpse, original_call,
                              parse_arguments, require_list, require_mapping, visible_tools)
from tallwick._clients import require_client
from tallwick._model_call import AsyncModel, Model
from tallwick._model_identity import identified, note_response

if TYPE_CHECKING:  # the client library is needed only by whoever passes its client
    import openai


# --- Chat Completions -------------------------------------------------------

def chat_tools(schemas: list) -> list:
    return [{"type": "function", "function": {"name": s["name"], "description": s.get("description", ""),
                                              "parameters": s.get("input_schema", {})}}
            for s in visible_tools(schemas)]


def _text_of(content: Any) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(b.get("text", "") for b in content if isinstance(b, dict) and b.get("type") == "text")
    return "" if content is None else str(content)


def chat_messages(messages: list) -> list:
    """The engine's messages as Chat Completions messages."""
    converted = []
    for message in messages:
        role, content = message.get("role"), message.get("content")
        if role == "assistant":
            converted.append(_chat_assistant(content))
        elif role == "user" and isinstance(content, list):
            for block in content:
                if isinstance(block, dict) and block.get("type") == "tool_result":
                    converted.append({"role": "tool", "tool_call_id": block.get("tool_use_id", ""),
                                      "content": _text_of(block.get("content"))})
            text = _text_of(content)
            if text:
                converted.append({"role": "user", "content": text})
        else:
            converted.append({"role": role, "content": _text_of(content)})
    return converted


def _chat_assistant(content: Any) -> dict:
    blocks = content if isinstance(content, list) else [{"type": "text", "text": _text_of(content)}]
    calls = []
    for block in blocks:
        if isinstance(block, dict) and block.get("type") == "tool_use":
            name, arguments = original_call(block)
            calls.append({"id": block.get("id", ""), "type": "function",
                          "function": {"name": name, "arguments": arguments}})
    message: dict[str, Any] = {"role": "assistant", "content": _text_of(blocks) or None}
    if calls:
        message["tool_calls"] = calls
    return message


def chat_to_content(completion: Any) -> list:
    """A ChatCompletion (object or dict) as content for `step`."""
    completion = require_mapping(completion, "a chat completion")
    choices = require_list(completion, "choices", "the chat completion")
    if not choices:
        raise ModelResponseError(f"the chat completion has no choices: {glimpse(completion)}")
    message = require_mapping(require_mapping(choices[0], "a choice").get("message"), "the choice's message")
    blocks = []
    if message.get("content"):
        blocks.append({"type": "text", "text": message["content"]})
    for call in message.get("tool_calls") or []:
        call = require_mapping(call, "a tool call")
        function = require_mapping(call.get("function", {}), "the tool call's function")
        blocks.append(parse_arguments(call.get("id", ""), function.get("name", ""), function.get("arguments", "")))
    return blocks


def chat_usage(completion: Any) -> dict:
    """The token counts of a chat completion; input_tokens includes the cached ones."""
    usage = as_dict(as_dict(completion).get("usage")) or {}
    details = as_dict(usage.get("prompt_tokens_details")) or {}
    return {"input_tokens": usage.get("prompt_tokens"), "output_tokens": usage.get("completion_tokens"),
            "cache_read_tokens": details.get("cached_tokens"), "cache_write_tokens": None}


class StreamedCompletion:
    """Builds a chat completion from the chunks of a streamed answer, passing text on as it comes."""

    def __init__(self, on_text: Optional[Callable[[str], Any]] = None) -> None:
        self._on_text = on_text
        self._text: list[str] = []
        self._calls: dict[int, dict] = {}
        self._finish_reason: Optional[str] = None
        self._usage: Any = None
        self._chunks = 0
        self._described: dict[str, Any] = {}  # the completion's id and model, as the chunks give them

    def feed(self, chunk: Any) -> None:
        chunk = require_mapping(chunk, "a chat completion chunk")
        self._chunks += 1
        self._described.update({key: chunk[key] for key in ("id", "model") if chunk.get(key)})
        if chunk.get("usage"):
            self._usage = chunk["usage"]
        for choice in chunk.get("choices") or []:
            choice = require_mapping(choice, "a chunk's choice")
            if choice.get("index", 0) == 0:
                self._add(require_mapping(choice.get("delta") or {}, "a choice's delta"))
                self._finish_reason = choice.get("finish_reason") or self._finish_reason

    def completion(self) -> dict:
        """The whole completion; a ModelResponseError when the stream ended before the answer did."""
        if self._finish_reason is None:
            raise ModelResponseError(f"the chat completion stream ended after {self._chunks} chunks "
                                     "without a finish_reason: the answer is incomplete")
        calls = [self._calls[index] for index in sorted(self._calls)]
        message: dict[str, Any] = {"role": "assistant", "content": "".join(self._text) or None}
        if calls:
            message["tool_calls"] = calls
        completion = {**self._described,
                      "choices": [{"index": 0, "message": message, "finish_reason": self._finish_reason}]}
        if self._usage is not None:
            completion["usage"] = self._usage
        return completion

    def _add(self, delta: dict) -> None:
        if delta.get("content"):
            self._text.append(delta["content"])
            if self._on_text is not None:
                self._on_text(delta["content"])
        for piece in delta.get("tool_calls") or []:
            piece = require_mapping(piece, "a tool call delta")
            index = piece.get("index")
            if not isinstance(index, int):
                raise ModelResponseError(f"a tool call delta without an index: {glimpse(piece)}")
            call = self._calls.setdefault(index, {"id": "", "type": "function",
                                                  "function": {"name": "", "arguments": ""}})
            call["id"] = piece.get("id") or call["id"]
            function = as_dict(piece.get("function")) or {}
            call["function"]["name"] = function.get("name") or call["function"]["name"]
            call["function"]["arguments"] += function.get("arguments") or ""


# --- Responses --------------------------------------------------------------

def responses_tools(schemas: list) -> list:
    return [{"type": "function", "name": s["name"], "description": s.get("description", ""),
             "parameters": s.get("input_schema", {})}
            for s in visible_tools(schemas)]


def responses_input(messages: list) -> tuple[str, list]:
    """(instructions, input items) for responses.create from the engine's messages."""
    instructions, items = [], []
    for message in messages:
        role, content = message.get("role"), message.get("content")
        if role == "system":
            instructions.append(_text_of(content))
            continue
        blocks = content if isinstance(content, list) else [{"type": "text", "text": _text_of(content)}]
        for block in blocks:
            if not isinstance(block, dict):
                continue
            if block.get("type") == "tool_use":
                name, arguments = original_call(block)
                items.append({"type": "function_call", "call_id": block.get("id", ""), "name": name,
                              "arguments": arguments})
            elif block.get("type") == "tool_result":
                items.append({"type": "function_call_output", "call_id": block.get("tool_use_id", ""),
                              "output": _text_of(block.get("content"))})
        text = _text_of(blocks)
        if text:
            items.append({"role": role, "content": text})
    return "\n\n".join(instructions), items


def responses_to_content(response: Any) -> list:
    """A Responses API response (object or dict) as content for `step`."""
    response = require_mapping(response, "a Responses API response")
    blocks = []
    for item in require_list(response, "output", "the response"):
        item = require_mapping(item, "an output item")
        if item.get("type") == "message":
            text = "".join(part.get("text", "") for part in item.get("content", []) if part.get("type") == "output_text")
            if text:
                blocks.append({"type": "text", "text": text})
        elif item.get("type") == "function_call":
            blocks.append(parse_arguments(item.get("call_id", ""), item.get("name", ""), item.get("arguments", "")))
    return blocks


def responses_usage(response: Any) -> dict:
    """The token counts of a response; input_tokens includes the cached ones."""
    usage = as_dict(as_dict(response).get("usage")) or {}
    details = as_dict(usage.get("input_tokens_details")) or {}
    return {"input_tokens": usage.get("input_tokens"), "output_tokens": usage.get("output_tokens"),
            "cache_read_tokens": details.get("cached_tokens"), "cache_write_tokens": None}


class StreamedResponse:
    """Takes the response from the events of a streamed answer, passing text on as it comes."""

    def __init__(self, on_text: Optional[Callable[[str], Any]] = None) -> None:
        self._on_text = on_text
        self._response: Optional[dict] = None

    def feed(self, event: Any) -> None:
        event = require_mapping(event, "a response stream event")
        kind = event.get("type")
        if kind == "response.output_text.delta":
            if self._on_text is not None and event.get("delta"):
                self._on_text(event["delta"])
        elif kind in ("response.completed", "response.incomplete"):
            self._response = require_mapping(event.get("response"), f"the response in {kind}")
        elif kind == "response.failed":
            failed = as_dict(event.get("response")) or {}
            raise ModelResponseError(f"the service reported the response as failed: {glimpse(failed.get('error'))}")
        elif kind == "error":
            raise ModelResponseError(f"the service reported an error in the stream: "
                                     f"{event.get('code')}: {event.get('message')}")

    def response(self) -> dict:
        """The whole response; a ModelResponseError when the stream ended before it was complete."""
        if self._response is None:
            raise ModelResponseError("the response stream ended before response.completed: the answer is incomplete")
        return self._response


# --- Model callables ----------------------------------------------------------

class _Api:
    """How one of the two APIs is asked and answered; the model callables share it."""

    def __init__(self, api: str, model_name: str, stream: bool, options: dict) -> None:
        if api not in ("chat", "responses"):
            raise ValueError(f"api must be 'chat' or 'responses', not {api!r}")
        self.chat = api == "chat"
        self.model_name, self.stream, self.options = model_name, stream, options

    def endpoint(self, client: Any) -> Any:
        return client.chat.completions if self.chat else client.responses

    def arguments(self, messages: list, tools: list) -> dict:
        if self.chat:
            arguments = dict(model=self.model_name, messages=chat_messages(messages), **self.options)
            if self.stream:
                arguments.setdefault("stream_options", {"include_usage": True})
            if visible_tools(tools):
                arguments["tools"] = chat_tools(tools)
        else:
            instructions, items = responses_input(messages)
            arguments = dict(model=self.model_name, input=items, **self.options)
            if instructions:
                arguments["instructions"] = instructions
            if visible_tools(tools):
                arguments["tools"] = responses_tools(tools)
        if self.stream:
            arguments["stream"] = True
        return arguments

    def reader(self, on_text: Optional[Callable[[str], Any]]) -> Any:
        return StreamedCompletion(on_text) if self.chat else StreamedResponse(on_text)

    def streamed(self, reader: Any) -> dict:
        return reader.completion() if self.chat else reader.response()

    def answer(self, response: Any, on_usage: Optional[Callable[[dict], Any]]) -> list:
        content = chat_to_content(response) if self.chat else responses_to_content(response)
        described = as_dict(response) or {}
        if self.chat:
            choices = described.get("choices") or [{}]
            finish_reasons = [(as_dict(choices[0]) or {}).get("finish_reason")]
        else:
            finish_reasons = [described.get("status")]
        note_response(described.get("model"), described.get("id"), finish_reasons)
        if on_usage is not None:
            on_usage(chat_usage(response) if self.chat else responses_usage(response))
        return content


def model(client: openai.OpenAI, model_name: str, *, api: str = "chat", stream: bool = False, **options: Any) -> Model:
    """A model callable for `tallwick.run` and for subagents.

    api:    "chat" (client.chat.completions.create) or "responses" (client.responses.create).
    stream: ask for a streamed answer and hand its text to `on_text` as it arrives.
    """
    require_client(client, model_name, adapter="tallwick.openai.model", needs="chat" if api == "chat" else "responses",
                   library="openai", sync_name="OpenAI", wants_async=False)
    service = _Api(api, model_name, stream, options)

    def call(messages: list, tools: list, *, on_text: Optional[Callable[[str], Any]] = None,
             on_usage: Optional[Callable[[dict], Any]] = None) -> list:
        answer = service.endpoint(client).create(**service.arguments(messages, tools))
        if stream:
            reader = service.reader(on_text)
            with answer as events:
                for event in events:
                    reader.feed(event)
            answer = service.streamed(reader)
        return service.answer(answer, on_usage)

    return identified(call, "openai", model_name)


def async_model(client: openai.AsyncOpenAI, model_name: str, *, api: str = "chat", stream: bool = False,
                **options: Any) -> AsyncModel:
    """`model` for an AsyncOpenAI client: an async model callable for `tallwick.arun`."""
    require_client(client, model_name, adapter="tallwick.openai.async_model", needs="chat" if api == "chat" else "responses",
                   library="openai", sync_name="OpenAI", wants_async=True)
    service = _Api(api, model_name, stream, options)

    async def call(messages: list, tools: list, *, on_text: Optional[Callable[[str], Any]] = None,
                   on_usage: Optional[Callable[[dict], Any]] = None) -> list:
        answer = await service.endpoint(client).create(**service.arguments(messages, tools))
        if stream:
            reader = service.reader(on_text)
            async with answer as events:
                async for event in events:
                    reader.feed(event)
            answer = service.streamed(reader)
        return service.answer(answer, on_usage)

    return identified(call, "openai", model_name)


__all__ = ["INVALID_CALL_TOOL", "StreamedCompletion", "StreamedResponse", "async_model", "chat_messages",
           "chat_to_content", "chat_tools", "chat_usage", "model", "responses_input", "responses_to_content",
           "responses_tools", "responses_usage"]
