"""Adapter for the OpenAI Chat Completions and Responses APIs (the official `openai` client).

    import openai, tallwick
    from tallwick.openai import model
    answer = tallwick.run(engine, model(openai.OpenAI(), "gpt-4.1"), "Fix the bug")

Tool schemas become function tools, the model's tool calls become tool_use
blocks (arguments parsed from JSON; a call whose arguments are not valid JSON
gets a clear error result instead of running), and the engine's messages with
their tool_result blocks become that API's message list.
"""

from __future__ import annotations

from typing import Any, Callable

from tallwick._blocks import INVALID_CALL_TOOL, as_dict, original_call, parse_arguments, visible_tools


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
    message = {"role": "assistant", "content": _text_of(blocks) or None}
    if calls:
        message["tool_calls"] = calls
    return message


def chat_to_content(completion: Any) -> list:
    """A ChatCompletion (object or dict) as content for `step`."""
    message = as_dict(completion)["choices"][0]["message"]
    blocks = []
    if message.get("content"):
        blocks.append({"type": "text", "text": message["content"]})
    for call in message.get("tool_calls") or []:
        function = call.get("function", {})
        blocks.append(parse_arguments(call.get("id", ""), function.get("name", ""), function.get("arguments", "")))
    return blocks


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
    blocks = []
    for item in as_dict(response).get("output", []):
        if item.get("type") == "message":
            text = "".join(part.get("text", "") for part in item.get("content", []) if part.get("type") == "output_text")
            if text:
                blocks.append({"type": "text", "text": text})
        elif item.get("type") == "function_call":
            blocks.append(parse_arguments(item.get("call_id", ""), item.get("name", ""), item.get("arguments", "")))
    return blocks


# --- Model callables ----------------------------------------------------------

def model(client: Any, model_name: str, *, api: str = "chat", **options: Any) -> Callable:
    """A model callable for `tallwick.run` and for subagents.

    api: "chat" (client.chat.completions.create) or "responses" (client.responses.create).
    """
    if api == "chat":
        def call(messages: list, tools: list) -> list:
            arguments = dict(model=model_name, messages=chat_messages(messages), **options)
            if visible_tools(tools):
                arguments["tools"] = chat_tools(tools)
            return chat_to_content(client.chat.completions.create(**arguments))
    elif api == "responses":
        def call(messages: list, tools: list) -> list:
            instructions, items = responses_input(messages)
            arguments = dict(model=model_name, input=items, **options)
            if instructions:
                arguments["instructions"] = instructions
            if visible_tools(tools):
                arguments["tools"] = responses_tools(tools)
            return responses_to_content(client.responses.create(**arguments))
    else:
        raise ValueError(f"api must be 'chat' or 'responses', not {api!r}")
    return call


__all__ = ["INVALID_CALL_TOOL", "chat_messages", "chat_to_content", "chat_tools", "model", "responses_input",
           "responses_to_content", "responses_tools"]
