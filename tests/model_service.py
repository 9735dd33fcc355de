"""A model service on 127.0.0.1 that answers scripted turns in the Messages, Chat Completions or
Responses shape, whole or as an event stream, and records every request it gets."""

import http.server
import json
import re
import threading

from local_http import LocalServer

DEFAULT_USAGE = {"input": 120, "output": 30, "cache_read": 800, "cache_write": 40}


class ArgumentsText(str):
    """A tool call's input sent as this very text, where an input is otherwise sent as its JSON."""


def arguments_text(input):
    return input if isinstance(input, ArgumentsText) else json.dumps(input)


def turn(text=None, *calls, usage=None):
    """One answer: text, then tool calls given as (id, name, input)."""
    return {"text": text, "calls": list(calls), "usage": {**DEFAULT_USAGE, **(usage or {})}}


def pieces(text, size=7):
    """Text cut into small deltas, the way a service streams it."""
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


def reported_usage(api, usage):
    """The counts a usage event should carry when the service reported `usage` in `api`'s shape."""
    if api == "anthropic":
        return {"input_tokens": usage["input"], "output_tokens": usage["output"],
                "cache_read_tokens": usage["cache_read"], "cache_write_tokens": usage["cache_write"]}
    return {"input_tokens": usage["input"], "output_tokens": usage["output"],
            "cache_read_tokens": usage["cache_read"], "cache_write_tokens": 0}


# --- Messages API ---------------------------------------------------------------

def anthropic_message(answer):
    content = []
    if answer["text"]:
        content.append({"type": "text", "text": answer["text"]})
    content += [{"type": "tool_use", "id": id, "name": name, "input": input} for id, name, input in answer["calls"]]
    usage = answer["usage"]
    return {"id": "msg_01", "type": "message", "role": "assistant", "model": "claude-test", "content": content,
            "stop_reason": "tool_use" if answer["calls"] else "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": usage["input"], "output_tokens": usage["output"],
                      "cache_read_input_tokens": usage["cache_read"],
                      "cache_creation_input_tokens": usage["cache_write"]}}


def anthropic_events(answer):
    message = anthropic_message(answer)
    start = {**message, "content": [], "stop_reason": None,
             "usage": {**message["usage"], "output_tokens": 1}}
    yield "message_start", {"type": "message_start", "message": start}
    yield "ping", {"type": "ping"}
    for index, block in enumerate(message["content"]):
        if block["type"] == "text":
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {"type": "text", "text": ""}}
            for piece in pieces(block["text"]):
                yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                              "delta": {"type": "text_delta", "text": piece}}
        else:
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {**block, "input": {}}}
            for piece in pieces(arguments_text(block["input"]), 5):
                yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                              "delta": {"type": "input_json_delta", "partial_json": piece}}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                            "usage": {"output_tokens": message["usage"]["output_tokens"]}}
    yield "message_stop", {"type": "message_stop"}


# --- Chat Completions ---------------------------------------------------------------

def chat_usage(usage):
    return {"prompt_tokens": usage["input"], "completion_tokens": usage["output"],
            "total_tokens": usage["input"] + usage["output"],
            "prompt_tokens_details": {"cached_tokens": usage["cache_read"]}}


def chat_completion(answer):
    message = {"role": "assistant", "content": answer["text"]}
    if answer["calls"]:
        message["tool_calls"] = [{"id": id, "type": "function",
                                  "function": {"name": name, "arguments": arguments_text(input)}}
                                 for id, name, input in answer["calls"]]
    return {"id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "gpt-test",
            "choices": [{"index": 0, "message": message,
                         "finish_reason": "tool_calls" if answer["calls"] else "stop"}],
            "usage": chat_usage(answer["usage"])}


def chat_chunks(answer, include_usage):
    def chunk(delta, finish_reason=None):
        return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000, "model": "gpt-test",
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}

    yield None, chunk({"role": "assistant", "content": ""})
    for piece in pieces(answer["text"] or ""):
        if piece:
            yield None, chunk({"content": piece})
    for index, (id, name, input) in enumerate(answer["calls"]):
        yield None, chunk({"tool_calls": [{"index": index, "id": id, "type": "function",
                                           "function": {"name": name, "arguments": ""}}]})
        for piece in pieces(arguments_text(input), 5):
            yield None, chunk({"tool_calls": [{"index": index, "function": {"arguments": piece}}]})
    yield None, chunk({}, "tool_calls" if answer["calls"] else "stop")
    if include_usage:
        yield None, {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000,
                     "model": "gpt-test", "choices": [], "usage": chat_usage(answer["usage"])}


# --- Responses ------------------------------------------------------------------

def response_items(answer):
    items = []
    if answer["text"]:
        items.append({"type": "message", "id": "msg_1", "status": "completed", "role": "assistant",
                      "content": [{"type": "output_text", "text": answer["text"], "annotations": []}]})
    items += [{"type": "function_call", "id": f"fc_{id}", "call_id": id, "name": name,
               "arguments": arguments_text(input), "status": "completed"} for id, name, input in answer["calls"]]
    return items


def response_body(answer, status="completed", output=None):
    usage = answer["usage"]
    return {"id": "resp_1", "object": "response", "created_at": 1700000000, "status": status, "model": "gpt-test",
            "output": response_items(answer) if output is None else output, "parallel_tool_calls": True,
            "tool_choice": "auto", "tools": [],
            "usage": {"input_tokens": usage["input"], "output_tokens": usage["output"],
                      "total_tokens": usage["input"] + usage["output"],
                      "input_tokens_details": {"cached_tokens": usage["cache_read"]},
                      "output_tokens_details": {"reasoning_tokens": 0}}}


def response_events(answer):
    sequence = iter(range(10_000))

    def event(kind, **fields):
        return kind, {"type": kind, "sequence_number": next(sequence), **fields}

    yield event("response.created", response=response_body(answer, "in_progress", []))
    for index, item in enumerate(response_items(answer)):
        if item["type"] == "message":
            text = item["content"][0]["text"]
            yield event("response.output_item.added", output_index=index,
                        item={**item, "status": "in_progress", "content": []})
            yield event("response.content_part.added", item_id=item["id"], output_index=index, content_index=0,
                        part={"type": "output_text", "text": "", "annotations": []})
            for piece in pieces(text):
                yield event("response.output_text.delta", item_id=item["id"], output_index=index, content_index=0,
                            delta=piece, logprobs=[])
            yield event("response.output_text.done", item_id=item["id"], output_index=index, content_index=0,
                        text=text, logprobs=[])
            yield event("response.content_part.done", item_id=item["id"], output_index=index, content_index=0,
                        part=item["content"][0])
        else:
            yield event("response.output_item.added", output_index=index,
                        item={**item, "arguments": "", "status": "in_progress"})
            for piece in pieces(item["arguments"], 5):
                yield event("response.function_call_arguments.delta", item_id=item["id"], output_index=index,
                            delta=piece)
            yield event("response.function_call_arguments.done", item_id=item["id"], output_index=index,
                        arguments=item["arguments"])
        yield event("response.output_item.done", output_index=index, item=item)
    yield event("response.completed", response=response_body(answer))


# --- The server -----------------------------------------------------------------

ERROR_BODIES = {
    "anthropic": lambda message: {"type": "error", "error": {"type": "api_error", "message": message}},
    "openai": lambda message: {"error": {"message": message, "type": "server_error", "code": None}},
}
# How each API reports, inside a stream, a failure after the answer started.
STREAM_ERRORS = {
    "/v1/messages": b'event: error\ndata: {"type": "error", "error": {"type": "overloaded_error", '
                    b'"message": "Overloaded"}}\n\n',
    "/v1/chat/completions": b'data: {"error": {"message": "Overloaded", "type": "server_error"}}\n\n',
    "/v1/responses": b'event: error\ndata: {"type": "error", "code": "server_error", "message": "Overloaded", '
                     b'"param": null, "sequence_number": 9}\n\n',
}
TEXT_DELTA = re.compile(rb'"(text_delta|response\.output_text\.delta)"|"content": "[^"]')


class ModelService:
    """Answers each POST with the next scripted turn, in the shape its path asks for.

    A turn may instead be a fault: {"status": 500, "message": ...} (an error answer),
    {"raw": bytes, "content_type": ...} (a body that is no answer at all) or a normal turn
    with "cut_after": n (the stream stops after n events, with an error event first when
    "error_event" is set). With `hold_after_first_delta`,
    a stream waits after its first text delta until `release` is called (or 10 s pass),
    and `held` records whether it was released.
    """

    def __init__(self, turns, hold_after_first_delta=False):
        self.turns = list(turns)
        self.requests = []
        self.hold_after_first_delta = hold_after_first_delta
        self.released = threading.Event()
        self.held = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                owner.requests.append({"path": self.path, "json": body})
                answer = owner.turns.pop(0) if owner.turns else {"status": 500, "message": "no more turns"}
                owner.answer(self, self.path, body, answer)

            def log_message(self, *args):
                pass

        self.server = LocalServer(Handler)
        self.url = self.server.url()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()

    def release(self):
        self.released.set()

    @property
    def bodies(self):
        return [request["json"] for request in self.requests]

    def answer(self, handler, path, body, answer):
        api = "anthropic" if path.endswith("/messages") else "openai"
        if "status" in answer:
            self._send(handler, answer["status"], "application/json",
                       json.dumps(ERROR_BODIES[api](answer["message"])).encode())
        elif "raw" in answer:
            self._send(handler, 200, answer.get("content_type", "text/html"), answer["raw"])
        elif body.get("stream"):
            error_line = STREAM_ERRORS[path] if answer.get("error_event") else b""
            self._stream(handler, self._events(path, body, answer), answer.get("cut_after"),
                         done_line=path == "/v1/chat/completions", error_line=error_line)
        else:
            whole = {"/v1/messages": anthropic_message, "/v1/chat/completions": chat_completion,
                     "/v1/responses": response_body}[path](answer)
            self._send(handler, 200, "application/json", json.dumps(whole).encode())

    @staticmethod
    def _events(path, body, answer):
        if path == "/v1/messages":
            return anthropic_events(answer)
        if path == "/v1/chat/completions":
            return chat_chunks(answer, (body.get("stream_options") or {}).get("include_usage", False))
        return response_events(answer)

    @staticmethod
    def _send(handler, status, content_type, data):
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def _stream(self, handler, events, cut_after, done_line, error_line):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Cache-Control", "no-cache")
        handler.end_headers()
        holding = self.hold_after_first_delta
        for count, (kind, data) in enumerate(events):
            if cut_after is not None and count >= cut_after:
                handler.wfile.write(error_line)
                return
            encoded = json.dumps(data)
            handler.wfile.write((f"event: {kind}\n" if kind else "").encode() + f"data: {encoded}\n\n".encode())
            handler.wfile.flush()
            if holding and TEXT_DELTA.search(encoded.encode()):
                holding = False
                self.held.append(self.released.wait(10))
        if done_line:
            handler.wfile.write(b"data: [DONE]\n\n")
        handler.wfile.flush()
